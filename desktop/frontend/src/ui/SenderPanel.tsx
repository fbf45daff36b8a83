// The sender panel, opened from the sender's name in the reader: who the
// sender is, the numbers of their mail, their recent conversations, the
// screening decision (VIP, Allow, Feed, Block) and mute, the user's note,
// tags and AI instruction with the watches kept on the sender, and one
// tidy-up offer.
import { useEffect, useState } from "preact/hooks";
import { fullDate } from "../logic/dates";
import { mailCount, parseTags, relationshipName, replyTime, webLink } from "../logic/senders";
import { openConversation } from "../actions";
import { rowToOpen } from "../stores/reader";
import type { Email } from "../stores/lists";
import { openPicker } from "../stores/pickers";
import * as senders from "../stores/senders";
import { notify, notifyFailure } from "../stores/tasks";
import { ErrorDetails } from "./ErrorDetails";
import { Dialog } from "./Dialog";

const decisions: { id: "vip" | "allow" | "feed" | "block"; label: string; hint: string }[] = [
  { id: "vip", label: "VIP", hint: "Their mail goes to VIP and can notify you" },
  { id: "allow", label: "Allow", hint: "Their mail may reach your main tab" },
  { id: "feed", label: "Feed", hint: "Their mail goes to the feed" },
  { id: "block", label: "Block", hint: "Their mail moves to the Blocked folder" },
];

const linkNames: [keyof senders.SenderProfile["social"], string][] = [
  ["website", "Website"],
  ["linkedin", "LinkedIn"],
  ["twitter", "X / Twitter"],
  ["github", "GitHub"],
];

function initials(name: string): string {
  const parts = name.split(/[\s@._-]+/).filter(Boolean);
  return ((parts[0]?.[0] ?? "") + (parts[1]?.[0] ?? "")).toUpperCase() || "?";
}

function Card(props: { p: senders.SenderProfile; stats: senders.SenderStats | null }) {
  const { p, stats } = props;
  const role = [p.title, p.company].filter(Boolean).join(" · ");
  const relation = stats ? relationshipName(stats.relationship_type) : "";
  const links = linkNames
    .map(([k, label]) => ({ label, url: webLink(p.social?.[k]) }))
    .filter((l): l is { label: string; url: string } => l.url !== null);
  const avatar = p.avatar && (p.avatar.startsWith("data:image/") || webLink(p.avatar)) ? p.avatar : "";
  return (
    <div class="sender-card">
      {avatar ? (
        <img class="avatar" src={avatar} alt="" width={48} height={48} />
      ) : (
        <span class="avatar initials" aria-hidden="true">
          {initials(p.name || p.email)}
        </span>
      )}
      <div class="who">
        <h3 class="sender-title">{p.name || p.email}</h3>
        <p class="addr">{p.email}</p>
        {role && <p class="role">{role}</p>}
        {p.tagline && <p class="tagline">{p.tagline}</p>}
        {relation && <p class="relationship">{relation}</p>}
        {p.phone && <p class="phone">{p.phone}</p>}
        {links.length > 0 && (
          <p class="links">
            {links.map((l) => (
              <button
                type="button"
                class="link"
                key={l.label}
                onClick={() => senders.openSenderLink(l.url).catch((e) => notifyFailure(e, "Kestiva couldn't open that link."))}
              >
                {l.label}
              </button>
            ))}
          </p>
        )}
      </div>
    </div>
  );
}

function Stats(props: { d: senders.SenderPanelData }) {
  const { stats, statsPending } = props.d;
  if (!stats) {
    return statsPending ? (
      <p class="sender-stats loading" role="status">
        Counting their mail…
      </p>
    ) : null;
  }
  const reply = replyTime(stats.reply_latency_minutes, stats.has_reply_latency);
  return (
    <p class="sender-stats">
      <span class="count">{mailCount(stats.email_count, stats.thread_count)}</span>
      {stats.first_seen && <span class="since"> · since {fullDate(stats.first_seen)}</span>}
      {reply && <span class="reply"> · {reply}</span>}
    </p>
  );
}

function Decisions(props: { d: senders.SenderPanelData; accountId: number }) {
  const [busy, setBusy] = useState(false);
  const current = props.d.preference?.decision ?? "";
  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    try {
      await fn();
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't save your choice for this sender.");
    } finally {
      setBusy(false);
    }
  };
  if (props.accountId <= 0) return null;
  return (
    <div class="sender-decisions" role="group" aria-label="Screening">
      {decisions.map((x) => (
        <button
          type="button"
          key={x.id}
          class={"decision" + (x.id === "block" ? " danger" : "")}
          aria-pressed={current === x.id}
          title={x.hint}
          disabled={busy}
          onClick={() => void run(() => senders.decide(x.id, current))}
        >
          {x.label}
        </button>
      ))}
      <label class="check mute">
        <input
          type="checkbox"
          checked={props.d.muted}
          disabled={busy}
          onChange={(e) => {
            const on = e.currentTarget.checked;
            void run(() => senders.setMuted(on));
          }}
        />
        Mute
      </label>
    </div>
  );
}

