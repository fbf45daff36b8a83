// The highlights panel in place of the message list: what needs the user
// (with the model's reason, and Done, Dismiss, Reply and Set aside), the
// tasks taken from that mail, and the topic lists (made with what belongs
// in them, renamed, hidden and shown again); plus its sidebar entry.
import { toggleView } from "../stores/views";
import { useState } from "preact/hooks";
import { setAside } from "../actions";
import { call } from "../api";
import type { Email } from "../stores/lists";
import * as reader from "../stores/reader";
import { openAnswer } from "../stores/compose";
import * as hl from "../stores/highlights";
import { Recap } from "./Recap";
import { worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

type Item = { sender: string; emailId: string };

// A reply quotes the stored record; an open reads the row (see rowToOpen).
async function message(
  id: string,
  read = (id: string) => call<Email | null>("services.EmailService.GetEmailByID", id),
): Promise<Email | null> {
  if (!id) return null;
  try {
    return await read(id);
  } catch (e) {
    hl.highlightsError.value = worded(e, "Kestiva couldn't open that message.");
    return null;
  }
}

async function openMessage(item: Item): Promise<void> {
  const m = await message(item.emailId, reader.rowToOpen);
  if (!m) return;
  hl.recordSignal(item, "open");
  await reader.open(m);
}

async function replyTo(item: Item): Promise<void> {
  const m = await message(item.emailId);
  if (!m) return;
  hl.recordSignal(item, "reply");
  await openAnswer("reply", m);
}

async function setAsideFrom(h: hl.InboxHighlight): Promise<void> {
  const m = await message(h.emailId);
  if (!m) return;
  try {
    await setAside(m, true);
    hl.markSetAside(h);
  } catch (e) {
    hl.highlightsError.value = worded(e, "Kestiva couldn't set it aside.");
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
          onClick={() => toggleView("highlights")}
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
        <button type="button" class="link" onClick={() => void openMessage(t)}>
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

// A topic list's name and description, as a form for a new list or for
// renaming one.
function TopicListForm(props: {
  label: string;
  name?: string;
  description?: string;
  submit: string;
  onSubmit: (name: string, description: string) => Promise<boolean>;
  onCancel?: () => void;
}) {
  const [name, setName] = useState(props.name ?? "");
  const [description, setDescription] = useState(props.description ?? "");
  return (
    <form
      class="topic-form"
      aria-label={props.label}
      onSubmit={(e) => {
        e.preventDefault();
        // What the fields hold now, also when typing has not re-rendered yet.
        const form = new FormData(e.currentTarget as HTMLFormElement);
        void props.onSubmit(String(form.get("name") ?? name), String(form.get("description") ?? description)).then((ok) => {
          if (ok && !props.onCancel) {
            setName("");
            setDescription("");
          }
        });
      }}
    >
      <input
        name="name"
        aria-label="List name"
        placeholder="List name"
        value={name}
        onInput={(e) => setName((e.target as HTMLInputElement).value)}
      />
      <input
        name="description"
        aria-label="What belongs in it"
        placeholder="What belongs in it"
        value={description}
        onInput={(e) => setDescription((e.target as HTMLInputElement).value)}
      />
      <button type="submit" disabled={!name.trim()}>
        {props.submit}
      </button>
      {props.onCancel && (
        <button type="button" onClick={props.onCancel}>
          Cancel
        </button>
      )}
    </form>
  );
}

function TopicListView(props: { list: hl.TopicList }) {
  const l = props.list;
  const [renaming, setRenaming] = useState(false);
  return (
    <div class="topic-list" data-list-id={l.id}>
      {renaming ? (
        <TopicListForm
          label={`Rename the list ${l.name}`}
          name={l.name}
          description={l.description}
          submit="Save"
          onSubmit={(name, description) =>
            hl.renameTopicList(l.id, name, description).then((ok) => {
              if (ok) setRenaming(false);
              return ok;
            })
          }
          onCancel={() => setRenaming(false)}
        />
      ) : (
        <h4>
          <span class="topic-name">{l.name}</span>{" "}
          <button type="button" class="link" aria-label={`Rename the list ${l.name}`} onClick={() => setRenaming(true)}>
            Rename
          </button>{" "}
          <button type="button" class="link" aria-label={`Hide the list ${l.name}`} onClick={() => void hl.setTopicListActive(l.id, false)}>
            Hide
          </button>{" "}
          <button type="button" class="link" aria-label={`Delete the list ${l.name}`} onClick={() => void hl.deleteTopicList(l.id)}>
            Delete
          </button>
        </h4>
      )}
      {!renaming && l.description && <p class="topic-description">{l.description}</p>}
      <ul role="list" aria-label={l.name}>
        {hl.tasks.value
          .filter((t) => t.listId === l.id)
          .map((t) => (
            <Task key={t.id} t={t} />
          ))}
      </ul>
    </div>
  );
}

export function HighlightsView() {
  const items = hl.highlights.value;
  const all = hl.topicLists.value;
  const lists = all.filter((l) => l.isActive);
  const hidden = all.filter((l) => !l.isActive);
  const unfiled = hl.tasks.value.filter((t) => !all.some((l) => l.id === t.listId));
  return (
    <section class="highlights" aria-label="Highlights">
      <header class="highlights-head">
        <h2>Highlights</h2>
        <button type="button" onClick={() => void hl.loadHighlights(true)} disabled={hl.loading.value}>
          {hl.loading.value ? "Refreshing…" : "Refresh"}
        </button>
      </header>
      <Recap />
      {hl.highlightsError.value && <ErrorDetails error={hl.highlightsError.value} />}
      {items.length === 0 && !hl.loading.value && !hl.highlightsError.value ? (
        // What the model picks out; the rules' list of what waits for the
        // user is "Needs you", which may still hold asks.
        <p class="empty">Nothing stands out right now.</p>
      ) : (
        <ul class="highlight-list" role="list" aria-label="Needs you">
          {items.map((h) => (
            <li key={h.id} class={"highlight" + (h.vip ? " vip" : "")}>
              <button type="button" class="link subject" onClick={() => void openMessage(h)}>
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
                {h.emailId && (
                  <button type="button" onClick={() => void replyTo(h)}>
                    Reply
                  </button>
                )}
                {h.emailId &&
                  (hl.setAside.value.has(h.id) ? (
                    <span class="set-aside-note">Set aside</span>
                  ) : (
                    <button type="button" onClick={() => void setAsideFrom(h)}>
                      Set aside
                    </button>
                  ))}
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
        <p class="empty tasks-empty">No open tasks.</p>
      ) : (
        <ul class="highlight-tasks" role="list" aria-label="Tasks">
          {unfiled.map((t) => (
            <Task key={t.id} t={t} />
          ))}
        </ul>
      )}
      {lists.map((l) => (
        <TopicListView key={l.id} list={l} />
      ))}
      {hidden.length > 0 && (
        <ul class="topic-hidden" role="list" aria-label="Hidden lists">
          {hidden.map((l) => (
            <li key={l.id} data-list-id={l.id}>
              <span class="topic-name">{l.name}</span>{" "}
              <button type="button" class="link" aria-label={`Show the list ${l.name}`} onClick={() => void hl.setTopicListActive(l.id, true)}>
                Show
              </button>
            </li>
          ))}
        </ul>
      )}
      <TopicListForm label="New topic list" submit="Add list" onSubmit={hl.createTopicList} />
    </section>
  );
}
