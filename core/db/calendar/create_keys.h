// The events made under a client key: a device that puts something on a
// provider calendar (a to-do scheduled on two desktops, say) names the
// create with a key of its own, and the first event made for that key
// answers every later create of it. Kept in the store, so a restart of the
// program between two devices' requests still makes one event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct CalendarCreateKey {
  int64_t AccountID = 0;
  std::string APISource;   // the provider ("google", "graph")
  std::string APIEventID;  // the provider's id of the event made
};

// The event made for the account address (compared lower-cased) and key,
// when it was made at `since` or later.
Result<std::optional<CalendarCreateKey>> GetCalendarCreateKey(Database& db, const std::string& address,
                                                             const std::string& client_key, TimePoint since);
// Records the event made for the key at `now` (replacing an earlier one)
// and forgets every key recorded before `forget_before`.
Error PutCalendarCreateKey(Database& db, const std::string& address, const std::string& client_key,
                           const CalendarCreateKey& made, TimePoint now, TimePoint forget_before);

}  // namespace kestiva::db
