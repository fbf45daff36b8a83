// Seeding, deepening and onboarding against a scripted provider: the
// windows and caps per folder type, the retry schedule, the UID walk, and
// the one-seed-per-account rule with its cancel paths.
#include "core/services/sync/history/history.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/db/accounts/folders.h"
#include "core/db/accounts/wipes.h"
#include "core/db/messages/emails.h"
#include "core/services/sync/account_hooks.h"
#include "core/services/sync/fixture_test.h"
#include "core/services/sync/history/scripted_provider_test.h"

namespace kestiva::services::sync::history {
namespace {

using namespace std::chrono_literals;
using sync::testing::SyncServiceTest;
using testing::PipelinedProvider;
using testing::RangedProvider;
using testing::ScriptedFolder;
using testing::ScriptedProvider;

// The bracketed UNAVAILABLE marker makes this error count as transient, so each queued copy costs
// the retry helpers one attempt and, unless it was the last one, one wait.
const Error kUnavailable = Error::New("NO [UNAVAILABLE] Server busy");

// Records the waits instead of sleeping; a wait fails once ctx has ended.
struct Waits {
  // Held through a shared pointer because the sleeper is copied into the service and the helpers:
  // every copy has to append to the one list the test reads afterwards.
  std::shared_ptr<std::vector<Duration>> seen = std::make_shared<std::vector<Duration>>();
  Sleeper sleeper() const {
    return [seen = seen](const Context& ctx, Duration d) {
      seen->push_back(d);
      return !ctx.Done();
    };
  }
};

// Read anew at each call, so mail dated a moment earlier is slightly older than the same day count
// taken later. The tests therefore round days or keep messages well off the window's edge.
TimePoint Now() { return RealClock().Now(); }

// `n` messages with UIDs from `first`, the newest now and one every `spacing_days` back.
ScriptedFolder Folder(const std::string& name, int64_t n, double spacing_days = 0.01, int64_t first = 1) {
  ScriptedFolder f{name, {}};
  // UID order and date order agree: with n = 3 and a spacing of one day, UIDs first, first+1 and
  // first+2 are 2, 1 and 0 days old. The "newest by UID" checks depend on this.
  for (int64_t i = 0; i < n; ++i) {
    // Fractional days are turned into the clock's own unit. The number of messages inside a window
    // follows from the spacing: at 0.07 days, 30 days hold those with i * 0.07 < 30, so i from 0
    // to 428, which is 429 messages.
    auto back = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double, std::ratio<86400>>(spacing_days * static_cast<double>(n - 1 - i)));
    f.mail[first + i] = Now() - back;
  }
  return f;
}

// The classifier decides whether a failure is worth another try, so a permanent error taken for a
// transient one would waste the whole schedule. The lower-case "unavailable" row pins that the
// marker is matched with its case.
TEST(SeedPlanTest, TransientMarkers) {
  struct Case {
    const char* text;
    bool transient;
  };
  const Case cases[] = {
      {"NO [UNAVAILABLE] try later", true},
      {"NO [LIMIT] too many", true},
      {"BAD [SERVERBUG] oops", true},
      {"NO [INUSE] mailbox locked", true},
      {"Server Busy", true},
      {"Too many simultaneous connections", true},
      {"NO [NONEXISTENT] Mailbox doesn't exist", false},
      {"unavailable", false},  // case counts
  };
  for (const Case& c : cases) EXPECT_EQ(isTransientIMAPError(Error::New(c.text)), c.transient) << c.text;
  // An empty Error stands for success and must not look like something to retry.
  EXPECT_FALSE(isTransientIMAPError(Error()));
}

// The same folder type gets different limits in three modes: a first sync, an extension with a
// window, and a window of 0. For spam the window is the smaller of the request and 30, so 90
// becomes 30 while 10 stays 10.
TEST(SeedPlanTest, WindowAndCapByFolderTypeAndMode) {
  struct Case {
    const char* type;
    int window;
    bool first;
    int days, cap;
  };
  const Case cases[] = {
      // A first sync lists the inbox and own folders for a year whatever the window.
      {"inbox", 30, true, 365, 1000},
      {"custom", 30, true, 365, 1000},
      {"sent", 30, true, 30, 10000},
      // Extensions take the window itself, spam at most 30 days.
      {"inbox", 90, false, 90, 10000},
      {"sent", 365, false, 365, 10000},
      {"spam", 90, false, 30, 1000},
      {"junk", 10, false, 10, 1000},
      {"archive", 3650, false, 3650, 10000},
      // Re-inclusion of one folder (no window): the base values.
      {"inbox", 0, false, 30, 200},
      {"sent", 0, false, 90, 500},
      {"archive", 0, false, 30, 50},
  };
  for (const Case& c : cases) {
    // Days and cap are checked apart because they move independently: an inbox goes from 365 days
    // and 1,000 messages on a first sync to 90 days and 10,000 when extended to 90.
    WindowCap wc = seedWindowAndCap(c.type, c.window, c.first);
    EXPECT_EQ(wc.days, c.days) << c.type << " " << c.window << " " << c.first;
    EXPECT_EQ(wc.cap, c.cap) << c.type << " " << c.window << " " << c.first;
  }
}

// Three separate reasons leave a folder out: its own exclusion flag or type, the caller's wish to
// skip trash and spam, and the first-sync flag. Sent and Trash each appear twice so that just the
// deciding flag differs between the rows.
TEST(SeedPlanTest, SkippedFoldersAndOrder) {
  auto f = [](const char* name, const char* type, bool excluded = false) {
    db::Folder x;
    x.RemoteName = name;
    x.FolderType = type;
    x.IsExcluded = excluded;
    return x;
  };
  struct Case {
    db::Folder folder;
    // The two flags are inputs to the call; the last field is the expected answer.
    bool skip_trash_spam, first, skipped;
  };
  const Case cases[] = {
      {f("INBOX", "inbox"), false, true, false},
      {f("Work", "custom", true), false, false, true},
      {f("[Gmail]/All Mail", "all_mail"), false, false, true},
      {f("[Gmail]/Starred", "starred"), false, false, true},
      {f("Sent", "sent"), false, true, true},
      {f("Sent", "sent"), false, false, false},
      {f("Trash", "trash"), true, false, true},
      {f("Trash", "trash"), false, false, false},
      {f("Archive", "archive"), false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seedSkipsFolder(c.folder, c.skip_trash_spam, c.first), c.skipped)
        << c.folder.RemoteName << " first=" << c.first;
  }
  // The input is scrambled on purpose: the inbox comes last and the custom folders surround Sent.
  // The order matters because folders are seeded one after another, so the inbox fills first.
  auto order = seedOrder({f("A", "custom"), f("Sent", "sent"), f("B", "custom"), f("INBOX", "inbox")});
  std::vector<std::string> names;
  for (const auto& x : order) names.push_back(x.RemoteName);
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent", "A", "B"}));
}

TEST(SeedPlanTest, DeepenStepsAndBudgets) {
  // Starts with the base width and feeds each result back in, as the walk does over empty UID
  // ranges: the width doubles until 1,000 stops it, so 800 gives 1,000 and not 1,600.
  std::vector<int> steps{200};
  for (int i = 0; i < 5; ++i) steps.push_back(nextDeepenStep(steps.back(), false));
  EXPECT_EQ(steps, (std::vector<int>{200, 400, 800, 1000, 1000, 1000}));
  // A true second argument means the last range held mail. The width falls back to 200 at once,
  // however wide it had grown, so that dense mail is not fetched in huge ranges.
  EXPECT_EQ(nextDeepenStep(1000, true), 200);
  // Passing true halves both limits, the number of range fetches and the number of messages.
  EXPECT_EQ(deepenBudgets(true).rangeFetches, 60);
  EXPECT_EQ(deepenBudgets(true).messages, 5000);
  EXPECT_EQ(deepenBudgets(false).rangeFetches, 120);
  EXPECT_EQ(deepenBudgets(false).messages, 10000);
}

TEST(SeedPlanTest, InitResultLeavesOutAnEmptyTruncatedList) {
  // The positional values are the folder count, the email count and the list of cut folders. With
  // the list empty, its key must be missing from the JSON altogether and not appear as [].
  InitResult r{3, 12, {}};
  EXPECT_EQ(ToJSON(r).dump(), R"({"folder_count":3,"email_count":12})");
  r.TruncatedFolders = {"Archive"};
  EXPECT_EQ(ToJSON(r).dump(), R"({"folder_count":3,"email_count":12,"truncated_folders":["Archive"]})");
}

// A transient error is retried after 1, 3 and 10 seconds, and any other error ends the call on the
// first attempt. There is one wait fewer than there are attempts, since nothing is waited for
// after the last failure.
TEST(SeedRetryTest, ListingScheduleAndGivingUp) {
  struct Case {
    std::string name;
    std::vector<Error> errors;
    int attempts;
    std::vector<Duration> waits;
    std::string err;  // part of the final error; empty: success
  };
  const Case cases[] = {
      {"four transient failures",
       {kUnavailable, kUnavailable, kUnavailable, kUnavailable},
       4,
       {1s, 3s, 10s},
       "exhausted 4 retries: NO [UNAVAILABLE]"},
      {"recovers on the third try", {kUnavailable, kUnavailable}, 3, {1s, 3s}, ""},
      {"missing mailbox is final", {Error::New("NO [NONEXISTENT] Unknown Mailbox")}, 1, {}, "NONEXISTENT"},
  };
  for (const Case& c : cases) {
    // A new provider per case, because errors left in a queue would otherwise leak into the next
    // case.
    auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{Folder("INBOX", 3)});
    // Queued errors are used up in order, one per listing; once the queue is empty the listing
    // succeeds. Two errors therefore mean success on the third attempt.
    for (const auto& e : c.errors) p->Queue("list", e);
    Waits waits;
    auto r = seedFolderListRecentLimitedWithRetry(Context(), p, "INBOX", 30, 0, 1, waits.sleeper());
    EXPECT_EQ(r.attempts, c.attempts) << c.name;
    EXPECT_EQ(*waits.seen, c.waits) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
      EXPECT_EQ(r.value.size(), 3u) << c.name;
    } else {
      EXPECT_NE(r.err.Message().find(c.err), std::string::npos) << c.name << ": " << r.err.Message();
    }
  }
}

// Ending the context during a wait must stop the retries and report the cancellation, not the
// server error that led to the wait.
TEST(SeedRetryTest, CancelDuringWaitEndsAtOnce) {
  auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{Folder("INBOX", 3)});
  // Enough errors for the full schedule, so if the helper went on after the cancel the attempt
  // count would show it.
  for (int i = 0; i < 4; ++i) p->Queue("count", kUnavailable);
  auto [ctx, cancel] = WithCancel(Context());
  // This sleeper does both things a real interrupted wait does: the context ends and the wait
  // reports false. The failed first attempt is the one attempt counted.
  auto r = estimateFolderCountRecentWithRetry(ctx, p, "INBOX", 30, 1, [&](const Context&, Duration) {
    cancel();
    return false;
  });
  EXPECT_EQ(r.attempts, 1);
  EXPECT_TRUE(Is(r.err, kErrCanceled)) << r.err.Message();
}

// Chunks fail independently: a chunk given up for good does not discard the ones before it or stop
// the ones after it, yet its error still reaches the caller along with the partial result.
TEST(SeedRetryTest, FetchGoesInChunksOf200AndKeepsLaterChunks) {
  auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{Folder("INBOX", 450)});
  std::vector<std::string> ids;
  // Message ids join the folder's UID validity, 7 for the scripted provider, and the UID.
  for (int i = 1; i <= 450; ++i) ids.push_back("7:" + std::to_string(i));
  // An empty error lets one call through. It is queued first so that the failure lands on the
  // second chunk.
  p->Queue("fetch", {});
  p->Queue("fetch", Error::New("NO [NONEXISTENT] gone"));  // the second chunk fails for good
  Waits waits;
  auto r = seedFolderFetchWithRetry(Context(), p, "INBOX", ids, 1, waits.sleeper());
  EXPECT_EQ(p->FetchSizes(), (std::vector<size_t>{200, 200, 50}));
  // 200 from the first chunk and 50 from the third; the 200 of the failed chunk are missing.
  EXPECT_EQ(r.value.size(), 250u) << "the chunks around the failed one are kept";
  // Attempts are added up over the chunks: one each for the three, because a final error is not
  // tried again.
  EXPECT_EQ(r.attempts, 3);
  EXPECT_NE(r.err.Message().find("NONEXISTENT"), std::string::npos);
  // No wait is expected, since NONEXISTENT is not a transient marker.
  EXPECT_TRUE(waits.seen->empty());
}

// When a fetch drops the connection, the page is split in half and each half tried again, until
// the bad message stands alone and can be left out. With 7:23 bad, the other 49 of the 50 still
// arrive.
TEST(ExtendFetchTest, MessagesThatDropTheConnectionAreSkippedByHalving) {
  struct Case {
    std::string name;
    // A fetch that includes any of these ids fails as if the connection had dropped.
    std::set<std::string> poison;
    size_t fetched;
    // The fetched count is compared just for pages that succeed, so its value in the failing row
    // has no effect.
    bool failed;
  };
  // The range includes both ends: ids(10, 16) gives seven bad messages, past the limit of five,
  // which turns the skipping into an error for the page.
  auto ids = [](int from, int to) {
    std::set<std::string> out;
    for (int i = from; i <= to; ++i) out.insert("7:" + std::to_string(i));
    return out;
  };
  const Case cases[] = {
      {"one bad message", {"7:23"}, 49, false},
      {"two bad neighbours", {"7:1", "7:2"}, 48, false},
      {"the last one", {"7:50"}, 49, false},
      {"more than five bad messages end the page", ids(10, 16), 0, true},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{Folder("Archive", 50)});
    p->Poison(c.poison);
    std::vector<std::string> page;
    for (int i = 1; i <= 50; ++i) page.push_back("7:" + std::to_string(i));
    // The sleeper returns true at once, so retries go on without delay and the context is never
    // taken as ended.
    auto r = extendFetchPage(Context(), p, "Archive", 1, page, [](const Context&, Duration) { return true; });
    EXPECT_EQ(r.err.ok(), !c.failed) << c.name << ": " << r.err.Message();
    if (!c.failed) {
      EXPECT_EQ(r.value.size(), c.fetched) << c.name;
      // The right number alone could hide a swap of a good message for a bad one, so each returned
      // id is checked against the bad set.
      for (const auto& m : r.value) EXPECT_EQ(c.poison.count(m.MessageID), 0u) << c.name;
    }
  }
}

