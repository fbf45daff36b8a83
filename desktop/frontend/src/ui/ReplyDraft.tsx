// "Draft reply" in the reader: an optional instruction ("decline
// politely"), then the assistant's draft opens in the composer as the
// start of a reply to the newest message.
import { useState } from "preact/hooks";
import { call } from "../api";
import type { Email } from "../stores/lists";
import { openAnswer } from "../stores/compose";
import { type WordedError, worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

interface ReplyDraft {
  body: string;
  readCount: number;
  threadCount: number;
  model: string;
}

export function DraftReply(props: { message: Email }) {
  const [open, setOpen] = useState(false);
  const [instruction, setInstruction] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<WordedError | null>(null);
  if (!open) {
    return (
      <button type="button" onClick={() => setOpen(true)}>
        Draft reply
      </button>
    );
  }
  const draft = async () => {
    setBusy(true);
    setError(null);
    try {
      const d = await call<ReplyDraft>("services.ReplyDraftService.Draft", props.message.id, instruction);
      setOpen(false);
      setInstruction("");
      await openAnswer("reply", props.message, d?.body ?? "");
    } catch (e) {
      setError(worded(e, "Kestiva couldn't draft a reply."));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form
      class="draft-reply"
      onSubmit={(e) => {
        e.preventDefault();
        void draft();
      }}
    >
      <input
        aria-label="Instruction for the draft"
        placeholder="Optional: how to answer"
        value={instruction}
        onInput={(e) => setInstruction((e.target as HTMLInputElement).value)}
        disabled={busy}
      />
      <button type="submit" disabled={busy}>
        {busy ? "Drafting…" : "Draft"}
      </button>
      <button type="button" onClick={() => setOpen(false)} disabled={busy}>
        Cancel
      </button>
      {error && <ErrorDetails inline error={error} />}
    </form>
  );
}
