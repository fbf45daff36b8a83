// The two loops on a fake clock against a recording host: when passes run
// (start waits, the debounce measured against the whole wait, busy back-off,
// one pass for a burst of kicks), what follows a pass (ask tags at most
// every gap, the receipt pass, activity and snapshot notices, the next
// wait), cancellation, re-tagging one group, and publishing profiles per
// group while the data key is at hand.
#include "server/internal/hubpasses/loops.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/classifications.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::server::hubpasses {
namespace {

class recordingHost : public UserPassHost {
 public:
  std::shared_ptr<db::Database> db;
  std::atomic<bool> seed{false};
  std::atomic<int> activities{0}, snapshots{0};
  std::vector<uint8_t> dek = std::vector<uint8_t>(32, 7);
  std::map<int64_t, std::string> uuids;
  struct put {
    std::string ns, key, payload;
    bool deleted;
  };
  std::mutex mu;
  std::vector<put> puts;
  Error putErr;

  std::string userID() override { return "u1"; }
  std::shared_ptr<db::Database> database() override { return db; }
  bool seeding() override { return seed.load(); }
  void activity() override { activities++; }
  void kickLumbetSnapshot() override { snapshots++; }
  std::vector<uint8_t> dataKey() override { return dek; }
  std::string deviceGroupUUID(const std::vector<uint8_t>& k, int64_t group_id) override {
    EXPECT_EQ(k.size(), 32u);
    auto it = uuids.find(group_id);
    return it == uuids.end() ? "" : it->second;
  }
  Error putHubRecord(const std::vector<uint8_t>&, const std::string& ns, const std::string& key, bool deleted,
                     const std::string& payload, TimePoint) override {
    if (putErr) return putErr;
    std::lock_guard lk(mu);
    puts.push_back({ns, key, payload, deleted});
    return {};
  }
};

class LoopsTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    db::MailStoreTest::SetUp();
    host_ = std::make_shared<recordingHost>();
    host_->db = db_;
    passes_ = std::make_unique<UserPasses>(host_);
    passes_->clock = &clock_;
    passes_->onWait = [this](const char* what, Duration d) {
      std::lock_guard lk(mu_);
      waits_.push_back({what, d});
      cv_.notify_all();
    };
    passes_->tagPass = [this](const Context&, db::Database&, std::function<bool()>) -> Result<TagPassReport> {
      std::lock_guard lk(mu_);
      tagAt_.push_back(clock_.Now());
      return tagReport_;
    };
    passes_->askTags = [this](db::Database&) -> int64_t {
      std::lock_guard lk(mu_);
      askAt_.push_back(clock_.Now());
      return askChanged_;
    };
    passes_->enrichPass = [this](const Context&, db::Database&, std::function<bool()>) -> Result<EnrichReport> {
      std::lock_guard lk(mu_);
      enrichAt_.push_back(clock_.Now());
      return enrichReport_;
    };
    passes_->publishGroup = [this](db::Database&, int64_t group, int limit, const PublishFunc& publish) {
      EXPECT_EQ(limit, 200);
      int n = 0;
      for (const auto& address : pending_[group]) {
        if (Error err = publish(address, "{\"email\":\"" + address + "\"}", false)) return std::pair{n, err};
        ++n;
      }
      pending_[group].clear();
      return std::pair{n, Error{}};
    };
    auto [c, cancel] = WithCancel(WithClock(Context::Background(), clock_));
    ctx_ = c;
    cancel_ = cancel;
    start_ = clock_.Now();
  }
  void TearDown() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
    passes_.reset();
    db::MailStoreTest::TearDown();
  }

  void RunTagger() {
    loop_ = std::thread([this] { passes_->runTagger(ctx_); });
  }
  void RunEnricher() {
    loop_ = std::thread([this] { passes_->runSenderEnricher(ctx_); });
  }
  // Waits until the loop has begun its n-th wait (1 = the first), and
  // returns it: everything before it has run.
  std::pair<std::string, Duration> Wait(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waits_.size() >= n; });
    return waits_[n - 1];
  }
  size_t Waits() {
    std::lock_guard lk(mu_);
    return waits_.size();
  }
  // Seconds after the start at which the recorded passes ran.
  static std::vector<int64_t> Secs(std::vector<TimePoint> at, TimePoint start) {
    std::vector<int64_t> out;
    for (auto t : at) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - start).count());
    return out;
  }
  std::vector<int64_t> TagSecs() {
    std::lock_guard lk(mu_);
    return Secs(tagAt_, start_);
  }
  std::vector<int64_t> AskSecs() {
    std::lock_guard lk(mu_);
    return Secs(askAt_, start_);
  }
  std::vector<int64_t> EnrichSecs() {
    std::lock_guard lk(mu_);
    return Secs(enrichAt_, start_);
  }
  // A receipt the real receipts pass turns into a row.
  void SeedReceipt(const std::string& id) {
    Insert({.id = id, .subject = "Your receipt " + id, .sender = "billing@shop.example",
            .timestamp = "2024-03-05T10:00:00Z"});
    ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, 'Total: $12.00', '')",
                        {id}));
  }

  FakeClock clock_;
  std::shared_ptr<recordingHost> host_;
  std::unique_ptr<UserPasses> passes_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread loop_;
  TimePoint start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Duration>> waits_;
  std::vector<TimePoint> tagAt_, askAt_, enrichAt_;
  TagPassReport tagReport_;
  int64_t askChanged_ = 0;
  EnrichReport enrichReport_;
  std::map<int64_t, std::vector<std::string>> pending_;
};

