// Client keys of provider creates; see create_keys.h.
#include "core/db/calendar/create_keys.h"

#include "core/base/text.h"

namespace kestiva::db {

namespace {

// Times are stored and compared as text, so both functions bring them to one form here, cut to
// whole seconds. A key put at 10:00:05.9 is stored as 10:00:05 and is still found with a `since`
// of 10:00:05.95, which is cut to the same second.
std::string At(TimePoint t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

}  // namespace

Result<std::optional<CalendarCreateKey>> GetCalendarCreateKey(Database& db, const std::string& address,
                                                             const std::string& client_key, TimePoint since) {
  // The address is trimmed and lower-cased just as the put does it, while the client key must
  // match exactly.
  Row r = db.QueryRow(
      "SELECT account_id, api_source, api_event_id FROM calendar_create_keys "
      "WHERE address = ? AND client_key = ? AND created_at >= ?",
      {ToLowerASCII(TrimSpace(address)), client_key, At(since)});
  // A key never recorded and one older than `since` look the same to the caller: an empty
  // optional, not an error.
  if (Is(r.Err(), kErrNoRows)) return std::optional<CalendarCreateKey>();
  if (!r.ok()) return Fail(Wrap("get calendar create key", r.Err()));
  return std::optional<CalendarCreateKey>(CalendarCreateKey{r.Int64(0), r.Text(1), r.Text(2)});
}

Error PutCalendarCreateKey(Database& db, const std::string& address, const std::string& client_key,
                           const CalendarCreateKey& made, TimePoint now, TimePoint forget_before) {
  // Forgetting runs before the insert, so it can't remove the row written below, and when it fails
  // nothing new is recorded.
  if (auto r = db.Exec("DELETE FROM calendar_create_keys WHERE created_at < ?", {At(forget_before)}); !r) {
    return Wrap("forget calendar create keys", r.error());
  }
  // A repeated key takes the new event and also a new created_at, so its age counts from this put.
  auto r = db.Exec(
      "INSERT INTO calendar_create_keys (address, client_key, account_id, api_source, api_event_id, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(address, client_key) DO UPDATE SET account_id = excluded.account_id, "
      "api_source = excluded.api_source, api_event_id = excluded.api_event_id, created_at = excluded.created_at",
      {ToLowerASCII(TrimSpace(address)), client_key, made.AccountID, made.APISource, made.APIEventID, At(now)});
  if (!r) return Wrap("put calendar create key", r.error());
  return {};
}

}  // namespace kestiva::db
