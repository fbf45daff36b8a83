// Helpers of the hub's phone reader commands: the invitation card of a
// message, the unsubscribe plan of a message and carrying it out, and one
// synced tidy-up answer applied to the hub's mail database. Each decides
// only which case applies and what the phone is told; the work is other
// services'.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::email {
class EmailService;
}

namespace kestiva::services::lumbet {

// The invitation card the phone shows.
struct LumbetInvite {
  int64_t AccountID = 0;
  std::string ICalUID, RecurrenceID, Summary, Location, StartUTC, EndUTC;
  bool AllDay = false;
  std::string Organizer;  // the name, else the address
  std::string Scope;      // "occurrence", "series" or "event"
  std::string Answer;
  bool Answerable = false;
  std::string Reason;
  // The meeting was cancelled: nothing to answer.
  bool Cancelled = false;
};
// "accountId", "icalUid", "summary", "scope" and "answerable" always; the
// rest left out when empty or false.
OrderedJson ToJSON(const LumbetInvite& v);

// None for a message without an invitation, a reply, or an event that is
// over. A cancellation (the organiser's, or an invitation the hub has read
// the cancellation of) is a card that says so and offers no answer.
std::optional<LumbetInvite> LumbetInvitationForEmail(email::EmailService* svc, db::Database* db,
                                                     const std::string& email_id);
// True when a message without a card may still hold an invitation that
// is not read yet: it looks like calendar mail and its calendar parts were
// never read, or their last read failed and is tried again. A phone keeps
// the "no invitation" of such a message only until it asks again.
bool LumbetInvitationPending(db::Database* db, const std::string& email_id);

struct UnsubscribePlan {
  std::string method;  // "one-click", "mailto", "url" or ""
  std::string url, mailto, post;
};
UnsubscribePlan PlanUnsubscribe(db::Database* db, const std::string& email_id);

// POSTs the one-click request; true when the list accepted it.
using OneClickSender = std::function<bool(const std::string& url)>;
// Carries out the plan: a one-click that fails falls back to the mailto
// entry when there is one, else hands the phone the page to open. Without
// `one_click` the shared one-click POST is used.
Result<mailbox::UnsubscribeResult> UnsubscribeFromLumbet(mailbox::MailboxActions* svc, const std::string& email_id,
                                                         const OneClickSender& one_click = nullptr);

// A "sender_suggestion" record (key "account|sender|kind"): whether it
// changed what is stored. A key that does not split, or an account that is
// not here, is not applied.
Result<bool> ApplySenderSuggestionRecord(db::Database* db, const std::string& key, const std::string& payload,
                                         bool deleted);

}  // namespace kestiva::services::lumbet
