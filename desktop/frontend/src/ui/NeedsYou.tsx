// The "Needs you" view: the group's asks under their headings, each with
// its reasons as chips, the answers Done, Not an ask and Set aside (the
// last one can be undone), and "Bad suggestion", the verdict the AI
// settings compare the rules' and the model's rankings with. Shown in
// place of the message list, with the reader beside it.
import { toggleView } from "../stores/views";
import { useEffect } from "preact/hooks";
import { groupAsks } from "../logic/needsyou";
import { listDate } from "../logic/dates";
import * as ab from "../stores/actionbox";
import * as reader from "../stores/reader";
import { openConversation } from "../actions";
import * as search from "../stores/search";
import { worded } from "../logic/errorwords";
import { ErrorDetails } from "./ErrorDetails";

async function openAsk(a: ab.Ask): Promise<void> {
  try {
    const m = await reader.rowToOpen(a.email.id);
    openConversation(m ?? a.email);
  } catch (e) {
    ab.asksError.value = worded(e, "Kestiva couldn't open that message.");
  }
}

export function NeedsYouEntry() {
  const open = ab.needsYouOpen.value;
  const n = ab.asks.value.length;
  useEffect(() => {
    void ab.loadAsks();
  }, []);
  return (
    <ul class="places" role="list" aria-label="Needs you">
      <li>
        <button
          type="button"
          class={"place needs-you-entry" + (open ? " current" : "")}
          aria-current={open ? "page" : undefined}
          onClick={() => {
            search.clear();
            reader.close();
            toggleView("needsYou");
          }}
        >
          <span class="name">Needs you</span>
          {n > 0 && <span class="count">{n}</span>}
        </button>
      </li>
    </ul>
  );
}

function AskCard(props: { a: ab.Ask }) {
  const a = props.a;
  const who = a.email.sender?.name || a.email.sender?.email || "";
  const subject = a.email.subject || "(no subject)";
  const flagged = ab.flaggedBad.value.has(a.email.id);
  return (
    <li class="ask" data-email-id={a.email.id} data-group={a.group}>
      <button type="button" class="link ask-subject" onClick={() => void openAsk(a)}>
        {subject}
      </button>
      <div class="ask-meta">
        <span class="ask-who">{who}</span>
        {a.email.splitInboxName && <span class="ask-source">{a.email.splitInboxName}</span>}
        {a.email.timestamp && <time dateTime={a.email.timestamp}>{listDate(a.email.timestamp, new Date())}</time>}
      </div>
      <ul class="ask-reasons" role="list" aria-label="Why">
        {a.reasons.map((r, i) => (
          <li key={i} class="ask-reason">
            {r}
          </li>
        ))}
      </ul>
      <div class="ask-actions" role="group" aria-label={`Answer “${subject}”`}>
        <button type="button" onClick={() => void ab.answerAsk(a, "done")}>
          Done
        </button>
        <button type="button" onClick={() => void ab.answerAsk(a, "dismissed")}>
          Not an ask
        </button>
        <button type="button" onClick={() => void ab.answerAsk(a, "aside")}>
          Set aside
        </button>
        {!flagged && (
          <button type="button" class="ask-bad" onClick={() => void ab.flagBadSuggestion(a)}>
            Bad suggestion
          </button>
        )}
      </div>
      {flagged && (
        <p class="ask-noted" role="status">
          Thanks — noted as a bad suggestion
        </p>
      )}
    </li>
  );
}

export function NeedsYouView() {
  const groups = groupAsks(ab.asks.value, ab.askGroups);
  const last = ab.lastAnswer.value;
  return (
    <section class="list needs-you" aria-label="Needs you">
      <div class="list-head">
        <h2>Needs you</h2>
        {last && (
          <p class="ask-undo" role="status">
            <span>{last.text}.</span>
            <button type="button" onClick={() => void ab.undoAnswer()}>
              Undo
            </button>
          </p>
        )}
      </div>
      {ab.asksError.value && <ErrorDetails error={ab.asksError.value} />}
      {groups.length === 0 && !ab.asksLoading.value && !ab.asksError.value && (
        <p class="empty">Nothing needs you right now.</p>
      )}
      {groups.map((g) => (
        <section key={g.id} class="ask-group" aria-label={g.name}>
          <h3>{g.name}</h3>
          <ul class="asks" role="list">
            {g.asks.map((a) => (
              <AskCard key={a.email.id} a={a} />
            ))}
          </ul>
        </section>
      ))}
    </section>
  );
}
