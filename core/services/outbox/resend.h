// Publishing a feature's whole synced state once more on a database where
// sync was on before that feature's records existed. The marker (an app
// setting) holds the time of the resend once it succeeded; it is never
// cleared, so the resend runs at most once per database.
#pragma once

#include <functional>

#include "core/base/error.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::outbox {

// false (no error) without a database, while sync is off (`sync_on`), or
// once the marker is set. A failed republish returns its error and leaves the
// marker empty, so the next start tries again; otherwise the marker gets
// the current time and the result is true (with the marker write's error).
Result<bool> ResendOnce(db::Database* db, bool sync_on, const char* marker, const std::function<Error()>& republish);

}  // namespace kestiva::services::outbox
