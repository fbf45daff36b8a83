// Free meeting times of a mailbox group: inside the user's working hours,
// on a half hour of the clock, at least two hours from now, clear of every
// event that blocks time; spread over the next working days rather than
// packed into the first free morning. Phrased as a paragraph for a reply
// that offers times.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/working_hours.h"
#include "core/tz/tz.h"

namespace kestiva::services::calendar {

struct TimeSlot {
  TimePoint Start;
  TimePoint End;
};
using BusyInterval = TimeSlot;

struct FreeSlot {
  std::string Start;  // RFC 3339 in the working zone
  std::string End;
  std::string Label;
};

struct ReplyAvailability {
  std::string Text;
  std::string TZLabel;
  std::string TimeZone;
  std::vector<FreeSlot> Slots;
  int DurationMin = 0;
  int64_t GroupID = 0;
};

int meetingLength(int duration, const WorkingHours& hours);
std::vector<TimeSlot> availabilityWindows(const tz::Zone& zone, TimePoint start, Duration min_length,
                                          const WorkingHours& hours);
// (now, end of the last window), or two zero instants without a window.
std::pair<TimePoint, TimePoint> AvailabilityHorizon(const tz::Zone& zone, TimePoint now, int duration,
                                                    const WorkingHours& hours);
// Whether the row takes the user's time; `answer` is the user's answer to
// it (UserAnswerOfRow).
bool eventBlocksTime(const CalendarCtx* ctx, const std::string& answer, const db::CalendarEvent& row);
std::vector<BusyInterval> busyFromRows(const std::vector<db::CalendarEvent>& rows,
                                       const std::vector<db::CalendarReply>& replies, const CalendarCtx* ctx,
                                       const tz::Zone& zone);
Result<std::vector<BusyInterval>> GroupBusyIntervals(db::Database* db, int64_t group_id, TimePoint from, TimePoint to,
                                                     const tz::Zone& zone, const CalendarZones& zones);
std::vector<TimeSlot> ComputeFreeSlots(std::vector<BusyInterval> busy, const tz::Zone& zone, TimePoint now, int count,
                                       int duration, const WorkingHours& hours);
std::string FormatSlotLabel(TimePoint start, TimePoint end, const tz::Zone& zone, bool clock24h);
std::string FormatAvailabilityText(const std::vector<FreeSlot>& slots, const std::string& zone_label);

Result<ReplyAvailability> FreeSlotsForGroupAt(db::Database* db, int64_t group_id, TimePoint now, int count,
                                              int duration, const std::string& fallback_zone,
                                              const CalendarZones& zones);
Result<int64_t> emailGroupID(db::Database* db, const std::string& email_id);
// On failure the error comes with a result holding only an empty Slots.
std::pair<ReplyAvailability, Error> AvailabilityForEmailAt(db::Database* db, const std::string& email_id,
                                                           TimePoint now, int count, int duration,
                                                           const std::string& fallback_zone,
                                                           const CalendarZones& zones);

}  // namespace kestiva::services::calendar