// The counter travels in the context, so code deep in a pass can report progress without a further
// parameter. Zero and negative amounts are ignored, and a context without a counter makes the call
// do nothing, leaving 5 here.
TEST(FirstPassProgressTest, CountsOnlyWhenTheContextCarriesACounter) {
  auto counter = std::make_shared<std::atomic<int64_t>>(0);
  Context ctx = WithFirstPassProgress(Context(), counter);
  noteFirstPassProgress(ctx, 5);
  noteFirstPassProgress(ctx, 0);
  noteFirstPassProgress(ctx, -3);
  noteFirstPassProgress(Context(), 7);
  EXPECT_EQ(counter->load(), 5);
}

// ---- With a store and a sync service --------------------------------------------

class HistoryTest : public SyncServiceTest {
 protected:
  void SetUp() override {
    // The base fixture has to run first, because the history service is built on the sync service
    // it creates.
    SyncServiceTest::SetUp();
    hist_ = std::make_unique<HistoryService>(*svc_);
    // Retry waits and pacing pauses are recorded and cost no time, which lets the tests check
    // schedules of many seconds at once.
    hist_->seedSleeper = waits_.sleeper();
  }
  void TearDown() override {
    // Destroyed before the base fixture takes down the sync service that this object was built on.
    hist_.reset();
    SyncServiceTest::TearDown();
  }
  // Folder rows for the provider's folders, by name.
  std::map<std::string, db::Folder> Bootstrap(const std::shared_ptr<ScriptedProvider>& p, int64_t account) {
    // Runs the same two steps as onboarding, listing the server's folders and writing rows for
    // them, but on a provider the test keeps. Seeding needs these rows, since it walks stored
    // folders and not the server's list.
    auto acc = db::GetAccount(db(), account);
    EXPECT_OK(acc);
    auto listed = p->ListFolders(Context());
    EXPECT_OK(listed);
    auto rows = hist_->bootstrapFolders(*acc, *listed);
    EXPECT_OK(rows);
    std::map<std::string, db::Folder> out;
    for (auto& f : *rows) out[f.RemoteName] = f;
    return out;
  }
  // Reads the store at each call. Tests that seed twice must pass fresh rows the second time,
  // because the first seed wrote the floor, the window and the cursor that the second starts from.
  std::vector<db::Folder> Rows(int64_t account) {
    auto r = db::ListFoldersByAccount(db(), account);
    EXPECT_OK(r);
    return *r;
  }
  db::Folder FolderRow(int64_t account, const std::string& name) {
    auto r = db::GetFolderByRemoteName(db(), account, name);
    EXPECT_OK(r);
    return *r;
  }
  int64_t Stored(int64_t folder) { return Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {folder}); }
  // Days between now and a listing's start, rounded.
  static int DaysBack(TimePoint since) {
    // Rounding absorbs the moments between the listing and this call: a start 30.0001 days back
    // still counts as 30.
    return static_cast<int>(std::llround(std::chrono::duration<double>(Now() - since).count() / 86400.0));
  }

  Waits waits_;
  std::unique_ptr<HistoryService> hist_;
};

TEST_F(HistoryTest, FirstSyncListsInboxAndOwnFoldersForAYearAndKeepsTheNewest) {
  // At the default spacing 1,500 messages span about 15 days, so all of them lie within the year
  // and it is the cap of 1,000 that decides what the inbox keeps.
  auto p = std::make_shared<ScriptedProvider>(
      std::vector<ScriptedFolder>{Folder("INBOX", 1500), Folder("Sent", 40), Folder("Drafts", 2), Folder("Trash", 5),
                                  Folder("Junk", 5), Folder("Archive", 5), Folder("Work", 30)});
  Bootstrap(p, account_);
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(account_), 30, true, true);
  ASSERT_FALSE(out.err) << out.err.Message();

  std::map<std::string, int> listed;
  // The map keeps one entry per folder and loses the order, which is why the inbox's first place
  // is checked on the raw list below.
  for (const auto& l : p->Lists()) listed[l.folder] = DaysBack(l.since);
  EXPECT_EQ(listed, (std::map<std::string, int>{{"INBOX", 365}, {"Work", 365}}))
      << "Sent, Drafts, Trash, Junk and Archive are not listed by a first sync";
  EXPECT_EQ(p->Lists()[0].folder, "INBOX") << "the inbox goes first";

  // The 1,000 kept of UIDs 1 to 1500 are 501 to 1500.
  EXPECT_EQ(Stored(FolderRow(account_, "INBOX").ID), 1000);
  EXPECT_EQ(Count("SELECT MIN(uid) FROM emails WHERE folder_id = ?", {FolderRow(account_, "INBOX").ID}), 501)
      << "the newest 1,000 by UID";
  EXPECT_EQ(Stored(FolderRow(account_, "Work").ID), 30);
  // 1,000 from the inbox and 30 from Work.
  EXPECT_EQ(out.stored, 1030);
  EXPECT_TRUE(out.truncated.empty()) << "a first sync's inbox is not reported as cut";
  db::Folder inbox = FolderRow(account_, "INBOX");
  // The cursor for new mail stands at the newest UID, although the 500 oldest messages were not
  // fetched. Those belong to history and not to the new-mail sync.
  EXPECT_EQ(inbox.LastUID.value_or(0), 1500);
  EXPECT_EQ(inbox.SeedWindowDays, 0) << "a first sync records no folder windows";
}

// The hub's first pass: the window holds for every folder, the inbox no
// deeper than the others, and only trash and spam may be left out.
TEST_F(HistoryTest, FirstSyncOverEveryFolderListsEachForTheWindow) {
  // The spacings put the window's edge between two messages: 30 days hold 429 at 0.07 days apart,
  // and 24 at 1.3 days apart (0 to 23, since 23 * 1.3 = 29.9).
  auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{
      Folder("INBOX", 1500, 0.07), Folder("Sent", 40, 1.3), Folder("Trash", 5), Folder("Archive", 5),
      Folder("Work", 30), Folder("[Gmail]/All Mail", 5)});
  Bootstrap(p, account_);
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  // The last argument asks for every folder. With it the first sync no longer leaves out Sent and
  // Archive, and the inbox's window drops from a year to the 30 days asked for.
  SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(account_), 30, true, true, true);
  ASSERT_FALSE(out.err) << out.err.Message();

  std::map<std::string, int> listed;
  for (const auto& l : p->Lists()) listed[l.folder] = DaysBack(l.since);
  EXPECT_EQ(listed, (std::map<std::string, int>{{"INBOX", 30}, {"Sent", 30}, {"Archive", 30}, {"Work", 30}}))
      << "trash left out as asked, the all-mail folder always";
  EXPECT_EQ(Stored(FolderRow(account_, "INBOX").ID), 429) << "the inbox's last 30 days, not its year";
  EXPECT_EQ(Stored(FolderRow(account_, "Sent").ID), 24);
  EXPECT_EQ(Stored(FolderRow(account_, "Archive").ID), 5);
  EXPECT_EQ(out.stored, 429 + 24 + 5 + 30);
}

// A first sync fetches its next batch while it stores one; a store that
// fails still ends the folder there, and the other folders go on.
TEST_F(HistoryTest, FirstSyncBatchThatCannotBeStoredEndsOnlyItsFolder) {
  auto p = std::make_shared<ScriptedProvider>(
      std::vector<ScriptedFolder>{Folder("INBOX", 1500), Folder("Work", 30, 0.01, 5001)});
  Bootstrap(p, account_);
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  // Refuses a single row. UID 1400 exists in the inbox alone, because Work's UIDs start at 5001,
  // so the failure can touch just one of the two folders.
  ASSERT_OK(db().Exec(
      "CREATE TRIGGER refuse_one BEFORE INSERT ON emails WHEN NEW.uid = 1400 BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END"));
  SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(account_), 30, true, true);
  // The folder's failure is reported for the whole run even though Work was stored, so a caller
  // has to look at the error and the stored count together.
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("refused"), std::string::npos) << out.err.Message();
  db::Folder inbox = FolderRow(account_, "INBOX");
  EXPECT_EQ(Stored(inbox.ID), 0) << "neither the refused batch nor the one fetched ahead of it";
  // The cursor must not move past mail that was never stored, or the gap beneath it would look as
  // if it had been synced.
  EXPECT_EQ(inbox.LastUID.value_or(0), 0);
  EXPECT_EQ(Stored(FolderRow(account_, "Work").ID), 30);
  EXPECT_EQ(out.stored, 30);
  // Fetching ahead overlaps with storing, never with another fetch, because both batches use the
  // same connection.
  EXPECT_EQ(p->MaxInFlight(), 1) << "one fetch at a time on the connection";
}

// A provider that cannot fetch by UID range is extended by listing the whole window and taking the
// newest up to the cap. The inbox holds 10,050 messages over about 50 days, all within the 90, so
// the cap of 10,000 leaves 50 behind.
TEST_F(HistoryTest, ExtensionWithoutRangesListsTheWindowAndNeverMarksCutFoldersCovered) {
  auto p = std::make_shared<ScriptedProvider>(
      std::vector<ScriptedFolder>{Folder("INBOX", 10050, 0.005), Folder("Sent", 20), Folder("Junk", 5),
                                  Folder("Trash", 5), Folder("Archive", 5), Folder("[Gmail]/All Mail", 5)});
  Bootstrap(p, account_);
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  // Drops what the bootstrap emitted, so that the progress checks below see this pass alone.
  emitter_->Clear();
  SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(account_), 90, false, false);
  ASSERT_FALSE(out.err) << out.err.Message();

  std::map<std::string, int> listed;
  for (const auto& l : p->Lists()) listed[l.folder] = DaysBack(l.since);
  EXPECT_EQ(listed,
            (std::map<std::string, int>{{"INBOX", 90}, {"Sent", 90}, {"Junk", 30}, {"Trash", 90}, {"Archive", 90}}))
      << "spam at most 30 days; the all-mail view never";
  EXPECT_EQ(out.truncated, std::vector<std::string>{"INBOX"});
  EXPECT_EQ(Stored(FolderRow(account_, "INBOX").ID), 10000);
  // A cut folder keeps a recorded window of 0. Recording 90 would claim days whose mail is
  // missing.
  EXPECT_EQ(FolderRow(account_, "INBOX").SeedWindowDays, 0) << "50 messages of the window were never stored";
  EXPECT_EQ(FolderRow(account_, "Sent").SeedWindowDays, 90);
  // The recorded window is the one asked for, although spam was listed for just 30 days of it.
  EXPECT_EQ(FolderRow(account_, "Junk").SeedWindowDays, 90);

  auto progress = emitter_->Named("extend:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().payload["folder_name"], "INBOX");
  EXPECT_EQ(progress.back().payload["account_id"], account_);
  // The counter runs over all folders of the pass, so its last value has to equal the outcome's
  // total.
  EXPECT_EQ(progress.back().payload["messages_so_far"], out.stored);
}

// With a provider that fetches by UID range, a wider window continues below the lowest stored UID,
// range by range, until it reaches UID 1.
TEST_F(HistoryTest, DeepeningWalksDownFromTheFloorToTheBottom) {
  // UIDs 1..300 and 2301..2600 with nothing between (an expunged range).
  ScriptedFolder inbox = Folder("INBOX", 300, 1.0, 1);
  for (auto& [uid, t] : Folder("INBOX", 300, 1.0, 2301).mail) inbox.mail[uid] = t - std::chrono::hours(24) * 0;
  // The older block is older.
  for (auto& [uid, t] : inbox.mail) {
    // Dates the lower block 400 to 699 days back, against 0 to 299 for the upper one. A 100-day
    // seed thus sees nothing of it, while a 3,650-day window covers both.
    if (uid <= 300) t -= std::chrono::hours(24) * 400;
  }
  auto p = std::make_shared<RangedProvider>(std::vector<ScriptedFolder>{inbox});
  Bootstrap(p, account_);
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  // The newest 100 are local already.
  ASSERT_FALSE(hist_->seedFolders(Context(), p, *acc, Rows(account_), 100, false, false).err);
  db::Folder row = FolderRow(account_, "INBOX");
  ASSERT_EQ(row.SeedWindowDays, 100);
  int64_t before = Stored(row.ID);
  ASSERT_GT(before, 0);

  // Rows are read again here, so the walk starts at the floor the first seed stored.
  SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(account_), 3650, false, false);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(Stored(row.ID), 600);
  row = FolderRow(account_, "INBOX");
  // Set because the walk got down to UID 1. After that, no older mail can be missing from this
  // folder.
  EXPECT_TRUE(row.HistoryComplete);
  EXPECT_EQ(row.OldestUID.value_or(0), 1);
  EXPECT_EQ(row.SeedWindowDays, 3650);

  // Across the empty stretch the ranges widen; after mail they shrink back.
  std::vector<uint32_t> widths;
  // Both ends belong to the range, hence the + 1.
  for (auto [lo, hi] : p->Ranges()) widths.push_back(hi - lo + 1);
  ASSERT_GE(widths.size(), 4u);
  // From a floor of 2501, 2301–2500 holds mail and the width stays 200; 2101–2300 is empty, so the
  // next is 400 wide (1701–2100), and after that one 800 (901–1700).
  EXPECT_NE(std::find(widths.begin(), widths.end(), 400u), widths.end());
  EXPECT_NE(std::find(widths.begin(), widths.end(), 800u), widths.end());
}

