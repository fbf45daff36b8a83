/*
 * Checks how background writes give way to foreground ones and what moves the write generation.
 * The timing tests run on a fake clock; where a second thread yields, the clock is advanced step
 * by step as that thread sleeps, so step counts are exact. The ordering test uses real time and
 * two threads, with signals holding the bulk writer inside its first chunk. The generation test
 * opens two handles on one directory and a third elsewhere to tell shared counts from private
 * ones.
 */
#include "core/db/sqlite/internal.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/sync.h"
#include "core/db/open.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/test_dir.h"

namespace kestiva::db {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Lets a transaction body return a statement's outcome as a plain Error, its row counts dropped.
Error ErrOf(const Result<ExecResult>& r) { return r ? Error() : r.error(); }

// Spins (without sleeping) until cond holds; the bound only guards a hang.
template <class F>
bool SpinUntil(F cond) {
  auto until = std::chrono::steady_clock::now() + seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class WritePriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions opts;
    opts.clock = &clock_;
    auto db = OpenMailDatabase(dir_.path(), opts);
    ASSERT_OK(db);
    db_ = *db;
    ASSERT_TRUE(db_->Exec("CREATE TABLE IF NOT EXISTS log (seq INTEGER PRIMARY KEY AUTOINCREMENT, who TEXT)"));
  }
  TestDir dir_;
  FakeClock clock_;
  // Declared last, so this reference goes before the clock the database points to and the
  // directory holding its files.
  std::shared_ptr<Database> db_;
};

TEST_F(WritePriorityTest, IdleAndChunkSizeFollowForegroundWrites) {
  struct Step {
    const char* what;
    Duration advance;
    bool pending;
    Duration idle;
    int chunk;
  };
  // No foreground write ever: idle reads 3 s.
  EXPECT_FALSE(db_->ForegroundWritePending(kForegroundPriorityWindow));
  // With no end time recorded the answer is the idle threshold plus one second, so bulk work
  // starts at full size.
  EXPECT_EQ(db_->ForegroundWriteIdle(), seconds(3));
  EXPECT_EQ(db_->AdaptiveChunkSize(), 500);
  EXPECT_TRUE(db_->BackfillAggressive());

  db_->BeginForegroundWrite();
  EXPECT_TRUE(db_->ForegroundWritePending(kForegroundPriorityWindow));
  EXPECT_EQ(db_->ForegroundWriteIdle(), Duration(0));
  EXPECT_EQ(db_->AdaptiveChunkSize(), 100);
  db_->EndForegroundWrite();

  // The advances add up to 30, 50, 1500 and 2000 ms. Both limits are exclusive: at exactly 50 ms
  // the window has closed, and at exactly 2 s the writer counts as idle.
  const Step steps[] = {
      {"30 ms after", milliseconds(30), true, milliseconds(30), 100},
      {"50 ms after", milliseconds(20), false, milliseconds(50), 100},
      {"1.5 s after", milliseconds(1450), false, milliseconds(1500), 100},
      {"2 s after", milliseconds(500), false, seconds(2), 500},
  };
  for (const Step& s : steps) {
    clock_.Advance(s.advance);
    EXPECT_EQ(db_->ForegroundWritePending(kForegroundPriorityWindow), s.pending) << s.what;
    EXPECT_EQ(db_->ForegroundWriteIdle(), s.idle) << s.what;
    EXPECT_EQ(db_->AdaptiveChunkSize(), s.chunk) << s.what;
    EXPECT_EQ(db_->BackfillAggressive(), s.chunk == 500) << s.what;
  }
}

