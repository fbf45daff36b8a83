// The statements both stores share (sql_store.h), made for the embedded
// store.
#include "server/internal/store/sql_devices.h"
#include "server/internal/store/sql_events.h"
#include "server/internal/store/sql_owners.h"
#include "server/internal/store/sql_push.h"
#include "server/internal/store/sql_sessions.h"
#include "server/internal/store/sql_users.h"
#include "server/internal/store/sqlite_store.h"

namespace kestiva::server::store {

template class SqlStore<SqliteAccess>;

}  // namespace kestiva::server::store
