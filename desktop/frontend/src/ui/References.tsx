// What an open message refers to in outside tools, with how many messages
// mention each item; choosing one lists those messages, newest first, and
// choosing a message opens it.
import { useEffect, useState } from "preact/hooks";
import { fullDate } from "../logic/dates";
import * as reader from "../stores/reader";
import * as refs from "../stores/references";
import { notifyFailure } from "../stores/tasks";
import { ErrorDetails } from "./ErrorDetails";

const kindNames: Record<string, string> = {
  jira: "Jira",
  github_pr: "Pull request",
  github_issue: "GitHub issue",
  gitlab_mr: "Merge request",
  linear: "Linear",
  shortcut: "Shortcut",
  asana: "Asana",
  notion: "Notion",
  figma: "Figma",
  docusign: "DocuSign",
  dropbox_sign: "Dropbox Sign",
  calendly: "Calendly",
  zoom: "Zoom",
  google_meet: "Google Meet",
  sentry: "Sentry",
  pagerduty: "PagerDuty",
  stripe: "Stripe",
  zendesk: "Zendesk",
  intercom: "Intercom",
};

function kindName(kind: string): string {
  return kindNames[kind] ?? kind;
}

function openMessage(id: string): Promise<void> {
  return reader.openByID(id).catch((e) => void notifyFailure(e, "Kestiva couldn't open that message."));
}

function About(props: { r: refs.Reference; self: string }) {
  const got = refs.about.value[refs.aboutKey(props.r.kind, props.r.value)];
  if (!got || got.state === "loading") {
    return (
      <p class="loading" role="status">
        Loading…
      </p>
    );
  }
  if (got.state === "error") {
    return <ErrorDetails error={got.error} />;
  }
  const others = got.items.filter((m) => m.id !== props.self);
  if (!others.length) return <p class="hint">No other message mentions it.</p>;
  return (
    <ul class="reference-messages" role="list" aria-label={`Messages about ${props.r.value}`}>
      {others.map((m) => (
        <li key={m.id}>
          <button type="button" class="link" onClick={() => void openMessage(m.id)}>
            <span class="subject">{m.subject || "(no subject)"}</span>
          </button>{" "}
          <span class="who">{m.senderName}</span> <time dateTime={m.timestamp}>{fullDate(m.timestamp)}</time>
        </li>
      ))}
    </ul>
  );
}

export function References(props: { emailId: string }) {
  const id = props.emailId;
  const [shown, setShown] = useState<string | null>(null);
  useEffect(() => {
    void refs.loadReferences(id);
    setShown(null);
  }, [id]);
  const got = refs.references.value[id];
  if (!got || got.state === "loading") return null;
  if (got.state === "error") {
    return <ErrorDetails class="references-error" error={got.error} />;
  }
  if (!got.items.length) return null;
  const open = got.items.find((r) => refs.aboutKey(r.kind, r.value) === shown) ?? null;
  return (
    <section class="references" aria-label="Refers to">
      <ul class="reference-chips" role="list">
        {got.items.map((r) => {
          const key = refs.aboutKey(r.kind, r.value);
          const others = r.count - 1;
          return (
            <li key={key}>
              <button
                type="button"
                class={"reference" + (shown === key ? " current" : "")}
                aria-expanded={shown === key}
                title={r.url || undefined}
                onClick={() => {
                  if (shown === key) {
                    setShown(null);
                    return;
                  }
                  setShown(key);
                  void refs.loadAbout(r.kind, r.value);
                }}
              >
                <span class="kind">{kindName(r.kind)}</span> <span class="value">{r.value}</span>
                {others > 0 && " "}
                {others > 0 && <span class="count">{others === 1 ? "1 other message" : `${others} other messages`}</span>}
              </button>
            </li>
          );
        })}
      </ul>
      {open && <About r={open} self={id} />}
    </section>
  );
}
