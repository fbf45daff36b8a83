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

// A user with more records and kept bodies than one batch of the deletion
// is erased whole (the rows go a batch at a time), and another user's rows
// stay.
TEST(PgDeleteUserTest, AUserWithManyBatchesOfRowsIsErasedWholeAndTheOthersStay) {
  const std::string conninfo = NewTestDatabase();
  auto store = PgStore::Open(PgOptions{conninfo});
  ASSERT_OK(store);
  const std::string gone = *(*store)->CreateUser(), kept = *(*store)->CreateUser();
  auto conn = pg::Conn::Open(conninfo);
  ASSERT_OK(conn);
  for (const std::string& user : {gone, kept}) {
    const int64_t n = user == gone ? 12001 : 3;
    ASSERT_OK((*conn)->Exec("INSERT INTO sync_records SELECT ?, 'ns', 'k' || g, 'p', '1-0-d', 0, g FROM "
                            "generate_series(1, ?) AS g",
                            {user, n}));
    ASSERT_OK((*conn)->Exec("INSERT INTO body_cache SELECT ?, 'a@example.com', '<m' || g || '>', 'text', '', 0 FROM "
                            "generate_series(1, ?) AS g",
                            {user, n}));
  }
  ASSERT_OK((*store)->DeleteUser(gone));
  for (const char* table : {"sync_records", "body_cache"}) {
    const std::string count = std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = ?";
    EXPECT_EQ((*conn)->QueryRow(count, {gone}).Int64(0), 0) << table;
    EXPECT_EQ((*conn)->QueryRow(count, {kept}).Int64(0), 3) << table;
  }
  EXPECT_FALSE(*(*store)->UserExists(gone));
  TestDatabases().clear();
}

}  // namespace
}  // namespace kestiva::server::store
