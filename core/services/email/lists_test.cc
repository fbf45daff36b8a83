/*
 * Seeds thirty messages through RoutingTest and checks which ids each filter shape returns and in
 * what order, then tests the single-flight group that lets identical calls share one run. SetUp
 * writes the same rows before each RoutingTest case, so expected lists can name ids and a case may
 * change rows with Exec. The FlightGroupTest cases need no mail: they hold work at a Gate or let
 * it run into its time bound, and use WaitForWaiters to fix the order of threads without guessing
 * at sleeps. Two RoutingTest cases join both halves by reading how many list flights the service
 * started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/groups.h"
#include "core/services/email/fixture_test.h"

namespace kestiva::services::email {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Thirty messages across tabs, folders, states and accounts, one per day of
// January so that "newest first" is the reverse of the day order.
class RoutingTest : public EmailServiceTest {
 protected:
  void SetUp() override {
    EmailServiceTest::SetUp();
    int day = 0;
    // Each call moves the day on, so a row's place in this list is its date: i1 gets January 1, i4
    // January 24 and o2 January 30. A row inserted in the middle shifts the later ones, which
    // changes expected orders and separates r1 and s2 from the wake times written out below for
    // January 8 and 29.
    auto put = [&](db::Msg m) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2024-01-%02dT00:00:00Z", ++day);
      m.ts = ts;
      // A row with a tab gets a thread of its own unless it names one, so o1 is in "t-o1" while i1
      // and i4 share "ti1". Rows without a tab keep an empty thread id.
      if (!m.thread_id && m.tab) m.thread_id = "t-" + m.id;
      Put(m);
    };
    const std::string news = "news@shop.example";
    put({.id = "i1", .thread_id = "ti1"});
    put({.id = "i2", .read = true});
    put({.id = "i3", .attach = true});
    put({.id = "f1", .tab = "feed", .read = true});
    put({.id = "f2", .tab = "feed", .sender = news, .subject = "Sale"});
    put({.id = "f3", .tab = "feed", .sender = news, .subject = "Sale"});
    put({.id = "s1"});
    put({.id = "r1", .folder = F("archive")});
    put({.id = "r2", .folder = F("archive"), .read = true});
    put({.id = "d1", .read = true});
    put({.id = "n1", .read = true});
    put({.id = "se1", .folder = F("sent"), .tab = std::nullopt, .read = true});
    put({.id = "tr1", .folder = F("trash"), .attach = true});
    put({.id = "sp1", .folder = F("spam"), .tab = std::nullopt});
    put({.id = "ar1", .folder = F("archive"), .tab = std::nullopt, .read = true});
    put({.id = "am1", .folder = F("all_mail"), .tab = std::nullopt, .read = true});
    put({.id = "bl1", .folder = F("blocked"), .tab = std::nullopt});
    put({.id = "dr1", .folder = F("drafts"), .tab = std::nullopt, .read = true, .attach = true});
    put({.id = "del1", .deleted = true});
    put({.id = "o1", .account = account2_, .folder = inbox2_});
    put({.id = "x1", .account = account3_, .folder = inbox3_});
    put({.id = "c1", .tab = "calendar"});
    put({.id = "c2", .tab = "calendar"});
    put({.id = "i4", .thread_id = "ti1", .read = true});
    put({.id = "a2", .tab = "feed", .read = true, .attach = true});
    put({.id = "sz2", .folder = F("trash")});
    put({.id = "p1", .tab = "paper_trail", .read = true});
    put({.id = "p2", .tab = "paper_trail"});
    put({.id = "s2", .tab = "feed", .read = true});
    put({.id = "o2", .account = account2_, .folder = inbox2_, .tab = "feed", .read = true});
    // The 2030 times have to lie ahead of the time the lists compare with, or s1 and sz2 would
    // count as awake. The 2024 times have passed, so r1 and s2 are awake again; r1 differs in
    // being a reminder on an archived message.
    Snooze("s1", "2030-01-01T00:00:00Z");
    Snooze("sz2", "2030-01-01T00:00:00Z");
    Snooze("r1", "2024-01-08T12:00:00Z", "reminder", "2024-01-08T12:00:00Z");
    Snooze("s2", "2024-01-29T12:00:00Z", "snooze", "2024-01-29T12:00:00Z");
    Done("d1");
    Done("c2");
    Note("n1", "call back");
    // With this rule f2 and f3, which share the sender, fold into one bundle row. f1 is in the
    // same tab but keeps the default sender, so it stays a row of its own.
    Rule(account_, news, "sender");
  }

  Result<std::vector<db::Email>> List(const db::EmailFilter& f) { return svc_.GetEmails(Context::Background(), &f); }
};

TEST_F(RoutingTest, EachFilterShapeReachesItsList) {
  const int64_t g = group_;
  // The group is set before the edit runs, so a case can still replace it, as the one with
  // empty_group does. Cases that need a filter with no group build it by hand.
  auto with = [&](auto edit) {
    db::EmailFilter f;
    f.GroupID = g;
    edit(f);
    return f;
  };
  int64_t empty_group = 0;
  {
    db::NewAccountGroup ng;
    ng.Name = "Empty";
    auto eg = db::CreateAccountGroup(db(), ng);
    ASSERT_OK(eg);
    empty_group = eg->ID;
  }
  // Unthreaded rows of the tab, by day: 24, 20, 11, 10, 8, 3, 2, 1. r1 is here although its folder
  // is the archive, because its reminder fired; r2, archived without one, is not. s1 still sleeps
  // and tr1 is in the trash.
  const std::vector<std::string> imbox = {"i4", "o1", "n1", "d1", "r1", "i3", "i2", "i1"};
  struct Case {
    std::string name;
    db::EmailFilter filter;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"done: snoozed and tabless included", with([](auto& f) { f.FolderType = "done"; }), {"c2", "d1"}},
      {"snoozed view: trash left out", with([](auto& f) { f.FolderType = "snoozed"; }), {"s1"}},
      {"snoozed without a group",
       [] {
         // No group means no rows here, not the snoozed mail of all accounts. The tab listing
         // further down behaves differently: without a scope it spans the accounts.
         db::EmailFilter f;
         f.FolderType = "snoozed";
         return f;
       }(),
       {}},
      {"notes", with([](auto& f) { f.HasNote = true; }), {"n1"}},
      {"notes win over a folder type",
       with([](auto& f) {
         // Were the folder type to win, the answer would be se1, the one message in the sent
         // folder.
         f.HasNote = true;
         f.FolderType = "sent";
       }),
       {"n1"}},
      {"archive takes all_mail and reminders",
       with([](auto& f) { f.FolderType = "archive"; }),
       {"am1", "ar1", "r2", "r1"}},
      {"bundle members",
       with([](auto& f) {
         // Asking for a sender's bundle opens it: f3 and f2 come back as two rows even though
         // Threaded is set, where the plain threaded feed shows f3 alone for both.
         f.SplitInboxID = "feed";
         f.Threaded = true;
         f.BundleSender = "news@shop.example";
       }),
       {"f3", "f2"}},
      {"bundle members of every tab", with([](auto& f) { f.BundleSender = "news@shop.example"; }), {"f3", "f2"}},
      {"attachments, one row per thread",
       with([](auto& f) {
         // Four live rows have an attachment: i3, tr1, dr1 and a2. tr1 is in the trash and dr1 in
         // the drafts, which leaves a2 and i3, each in its own thread.
         f.SplitInboxID = "attachments";
         f.Threaded = true;
       }),
       {"a2", "i3"}},
      {"attachments: trash and drafts left out", with([](auto& f) { f.SplitInboxID = "attachments"; }), {"a2", "i3"}},
      {"tab threads: fired reminder shown, snoozed and archived hidden",
       with([](auto& f) {
         // i1 and i4 share a thread, so its newest message i4 stands for both and the eight
         // messages of the tab become seven rows.
         f.SplitInboxID = "imbox";
         f.Threaded = true;
       }),
       {"i4", "o1", "n1", "d1", "r1", "i3", "i2"}},
      {"tab bundles collapse a sender",
       with([](auto& f) {
         // Six messages give five rows: f3 is the newest of its bundle and takes the place of f2
         // as well. The bundle is sorted by that newest message, day 6, so it comes after a2 of
         // day 25 and before f1 of day 4.
         f.SplitInboxID = "feed";
         f.Threaded = true;
       }),
       {"o2", "s2", "a2", "f3", "f1"}},
      {"tab messages", with([](auto& f) { f.SplitInboxID = "imbox"; }), imbox},
      {"tab unread only",
       with([](auto& f) {
         // Without Threaded, i1 is judged by itself and stays, although i4 in the same thread is
         // read.
         f.SplitInboxID = "imbox";
         f.IsRead = false;
       }),
       {"o1", "r1", "i3", "i1"}},
      {"read only: same query, unread rows dropped after",
       with([](auto& f) {
         f.SplitInboxID = "imbox";
         f.IsRead = true;
       }),
       {"i4", "n1", "d1", "i2"}},
      {"one account wins over the group",
       with([&](auto& f) {
         // The group is still set by the helper; the account narrows the list to o1, which also
         // belongs to that group.
         f.AccountID = account2_;
         f.SplitInboxID = "imbox";
       }),
       {"o1"}},
      {"exclusions narrow the group",
       with([&](auto& f) {
         f.ExcludeAccountIDs = {account_};
         f.SplitInboxID = "imbox";
       }),
       {"o1"}},
      {"everything excluded",
       with([&](auto& f) {
         // Taking away both accounts of the group must leave an empty scope, not a missing one. If
         // the two were confused, the list would open up to every account, as in the next case,
         // and show x1 from outside the group.
         f.ExcludeAccountIDs = {account_, account2_};
         f.SplitInboxID = "imbox";
       }),
       {}},
      {"exclusions without a scope do nothing",
       [&] {
         // With neither an account nor a group there is nothing to subtract from, so rows of the
         // excluded account_ stay. x1 of account3_ appears too, on day 21 between i4 and o1.
         db::EmailFilter f;
         f.ExcludeAccountIDs = {account_};
         f.SplitInboxID = "imbox";
         return f;
       }(),
       {"i4", "x1", "o1", "n1", "d1", "r1", "i3", "i2", "i1"}},
      {"a page",
       with([](auto& f) {
         // The offset counts rows from the newest: one row, i4, is skipped and the next two are
         // returned.
         f.SplitInboxID = "imbox";
         f.Limit = 2;
         f.Offset = 1;
       }),
       {"o1", "n1"}},
      {"limit 0 lists all", with([](auto& f) {
         f.SplitInboxID = "imbox";
         f.Limit = 0;
       }),
       imbox},
      {"negative offset is none",
       with([](auto& f) {
         f.SplitInboxID = "imbox";
         f.Limit = 2;
         f.Offset = -5;
       }),
       {"i4", "o1"}},
      {"group without active accounts",
       with([&](auto& f) {
         // The group exists but has no account, which must give an empty list and not an unscoped
         // one.
         f.GroupID = empty_group;
         f.SplitInboxID = "imbox";
       }),
       {}},
      {"plain list: every folder, awake only", with([&](auto& f) { f.AccountID = account2_; }), {"o2", "o1"}},
  };
  // A failed query stops the whole table, because its result can't be read; a wrong list is
  // reported under the case's name and the loop goes on. The matcher compares order as well as
  // ids.
  for (const Case& c : cases) {
    auto got = List(c.filter);
    ASSERT_OK(got) << c.name;
    EXPECT_THAT(db::ListsTest::Ids(*got), ElementsAreArray(c.want)) << c.name;
  }
}

TEST_F(RoutingTest, BundleRowsCarryTheirTotalsOrTheCachedOnes) {
  db::EmailFilter f;
  f.GroupID = group_;
  f.SplitInboxID = "feed";
  f.Threaded = true;
  auto full = List(f);
  ASSERT_OK(full);
  // The size is asserted, not just expected, because the next line indexes the fourth row and
  // reading past the end would be undefined.
  ASSERT_EQ(full->size(), 5u);
  // Rows run o2, s2, a2, f3, f1, so index 3 is f3 standing for the bundle. Its count covers f2 and
  // f3, and it is unread as both of them are.
  const db::Email& bundle = (*full)[3];
  EXPECT_TRUE(bundle.IsBundle);
  EXPECT_EQ(bundle.BundleCount, 2);
  EXPECT_FALSE(bundle.IsRead);

  // A lazy listing fills pending rows from totals asked at the same write
  // generation.
  f.LazyBundleTotals = true;
  auto totals = svc_.GetBundleTotals(Context::Background(), &f, {db::BundleKey{"news@shop.example", ""}});
  ASSERT_OK(totals);
  ASSERT_EQ(totals->size(), 1u);
  EXPECT_EQ((*totals)[0].Count, 2);
  // The totals were asked for first and nothing was written in between, so this listing can fill
  // the row from them. That is why the row is not pending and has the same count of 2 as the full
  // listing.
  auto lazy = List(f);
  ASSERT_OK(lazy);
  ASSERT_EQ(lazy->size(), 5u);
  EXPECT_FALSE((*lazy)[3].BundleTotalsPending);
  EXPECT_EQ((*lazy)[3].BundleCount, 2);
}

// A null filter sets no scope: x1 of account3_ counts, and so do trash, spam and drafts. s2 counts
// as awake because its snooze has passed.
TEST_F(RoutingTest, NoFilterListsEveryAwakeMessageNewestFirst) {
  auto all = svc_.GetEmails(Context::Background(), nullptr);
  ASSERT_OK(all);
  std::vector<std::string> ids = db::ListsTest::Ids(*all);
  EXPECT_EQ(ids.size(), 27u);  // thirty, less the deleted row and two unfired snoozes
  EXPECT_EQ(ids.front(), "o2");
  EXPECT_EQ(ids.back(), "i1");
  // The size alone would not show which three rows are missing, so each hidden id is looked up by
  // name.
  for (const char* hidden : {"s1", "sz2", "del1"}) EXPECT_EQ(std::count(ids.begin(), ids.end(), hidden), 0) << hidden;
}

// Calls the check directly on one row, without a database. Apart from the first, each case sets a
// single field on a blank filter, so a wrong answer points at that field's check.
TEST(EmailMatchesFilterTest, EachSetCheckCanRejectARow) {
  db::Email row;
  row.IsImportant = true;
  row.IsRead = false;
  row.HasAttachment = true;
  row.Sender = {"Ann Lee", "Ann@Example.com", std::nullopt};
  // Mixed case here and in the address, labels and queries makes the text cases pass only if the
  // comparison ignores case: "plan" has to find "PLAN", and "NUMBERS" has to find "numbers".
  row.Subject = "Quarterly PLAN";
  row.Preview = "numbers inside";
  row.Labels = {"Work", "Travel"};
  struct Case {
    std::string name;
    std::function<void(db::EmailFilter&)> edit;
    bool want;
  };
  std::vector<Case> cases = {
      {"nothing set", [](auto&) {}, true},
      {"important matches", [](auto& f) { f.IsImportant = true; }, true},
      {"important differs", [](auto& f) { f.IsImportant = false; }, false},
      {"read differs", [](auto& f) { f.IsRead = true; }, false},
      {"done differs", [](auto& f) { f.IsDone = true; }, false},
      {"attachment differs", [](auto& f) { f.HasAttachment = false; }, false},
      {"a row without a sender decision fails either way", [](auto& f) { f.NeedsSenderDecision = false; }, false},
      {"sender address, any case", [](auto& f) { f.FromSender = "ann@EXAMPLE"; }, true},
      {"sender name", [](auto& f) { f.FromSender = "lee"; }, true},
      {"sender elsewhere", [](auto& f) { f.FromSender = "bob"; }, false},
      {"empty sender text is not set", [](auto& f) { f.FromSender = ""; }, true},
      {"query in subject", [](auto& f) { f.SearchQuery = "plan"; }, true},
      {"query in preview", [](auto& f) { f.SearchQuery = "NUMBERS"; }, true},
      {"query nowhere", [](auto& f) { f.SearchQuery = "invoice"; }, false},
      {"one label of several, any case",
       [](auto& f) {
         // One shared label is enough: "x" is not on the row, but "travel" matches "Travel".
         f.Labels = {"x", "travel"};
       },
       true},
      {"no label in common", [](auto& f) { f.Labels = {"home"}; }, false},
  };
  for (const Case& c : cases) {
    db::EmailFilter f;
    c.edit(f);
    EXPECT_EQ(EmailService::emailMatchesFilter(f, row), c.want) << c.name;
  }
  // Until here the row had no sender decision set, which is why the table's filter for false
  // rejected it. Once it is set to true, a filter for true accepts the row.
  row.NeedsSenderDecision = true;
  db::EmailFilter decided;
  decided.NeedsSenderDecision = true;
  EXPECT_TRUE(EmailService::emailMatchesFilter(decided, row));
}

TEST(EmailFilterKeyTest, AbsentFilterAndLazyFlag) {
  EXPECT_EQ(EmailService::emailFilterKey(nullptr), "null");
  db::EmailFilter f;
  // The flag is written into the key only when it is set, so a filter that leaves it off has a key
  // that doesn't mention it.
  EXPECT_EQ(EmailService::emailFilterKey(&f).find("lazy_bundle_totals"), std::string::npos);
  f.LazyBundleTotals = true;
  EXPECT_NE(EmailService::emailFilterKey(&f).find("\"lazy_bundle_totals\":true"), std::string::npos);
  db::EmailFilter page2;
  page2.Offset = 200;
  EXPECT_NE(EmailService::emailFilterKey(&page2), EmailService::emailFilterKey(&f));
}

// ---- The single-flight group itself, with work the test releases.

class Gate {
 public:
  // Opens once: a second set_value on the same promise would throw. A Wait that comes after Open
  // returns at once, so it doesn't matter whether the work reaches the gate before or after it is
  // opened.
  void Open() { p_.set_value(); }
  void Wait() { f_.wait(); }

 private:
  std::promise<void> p_;
  // Has to stay below p_, because members are initialised in the order they are declared and this
  // one takes its future from p_.
  std::shared_future<void> f_ = p_.get_future().share();
};

TEST(FlightGroupTest, IdenticalCallsShareOneRunAndGetTheirOwnCopies) {
  flightGroup<std::vector<int>> g;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> runs = 0;
  auto work = [&, gate](const Context&) -> Result<std::vector<int>> {
    ++runs;
    gate->Wait();
    return std::vector<int>{1, 2, 3};
  };
  // launch::async forces a thread of its own. Under the default policy the call could be put off
  // until get(), and WaitForWaiters would wait for a caller that never came.
  auto a =
      std::async(std::launch::async, [&] { return g.Do(Context::Background(), "k", std::chrono::seconds(5), work); });
  g.WaitForWaiters("k", 1);
  auto b =
      std::async(std::launch::async, [&] { return g.Do(Context::Background(), "k", std::chrono::seconds(5), work); });
  // Both callers must be registered before the gate opens. If the first run could end earlier, the
  // second call would start a run of its own and the count would be 2, not 1.
  g.WaitForWaiters("k", 2);
  gate->Open();
  auto ra = a.get(), rb = b.get();
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  EXPECT_EQ(*ra, *rb);
  // Equal contents at different addresses: each caller owns its vector and can change it without
  // touching the other's.
  EXPECT_NE(ra->data(), rb->data());
  EXPECT_EQ(runs.load(), 1);
  // Nothing is kept once the flight ended.
  auto gate2 = std::make_shared<Gate>();
  gate2->Open();
  auto again =
      g.Do(Context::Background(), "k", std::chrono::seconds(5), [&](const Context&) -> Result<std::vector<int>> {
        ++runs;
        return std::vector<int>{};
      });
  ASSERT_OK(again);
  EXPECT_EQ(runs.load(), 2);
}

TEST(FlightGroupTest, ACancelledCallerLeavesAndTheLastOneFreesTheKey) {
  flightGroup<int> g;
  auto gate = std::make_shared<Gate>();
  auto flight_ctx = std::make_shared<std::promise<Context>>();
  // The captures are shared pointers held by value because this work outlives its callers and may
  // end after the test body has returned. The promise hands the flight's own context to the test
  // and takes one value, so this work can run just once; the later call brings its own lambda.
  auto work = [gate, flight_ctx](const Context& ctx) -> Result<int> {
    flight_ctx->set_value(ctx);
    gate->Wait();
    return 7;
  };
  auto [c1, cancel1] = WithCancel(Context::Background());
  auto [c2, cancel2] = WithCancel(Context::Background());
  auto a = std::async(std::launch::async, [&, c = c1] { return g.Do(c, "k", std::chrono::seconds(30), work); });
  g.WaitForWaiters("k", 1);
  auto b = std::async(std::launch::async, [&, c = c2] { return g.Do(c, "k", std::chrono::seconds(30), work); });
  g.WaitForWaiters("k", 2);
  // Blocks until the work has started and handed over its context, so the checks below look at a
  // running flight.
  Context fctx = flight_ctx->get_future().get();

  cancel1();
  auto ra = a.get();
  ASSERT_FALSE(ra);
  EXPECT_TRUE(Is(ra.error(), kErrCanceled));
  EXPECT_FALSE(fctx.Done());  // another caller still waits
  EXPECT_TRUE(g.InFlight("k"));

  // With the last caller gone the flight's context is cancelled and the key is free, although the
  // work itself is still held at the gate. b.get() comes before the two checks so that the second
  // caller has left by then.
  cancel2();
  ASSERT_FALSE(b.get());
  EXPECT_TRUE(fctx.Done());
  EXPECT_FALSE(g.InFlight("k"));
  // A new caller starts a new flight at once, while the old work still runs.
  auto fresh =
      g.Do(Context::Background(), "k", std::chrono::seconds(5), [](const Context&) -> Result<int> { return 9; });
  ASSERT_OK(fresh);
  EXPECT_EQ(*fresh, 9);
  // Opened only now: the 9 above was returned while the old work was still blocked, so the fresh
  // call neither joined nor waited for it. Opening lets that work finish.
  gate->Open();
}

TEST_F(RoutingTest, ACallerThatAlreadyLeftStartsNoQuery) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  db::EmailFilter f;
  auto r = svc_.GetEmails(ctx, &f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  // An error alone could also come from a query that was started and then dropped; the counter
  // shows that no flight began.
  EXPECT_EQ(svc_.listFlights().Started(), 0);
}

TEST(FlightGroupTest, TheBoundEndsTheFlightForEveryWaiter) {
  flightGroup<int> g;
  // The caller's context has no deadline, so the one reported can only be the 20 ms bound given to
  // Do. The work waits on the flight's context and returns its error.
  auto r = g.Do(Context::Background(), "k", std::chrono::milliseconds(20), [](const Context& ctx) -> Result<int> {
    ctx.Wait();
    return Fail(ctx.Err());
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  // The flight's task ends on its own; the process must not exit under it.
  for (int i = 0; i < 500 && LiveDetachedNames() != "no detached task"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(LiveDetachedNames(), "no detached task");
}

TEST_F(RoutingTest, AWriteStartsANewFlight) {
  db::EmailFilter f;
  f.GroupID = group_;
  f.SplitInboxID = "imbox";
  // Two equal calls one after the other make two flights, since sharing needs calls that overlap
  // in time.
  ASSERT_OK(List(f));
  ASSERT_OK(List(f));
  EXPECT_EQ(svc_.listFlights().Started(), 2);  // nothing outlives a flight
  Exec(nullptr, "UPDATE emails SET is_read = 1 WHERE id = 'i1'", {});
  auto after = List(f);
  ASSERT_OK(after);
  EXPECT_EQ(svc_.listFlights().Started(), 3);
  // The write is seen: i1 left the unread page.
  f.IsRead = false;
  auto unread = List(f);
  ASSERT_OK(unread);
  EXPECT_THAT(db::ListsTest::Ids(*unread), ElementsAre("o1", "r1", "i3"));
}

TEST_F(RoutingTest, ThreadsProfilesPromptsAndTheCloudGate) {
  auto thread = svc_.GetThread("ti1", group_);
  ASSERT_OK(thread);
  // A conversation reads oldest first, so i1 of day 1 comes before i4 of day 24, the reverse of
  // the lists.
  EXPECT_THAT(db::ListsTest::Ids(*thread), ElementsAre("i1", "i4"));
  auto none = svc_.GetThread("", std::nullopt);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
  // The group limits the lookup: a thread id that exists in another group gives an empty list and
  // not an error.
  auto other_group = svc_.GetThread("ti1", group2_);
  ASSERT_OK(other_group);
  EXPECT_THAT(*other_group, IsEmpty());

  Exec(nullptr, "UPDATE emails SET is_read = 1 WHERE id = 'i3'", {});
  Exec(nullptr, "INSERT INTO email_bodies (email_id, content, content_html) VALUES ('i3', 'the text', '<p>it</p>')",
       {});
  auto by_id = svc_.GetEmailByID("i3");
  ASSERT_OK(by_id);
  ASSERT_TRUE(by_id->has_value());
  EXPECT_TRUE((*by_id)->HasAttachment);
  EXPECT_EQ((*by_id)->Content, "the text");
  // The same row with its marks, and no body.
  auto bare = svc_.GetEmailWithoutBody("i3");
  ASSERT_OK(bare);
  ASSERT_TRUE(bare->has_value());
  EXPECT_EQ((*bare)->ID, "i3");
  EXPECT_TRUE((*bare)->IsRead);
  EXPECT_TRUE((*bare)->HasAttachment);
  EXPECT_EQ((*bare)->Content, "");
  EXPECT_EQ((*bare)->ContentHTML, "");
  // Both getters report an unknown id as a success without a value, so callers must check the
  // Result and then the optional inside it.
  for (auto get : {&EmailService::GetEmailByID, &EmailService::GetEmailWithoutBody}) {
    auto missing = (svc_.*get)("nope");
    ASSERT_OK(missing);
    EXPECT_FALSE(missing->has_value());
  }

  Profile("ann@example.com", "Ann From Profile");
  EXPECT_EQ(svc_.GetSenderProfile(group_, "ann@example.com").Name, "Ann From Profile");
  // Neither lookup finds the profile: the first differs in the case of the address, the second in
  // the group. The fallback uses the address exactly as given for both Email and Name, so a caller
  // always has something to show.
  for (auto [group, address] : {std::pair<int64_t, std::string>{group_, "ANN@example.com"}, {0, "ann@example.com"}}) {
    db::SenderProfile p = svc_.GetSenderProfile(group, address);
    EXPECT_EQ(p.Email, address);
    EXPECT_EQ(p.Name, address);
    EXPECT_THAT(p.RecentInteractions, IsEmpty());
  }

  // Of the three prompted messages f1, a read one in the feed, is not returned. Excluding account_
  // then removes i1 and leaves o1, and with no group or account the answer is empty.
  Exec(nullptr,
       "INSERT INTO email_first_contact_prompt (email_id, prompted_at) VALUES ('i1', 'x'), ('o1', 'x'), ('f1', 'x')",
       {});
  auto prompts = svc_.ListFirstContactPrompts(group_, std::nullopt, {});
  ASSERT_OK(prompts);
  EXPECT_THAT(*prompts, ::testing::UnorderedElementsAre("i1", "o1"));
  auto narrowed = svc_.ListFirstContactPrompts(group_, std::nullopt, {account_});
  ASSERT_OK(narrowed);
  EXPECT_THAT(*narrowed, ElementsAre("o1"));
  auto unscoped = svc_.ListFirstContactPrompts(std::nullopt, std::nullopt, {});
  ASSERT_OK(unscoped);
  EXPECT_THAT(*unscoped, IsEmpty());

  // An Error that tests false means no error, so the gate lets the account through until
  // cloud_mode is set.
  EXPECT_FALSE(svc_.cloudModeGate(account_));
  Exec(nullptr, "UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_});
  Error refused = svc_.cloudModeGate(account_);
  EXPECT_TRUE(Is(refused, kErrCloudSynced));
  EXPECT_EQ(refused.Message(), "me@example.com: account is cloud-synced; this device runs no mail provider for it");
  EXPECT_EQ(EmailService::cloudModeUnsupported("mailbox search", refused).Message(),
            "mailbox search is not available on this device: " + refused.Message());
  // The account is still in cloud mode; ServerPrimary alone lifts the refusal.
  svc_.ServerPrimary = true;
  EXPECT_FALSE(svc_.cloudModeGate(account_));
  EXPECT_FALSE(svc_.cloudModeGate(999));
}

// An account this computer had only from the sync server, switched off
// because another device removed it there, keeps its mail in the group's
// lists, counts and conversations; an account the user switched off does
// not.
TEST_F(RoutingTest, MailOfAnAccountRemovedElsewhereStaysListed) {
  Exec(nullptr, "UPDATE accounts SET auth_method = ?, cloud_mode = 1 WHERE id = ?",
       {std::string(db::kHubMadeAuthMethod), account2_});
  auto gone = db::DeprovisionCloudAccount(db(), "second@example.com");
  ASSERT_OK(gone);
  ASSERT_EQ(gone->ID, account2_);
  ASSERT_FALSE(gone->KeptActive);
  // Now both accounts of the group are inactive, but by different routes: account2_ was
  // deprovisioned, account_ was switched off. The checks below must tell them apart, keeping o1
  // and o2 and hiding the rows of account_.
  ASSERT_OK(db::SetAccountActive(db(), account_, false));

  db::EmailFilter imbox;
  imbox.GroupID = group_;
  imbox.SplitInboxID = "imbox";
  imbox.Threaded = true;
  auto rows = List(imbox);
  ASSERT_OK(rows);
  EXPECT_THAT(db::ListsTest::Ids(*rows), ElementsAre("o1"));
  db::EmailFilter feed = imbox;
  feed.SplitInboxID = "feed";
  auto feed_rows = List(feed);
  ASSERT_OK(feed_rows);
  EXPECT_THAT(db::ListsTest::Ids(*feed_rows), ElementsAre("o2"));

  auto stats = svc_.TabStats(group_, std::nullopt, {});
  ASSERT_OK(stats);
  EXPECT_EQ((*stats)["imbox"].Threads, 1);
  EXPECT_EQ((*stats)["imbox"].UnreadThreads, 1);
  // "t-o1" is the thread id that put made up for o1.
  auto thread = svc_.GetThread("t-o1", group_);
  ASSERT_OK(thread);
  EXPECT_THAT(db::ListsTest::Ids(*thread), ElementsAre("o1"));
  auto switched_off = svc_.GetThread("ti1", group_);
  ASSERT_OK(switched_off);
  EXPECT_THAT(*switched_off, IsEmpty());
}

}  // namespace
}  // namespace kestiva::services::email
