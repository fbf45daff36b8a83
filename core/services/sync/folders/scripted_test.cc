// The folder passes and the change-feed reconcile against a scripted
// provider: range boundaries and cursors, the reset rules, ghost folders,
// stall tolerance, and the delta's chunking, re-baselining and mirroring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/settings.h"
#include "core/db/open.h"
#include "core/db/operations/operations.h"
#include "core/db/sqlite/test_dir.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/conn/pool.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/folders/reconcile.h"

namespace kestiva::services::sync::folders {
namespace {

using namespace mailprovider;

// A provider whose folders, ranges and change feed the test writes.
class Scripted : public mailprovider::testing::UnsupportedProvider,
                 public rangeFetcher,
                 public mailboxDeltaSource,
                 public boundedMailboxDeltaSource,
                 public SocketlessProvider {
 public:
  // Held by the folder state, range, change-feed, id-listing, search and flag calls while they
  // read the script or record a call. The folder list, mailbox cursor and by-id fetch read their
  // fields without it, so a test changes those between calls, not during one.
  std::mutex mu;
  std::map<std::string, mailprovider::FolderState> states;
  std::map<std::string, Error> state_errs;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  // Matched against the lower bound of a range and nothing else: 2001 fails a fetch of 2001 to
  // 2500, but a fetch of 1501 to 2500 would succeed. An entry therefore also pins where the code
  // under test splits its ranges.
  std::set<uint32_t> fail_range_at;  // first UIDs whose fetch fails
  std::vector<std::string> listed_folders;
  bool socketless = false;
  int state_calls = 0;
  // One entry is used up per feed call. An entry may be a failure, which is how a cursor that
  // expires in a later chunk is scripted.
  std::deque<Result<MailboxDelta>> deltas;
  // Cursor of each feed call in order. It staying empty is the tests' proof that a reconcile
  // walked the folders and did not consult the feed.
  std::vector<std::string> delta_cursors;
  std::string current_cursor = "c-now";
  std::map<std::string, ProviderMessage> by_id;
  // Folder states asked for, in order; each costs `state_cost` on `clock`.
  std::vector<std::string> state_order;
  FakeClock* clock = nullptr;
  Duration state_cost{};
  // Server flags by provider id; the id lists FetchFlags was asked for.
  std::map<std::string, MessageFlags> server_flags;
  std::vector<std::vector<std::string>> flag_requests;

  bool Socketless() const override { return socketless; }

  Result<mailprovider::FolderState> FolderState(const Context&, const std::string& f) override {
    std::lock_guard l(mu);
    // Counted, recorded and charged to the clock before the scripted error is looked up, so a
    // folder that stalls still shows up in state_calls and state_order.
    ++state_calls;
    state_order.push_back(f);
    if (clock) clock->Advance(state_cost);
    if (auto e = state_errs.find(f); e != state_errs.end()) return Fail(e->second);
    // A folder nobody scripted gets a default state and no error, because operator[] creates it.
    return states[f];
  }
  // Shared by the connections of one test server: how many range fetches
  // run at once, and a fetch that waits until `together` do (or a bound).
  struct Server {
    // A lock of its own, because each connection is a separate Scripted with its own mu; that one
    // could not guard counts kept across connections.
    std::mutex mu;  // guards in_flight, most, fetched
    std::condition_variable cv;
    int in_flight = 0, most = 0, together = 1;
    std::vector<std::pair<uint32_t, uint32_t>> fetched;
  };
  std::shared_ptr<Server> server;

  Result<std::vector<ProviderMessage>> ListNewMessagesRange(const Context&, const std::string& f, uint32_t lo,
                                                            uint32_t hi) override {
    // This block ends, and releases the server's lock, before mu is taken below. A fetch waiting
    // here for its peers holds neither lock: the condition variable drops the server's while it
    // sleeps.
    if (server) {
      std::unique_lock l(server->mu);
      // The increment happens inside max, so the high-water mark includes the fetch that is just
      // starting.
      server->most = std::max(server->most, ++server->in_flight);
      server->fetched.emplace_back(lo, hi);
      server->cv.notify_all();
      // The ten seconds are real time. If too few connections fetch at once, the wait runs out and
      // the test fails on the value of most, where an unbounded wait would hang it.
      server->cv.wait_for(l, std::chrono::seconds(10), [&] { return server->in_flight >= server->together; });
      // Needed for the waiters as well as for later fetches. When four have met and the first
      // leaves, in_flight drops to 3; a waiter that wakes after that would find 3 < 4 and sit out
      // its ten seconds if the target still stood at 4.
      server->together = 1;  // once they met, the rest runs freely
      --server->in_flight;
    }
    std::lock_guard l(mu);
    // Recorded before the failure check, so a failed range is listed too.
    ranges.emplace_back(lo, hi);
    if (fail_range_at.count(lo)) return Fail(Errorf("fetch failed at %u", lo));
    std::vector<ProviderMessage> out;
    std::string validity = states[f].Identity;
    // Every fourth UID exists: gaps are normal.
    for (uint32_t u = lo; u <= hi; ++u) {
      // A range holds floor(hi / 4) - floor((lo - 1) / 4) messages: 1001 to 1500 gives 375 - 250 =
      // 125. The stored counts expected by the tests follow from this.
      if (u % 4) continue;
      ProviderMessage m;
      // Identity, colon, UID, as in "7:1004": the two-part form that parseUIDFromProviderID reads
      // the UID from.
      m.MessageID = validity + ":" + std::to_string(u);
      m.Subject = "m" + std::to_string(u);
      m.ReceivedAt = "2024-05-01T00:00:00Z";
      out.push_back(m);
    }
    return out;
  }
  Result<std::vector<ProviderFolder>> ListFolders(const Context&) override {
    std::vector<ProviderFolder> out;
    for (auto& n : listed_folders) out.push_back({n, {}, ""});
    return out;
  }
  Result<MailboxDelta> MailboxChangesSince(const Context& ctx, const std::string& c) override {
    return MailboxChangesSinceBounded(ctx, c, 0);
  }
  // The bound is ignored, so one call is one scripted chunk whichever of the two entry points is
  // used.
  Result<MailboxDelta> MailboxChangesSinceBounded(const Context&, const std::string& c, int) override {
    std::lock_guard l(mu);
    delta_cursors.push_back(c);
    // With the script used up the feed reports no changes, hands back the cursor it was given and
    // says nothing more follows. A test that does not care about the content of a delta can leave
    // the script empty.
    if (deltas.empty()) return MailboxDelta{{}, {}, c, false};
    auto d = deltas.front();
    deltas.pop_front();
    return d;
  }
  Result<std::string> MailboxCursor(const Context&) override { return current_cursor; }
  std::vector<ProviderMessage> FetchByMessageIDs(const Context&, const std::string&,
                                                 const std::vector<std::string>& ids, kestiva::Error*) override {
    std::vector<ProviderMessage> out;
    for (auto& id : ids) {
      // An unknown id is left out of the answer and the error argument stays untouched: to the
      // caller the message is gone, the fetch did not fail.
      if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
    }
    return out;
  }

  // What a listing of a folder's ids answers, and a search by Message-ID.
  std::map<std::string, std::vector<std::string>> listed_ids;
  // The default is a successful search that found nothing, which differs from a failed one: the
  // first lets a row be marked deleted, the second does not.
  Result<std::optional<MessageLocation>> find_answer = std::optional<MessageLocation>();
  Result<std::vector<std::string>> ListMessageIDsSince(const Context&, const std::string& f, TimePoint) override {
    std::lock_guard l(mu);
    // A folder without an entry lists no ids, so each local row in it looks absent from the
    // server.
    return listed_ids[f];
  }
  Result<std::optional<MessageLocation>> FindByRFCMessageID(const Context&, const std::string&,
                                                            const std::vector<std::string>&) override {
    std::lock_guard l(mu);
    return find_answer;
  }

  Result<std::map<std::string, MessageFlags>> FetchFlags(const Context&, const std::string&,
                                                         const std::vector<std::string>& ids) override {
    std::lock_guard l(mu);
    flag_requests.push_back(ids);
    std::map<std::string, MessageFlags> out;
    for (const auto& id : ids) {
      // An id without scripted flags is absent from the answer. The unread sweep's test uses this
      // for a message the server no longer has.
      if (auto it = server_flags.find(id); it != server_flags.end()) out[id] = it->second;
    }
    return out;
  }
};

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "folders-test-master-key", 0);
    // The last argument of setenv above is 0, so a key already present in the environment stays in
    // force.
    auto opened = db::OpenMailDatabase(dir_.path());
    ASSERT_OK(opened);
    db_ = *opened;
    db::NewAccountGroup ng;
    ng.Name = "Personal";
    auto g = db::CreateAccountGroup(*db_, ng);
    ASSERT_OK(g);
    db::NewAccount na;
    na.GroupID = g->ID;
    na.Email = "me@example.com";
    na.Provider = "imap";
    na.IMAPHost = "imap.example.com";
    na.IMAPPort = 993;
    auto a = db::CreateAccount(*db_, na);
    ASSERT_OK(a);
    account_ = *a;
    p_ = std::make_shared<Scripted>();
    Env env;
    // No pool is set, so syncFolder has just the connection it is handed. That lets the tests
    // compare p_->ranges as one ordered list.
    env.db = db_;
    env.clock = &clock_;
    sync_ = std::make_unique<FolderSync>(env);
  }
  void TearDown() override {
    // The sync object was built with a reference to the database in its Env, so it goes before the
    // database is closed. The null check covers a SetUp that stopped early: gtest still runs
    // TearDown then.
    sync_.reset();
    if (db_) Ignore(db_->Close());
  }
  // An empty last_uid stands for a folder never synced, an empty validity for one never read on
  // the server. Both cases take their own path in the cursor, reset and pruning rules.
  db::Folder AddFolder(const std::string& name, const std::string& type, std::optional<int64_t> last_uid,
                       std::optional<int64_t> validity) {
    db::Folder f;
    f.AccountID = account_.ID;
    f.RemoteName = name;
    f.FolderType = type;
    f.LastUID = last_uid;
    f.UIDValidity = validity;
    auto r = db::CreateFolder(*db_, f);
    EXPECT_OK(r);
    return *r;
  }
  // Dereferences the lookup, so it is for folders that still exist. Tests that expect a folder to
  // be gone call GetFolderByID themselves and check the result.
  db::Folder Reload(const db::Folder& f) { return *db::GetFolderByID(*db_, f.ID); }
  // The row's id is built from folder id and UID, as in "row-3-4". Tests rebuild that string to
  // address the row, so the two must change together. No Message-ID is stored; a test that needs
  // one sets it afterwards.
  void AddRow(const db::Folder& f, int64_t uid, const std::string& pid) {
    ASSERT_OK(db_->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, subject, sender_name, sender_email, preview, "
        "timestamp, provider_message_id, folder_name) "
        "VALUES (?, ?, ?, ?, 's', 'A', 'a@example.com', '', '2024-05-01T00:00:00Z', ?, ?)",
        {"row-" + std::to_string(f.ID) + "-" + std::to_string(uid), account_.ID, f.ID, uid, pid, f.RemoteName}));
  }
  // Reads the first column of one row, so it serves for a flag such as is_deleted as well as for
  // COUNT(*). A failed query gives -1, which matches none of the expected values.
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    db::Row r = db_->QueryRow(sql, args);
    EXPECT_TRUE(r.ok()) << r.Err().Message();
    return r.ok() ? r.Int64(0) : -1;
  }

  // Members are destroyed in reverse order, so the sync object goes before the clock it points to,
  // and the database before the directory it lives in.
  FakeClock clock_;
  db::TestDir dir_;
  std::shared_ptr<db::Database> db_;
  db::Account account_;
  std::shared_ptr<Scripted> p_;
  std::unique_ptr<FolderSync> sync_;
};

