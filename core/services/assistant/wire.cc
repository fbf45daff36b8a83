/*
 * Builds JSON objects from topic, highlight and task records; the combined result is assembled
 * from the per-item forms, so a change to an item's keys shows up there too.
 */
#include "core/services/assistant/wire.h"

namespace kestiva::services::assistant {

OrderedJson ToJSON(const db::TopicList& t) {
  return OrderedJson{{"id", t.ID},         {"groupId", t.GroupID}, {"name", t.Name}, {"description", t.Description},
                     {"source", t.Source}, {"isActive", t.IsActive}};
}

// The stored form of a highlight: unlike the triage form below, it also carries the group id and
// the state.
OrderedJson ToJSON(const db::HighlightItem& h) {
  return OrderedJson{{"id", h.ID},           {"groupId", h.GroupID}, {"threadKey", h.ThreadKey},
                     {"emailId", h.EmailID}, {"sender", h.Sender},   {"subject", h.Subject},
                     {"why", h.Why},         {"vip", h.VIP},         {"state", h.State}};
}

OrderedJson ToJSON(const triage::InboxHighlight& h) {
  return OrderedJson{{"id", h.ID},           {"threadKey", h.ThreadKey}, {"emailId", h.EmailID},
                     {"subject", h.Subject}, {"sender", h.Sender},       {"why", h.Why},
                     {"vip", h.VIP}};
}

OrderedJson ToJSON(const triage::InboxHighlightsResult& r) {
  // Both start as null and become arrays only when the list is present, so a present but empty
  // list is written as [] and stays distinct from an absent one.
  OrderedJson hl = nullptr, tasks = nullptr;
  if (r.Highlights) {
    hl = OrderedJson::array();
    for (const auto& h : *r.Highlights) hl.push_back(ToJSON(h));
  }
  if (r.Tasks) {
    tasks = OrderedJson::array();
    for (const auto& t : *r.Tasks) tasks.push_back(ToJSON(t));
  }
  return OrderedJson{{"highlights", hl}, {"tasks", tasks}, {"considered", r.Considered}, {"model", r.Model}};
}

OrderedJson ToJSON(const triage::ExtractedTask& t) {
  OrderedJson j{{"id", t.ID},           {"listId", t.ListID},   {"emailId", t.EmailID},
                {"sender", t.Sender},   {"subject", t.Subject}, {"text", t.Text}};
  // Added after the fixed keys, so they come last, "due" before "amount".
  if (!t.Due.empty()) j["due"] = t.Due;
  if (!t.Amount.empty()) j["amount"] = t.Amount;
  return j;
}

}  // namespace kestiva::services::assistant
