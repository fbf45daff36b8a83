// The receipts route of the fake hub: GET /mail/receipts reads a hub-side
// database (the user's database on the hub) through the receipts store, so
// the device pulls real pages: rows after its cursor, the cursor raised to
// the coverage's seq on a short page, "more" on a full one, and the
// database's feed id. The first zone a device reports ("tz") that the hub
// can load is stored as the user's receipts zone.
#pragma once

#include <memory>

#include "core/db/sqlite/database.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

// The route reads `hub_db` while the test writes to it.
void AttachReceiptsRoutes(FakeHub& hub, std::shared_ptr<db::Database> hub_db);

}  // namespace kestiva::testing
