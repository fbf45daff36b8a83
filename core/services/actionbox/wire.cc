/*
 * Builds the JSON objects for the action box's records, with list functions that call the
 * single-record ones or loop themselves. Keys come out in the order they are assigned here. Asks
 * and suggestions leave out optional fields that are empty, while chips, due marks and agent
 * outputs write every key.
 */
#include "core/services/actionbox/wire.h"

#include "core/wire/records.h"

namespace kestiva::services::actionbox {

OrderedJson ActionAskJSON(const ActionAsk& a) {
  OrderedJson j;
  j["email"] = a.Email;
  j["group"] = a.Group;
  j["reasons"] = a.Reasons;
  // A missing key stands for an empty string here, so whoever reads these four must allow for
  // their absence.
  if (!a.Recipient.empty()) j["recipient"] = a.Recipient;
  if (!a.EventStart.empty()) j["eventStart"] = a.EventStart;
  if (!a.Threshold.empty()) j["threshold"] = a.Threshold;
  if (!a.Engagement.empty()) j["engagement"] = a.Engagement;
  return j;
}

OrderedJson ActionAsksJSON(const std::vector<ActionAsk>& list) {
  // Starting from an array makes an empty list come out as [] and not as null, which a default
  // value would give.
  OrderedJson out = OrderedJson::array();
  for (const ActionAsk& a : list) out.push_back(ActionAskJSON(a));
  return out;
}

OrderedJson AgentOutputJSON(const std::optional<db::AgentOutput>& o) {
  if (!o) return nullptr;
  OrderedJson j;
  j["ID"] = o->ID;
  j["GroupID"] = o->GroupID;
  j["Kind"] = o->Kind;
  j["SubjectKey"] = o->SubjectKey;
  j["SourceMessageIDs"] = o->SourceMessageIDs;
  j["Payload"] = o->Payload;
  j["Model"] = o->Model;
  j["PromptVersion"] = o->PromptVersion;
  j["ProducedBy"] = o->ProducedBy;
  j["IsRead"] = o->IsRead;
  j["CreatedAt"] = o->CreatedAt;
  j["ExpiresAt"] = o->ExpiresAt;
  return j;
}

OrderedJson TagChipsJSON(const std::vector<TagChip>& chips) {
  OrderedJson out = OrderedJson::array();
  for (const TagChip& c : chips) {
    out.push_back(OrderedJson{{"kind", c.Kind}, {"label", c.Label}, {"query", c.Query}, {"source", c.Source}});
  }
  return out;
}

OrderedJson DueMarksJSON(const std::map<std::string, DueMark>& marks) {
  // As with the lists, no marks must give {} rather than null.
  OrderedJson out = OrderedJson::object();
  for (const auto& [id, m] : marks) {
    out[id] = OrderedJson{{"date", m.Date}, {"label", m.Label}, {"state", m.State}, {"source", m.Source}};
  }
  return out;
}

OrderedJson InboxSuggestionJSON(const InboxSuggestionDTO& s) {
  OrderedJson j;
  j["kind"] = s.Kind;
  j["target"] = s.Target;
  j["accountId"] = s.AccountID;
  j["title"] = s.Title;
  j["evidence"] = s.Evidence;
  j["headline"] = s.Headline;
  j["notForLabel"] = s.NotForLabel;
  j["notForHint"] = s.NotForHint;
  j["stopLabel"] = s.StopLabel;
  // The pairs hold pointers into s, so no string is copied before the emptiness check.
  for (auto [key, value] : {std::pair{"subject", &s.Subject}, std::pair{"emailId", &s.EmailID},
                            std::pair{"senderEmail", &s.SenderEmail}, std::pair{"splitQuery", &s.SplitQuery},
                            std::pair{"splitName", &s.SplitName}, std::pair{"tabId", &s.TabID},
                            std::pair{"tabName", &s.TabName}}) {
    if (!value->empty()) j[key] = *value;
  }
  // Written only when true; a missing key means false.
  if (s.AI) j["ai"] = true;
  return j;
}

OrderedJson InboxSuggestionsJSON(const std::vector<InboxSuggestionDTO>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : list) out.push_back(InboxSuggestionJSON(s));
  return out;
}

}  // namespace kestiva::services::actionbox
