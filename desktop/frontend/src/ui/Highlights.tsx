// The highlights panel in place of the message list: what needs the user
// (with the model's reason), the tasks taken from that mail, and the topic
// lists; plus its sidebar entry.
import { useState } from "preact/hooks";
import { call, errorText } from "../api";
import type { Email } from "../stores/lists";
import * as reader from "../stores/reader";
import { closeCalendar } from "../stores/calendar";
import { closeEdition, closeReceipts } from "../stores/edition";
import * as hl from "../stores/highlights";
import { Recap } from "./Recap";

async function openMessage(id: string): Promise<void> {
  if (!id) return;
  try {
    const m = await call<Email | null>("services.EmailService.GetEmailByID", id);
    if (m) await reader.open(m);
  } catch (e) {
    hl.highlightsError.value = errorText(e);
  }
}

export function HighlightsEntry() {
  const open = hl.highlightsOpen.value;
  return (
    <ul class="places" role="list" aria-label="Highlights">
      <li>
        <button
          type="button"
          class={"place" + (open ? " current" : "")}
          aria-current={open ? "page" : undefined}
          onClick={() => {
            closeCalendar();
            closeEdition();
            closeReceipts();
            open ? hl.closeHighlights() : hl.openHighlights();
          }}
        >
          <span class="name">Highlights</span>
          {hl.highlights.value.length ? <span class="count">{hl.highlights.value.length}</span> : null}
        </button>
      </li>
    </ul>
  );
}

function Task(props: { t: hl.ExtractedTask }) {
  const t = props.t;
  return (
    <li class="highlight-task">
      <label>
        <input type="checkbox" onChange={() => void hl.setTaskState(t, "done")} />
        <span class="text">{t.text}</span>
      </label>
      {t.due ? <span class="due"> · {t.due}</span> : null}
      {t.amount ? <span class="amount"> · {t.amount}</span> : null}
      {t.emailId ? (
        <button type="button" class="link" onClick={() => void openMessage(t.emailId)}>
          {t.sender || t.subject}
        </button>
      ) : (
        t.sender && <span class="sender"> · {t.sender}</span>
      )}
      <button type="button" class="link" aria-label={`Dismiss ${t.text}`} onClick={() => void hl.setTaskState(t, "dismissed")}>
        Dismiss
      </button>
    </li>
  );
}

export function HighlightsView() {
  const [name, setName] = useState("");
  const items = hl.highlights.value;
  const lists = hl.topicLists.value;
  const unfiled = hl.tasks.value.filter((t) => !lists.some((l) => l.id === t.listId));
  return (
    <section class="highlights" aria-label="Highlights">
      <header class="highlights-head">
        <h2>Highlights</h2>
        <button type="button" onClick={() => void hl.loadHighlights(true)} disabled={hl.loading.value}>
          {hl.loading.value ? "Refreshing…" : "Refresh"}
        </button>
      </header>
      <Recap />
      {hl.highlightsError.value && (
        <p class="error" role="alert">
          {hl.highlightsError.value}
        </p>
      )}
      {items.length === 0 && !hl.loading.value && !hl.highlightsError.value ? (
        <p class="empty">Nothing needs you right now.</p>
      ) : (
        <ul class="highlight-list" role="list" aria-label="Needs you">
          {items.map((h) => (
            <li key={h.id} class={"highlight" + (h.vip ? " vip" : "")}>
              <button type="button" class="link subject" onClick={() => void openMessage(h.emailId)}>
                {h.subject || "(no subject)"}
              </button>
              <span class="sender">{h.sender}</span>
              {h.why && <span class="why">{h.why}</span>}
              <span class="actions">
                <button type="button" onClick={() => void hl.resolve(h, "done")}>
                  Done
                </button>
                <button type="button" onClick={() => void hl.resolve(h, "dismissed")}>
                  Dismiss
                </button>
              </span>
            </li>
          ))}
        </ul>
      )}
      {hl.closed.value.length > 0 && (
        <ul class="highlight-closed" role="list" aria-label="Just closed">
          {hl.closed.value.map((h) => (
            <li key={h.id}>
              <span class="subject">{h.subject}</span> <span class="state">({h.state})</span>{" "}
              <button type="button" onClick={() => void hl.resolve(h, "open")}>
                Reopen
              </button>
            </li>
          ))}
        </ul>
      )}
      <h3>Tasks</h3>
      {unfiled.length === 0 && lists.length === 0 ? (
        <p class="empty">No open tasks.</p>
      ) : (
        <ul class="highlight-tasks" role="list" aria-label="Tasks">
          {unfiled.map((t) => (
            <Task key={t.id} t={t} />
          ))}
        </ul>
      )}
      {lists.map((l) => (
        <div class="topic-list" key={l.id}>
          <h4>
            {l.name}{" "}
            <button type="button" class="link" aria-label={`Delete the list ${l.name}`} onClick={() => void hl.deleteTopicList(l.id)}>
              Delete
            </button>
          </h4>
          <ul role="list" aria-label={l.name}>
            {hl.tasks.value
              .filter((t) => t.listId === l.id)
              .map((t) => (
                <Task key={t.id} t={t} />
              ))}
          </ul>
        </div>
      ))}
      <form
        class="topic-new"
        onSubmit={(e) => {
          e.preventDefault();
          void hl.createTopicList(name).then(() => setName(""));
        }}
      >
        <input aria-label="New topic list" placeholder="New topic list" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={!name.trim()}>
          Add list
        </button>
      </form>
    </section>
  );
}