// Announcing the next range lets the server work while a range is stored;
// it must never change the walk itself, and in dense mail the announced
// range is the one asked next.
TEST_F(HistoryTest, DeepeningAnnouncesTheRangeItAsksNext) {
  // UIDs 1..300, a year older, and 2301..2600.
  ScriptedFolder gapped = Folder("INBOX", 300, 1.0, 1);
  // As in the walk above, the lower block lies outside the first seed's 30 days but inside the
  // 3,650 of the second.
  for (auto& [uid, t] : gapped.mail) t -= std::chrono::hours(24) * 400;
  for (auto& [uid, t] : Folder("INBOX", 300, 1.0, 2301).mail) gapped.mail[uid] = t;
  struct Case {
    const char* name;
    ScriptedFolder folder;
    // True when no UIDs are missing, so every range finds mail and the width never changes.
    bool dense;
  };
  const Case cases[] = {{"dense", Folder("INBOX", 1000, 1.0), true}, {"gap", gapped, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 0 holds the ranges asked of the plain provider, index 1 those asked of the one that is
    // also told the next range. The plain run serves as the reference.
    std::vector<std::pair<uint32_t, uint32_t>> asked[2];
    // Declared outside the loop because the announcements are read after it, and through this
    // type.
    std::shared_ptr<PipelinedProvider> pipelined;
    for (int kind = 0; kind < 2; ++kind) {
      // Each run gets its own account, so both begin with an empty store and their walks can be
      // compared range by range.
      auto acc = db::GetAccount(db(), AddAccount(std::string(c.name) + "-" + std::to_string(kind) + "@example.com"));
      ASSERT_OK(acc);
      std::shared_ptr<RangedProvider> p;
      if (kind == 0) {
        p = std::make_shared<RangedProvider>(std::vector<ScriptedFolder>{c.folder});
      } else {
        pipelined = std::make_shared<PipelinedProvider>(std::vector<ScriptedFolder>{c.folder});
        p = pipelined;
      }
      Bootstrap(p, acc->ID);
      ASSERT_FALSE(hist_->seedFolders(Context(), p, *acc, Rows(acc->ID), 30, false, false).err);
      // Everything up to here belongs to the first seed and is cut off below, leaving the ranges
      // of the deepening alone.
      const size_t before = p->Ranges().size();
      SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(acc->ID), 3650, false, false);
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(Stored(FolderRow(acc->ID, "INBOX").ID), static_cast<int64_t>(c.folder.mail.size()));
      auto all = p->Ranges();
      asked[kind].assign(all.begin() + static_cast<long>(before), all.end());
    }
    EXPECT_EQ(asked[1], asked[0]) << "announcing changes no range of the walk";
    auto announced = pipelined->Announced();
    // One announcement goes with each range asked, including the last.
    ASSERT_EQ(announced.size(), asked[1].size());
    // The pair of zeros says that no further range follows. It cannot be mistaken for a real
    // range, since UIDs start at 1.
    EXPECT_EQ(announced.back(), (std::pair<uint32_t, uint32_t>{0, 0})) << "nothing below the bottom";
    for (size_t i = 0; i + 1 < announced.size(); ++i) {
      EXPECT_GE(announced[i].first, 1u);
      // With 601–800 being fetched, for example, the announced range must end at 600.
      EXPECT_EQ(announced[i].second, asked[1][i].first - 1) << "the next range starts right below this one";
      // With gaps, just the upper end is certain: the next width depends on whether the current
      // range turns out to hold mail, which is not known yet when the announcement is made.
      if (c.dense) { EXPECT_EQ(announced[i], asked[1][i + 1]); }
    }
  }
}

// Under a history ceiling deepening stores nothing older than it, and the
// floor stays above what it left on the server, so a deeper ceiling later
// still walks down to it.
TEST_F(HistoryTest, DeepeningLeavesMailOlderThanTheCeilingOnTheServer) {
  // The ceiling limits how far back mail is downloaded, whatever window is asked for. The three
  // cases end the walk in different ways, and all must leave the same state.
  struct Case {
    const char* name;
    int64_t messages;
    double spacing;  // days between messages
    int64_t kept;    // within 300 days
    int window;
  };
  // Within 300 days lie 429 messages at 0.7 days apart (428 * 0.7 = 299.6) and 43 at 7 days apart
  // (42 * 7 = 294).
  const Case cases[] = {{"walk stops past the window", 1000, 0.7, 429, 300},
                        {"walk reaches UID 1", 100, 7.0, 43, 300},
                        {"window wider than the ceiling", 1000, 0.7, 429, 3650}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<RangedProvider>(std::vector<ScriptedFolder>{Folder("INBOX", c.messages, c.spacing)});
    // Message count and window together make each case's address unique, so no case meets
    // another's rows.
    const int64_t id = AddAccount(std::to_string(c.messages) + "-" + std::to_string(c.window) + "@example.com");
    Bootstrap(p, id);
    auto acc = db::GetAccount(db(), id);
    ASSERT_OK(acc);
    ASSERT_FALSE(hist_->seedFolders(Context(), p, *acc, Rows(id), 30, false, false).err);
    // Set after the first seed, so the ceiling affects the deepening alone.
    ASSERT_OK(db::SetAccountBackfillCeiling(db(), id, 300));
    // Loaded again so that the account row handed to seedFolders carries the new ceiling.
    acc = db::GetAccount(db(), id);
    ASSERT_OK(acc);
    SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(id), c.window, false, false);
    ASSERT_FALSE(out.err) << out.err.Message();
    db::Folder row = FolderRow(id, "INBOX");
    EXPECT_EQ(Stored(row.ID), c.kept);
    // With 429 of 1,000 kept, the floor is UID 572. A floor moved down to mail that was fetched
    // but not stored would make a later walk start beneath it and lose it for good.
    EXPECT_EQ(row.OldestUID.value_or(0), c.messages - c.kept + 1) << "the oldest message kept";
    // This holds in the third case too, where 3,650 was asked for: the recorded window is cut to
    // what the ceiling allowed.
    EXPECT_EQ(row.SeedWindowDays, 300) << "seeded only down to the ceiling";
    EXPECT_FALSE(row.HistoryComplete) << "older mail is still on the server";

    // Zero lifts the ceiling, and the same folder then has to deliver everything that was held
    // back.
    ASSERT_OK(db::SetAccountBackfillCeiling(db(), id, 0));
    acc = db::GetAccount(db(), id);
    ASSERT_OK(acc);
    ASSERT_FALSE(hist_->seedFolders(Context(), p, *acc, Rows(id), 3650, false, false).err);
    row = FolderRow(id, "INBOX");
    EXPECT_EQ(Stored(row.ID), c.messages) << "nothing below the held floor was skipped";
    EXPECT_TRUE(row.HistoryComplete);
  }
}

TEST_F(HistoryTest, AFailedRangeKeepsTheFloorAndTheWindow) {
  auto p = std::make_shared<RangedProvider>(std::vector<ScriptedFolder>{Folder("INBOX", 1000, 1.0)});
  Bootstrap(p, account_);
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  ASSERT_FALSE(hist_->seedFolders(Context(), p, *acc, Rows(account_), 30, false, false).err);
  db::Folder row = FolderRow(account_, "INBOX");
  const int64_t floorBefore = row.OldestUID.value_or(0);
  // A floor at 1 would leave nothing to walk, and the failures queued below would never be
  // reached.
  ASSERT_GT(floorBefore, 1);

  p->Queue("range", {});  // the first range stores
  // Four errors use up the whole schedule for the second range.
  for (int i = 0; i < 4; ++i) p->Queue("range", kUnavailable);
  // Forgets any waits of the first seed, so the comparison covers this walk alone.
  waits_.seen->clear();
  SeedOutcome out = hist_->seedFolders(Context(), p, *acc, Rows(account_), 3650, false, false);
  ASSERT_TRUE(out.err);
  EXPECT_NE(out.err.Message().find("UNAVAILABLE"), std::string::npos);
  EXPECT_EQ(*waits_.seen, (std::vector<Duration>{1s, 3s, 10s})) << "a range is tried four times";
  row = FolderRow(account_, "INBOX");
  // The floor moves with each stored range, so a later walk loses nothing and repeats nothing:
  // from 971 it would now stand at 771.
  EXPECT_EQ(row.OldestUID.value_or(0), floorBefore - 200) << "only the stored range moved the floor";
  EXPECT_EQ(row.SeedWindowDays, 30) << "an unfinished walk does not count as the wider window";
  EXPECT_FALSE(row.HistoryComplete);
}

// A fetched copy of a known message carries a new id, while the store keeps the row with the old
// one. Attachment rows have to refer to the stored id, or they would belong to no message.
TEST_F(HistoryTest, AttachmentRowsGoUnderTheStoredMessage) {
  db::EmailDB stored;
  stored.ID = "stored-1";
  stored.AccountID = account_;
  stored.FolderID = inbox_;
  stored.UID = 42;
  stored.Subject = "Report";
  stored.Timestamp = "2024-01-01T00:00:00Z";
  ASSERT_OK(db::BulkUpsertEmails(db(), {stored}));
  db::EmailDB batch = stored;
  // The same account, folder and UID as the stored message, but with another id.
  batch.ID = "fresh-id";
  batch.AttachmentMetadata =
      R"([{"filename":"a.pdf","mime_type":"application/pdf","size":10,"part_num":"2"},)"
      R"({"filename":"b.png","mime_type":"image/png","size":5,"part_num":"3","content_id":"img1"}])";
  // UID 43 is not in the store and its list is empty, so it must produce no rows.
  db::EmailDB empty = stored;
  empty.UID = 43;
  empty.ID = "e";
  empty.AttachmentMetadata = "[]";
  // Unreadable metadata must neither add rows nor keep the good message of the same batch from
  // getting its two.
  db::EmailDB broken = stored;
  broken.ID = "b";
  broken.AttachmentMetadata = "[{not json";
  mirrorAttachmentsToTable(db(), {batch, empty, broken});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE email_id = 'stored-1'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE email_id <> 'stored-1'"), 0);
  // Two fields at once: the content id is taken over from the JSON, and an encoding the JSON does
  // not mention is stored as NULL, not as an empty string.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE content_id = 'img1' AND encoding IS NULL"), 1);
}

// ---- Onboarding ----------------------------------------------------------------

class OnboardTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    fresh_ = AddAccount("new@example.com");
    // Stands in for connecting to a server. Seeds call it from their own threads, so the shared
    // settings are read under the lock.
    svc_->ProviderFactory = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      std::lock_guard lk(mu_);
      // The folders are copied at this moment. Later changes to folders_, errors_ or hold_ reach
      // the providers made after them, not one that is already running.
      auto p = std::make_unique<ScriptedProvider>(folders_);
      for (const auto& [op, err] : errors_) p->Queue(op, err);
      if (hold_) p->Hold();
      // Just a look-in for the test: ownership goes to the caller in the next statement, and the
      // pointer must not be used once that caller has let the provider go.
      providers_.push_back(p.get());
      return std::unique_ptr<mailprovider::MailProvider>(std::move(p));
    };
  }
  // The provider made by the n-th factory call; it lives while its seed runs.
  ScriptedProvider* Provider(size_t n) {
    std::lock_guard lk(mu_);
    return n < providers_.size() ? providers_[n] : nullptr;
  }
  bool WaitProvider(size_t n) {
    // The factory runs on another thread, so the test polls until the n-th provider exists before
    // it touches it.
    return sync::testing::Eventually([&] { return Provider(n) != nullptr; });
  }

  int64_t fresh_ = 0;
  std::mutex mu_;  // guards hold_, providers_, folders_, errors_
  bool hold_ = false;
  // A first sync leaves Sent out, so it stores 600 + 20 = 620 messages, the total expected in many
  // tests below.
  std::vector<ScriptedFolder> folders_{Folder("INBOX", 600), Folder("Sent", 10), Folder("Work", 20)};
  std::vector<std::pair<std::string, Error>> errors_;  // queued on every new provider
  // The index is the number of the factory call. After BootstrapAccountFolders has used 0, the
  // first seed gets 1. The size doubles as a count of connections made.
  std::vector<ScriptedProvider*> providers_;
};

