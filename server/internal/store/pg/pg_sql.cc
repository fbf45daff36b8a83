// The statements both stores share (sql_store.h), made for the hosted
// store.
#include "server/internal/store/pg/pg_store.h"
#include "server/internal/store/sql_devices.h"
#include "server/internal/store/sql_events.h"
#include "server/internal/store/sql_owners.h"
#include "server/internal/store/sql_push.h"
#include "server/internal/store/sql_sessions.h"
#include "server/internal/store/sql_users.h"

namespace kestiva::server::store {

template class SqlStore<PgAccess>;

}  // namespace kestiva::server::store
