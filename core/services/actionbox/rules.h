// The text rules that decide whether a message asks something of the user
// and what: a question or request addressed to the user, a promise the user
// made, a bill with an amount and a due date, something that expires, a
// travel booking with a date, a one-time-code subject; and the small
// address, name, time and label helpers around them.
//
// Every rule is a pure function of the message text, the current time and,
// where given, the listing's budget; none touches the database. The
// patterns are the services' shared tables (core/services/patterns). The
// costly step is the date finder: each dated rule runs its cheap tests
// first and spends a date scan only when they pass.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/db/calendar/calendar.h"
#include "core/db/records/records.h"
#include "core/db/senders/features.h"
#include "core/services/actionbox/records.h"
#include "core/services/dates/dates.h"

namespace kestiva::services::actionbox {

using OwnSet = std::set<std::string>;

// ---- Addresses and names.

struct ReplyEnvelope {
  bool known = false;  // To or Cc decoded
  bool userInTo = false;
  bool userInCc = false;
  int othersInTo = 0;
  int othersInCc = 0;
  std::vector<std::string> names;  // the display names the message gives the user
};
ReplyEnvelope replyEnvelopeOf(const OwnSet& own, const db::EmailDB& e);
// The first To address that is not the user's; Cc is not read.
std::string firstOtherRecipient(const OwnSet& own, const db::EmailDB& e);
// Lower-case first names of at least two characters, each once.
std::vector<std::string> userNameCandidates(const std::vector<std::vector<std::string>>& lists);
bool mentionsUserName(std::string_view subject, std::string_view preview, const std::vector<std::string>& names);
bool isWordRune(char32_t r);
// Not bulk mail and not a no-reply address.
bool isHumanSender(const db::EmailDB& e);

// ---- Questions and requests.

struct AskFound {
  std::string quote;
  std::string kind;  // "question" or "request"
};
std::optional<AskFound> askDetected(std::string_view subject, std::string_view preview);
std::vector<std::string> askClauses(std::string_view text);
// The quote of a clause that asks a question.
std::optional<std::string> askQualifies(std::string_view clause);
std::string askQuote(std::string_view text);

// ---- Subjects and attachments.

bool isOTPSubject(std::string_view subject);
// The first time of day of an invitation-style subject.
std::optional<std::string> invitationSubject(std::string_view subject);
std::vector<db::AttachmentInfo> calendarParts(const db::EmailDB& e);

// ---- Dated rules.

struct DatedFound {
  std::string text;  // the promise phrase, amount, expiring thing or booking code
  dates::DateHit hit;
};
std::optional<DatedFound> promisePhrase(std::string_view text, actionBudget* budget, TimePoint msg_time,
                                        TimePoint now);
std::pair<size_t, size_t> promiseSentenceAround(std::string_view text, size_t pos);
bool gateAnchored(std::string_view lower, const std::vector<std::string>& words);
std::optional<DatedFound> billAsk(std::string_view text, std::string_view lower, actionBudget* budget,
                                  TimePoint msg_time, TimePoint now);
std::optional<DatedFound> expiringAsk(std::string_view text, std::string_view lower, actionBudget* budget,
                                      TimePoint msg_time, TimePoint now);
std::optional<DatedFound> travelAsk(std::string_view text, std::string_view lower, actionBudget* budget,
                                    TimePoint msg_time, TimePoint now);
std::pair<TimePoint, TimePoint> datedAskWindow(TimePoint now);
std::optional<dates::DateHit> datedAskDeadline(std::string_view text, actionBudget* budget, TimePoint msg_time,
                                               TimePoint now);

// ---- Times and labels.

// Whole days ("Nd", at least 1), or whole weeks ("Nw") from seven days on.
std::string humanizeSilence(Duration d);
// How long a message has waited for the user's answer: whole minutes (at
// least 1) under an hour, whole hours under a day, then as
// humanizeSilence. A message of minutes ago has not waited a day.
std::string humanizeWait(Duration d);
// "Nm ago", or "just now".
std::string humanizeMinutes(Duration d);
// "~45m", "~3h", "~2d"; "" for none.
std::string humanizeLatency(int64_t minutes);
// "answered N of M you started" for a counterpart who rarely answers.
std::string rarelyAnswersReason(bool has_features, const db::SenderFeatures& f);
std::string askSourceLabel(const std::optional<std::string>& tab_id, const std::map<std::string, std::string>& labels);

// ---- Calendar mail and events.

bool isCalendarSubject(std::string_view subject);
bool isCalendarNoteSubject(std::string_view subject);
bool isCalendarMail(const db::EmailDB& e);
bool isCalendarHighlight(std::string_view subject, std::string_view sender);
bool isCalendarListMail(const db::Email& e);
int businessDaysSince(TimePoint from, TimePoint to);
std::string eventTitle(const db::CalendarEvent& e);
std::string eventClock(const db::CalendarEvent& e);
std::string humanizeUntil(Duration d);
std::string askEventStart(const db::CalendarEvent& e);
bool eventCommitted(const db::CalendarEvent& e);
std::string normOrganizer(std::string_view organizer);

}  // namespace kestiva::services::actionbox
