// The invitations still waiting for the user's answer, with what the answer
// card needs: who else is coming, the first committed event it clashes
// with, whether an answer can be sent from here and, if not, why. Also the
// pieces that answering (rsvp.h) and the message view's card share: the
// scope of an invitation, whether it is answerable, and the RECURRENCE-ID a
// reply for one occurrence carries.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"
#include "core/ical/reply.h"
#include "core/services/calendar/agenda.h"

namespace kestiva::services::calendar {

struct AgendaInvitation {
  std::string ID;
  int64_t AccountID = 0;
  std::string ICalUID;
  std::string RecurrenceID;
  int64_t Sequence = 0;
  std::string StartUTC;
  std::string EndUTC;
  bool AllDay = false;
  std::string TZID;
  std::string StartLocal;
  std::string Summary;
  std::string Location;
  std::string OrganizerName;
  std::string OrganizerEmail;
  std::vector<std::string> Participants;
  bool Recurring = false;
  std::string RecurrenceLabel;
  std::string SourceEmailID;
  std::string ConflictSummary;
  std::string ConflictStartUTC;
  std::string ConflictEndUTC;
  std::string Scope;
  bool Answerable = false;
  std::string UnanswerableReason;
  bool Unread = false;
  std::string CalendarID;
  std::string CalendarColor;
  std::string APISource;
  std::string APIEventID;
  std::string Description;
  std::string VideoURL;
  std::vector<AgendaAttendee> Attendees;
  bool Pending = true;
};

// The RECURRENCE-ID of an occurrence that cannot be named to the
// organiser; its text is the user's sentence.
extern const Error kErrRSVPZone;  // "this occurrence's zone cannot be resolved from the stored series"

// "occurrence", "series" or "event".
std::string invitationScope(const db::CalendarEvent& row);
// Where the reason is read: the invitation list, which sends the user to
// the invitation, or the invitation's own card, which the user is reading.
enum class AnswerPlace { kList, kCard };
// Whether an answer can be sent from here, and the reason in words for
// the place it is shown when not.
std::pair<bool, std::string> answerable(db::Database& db, const std::string& own_address, const db::CalendarEvent& row,
                                        AnswerPlace place = AnswerPlace::kList);
// The reference a reply for this row carries: none for a whole event or
// series, a date, a UTC stamp, or a local stamp with the series master's
// zone. A local stamp whose series zone is unknown (or floating) cannot be
// named: kErrRSVPZone.
Result<ical::RecurrenceRef> rsvpRecurrenceRef(db::Database& db, const db::CalendarEvent& row);
// "invitation:" + occurrence id -> the first committed row it clashes with.
Result<std::map<std::string, db::CalendarEvent>> conflictsFor(db::Database& db, const std::vector<int64_t>& account_ids,
                                                              const std::vector<db::CalendarEvent>& invitations,
                                                              TimePoint now, const CalendarZones& zones);
std::map<std::string, std::vector<std::string>> inviteGuestNames(const std::vector<db::CalendarReply>& replies);
std::vector<AgendaAttendee> answeredFor(const std::vector<db::CalendarReply>& replies, const db::CalendarEvent& row);

// The open invitations of the scope, at most 60, earliest first.
Result<std::vector<AgendaInvitation>> ListInvitations(db::Database& db, int64_t group_id, int64_t account_id,
                                                      const std::vector<int64_t>& hidden_accounts, TimePoint now,
                                                      const CalendarZones& zones);

}  // namespace kestiva::services::calendar
