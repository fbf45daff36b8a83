// The group's inbox suggestions, above the main inbox tab's list (asked for
// each time the inbox is shown, as they are worked out when asked): each says
// what it proposes and why, and can be accepted, turned down for its target,
// or stopped as a kind.
import { useEffect } from "preact/hooks";
import { call } from "../api";
import { currentGroupId } from "../stores/accounts";
import * as ab from "../stores/actionbox";
import * as sugs from "../stores/inboxsuggestions";
import type { Email } from "../stores/lists";
import { notifyFailure } from "../stores/tasks";
import { SuggestionAnswers, carryOutSuggestion } from "./TagChips";
import { ErrorDetails } from "./ErrorDetails";

async function messageOf(s: ab.InboxSuggestion): Promise<Email | null> {
  if (!s.emailId) return null;
  const e = await call<Email | null>("services.EmailService.GetEmailByID", s.emailId);
  return e && typeof e.id === "string" ? e : null;
}

function Card(props: { s: ab.InboxSuggestion }) {
  const s = props.s;
  const answer = async (how: "accept" | "dismiss" | "stop") => {
    try {
      if (how === "accept" && !(await carryOutSuggestion(s, await messageOf(s)))) return;
      await ab.answerSuggestion(s, s.emailId ?? "", how);
      sugs.dropSuggestion(s);
    } catch (e) {
      notifyFailure(e, "Kestiva couldn't answer the suggestion.");
    }
  };
  return (
    <li class="suggestion-card inbox-suggestion" data-kind={s.kind}>
      <p class="suggestion-headline">{s.headline}</p>
      {s.title && <p class="suggestion-title">{s.title}</p>}
      <p class="suggestion-evidence">{s.evidence}</p>
      <SuggestionAnswers s={s} answer={(how) => void answer(how)} />
    </li>
  );
}

export function InboxSuggestions() {
  const group = currentGroupId.value;
  useEffect(() => {
    void sugs.loadGroupSuggestions();
  }, [group]);
  if (sugs.suggestionsGroup.value !== group) return null;
  const list = sugs.groupSuggestions.value;
  if (sugs.groupSuggestionsError.value) {
    return <ErrorDetails class="inbox-suggestions-error" error={sugs.groupSuggestionsError.value} />;
  }
  if (!list.length) return null;
  return (
    <ul class="inbox-suggestions" role="list" aria-label="Suggestions for your inbox">
      {list.map((s) => (
        <Card key={sugs.suggestionKey(s)} s={s} />
      ))}
    </ul>
  );
}