TEST(CursorTest, Parsing) {
  struct Case {
    std::string text;
    // The two parsers report bad input differently: an empty optional here, 0 from the provider id
    // parser. They also differ in width: 4294967296 is one more than a uint32_t holds, so the
    // cursor parser refuses it while the 64-bit one returns it.
    std::optional<uint32_t> cursor_uid;
    int64_t provider_uid;
  };
  for (const Case& c : std::vector<Case>{
           {"7:1200", 1200, 1200},
           {"7:", std::nullopt, 0},
           {"1200", std::nullopt, 0},
           {"a:b:15", 15, 0},  // a cursor reads after the last colon; an id needs exactly two parts
           {"7:4294967295", 4294967295u, 4294967295},
           {"7:4294967296", std::nullopt, 4294967296},
           {"7:12x", std::nullopt, 0},
           {"7:-3", std::nullopt, 0},
       }) {
    EXPECT_EQ(parseCursorUID(c.text), c.cursor_uid) << c.text;
    EXPECT_EQ(parseUIDFromProviderID(c.text), c.provider_uid) << c.text;
  }
}

TEST(CursorTest, SinceCursorTakesTheFirstKnownStart) {
  db::Folder f;
  EXPECT_EQ(computeSinceCursor("7", "7:50", 0, f), "7:50") << "never synced: start at the server's next UID";
  // A next UID of 0 names no starting point, and the empty cursor tells the caller so.
  EXPECT_EQ(computeSinceCursor("7", "7:0", 0, f), "") << "nothing to fetch";
  f.UIDNextWatermark = 30;
  // The watermark is already a next UID and is used as it stands, 30 giving 30. The third argument
  // and LastUID are counted one up: 40 gives 41 and 44 gives 45.
  EXPECT_EQ(computeSinceCursor("7", "7:50", 0, f), "7:30");
  EXPECT_EQ(computeSinceCursor("7", "7:50", 40, f), "7:41");
  f.LastUID = 44;
  // Deliberately different from the identity "7" passed in, so the prefix of the result shows
  // which of the two was used: 7 while an identity is given, 6 when it is empty.
  f.UIDValidity = 6;
  EXPECT_EQ(computeSinceCursor("7", "7:50", 40, f), "7:45");
  EXPECT_EQ(computeSinceCursor("", "7:50", 40, f), "6:45") << "no identity: the stored validity";
}