// One call runs the whole onboarding: folder rows, the first seed, the account's set-up flags, the
// live session and the event that tells the interface.
TEST_F(OnboardTest, InitializeBringsTheAccountUp) {
  auto r = hist_->InitializeAccountSync(fresh_);
  ASSERT_OK(r);
  EXPECT_EQ(r->FolderCount, 3);
  EXPECT_EQ(r->EmailCount, 620);
  auto acc = db::GetAccount(db(), fresh_);
  ASSERT_OK(acc);
  EXPECT_TRUE(acc->SetupCompleted);
  EXPECT_EQ(acc->SetupStep.value_or(""), "completed");
  EXPECT_TRUE(acc->SyncEnabled);
  // The window of the first sync is recorded as the account's history window.
  EXPECT_EQ(acc->HistoryWindowDays, 30);
  EXPECT_NE(svc_->session(fresh_), nullptr) << "the live session runs";
  auto changed = emitter_->Named("accounts:changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().payload["accountId"], fresh_);
  EXPECT_EQ(changed.back().payload["reason"], "onboarded");
  // Ends the live session started by the onboarding before the fixture is taken down.
  ASSERT_OK(svc_->StopSync(fresh_));
}

// A crash during the first sync: at the next start each unfinished
// account takes up its onboarding where it stopped and keeps what it stored.
TEST_F(OnboardTest, AnUnfinishedSetUpIsTakenUpWhereItStopped) {
  // The fixture's own account would otherwise count as unfinished and be resumed as well.
  ASSERT_OK(db::MarkAccountSetupCompleted(db(), account_));
  // Killed after the folder bootstrap and the inbox's first stored batch.
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  const int64_t inbox = FolderRow(fresh_, "INBOX").ID;
  // The newer half of the inbox's 600 messages is already stored, so the resumed seed has to add
  // UIDs 1 to 300 without touching these.
  for (int64_t uid = 301; uid <= 600; ++uid) {
    Insert({.id = "kept-" + std::to_string(uid), .account = fresh_, .folder = inbox, .uid = uid});
  }
  // Killed before anything was done, and one the user turned off.
  const int64_t untouched = AddAccount("untouched@example.com");
  const int64_t off = AddAccount("off@example.com");
  // Unfinished like the others, but turned off, and so it must be passed over.
  ASSERT_OK(db::SetAccountActive(db(), off, false));
  emitter_->Clear();

  hist_->ResumeIncompleteOnboarding(Context());

  for (int64_t id : {fresh_, untouched}) {
    SCOPED_TRACE(id);
    auto acc = db::GetAccount(db(), id);
    ASSERT_OK(acc);
    EXPECT_TRUE(acc->SetupCompleted);
    EXPECT_TRUE(acc->SyncEnabled);
    EXPECT_NE(svc_->session(id), nullptr) << "the live session runs";
    db::Folder box = FolderRow(id, "INBOX");
    // For fresh_ this is 300 kept rows plus 300 fetched ones; for the untouched account all 600
    // are fetched.
    EXPECT_EQ(Stored(box.ID), 600) << "every message once";
    EXPECT_EQ(box.LastUID.value_or(0), 600);
    EXPECT_EQ(Stored(FolderRow(id, "Work").ID), 20);
    ASSERT_OK(svc_->StopSync(id));
  }
  // A fetched copy would have replaced the stored subject.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id LIKE 'kept-%' AND subject = 'Hello'"), 300)
      << "the stored rows are kept, not fetched again";
  auto off_acc = db::GetAccount(db(), off);
  ASSERT_OK(off_acc);
  EXPECT_FALSE(off_acc->SetupCompleted);
  // Any error event, for whichever account, fails the test with its payload as the message.
  for (const auto& e : emitter_->Named("sync:error")) ADD_FAILURE() << e.payload.dump();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE account_id = ?", {off}), 0) << "the turned-off account is left";

  // Once an onboarding ran in this process, a later call leaves it alone.
  ASSERT_OK(db().Exec("UPDATE accounts SET setup_completed = 0 WHERE id = ?", {untouched}));
  auto made = [&] {
    std::lock_guard lk(mu_);
    return providers_.size();
  };
  const size_t before = made();
  hist_->ResumeIncompleteOnboarding(Context());
  // No new provider means that no connection was tried at all.
  EXPECT_EQ(made(), before);
}

// A window must be positive, and the stored one records the deepest history asked for, so a
// smaller later seed must not shrink it.
TEST_F(OnboardTest, WindowRulesAndTheStoredWindowOnlyGrows) {
  auto zero = hist_->SeedAccountWithWindow(fresh_, 0, true);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "seed account: windowDays must be > 0, got 0");
  // The check comes before any work, so a refused call leaves no mail.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {fresh_}), 0);

  ASSERT_OK(db().Exec("UPDATE accounts SET history_window_days = 90 WHERE id = ?", {fresh_}));
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  // With a stored window of 90 and a seed for 30, the 90 stays. The final false asks for no live
  // session.
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), fresh_, 30, true, false));
  EXPECT_EQ(Count("SELECT history_window_days FROM accounts WHERE id = ?", {fresh_}), 90);
  EXPECT_EQ(svc_->session(fresh_), nullptr) << "no session was asked for";
}

// An account has one seed at a time, and the newer wins. The older must stop early, report itself
// as partial, finish the set-up and leave the newer one's registration in place.
TEST_F(OnboardTest, ASecondSeedCancelsTheFirstWhichStillCompletesSetUp) {
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  {
    std::lock_guard lk(mu_);
    // Set after the bootstrap, which needs a provider that answers. Both seeds' providers will now
    // block.
    hold_ = true;
  }
  // Starts as a failure, so a thread that never assigned a result could not pass the check.
  Result<HistoryService::SeedAccountOutcome> first = Fail(Error::New("not run"));
  std::thread a([&] { first = hist_->seedAccountWithWindow(Context(), fresh_, 30, true, false); });
  ASSERT_TRUE(WaitProvider(1));
  // Waits until a call is blocked inside the provider. Only then is the first seed surely in
  // mid-pass when the second arrives.
  ASSERT_TRUE(Provider(1)->WaitHeld(1));

  Result<HistoryService::SeedAccountOutcome> second = Fail(Error::New("not run"));
  std::thread b([&] { second = hist_->seedAccountWithWindow(Context(), fresh_, 30, true, false); });
  // Returns although nobody opened provider 1: starting the second seed cancelled the first and so
  // freed its held call.
  a.join();
  ASSERT_OK(first) << "the older seed still brings the account up";
  // The cancellation appears in the partial field and not as a failed result, so a caller can tell
  // "cut short" from "did not come up".
  EXPECT_TRUE(Is(first->partial, kErrCanceled)) << first->partial.Message();
  // The second seed is still held here, so its entry must exist. The ending seed may remove an
  // entry just if it is its own.
  EXPECT_TRUE(svc_->extendInFlight(fresh_)) << "the older seed left the newer one's entry alone";
  EXPECT_EQ(Count("SELECT setup_completed FROM accounts WHERE id = ?", {fresh_}), 1);

  ASSERT_TRUE(WaitProvider(2));
  // Lets the second seed's held calls go on, after which it runs to its normal end.
  Provider(2)->Open();
  b.join();
  ASSERT_OK(second);
  EXPECT_FALSE(second->partial) << second->partial.Message();
  EXPECT_EQ(second->result.EmailCount, 620);
  EXPECT_FALSE(svc_->extendInFlight(fresh_));
}

// The reverse of the test before: when the account's work is cancelled for a delete, the seed must
// not complete the set-up, start a session or announce the account.
TEST_F(OnboardTest, DeletingTheAccountMidSeedLeavesNothingBehind) {
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  Result<HistoryService::SeedAccountOutcome> seeded = Fail(Error::New("not run"));
  // The last argument asks for a live session, so its absence at the end shows that the cancel
  // prevented it.
  std::thread t([&] { seeded = hist_->seedAccountWithWindow(Context(), fresh_, 30, true, true); });
  ASSERT_TRUE(WaitProvider(1));
  ASSERT_TRUE(Provider(1)->WaitHeld(1));

  // The account service's delete: cancel the account's work, stop it, wipe it.
  AccountSyncControl control(*svc_);
  // The order counts: the cancel returns after the seed has ended, then the session is stopped,
  // and the wipe comes last. A seed still running during the wipe could write rows back for the
  // deleted account.
  control.CancelAccountWork(fresh_);
  EXPECT_FALSE(svc_->extendInFlight(fresh_)) << "the cancel waited for the seed to end";
  control.StopAccount(fresh_);
  ASSERT_OK(db::DeleteAccountAndData(db(), fresh_));
  t.join();

  ASSERT_FALSE(seeded);
  // Here the cancellation is the error of the whole call, unlike that of a seed replaced by a
  // newer one.
  EXPECT_TRUE(Is(seeded.error(), kErrCanceled)) << seeded.error().Message();
  EXPECT_EQ(svc_->session(fresh_), nullptr) << "no session for a deleted account";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE id = ?", {fresh_}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE account_id = ?", {fresh_}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {fresh_}), 0);
  for (const auto& e : emitter_->Named("accounts:changed")) {
    EXPECT_NE(e.payload.value("accountId", int64_t{0}), fresh_) << "a deleted account was announced as onboarded";
  }
}

// Bootstrapping again must update the existing rows and not replace them, since the cursors and
// the user's exclusions are kept there and stored mail refers to the folder ids.
TEST_F(OnboardTest, BootstrapKeepsCursorsAndExclusionOnASecondRun) {
  auto first = hist_->BootstrapAccountFolders(fresh_);
  ASSERT_OK(first);
  ASSERT_EQ(first->FolderCount, 3);
  EXPECT_EQ(first->Folders[0].RemoteName, "INBOX");
  EXPECT_EQ(first->Folders[0].FolderType, "inbox");
  EXPECT_EQ(first->Folders[0].TotalMessages, 600);
  EXPECT_FALSE(first->Folders[2].IsExcluded) << "an account without labels excludes nothing";
  EXPECT_EQ(Count("SELECT uid_validity FROM folders WHERE id = ?", {first->Folders[0].ID}), 7);
  // One above the highest UID, 600: the UID the server will give to the next message.
  EXPECT_EQ(Count("SELECT uid_next_watermark FROM folders WHERE id = ?", {first->Folders[0].ID}), 601);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM accounts WHERE id = ? AND setup_step = 'folders_bootstrapped'", {fresh_}), 1);

  // Sets what a sync (the cursor) and a user (the exclusion) would have left on the Work folder.
  ASSERT_OK(db().Exec("UPDATE folders SET last_uid = 77, is_excluded = 1 WHERE id = ?", {first->Folders[2].ID}));
  auto again = hist_->BootstrapAccountFolders(fresh_);
  ASSERT_OK(again);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(again->Folders[i].ID, first->Folders[i].ID);
  EXPECT_EQ(Count("SELECT last_uid FROM folders WHERE id = ?", {first->Folders[2].ID}), 77);
  EXPECT_TRUE(again->Folders[2].IsExcluded);
}

// Zero means no ceiling. Negative numbers and 3,650, which amounts to everything, are stored as 0
// too; 1 and 365 are stored as they are.
TEST_F(OnboardTest, OnboardingHistoryCeiling) {
  struct Case {
    int days;
    int64_t stored;
  };
  for (const Case& c : {Case{365, 365}, Case{3650, 0}, Case{0, 0}, Case{-5, 0}, Case{1, 1}}) {
    ASSERT_OK(hist_->SetOnboardingHistoryCeiling(fresh_, c.days));
    EXPECT_EQ(Count("SELECT backfill_ceiling_days FROM accounts WHERE id = ?", {fresh_}), c.stored) << c.days;
  }
  // An unknown account is reported with the step that failed, not passed over as an update of no
  // rows.
  Error err = hist_->SetOnboardingHistoryCeiling(999999, 30);
  EXPECT_NE(err.Message().find("set onboarding history ceiling: get account"), std::string::npos) << err.Message();
}

TEST_F(OnboardTest, ExtendWindowRulesCancelAndCompletion) {
  // Refused before any connection is made, with the offending number in the text.
  for (int w : {0, -7}) {
    auto r = hist_->ExtendInitialSync(Context(), fresh_, w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "extend initial sync: windowDays must be > 0, got " + std::to_string(w));
  }
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), fresh_, 30, true, false));

  // Cancelled mid-pass: success with what was stored, the window stays.
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  // The factory appends, so the current size is the index of the provider that the next call will
  // make.
  size_t made = providers_.size();
  Result<InitResult> cut = Fail(Error::New("not run"));
  std::thread t([&] { cut = hist_->ExtendInitialSync(Context(), fresh_, 365); });
  ASSERT_TRUE(WaitProvider(made));
  ASSERT_TRUE(Provider(made)->WaitHeld(1));
  EXPECT_TRUE(hist_->extendInFlight(fresh_));
  svc_->CancelExtendInitialSync(fresh_);
  t.join();
  // A cancelled extension counts as success with what it had stored, because the user stopped it
  // on purpose.
  ASSERT_OK(cut);
  // The stored window moves to 365 when a pass finishes, so after the cut it still has to say 30.
  EXPECT_EQ(Count("SELECT history_window_days FROM accounts WHERE id = ?", {fresh_}), 30);
  EXPECT_FALSE(hist_->extendInFlight(fresh_));

  {
    std::lock_guard lk(mu_);
    // Takes effect for the next provider; the held one has ended with its pass.
    hold_ = false;
  }
  // The same request again now runs to the end, which also shows that the cancelled run left
  // nothing behind that blocks the account.
  auto full = hist_->ExtendInitialSync(Context(), fresh_, 365);
  ASSERT_OK(full);
  EXPECT_EQ(full->FolderCount, 3);
  EXPECT_EQ(Count("SELECT history_window_days FROM accounts WHERE id = ?", {fresh_}), 365);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id "
                  "WHERE e.account_id = ? AND f.remote_name = 'Sent'",
                  {fresh_}),
            10)
      << "Sent, left out of the first sync, arrives with the extension";
}

