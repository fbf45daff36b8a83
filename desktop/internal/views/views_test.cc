/*
 * Drives Service with a fake clock and lists whose content the tests set. No test starts the
 * flusher: those that need a pass move the clock with Advance and call Flush themselves, so a pass
 * happens just where the test wants one. FakeList records the queries the service makes and Events
 * the names and payloads it emits, and the tests compare those with the versions and rows they
 * read back. Builds and events can come from the service's own threads, so both helpers lock.
 */
#include "desktop/internal/views/views.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "core/base/assert_ok.h"

namespace kestiva::views {
namespace {

using namespace std::chrono_literals;

// Equal arguments give equal rows, and so an equal hash in the service; a different tag changes
// every subject. Rows(50, 2) gives m50 and m51.
std::vector<db::Email> Rows(int from, int n, const std::string& tag = "") {
  std::vector<db::Email> out;
  for (int i = from; i < from + n; ++i) {
    db::Email e;
    e.ID = "m" + std::to_string(i);
    e.Subject = "subject " + std::to_string(i) + tag;
    out.push_back(e);
  }
  return out;
}

// A list whose content the test sets, recording every build it is asked for.
struct FakeList {
  std::mutex mu;
  std::string tag;
  int total = 300;
  std::vector<std::pair<int, int>> calls;  // (offset, limit)
  BuildFn Build() {
    return [this](const Context&, int offset, int limit) -> Result<std::vector<db::Email>> {
      std::lock_guard lk(mu);
      calls.emplace_back(offset, limit);
      // Cuts the page at total: offset 250 with limit 100 gives 50 of 300 rows, and an offset at
      // or past the end gives none.
      return Rows(offset, std::max(0, std::min(limit, total - offset)), tag);
    };
  }
  size_t Calls() {
    std::lock_guard lk(mu);
    return calls.size();
  }
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> got;
  Service::Emit Fn() {
    return [this](const std::string& n, const Json& p) {
      {
        std::lock_guard lk(mu);
        got.emplace_back(n, p);
      }
      cv.notify_all();
    };
  }
  // Waits for an event of that name; its payload, or null when none came
  // (the bound only ends a test that would otherwise hang).
  Json WaitFor(const std::string& name) {
    std::unique_lock lk(mu);
    auto seen = [&]() -> const Json* {
      for (auto& [n, p] : got)
        if (n == name) return &p;
      return nullptr;
    };
    // The condition is tested before the first wait, so an earlier event of the same name also
    // counts; clear the list first when a new one is meant.
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return seen() != nullptr; });
    const Json* p = seen();
    return p ? *p : Json();
  }
  std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : got) out.push_back(n);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu);
    got.clear();
  }
};

// svc_ is declared after clock_ and events_, so it is destroyed first, and its destructor waits
// for rebuilds that still use them.
class ViewsTest : public ::testing::Test {
 protected:
  FakeClock clock_{RealClock().Now()};
  Events events_;
  Service svc_{events_.Fn(), &clock_};
  Context ctx_;
};

TEST_F(ViewsTest, AnOpenedViewMarkedOftenIsRebuiltOnceAfterItsMarksPause) {
  FakeList list;
  ViewKey key = SplitInboxViewKey("imbox", 1);
  EXPECT_EQ(key, "imbox||1||||");
  svc_.Register({key, 1, false, list.Build()});
  // Nothing is stale yet, so this touch records the visit and starts no build.
  svc_.GetCachedView(key);  // opened
  for (int i = 0; i < 10; ++i) {
    svc_.MarkAllDirty();
    clock_.Advance(50ms);
  }
  svc_.Flush(ctx_);
  EXPECT_EQ(list.Calls(), 0u) << "the last mark is only 50 ms old";
  // The marks fall at 0 to 450 ms; at 1500 ms the cutoff is 500 ms and the last one is due. The
  // second flush finds no marks and emits nothing.
  clock_.Advance(1s);
  svc_.Flush(ctx_);
  svc_.Flush(ctx_);
  EXPECT_EQ(list.Calls(), 1u);
  EXPECT_EQ(svc_.Version(key), 1u);
  EXPECT_EQ(events_.Names(), std::vector<std::string>{"view:invalidated"});
  EXPECT_EQ(events_.got[0].second.dump(), R"({"views":[{"key":"imbox||1||||","version":1}]})");

  // The same rows again: nothing to tell but that the flush happened.
  events_.Clear();
  svc_.MarkDirtyForAccount(42);  // no resolver: every view
  clock_.Advance(2s);
  svc_.Flush(ctx_);
  EXPECT_EQ(list.Calls(), 2u);
  EXPECT_EQ(events_.Names(), std::vector<std::string>{"view:flushed"});
  EXPECT_EQ(svc_.Version(key), 1u);
}