TEST(ResetRuleTest, OnlyAUsableDifferentIdentityResets) {
  db::Folder stored;
  stored.UIDValidity = 7;
  // Has no stored validity, so there is nothing a new identity could contradict, and its first
  // sync must not count as a reset.
  db::Folder never;
  struct Case {
    const db::Folder* folder;
    std::string identity;
    bool resets;
  } cases[] = {
      {&stored, "8", true}, {&stored, "7", false}, {&stored, "", false}, {&stored, "0", false}, {&never, "8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(identityResets(*c.folder, c.identity), c.resets) << c.identity;
}

TEST_F(ScriptedTest, RangesOf500WithTheCursorStoredAfterEach) {
  db::Folder f = AddFolder("INBOX", "inbox", 1000, 7);
  // The second value is the server's next UID, so the last UID to ask for is 2599. From 1001 that
  // makes 1599 UIDs: three ranges of 500 and one of 99.
  p_->states["INBOX"] = {"7", "7:2600", 0, 0};
  FolderOutcome r = sync_->syncFolder(Context(), p_, account_, f);
  ASSERT_OK(r.err);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{1001, 1500}, {1501, 2000}, {2001, 2500}, {2501, 2599}};
  EXPECT_EQ(p_->ranges, want);
  EXPECT_EQ(Reload(f).LastUID, 2599) << "the end of the range asked for, not the highest UID received (2596)";
  // Multiples of four from 1004 to 2596: 649 - 250 = 399.
  EXPECT_EQ(r.stored, 399);
}

TEST_F(ScriptedTest, AFailedRangeKeepsTheCursorOfTheRangesBefore) {
  db::Folder f = AddFolder("INBOX", "inbox", 1000, 7);
  p_->states["INBOX"] = {"7", "7:2600", 0, 0};
  // The start of the third range. The two before it hold 125 messages each, hence 250 stored and a
  // cursor of 2000.
  p_->fail_range_at = {2001};
  FolderOutcome r = sync_->syncFolder(Context(), p_, account_, f);
  // The pass reports the error and the stored count together; a failure does not take back the
  // ranges already written.
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.stored, 250);
  EXPECT_EQ(Reload(f).LastUID, 2000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND uid > 2000", {f.ID}), 0)
      << "nothing past the failed range is stored, although its successor may have been fetched";
}

// A folder far behind takes the free background connections of the pool
// for its ranges; they are stored in order all the same, and a failed range
// ends the pass with the cursor of the ranges before it. Its first range
// comes in two parts (the writer starts on the small one), and a failure
// between them keeps the first.
TEST_F(ScriptedTest, AFolderFarBehindFetchesOverFreeConnectionsAndStoresInOrder) {
  struct Case {
    const char* what;
    std::set<uint32_t> fail_at;
    int64_t last_uid, stored;
  };
  int n = 0;
  // UIDs 1000 to 10999 hold 2749 - 249 = 2500 messages. Failing at 6000 leaves 1000 to 5999, which
  // is 1499 - 249 = 1250. Failing at 1100 leaves 1000 to 1099, which is 274 - 249 = 25; that case
  // also pins the small first part at 100 UIDs.
  for (const Case& c : {Case{"all ranges", {}, 10999, 2500}, Case{"a failed range", {6000}, 5999, 1250},
                        Case{"the first range's second part failed", {1100}, 1099, 25}}) {
    SCOPED_TRACE(c.what);
    // The cases share one database, so each gets a folder of its own with a fresh cursor and no
    // rows.
    const std::string name = "Big " + std::to_string(++n);
    auto server = std::make_shared<Scripted::Server>();
    // The first fetches are held until four run at once, so the overlap does not depend on how
    // fast the threads happen to be.
    server->together = 4;
    // Builds one object per connection, all scripted alike and tied together by the shared server.
    // The ranges list of any one of them shows just its own share, so the checks read
    // server->fetched.
    auto make = [&] {
      auto p = std::make_unique<Scripted>();
      p->states[name] = {"7", "7:11000", 0, 0};
      p->fail_range_at = c.fail_at;
      p->server = server;
      return p;
    };
    ConnPoolOptions opts;
    opts.clock = &clock_;
    opts.start_reaper = false;
    auto pool = ConnPool::NewConnPool(db_, opts);
    pool->SetProviderFactory([&](int64_t) -> Result<std::unique_ptr<MailProvider>> {
      return std::unique_ptr<MailProvider>(make());
    });
    Env env;
    env.db = db_;
    env.clock = &clock_;
    env.pool = pool;
    FolderSync sync(env);
    db::Folder f = AddFolder(name, "custom", 999, 7);
    // The pass's own connection, made outside the pool. With it, three pool connections are enough
    // to reach four fetches at once.
    std::shared_ptr<Scripted> main = make();

    FolderOutcome r = sync.syncFolder(Context(), main, account_, f);
    EXPECT_EQ(static_cast<bool>(r.err), !c.fail_at.empty()) << r.err.Message();
    {
      std::lock_guard l(server->mu);
      // Equality checks both sides: a pass with fewer connections stays below 4, one that takes a
      // further connection goes above it.
      EXPECT_EQ(server->most, 4) << "the pass's connection and three of the pool's";
    }
    EXPECT_EQ(Reload(f).LastUID, c.last_uid);
    EXPECT_EQ(r.stored, c.stored);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {f.ID}), c.stored);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND uid > ?", {f.ID, c.last_uid}), 0)
        << "nothing past the failed range is stored";
    for (const auto& snap : pool->Snapshot()) EXPECT_EQ(snap.BgSlotsInUse, 0) << "the leases are handed back";
    // After a failure, which of the later ranges were still asked for depends on timing, so the
    // full list is checked for the undisturbed pass alone.
    if (c.fail_at.empty()) {
      std::lock_guard l(server->mu);
      std::vector<std::pair<uint32_t, uint32_t>> asked = server->fetched;
      // Connections record their ranges in the order they happen to run; sorting by first UID
      // makes neighbours comparable.
      std::sort(asked.begin(), asked.end());
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.front().first, 1000u);
      EXPECT_EQ(asked.back().second, 10999u);
      for (size_t i = 1; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].first, asked[i - 1].second + 1) << "every UID asked for once, in ranges without gaps";
      }
      EXPECT_LT(asked.front().second - asked.front().first + 1, 500u) << "a narrow first range";
    }
    // The factory captures this round's locals by reference, so the pool is closed before they go
    // out of scope.
    pool->Close();
  }
}

TEST_F(ScriptedTest, EmptyOrZeroIdentityNeverWipesTheFolder) {
  // LastUID 10 with a server next UID of 11 leaves nothing to fetch, so a count other than 2 can
  // only come from rows being removed.
  db::Folder f = AddFolder("INBOX", "inbox", 10, 7);
  AddRow(f, 4, "7:4");
  AddRow(f, 8, "7:8");
  for (const std::string identity : {"", "0"}) {
    p_->states["INBOX"] = {identity, identity + ":11", 0, 0};
    // Reloaded for each identity, so the second pass starts from what the first one stored.
    FolderOutcome r = sync_->syncFolder(Context(), p_, account_, Reload(f));
    EXPECT_FALSE(r.reset) << Quote(identity);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {f.ID}), 2) << Quote(identity);
    // The unusable identity must not replace the stored 7 either; a later real change of identity
    // is recognised by comparing against it.
    EXPECT_EQ(Reload(f).UIDValidity, 7);
  }
}

TEST_F(ScriptedTest, TheFirstStallAbortsASocketPassButASocketlessOneSkipsTwo) {
  for (std::string n : {"INBOX", "A", "B", "C"}) {
    AddFolder(n, n == "INBOX" ? "inbox" : "custom", 0, 7);
    // The stall is wrapped in another error, so the pass has to recognise it through the chain
    // with Is and not by direct comparison.
    p_->state_errs[n] = Wrap("folder " + Quote(n) + " state", errSyncStalled);
  }
  for (bool socketless : {false, true}) {
    SCOPED_TRACE(socketless ? "socketless" : "socket");
    p_->socketless = socketless;
    p_->state_calls = 0;
    Error err = sync_->syncOnceWithProvider(Context(), account_.ID, p_);
    EXPECT_TRUE(Is(err, errSyncStalled));
    // With four stalling folders, a socket pass ends at the first. A socketless pass tolerates the
    // first two and ends at the third, so the fourth is never asked.
    EXPECT_EQ(p_->state_calls, socketless ? 3 : 1);
    // Only a pass that went through its folders stamps the account.
    EXPECT_FALSE(db::GetAccount(*db_, account_.ID)->LastSync.has_value());
  }
}

