// Answering an invitation on the user's behalf: accept, decline or
// tentatively accept. The answer goes to the provider's calendar when the
// invitation also lives there (on the hub through its calendar engine, on a
// desktop through the hub), otherwise as an iTIP REPLY mail to the
// organiser, queued like any other send. Either way it is recorded locally
// at once (a mailed answer in the same transaction that queues its mail).
// When the mail later fails for good, the drainer undoes the answer unless
// a later one was stored meanwhile, and a reply mailed after that (a retry,
// a requeue) puts its answer back as it goes: the invitation and what the
// organiser was mailed agree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/provider.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/ical/reply.h"
#include "core/services/calendar/answers.h"
#include "core/services/hubclient/calendar.h"

namespace kestiva::services::operations {
class OperationsService;
}

namespace kestiva::services::calendar {

struct SendCalendarRSVPRequest {
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  std::string Answer;
};

struct SendCalendarRSVPResult {
  std::string MessageID;  // empty when the provider's calendar took it
  std::string PartStat;
  std::string Scope;
  std::string Organizer;
  std::string Via;  // "calendar" or "email"
};

// The hub's calendar engine: (account address, UID, recurrence id, answer)
// -> the provider rows touched. No error: the provider took the answer.
using CalendarRSVPFunc = std::function<Result<std::vector<db::APICalendarRow>>(
    const Context& ctx, const std::string& account, const std::string& uid, const std::string& recurrence_id,
    const std::string& answer)>;

// "rsvp: this invitation is not on a synced provider calendar": the
// engine's answer for an invitation it cannot take; mailed without a log
// line.
extern const Error kErrNotOnProviderCalendar;

class RSVPService {
 public:
  std::shared_ptr<db::Database> DB;
  // The queue that mails the reply (its outbox folder and its drainer).
  std::shared_ptr<operations::OperationsService> Ops;
  // A desktop's way to the hub; absent: answers are mailed.
  std::shared_ptr<hubclient::HubCalendarClient> Hub;
  bool ServerPrimary = false;
  // Set on the hub only.
  CalendarRSVPFunc CalendarRSVP;
  // Whether the account's provider files mail sent through SMTP in Sent by
  // itself; unset: the provider factory's capability.
  std::function<bool(const db::Account&)> SMTPAutoSent;
  Clock* clock = nullptr;
  // Where the calendar screen hears that an answer changed on its own (a
  // reply undone or put back); may be absent.
  std::shared_ptr<events::Emitter> Events;
  // Where each change of an answer goes for the user's other devices (the
  // record outbox on a desktop, the hub's own records on the hub); unset:
  // it stays here.
  std::function<void(const AnswerChange&)> TellDevices;

  Result<SendCalendarRSVPResult> SendCalendarRSVP(const SendCalendarRSVPRequest* req);
  // The drainer's undo of a reply mail that failed for good; false when a
  // later answer to the invitation stands (nothing was undone).
  bool revertCalendarRSVP(const db::SendPayload& payload);
  // The queue put the answer of a reply back as the reply went out.
  void calendarRSVPApplied(const db::SendRSVPRef& ref);

  // Steps, public for the tests.
  bool rsvpViaCalendarAPI(const db::Account& account, const db::CalendarEvent& row, const std::string& answer);
  std::optional<db::CalendarEvent> apiSeriesInvitation(int64_t account_id, const std::string& uid);
  std::string rsvpAttendeeAddress(const db::Account& account, const db::CalendarEvent& row);
  // The account's own reply and answer, stored as given at `at` (the hub
  // records an answer the provider took with it too).
  void recordLocalRSVP(const db::SendRSVPRef& ref, int64_t sequence, TimePoint at);

 private:
  TimePoint now() const;
  // The invitation's answer changed without the user's hand on the screen.
  void answerChanged(int64_t account_id);
  void tellDevices(const db::SendRSVPRef& ref, bool given, int64_t sequence, const std::string& dtstamp);
  Error enqueueRSVPSend(int64_t account_id, const std::string& organiser, const std::string& raw,
                        const std::string& message_id, const std::string& sent_folder, const db::SendRSVPRef& ref);
};

// ---- The reply mail.

// C0 controls dropped, white space runs as one blank, trimmed: what of the
// invitation reaches a subject or a body.
std::string cleanInviteText(std::string_view text);
std::string rsvpVerbPhrase(const std::string& partstat);
std::string accountDisplayName(const db::Account& account);
std::string rsvpWho(const db::Account& account);
std::string rsvpWhen(const db::CalendarEvent& row);
std::string rsvpScopeNote(const std::string& scope, const ical::RecurrenceRef& ref);
std::string rsvpSubject(const std::string& partstat, const db::CalendarEvent& row, const std::string& organiser);
// (plain text, HTML).
std::pair<std::string, std::string> rsvpBody(const std::string& partstat, const std::string& who,
                                             const db::CalendarEvent& row, const ical::RecurrenceRef& ref);
void rsvpReplyTimes(ical::ReplyInput& in, const db::CalendarEvent& row);

}  // namespace kestiva::services::calendar