TEST_F(OnboardTest, EstimatesSumCandidateFoldersPerWindow) {
  {
    std::lock_guard lk(mu_);
    folders_ = {Folder("INBOX", 100, 1.0),  Folder("Work", 50, 1.0),  Folder("Trash", 20, 1.0),
                Folder("Junk", 5, 1.0),     Folder("Sent", 30, 1.0),  Folder("Drafts", 3, 1.0),
                Folder("Archive", 40, 1.0), Folder("Hidden", 9, 1.0), Folder("Broken", 7, 1.0)};
  }
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  // A folder the user excluded must not appear in any sum, neither as mail nor as trash.
  ASSERT_OK(db().Exec("UPDATE folders SET is_excluded = 1 WHERE account_id = ? AND remote_name = 'Hidden'", {fresh_}));
  const size_t before = providers_.size();

  auto [none, noneErr] = hist_->EstimateExtendCounts(fresh_, {});
  EXPECT_FALSE(noneErr);
  EXPECT_TRUE(none.Counts.empty());
  EXPECT_EQ(providers_.size(), before) << "no windows, no server";

  {
    std::lock_guard lk(mu_);
    // The key names the operation and the folder, so the single queued error meets Broken's first
    // count and nothing else.
    errors_ = {{"count:Broken", Error::New("NO [NONEXISTENT] gone")}};
  }
  // The 0 in the middle is not a window and gets no entry in the result; the other two are still
  // counted.
  auto [est, err] = hist_->EstimateExtendCounts(fresh_, {30, 0, 365});
  ASSERT_FALSE(err) << err.Message();
  // 30 days: 30 of INBOX and 30 of Work; Broken's failed count is left out.
  EXPECT_EQ(est.Counts, (std::map<int, int64_t>{{30, 60}, {365, 157}}));
  // Junk is typed spam: it counts beside Trash, never in the mail sums.
  EXPECT_EQ(est.TrashSpamCounts, (std::map<int, int64_t>{{30, 25}, {365, 25}}));
  EXPECT_FALSE(est.GmailLabelOverlap);
  EXPECT_EQ(ToJSON(est).dump(),
            R"({"counts":{"30":60,"365":157},"trash_spam_counts":{"30":25,"365":25},"gmail_label_overlap":false})");

  // Everything: stored totals stand in for server counts.
  auto [all, allErr] = hist_->EstimateExtendCounts(fresh_, {3650});
  ASSERT_FALSE(allErr);
  // The bootstrap stored each folder's total, so an estimate without a lower limit needs no
  // counting on the server. The check below confirms that no count was sent.
  EXPECT_EQ(all.Counts.at(3650), 157);
  EXPECT_EQ(Provider(providers_.size() - 1)->Counts(), 0);
}

// Estimates follow the one-at-a-time rule of the seeds. The older call returns the sums it had
// together with the cancellation, which is why the method yields a pair and not a plain result.
TEST_F(OnboardTest, ASecondEstimateCancelsTheFirstWhichKeepsItsPartialSums) {
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  const size_t made = providers_.size();
  std::pair<EstimateResult, Error> first;
  std::thread t([&] { first = hist_->EstimateExtendCounts(fresh_, {30, 90}); });
  ASSERT_TRUE(WaitProvider(made));
  ASSERT_TRUE(Provider(made)->WaitHeld(1));
  EXPECT_TRUE(hist_->extendInFlight(fresh_)) << "an estimate counts as history work";
  {
    std::lock_guard lk(mu_);
    // The first estimate's provider stays held; the second one gets a provider that answers.
    hold_ = false;
  }
  auto second = hist_->EstimateExtendCounts(fresh_, {30});
  t.join();
  EXPECT_TRUE(Is(first.second, kErrCanceled)) << first.second.Message();
  // A window that was never finished must be missing, so that nobody takes it for an estimate of
  // zero.
  EXPECT_EQ(first.first.Counts.count(90), 0u);
  ASSERT_FALSE(second.second) << second.second.Message();
  EXPECT_EQ(second.first.Counts.at(30), 600 + 20);
}

// Both refusals give the same error, but at different points: an empty topic before any
// connection, a given topic once the provider turns out to have no push.
TEST_F(OnboardTest, GmailWatchOnAProviderWithoutPush) {
  auto none = hist_->StartGmailWatch(fresh_, "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), mailprovider::ErrNotSupported));
  EXPECT_TRUE(providers_.empty()) << "no topic, no connection";
  auto imap = hist_->StartGmailWatch(fresh_, "projects/p/topics/t");
  ASSERT_FALSE(imap);
  EXPECT_TRUE(Is(imap.error(), mailprovider::ErrNotSupported));
  // Stopping a watch that never existed is not an error.
  EXPECT_OK(hist_->StopGmailWatch(fresh_));
}

// Opening a mailbox with little local mail loads its newest 80 messages in pages of 50. They are
// stored without a tab, and the interface is told of each stage.
TEST_F(OnboardTest, MailboxLoadFetchesTheNewestOfTheScopeWithoutTabs) {
  {
    std::lock_guard lk(mu_);
    // Sent: 1,000 in the last year. Trash: 20 recent and 300 older ones.
    ScriptedFolder trash = Folder("Trash", 320, 10.0);
    folders_ = {Folder("INBOX", 5), Folder("Sent", 1000, 0.3), trash, Folder("[Gmail]/All Mail", 50)};
  }
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  // Leaves fresh_ as the one active account, so the events and counts below come from it alone.
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ASSERT_OK(db::SetAccountActive(db(), fresh_, true));
  const int64_t group = db::GetAccount(db(), fresh_)->GroupID;
  // The open mailbox's cached list is told of every page stored.
  std::atomic<int> dirty{0};
  svc_->MarkDirtyForAccount = [&](int64_t id) {
    if (id == fresh_) ++dirty;
  };

  ASSERT_OK(hist_->LoadMailboxRecent(group, "sent"));
  // The hook refers to a local counter and has to be gone before that counter is.
  svc_->MarkDirtyForAccount = nullptr;
  EXPECT_EQ(dirty.load(), 2) << "two pages";
  auto sent = db::GetFolderByRemoteName(db(), fresh_, "Sent");
  ASSERT_OK(sent);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {sent->ID}), 80);
  // 1,000 - 80 + 1 = 921, the lowest UID of the newest 80.
  EXPECT_EQ(Count("SELECT MIN(uid) FROM emails WHERE folder_id = ?", {sent->ID}), 921) << "the newest 80";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND split_inbox_id IS NOT NULL", {sent->ID}), 0);
  std::vector<std::string> phases;
  for (const auto& e : emitter_->Named("mailbox:loading")) {
    // The listing stage has no count yet, so the key is added just where the payload has it.
    phases.push_back(e.payload["phase"].get<std::string>() +
                     (e.payload.contains("count") ? ":" + e.payload["count"].dump() : ""));
  }
  // The counts are running totals: 50 after the first page, then 80 after a second page of 30.
  EXPECT_EQ(phases, (std::vector<std::string>{"listing", "downloading:50", "downloading:80"}));
  auto loaded = emitter_->Named("mailbox:loaded");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].payload["count"], 80);
  EXPECT_EQ(loaded[0].payload["cancelled"], false);
  EXPECT_EQ(loaded[0].payload["scope"], "sent");

  // Few recent ones: the deep listing reaches back ten years.
  ASSERT_OK(hist_->LoadMailboxRecent(group, "trash"));
  auto trashRow = db::GetFolderByRemoteName(db(), fresh_, "Trash");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {trashRow->ID}), 80);

  hist_->CancelMailboxLoad(group + 1000);  // nothing running: nothing happens
}

// One load runs per group. The replaced one still returns success and still sends its closing
// event, marked as cancelled, so an interface waiting for it is not left hanging.
TEST_F(OnboardTest, ASecondMailboxLoadCancelsTheFirst) {
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ASSERT_OK(db::SetAccountActive(db(), fresh_, true));
  const int64_t group = db::GetAccount(db(), fresh_)->GroupID;
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  const size_t made = providers_.size();
  std::thread t([&] { ASSERT_OK(hist_->LoadMailboxRecent(group, "sent")); });
  ASSERT_TRUE(WaitProvider(made));
  ASSERT_TRUE(Provider(made)->WaitHeld(1));
  {
    std::lock_guard lk(mu_);
    // The second load gets a provider that answers, while the first remains blocked until it is
    // cancelled.
    hold_ = false;
  }
  ASSERT_OK(hist_->LoadMailboxRecent(group, "sent"));
  t.join();
  auto loaded = emitter_->Named("mailbox:loaded");
  ASSERT_EQ(loaded.size(), 2u);
  // Counts the marked events without relying on which of the two closes first.
  int cancelled = 0;
  for (const auto& e : loaded) cancelled += e.payload["cancelled"].get<bool>();
  EXPECT_EQ(cancelled, 1);
}

TEST_F(OnboardTest, FolderSelectionExcludesDeletesAndReseeds) {
  {
    std::lock_guard lk(mu_);
    // Listed in an order unlike the expected one, so the sorting has to do the work.
    folders_ = {Folder("archive", 10), Folder("Sent", 5), Folder("Zeta", 4), Folder("INBOX", 30), Folder("Alpha", 3)};
  }
  auto boot = hist_->BootstrapAccountFolders(fresh_);
  ASSERT_OK(boot);
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), fresh_, 30, true, false));
  auto listed = hist_->ListAccountFolders(fresh_);
  ASSERT_OK(listed);
  std::vector<std::string> names;
  for (const auto& r : *listed) names.push_back(r.RemoteName);
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent", "Alpha", "Zeta", "archive"}));
  EXPECT_EQ(listed->front().LocalEmailCount, 30);
  // Index 3 is Zeta in the order just checked.
  const int64_t zeta = (*listed)[3].ID;
  ASSERT_EQ((*listed)[3].LocalEmailCount, 4);

  // Ownership is checked before anything is written, so neither the flag nor the local mail
  // changes, although deletion was asked for.
  Error other = hist_->SetFolderExcluded(account_, zeta, true, true);
  EXPECT_EQ(other.Message(),
            "folder " + std::to_string(zeta) + " does not belong to account " + std::to_string(account_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {zeta}), 4) << "nothing changed";

  // Excluding a folder and deleting its local mail are separate choices; the last argument is the
  // second one.
  ASSERT_OK(hist_->SetFolderExcluded(fresh_, zeta, true, false));
  EXPECT_EQ(Count("SELECT is_excluded FROM folders WHERE id = ?", {zeta}), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {zeta}), 4) << "kept without deleteLocal";
  ASSERT_OK(hist_->SetFolderExcluded(fresh_, zeta, true, true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {zeta}), 0);

  // Brought back: seeded at once with its default window.
  ASSERT_OK(hist_->SetFolderExcluded(fresh_, zeta, false, false));
  EXPECT_EQ(Count("SELECT is_excluded FROM folders WHERE id = ?", {zeta}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {zeta}), 4);
}

// A scripted provider whose message ids hold for the whole mailbox, not per folder. The archive
// filter treats an id seen in any folder as known when a provider says so.
class GlobalIDs : public ScriptedProvider, public mailprovider::globalIDProvider {
 public:
  using ScriptedProvider::ScriptedProvider;
  bool GlobalMessageIDs() const override { return true; }
};

// The all-mail folder repeats messages that other folders already hold. The filter works in two
// stages: by id before fetching, then by Message-ID on what was fetched, for providers whose ids
// say nothing across folders.
TEST_F(HistoryTest, ArchiveFilterDropsMailStoredUnderAnotherLabel) {
  int64_t all = AddFolder(account_, "[Gmail]/All Mail", "all_mail");
  // In the inbox: UID 5, Message-ID inbox-5. In all mail already: UID 900.
  auto stored = [&](const std::string& id, int64_t folder, int64_t uid, const std::string& mid) {
    db::TestMsg m;
    m.id = id;
    m.folder = folder;
    m.uid = uid;
    m.message_id = mid;
    Insert(m);
  };
  stored("a", inbox_, 5, "inbox-5@example.com");
  stored("b", all, 900, "old@example.com");

  struct Case {
    std::string name;
    bool global;
    std::vector<std::string> unseen;
  };
  // UID 5 is known from the inbox, 900 from all mail, and 901 is new.
  const std::vector<std::string> ids{"7:5", "7:900", "7:901"};
  // With per-folder ids, 7:5 in all mail may be quite another message than the inbox's UID 5, so
  // it has to stay in the list. With mailbox-wide ids it is the same message and drops out.
  for (const Case& c : {Case{"per-folder ids (IMAP)", false, {"7:5", "7:901"}},
                        Case{"mailbox-wide ids (Gmail API)", true, {"7:901"}}}) {
    auto p = c.global ? std::shared_ptr<ScriptedProvider>(std::make_shared<GlobalIDs>(std::vector<ScriptedFolder>{}))
                      : std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{});
    archiveDedup d = newArchiveDedup(db(), p, account_, all, "[Gmail]/All Mail");
    EXPECT_EQ(d.unseenIDs(ids), c.unseen) << c.name;
  }

  archiveDedup d = newArchiveDedup(db(), std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{}), account_,
                                   all, "[Gmail]/All Mail");
  // Ids handled during the walk are added by hand, so the filter need not read the store again
  // after each page.
  d.observe({"7:901"});
  EXPECT_EQ(d.unseenIDs(ids), std::vector<std::string>{"7:5"}) << "observed ids count as stored";
  Messages fetched(3);
  fetched[0].RFCMessageID = "inbox-5@example.com";
  // Without a Message-ID there is nothing to compare, so the message is kept: a possible duplicate
  // is better than lost mail.
  fetched[1].RFCMessageID = "";
  fetched[2].RFCMessageID = "new@example.com";
  Messages kept = d.dropAlreadyStored(fetched);
  // The first is dropped because its Message-ID is already stored in the inbox under another UID.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].RFCMessageID, "");
  EXPECT_EQ(kept[1].RFCMessageID, "new@example.com");
}

TEST(HistoryStatusTest, WindowAndTargetDays) {
  const TimePoint now = RealClock().Now();
  auto facts = [&](std::optional<int> oldestDays) {
    historyFacts f;
    if (oldestDays) {
      f.HasOldest = true;
      // The extra five minutes keep the age safely above the whole number of days, so that it is
      // not cut down to one day less.
      f.Oldest = now - std::chrono::hours(24) * *oldestDays - std::chrono::minutes(5);
    }
    return f;
  };
  struct Case {
    std::optional<int> oldest;
    int64_t accountWindow;
    bool complete;
    int window, target;
  };
  // The oldest stored message sets the window; without one the account's stored window does, and
  // without that 30 days. The target is the next larger step, so 45 and 60 lead to 90 and 180 to
  // 365. A complete account, or one already past the steps, keeps its own window.
  const Case cases[] = {
      {45, 0, false, 45, 90},           {10, 0, false, 10, 30}, {180, 0, false, 180, 365},
      {400, 0, false, 400, 400},        {45, 0, true, 45, 45},  {std::nullopt, 60, false, 60, 90},
      {std::nullopt, 0, false, 30, 90},
  };
  for (const Case& c : cases) {
    db::Account acc;
    acc.HistoryWindowDays = c.accountWindow;
    int w = accountWindowDays(acc, facts(c.oldest), now);
    EXPECT_EQ(w, c.window) << c.oldest.value_or(-1);
    EXPECT_EQ(nextHistoryTarget(w, c.complete), c.target) << c.oldest.value_or(-1);
  }
}

