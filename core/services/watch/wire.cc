/*
 * Turns prompts, findings and display rows of the watch service into JSON for the page. Each
 * record type has its own ToJSON overload, and the list functions share one template that picks
 * the overload by element type.
 */
#include "core/services/watch/wire.h"

namespace kestiva::services::watch {

OrderedJson ToJSON(const db::WatchPrompt& w) {
  OrderedJson j{{"id", w.ID},           {"groupId", w.GroupID},  {"scope", w.Scope},
                {"scopeKey", w.ScopeKey}, {"prompt", w.Prompt},  {"isActive", w.IsActive},
                {"createdAt", w.CreatedAt}};
  // A prompt without a retirement time gets no "retiredAt" key at all, so a reader must test for
  // the key and not for an empty string.
  if (!w.RetiredAt.empty()) j["retiredAt"] = w.RetiredAt;
  return j;
}

OrderedJson ToJSON(const WatchFinding& f) {
  return OrderedJson{{"promptId", f.PromptID}, {"prompt", f.Prompt},   {"scope", f.Scope},
                     {"scopeKey", f.ScopeKey}, {"threadKey", f.ThreadKey}, {"emailId", f.EmailID},
                     {"said", f.Said},         {"createdAt", f.CreatedAt}};
}

OrderedJson ToJSON(const WatchDisplay& d) {
  return OrderedJson{{"id", d.ID},         {"scope", d.Scope},   {"scopeKey", d.ScopeKey}, {"prompt", d.Prompt},
                     {"isActive", d.IsActive}, {"sender", d.Sender}, {"subject", d.Subject}};
}

template <class T>
OrderedJson ListJSON(const std::vector<T>& list) {
  // Starting from array() makes an empty list come out as [] where a default value would be null.
  OrderedJson out = OrderedJson::array();
  for (const T& x : list) out.push_back(ToJSON(x));
  return out;
}

OrderedJson PromptsJSON(const std::vector<db::WatchPrompt>& list) { return ListJSON(list); }
OrderedJson FindingsJSON(const std::vector<WatchFinding>& list) { return ListJSON(list); }
OrderedJson DisplaysJSON(const std::vector<WatchDisplay>& list) { return ListJSON(list); }

}  // namespace kestiva::services::watch
