// The open message's plain-language command palette: the request becomes
// steps among the commands offered here, which run in order. The steps
// come from a model that read text mail can influence, so a step that
// removes mail or cannot be undone (trash, spam, block) runs only after
// the user confirms it.
import { useState } from "preact/hooks";
import { call, errorText } from "../api";
import { move, setImportant, setRead, snooze, blockSender, markDone } from "../actions";
import { currentGroupId } from "../stores/accounts";
import type { Email } from "../stores/lists";
import { current, target } from "../target";
import { type WordedError, wordError } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

interface CommandStep {
  id: string;
  label: string;
  snoozeUntil?: string;
  when?: string;
  placement?: string;
  date?: string;
}

interface CommandProposal {
  steps: CommandStep[];
  say: string;
}

const commands = [
  { id: "archive", label: "Archive", hint: "move out of the inbox" },
  { id: "trash", label: "Move to trash", hint: "delete" },
  { id: "spam", label: "Mark as spam", hint: "" },
  { id: "block-sender", label: "Block the sender", hint: "" },
  { id: "mark-read", label: "Mark as read", hint: "" },
  { id: "mark-unread", label: "Mark as unread", hint: "" },
  { id: "flag", label: "Mark important", hint: "star, flag" },
  { id: "done", label: "Mark done", hint: "" },
  { id: "snooze", label: "Snooze", hint: "remind me later" },
  { id: "add-todo", label: "Add a to-do", hint: "task" },
];

// Steps that lose mail from view or cannot be taken back by the user alone.
export const destructive = new Set(["trash", "spam", "block-sender"]);

async function runStep(m: Email, s: CommandStep): Promise<string | null> {
  switch (s.id) {
    case "archive":
      await move(m, "archive");
      return null;
    case "trash":
      await move(m, "trash");
      return null;
    case "spam":
      await move(m, "spam");
      return null;
    case "block-sender":
      await blockSender(m);
      return null;
    case "mark-read":
      await setRead(m, true);
      return null;
    case "mark-unread":
      await setRead(m, false);
      return null;
    case "flag":
      await setImportant(m, true);
      return null;
    case "done":
      await markDone(m, true);
      return null;
    case "snooze":
      if (!s.snoozeUntil) return `When should “${m.subject ?? ""}” come back? “${s.when ?? ""}” is no time I can read.`;
      await snooze(m, new Date(s.snoozeUntil), "always", s.when ?? s.snoozeUntil);
      return null;
    case "add-todo": {
      const week = s.placement === "date" && s.date ? s.date : "";
      await call("services.CalendarService.AddTask", currentGroupId.value ?? 0, m.subject || "Follow up", week);
      return null;
    }
  }
  return null;
}

// The reader holds one palette per open conversation; its steps act on the
// conversation that was open when the request was made.
export function Palette() {
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [problem, setProblem] = useState<WordedError | null>(null);
  const [pending, setPending] = useState<{ on: Email; steps: CommandStep[] } | null>(null);

  const run = async (on: Email, steps: CommandStep[]) => {
    for (const s of steps) {
      // Each step sees what the steps before it did.
      const why = await runStep(current(on), s);
      if (why) {
        setNote(why);
        return;
      }
    }
  };

  const submit = async () => {
    const on = target();
    if (!on) return;
    setBusy(true);
    setNote(null);
    setProblem(null);
    setPending(null);
    try {
      const p = await call<CommandProposal>("services.CommandIntentService.Resolve", currentGroupId.value ?? 0, text, commands);
      setNote(p.say);
      if (p.steps.some((s) => destructive.has(s.id))) {
        setPending({ on, steps: p.steps });
      } else {
        await run(on, p.steps);
        setText("");
      }
    } catch (e) {
      const msg = errorText(e);
      if (msg.includes("no completer")) setNote("Turn on AI in Settings to use plain language here.");
      else setProblem(wordError(msg, "Kestiva couldn't work out what to do."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      class="palette"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input
        aria-label="Tell Kestiva what to do with this message"
        placeholder="Do… (“snooze till Monday and flag it”)"
        value={text}
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
        disabled={busy}
      />
      <button type="submit" disabled={busy || !text.trim()}>
        {busy ? "…" : "Do"}
      </button>
      {note && <span class="palette-say">{note}</span>}
      {problem && <ErrorDetails inline class="palette-say" error={problem} />}
      {pending && (
        <span class="palette-confirm" role="alertdialog" aria-label="Confirm the steps">
          This will: {pending.steps.map((s) => s.label).join(", ")}.
          <button
            type="button"
            class="danger"
            onClick={() => {
              const { on, steps } = pending;
              setPending(null);
              void run(on, steps).then(() => setText(""));
            }}
          >
            Go ahead
          </button>
          <button type="button" onClick={() => setPending(null)}>
            Cancel
          </button>
        </span>
      )}
    </form>
  );
}