// A row of the Archive its server listing does not show is searched for by
// its Message-ID (moved elsewhere?) before it counts as deleted. A search
// that answers "nowhere" marks it deleted; one that fails marks nothing
// (it may be a message moved into the folder while the pass ran, which the
// server holds): the next pass looks again.
TEST_F(ScriptedTest, OnlyASearchThatFindsTheMessageNowhereMarksItDeleted) {
  // No listed_ids are scripted for the Archive, so each row added below is absent from the
  // server's listing and has to be searched for.
  db::Folder archive = AddFolder("Archive", "archive", 10, 7);
  p_->states["Archive"] = {"7", "7:11", 1, 0};
  p_->socketless = true;  // no UID-hole probe
  struct Case {
    const char* name;
    Result<std::optional<MessageLocation>> found;
    int64_t deleted;
  } cases[] = {
      {"found nowhere", std::optional<MessageLocation>(), 1},
      {"the search failed", Fail(Error::New("imap: NO [UNAVAILABLE] search failed")), 0},
  };
  int uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new row, since the first case leaves its own marked deleted.
    ++uid;
    AddRow(archive, uid, "7:" + std::to_string(uid));
    const std::string id = "row-" + std::to_string(archive.ID) + "-" + std::to_string(uid);
    // The search goes by Message-ID, and AddRow stores none.
    ASSERT_OK(db_->Exec("UPDATE emails SET message_id = ? WHERE id = ?", {"<m" + std::to_string(uid) + "@x>", id}));
    p_->find_answer = c.found;
    // A new reconciler per case, so nothing one session remembers can influence the next.
    Reconciler rec(*sync_, account_.ID, SessionHooks{}, clock_.Now());
    ASSERT_OK(rec.reconcileFolder(Context(), p_, Reload(archive)));
    EXPECT_EQ(Count("SELECT is_deleted FROM emails WHERE id = ?", {id}), c.deleted);
  }
}

TEST_F(ScriptedTest, GhostFoldersAreExcludedOnTheSecondStrikeAndStrikesArePerDatabase) {
  db::Folder ghost = AddFolder("Ghost", "custom", 0, 7);
  db::Folder gone = AddFolder("Gone", "custom", 0, 7);
  AddRow(gone, 4, "7:4");
  // The listed name differs from the local "Ghost" in case and surrounding blanks and still counts
  // as the same folder. That makes it a ghost: listed by the server, yet handed over as vanished.
  // "Gone" has no match in the list and is removed at once.
  p_->listed_folders = {"INBOX", " ghost "};

  // Another database's folder with the same id has its own count.
  ghostFolderStrikes().Strike("/elsewhere/mail.db", ghost.ID);
  ghostFolderStrikes().Strike("/elsewhere/mail.db", ghost.ID);

  sync_->pruneVanishedFolders(Context(), p_, account_, {ghost, gone});
  EXPECT_FALSE(Reload(ghost).IsExcluded) << "one strike is not enough";
  EXPECT_FALSE(db::GetFolderByID(*db_, gone.ID)) << "a folder the server no longer lists goes";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {gone.ID}), 0);

  sync_->pruneVanishedFolders(Context(), p_, account_, {ghost});
  EXPECT_TRUE(Reload(ghost).IsExcluded);
  // Excluding the folder also clears its count, so if it is ever included again it starts from
  // zero strikes. The other database keeps its two.
  EXPECT_EQ(ghostFolderStrikes().Count(db_->path(), ghost.ID), 0);
  EXPECT_EQ(ghostFolderStrikes().Count("/elsewhere/mail.db", ghost.ID), 2);
  // The strike counter outlives this test's database, so the entry made under the invented path is
  // taken out by hand.
  ghostFolderStrikes().Clear("/elsewhere/mail.db", ghost.ID);
}

// A folder made here for a move that is still to create it on the server
// (never read there: no UIDVALIDITY) is ahead of the server, not gone from
// it: a pass that finds it missing keeps it with the mail filed into it
// meanwhile. Once no move is to create it, it goes as any folder the
// server does not have.
TEST_F(ScriptedTest, AFolderAMoveIsStillToCreateOnTheServerStaysWithItsMail) {
  db::Folder ahead = AddFolder("Projects", "custom", std::nullopt, std::nullopt);
  AddRow(ahead, 4, "7:4");
  p_->listed_folders = {"INBOX"};
  db::Operation op;
  // Rebuilds the id AddRow gave the row with UID 4, which ties the move to the message already
  // filed in the new folder.
  op.EmailID = "row-" + std::to_string(ahead.ID) + "-4";
  op.AccountID = account_.ID;
  op.Kind = db::kOpMove;
  op.Payload = db::MoveToFolderPayloadJSON("Projects", true, false);
  op.SourceRemote = "INBOX";
  ASSERT_OK(db::AppendOperation(*db_, op));

  sync_->pruneVanishedFolders(Context(), p_, account_, {ahead});
  EXPECT_TRUE(db::GetFolderByID(*db_, ahead.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {ahead.ID}), 1);

  // A failed move will no longer create the folder. The same call that kept it a moment ago now
  // removes it, so the protection lasts as long as the operation is outstanding and no longer.
  ASSERT_OK(db_->Exec("UPDATE operations SET state = 'failed'"));
  sync_->pruneVanishedFolders(Context(), p_, account_, {ahead});
  EXPECT_FALSE(db::GetFolderByID(*db_, ahead.ID));
}

// ---- The change feed.

class DeltaTest : public ScriptedTest {
 protected:
  void SetUp() override {
    ScriptedTest::SetUp();
    inbox_ = AddFolder("INBOX", "inbox", std::nullopt, std::nullopt);
    label_ = AddFolder("Receipts", "custom", std::nullopt, std::nullopt);
    important_ = AddFolder("IMPORTANT", "important", std::nullopt, std::nullopt);
    // The clock's current time is passed as the start of the session; the 30 minutes until the
    // first forced walk are counted from it.
    rec_ = std::make_unique<Reconciler>(*sync_, account_.ID, SessionHooks{}, clock_.Now());
    // The repairs have run for this account already.
    rec_->labelReapHealed = rec_->spamTrashLatchHealed = true;
  }
  void TearDown() override {
    rec_.reset();
    ScriptedTest::TearDown();
  }
  std::string Cursor() { return *db::GetGmailHistoryCursor(*db_, account_.ID); }
  // A partial chunk tells the reconcile that more follows and to ask again with next; a chunk that
  // is not partial ends the loop.
  static MailboxDelta Chunk(std::string next, bool partial, std::vector<std::string> deleted = {}) {
    MailboxDelta d;
    d.Deleted = std::move(deleted);
    d.NextCursor = std::move(next);
    d.Partial = partial;
    return d;
  }

  db::Folder inbox_, label_, important_;
  std::unique_ptr<Reconciler> rec_;
};