// Two records with different lives: the tally of messages counts over 24 hours from its first
// pass, and the stamp marks the last automatic pass and survives a restart.
TEST_F(HistoryTest, PassTallyRollsOverAfter24HoursAndOnlyAutomaticPassesStamp) {
  // A fixed start makes the hours exact, so the limit of 24 hours can be hit to the minute.
  FakeClock clock(TimePoint(std::chrono::hours(24 * 20000 + 9)));
  svc_->clock = &clock;
  hist_->recordHistoryPass(account_, 100, false);
  EXPECT_EQ(hist_->lastHistoryPassAt(account_), "") << "a user-asked pass does not stamp";
  clock.Advance(std::chrono::hours(11));
  hist_->recordHistoryPass(account_, 50, true);
  // 100 + 50: both kinds of pass add to the tally, though just the automatic one stamps.
  EXPECT_EQ(hist_->historyPassStats(account_).second, 150);
  const std::string stamp = hist_->lastHistoryPassAt(account_);
  EXPECT_EQ(stamp, FormatRFC3339(clock.Now()));
  // 11 + 13 = 24 hours since the tally's first entry, which is enough to end it.
  clock.Advance(std::chrono::hours(13));
  EXPECT_EQ(hist_->historyPassStats(account_).second, 0) << "the tally began 24 hours ago";
  hist_->recordHistoryPass(account_, 10, false);
  // The new tally starts from this pass alone, not from 150 + 10.
  EXPECT_EQ(hist_->historyPassStats(account_).second, 10);

  // After a restart: the stored stamp, and nothing added today.
  HistoryService restarted(*svc_);
  EXPECT_EQ(restarted.lastHistoryPassAt(account_), stamp);
  EXPECT_EQ(restarted.historyPassStats(account_).second, 0);
  // The clock is a local of this test, so the service must not keep pointing to it.
  svc_->clock = nullptr;
}

TEST_F(HistoryTest, GroupStatusDescribesDeviceAccounts) {
  // Two hours over the 45 days keep the whole-day count at 45.
  const std::string old = FormatRFC3339(RealClock().Now() - std::chrono::hours(24 * 45 + 2));
  db::TestMsg m;
  m.id = "old";
  m.timestamp = old;
  Insert(m);
  m.id = "new";
  m.timestamp = FormatRFC3339(RealClock().Now());
  Insert(m);
  int64_t sent = AddFolder(account_, "Sent", "sent");
  m.id = "sent";
  m.folder = sent;
  // Much older than the inbox's mail: if Sent counted for the scope, the window would be 400 and
  // not 45.
  m.timestamp = FormatRFC3339(RealClock().Now() - std::chrono::hours(24 * 400));
  Insert(m);
  // Differing totals for the two folders show which of them the status adds up: 7 means the inbox
  // alone.
  ASSERT_OK(db().Exec("UPDATE folders SET total_messages = 7 WHERE id = ?", {inbox_}));
  ASSERT_OK(db().Exec("UPDATE folders SET total_messages = 99 WHERE id = ?", {sent}));
  ASSERT_OK(db::SetAccountActive(db(), account_, true));
  ASSERT_OK(hist_->SetHistoryAutoDownload(group_, true));

  auto st = hist_->HistoryDownloadStatus(group_);
  ASSERT_OK(st);
  EXPECT_TRUE(st->AutoEnabled);
  ASSERT_EQ(st->Accounts.size(), 1u);
  const AccountDownloadStatus& a = st->Accounts[0];
  EXPECT_EQ(a.Source, "device");
  EXPECT_EQ(a.WindowDays, 45) << "Sent is outside the inbox scope";
  EXPECT_EQ(a.TargetDays, 90);
  EXPECT_EQ(a.LocalCount, 2);
  EXPECT_EQ(a.ServerTotal, 7);
  EXPECT_FALSE(a.Complete);

  // An unknown group is not an error, and its account list is written as an empty JSON array, not
  // as null.
  auto empty = hist_->HistoryDownloadStatus(group_ + 999);
  ASSERT_OK(empty);
  EXPECT_EQ(ToJSON(*empty)["accounts"].dump(), "[]");
}

// A cloud account's history is the hub's: its progress and estimates come
// from the hub hooks, and no provider is asked.
TEST_F(HistoryTest, ACloudAccountsStatusAndEstimateComeFromTheHub) {
  db::TestMsg m;
  m.id = "mirrored";
  Insert(m);
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1, is_active = 1 WHERE id = ?", {account_}));
  std::vector<std::string> asked;
  hist_->CloudDownloadProgress = [&](const std::string& address) -> std::optional<HistoryService::CloudProgress> {
    asked.push_back(address);
    // In order: window, target, server total, complete flag and last pass. The status below has to
    // show these and not values worked out from local mail.
    return HistoryService::CloudProgress{60, 90, 1234, false, "2026-12-01T10:00:00Z"};
  };
  auto st = hist_->HistoryDownloadStatus(group_);
  ASSERT_OK(st);
  ASSERT_EQ(st->Accounts.size(), 1u);
  const AccountDownloadStatus& a = st->Accounts[0];
  EXPECT_EQ(a.Source, "server");
  // The local count still comes from this device's store; the other figures are the hub's.
  EXPECT_EQ(a.LocalCount, 1);
  EXPECT_EQ(a.ServerTotal, 1234);
  EXPECT_EQ(a.WindowDays, 60);
  EXPECT_EQ(a.TargetDays, 90);
  EXPECT_EQ(a.LastPassAt, "2026-12-01T10:00:00Z");
  // One account, one question, asked by mail address.
  EXPECT_EQ(asked, (std::vector<std::string>{"me@example.com"}));

  // Without a hub estimate the call fails instead of dialling the provider.
  auto [none, no_hub] = hist_->EstimateExtendCounts(account_, {30});
  EXPECT_TRUE(no_hub);
  hist_->CloudEstimateCounts = [](const std::string& address, const std::vector<int>& windows) -> Result<EstimateResult> {
    EstimateResult r;
    for (int w : windows) r.Counts[w] = w * 2;
    r.GmailLabelOverlap = address == "me@example.com";
    return r;
  };
  auto [est, err] = hist_->EstimateExtendCounts(account_, {30, 365});
  ASSERT_OK(err);
  // Doubling each window gives 60 and 730, numbers no local count would produce, so they must have
  // come through the hook.
  EXPECT_EQ(est.Counts, (std::map<int, int64_t>{{30, 60}, {365, 730}}));
  EXPECT_TRUE(est.GmailLabelOverlap);
}

// The account service reaches history through this control, and its task's context has to rule the
// seed: when the task ends, the set-up must stay unfinished.
TEST_F(OnboardTest, TheAccountServicesReSyncSeedsUnderItsTask) {
  HistorySyncControl control(*svc_, *hist_);
  ASSERT_OK(control.RediscoverFolders(Context(), fresh_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE account_id = ? AND folder_type = 'inbox'", {fresh_}), 1);

  // The task ended before the seed could finish: nothing is brought up.
  auto [ctx, cancel] = WithCancel(Context());
  // Ended before the call, so the seed is cancelled from its very start.
  cancel();
  Error err = control.SeedHistory(ctx, fresh_, 30);
  EXPECT_TRUE(Is(err, kErrCanceled)) << err.Message();
  EXPECT_EQ(Count("SELECT setup_completed FROM accounts WHERE id = ?", {fresh_}), 0);
  EXPECT_EQ(svc_->session(fresh_), nullptr);

  // The same request under a live context completes the set-up and starts the session, so the
  // cancelled attempt blocked nothing.
  ASSERT_OK(control.SeedHistory(Context(), fresh_, 30));
  EXPECT_EQ(Count("SELECT setup_completed FROM accounts WHERE id = ?", {fresh_}), 1);
  EXPECT_NE(svc_->session(fresh_), nullptr);
  control.StopAccount(fresh_);
}

TEST_F(OnboardTest, GroupStateAndSummedEstimates) {
  const int64_t group = db::GetAccount(db(), fresh_)->GroupID;
  // With both accounts turned off the group has no history to describe, and the defaults of 30
  // days and "not everything" are returned.
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ASSERT_OK(db::SetAccountActive(db(), fresh_, false));
  auto none = hist_->GroupHistoryStateFor(group, "");
  ASSERT_OK(none);
  EXPECT_EQ(ToJSON(*none).dump(), R"({"window_days":30,"everything":false})");

  ASSERT_OK(db::SetAccountActive(db(), fresh_, true));
  int64_t second = AddAccount("second@example.com", group);
  ASSERT_OK(db::SetAccountActive(db(), second, true));
  for (int64_t id : {fresh_, second}) {
    ASSERT_OK(hist_->BootstrapAccountFolders(id));
    ASSERT_OK(hist_->seedAccountWithWindow(Context(), id, 30, true, false));
  }
  // 600 inbox and 20 Work messages per account within 30 days.
  auto est = hist_->EstimateGroupExtendCounts(group, {30});
  ASSERT_OK(est);
  // Each account contributes 600 + 20, and the group's estimate is their sum.
  EXPECT_EQ(est->Counts.at(30), 2 * 620);

  auto state = hist_->GroupHistoryStateFor(group, "inbox");
  ASSERT_OK(state);
  EXPECT_FALSE(state->Everything);
  EXPECT_EQ(state->WindowDays, 30) << "the stored mail reaches back less than a day";
  EXPECT_TRUE(hist_->groupHasHistoryLeft(group, "inbox"));
  EXPECT_TRUE(hist_->groupAutoExtendEnabled(group)) << "no switch stored means on";
  // The state is read from the folders' latches: once they are set, the group counts as having
  // everything, whatever its window.
  ASSERT_OK(db().Exec("UPDATE folders SET history_complete = 1 WHERE account_id IN (?, ?)", {fresh_, second}));
  EXPECT_TRUE(hist_->GroupHistoryStateFor(group, "inbox")->Everything);
  EXPECT_FALSE(hist_->groupHasHistoryLeft(group, "inbox"));
  hist_->CancelGroupHistory(group);  // nothing running: returns at once
}

// ---- Walking history backwards ----------------------------------------------------

TEST(ExtendPlanTest, StepWidthFollowsTheAccountsMailRate) {
  const TimePoint t0 = TimePoint(std::chrono::hours(24 * 19000));
  // Builds the statistics from a message count and the days between the oldest and the newest, the
  // two numbers that give the mail rate.
  auto stats = [&](int64_t count, int days) {
    return std::optional<db::MessageStats>(db::MessageStats{count, t0, t0 + std::chrono::hours(24) * days});
  };
  struct Case {
    std::string name;
    std::optional<db::MessageStats> stats;
    int budget, days;
  };
  // The step is the budget divided by the daily rate, kept between 7 and 1,825 days: 3,000
  // messages in 300 days are 10 a day, so 1,500 gives 150 days and 400 gives 40. Without a usable
  // rate it is 456.
  const Case cases[] = {
      {"ten a day, interactive", stats(3000, 300), interactiveHistoryPacing().stepBudget, 150},
      {"ten a day, unattended", stats(3000, 300), unattendedHistoryPacing().stepBudget, 40},
      {"a trickle over ten years", stats(100, 3650), 1500, 1825},
      {"a flood", stats(100000, 10), 1500, 7},
      {"no budget means 1500", stats(3000, 300), 0, 150},
      {"unreadable statistics", std::nullopt, 1500, 456},
      {"no mail", stats(0, 300), 1500, 456},
      {"one instant", stats(5, 0), 1500, 456},
  };
  for (const Case& c : cases) EXPECT_EQ(stepDaysFor(c.stats, c.budget), c.days) << c.name;

  // Twenty-five years before 29 February 2024 there is no such date, so the floor falls on the
  // 28th. The time of day is kept.
  const TimePoint leap = date::sys_days(date::year(2024) / 2 / 29) + std::chrono::hours(10);
  EXPECT_EQ(historyFloor(leap), date::sys_days(date::year(1999) / 2 / 28) + std::chrono::hours(10));
}

class ExtendTest : public OnboardTest {
 protected:
  void SetUp() override {
    OnboardTest::SetUp();
    // Turned off so that runs over the group touch just the accounts a test has onboarded.
    ASSERT_OK(db::SetAccountActive(db(), account_, false));
    group = db::GetAccount(db(), fresh_)->GroupID;
    std::lock_guard lk(mu_);
    // 600 inbox messages a day apart: the first sync keeps the newest year.
    folders_ = {Folder("INBOX", 600, 1.0), Folder("Sent", 10), Folder("Work", 20, 1.0)};
  }
  void Onboard(int64_t id) {
    // The folder rows have to exist before the seed walks them.
    ASSERT_OK(hist_->BootstrapAccountFolders(id));
    ASSERT_OK(hist_->seedAccountWithWindow(Context(), id, 30, true, false));
  }
  int64_t InboxRows(int64_t id) {
    return Count(
        "SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id "
        "WHERE e.account_id = ? AND f.remote_name = 'INBOX'",
        {id});
  }
  bool Complete(int64_t id, const std::string& name) {
    auto f = db::GetFolderByRemoteName(db(), id, name);
    // A missing row also counts as not complete.
    return f && f->HistoryComplete;
  }
  int64_t ThreeSecondWaits() {
    // Three seconds is the wait after a lost connection. Counting it alone leaves out the shorter
    // pauses between pages and steps.
    return std::count(waits_.seen->begin(), waits_.seen->end(), Duration(std::chrono::seconds(3)));
  }

  int64_t group = 0;
};

// A budget of 0 means all older mail, and an empty scope means the inbox. The run steps back in
// time until nothing older is left, and then latches each folder in scope.
TEST_F(ExtendTest, AllOlderMailArrivesAndTheFoldersAreLatchedComplete) {
  Onboard(fresh_);
  const int64_t before = InboxRows(fresh_);
  // Something must be left to fetch, or the checks below would prove nothing.
  ASSERT_LT(before, 600);
  emitter_->Clear();
  auto r = hist_->ExtendGroupHistory(group, 0, "");
  ASSERT_OK(r);
  EXPECT_EQ(InboxRows(fresh_), 600);
  EXPECT_EQ(r->EmailCount, 600 - before);
  // The folder count stays 0 for this kind of run; the email count is the figure that matters.
  EXPECT_EQ(ToJSON(*r).dump(), R"({"folder_count":0,"email_count":)" + std::to_string(600 - before) + "}");
  EXPECT_TRUE(Complete(fresh_, "INBOX"));
  EXPECT_TRUE(Complete(fresh_, "Work"));
  EXPECT_FALSE(Complete(fresh_, "Sent")) << "out of the inbox scope";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id "
                  "WHERE e.account_id = ? AND f.remote_name = 'Sent'",
                  {fresh_}),
            0);
  EXPECT_TRUE(hist_->GroupHistoryStateFor(group, "inbox")->Everything);

  std::set<std::string> phases;
  int64_t last = 0;
  for (const auto& e : emitter_->Named("extend:progress")) {
    phases.insert(e.payload["phase"].get<std::string>());
    EXPECT_EQ(e.payload["account_id"], fresh_);
    // Events without a counter, such as the one for connecting, are passed over; the last counter
    // seen must equal the result.
    if (e.payload.contains("messages_so_far")) last = e.payload["messages_so_far"].get<int64_t>();
  }
  EXPECT_EQ(phases, (std::set<std::string>{"connecting", "listing", "downloading"}));
  EXPECT_EQ(last, r->EmailCount);

  // Nothing is left: the next request returns at once.
  auto again = hist_->ExtendGroupHistory(group, 0, "inbox");
  ASSERT_OK(again);
  EXPECT_EQ(again->EmailCount, 0);
}

