#include "core/services/senders/wire.h"

#include "core/wire/wire.h"

namespace kestiva::services::senders {

OrderedJson SenderPreferenceJSON(const std::optional<db::SenderPreference>& p) {
  if (!p) return nullptr;
  OrderedJson j;
  j["account_id"] = p->AccountID;
  j["sender_email"] = p->SenderEmail;
  j["decision"] = p->Decision;
  j["source"] = p->Source;
  j["decided_at"] = p->DecidedAt;
  return j;
}

OrderedJson VIPSendersJSON(const std::vector<db::VIPSenderInfo>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : list) {
    out.push_back({{"senderEmail", v.SenderEmail}, {"displayName", v.DisplayName}, {"emailCount", v.EmailCount}});
  }
  return out;
}

OrderedJson AutoVIPSendersJSON(const std::vector<db::AutoVIPSenderInfo>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : list) {
    out.push_back({{"senderEmail", v.SenderEmail},
                   {"displayName", v.DisplayName},
                   {"emailCount", v.EmailCount},
                   {"important", v.Important}});
  }
  return out;
}

OrderedJson MutedSendersJSON(const std::vector<db::MutedSender>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& m : list) {
    out.push_back({{"accountId", m.AccountID}, {"senderEmail", m.SenderEmail}, {"mutedAt", m.MutedAt}});
  }
  return out;
}

Result<std::optional<SetSenderPreferenceRequest>> ReadSetSenderPreferenceRequest(const Json& j) {
  return ReadPageObject<SetSenderPreferenceRequest>(j, "sender preference request",
                                                    [](const Json& j, SetSenderPreferenceRequest& r) {
                                                      wire::ReadKey(j, "accountId", r.AccountID);
                                                      wire::ReadKey(j, "senderEmail", r.SenderEmail);
                                                      wire::ReadKey(j, "decision", r.Decision);
                                                    });
}

Result<std::optional<UnblockSenderRequest>> ReadUnblockSenderRequest(const Json& j) {
  return ReadPageObject<UnblockSenderRequest>(j, "unblock request", [](const Json& j, UnblockSenderRequest& r) {
    wire::ReadKey(j, "accountId", r.AccountID);
    wire::ReadKey(j, "senderEmail", r.SenderEmail);
  });
}

}  // namespace kestiva::services::senders
