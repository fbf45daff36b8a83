// The JSON forms of the calendar store's records (core/db/calendar) and the
// checklist (core/db/checklist): what the frontend receives, what the hub's
// calendar change feed and calendar lists carry between the hub and the
// desktops. An event's provider part never travels inside the event; a
// provider row carries it in its own keys.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/day_labels.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/db/calendar/queries.h"
#include "core/db/checklist/checklist.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::CalendarEvent& e);
void to_json(OrderedJson& j, const db::CalendarReply& r);
void to_json(OrderedJson& j, const db::APICalendarAttendee& a);
void to_json(OrderedJson& j, const db::APICalendarRow& r);
void to_json(OrderedJson& j, const db::CalendarConflict& c);
void to_json(OrderedJson& j, const db::CalendarListEntry& e);
void to_json(OrderedJson& j, const db::CalendarDayLabel& l);
void to_json(OrderedJson& j, const db::ChecklistItem& it);

// A provider row of the hub's feed, or a calendar list entry; a value of
// the wrong type fails, unknown keys are ignored.
Result<db::APICalendarRow> ParseAPICalendarRow(const std::string& text);
Result<db::CalendarListEntry> ParseCalendarListEntry(const std::string& text);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::db::CalendarEvent)
KESTIVA_WIRE_TO_JSON(kestiva::db::CalendarReply)
KESTIVA_WIRE_TO_JSON(kestiva::db::APICalendarAttendee)
KESTIVA_WIRE_TO_JSON(kestiva::db::APICalendarRow)
KESTIVA_WIRE_TO_JSON(kestiva::db::CalendarConflict)
KESTIVA_WIRE_TO_JSON(kestiva::db::CalendarListEntry)
KESTIVA_WIRE_TO_JSON(kestiva::db::CalendarDayLabel)
KESTIVA_WIRE_TO_JSON(kestiva::db::ChecklistItem)
