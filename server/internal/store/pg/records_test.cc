#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"
#include "server/internal/store/pg/internal.h"

namespace kestiva::server::store {
namespace {

namespace pg = db::pg;

// A push reads the stored clocks of its batch under the user's lock. On a
// table whose statistics lag behind (as they do while it grows), the plain
// join was planned as a pass over all of the user's records, so each push
// cost more than the one before.
TEST(PgPushPlanTest, StoredClocksAreReadKeyByKeyHoweverManyRecordsTheUserHas) {
  const std::string conninfo = NewTestDatabase();
  auto store = PgStore::Open(PgOptions{conninfo});
  ASSERT_OK(store);
  const std::string user = "u-plan";
  for (int b = 0; b < 50; ++b) {
    std::vector<metasync::SyncRecord> batch;
    for (int i = 0; i < 200; ++i) {
      batch.push_back({"bench", "key-" + std::to_string(b * 200 + i), "p", "1000-" + std::to_string(i) + "-dev",
                       false, "dev"});
    }
    ASSERT_OK((*store)->PutRecordsAccepted(user, batch));
  }
  auto conn = pg::Conn::Open(conninfo);
  ASSERT_OK(conn);
  // Half of the keys stored, half new.
  std::vector<std::string> namespaces(200, "bench"), keys;
  for (int i = 0; i < 200; ++i) keys.push_back("key-" + std::to_string(9900 + i));
  auto plan = (*conn)->Query(std::string("EXPLAIN ") + kStoredClocksSQL,
                             {pg::TextArray(namespaces), pg::TextArray(keys), user});
  ASSERT_OK(plan);
  std::string text;
  while (plan->Next()) text += plan->Text(0) + "\n";
  EXPECT_NE(text.find("Index Scan using sync_records_pkey"), std::string::npos) << text;
  for (const char* pass : {"Hash", "Seq Scan", "Bitmap"}) EXPECT_EQ(text.find(pass), std::string::npos) << text;
  TestDatabases().clear();
}

}  // namespace
}  // namespace kestiva::server::store
