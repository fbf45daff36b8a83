/*
 * Decides in stages whether one stored message asks for a meeting. MeetingRequestForEmail first
 * turns away invitation mail, automated senders and the user's own addresses, leaving Source
 * empty. It then takes the answer of the installed facts reader and falls back to the text
 * patterns when that gives none. The reader is a process-wide slot behind one mutex.
 */
#include "core/services/calendar/meeting_request.h"

#include <mutex>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/queries.h"
#include "core/db/messages/emails.h"
#include "core/mailtext/markdown.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/ingest.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::calendar {

namespace {

std::mutex g_facts_mu;  // guards FactsReader()
EmailFactsReader& FactsReader() {
  // Allocated once and never deleted, so a call during program exit still finds it.
  static auto* r = new EmailFactsReader();
  return *r;
}

}  // namespace

void SetEmailFactsReader(EmailFactsReader reader) {
  std::lock_guard lk(g_facts_mu);
  FactsReader() = std::move(reader);
}

std::optional<EmailFacts> emailFactsForRow(db::Database& db, const db::EmailDB& msg, int64_t group_id) {
  EmailFactsReader read;
  {
    std::lock_guard lk(g_facts_mu);
    // Copied under the lock and called outside it, so a slow reader holds up nobody and one that
    // calls SetEmailFactsReader does not deadlock.
    read = FactsReader();
  }
  if (!read || group_id <= 0) return std::nullopt;
  return read(db, msg, group_id);
}

bool isCalendarInvitationEmail(db::Database& db, const db::EmailDB& msg) {
  if (!calendarParts(msg).empty()) return true;
  if (patterns::isCalendarInvitationSubject(msg.Subject)) return true;
  auto rows = db::ListCalendarEventsBySourceEmails(db, {msg.ID});
  return rows && !rows->empty();
}

Result<MeetingRequestResult> MeetingRequestForEmail(db::Database* db, const std::string& email_id) {
  MeetingRequestResult out;
  if (!db || TrimSpace(email_id).empty()) return out;
  auto msg = db::GetEmail(*db, email_id);
  if (!msg) {
    if (Is(msg.error(), db::kErrNoRows)) return out;
    return Fail(msg.error());
  }
  if (isCalendarInvitationEmail(*db, *msg)) return out;
  const std::string sender = LowerTrim(msg->SenderEmail);
  if (!sender.empty() && patterns::isAutomatedSender(sender)) return out;
  std::string body = msg->Content;
  if (TrimSpace(body).empty() && msg->ContentHTML) body = mailtext::FromHTML(*msg->ContentHTML);
  if (TrimSpace(body).empty()) body = msg->Preview;
  if (auto account = db::GetAccount(*db, msg->AccountID)) {
    if (calendarOwnAddresses(*db, *account).count(sender)) return out;
    // Stored facts are final: when they say no, the result is Source "ai" with IsRequest false,
    // and the patterns are not asked for a second opinion.
    if (auto facts = emailFactsForRow(*db, *msg, account->GroupID)) {
      out.Source = "ai";
      out.IsRequest = facts->MeetingRequest;
      if (out.IsRequest) {
        out.Phrase = facts->MeetingPhrase;
        if (out.Phrase.empty()) out.Phrase = patterns::MeetingRequestText(msg->Subject, msg->Content).value_or("");
      }
      return out;
    }
  }
  out.Source = "rules";
  if (auto phrase = patterns::MeetingRequestText(msg->Subject, body)) {
    out.IsRequest = true;
    out.Phrase = *phrase;
  }
  return out;
}

}  // namespace kestiva::services::calendar
