// Calendar lists and the user's visibility switches. Each account whose
// provider has calendars keeps its list (calendar_lists, replaced after each
// listing on the hub and with the hub's list on a desktop) and, on desktops,
// the account's calendar status as the hub reported it
// (calendar_list_accounts). The user's switches (calendar_hidden,
// calendar_shown) are separate tables, so replacing a list keeps them.
//
// A calendar is on when it is the primary one, else off when hidden, else on
// when shown, else as the provider's own setting (`selected`) says.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/calendar/calendar.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct CalendarListEntry {
  int64_t AccountID = 0;
  std::string CalendarID;
  std::string Provider;
  std::string Name;
  std::string Color;
  bool Primary = false;
  std::string AccessRole;  // "owner", "writer", "freeBusyReader", ...
  int Position = 0;
  bool Unselected = false;  // the provider's own settings hide it
  std::string SyncState;
  std::string SyncError;  // at most 500 bytes
};

struct CalendarListAccount {
  int64_t AccountID = 0;
  std::string Provider;
  std::string State;
  bool WriteGranted = false;
  std::string LastError;  // at most 500 bytes
  std::string UpdatedAt;
};

// Replaces the account's list in one transaction; positions are the
// entries' places in the given list (entries without an id take a place but
// are not stored). Account 0 writes nothing.
Error ReplaceCalendarList(Database& db, int64_t account_id, const std::vector<CalendarListEntry>& entries);
// By account, position and id.
Result<std::vector<CalendarListEntry>> ListCalendarLists(Database& db, const AccountScope& accounts);
Error PutCalendarListAccount(Database& db, const CalendarListAccount& a);
struct CalendarListAccountRow {
  CalendarListAccount account;  // only the account id when not found
  bool found = false;
};
Result<CalendarListAccountRow> GetCalendarListAccount(Database& db, int64_t account_id);

// Hides or shows a calendar, removing the opposite switch. True when the
// calendar's visibility changed: hiding a calendar not hidden before, or
// showing one that was hidden or that the provider's setting kept off.
Result<bool> SetCalendarHidden(Database& db, int64_t account_id, const std::string& calendar_id, bool hidden);
Result<bool> IsPrimaryCalendar(Database& db, int64_t account_id, const std::string& calendar_id);
// Account id -> calendar ids in calendar_shown / calendar_hidden.
Result<std::map<int64_t, std::set<std::string>>> ShownCalendars(Database& db, const AccountScope& accounts);
Result<std::map<int64_t, std::set<std::string>>> HiddenCalendars(Database& db, const AccountScope& accounts);

}  // namespace kestiva::db