TEST_F(DeltaTest, NoCursorWalksThenABaselineIsUsed) {
  auto handled = rec_->reconcileViaDelta(Context(), p_);
  ASSERT_OK(handled);
  // False is no failure. It tells the caller that the feed could not do the job and the folders
  // have to be walked.
  EXPECT_FALSE(*handled);
  rec_->captureGmailBaselineCursor(Context(), p_);
  EXPECT_EQ(Cursor(), "c-now");
  p_->deltas.push_back(Chunk("c-1", false));
  handled = rec_->reconcileViaDelta(Context(), p_);
  ASSERT_OK(handled);
  EXPECT_TRUE(*handled);
  EXPECT_EQ(Cursor(), "c-1");
}

TEST_F(DeltaTest, AtMostEightChunksPerReconcile) {
  ASSERT_OK(db::SetGmailHistoryCursor(*db_, account_.ID, "c-0"));
  // All nine are marked partial, so the feed itself never says it is done and the reconcile has to
  // stop by its own limit. Each has its own cursor, which shows how far it got: c-8 is stored and
  // the next reconcile goes on from there.
  for (int i = 1; i <= 9; ++i) p_->deltas.push_back(Chunk("c-" + std::to_string(i), true));
  auto handled = rec_->reconcileViaDelta(Context(), p_);
  ASSERT_OK(handled);
  EXPECT_TRUE(*handled);
  EXPECT_EQ(Cursor(), "c-8");
  EXPECT_EQ(p_->deltas.size(), 1u) << "the ninth chunk waits for the next reconcile";
}