TEST_F(LoopsTest, TagLoopStartsAfter45sAndAKickIsDebouncedOnlyInALongerWait) {
  RunTagger();
  EXPECT_EQ(Wait(1), (std::pair<std::string, Duration>{"wait", 45s}));
  clock_.Advance(30s);
  passes_->Kick();
  EXPECT_EQ(Wait(2), (std::pair<std::string, Duration>{"debounce", 25s}));
  // More kicks during the debounce: still one pass.
  passes_->Kick();
  passes_->Kick();
  clock_.Advance(25s);
  EXPECT_EQ(Wait(3).second, 30min);  // nothing left: idle
  EXPECT_EQ(TagSecs(), (std::vector<int64_t>{55}));

  // A pass capped at its batch limit comes back after 15 s; a kick in that
  // wait needs no debounce, and the kick has made the user busy.
  tagReport_.Capped = true;
  clock_.Advance(30min);
  EXPECT_EQ(Wait(4).second, 15s);
  tagReport_.Capped = false;
  passes_->Kick();
  EXPECT_EQ(Wait(5), (std::pair<std::string, Duration>{"wait", 90s}));
  EXPECT_EQ(TagSecs(), (std::vector<int64_t>{55, 55 + 1800}));
  // 25 s after a kick in the busy wait, 20 s after the arrival: a pass.
  clock_.Advance(60s);
  passes_->Kick();
  EXPECT_EQ(Wait(6), (std::pair<std::string, Duration>{"debounce", 25s}));
  clock_.Advance(25s);
  Wait(7);
  EXPECT_EQ(TagSecs(), (std::vector<int64_t>{55, 1855, 1855 + 85}));
}

TEST_F(LoopsTest, TagLoopBacksOffWhileSeedingAndAfterAYield) {
  host_->seed = true;
  RunTagger();
  Wait(1);
  clock_.Advance(45s);
  EXPECT_EQ(Wait(2).second, 90s);
  EXPECT_TRUE(TagSecs().empty());
  host_->seed = false;
  tagReport_.Yielded = true;
  clock_.Advance(90s);
  EXPECT_EQ(Wait(3).second, 90s);  // a yielded pass: busy wait
  EXPECT_EQ(TagSecs(), (std::vector<int64_t>{135}));
  // A yielded tag pass refreshes no ask tags and runs no receipts pass.
  EXPECT_TRUE(AskSecs().empty());
  EXPECT_EQ(passes_->receiptPasses(), 0);
}

TEST_F(LoopsTest, AskTagsAtMostEveryGapAndNoticesFollowWhatChanged) {
  SeedReceipt("r1");
  RunTagger();
  Wait(1);
  // First pass: only receipt rows change.
  clock_.Advance(45s);
  EXPECT_EQ(Wait(2).second, 30min);
  EXPECT_EQ(passes_->receiptPasses(), 1);
  EXPECT_EQ(host_->activities.load(), 1);
  EXPECT_EQ(host_->snapshots.load(), 0);
  // Tag sets change: one notice and a snapshot rebuild.
  tagReport_.Changed = 3;
  tagReport_.Scanned = 3;
  tagReport_.Capped = true;
  clock_.Advance(30min);
  EXPECT_EQ(Wait(3).second, 15s);
  EXPECT_EQ(host_->activities.load(), 2);
  EXPECT_EQ(host_->snapshots.load(), 1);
  // Passes 15 s apart: ask tags only once the 120 s gap has passed.
  for (size_t n = 4; n <= 12; ++n) {
    clock_.Advance(15s);
    Wait(n);
  }
  EXPECT_EQ(AskSecs(), (std::vector<int64_t>{45, 45 + 1800, 1845 + 120}));
}

TEST_F(LoopsTest, CancellationEndsTheLoopInItsWaitOrDebounce) {
  RunTagger();
  Wait(1);
  passes_->Kick();
  Wait(2);  // debouncing
  cancel_();
  loop_.join();
  EXPECT_TRUE(TagSecs().empty());

  // The enrichment loop in its start wait.
  auto [c, cancel] = WithCancel(WithClock(Context::Background(), clock_));
  ctx_ = c;
  cancel_ = cancel;
  RunEnricher();
  Wait(3);
  cancel_();
  loop_.join();
  EXPECT_TRUE(EnrichSecs().empty());
}