TEST_F(ViewsTest, AnUnopenedViewGoesStaleAndIsRebuiltOnTouchOnce) {
  FakeList list;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> builds{0};
  ViewKey feed = SplitInboxViewKey("feed", 1);
  svc_.Register({feed, 1, false, [&](const Context& c, int o, int l) {
                   // The first build passes; later ones wait, which holds the rebuild still while
                   // the test looks at the state around it.
                   if (++builds > 1) gate.wait();
                   return list.Build()(c, o, l);
                 }});
  // Refresh is no touch, so the view still counts as unopened.
  ASSERT_TRUE(svc_.Refresh(ctx_, feed));  // a first result exists
  list.tag = " (new)";
  svc_.MarkAllDirty();
  clock_.Advance(2s);
  svc_.Flush(ctx_);
  EXPECT_EQ(builds.load(), 1) << "a view nobody opened is not queried by the flush";

  // This is the touch that starts the rebuild; the mark stays until the build is done, hence 0.
  EXPECT_EQ(svc_.Version(feed), 0u) << "stale";
  auto old_rows = svc_.GetCachedView(feed);  // while the rebuild waits
  ASSERT_FALSE(old_rows.empty());
  EXPECT_EQ(old_rows[0].Subject, "subject 0");
  // Drops the event for version 1, and must come before the release, or it could drop the one for
  // version 2.
  events_.Clear();
  release.set_value();
  EXPECT_EQ(events_.WaitFor("view:invalidated").dump(), R"({"views":[{"key":"feed||1||||","version":2}]})");
  // refresh removes the stale mark before it emits, so the version is readable once the event has
  // come.
  EXPECT_EQ(svc_.Version(feed), 2u);
  EXPECT_EQ(builds.load(), 2) << "touches during the rebuild start no second one";
}

TEST_F(ViewsTest, PriorityViewsAndGroupsOfDirtyMarks) {
  FakeList a, b;
  svc_.Register({SplitInboxViewKey("vip", 1), 1, true, a.Build()});
  svc_.Register({SplitInboxViewKey("vip", 2), 2, true, b.Build()});
  svc_.SetGroupResolver([](int64_t account) -> std::optional<int64_t> {
    if (account == 7) return 2;
    return std::nullopt;
  });
  svc_.MarkDirtyForAccount(7);
  clock_.Advance(2s);
  svc_.Flush(ctx_);
  EXPECT_EQ(a.Calls(), 0u);
  EXPECT_EQ(b.Calls(), 1u) << "a priority view is rebuilt though never opened";
  svc_.MarkDirtyForAccount(99);  // unknown account: everything
  clock_.Advance(2s);
  svc_.Flush(ctx_);
  EXPECT_EQ(a.Calls(), 1u);
  EXPECT_EQ(b.Calls(), 2u);
}

TEST_F(ViewsTest, WindowFocusMarksEverythingAtMostEvery30Seconds) {
  FakeList list;
  ViewKey key = SplitInboxViewKey("imbox", 1);
  svc_.Register({key, 1, true, list.Build()});
  auto flushes = [&] {
    clock_.Advance(2s);
    svc_.Flush(ctx_);
    return list.Calls();
  };
  svc_.OnWindowFocus();
  EXPECT_EQ(flushes(), 1u);
  clock_.Advance(8s);
  svc_.OnWindowFocus();  // 10 s after the first
  EXPECT_EQ(flushes(), 1u);
  // Brings the clock to 42 s, 32 s after the focus at 10 s, which counted as the last one though
  // it marked nothing.
  clock_.Advance(30s);
  svc_.OnWindowFocus();
  EXPECT_EQ(flushes(), 2u);
}

