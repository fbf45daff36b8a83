// The Work panel: start a background job about the open message, watch its
// status, read its report (model text as Markdown elements only) and answer
// the actions it proposes.
import { useState } from "preact/hooks";
import * as reader from "../stores/reader";
import * as work from "../stores/work";
import { ActionCards } from "./ActionCards";
import { wordError } from "../logic/errorwords";
import { Markdown } from "./Markdown";
import { ErrorDetails } from "./ErrorDetails";

const STATUS: Record<string, string> = { queued: "Waiting", running: "Working…", done: "Done", failed: "Failed" };

export function WorkPanel() {
  const [prompt, setPrompt] = useState("");
  if (!work.workOpen.value) return null;
  const open = reader.openThread.value;
  const emailId = work.openMessageId();
  return (
    <aside class="work-panel" aria-label="Work">
      <header>
        <h2>Work</h2>
        <button type="button" aria-label="Close the work panel" onClick={() => work.toggleWork()}>
          ✕
        </button>
      </header>
      <form
        class="work-form"
        onSubmit={(e) => {
          e.preventDefault();
          const title = open ? open.head.subject || "This message" : prompt.slice(0, 60);
          void work.createWork(title, prompt, emailId).then(() => setPrompt(""));
        }}
      >
        {open && <p class="work-about">About “{open.head.subject || "(no subject)"}”</p>}
        <input
          aria-label="What should be worked out"
          placeholder={open ? "What should be worked out from this message?" : "What should be worked out?"}
          value={prompt}
          onInput={(e) => setPrompt((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={!prompt.trim()}>
          Start
        </button>
      </form>
      {work.workError.value && <ErrorDetails error={work.workError.value} />}
      <ul class="work-items" role="list" aria-label="Jobs">
        {work.items.value.map((w) => (
          <li key={w.id} class="work-item" data-status={w.status}>
            <p>
              <span class="work-title">{w.title || w.prompt}</span> <span class="work-status">{STATUS[w.status] ?? w.status}</span>{" "}
              <button type="button" class="link" onClick={() => void work.deleteWork(w.id)}>
                {w.status === "running" || w.status === "queued" ? "Stop" : "Remove"}
              </button>
            </p>
            {w.error && <ErrorDetails error={wordError(w.error, "The work did not finish.")} />}
            {w.report && <Markdown class="work-report" text={w.report} />}
            {w.status === "done" && <ActionCards actions={work.actions.value[w.id]} />}
          </li>
        ))}
      </ul>
    </aside>
  );
}

export function WorkEntry() {
  const open = work.workOpen.value;
  return (
    <li>
      <button type="button" class={"place" + (open ? " current" : "")} aria-pressed={open} onClick={() => work.toggleWork()}>
        <span class="name">Work</span>
      </button>
    </li>
  );
}
