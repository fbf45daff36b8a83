// The reader's facts strip: what the assistant read out of a person's
// message (what it is about, what the sender asks, the deadline's words).
// Nothing shows for mail that does not qualify or without a model.
import { useEffect, useState } from "preact/hooks";
import { call } from "../api";

interface EmailFacts {
  meetingRequest: boolean;
  meetingPhrase: string;
  duePhrase: string;
  ask: string;
  kind?: string;
}

interface EmailFactsResult {
  status: string;
  fresh: boolean;
  facts?: EmailFacts;
  model?: string;
}

export function FactsStrip(props: { emailId: string }) {
  const [facts, setFacts] = useState<EmailFacts | null>(null);
  useEffect(() => {
    let live = true;
    setFacts(null);
    if (!props.emailId) return;
    call<EmailFactsResult>("services.EmailAskService.EmailFacts", props.emailId)
      .then((r) => {
        if (live && r?.facts && (r.status === "ready" || r.status === "cached")) setFacts(r.facts);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [props.emailId]);
  if (!facts || (!facts.kind && !facts.ask && !facts.duePhrase && !facts.meetingRequest)) return null;
  return (
    <p class="facts-strip" aria-label="What this message asks">
      {facts.kind && <span class="fact-kind">{facts.kind}</span>}
      {facts.ask && <span class="fact-ask">{facts.ask}</span>}
      {facts.duePhrase && <span class="fact-due">Due: {facts.duePhrase}</span>}
      {facts.meetingRequest && <span class="fact-meeting">Meeting: {facts.meetingPhrase || "asks to meet"}</span>}
    </p>
  );
}