TEST_F(LoopsTest, EnrichLoopPacingAndPublishing) {
  const int64_t other = [&] {
    db::NewAccountGroup g;
    g.Name = "Work";
    auto made = db::CreateAccountGroup(db(), g);
    EXPECT_OK(made);
    return made ? made->ID : 0;
  }();
  AddAccount("me@work.example", other);
  host_->uuids[group_] = "G-HOME";  // the work group is unknown to the devices
  pending_[group_] = {"ann@example.com"};
  pending_[other] = {"bob@work.example"};

  RunEnricher();
  EXPECT_EQ(Wait(1), (std::pair<std::string, Duration>{"wait", 180s}));
  clock_.Advance(10s);
  passes_->Kick();
  EXPECT_EQ(Wait(2), (std::pair<std::string, Duration>{"debounce", 90s}));
  enrichReport_ = {5, 1, 1, false, true, 1s};
  clock_.Advance(90s);
  EXPECT_EQ(Wait(3).second, 20s);  // more left
  EXPECT_EQ(EnrichSecs(), (std::vector<int64_t>{100}));
  {
    std::lock_guard lk(host_->mu);
    ASSERT_EQ(host_->puts.size(), 1u);
    EXPECT_EQ(host_->puts[0].ns, "sender_enrichment");
    EXPECT_EQ(host_->puts[0].key, "G-HOME|ann@example.com");
    EXPECT_FALSE(host_->puts[0].deleted);
  }
  EXPECT_EQ(host_->activities.load(), 1);
  EXPECT_EQ(pending_[other].size(), 1u);  // never published

  // A kick in the 20 s wait wakes at once into a busy wait; then idle.
  passes_->Kick();
  EXPECT_EQ(Wait(4), (std::pair<std::string, Duration>{"wait", 120s}));
  enrichReport_ = {};
  clock_.Advance(120s);
  EXPECT_EQ(Wait(5).second, 30min);
  EXPECT_EQ(host_->activities.load(), 1);  // nothing new published

  // A kick 5 s before the idle wait ends still waits the whole debounce.
  clock_.Advance(30min - 5s);
  passes_->Kick();
  EXPECT_EQ(Wait(6).first, "debounce");
  clock_.Advance(90s);
  Wait(7);
  EXPECT_EQ(EnrichSecs(), (std::vector<int64_t>{100, 220, 220 + 1800 - 5 + 90}));
}

TEST_F(LoopsTest, PublishingNeedsTheDataKeyAndCountsWhatWentOutBeforeAFailure) {
  host_->uuids[group_] = "G";
  pending_[group_] = {"a@x.example", "b@x.example"};
  host_->dek.clear();
  EXPECT_EQ(passes_->PublishSenderEnrichments(), 0);
  EXPECT_EQ(pending_[group_].size(), 2u);

  host_->dek.assign(32, 1);
  int calls = 0;
  passes_->publishGroup = [&](db::Database&, int64_t, int, const PublishFunc& publish) {
    ++calls;
    EXPECT_FALSE(publish("a@x.example", "{}", false));
    return std::pair{1, Error::New("store down")};
  };
  EXPECT_EQ(passes_->PublishSenderEnrichments(), 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(LoopsTest, RetagResetsBothPassesMarksOfThatGroupOnly) {
  const int64_t other = [&] {
    db::NewAccountGroup g;
    g.Name = "Work";
    auto made = db::CreateAccountGroup(db(), g);
    EXPECT_OK(made);
    return made ? made->ID : 0;
  }();
  const int64_t work = AddAccount("me@work.example", other);
  const int64_t work_inbox = AddFolder(work, "INBOX", "inbox");
  Insert({.id = "home1", .subject = "a", .sender = "x@example.com", .timestamp = "2024-03-05T10:00:00Z"});
  Insert({.id = "work1", .account = work, .folder = work_inbox, .subject = "b", .sender = "y@example.com",
          .timestamp = "2024-03-05T10:00:00Z"});
  for (const char* pass : {"rules", "receipts"}) {
    ASSERT_OK(db().Exec("INSERT INTO classification_scans (email_id, pass, version, partial, scanned_at) VALUES "
                        "('home1', ?, 1, 0, '2024'), ('work1', ?, 1, 0, '2024')",
                        {std::string(pass), std::string(pass)}));
  }
  auto marks = [&](const std::string& id) {
    db::Row r = db().QueryRow("SELECT COUNT(*) FROM classification_scans WHERE email_id = ?", {id});
    return r.ok() ? r.Int64(0) : -1;
  };
  passes_->RequestRetag(0);
  EXPECT_EQ(marks("home1"), 2);
  passes_->RequestRetag(group_);
  EXPECT_EQ(marks("home1"), 0);
  EXPECT_EQ(marks("work1"), 2);

  // The kick it posted runs the tag loop at once from its start wait... after the debounce.
  RunTagger();
  EXPECT_EQ(Wait(1).second, 45s);
  EXPECT_EQ(Wait(2).first, "debounce");
}

}  // namespace
}  // namespace kestiva::server::hubpasses
