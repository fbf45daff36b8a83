// The cross-device store's own helpers, shared by its .cc files; nothing
// outside core/db/crossdevice includes this header.
#pragma once

#include <cstdint>

#include "core/base/text.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// Unix milliseconds of the handle's clock: every integer time column of
// the cross-device tables.
inline int64_t crossdeviceNowMs(Database& db) { return UnixMillis(db.clock().Now()); }

}  // namespace kestiva::db