TEST_F(WritePriorityTest, YieldWaitsOutTheWindowThenReturns) {
  db_->BeginForegroundWrite();
  db_->EndForegroundWrite();
  clock_.Advance(milliseconds(30));
  std::atomic<bool> returned{false};
  std::thread bulk([&] {
    db_->YieldToForegroundWrites();
    returned = true;
  });
  // 2 ms steps until 50 ms after the end: 10 steps.
  for (int i = 0; i < 10; ++i) {
    // The other thread must be asleep on the clock before time moves; otherwise the steps would
    // not match its sleeps one for one.
    clock_.BlockUntilPending(1);
    EXPECT_FALSE(returned.load());
    clock_.Advance(milliseconds(2));
  }
  bulk.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(WritePriorityTest, YieldGivesUpAfterItsBoundWhileAWriteStaysActive) {
  db_->BeginForegroundWrite();
  std::atomic<bool> returned{false};
  std::thread bulk([&] {
    db_->YieldToForegroundWrites();
    returned = true;
  });
  // The raised count keeps the write pending, so only the time bound ends the loop: 125 steps of 2
  // ms make 250 ms.
  for (int i = 0; i < 125; ++i) {
    clock_.BlockUntilPending(1);
    clock_.Advance(milliseconds(2));
  }
  bulk.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(db_->ForegroundWritePending(kForegroundPriorityWindow));
  db_->EndForegroundWrite();
}

TEST(WriteOrderTest, ReadsAnswerAndForegroundWriteGoesBeforeNextBulkChunk) {
  // The real clock: the bulk writer's yield must be able to run out.
  TestDir dir;
  auto opened = OpenMailDatabase(dir.path());
  ASSERT_OK(opened);
  std::shared_ptr<Database> db_ = *opened;
  ASSERT_TRUE(db_->Exec("CREATE TABLE log (seq INTEGER PRIMARY KEY AUTOINCREMENT, who TEXT)"));
  Signal in_chunk, release_chunk;
  std::thread bulk([&] {
    for (int chunk = 0; chunk < 2; ++chunk) {
      Error e = db_->WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
        if (auto r = tx.Exec("INSERT INTO log (who) VALUES (?)", {"bulk" + std::to_string(chunk)}); !r) return r.error();
        // Only the first chunk stops with its transaction open, which keeps the write connection
        // busy for the checks below.
        if (chunk == 0) {
          in_chunk.Notify();
          release_chunk.Wait();
        }
        return {};
      });
      EXPECT_OK(e);
    }
  });
  in_chunk.Wait();

  // The write connection is held: reads and point reads still answer.
  EXPECT_TRUE(db_->QueryRow("SELECT count(*) FROM log").ok());
  EXPECT_TRUE(db_->pointQueryRow("SELECT count(*) FROM log").ok());
  auto [short_ctx, cancel] = WithTimeout(Context::Background(), milliseconds(1));
  EXPECT_TRUE(Is(db_->WriteConnAvailable(short_ctx), kErrDeadlineExceeded));
  cancel();

  // Read after the probe above, whose own wait could otherwise pass for the user's.
  int64_t waits = db_->WriteStats().wait_count;
  std::thread user([&] {
    Error e = db_->WriteTx(Context::Background(), WritePriority::kForeground,
                           [](Tx& tx) -> Error { return ErrOf(tx.Exec("INSERT INTO log (who) VALUES ('user')")); });
    EXPECT_OK(e);
  });
  // The user's write must be queued before the chunk is released, or the second chunk could take
  // the connection first.
  ASSERT_TRUE(SpinUntil([&] { return db_->WriteStats().wait_count > waits; }));
  release_chunk.Notify();
  user.join();
  bulk.join();

  // seq grows with each insert and writes share one connection, so this is the order the
  // transactions ran in.
  auto rows = db_->Query("SELECT who FROM log ORDER BY seq");
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  while (rows->Next()) order.push_back(rows->Text(0));
  EXPECT_EQ(order, (std::vector<std::string>{"bulk0", "user", "bulk1"}));
}

TEST_F(WritePriorityTest, GenerationCountsCommitsPerFileAndExecsPerHandle) {
  auto other = OpenMailDatabase(dir_.path());
  ASSERT_TRUE(other);
  TestDir unrelated_dir;
  auto unrelated = OpenMailDatabase(unrelated_dir.path());
  ASSERT_TRUE(unrelated);
  // Opening may commit too, so later values are compared with these starting points.
  uint64_t mine = db_->WriteGeneration();
  uint64_t theirs = (*other)->WriteGeneration();
  uint64_t elsewhere = (*unrelated)->WriteGeneration();

  // A plain Exec: one commit (shared) and one call (this handle only).
  ASSERT_TRUE(db_->Exec("INSERT INTO log (who) VALUES ('a')"));
  EXPECT_EQ(db_->WriteGeneration(), mine + 2);
  EXPECT_EQ((*other)->WriteGeneration(), theirs + 1);
  // Another file keeps counters of its own.
  EXPECT_EQ((*unrelated)->WriteGeneration(), elsewhere);

  // A failing Exec still counts its call.
  EXPECT_FALSE(db_->Exec("INSERT INTO nowhere VALUES (1)"));
  EXPECT_EQ(db_->WriteGeneration(), mine + 3);

  // Reads change nothing; an uncounted commit changes nothing either.
  ASSERT_TRUE(db_->QueryRow("SELECT count(*) FROM log").ok());
  // The commit callback skips the shared counter while suppression is raised, and the statement
  // runs on the transaction, so the handle's own call count stays put as well.
  Error e = db_->writeTxWithoutGenBump(Context::Background(), [](Tx& tx) -> Error {
    return ErrOf(tx.Exec("INSERT INTO log (who) VALUES ('quiet')"));
  });
  ASSERT_OK(e);
  EXPECT_EQ(db_->WriteGeneration(), mine + 3);
  EXPECT_EQ((*other)->WriteGeneration(), theirs + 1);

  // A failing function leaves no change and the suppression undone.
  e = db_->writeTxWithoutGenBump(Context::Background(), [](Tx& tx) -> Error {
    Ignore(tx.Exec("INSERT INTO log (who) VALUES ('rolled back')"));
    return Error::New("boom");
  });
  EXPECT_EQ(e.Message(), "boom");
  EXPECT_TRUE(Is(db_->QueryRow("SELECT 1 FROM log WHERE who = 'rolled back'").Err(), kErrNoRows));
  // Only the commit reaches db_, since the call is counted on the other handle: 3 becomes 4. Had
  // suppression been left raised, it would stay at 3.
  ASSERT_TRUE((*other)->Exec("INSERT INTO log (who) VALUES ('b')"));
  EXPECT_EQ(db_->WriteGeneration(), mine + 4);
}

}  // namespace
}  // namespace kestiva::db
