// Whether a message asks the user to meet, and which words ask: the model's
// stored facts decide when there are any (source "ai"), else the fixed ask
// patterns over the subject and the sender's own words (source "rules").
// Invitation mail, automated senders and the user's own mail never ask.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::calendar {

struct MeetingRequestResult {
  bool IsRequest = false;
  std::string Phrase;
  std::string Source;  // "ai", "rules" or ""
};

// What the model stored about a message in its group; absent until the
// per-message facts exist.
struct EmailFacts {
  bool MeetingRequest = false;
  std::string MeetingPhrase;
  std::string DuePhrase;
  std::string Ask;
};
// None without a reader or a group.
std::optional<EmailFacts> emailFactsForRow(db::Database& db, const db::EmailDB& msg, int64_t group_id);
// Where the facts are read from (the assistant's store): installed by the
// program's wiring; unset, none are read.
using EmailFactsReader =
    std::function<std::optional<EmailFacts>(db::Database& db, const db::EmailDB& msg, int64_t group_id)>;
void SetEmailFactsReader(EmailFactsReader reader);

bool isCalendarInvitationEmail(db::Database& db, const db::EmailDB& msg);
Result<MeetingRequestResult> MeetingRequestForEmail(db::Database* db, const std::string& email_id);

}  // namespace kestiva::services::calendar
