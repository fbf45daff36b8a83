// What every calendar feature needs to know about the provider calendars of
// a set of mail accounts: which calendars there are, which is the primary
// one, which the user switched on or off, their colours, whether the user
// may write to them, the user's own addresses, and the account's calendar
// sync state. A context is loaded from the store for one request and thrown
// away after it.
//
// Rows read from invitation mail carry no provider calendar: they belong to
// the account's primary calendar, or, for an account without calendars, to
// the pseudo-calendar "invitations", which can be switched off like any
// other.
//
// The calendar list is the same facts shaped for the page.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/calendarapi/calendarapi.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/lists.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::calendar {

inline constexpr const char* kInvitationsCalendar = "invitations";

// One calendar as the page sees it.
struct CalendarInfo {
  std::string ID;
  std::string Name;
  std::string Color;
  bool Primary = false;
  std::string Provider;
  std::string AccessRole;
  bool Visible = false;
  bool Writable = false;
  bool Synthetic = false;
  std::string SyncState;
  std::string SyncError;
};

struct CalendarAccountInfo {
  int64_t AccountID = 0;
  std::string AccountEmail;
  std::string Provider;
  std::string State;
  std::string LastError;
  bool WriteEnabled = false;
  bool WriteGranted = false;
  bool NeedsReauthForWrite = false;
  std::vector<CalendarInfo> Calendars;  // never empty
};

// "%d|%s".
std::string CalendarKey(int64_t account_id, std::string_view calendar_id);

// The calendar context. Maps are keyed by account id; a missing entry
// reads as empty, false or the empty set.
struct CalendarCtx {
  std::map<std::string, db::CalendarListEntry> byKey;
  std::map<int64_t, std::string> primary;
  std::map<int64_t, std::set<std::string>> hidden;
  std::map<int64_t, std::set<std::string>> shown;
  bool showAll = false;
  std::map<int64_t, std::string> email;
  std::map<int64_t, std::set<std::string>> own;
  std::map<int64_t, bool> writeOK;
  std::map<int64_t, std::string> provider;
  std::map<int64_t, std::string> state;
  std::map<int64_t, std::string> lastError;

  const db::CalendarListEntry* entry(int64_t account, std::string_view calendar_id) const;
  std::string primaryOf(int64_t account) const;
  // The calendar an event belongs to: its provider calendar, else the
  // account's primary, else "invitations".
  std::string calendarOf(const db::CalendarEvent& e) const;

  bool on(int64_t account, const std::string& calendar_id) const;
  bool isHidden(const db::CalendarEvent& e) const;
  std::string color(int64_t account, const std::string& calendar_id) const;
  bool writable(int64_t account, const std::string& calendar_id) const;
  bool editable(const db::CalendarEvent& e) const;
  bool involvesSelf(const db::CalendarEvent& e) const;
  std::vector<db::CalendarEvent> dropHidden(std::vector<db::CalendarEvent> events) const;
};

// Never fails: what cannot be read stays empty. `switch_flag` applies the
// device's calendar-write switch (the desktop sets it, the hub does not).
CalendarCtx loadCalendarCtxFor(db::Database* db, const std::vector<int64_t>& account_ids, bool switch_flag);
Result<std::vector<CalendarAccountInfo>> listCalendarInfos(db::Database* db, const std::vector<int64_t>& account_ids,
                                                           bool switch_flag);
// The hub's list of a group (the switch never applies); empty on any error.
std::vector<CalendarAccountInfo> HubCalendars(db::Database* db, int64_t group_id);

// One account (above 0), else the group's active accounts, else none; the
// excluded ids removed, order kept.
Result<std::vector<int64_t>> scopeAccountIDs(db::Database& db, int64_t group_id, int64_t account_id,
                                             const std::vector<int64_t>& excluded);
// The account's address and aliases, trimmed and lower-cased.
std::set<std::string> calendarOwnAddresses(db::Database& db, const db::Account& account);
bool calendarWriteGranted(db::Database& db, int64_t account_id);

// A stable colour for a calendar or address without one of its own, the
// same on the desktop and the hub.
using calendarapi::FallbackColor;

// Whitespace runs as one blank, trimmed.
std::string CollapseSpace(std::string_view text);
std::string LowerTrim(std::string_view text);
// White space collapsed, then at most `max` characters, trimmed again.
std::string CollapseAndCut(std::string_view text, size_t max);
std::string UpperTrim(std::string_view text);

// English short names for the dates the calendar writes.
inline constexpr const char* kShortWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace kestiva::services::calendar
