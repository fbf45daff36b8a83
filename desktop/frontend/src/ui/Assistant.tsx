// The assistant panel beside the list and the reader's thread ask. Model
// text is untrusted: it is rendered as Markdown elements and text only,
// and sources open messages in the reader.
import { useEffect, useState } from "preact/hooks";
import * as as from "../stores/assistant";
import * as reader from "../stores/reader";
import { openSettings } from "../stores/settings";
import { ActionCards } from "./ActionCards";
import { Markdown } from "./Markdown";
import { ErrorDetails } from "./ErrorDetails";
import type { WordedError } from "../logic/errorwords";

// A mailbox without a model: the back end says "agent: no completer
// configured"; the user is told where the model is chosen.
export function isNoModel(text: string): boolean {
  return /no completer configured/i.test(text);
}

export function AskError(props: { error: WordedError | null; needs?: string }) {
  if (!props.error) return null;
  if (!isNoModel(props.error.raw)) return <ErrorDetails error={props.error} />;
  return (
    <div class="ask-no-model" role="alert">
      <p>{props.needs ?? "The assistant needs"} an AI model for this mailbox. Choose one in Settings › AI.</p>
      <button type="button" onClick={() => openSettings("ai")}>
        Open Settings › AI
      </button>
    </div>
  );
}

function Sources(props: { sources: as.AskSource[] }) {
  if (!props.sources.length) return null;
  return (
    <ul class="ask-sources" role="list" aria-label="Sources">
      {props.sources.map((s, i) => (
        <li key={i}>
          <button type="button" class="link" disabled={!s.emailId} onClick={() => void as.openSource(s.emailId)}>
            {s.subject || "(no subject)"}
          </button>
          {s.sender && <span class="sender"> · {s.sender}</span>}
        </li>
      ))}
    </ul>
  );
}

function RememberCards() {
  if (!as.proposals.value.length) return null;
  return (
    <ul class="remember-cards" role="list" aria-label="Remember this?">
      {as.proposals.value.map((p) => (
        <li key={p.id} class="remember-card">
          <span class="title">Remember this?</span> <span class="text">{p.text}</span>
          <button type="button" onClick={() => void as.decideProposal(p, "Approve")}>
            Remember
          </button>
          <button type="button" onClick={() => void as.decideProposal(p, "Dismiss")}>
            No
          </button>
        </li>
      ))}
    </ul>
  );
}

export function AssistantPanel() {
  const [q, setQ] = useState("");
  if (!as.assistantOpen.value) return null;
  const a = as.lastAnswer.value;
  const focus = reader.openThread.value;
  return (
    <aside class="assistant-panel" aria-label="Assistant">
      <header>
        <h2>Assistant</h2>
        <button type="button" aria-label="Close the assistant" onClick={() => as.toggleAssistant()}>
          ✕
        </button>
      </header>
      <form
        class="ask-form"
        onSubmit={(e) => {
          e.preventDefault();
          void as.ask(q).then(() => setQ(""));
        }}
      >
        <input
          aria-label="Ask about your mail"
          placeholder={focus ? "Ask about this message or your mail" : "Ask about your mail"}
          value={q}
          onInput={(e) => setQ((e.target as HTMLInputElement).value)}
          disabled={as.asking.value}
        />
        <button type="submit" disabled={as.asking.value || !q.trim()}>
          {as.asking.value ? "Thinking…" : "Ask"}
        </button>
      </form>
      <AskError error={as.askError.value} />
      {a && (
        <section class="ask-answer" aria-label="Answer">
          <Markdown text={a.answer} />
          <Sources sources={a.sources} />
          <ActionCards actions={a.actions} />
          {a.pendingDownload && (
            <button type="button" onClick={() => void as.askWithBody(a.pendingDownload!.emailId)}>
              Download “{a.pendingDownload.subject || "this message"}” and ask again
            </button>
          )}
        </section>
      )}
      <RememberCards />
      {as.history.value.length > 0 && (
        <section class="ask-history" aria-label="Earlier questions">
          <h3>
            Earlier{" "}
            <button type="button" class="link" onClick={() => void as.clearHistory()}>
              Clear
            </button>
          </h3>
          <ol>
            {as.history.value.map((t, i) => (
              <li key={i}>
                <p class="question">{t.question}</p>
                <Markdown text={t.answer.answer} />
              </li>
            ))}
          </ol>
        </section>
      )}
    </aside>
  );
}

export function AssistantEntry() {
  const open = as.assistantOpen.value;
  return (
    <ul class="places" role="list" aria-label="Assistant">
      <li>
        <button type="button" class={"place" + (open ? " current" : "")} aria-pressed={open} onClick={() => as.toggleAssistant()}>
          <span class="name">Assistant</span>
        </button>
      </li>
    </ul>
  );
}

// The reader's "Ask about this thread" with its stored conversation, and
// "Ask all mail".
export function ThreadAsk(props: { emailId: string }) {
  const [open, setOpen] = useState(false);
  const [q, setQ] = useState("");
  const [scope, setScope] = useState<"thread" | "all">("thread");
  useEffect(() => {
    if (open) void as.loadThreadHistory(props.emailId);
  }, [open, props.emailId]);
  if (!open) {
    return (
      <button type="button" class="quiet" onClick={() => setOpen(true)}>
        Ask about this thread
      </button>
    );
  }
  const t = as.threadAsk.value;
  const g = as.groupAnswer.value;
  return (
    <section class="thread-ask" aria-label="Ask about this thread">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          const p = scope === "thread" ? as.askThread(props.emailId, q) : as.askAllMail(q);
          void p.then(() => setQ(""));
        }}
      >
        <input
          aria-label={scope === "thread" ? "Question about this thread" : "Question about all mail"}
          value={q}
          onInput={(e) => setQ((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={t.busy || g.busy || !q.trim()}>
          {t.busy || g.busy ? "Thinking…" : "Ask"}
        </button>
        <button type="button" class="link" onClick={() => setScope(scope === "thread" ? "all" : "thread")}>
          {scope === "thread" ? "Ask all mail" : "Ask this thread"}
        </button>
        <button type="button" class="link" onClick={() => setOpen(false)}>
          Close
        </button>
      </form>
      <AskError error={t.error} />
      {scope === "thread" &&
        t.turns.map((turn, i) => (
          <div class="thread-turn" key={i}>
            <p class="question">{turn.question}</p>
            <Markdown text={turn.answer.answer} />
            <ActionCards actions={turn.answer.actions} />
            {turn.answer.partial && (
              <p class="note">
                Read {turn.answer.readCount} of {turn.answer.threadCount} messages.
              </p>
            )}
          </div>
        ))}
      {scope === "thread" && t.turns.length > 0 && (
        <button type="button" class="link" onClick={() => void as.clearThreadHistory(props.emailId)}>
          Clear
        </button>
      )}
      {scope === "all" && <AskError error={g.error} />}
      {scope === "all" && g.answer && (
        <div class="group-answer">
          <Markdown text={g.answer.answer} />
          <Sources sources={g.answer.sources} />
        </div>
      )}
    </section>
  );
}
