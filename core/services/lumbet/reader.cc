#include "core/services/lumbet/reader.h"

#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/notes.h"
#include "core/services/calendar/ingest.h"
#include "core/services/crossdevice/feature_appliers.h"
#include "core/services/email/email_service.h"
#include "core/services/email/invitation.h"

namespace kestiva::services::lumbet {

OrderedJson ToJSON(const LumbetInvite& v) {
  OrderedJson j = OrderedJson::object();
  j["accountId"] = v.AccountID;
  j["icalUid"] = v.ICalUID;
  if (!v.RecurrenceID.empty()) j["recurrenceId"] = v.RecurrenceID;
  j["summary"] = v.Summary;
  if (!v.Location.empty()) j["location"] = v.Location;
  if (!v.StartUTC.empty()) j["startUtc"] = v.StartUTC;
  if (!v.EndUTC.empty()) j["endUtc"] = v.EndUTC;
  if (v.AllDay) j["allDay"] = true;
  if (!v.Organizer.empty()) j["organizer"] = v.Organizer;
  j["scope"] = v.Scope;
  if (!v.Answer.empty()) j["answer"] = v.Answer;
  j["answerable"] = v.Answerable;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (v.Cancelled) j["cancelled"] = true;
  return j;
}

std::optional<LumbetInvite> LumbetInvitationForEmail(email::EmailService* svc, db::Database* db,
                                                     const std::string& email_id) {
  if (!svc || !svc->Calendar || !db) return std::nullopt;
  auto ev = email::invitationEventForEmail(*svc->Calendar, *db, email_id);
  if (!ev) return std::nullopt;
  if (EqualFoldASCII(TrimSpace(ev->Method), "REPLY")) return std::nullopt;
  const TimePoint now = svc->clock ? svc->clock->Now() : RealClock().Now();
  if (email::invitationOver(now, *ev)) return std::nullopt;
  auto card = email::buildEmailInvitation(*svc->Calendar, *db, now, *ev);
  if (!card) return std::nullopt;
  LumbetInvite out;
  out.AccountID = card->AccountID;
  out.ICalUID = card->ICalUID;
  out.RecurrenceID = card->RecurrenceID;
  out.Summary = card->Summary;
  out.Location = card->Location;
  out.StartUTC = card->StartUTC;
  out.EndUTC = card->EndUTC;
  out.AllDay = card->AllDay;
  std::string address = card->OrganizerEmail;
  if (ToLowerASCII(address).rfind("mailto:", 0) == 0) address = address.substr(7);
  out.Organizer = card->OrganizerName.empty() ? address : card->OrganizerName;
  out.Scope = card->Scope;
  out.Answer = card->Answer;
  out.Answerable = card->Answerable;
  out.Reason = card->UnanswerableReason;
  out.Cancelled = card->Cancelled;
  return out;
}

bool LumbetInvitationPending(db::Database* db, const std::string& email_id) {
  if (!db || TrimSpace(email_id).empty()) return false;
  auto msg = db::GetEmail(*db, email_id);
  return msg && calendar::calendarReadDue(*db, *msg);
}

UnsubscribePlan PlanUnsubscribe(db::Database* db, const std::string& email_id) {
  if (!db || TrimSpace(email_id).empty()) return {};
  auto lu = db::GetListUnsubscribe(*db, email_id);
  if (!lu || TrimSpace(lu->header).empty()) return {};
  auto [url, mailto] = mailbox::parseListUnsubscribe(lu->header);
  if (mailbox::oneClickAllowed(url, lu->post)) return {"one-click", url, mailto, lu->post};
  if (!mailbox::parseMailto(mailto).address.empty()) return {"mailto", "", mailto, ""};
  if (!url.empty()) return {"url", url, "", ""};
  return {};
}

Result<mailbox::UnsubscribeResult> UnsubscribeFromLumbet(mailbox::MailboxActions* svc, const std::string& email_id,
                                                         const OneClickSender& one_click) {
  const mailbox::UnsubscribeResult none{"none", "", false};
  if (!svc) return none;
  auto m = db::GetEmail(svc->DB(), email_id);
  if (!m) return none;
  const UnsubscribePlan plan = PlanUnsubscribe(&svc->DB(), email_id);
  if (plan.method == "mailto") return svc->sendMailtoUnsubscribe(m->AccountID, plan.mailto);
  if (plan.method == "one-click") {
    const bool ok = one_click ? one_click(plan.url)
                              : mailbox::oneClickPOST(plan.url, mailbox::unsubscribeClientOptions());
    if (ok) return mailbox::UnsubscribeResult{"one-click", "", true};
    if (!mailbox::parseMailto(plan.mailto).address.empty()) {
      return svc->sendMailtoUnsubscribe(m->AccountID, plan.mailto);
    }
    return mailbox::UnsubscribeResult{"url", plan.url, false};
  }
  if (plan.method == "url") return mailbox::UnsubscribeResult{"url", plan.url, false};
  return none;
}

Result<bool> ApplySenderSuggestionRecord(db::Database* db, const std::string& key, const std::string& payload,
                                         bool deleted) {
  auto k = crossdevice::splitSenderSuggestionKey(key);
  if (!db || !k) return false;
  auto account = db::AccountIDByEmail(*db, k->account);
  if (!account) return Fail(account.error());
  if (!*account || **account == 0) return false;
  const auto p = crossdevice::senderSuggestionFromPayload(payload, FormatRFC3339(RealClock().Now()));
  return crossdevice::ApplySyncedSenderSuggestion(db, **account, k->target, k->kind, p.state, !deleted,
                                                  p.decided_at);
}

}  // namespace kestiva::services::lumbet