TEST_F(DeltaTest, ExpiredOrRunawayFeedsReBaselineAndLaterChunkErrorsKeepTheCursor) {
  struct Case {
    std::string name;
    std::vector<Result<MailboxDelta>> script;
    bool handled;
    std::string cursor_after;
    bool discarded;
  };
  MailboxDelta runaway = Chunk("c-1", false);
  // The same id 10,001 times: the number of entries counts, not the number of distinct messages.
  runaway.Deleted.assign(10001, "x");
  // What counts is whether a chunk was already applied. Expiry in the first chunk leaves nothing
  // to keep, so the cursor is emptied and a walk is asked for. Expiry in the second keeps c-1 and
  // counts as handled. A chunk whose next cursor equals the one asked with ends the loop, so c-2
  // is never fetched.
  std::vector<Case> cases = {
      {"expired in chunk 1", {Fail(ErrCursorExpired)}, false, "", true},
      {"10,001 deletions", {runaway}, false, "", true},
      {"expired in chunk 2", {Chunk("c-1", true), Fail(ErrCursorExpired)}, true, "c-1", false},
      {"next cursor repeats", {Chunk("c-0", true), Chunk("c-2", false)}, true, "c-0", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db::SetGmailHistoryCursor(*db_, account_.ID, "c-0"));
    p_->deltas.assign(c.script.begin(), c.script.end());
    auto handled = rec_->reconcileViaDelta(Context(), p_);
    ASSERT_OK(handled);
    EXPECT_EQ(*handled, c.handled);
    EXPECT_EQ(Cursor(), c.cursor_after);
    // The cases share one reconciler, so the false in the third also shows that the flag set by
    // the second does not linger.
    EXPECT_EQ(rec_->discardedDeltaWindow, c.discarded);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_deleted = 1"), 0);
}

TEST_F(DeltaTest, ForcedWalksComeEvery30MinutesAndCoverSystemFoldersEvery6Hours) {
  ASSERT_OK(db::SetGmailHistoryCursor(*db_, account_.ID, "c-0"));
  clock_.Advance(std::chrono::minutes(29));
  // The script is empty, so the feed answers that nothing changed. Handled is true for that as
  // well.
  auto handled = rec_->reconcileViaDelta(Context(), p_);
  ASSERT_OK(handled);
  EXPECT_TRUE(*handled);

  clock_.Advance(std::chrono::minutes(2));
  handled = rec_->reconcileViaDelta(Context(), p_);
  ASSERT_OK(handled);
  EXPECT_FALSE(*handled) << "31 min after the session began, a walk is due";
  EXPECT_TRUE(rec_->labelOnlyFullPass) << "system folders are walked only every 6 h";

  // Put back by hand because no walk runs here that would use it up. For the same reason the walk
  // stays due, and after six more hours the call answers with the wider kind.
  rec_->labelOnlyFullPass = false;
  clock_.Advance(std::chrono::hours(6));
  handled = rec_->reconcileViaDelta(Context(), p_);
  ASSERT_OK(handled);
  EXPECT_FALSE(*handled);
  EXPECT_FALSE(rec_->labelOnlyFullPass) << "six hours on, the walk covers every folder";
}

// A forced walk may skip the system folders, and every walk passes a folder
// before the end: what changed meanwhile must still come through the feed,
// so the walk ends on the cursor it started from rather than a fresh one.
TEST_F(DeltaTest, AWalkEndsOnTheCursorItStartedFrom) {
  ASSERT_OK(db::SetGmailHistoryCursor(*db_, account_.ID, "c-0"));
  clock_.Advance(std::chrono::minutes(31));
  // The cursor a walk would store if it took a fresh one at its end. It has to differ from c-0 for
  // the next check to mean anything.
  p_->current_cursor = "c-after-walk";
  // The fake clock also travels in the context, so code that takes its time from there does not
  // fall back to real time.
  ASSERT_OK(rec_->reconcileAll(WithClock(Context(), clock_), p_));
  EXPECT_TRUE(p_->delta_cursors.empty()) << "a forced walk, not a delta";
  EXPECT_EQ(Cursor(), "c-0");
  ASSERT_OK(rec_->reconcileAll(WithClock(Context(), clock_), p_));
  EXPECT_EQ(p_->delta_cursors, std::vector<std::string>{"c-0"}) << "the walk restarted the 30 min period";

  // Without a stored cursor the walk takes one before it starts.
  ASSERT_OK(db::SetGmailHistoryCursor(*db_, account_.ID, ""));
  p_->current_cursor = "c-before-walk";
  ASSERT_OK(rec_->reconcileAll(WithClock(Context(), clock_), p_));
  EXPECT_EQ(Cursor(), "c-before-walk");
}

TEST_F(DeltaTest, ChangedMessagesAreMirroredIntoTheirLiveFolders) {
  ASSERT_OK(db::SetGmailHistoryCursor(*db_, account_.ID, "c-0"));
  // Known message: a row in the inbox, one in a user label, one in IMPORTANT.
  AddRow(inbox_, 1, "g1");
  AddRow(label_, 1, "g1");
  AddRow(important_, 1, "g1");
  ProviderMessage m;
  m.MessageID = "g1";
  m.Subject = "moved out of the inbox";
  // The server's complete set of labels for the message. INBOX is not in it, so the inbox row has
  // to go; a label without a local folder is passed over without failing the delta.
  m.Folders = {"Receipts", "IMPORTANT", "NoSuchFolder"};
  p_->by_id["g1"] = m;
  MailboxDelta d = Chunk("c-1", false);
  // The second id has no entry in by_id, so the fetch returns one message for two ids. The delta
  // still counts as handled and its cursor is stored.
  d.Changed = {"g1", "g-missing"};
  p_->deltas.push_back(d);

  auto handled = rec_->reconcileViaDelta(Context(), p_);
  ASSERT_OK(handled);
  EXPECT_TRUE(*handled);
  EXPECT_EQ(Count("SELECT is_deleted FROM emails WHERE folder_id = ?", {inbox_.ID}), 1) << "left the inbox";
  EXPECT_EQ(Count("SELECT is_deleted FROM emails WHERE folder_id = ?", {important_.ID}), 1)
      << "IMPORTANT is never mirrored, so its row goes although the label is still carried";
  EXPECT_EQ(Count("SELECT is_deleted FROM emails WHERE folder_id = ?", {label_.ID}), 0);
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND subject = 'moved out of the inbox'", {label_.ID}), 1);
  EXPECT_EQ(Cursor(), "c-1");

  // A deletion reaches every row of the message.
  p_->deltas.push_back(Chunk("c-2", false, {"g1"}));
  ASSERT_OK(rec_->reconcileViaDelta(Context(), p_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE provider_message_id = 'g1' AND is_deleted = 0"), 0);
}

// ---- Repairs and sweeps.

class RepairTest : public ScriptedTest {
 protected:
  void SetUp() override {
    ScriptedTest::SetUp();
    rec_ = NewReconciler(SessionHooks{});
  }
  void TearDown() override {
    rec_.reset();
    ScriptedTest::TearDown();
  }
  // A new reconciler over the same database stands for a later session: what was held in memory is
  // gone, what was stored as a setting remains.
  std::unique_ptr<Reconciler> NewReconciler(SessionHooks hooks) {
    return std::make_unique<Reconciler>(*sync_, account_.ID, std::move(hooks), clock_.Now());
  }
  // Unlike AddRow, the caller picks the id, so tests can select groups of rows by prefix. UIDs
  // come from a running counter and stay distinct across folders. The default date is late enough
  // for the label repair to consider the row.
  void Row(const std::string& id, const db::Folder& f, const std::string& pid, bool deleted, bool read = false,
           const std::string& when = "2026-09-01T00:00:00Z") {
    ASSERT_OK(
        db_->Exec("INSERT INTO emails (id, account_id, folder_id, uid, subject, sender_name, sender_email, preview, "
                  "timestamp, provider_message_id, folder_name, is_deleted, is_read) "
                  "VALUES (?, ?, ?, ?, 's', 'A', 'a@example.com', '', ?, ?, ?, ?, ?)",
                  {id, account_.ID, f.ID, next_uid_++, when, pid, f.RemoteName, deleted ? 1 : 0, read ? 1 : 0}));
  }
  // Operation id and coalesce key are both derived from the email id, so a row can have one
  // operation queued this way. The state column is left to its default.
  void QueueOp(const std::string& email_id, const std::string& kind, const std::string& payload) {
    ASSERT_OK(db_->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 0, 0)",
        {"op-" + email_id, email_id, account_.ID, kind, "k-" + email_id, payload}));
  }
  // An unset key and a failed read both give the empty string, so a latch is checked by comparing
  // with "1".
  std::string Setting(const std::string& key) {
    auto v = db::GetAppSetting(*db_, key);
    return v ? v->value : "";
  }
  // Takes a LIKE pattern: "reap-%" counts the whole group, a plain id counts that one row.
  int64_t Live(const std::string& like) {
    return Count("SELECT COUNT(*) FROM emails WHERE id LIKE ? AND is_deleted = 0", {like});
  }
  // Runs fn on its own thread and answers each pause it takes on the fake
  // clock by advancing the clock by `pause`; `stop_after` pauses (when
  // given) cancels instead. Returns the pauses seen.
  int RunWithPauses(const std::function<void(const Context&)>& fn, Duration pause, int stop_after = -1) {
    auto [ctx, cancel] = WithCancel(WithClock(Context(), clock_));
    std::atomic<bool> done{false};
    // The context comes from a structured binding, which a plain reference capture does not cover
    // in C++17; the init-capture makes a copy for the thread.
    std::thread t([&, ctx = ctx] {
      fn(ctx);
      done = true;
    });
    int pauses = 0;
    // Real time, because the fake clock moves only when this loop advances it and so could never
    // end a hung run.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A cancelled pause keeps its timer until the worker wakes and stops it,
    // which a loaded machine may take longer than one poll to do: once
    // cancelled, nothing more is counted.
    bool cancelled = false;
    while (!done && std::chrono::steady_clock::now() < give_up) {
      // A pending timer means that the worker is sitting in a pause.
      if (!cancelled && clock_.PendingTimers() > 0) {
        // Compared before the increment: with stop_after 1 the first pause is advanced, the second
        // is cancelled, and 2 is returned. The default of -1 never matches, so each pause is
        // advanced.
        if (pauses++ == stop_after) {
          cancel();
          cancelled = true;
        } else {
          clock_.Advance(pause);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // If the loop gave up on time, the worker may still be waiting on the fake clock; cancelling
    // wakes it so that the join can return.
    cancel();
    t.join();
    return pauses;
  }

  std::unique_ptr<Reconciler> rec_;
  int64_t next_uid_ = 1;
};

TEST_F(RepairTest, LabelReapRecoversInBatchesAndLatchesOnlyWhenDone) {
  db::Folder inbox = AddFolder("INBOX", "inbox", std::nullopt, std::nullopt);
  db::Folder label = AddFolder("Receipts", "custom", std::nullopt, std::nullopt);
  db::Folder trash = AddFolder("Trash", "trash", std::nullopt, std::nullopt);
  // 450 rows make two full batches of 200 and a rest of 50, so the repair has to pause twice
  // before it can finish.
  for (int i = 0; i < 450; ++i) Row("reap-" + std::to_string(i), label, "g" + std::to_string(i), true);
  // Rows the repair must leave alone.
  Row("keep-old", label, "g-old", true, false, "2026-08-09T23:59:59Z");
  // The same message is live in Trash, which marks the label row's deletion as a real one.
  Row("keep-trashed", label, "g-trash", true);
  Row("g-trash-live", trash, "g-trash", false);
  Row("keep-queued", label, "g-queued", true);
  QueueOp("keep-queued", "move", "{}");
  // The repair is about label folders, so a deleted inbox row stays deleted.
  Row("keep-inbox", inbox, "g-inbox", true);
  const std::string key = "heal:gmail_delta_label_reap:v1:" + std::to_string(account_.ID);

  // Cancelled in the second pause: two batches are back, the key is unset
  // and the next reconcile tries again.
  int pauses = RunWithPauses([&](const Context& ctx) { rec_->healDeltaLabelReap(ctx); }, std::chrono::milliseconds(50),
                             /*stop_after=*/1);
  EXPECT_EQ(pauses, 2);
  // Batches already written survive the cancellation, and the next run goes on with the rows still
  // deleted. That is why stopping halfway without setting the key loses nothing.
  EXPECT_EQ(Live("reap-%"), 400);
  EXPECT_EQ(Setting(key), "");
  EXPECT_FALSE(rec_->labelReapHealed);

  pauses = RunWithPauses([&](const Context& ctx) { rec_->healDeltaLabelReap(ctx); }, std::chrono::milliseconds(50));
  EXPECT_EQ(pauses, 0) << "the 50 left fit in one batch";
  EXPECT_EQ(Live("reap-%"), 450);
  // Covers the four rows with the keep prefix; the live copy in Trash has another prefix and is
  // not counted.
  EXPECT_EQ(Live("keep-%"), 0);
  EXPECT_EQ(Setting(key), "1");

  // Latched for the account: a later session never scans again.
  ASSERT_OK(db_->Exec("UPDATE emails SET is_deleted = 1 WHERE id = 'reap-0'"));
  auto later = NewReconciler(SessionHooks{});
  later->healDeltaLabelReap(WithClock(Context(), clock_));
  EXPECT_EQ(Live("reap-0"), 0);
}

TEST_F(RepairTest, LabelReapWithoutCandidatesStillLatches) {
  // Called directly and not through RunWithPauses: with nothing to restore there is no pause that
  // someone would have to answer.
  rec_->healDeltaLabelReap(WithClock(Context(), clock_));
  EXPECT_EQ(Setting("heal:gmail_delta_label_reap:v1:" + std::to_string(account_.ID)), "1");
  EXPECT_TRUE(rec_->labelReapHealed);
}

TEST_F(RepairTest, SpamTrashLatchReopensOnlyThoseFoldersOnce) {
  db::Folder junk = AddFolder("Junk", "junk", std::nullopt, std::nullopt);
  db::Folder spam = AddFolder("Spam", "spam", std::nullopt, std::nullopt);
  db::Folder inbox = AddFolder("INBOX", "inbox", std::nullopt, std::nullopt);
  ASSERT_OK(db_->Exec("UPDATE folders SET history_complete = 1 WHERE id IN (?, ?)", {junk.ID, inbox.ID}));
  ASSERT_OK(db_->Exec("UPDATE folders SET seed_window_days = 30 WHERE id = ?", {spam.ID}));
  rec_->healGmailSpamTrashLatch();
  // Packs both columns into one number: 1000 is a complete history with no seed window, 30 an open
  // one with a 30-day window, and 0 means both were cleared.
  auto state = [&](const db::Folder& f) {
    return Count("SELECT history_complete * 1000 + seed_window_days FROM folders WHERE id = ?", {f.ID});
  };
  EXPECT_EQ(state(junk), 0);
  EXPECT_EQ(state(spam), 0);
  EXPECT_EQ(state(inbox), 1000) << "an Inbox is never re-opened";
  EXPECT_EQ(Setting("heal:gmail_spam_trash_latch:v1:" + std::to_string(account_.ID)), "1");

  // Sets up the condition the repair looks for once more; the new session must leave it alone
  // because the setting is stored.
  ASSERT_OK(db_->Exec("UPDATE folders SET history_complete = 1 WHERE id = ?", {junk.ID}));
  NewReconciler(SessionHooks{})->healGmailSpamTrashLatch();
  EXPECT_EQ(state(junk), 1000) << "latched for the account";
}

TEST_F(RepairTest, UnreadSweepTakesTheServersReadStateUnlessASeenChangeIsQueued) {
  db::Folder inbox = AddFolder("INBOX", "inbox", std::nullopt, std::nullopt);
  db::Folder label = AddFolder("Receipts", "custom", std::nullopt, std::nullopt);
  db::Folder trash = AddFolder("Trash", "trash", std::nullopt, std::nullopt);
  Row("read-on-server", inbox, "g1", false);
  Row("read-on-server-label", label, "g1", false);  // the same message twice: asked for once
  Row("seen-queued", inbox, "g2", false);
  QueueOp("seen-queued", "set_flag", R"({"flag":"seen","value":true})");
  Row("flag-queued", inbox, "g3", false);
  QueueOp("flag-queued", "set_flag", R"({"flag":"flagged","value":true})");
  Row("unread-on-server", inbox, "g4", false);
  Row("gone-from-server", inbox, "g5", false);
  Row("in-trash", trash, "g6", false);
  Row("read-here-unread-there", inbox, "g7", false, /*read=*/true);
  // The first flag is the read state. g5 has no entry, which makes it the message gone from the
  // server.
  p_->server_flags = {{"g1", {true, false, 0}},  {"g2", {true, false, 0}}, {"g3", {true, false, 0}},
                      {"g4", {false, false, 0}}, {"g6", {true, false, 0}}, {"g7", {false, false, 0}}};
  rec_->maybeVerifyUnreadSweep(WithClock(Context(), clock_), p_);

  ASSERT_EQ(p_->flag_requests.size(), 1u);
  std::vector<std::string> asked = p_->flag_requests[0];
  std::sort(asked.begin(), asked.end());
  // g2 is asked for although its queued change will win: the queue is respected when the answer is
  // applied, not when candidates are chosen. g6 is left out because of its folder and g7 because
  // it is already read here.
  EXPECT_EQ(asked, (std::vector<std::string>{"g1", "g2", "g3", "g4", "g5"}));
  auto read = [&](const std::string& id) { return Count("SELECT is_read FROM emails WHERE id = ?", {id}); };
  EXPECT_EQ(read("read-on-server"), 1);
  EXPECT_EQ(read("read-on-server-label"), 1);
  EXPECT_EQ(read("seen-queued"), 0) << "a queued seen change wins";
  EXPECT_EQ(read("flag-queued"), 1) << "a flagged change does not hold the read state";
  EXPECT_EQ(read("unread-on-server"), 0);
  EXPECT_EQ(read("gone-from-server"), 0);
  EXPECT_EQ(read("in-trash"), 0) << "not a candidate";
  EXPECT_EQ(read("read-here-unread-there"), 1) << "the sweep never marks anything unread";

  // Rate limited to one sweep per 2 min, unless a group sync asks.
  struct Step {
    Duration advance;
    bool asap;
    size_t requests_after;
  } steps[] = {
      {std::chrono::seconds(60), false, 1},
      {std::chrono::seconds(1), true, 2},
      {std::chrono::seconds(119), false, 2},
      {std::chrono::seconds(1), false, 3},
  };
  for (const Step& st : steps) {
    clock_.Advance(st.advance);
    if (st.asap) rec_->sweepASAP = true;
    rec_->maybeVerifyUnreadSweep(WithClock(Context(), clock_), p_);
    EXPECT_EQ(p_->flag_requests.size(), st.requests_after);
    // The request is used up by the sweep it triggers, so it cannot also exempt the following one
    // from the limit.
    EXPECT_FALSE(rec_->sweepASAP);
  }
}

TEST_F(RepairTest, UncategorizedSweepFilesResolvedRowsWithItsPacing) {
  db::Folder inbox = AddFolder("INBOX", "inbox", std::nullopt, std::nullopt);
  std::vector<std::string> ids;
  for (int i = 1; i <= 120; ++i) {
    std::string id = "u" + std::to_string(i);
    Row(id, inbox, "g" + std::to_string(i), false);
    ASSERT_OK(db_->Exec("UPDATE emails SET thread_id = ? WHERE id = ?", {"t" + std::to_string(i % 7), id}));
    ids.push_back(id);
  }
  // Shifts the later ids by one position: u10 stays at 10, u11 moves to 12, u49 to 50 and u99 to
  // 100. The positions used below follow from this, and they show that a row that no longer exists
  // still counts towards the pacing.
  ids.insert(ids.begin() + 10, "missing-row");  // examined, counted, skipped
  std::vector<std::string> unified;
  int candidate_calls = 0;
  SessionHooks hooks;
  hooks.UncategorizedTabRowIDs = [&](int64_t, int64_t limit) -> Result<std::vector<std::string>> {
    EXPECT_EQ(limit, 300);
    if (candidate_calls++ > 0) return std::vector<std::string>{};  // the later sweeps find nothing left
    return ids;
  };
  // Rows at positions 50 and 51 (u49, u50) resolve to no tab; position 100
  // (u99) is filed.
  int contexts = 0;
  hooks.categorizeContext = [&]() -> Result<TabResolver> {
    ++contexts;
    return TabResolver([](const db::EmailDB& row, const db::Folder&) {
      // An empty string means that no tab claims the row; it then keeps its NULL split_inbox_id.
      return row.ID == "u49" || row.ID == "u50" ? std::string() : std::string("tab-news");
    });
  };
  hooks.unifyThreadSplitInboxBatch = [&](const std::vector<std::string>& threads) {
    // Overwrites and does not append, so finding 118 entries at the end means that one call
    // received them all.
    unified = threads;
    return Error();
  };
  auto rec = NewReconciler(hooks);
  int pauses =
      RunWithPauses([&](const Context& ctx) { rec->maybeHealUncategorizedRows(ctx); }, std::chrono::milliseconds(50));
  EXPECT_EQ(pauses, 1) << "a pause follows a filed row at every 50th position with ids left; u49 filed nothing";
  // 120 real rows less the two that resolve to no tab.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE split_inbox_id = 'tab-news'"), 118);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE split_inbox_id IS NULL"), 2);
  // One entry per filed row, repeats included: the rows share just seven thread ids.
  EXPECT_EQ(unified.size(), 118u);
  EXPECT_EQ(contexts, 1) << "the tab walk is loaded once per sweep";

  clock_.Advance(std::chrono::minutes(9));
  rec->maybeHealUncategorizedRows(WithClock(Context(), clock_));
  EXPECT_EQ(candidate_calls, 1) << "once per 10 min";
  clock_.Advance(std::chrono::minutes(1));
  rec->maybeHealUncategorizedRows(WithClock(Context(), clock_));
  EXPECT_EQ(candidate_calls, 2);
}

TEST_F(RepairTest, QuietBackfillWidensOneStepPer20Minutes) {
  ASSERT_OK(db_->Exec("UPDATE accounts SET history_window_days = 90 WHERE id = ?", {account_.ID}));
  std::vector<int64_t> steps;
  bool in_flight = false;
  SessionHooks hooks;
  hooks.extendInFlight = [&] { return in_flight; };
  hooks.ExtendInitialSync = [&](const Context&, int64_t days) {
    steps.push_back(days);
    // The hook stores the new window itself, since the next step is worked out from the stored
    // value: 90 leads to 180 and 180 to 365. Without the update the same step would come again.
    return db_->Exec("UPDATE accounts SET history_window_days = ? WHERE id = ?", {days, account_.ID})
               ? Error()
               : Error::New("write failed");
  };
  auto rec = NewReconciler(hooks);
  auto check = [&](Duration advance, std::vector<int64_t> want) {
    clock_.Advance(advance);
    rec->maybeQuietBackfill(WithClock(Context(), clock_));
    // The extension runs apart from the call that starts it. Waiting for it here makes it valid to
    // read steps and the active flag next.
    rec->JoinQuietBackfill();
    EXPECT_FALSE(rec->quietBackfillActive);
    EXPECT_EQ(steps, want);
  };
  check({}, {});  // the first call starts the clock
  check(std::chrono::minutes(19), {});
  check(std::chrono::minutes(1), {180});
  in_flight = true;
  // The 20 minutes are up but the step is held back. One minute later it runs, so the due time was
  // kept.
  check(std::chrono::minutes(20), {180});  // a seed or extension runs: wait
  in_flight = false;
  check(std::chrono::minutes(1), {180, 365});  // a wait does not restart the 20 min
  check(std::chrono::hours(1), {180, 365});    // at 365 days nothing more happens

  for (bool cloud : {true, false}) {
    SCOPED_TRACE(cloud ? "cloud mode" : "service owns backfill");
    // A 30-day window leaves room to widen, so an empty list of steps can be put down to the
    // blocker being tested and not to a finished backfill.
    ASSERT_OK(db_->Exec("UPDATE accounts SET history_window_days = 30, cloud_mode = ? WHERE id = ?",
                        {cloud ? 1 : 0, account_.ID}));
    steps.clear();
    rec = NewReconciler(hooks);
    // Each round has one blocker: first cloud mode with the ownership flag on, then cloud mode off
    // with the flag off. Either is enough to stop the backfill.
    rec->OwnsHistoryBackfill = !cloud;
    check({}, {});
    check(std::chrono::hours(2), {});
  }
}

// ---- The reconcile walk.

class WalkTest : public RepairTest {
 protected:
  void SetUp() override {
    RepairTest::SetUp();
    AddFolder("INBOX", "inbox", std::nullopt, std::nullopt);
    // The repairs ran already; the change feed has no cursor, so every pass
    // walks the folders.
    rec_->labelReapHealed = rec_->spamTrashLatchHealed = true;
    // Each folder state asked for moves the clock by ten seconds, which makes the time budget of a
    // walk a matter of counting folders.
    p_->clock = &clock_;
    p_->state_cost = std::chrono::seconds(10);
  }
  std::vector<std::string> Walk(bool label_only = false) {
    // A walk stores a cursor as it ends, so without clearing it the next call would go to the
    // change feed and visit no folder.
    EXPECT_OK(db::SetGmailHistoryCursor(*db_, account_.ID, ""));
    p_->state_order.clear();
    rec_->labelOnlyFullPass = label_only;
    EXPECT_OK(rec_->reconcileAll(WithClock(Context(), clock_), p_));
    return p_->state_order;
  }
};

TEST_F(WalkTest, NonInboxFoldersGet45SecondsAndTheRotationGoesOn) {
  std::vector<std::string> others;
  for (int i = 1; i <= 30; ++i) {
    // Two digits with a leading zero, so sorting by name gives the same order as creation.
    char name[8];
    std::snprintf(name, sizeof name, "F%02d", i);
    others.push_back(name);
    AddFolder(name, "custom", std::nullopt, std::nullopt);
  }
  AddFolder("Spam", "spam", std::nullopt, std::nullopt);  // never walked
  // The expected visits of one pass: the inbox first, then n folders from position from, wrapping
  // round at the end of the list.
  auto slice = [&](size_t from, size_t n) {
    std::vector<std::string> out = {"INBOX"};
    for (size_t i = 0; i < n; ++i) out.push_back(others[(from + i) % others.size()]);
    return out;
  };
  // Ten seconds a folder: the sixth would start 50 s after the first.
  EXPECT_EQ(Walk(), slice(0, 5));
  EXPECT_EQ(rec_->reconcileCursor, 5u);
  EXPECT_EQ(Walk(), slice(5, 5));
  // Two passes have run and four follow; six times five folders is 30, which brings the rotation
  // back to its start.
  for (int pass = 0; pass < 4; ++pass) Walk();
  EXPECT_EQ(rec_->reconcileCursor, 0u) << "30 folders, five per pass: round after six passes";
  EXPECT_EQ(Walk(), slice(0, 5));
}

TEST_F(WalkTest, ALabelOnlyPassSkipsSystemFoldersWithoutAdvancingTheRotation) {
  AddFolder("IMPORTANT", "important", std::nullopt, std::nullopt);
  AddFolder("Receipts", "custom", std::nullopt, std::nullopt);
  AddFolder("STARRED", "starred", std::nullopt, std::nullopt);
  AddFolder("Travel", "custom", std::nullopt, std::nullopt);
  // Cheap enough that the time budget is never reached, so a folder left out was left out by the
  // rule and not for lack of time.
  p_->state_cost = std::chrono::seconds(1);
  EXPECT_EQ(Walk(/*label_only=*/true), (std::vector<std::string>{"Receipts", "Travel"}));
  // The rotation moves by the folders started, not by those passed over. The next pass therefore
  // begins at the third of IMPORTANT, Receipts, STARRED and Travel, which is the order checked
  // below.
  EXPECT_EQ(rec_->reconcileCursor, 2u) << "two of four started";
  // The restriction holds for one pass and is cleared by it, so the following walk covers the
  // system folders again.
  EXPECT_FALSE(rec_->labelOnlyFullPass);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"INBOX", "STARRED", "Travel", "IMPORTANT", "Receipts"}));
}

}  // namespace
}  // namespace kestiva::services::sync::folders
