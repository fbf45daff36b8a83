// The Watches panel (the newest findings, each openable, with the user's
// verdicts, "dismiss all" and "Check now"), "Watch this thread" in the
// reader, and the watch list of the settings with pause and delete.
import { useEffect, useState } from "preact/hooks";
import * as reader from "../stores/reader";
import * as w from "../stores/watches";
import { ErrorDetails } from "./ErrorDetails";

export function WatchesPanel() {
  const [prompt, setPrompt] = useState("");
  if (!w.watchesOpen.value) return null;
  return (
    <aside class="watches-panel" aria-label="Watches">
      <header>
        <h2>Watches</h2>
        <button type="button" aria-label="Close the watches" onClick={() => w.toggleWatches()}>
          ✕
        </button>
      </header>
      <form
        class="watch-form"
        onSubmit={(e) => {
          e.preventDefault();
          void w.addWatch("group", "", prompt).then((ok) => ok && setPrompt(""));
        }}
      >
        <input
          aria-label="Tell me when mail mentions"
          placeholder="Tell me when mail mentions…"
          value={prompt}
          onInput={(e) => setPrompt((e.target as HTMLInputElement).value)}
        />
        <button type="submit" disabled={!prompt.trim()}>
          Watch
        </button>
      </form>
      <div class="watch-actions">
        <button type="button" disabled={w.checking.value} onClick={() => void w.checkNow()}>
          {w.checking.value ? "Checking…" : "Check now"}
        </button>
        {w.findings.value.length > 0 && (
          <button type="button" class="quiet" onClick={() => void w.dismissAll()}>
            Dismiss all
          </button>
        )}
        {w.checked.value && <span class="watch-checked">{w.checked.value}</span>}
      </div>
      {w.watchError.value && <ErrorDetails error={w.watchError.value} />}
      {w.findings.value.length === 0 && <p class="note">Nothing found yet.</p>}
      <ul class="watch-findings" role="list" aria-label="Findings">
        {w.findings.value.map((f) => (
          <li key={f.promptId + "/" + f.threadKey} class="watch-finding">
            <button type="button" class="link finding-open" disabled={!f.emailId} onClick={() => void w.openFinding(f)}>
              {f.said || f.prompt}
            </button>
            <span class="finding-watch"> · {f.prompt}</span>
            <div class="finding-verdicts">
              <button type="button" class="quiet" onClick={() => void w.verdict(f, true)}>
                Helpful
              </button>
              <button type="button" class="quiet" onClick={() => void w.verdict(f, false)}>
                Not a match
              </button>
            </div>
          </li>
        ))}
      </ul>
    </aside>
  );
}

export function WatchesEntry() {
  const open = w.watchesOpen.value;
  return (
    <li>
      <button type="button" class={"place" + (open ? " current" : "")} aria-pressed={open} onClick={() => w.toggleWatches()}>
        <span class="name">Watches</span>
      </button>
    </li>
  );
}

// The reader's "Watch this thread": what to be told about in its new mail.
export function WatchThread() {
  const [open, setOpen] = useState(false);
  const [prompt, setPrompt] = useState("");
  const [saved, setSaved] = useState(false);
  const t = reader.openThread.value;
  if (!t || !t.threadId) return null;
  if (!open) {
    return (
      <button type="button" class="quiet" onClick={() => (setOpen(true), setSaved(false))}>
        {saved ? "Watching this thread" : "Watch this thread"}
      </button>
    );
  }
  return (
    <form
      class="watch-thread"
      aria-label="Watch this thread"
      onSubmit={(e) => {
        e.preventDefault();
        void w.addWatch("thread", t.threadId, prompt).then((ok) => {
          if (!ok) return;
          setPrompt("");
          setOpen(false);
          setSaved(true);
        });
      }}
    >
      <input
        aria-label="Tell me when this thread mentions"
        placeholder="Tell me when this thread mentions…"
        value={prompt}
        onInput={(e) => setPrompt((e.target as HTMLInputElement).value)}
      />
      <button type="submit" disabled={!prompt.trim()}>
        Watch
      </button>
      <button type="button" class="link" onClick={() => setOpen(false)}>
        Cancel
      </button>
      {w.watchError.value && <ErrorDetails error={w.watchError.value} />}
    </form>
  );
}

const SCOPES: Record<string, string> = { group: "All mail", thread: "Thread", sender: "Sender", account: "Account" };

// Settings › Watches: every watch of the mailbox, paused or on.
export function WatchSettings() {
  useEffect(() => void w.loadWatches(), []);
  const list = w.watchList.value;
  return (
    <section class="watch-settings" aria-label="Watches">
      {w.watchError.value && <ErrorDetails error={w.watchError.value} />}
      {list.length === 0 && <p class="note">No watches. Add one from the Watches panel or a thread.</p>}
      <ul role="list">
        {list.map((x) => (
          <li key={x.id} class="watch-row" data-active={x.isActive ? "1" : "0"}>
            <span class="watch-prompt">{x.prompt}</span>{" "}
            <span class="watch-scope">
              {SCOPES[x.scope] ?? x.scope}
              {x.subject ? ` · ${x.subject}` : x.sender ? ` · ${x.sender}` : ""}
            </span>{" "}
            <button type="button" class="quiet" onClick={() => void w.setActive(x.id, !x.isActive)}>
              {x.isActive ? "Pause" : "Resume"}
            </button>
            <button type="button" class="quiet" onClick={() => void w.deleteWatch(x.id)}>
              Delete
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
