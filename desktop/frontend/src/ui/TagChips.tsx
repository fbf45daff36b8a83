// Above the open message: its tag chips (a click runs the chip's search)
// and the inbox suggestion for it, whose Yes runs the existing action.
import { useEffect } from "preact/hooks";
import { call } from "../api";
import { mute } from "../actions";
import { suggestionYes } from "../logic/needsyou";
import { currentGroupId } from "../stores/accounts";
import * as ab from "../stores/actionbox";
import { openAnswer } from "../stores/compose";
import type { Email } from "../stores/lists";
import * as search from "../stores/search";
import { notify, notifyFailure } from "../stores/tasks";

export function TagChips(props: { emailId: string }) {
  const id = props.emailId;
  useEffect(() => {
    void ab.loadChips(id);
  }, [id]);
  const list = ab.chips.value[id] ?? [];
  if (!list.length) return null;
  return (
    <ul class="tag-chips" role="list" aria-label="Tags">
      {list.map((c) => (
        <li key={c.kind + c.label}>
          <button
            type="button"
            class={"tag-chip " + c.kind}
            title={`Search ${c.query}`}
            onClick={() => {
              search.input.value = c.query;
              void search.run(c.query);
            }}
          >
            {c.label}
          </button>
        </li>
      ))}
    </ul>
  );
}

// What "Yes" does for a suggestion about message `m`: the existing action
// runs; false (with a notice) when the suggestion lacks what its kind needs.
export async function carryOutSuggestion(s: ab.InboxSuggestion, m: Email | null): Promise<boolean> {
  const action = suggestionYes(s, currentGroupId.value ?? 0);
  if (!action || (action.kind !== "call" && !m)) {
    notify("This suggestion cannot be carried out here.");
    return false;
  }
  if (action.kind === "mute") await mute(m!);
  else if (action.kind === "reply") await openAnswer("reply", m!);
  else await call(action.step.method, ...action.step.args);
  return true;
}

// The three answers a suggestion takes, on the reader's card and in the inbox.
export function SuggestionAnswers(props: { s: ab.InboxSuggestion; answer: (how: "accept" | "dismiss" | "stop") => void }) {
  const { s, answer } = props;
  return (
    <div class="suggestion-actions" role="group" aria-label="Answer the suggestion">
      <button type="button" class="primary" onClick={() => answer("accept")}>
        Yes
      </button>
      <button type="button" title={s.notForHint} onClick={() => answer("dismiss")}>
        {s.notForLabel}
      </button>
      <button type="button" class="quiet" onClick={() => answer("stop")}>
        {s.stopLabel}
      </button>
    </div>
  );
}

export function SuggestionCard(props: { message: Email }) {
  const m = props.message;
  useEffect(() => {
    // Opening a conversation from the list asks for it already.
    if (!(m.id in ab.suggestions.peek())) void ab.loadSuggestion(m.id);
  }, [m.id]);
  const s = ab.suggestions.value[m.id];
  if (!s) return null;
  const yes = async () => {
    try {
      if (await carryOutSuggestion(s, m)) await ab.answerSuggestion(s, m.id, "accept");
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't carry out the suggestion.");
    }
  };
  const answer = (how: "dismiss" | "stop") => ab.answerSuggestion(s, m.id, how).catch((e) => notifyFailure(e, "Kestiva couldn't save your answer."));
  return (
    <aside class="suggestion-card" aria-label="Suggestion" data-kind={s.kind}>
      <p class="suggestion-headline">{s.headline}</p>
      <p class="suggestion-evidence">{s.evidence}</p>
      <SuggestionAnswers s={s} answer={(how) => void (how === "accept" ? yes() : answer(how))} />
    </aside>
  );
}
