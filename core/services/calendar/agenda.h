// The agenda: one sorted list of what happens in a time window, joined from
// the stored calendar rows (invitations read from mail and provider
// copies), the occurrences of recurring series, the user's own answers
// ("pending" for an invitation still to answer) and times found in recent
// mail that no calendar row covers.
//
// The same occurrence seen through two accounts, as an invitation row and a
// provider copy, or as an expansion and an override at the same start,
// gives one item: the copy that involves the user, then the one on a
// primary calendar, then the provider copy, then the smaller account wins.
//
// Every read is bounded: 92 days, 1,000 stored rows, 400 series with 200
// occurrences each and 2,000 in all, 4,000 candidate messages of which 600
// go through the date finder, 1,200 items.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/calendar/context.h"
#include "core/tz/tz.h"

namespace kestiva::services::calendar {

struct AgendaAttendee {
  std::string Email;
  std::string Name;
  std::string PartStat;
  bool Self = false;
  bool Organizer = false;
};

struct AgendaEvent {
  std::string ID;
  std::string Source;  // "invite" or "parsed"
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
  std::string PartStat;
  bool Recurring = false;
  std::string RecurrenceLabel;
  bool Cancelled = false;
  int64_t AccountID = 0;
  std::string SourceEmailID;
  std::string Quote;
  double Confidence = 0;
  std::string SenderName;
  std::string SenderEmail;
  std::string Subject;
  std::string CalendarID;
  std::string CalendarColor;
  std::string APISource;
  std::string APIEventID;
  std::string ICalUID;
  std::string RecurrenceID;
  std::string Description;
  std::string VideoURL;
  std::vector<AgendaAttendee> Attendees;
  bool Busy = false;
  bool Editable = false;
  bool Pending = false;
  bool CalendarHidden = false;
};

// Where times without a zone are read, and whose calendar days decide
// which all-day rows a window shows.
struct CalendarZones {
  std::optional<tz::Zone> floating;  // none: UTC
  tz::Zone viewer;
};
// The desktop's: this machine's zone for both.
CalendarZones LocalZones();

struct CalendarRows {
  std::vector<db::CalendarEvent> rows;
  std::vector<db::CalendarReply> replies;
};

// The user's answer to one row of CalendarRows, upper-cased: the user's
// own current reply to that very occurrence (an occurrence of a series
// answered alone, which has no row of its own), else the row's answer as
// the store reads it (its own reply while current, else its series'
// answer, else its status). A reply counts while its SEQUENCE is not below
// the row's: a change the organiser numbered higher is asked again.
std::string UserAnswerOfRow(const db::CalendarEvent& row, const std::vector<db::CalendarReply>& replies);

// The calendar rows of [from, to) with series expanded, superseded provider
// copies dropped and, unless asked, the rows of switched-off calendars
// left out; with the replies of those rows.
Result<CalendarRows> agendaCalendarRowsOpt(db::Database& db, const CalendarCtx& ctx,
                                           const std::vector<int64_t>& account_ids, TimePoint from, int row_limit,
                                           TimePoint to, bool with_hidden, const CalendarZones& zones);
// Rows to items; `ctx` may be null (then only the provider calendar id is
// set, and no row is editable).
std::vector<AgendaEvent> inviteAgendaEventsCtx(const std::vector<db::CalendarEvent>& rows,
                                               const std::vector<db::CalendarReply>& replies, const CalendarCtx* ctx);
std::vector<db::CalendarEvent> dropSupersededAPICopies(std::vector<db::CalendarEvent> rows);
bool beatsInvite(const CalendarCtx* ctx, const db::CalendarEvent& newer, const db::CalendarEvent& earlier);
std::vector<AgendaAttendee> agendaAttendees(const std::vector<AgendaAttendee>& reply_attendees,
                                            const db::CalendarEvent& row);
// Times found in the candidates' subjects and previews, read in `zone`.
std::vector<AgendaEvent> parsedAgendaEvents(const std::vector<db::EmailDB>& candidates, TimePoint from,
                                             TimePoint to, const tz::Zone& zone);
std::string displayNameOf(const db::EmailDB& msg);
std::vector<AgendaEvent> mergeAgenda(std::vector<AgendaEvent> calendar_items, std::vector<AgendaEvent> mail_items);
void sortAgenda(std::vector<AgendaEvent>& items);

class AgendaService {
 public:
  std::shared_ptr<db::Database> DB;
  Clock* clock = nullptr;                 // null: the real clock
  std::function<CalendarZones()> Zones;   // unset: LocalZones()

  Result<std::vector<AgendaEvent>> ListAgenda(std::optional<int64_t> group_id, std::optional<int64_t> account_id,
                                              const std::vector<int64_t>& hidden_accounts, const std::string& from,
                                              const std::string& to);
  Result<std::vector<AgendaEvent>> ListAgendaWithHidden(std::optional<int64_t> group_id,
                                                        std::optional<int64_t> account_id,
                                                        const std::vector<int64_t>& hidden_accounts,
                                                        const std::string& from, const std::string& to);
  Result<std::vector<AgendaEvent>> listAgenda(int64_t group_id, int64_t account_id,
                                              const std::vector<int64_t>& hidden_accounts, const std::string& from,
                                              bool with_hidden, const std::string& to);

  // The group's events whose time zone is unknown (a TZID no zone list
  // names): they have no instant, so no window or series shows them. Live
  // and cancelled rows, by their wall-clock start; at most 200.
  Result<std::vector<db::CalendarEvent>> ListEventsWithUnknownZone(std::optional<int64_t> group_id);

  TimePoint now() const;
  CalendarZones zones() const;
};

}  // namespace kestiva::services::calendar
