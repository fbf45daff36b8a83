// The invitation card of a message: what, when, where, who organises it,
// whether it is cancelled or over, what the user answered, whether an
// answer can be sent from here and why not, and the first appointment it
// collides with. The card is built on every call from the calendar rows
// that the invitation ingest stored for the message or its thread; it only
// reads, never fetches.
//
// The calendar rows (with the user's answer as the store reads it) and the
// agenda's tests come through CalendarSource, which the calendar store
// implements; until then a service without one shows no card.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::email {

// A stored calendar row, as far as the card reads it.
struct CalendarEvent {
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  std::string Summary;
  std::string Location;
  std::string VideoURL;
  std::string Start;  // as stored: RFC 3339, or a date-time without zone (UTC)
  std::string End;
  bool AllDay = false;
  std::string OrganizerName;
  std::string Organizer;  // as stored ("mailto:…", "Name <a@b>", …)
  std::string RRule;
  bool ProviderSeries = false;
  std::string Method;  // REQUEST, CANCEL, REPLY, …
  bool Cancelled = false;
  // The user's answer as the calendar store reads it: the own reply to the
  // row, or for an occurrence the answer to its whole series, else the
  // row's own status.
  std::string PartStat;
  std::string SourceEmailID;
};

// The appointment an invitation collides with.
struct CalendarConflict {
  std::string Title;
  std::string Start;
  std::string End;
};

class CalendarSource {
 public:
  virtual ~CalendarSource() = default;
  // Rows read from any of the messages: not-cancelled first, then master
  // rows before occurrences, then the most recently updated; at most 20.
  virtual Result<std::vector<CalendarEvent>> ListCalendarEventsBySourceEmails(const std::vector<std::string>& ids) = 0;
  // The organiser's address normalised, empty when unusable.
  virtual std::string OrganizerAddress(const std::string& stored) = 0;
  // The rule's human label; empty when it has none or does not parse.
  virtual std::string RuleLabel(const std::string& rrule) = 0;
  // The agenda's answerability test: (answerable, reason).
  virtual std::pair<bool, std::string> Answerable(const std::string& self_address, const CalendarEvent& event) = 0;
  // The agenda's conflicts of the candidates within the accounts, keyed
  // "invitation:" + occurrence id.
  virtual Result<std::map<std::string, CalendarConflict>> ConflictsFor(const std::vector<int64_t>& account_ids,
                                                                       const std::vector<CalendarEvent>& candidates,
                                                                       TimePoint now) = 0;
  // For a message that looks like calendar mail whose calendar parts were
  // never read, or whose last read failed: reads it now. True when rows may
  // have been written.
  virtual bool EnsureCalendarForEmail(const std::string& /*email_id*/) { return false; }
};

struct EmailInvitation {
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  std::string Summary;
  std::string Location;
  std::string VideoURL;
  std::string StartUTC;
  std::string EndUTC;
  bool AllDay = false;
  std::string OrganizerName;
  std::string OrganizerEmail;
  std::string Scope;  // "occurrence", "series" or "event"
  bool Recurring = false;
  std::string RecurrenceLabel;
  std::string Answer;
  bool Cancelled = false;
  bool Past = false;
  bool Answerable = false;
  std::string UnanswerableReason;
  std::string ConflictSummary;
  std::string ConflictStartUTC;
  std::string ConflictEndUTC;
};

// The row the card of message `id` is built from: the message's own row
// before any other of its thread; nullopt when there is none.
std::optional<CalendarEvent> invitationEventForEmail(CalendarSource& cal, db::Database& db, const std::string& id);
// nullopt for a reply.
std::optional<EmailInvitation> buildEmailInvitation(CalendarSource& cal, db::Database& db, TimePoint now,
                                                    const CalendarEvent& event);
bool invitationOver(TimePoint now, const CalendarEvent& event);
// "ACCEPTED", "DECLINED", "TENTATIVE" or none.
std::string invitationAnswer(const CalendarEvent& event);
// The account's address trimmed and lower-cased; empty when unreadable.
std::string accountSelfAddress(db::Database& db, int64_t account_id);
// RFC 3339, or a date and time without zone read as UTC ("T" or a space
// between); nullopt otherwise.
std::optional<TimePoint> parseActionTime(std::string_view text);
// White space collapsed, "an untitled event" when empty, cut to 56 bytes
// on a character boundary and ended with "…" from 57 bytes on.
std::string eventTitle(std::string_view title);
// The UID, a NUL, the recurrence id, and for a master row with a rule "@"
// and the start.
std::string occurrenceID(const std::string& start_utc, const CalendarEvent& event);

}  // namespace kestiva::services::email