function Curation(props: { p: senders.SenderProfile }) {
  const { p } = props;
  const [note, setNote] = useState(p.note);
  const [tags, setTags] = useState(p.tags.join(", "));
  const [instruction, setInstruction] = useState(p.ai_instruction);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    setNote(p.note);
    setTags(p.tags.join(", "));
    setInstruction(p.ai_instruction);
  }, [p.email, p.note, p.ai_instruction, p.tags.join("\u0000")]);
  const changed = note !== p.note || tags !== p.tags.join(", ") || instruction !== p.ai_instruction;
  const save = async (ev: Event) => {
    ev.preventDefault();
    setBusy(true);
    try {
      await senders.saveCuration(p, note, parseTags(tags), instruction);
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't save the note.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="sender-curation" onSubmit={save}>
      <label>
        Note
        <textarea value={note} onInput={(e) => setNote(e.currentTarget.value)} />
      </label>
      <label>
        Tags
        <input value={tags} placeholder="Comma separated" onInput={(e) => setTags(e.currentTarget.value)} />
      </label>
      <label>
        AI instruction
        <textarea
          value={instruction}
          placeholder="What the assistant should keep in mind about this sender"
          onInput={(e) => setInstruction(e.currentTarget.value)}
        />
      </label>
      <button type="submit" disabled={busy || !changed}>
        Save
      </button>
    </form>
  );
}

function Offer(props: { d: senders.SenderPanelData }) {
  const s = props.d.suggestion;
  const [busy, setBusy] = useState(false);
  if (!s) {
    return props.d.suggestionPending ? (
      <p class="tidy-up loading" role="status">
        Looking for a tidy-up…
      </p>
    ) : null;
  }
  const answer = async (how: "accept" | "dismiss" | "stop") => {
    setBusy(true);
    try {
      await senders.answerSuggestion(s, how);
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't save your answer.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="tidy-up" aria-label="Suggestion">
      <p class="headline">{s.headline}</p>
      {s.evidence && <p class="evidence">{s.evidence}</p>}
      <div class="answers">
        <button type="button" disabled={busy} onClick={() => void answer("accept")}>
          Yes
        </button>
        <button type="button" class="quiet" disabled={busy} title={s.notForHint} onClick={() => void answer("dismiss")}>
          {s.notForLabel}
        </button>
        <button type="button" class="quiet" disabled={busy} onClick={() => void answer("stop")}>
          {s.stopLabel}
        </button>
      </div>
    </section>
  );
}

function Watches(props: { list: senders.NoteWatch[] }) {
  const [busy, setBusy] = useState(0);
  if (!props.list.length) return null;
  const remove = async (id: number) => {
    setBusy(id);
    try {
      await senders.deleteNoteWatch(id);
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't remove it.");
    } finally {
      setBusy(0);
    }
  };
  return (
    <section class="sender-watches" aria-label="Watching for">
      <h4>Watching for</h4>
      <ul role="list">
        {props.list.map((w) => (
          <li key={w.id} class={w.isActive ? "" : "paused"}>
            <span class="prompt">{w.prompt}</span>
            <button
              type="button"
              class="quiet"
              disabled={busy !== 0}
              aria-label={`Remove the watch “${w.prompt}”`}
              onClick={() => void remove(w.id)}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Each opens in the reader (which closes the panel) as it opens from the
// list.
function openRecent(c: senders.RecentConversation): void {
  rowToOpen(c.head_email_id)
    .then((e) => {
      if (!e) throw new Error("That message is no longer stored here.");
      openConversation(e);
    })
    .catch((e) => notifyFailure(e, "Kestiva couldn't open that conversation."));
}

function Recent(props: { list: senders.RecentConversation[] }) {
  if (!props.list.length) return null;
  return (
    <section class="sender-recent" aria-label="Recent conversations">
      <h4>Recent conversations</h4>
      <ul role="list">
        {props.list.map((c) => (
          <li key={c.thread_id}>
            <button type="button" class="link subject" disabled={!c.head_email_id} onClick={() => openRecent(c)}>
              {c.subject || "(no subject)"}
            </button>
            <time dateTime={c.timestamp}>{fullDate(c.timestamp)}</time>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The message's own unsubscribe, with the same confirmation as the list's
// menu; the panel makes way for it.
function unsubscribeFrom(e: Email): void {
  senders.closeSenderPanel();
  openPicker({ kind: "unsubscribe", target: e });
}

export function SenderPanel() {
  const p = senders.panel.value;
  if (!p) return null;
  return (
    <Dialog label="About this sender" class="sender-panel" onClose={senders.closeSenderPanel}>
      {p.state === "loading" ? (
        <p class="loading" role="status">
          Loading…
        </p>
      ) : p.state === "error" ? (
        <ErrorDetails error={p.error} />
      ) : (
        <>
          <Card p={p.data.profile} stats={p.data.stats} />
          <Stats d={p.data} />
          <Decisions d={p.data} accountId={p.key.accountId} />
          <Offer d={p.data} />
          <Recent list={p.data.recent} />
          {p.key.groupId > 0 && <Curation p={p.data.profile} />}
          {p.key.groupId > 0 && <Watches list={p.data.noteWatches ?? []} />}
        </>
      )}
      <div class="actions">
        {p.key.from?.hasListUnsubscribe && (
          <button type="button" onClick={() => unsubscribeFrom(p.key.from!)}>
            Unsubscribe…
          </button>
        )}
        <button type="button" onClick={senders.closeSenderPanel}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