TEST_F(ExtendTest, TheBudgetIsSplitOverTheIncompleteAccounts) {
  const int64_t second = AddAccount("second@example.com", group);
  Onboard(fresh_);
  Onboard(second);
  struct Case {
    int64_t budget, stored;
  };
  // Three over two accounts gives each one; one gives each the whole one.
  const Case cases[] = {{3, 2}, {1, 2}, {100, 100}};
  for (const Case& c : cases) {
    const int64_t before = InboxRows(fresh_) + InboxRows(second);
    auto r = hist_->ExtendGroupHistory(group, c.budget, "inbox");
    ASSERT_OK(r);
    EXPECT_EQ(r->EmailCount, c.stored) << c.budget;
    EXPECT_EQ(InboxRows(fresh_) + InboxRows(second) - before, c.stored) << c.budget;
  }
  EXPECT_FALSE(Complete(fresh_, "INBOX")) << "a spent budget is no proof of the end";
}

// Unattended work is kept light: at most 800 messages per folder in a step, small pauses, and the
// question whether anything older exists is put just when a step stored nothing.
TEST_F(HistoryTest, UnattendedStepsCapTheFolderAndProbeOnlyWhenTheyStoredNothing) {
  auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{Folder("INBOX", 1000, 0.01)});
  Bootstrap(p, account_);
  auto acc = db::GetAccount(db(), account_);
  ASSERT_OK(acc);
  // All 1,000 messages are less than ten days old, so the whole folder lies inside the step and
  // nothing lies before it.
  const TimePoint since = Now() - std::chrono::hours(24 * 30);
  const historyPacing pacing = unattendedHistoryPacing();
  auto probes = [&] {
    int n = 0;
    // A probe is the listing that ends where the step begins: it asks whether the folder holds
    // anything older.
    for (const auto& l : p->Lists()) n += l.limit == -1 && l.until == since;
    return n;
  };

  extendStep first = hist_->extendAccountStep(Context(), p, *acc, since, 0, "inbox", -1, pacing);
  EXPECT_EQ(first.stored, 800);
  EXPECT_FALSE(first.lost);
  EXPECT_EQ(Count("SELECT MIN(uid) FROM emails WHERE folder_id = ?", {inbox_}), 201) << "the newest 800";
  // The 800 arrive in four pages of 200.
  EXPECT_EQ(p->FetchSizes(), (std::vector<size_t>{200, 200, 200, 200}));
  EXPECT_EQ(*waits_.seen, std::vector<Duration>(4, std::chrono::milliseconds(150))) << "one pause inside each page";
  EXPECT_EQ(probes(), 0) << "a capped folder is not probed";

  extendStep second = hist_->extendAccountStep(Context(), p, *acc, since, 800, "inbox", -1, pacing);
  // The remaining 200 of 1,000; the 800 stored before are not fetched again.
  EXPECT_EQ(second.stored, 200);
  EXPECT_EQ(probes(), 0) << "a folder that stored mail is not probed unattended";
  EXPECT_FALSE(FolderRow(account_, "INBOX").HistoryComplete);

  extendStep third = hist_->extendAccountStep(Context(), p, *acc, since, 1000, "inbox", -1, pacing);
  EXPECT_EQ(third.stored, 0);
  EXPECT_EQ(probes(), 1);
  // Two conditions meet here: every message the step listed is already stored, and the probe found
  // nothing older.
  EXPECT_TRUE(FolderRow(account_, "INBOX").HistoryComplete) << "everything listed is local and nothing is older";
}

// The complete latch ends all later work on a folder, so any step that may have missed mail must
// leave it open. The one exception is a message the server cannot deliver, since it would block
// the folder forever.
TEST_F(HistoryTest, AStepNeverLatchesAFolderPastMailItDidNotStore) {
  // A broken connection, as opposed to a refusal by the server: it sets the lost flag, which tells
  // the caller to reconnect.
  const Error kReset = Error::New("imap: read: connection reset by peer");
  struct Case {
    std::string name;
    std::function<void(ScriptedProvider&)> script;
    int64_t stored;
    // A step can fail without losing the connection; the flags are separate because just a lost
    // connection calls for a new one.
    bool complete, lost;
  };
  const Case cases[] = {
      {"clean", [](ScriptedProvider&) {}, 50, true, false},
      {"an undeliverable message is skipped", [](ScriptedProvider& p) { p.Poison({"7:17"}); }, 49, true, false},
      {"a failed fetch", [](ScriptedProvider& p) { p.Queue("fetch", Error::New("NO [NONEXISTENT] gone")); }, 0, false,
       false},
      {"a failed listing", [](ScriptedProvider& p) { p.Queue("range-list", Error::New("NO [CANNOT] search")); }, 0,
       false, false},
      {"a dropped connection while listing", [&](ScriptedProvider& p) { p.Queue("range-list", kReset); }, 0, false,
       true},
  };
  for (const Case& c : cases) {
    // The cases share one account, so mail and latches of the previous case are cleared first.
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    ASSERT_OK(db().Exec("UPDATE folders SET history_complete = 0, history_covered_since = NULL"));
    auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{Folder("INBOX", 50, 1.0)});
    Bootstrap(p, account_);
    c.script(*p);
    auto acc = db::GetAccount(db(), account_);
    ASSERT_OK(acc);
    // The 50 messages span 50 days, well within the 100 of the step. With interactive pacing the
    // folder is probed even though the step stored mail, so the clean case latches at once.
    extendStep step = hist_->extendAccountStep(Context(), p, *acc, Now() - std::chrono::hours(24 * 100), 0, "inbox", -1,
                                               interactiveHistoryPacing());
    EXPECT_EQ(step.stored, c.stored) << c.name;
    EXPECT_EQ(Stored(inbox_), c.stored) << c.name;
    EXPECT_EQ(FolderRow(account_, "INBOX").HistoryComplete, c.complete) << c.name;
    EXPECT_EQ(step.lost, c.lost) << c.name;
  }
}

// A run whose connections keep failing has to end by itself. What ends it differs: the limit on
// losses in a row, the 25-year floor or the number of steps, whichever comes first.
TEST_F(ExtendTest, LostConnectionsEndTheRunAfterFiveRetriesOrItsSteps) {
  Onboard(fresh_);
  // No connection is ever made, so every step counts as a loss and nothing is stored.
  svc_->ProviderFactory = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    return Fail(Error::New("connect: connection refused"));
  };
  waits_.seen->clear();
  EXPECT_EQ(hist_->extendAccountBudget(fresh_, 1500, false, "inbox", interactiveHistoryPacing()), 0);
  EXPECT_EQ(ThreeSecondWaits(), 5) << "six losses in a row, five waits between them";

  // A download of all older mail walks steps of five years at most here
  // (the mailbox is small): the 25-year floor ends it after five losses.
  waits_.seen->clear();
  // Steps of 1,825 days need five to cover 25 years. The fifth loss reaches the floor and ends the
  // run without a further wait.
  EXPECT_EQ(hist_->extendAccountBudget(fresh_, 1500, true, "inbox", interactiveHistoryPacing()), 0);
  EXPECT_EQ(ThreeSecondWaits(), 4) << "five wide steps reach the floor";

  waits_.seen->clear();
  EXPECT_EQ(hist_->extendAccountBudget(fresh_, 400, false, "inbox", unattendedHistoryPacing()), 0);
  EXPECT_EQ(ThreeSecondWaits(), 3) << "the three steps end the run first";
  // The pause between steps is separate from the wait after a loss: three steps have two gaps.
  EXPECT_EQ(std::count(waits_.seen->begin(), waits_.seen->end(), Duration(std::chrono::seconds(2))), 2);
}

// A cancelled download returns success with a count that matches the rows in the store, leaves the
// folders open, and can simply be asked for again.
TEST_F(ExtendTest, CancellingTheGroupStopsItsRunsWithEverythingStoredWhole) {
  Onboard(fresh_);
  const int64_t before = InboxRows(fresh_);
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  const size_t made = providers_.size();
  Result<InitResult> cut = Fail(Error::New("not run"));
  std::thread t([&] { cut = hist_->ExtendGroupHistory(group, 0, "inbox"); });
  ASSERT_TRUE(WaitProvider(made));
  ASSERT_TRUE(Provider(made)->WaitHeld(1));
  EXPECT_TRUE(hist_->extendInFlight(fresh_));
  // An unattended run leaves an account with a pass running alone.
  auto skipped = hist_->extendGroupHistoryCore(group, 400, "inbox", unattendedHistoryPacing());
  ASSERT_OK(skipped);
  EXPECT_EQ(skipped->EmailCount, 0);
  hist_->CancelGroupHistory(group);
  t.join();
  ASSERT_OK(cut);
  // The count reported and the rows added must agree even when the run is cut in the middle.
  EXPECT_EQ(cut->EmailCount, InboxRows(fresh_) - before);
  EXPECT_FALSE(Complete(fresh_, "INBOX"));
  EXPECT_FALSE(hist_->extendInFlight(fresh_));
  // Stopping by hand also withdraws the stored request, so the next start does not revive the
  // download.
  EXPECT_FALSE(hist_->HistoryDownloadStatus(group)->Downloading) << "a download the user stopped is not taken up";

  {
    std::lock_guard lk(mu_);
    hold_ = false;
  }
  ASSERT_OK(hist_->ExtendGroupHistory(group, 0, "inbox"));
  EXPECT_EQ(InboxRows(fresh_), 600) << "the next run resumes from what was stored";
  EXPECT_TRUE(Complete(fresh_, "INBOX"));
}

