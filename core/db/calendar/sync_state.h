// Provider calendar sync bookkeeping kept for the hub's calendar sync: per
// provider calendar, where its incremental listing stands
// (calendar_api_sync), and per mail account, how its last pass went and
// whether it may write to its calendars (calendar_api_accounts). The store
// keeps the values; the sync decides them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct CalendarAPISync {
  int64_t AccountID = 0;
  std::string CalendarID;
  std::string Provider;
  std::string Name;
  std::string SyncToken;
  std::string WindowFrom;
  std::string WindowTo;
  std::string AnchoredAt;
  std::string LastSyncAt;
  std::string State;      // "ok", "busy", "off", "error", "needs_reconsent"
  std::string LastError;  // at most 500 bytes
};

struct CalendarAPIAccount {
  int64_t AccountID = 0;
  std::string Provider;
  std::string State;  // "ok", "error", "needs_reconsent", "api_disabled"
  std::string LastError;
  int Failures = 0;
  std::string NextAttemptAt;
  std::string LastSyncAt;
  bool WriteGranted = false;
};

Result<std::vector<CalendarAPISync>> ListCalendarAPISyncs(Database& db, int64_t account_id);
Error PutCalendarAPISync(Database& db, const CalendarAPISync& s);
Error DeleteCalendarAPISync(Database& db, int64_t account_id, const std::string& calendar_id);

struct CalendarAPIAccountRow {
  CalendarAPIAccount account;  // holds only the account id when not found
  bool found = false;
};
Result<CalendarAPIAccountRow> GetCalendarAPIAccount(Database& db, int64_t account_id);
// Writes everything but the write grant, which a new row starts without
// and an existing row keeps.
Error PutCalendarAPIAccount(Database& db, const CalendarAPIAccount& a);
// Only the grant changes on an existing row.
Error SetCalendarAPIWriteGranted(Database& db, int64_t account_id, const std::string& provider, bool granted);

}  // namespace kestiva::db