TEST_F(ViewsTest, LoadMorePagesOnAndALaterRebuildTakesTheWholeList) {
  FakeList list;
  ViewKey key = MailboxViewKey("sent", 3);
  EXPECT_EQ(key, "|sent|3||||");
  svc_.Register({key, 3, false, list.Build()});
  ASSERT_TRUE(svc_.Refresh(ctx_, key));
  auto page = svc_.LoadMore(key);
  ASSERT_OK(page);
  EXPECT_EQ(page->size(), 100u);
  EXPECT_EQ(svc_.GetCachedView(key).size(), 150u);
  EXPECT_EQ(svc_.Version(key), 2u);
  // 150 rows are cached, so the next page starts at the new end and comes back empty.
  list.total = 150;
  events_.Clear();
  auto empty = svc_.LoadMore(key);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(events_.Names().empty());
  EXPECT_EQ(svc_.Version(key), 2u);
  // With 150 rows cached the limit is 150, where the first build asked for 50.
  svc_.Refresh(ctx_, key);
  std::vector<std::pair<int, int>> want = {{0, 50}, {50, 100}, {150, 100}, {0, 150}};
  EXPECT_EQ(list.calls, want);

  EXPECT_TRUE(svc_.GetCachedView("no|such||||").empty());
  EXPECT_EQ(svc_.Version("no|such||||"), 0u);
}

TEST_F(ViewsTest, AGroupMadeAfterTheStartGetsItsViewsOnFirstTouch) {
  std::vector<ViewKey> asked;
  // Registers from inside the touch, which works because the service does not hold mu_ during the
  // hook.
  svc_.SetUnknownKeyHook([&](const ViewKey& key) {
    asked.push_back(key);
    auto g = GroupOfKey(key);
    if (!g) return;
    RegisterDefaultsForGroup(
        &svc_, [](const db::EmailFilter&) { return Result<std::vector<db::Email>>(Rows(0, 2)); }, *g);
  });
  ViewKey later = SplitInboxViewKey("imbox", 9);
  svc_.SetVisitBuild([](const ViewKey&) {});
  svc_.GetCachedView(later);
  EXPECT_EQ(asked, std::vector<ViewKey>{later});
  EXPECT_TRUE(svc_.Refresh(ctx_, later)) << "the group's views are registered now";
  svc_.GetCachedView(later);
  EXPECT_EQ(asked.size(), 1u) << "a registered key asks no more";

  // The refused keys hold a zero, a letter, no separators and more than 18 digits.
  const std::pair<const char*, std::optional<int64_t>> keys[] = {
      {"imbox||12||||", 12},           {"|sent|3||||", 3},      {"imbox||0||||", std::nullopt},
      {"imbox||x1||||", std::nullopt}, {"imbox", std::nullopt}, {"a|b|99999999999999999999||||", std::nullopt}};
  for (const auto& [k, want] : keys) EXPECT_EQ(GroupOfKey(k), want) << k;
}

TEST_F(ViewsTest, BootstrapAndDefaults) {
  std::mutex mu;
  std::vector<db::EmailFilter> asked;
  RegisterDefaultsForGroup(
      &svc_,
      [&](const db::EmailFilter& f) -> Result<std::vector<db::Email>> {
        std::lock_guard lk(mu);
        asked.push_back(f);
        return Rows(0, 1);
      },
      5);
  RegisterDefaultsForGroup(&svc_, nullptr, 6);
  RegisterDefaultsForGroup(
      &svc_, [](const db::EmailFilter&) { return Result<std::vector<db::Email>>(); }, 0);
  auto tabs = SplitInboxViewKeysForGroup(5);
  std::vector<ViewKey> wanted = {tabs[0], tabs[0], "unknown|||||||", tabs[1]};
  // Returns after every build is done, so asked can be read below without mu.
  svc_.BootstrapPrioritized(ctx_, wanted);
  ASSERT_EQ(asked.size(), 11u) << "every default view once";
  // The wanted keys are rebuilt before the rest (in parallel, so in either
  // order between themselves).
  std::set<std::string> first = {asked[0].SplitInboxID.value_or(""), asked[1].SplitInboxID.value_or("")};
  EXPECT_EQ(first, (std::set<std::string>{"imbox", "vip"}));
  EXPECT_TRUE(asked[0].Threaded);
  int folders = 0;
  for (const auto& f : asked) {
    if (f.FolderType) {
      ++folders;
      EXPECT_FALSE(f.Threaded);
    }
    EXPECT_EQ(f.GroupID.value_or(0), 5);
    // Nothing was cached, so each build asks for the minimum.
    EXPECT_EQ(f.Limit.value_or(0), 50);
  }
  EXPECT_EQ(folders, 5);
  svc_.Stop();
  svc_.Stop();
}

}  // namespace
}  // namespace kestiva::views