// The program ends under a download the user asked for (a quit, or a
// crash, which leaves the store the same way): at the next start the
// download carries on by itself until the older mail is all there.
TEST_F(ExtendTest, ADownloadTheProgramEndedUnderCarriesOnAtTheNextStart) {
  Onboard(fresh_);
  const int64_t before = InboxRows(fresh_);
  {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  const size_t made = providers_.size();
  std::thread t([&] { (void)hist_->ExtendGroupHistory(group, 0, "inbox"); });
  ASSERT_TRUE(WaitProvider(made));
  ASSERT_TRUE(Provider(made)->WaitHeld(1));
  // The status comes from the request the user made, and it has to outlive this service.
  EXPECT_TRUE(hist_->HistoryDownloadStatus(group)->Downloading);
  // Ends the held run without withdrawing the request, unlike a cancel by the user.
  svc_->Shutdown(10s);
  t.join();
  ASSERT_LT(InboxRows(fresh_), 600);
  EXPECT_EQ(InboxRows(fresh_), before);

  // The next start: a new sync service on the same store.
  {
    std::lock_guard lk(mu_);
    hold_ = false;
  }
  // Shares the store, the emitter and the factory with the ended service, but none of its memory,
  // as a restarted program would.
  SyncService next;
  next.DB = db_;
  next.Events = emitter_;
  next.ProviderFactory = svc_->ProviderFactory;
  HistoryService again(next);
  again.seedSleeper = waits_.sleeper();
  // Nothing runs yet, so this answer can just come from the store.
  EXPECT_TRUE(again.HistoryDownloadStatus(group)->Downloading) << "shown as under way before it is taken up";
  again.ResumeHistoryDownloads(Context());
  EXPECT_EQ(InboxRows(fresh_), 600);
  EXPECT_TRUE(Complete(fresh_, "INBOX"));
  // Once the older mail is all there the request is cleared, so the second resume below finds
  // nothing to do.
  EXPECT_FALSE(again.HistoryDownloadStatus(group)->Downloading);
  again.ResumeHistoryDownloads(Context());  // nothing left to take up
  next.Shutdown(10s);
}

// History of a cloud account is downloaded by the hub. The run here raises how far the hub may go
// back and asks for a pull, without storing or connecting anything itself.
TEST_F(ExtendTest, CloudAccountsAskTheHubAndNudgeThePull) {
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1, is_active = 1 WHERE id = ?", {fresh_}));
  std::vector<bool> raised;
  hist_->RaiseCloudBackfillCeiling = [&](const db::Account& a, bool unlimited) {
    EXPECT_EQ(a.ID, fresh_);
    raised.push_back(unlimited);
    // A failing hook must not fail the run: the result is still fine and the pull is still nudged.
    return Error::New("hub unreachable");  // logged only
  };
  int nudges = 0;
  svc_->CloudPullNudge = [&] { ++nudges; };
  struct Case {
    int64_t budget;
    historyPacing pacing;
    std::vector<bool> raised;
  };
  // A budget of 0 asks for everything and passes true; a limited request passes false; an
  // unattended run raises nothing and just nudges.
  const Case cases[] = {
      {0, interactiveHistoryPacing(), {true}},
      {500, interactiveHistoryPacing(), {false}},
      {400, unattendedHistoryPacing(), {}},
  };
  for (const Case& c : cases) {
    raised.clear();
    nudges = 0;
    auto r = hist_->extendGroupHistoryCore(group, c.budget, "inbox", c.pacing);
    ASSERT_OK(r);
    EXPECT_EQ(r->EmailCount, 0);
    EXPECT_EQ(raised, c.raised) << c.budget;
    EXPECT_EQ(nudges, 1) << c.budget;
  }
  EXPECT_TRUE(providers_.empty()) << "no connection for a cloud account";
}

// Lets a test say whether the user is at the window, which the idle pass takes as a reason to hold
// back.
class FocusEmitter : public sync::testing::RecordingEmitter {
 public:
  bool IsAppFocused() const override { return focused; }
  std::atomic<bool> focused{false};
};

// An idle pass runs if enough time has gone by, the window has no focus, and a group has its
// switch on and history left. Each condition is made to fail alone before the pass that succeeds.
TEST_F(ExtendTest, IdlePassesAreSpacedGatedBySwitchAndFocusAndStopAtTheFirstGroup) {
  FakeClock clock;
  svc_->clock = &clock;
  auto focus = std::make_shared<FocusEmitter>();
  // From here on events go to this emitter, so the checks read it and not the fixture's.
  svc_->Events = focus;
  Onboard(fresh_);
  db::NewAccountGroup ng;
  ng.Name = "Work";
  // Sorted after the group of the fixture, so the pass reaches it second.
  ng.SortOrder = 10;
  auto other = db::CreateAccountGroup(db(), ng);
  ASSERT_OK(other);
  const int64_t later = AddAccount("later@example.com", other->ID);
  Onboard(later);
  const int64_t laterRows = InboxRows(later);

  auto pass = [&] {
    // Moves time by just the required spacing, so a pass that returns 0 was stopped by something
    // else.
    clock.Advance(std::chrono::minutes(15));
    return hist_->AutoExtendIdle();
  };
  ASSERT_OK(hist_->SetHistoryAutoDownload(group, false));
  ASSERT_OK(db().Exec("UPDATE folders SET history_complete = 1 WHERE account_id = ?", {later}));
  const size_t made = providers_.size();
  EXPECT_EQ(pass(), 0) << "switched off, and the other group has nothing left";
  EXPECT_EQ(providers_.size(), made);

  ASSERT_OK(hist_->SetHistoryAutoDownload(group, true));
  // Called without moving the clock, to test the spacing itself.
  EXPECT_EQ(hist_->AutoExtendIdle(), 0) << "within 15 minutes of the last pass";
  focus->focused = true;
  EXPECT_EQ(pass(), 0) << "the user is at the window";
  EXPECT_EQ(providers_.size(), made);
  focus->focused = false;

  // Gives the second group work again. Its unchanged row count then shows that the pass ended with
  // the first group, not that there was nothing to do.
  ASSERT_OK(db().Exec("UPDATE folders SET history_complete = 0 WHERE account_id = ?", {later}));
  const int64_t before = InboxRows(fresh_);
  const int64_t n = pass();
  EXPECT_GT(n, 0);
  // 400 is the budget of one unattended pass.
  EXPECT_LE(n, 400);
  EXPECT_EQ(InboxRows(fresh_) - before, n);
  EXPECT_EQ(InboxRows(later), laterRows) << "the first group that ran ends the pass";
  auto news = focus->Named("emails:new");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0].payload, Json({{"reason", "auto_extend"}, {"group_id", group}, {"count", n}}));
  EXPECT_FALSE(hist_->lastHistoryPassAt(fresh_).empty()) << "an unattended pass is stamped";
}

// ---- Recategorisation and refresh -------------------------------------------------

TEST_F(HistoryTest, RecategorizingRewritesOnlyWhatChanged) {
  // The name marks it as a sent folder, while the stored type still says custom.
  const int64_t sent = AddFolder(account_, "Sent Items", "custom");  // stale type
  // A folder the account no longer has (it is another account's).
  const int64_t gone = AddFolder(AddAccount("other@example.com"), "Elsewhere", "custom");
  // These two share a thread but start in different tabs; the rewrite has to bring them together.
  Insert({.id = "in", .thread_id = "t1", .split_inbox_id = "other"});
  Insert({.id = "reply", .thread_id = "t1", .split_inbox_id = "vip", .subject = "Re: Hello"});
  Insert({.id = "mine", .folder = sent, .thread_id = "t2"});
  Insert({.id = "lost", .folder = gone, .split_inbox_id = "weird"});
  // An empty folder name is to be filled in from the folder's row.
  ASSERT_OK(db().Exec("UPDATE emails SET folder_name = '' WHERE id = 'mine'"));
  // The run has to work without a monitor attached.
  hist_->Monitor = nullptr;

  auto r = hist_->RecategorizeAccount(account_);
  ASSERT_OK(r);
  EXPECT_EQ(r->AccountsProcessed, 1);
  EXPECT_EQ(r->FoldersReclassed, 1);
  EXPECT_EQ(FolderRow(account_, "Sent Items").FolderType.value_or(""), "sent");
  EXPECT_EQ(Col("mine", "folder_name"), "Sent Items");
  // Its folder belongs to another account and cannot be looked up here, so there is no basis for a
  // new tab.
  EXPECT_EQ(Col("lost", "split_inbox_id"), "weird") << "rows of unknown folders are left alone";
  EXPECT_EQ(Col("in", "split_inbox_id"), Col("reply", "split_inbox_id")) << "one tab per conversation";
  EXPECT_GE(r->EmailsRecategorized, 1);
  EXPECT_EQ(emitter_->Named("emails:new").back().payload, Json({{"refresh", true}}));

  // The rules have not changed since: nothing is written again.
  auto again = hist_->RecategorizeAccount(account_);
  ASSERT_OK(again);
  EXPECT_EQ(again->FoldersReclassed, 0);
  EXPECT_EQ(again->EmailsRecategorized, 0);
  EXPECT_EQ(ToJSON(*again).dump(),
            R"({"accounts_processed":1,"folders_reclassified":0,"emails_recategorized":0,"new_emails_fetched":0})");
}

// A refresh goes over every syncing account: it recategorises each, syncs device accounts with one
// pass, and covers all cloud accounts with a single pull.
TEST_F(ExtendTest, RefreshRecategorizesEverySyncingAccountAndSyncsItOnce) {
  Onboard(fresh_);
  const int64_t cloud1 = AddAccount("c1@example.com", group), cloud2 = AddAccount("c2@example.com", group);
  // Takes the fixture's account out, leaving one device account and two cloud accounts, hence the
  // 3 processed below.
  ASSERT_OK(db().Exec("UPDATE accounts SET sync_enabled = 0 WHERE id = ?", {account_}));
  ASSERT_OK(db().Exec("UPDATE accounts SET sync_enabled = 1 WHERE id = ?", {fresh_}));
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1, is_active = 1 WHERE id IN (?, ?)", {cloud1, cloud2}));
  int nudges = 0;
  svc_->CloudPullNudge = [&] { ++nudges; };
  int allDirty = 0;
  hist_->MarkAllDirty = [&] { ++allDirty; };
  emitter_->Clear();
  const size_t made = providers_.size();

  auto r = hist_->RefreshAll(Context());
  ASSERT_OK(r);
  EXPECT_EQ(r->AccountsProcessed, 3);
  EXPECT_EQ(r->NewEmailsFetched, 0);
  EXPECT_EQ(nudges, 1) << "two cloud accounts nudge the pull once";
  EXPECT_EQ(providers_.size(), made + 1) << "one sync pass, for the device account only";
  EXPECT_EQ(allDirty, 1);
  auto active = emitter_->Named("sync:active");
  // At least the start and the end: the indicator has to be switched off again by the last event.
  ASSERT_GE(active.size(), 2u);
  EXPECT_EQ(active.front().payload["label"], "Checking for mail…");
  EXPECT_EQ(active.back().payload["running"], false);
  EXPECT_EQ(emitter_->Named("split_inboxes:changed").back().payload, Json({{"reason", "recategorize"}}));

  // Out of time before the first account: stops, still announces the end.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  emitter_->Clear();
  // The context has already ended, so no account is taken up, yet the closing events still go out
  // and the interface redraws.
  auto stopped = hist_->RefreshAll(ended);
  ASSERT_OK(stopped);
  EXPECT_EQ(stopped->AccountsProcessed, 0);
  EXPECT_EQ(emitter_->Named("emails:new").size(), 1u);
  EXPECT_EQ(emitter_->Named("split_inboxes:changed").size(), 1u);
}

// The pull can cover several accounts, so they are shown and cleared together. An empty list sends
// nothing, which keeps the indicator from flickering.
TEST_F(HistoryTest, PullActivityLabelsAccountsAndEndsThemInOneEvent) {
  emitter_->Clear();
  svc_->MarkPullActivity({}, true);
  EXPECT_TRUE(emitter_->Named("sync:active").empty());
  // The second id has no account row, so it gets a general label in place of one with an address.
  svc_->MarkPullActivity({account_, 999999}, true);
  auto on = emitter_->Named("sync:active");
  ASSERT_EQ(on.size(), 1u);
  EXPECT_EQ(on[0].payload["running"], true);
  EXPECT_EQ(on[0].payload["accounts"], Json::parse(R"([{"accountId":)" + std::to_string(account_) +
                                                   R"(,"label":"Syncing me@example.com…"},)"
                                                   R"({"accountId":999999,"label":"Checking for new mail…"}])"));
  // Both accounts end in one event with an empty list, not in two events that would show one of
  // them still running.
  svc_->MarkPullActivity({account_, 999999}, false);
  auto off = emitter_->Named("sync:active");
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[1].payload, Json::parse(R"({"running":false,"label":"Checking for mail…","accounts":[]})"));
}

TEST_F(OnboardTest, AnAccountWithoutAnArchiveFolderIsSkippedWithoutAConnection) {
  ASSERT_OK(hist_->BootstrapAccountFolders(fresh_));
  const size_t made = providers_.size();
  auto r = hist_->BackfillArchivePass(Context(), fresh_);
  ASSERT_OK(r);
  // Without an archive folder there is nothing left to fetch, so the pass is reported as complete,
  // and the skipped flag tells it apart from a finished walk.
  EXPECT_EQ(ToJSON(*r).dump(), R"({"stored":0,"complete":true,"skipped":true})");
  EXPECT_EQ(providers_.size(), made);
}

// The archive walk is bound twice: by the rung, which limits how many days it may go back, and by
// the number of messages one call may take, which is smaller for unattended seeding.
TEST_F(HistoryTest, ArchiveWalkKeepsToItsRungAndItsEnginesLimits) {
  struct Case {
    std::string name;
    bool unattended;
    int rung;
    int64_t stored;
  };
  // 5,000 archived messages over 100 days, 50 a day.
  const Case cases[] = {
      {"a 30-day rung stops at its floor", false, 30, 1500},
      {"the desktop takes 2000 a call", false, 3650, 2000},
      {"the hub takes 800 a call", true, 3650, 800},
  };
  for (const Case& c : cases) {
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    auto p = std::make_shared<ScriptedProvider>(std::vector<ScriptedFolder>{Folder("[Gmail]/All Mail", 5000, 0.02)});
    auto rows = Bootstrap(p, account_);
    ASSERT_EQ(rows["[Gmail]/All Mail"].FolderType.value_or(""), "all_mail");
    // Switches between the two limits, 2,000 when false and 800 when true.
    svc_->UnattendedSeed = c.unattended;
    auto acc = db::GetAccount(db(), account_);
    ASSERT_OK(acc);
    const TimePoint floor = Now() - std::chrono::hours(24) * c.rung;
    const int64_t n = hist_->backfillGmailArchive(Context(), p, *acc, c.rung);
    // Time passes between building the mail and the call, so a message at the edge of the window
    // may fall on either side.
    EXPECT_NEAR(n, c.stored, 2) << c.name;
    EXPECT_EQ(Stored(rows["[Gmail]/All Mail"].ID), n) << c.name;
    int steps = 0;
    for (const auto& l : p->Lists()) {
      // Keeps just the listings of the walk itself: those with a start date and no limit.
      if (l.limit != -1 || l.since == TimePoint{}) continue;  // the end-of-history probes
      ++steps;
      // The minute allows for the floor here and the service's own being computed at slightly
      // different times.
      EXPECT_GE(l.since, floor - std::chrono::minutes(1)) << c.name << ": no window reaches past the rung";
    }
    EXPECT_EQ(steps, 1) << c.name;
    // In each case older mail remains, either beyond the rung or beyond the limit, so the latch
    // must stay open.
    EXPECT_FALSE(FolderRow(account_, "[Gmail]/All Mail").HistoryComplete) << c.name;
    // Archived mail belongs to no inbox tab, so the walk stores it without one.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE split_inbox_id IS NOT NULL"), 0) << c.name;
  }
}

}  // namespace
}  // namespace kestiva::services::sync::history
