#include "core/services/actionbox/wire.h"

#include "core/wire/records.h"

namespace kestiva::services::actionbox {

OrderedJson ActionAskJSON(const ActionAsk& a) {
  OrderedJson j;
  j["email"] = a.Email;
  j["group"] = a.Group;
  j["reasons"] = a.Reasons;
  if (!a.Recipient.empty()) j["recipient"] = a.Recipient;
  if (!a.EventStart.empty()) j["eventStart"] = a.EventStart;
  if (!a.Threshold.empty()) j["threshold"] = a.Threshold;
  if (!a.Engagement.empty()) j["engagement"] = a.Engagement;
  return j;
}

OrderedJson ActionAsksJSON(const std::vector<ActionAsk>& list) {
  OrderedJson out = OrderedJson::array();
  for (const ActionAsk& a : list) out.push_back(ActionAskJSON(a));
  return out;
}

OrderedJson AgentOutputJSON(const std::optional<db::AgentOutput>& o) {
  if (!o) return nullptr;
  OrderedJson j;
  j["id"] = o->ID;
  j["group_id"] = o->GroupID;
  j["kind"] = o->Kind;
  j["subject_key"] = o->SubjectKey;
  j["source_message_ids"] = o->SourceMessageIDs;
  j["payload"] = o->Payload;
  j["model"] = o->Model;
  j["prompt_version"] = o->PromptVersion;
  j["produced_by"] = o->ProducedBy;
  j["is_read"] = o->IsRead;
  j["created_at"] = o->CreatedAt;
  j["expires_at"] = o->ExpiresAt;
  return j;
}

}  // namespace kestiva::services::actionbox
