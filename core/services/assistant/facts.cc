// The email facts of EmailAskService; see ask_service.h.
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/triage/facts.h"
#include "core/services/calendar/email_tasks.h"

namespace kestiva::services::assistant {

hubagent::EmailFactsResult EmailAskService::EmailFacts(const std::string& email_id) {
  hubagent::EmailFactsResult out;
  out.Status = "ineligible";
  const std::string id(TrimSpace(email_id));
  if (!DB || id.empty()) return out;
  auto row = db::GetEmail(*DB, id);
  if (!row) return out;
  auto account = triage::emailFactsPersonMail(*DB, *row);
  if (!account) return out;
  const int64_t group = account->GroupID;
  auto completer = completerFor(group);
  if (!completer) {
    out.Status = "ai_off";
    return out;
  }
  const std::string key = triage::emailFactsSubjectKey(*row);
  const TimePoint now = DB->clock().Now();
  if (auto f = triage::StoredEmailFacts(DB.get(), group, key, now)) {
    out.Status = f->Unreadable ? "unreadable" : "cached";
    if (!f->Unreadable) out.Facts = *f;
    return out;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(45));
  const std::string mid(TrimSpace(row->MessageID.value_or("")));
  if (!Override && Cross && hubagent::serverAgentPreferred() && !mid.empty()) {
    if (std::string cloud = hubagent::cloudAccountEmailForGroup(*DB, group); !cloud.empty()) {
      auto got = Cross->EmailFactsViaServer(ctx, cloud, mid);
      cancel();
      if (!got) {
        out.Status = "failed";
        return out;
      }
      if (got->Facts) {
        Ignore(triage::PutEmailFacts(DB.get(), group, key, mid, got->Model, *got->Facts, "server"));
        got->Fresh = true;
      }
      return *got;
    }
  }
  if (EnsureBodies) EnsureBodies(ctx, {id});
  auto result = triage::ProduceEmailFacts(ctx, DB.get(), completer.get(), id, "device", calendar::TaskNow(DB.get(), "", now));
  cancel();
  return result;
}

}  // namespace kestiva::services::assistant
