/*
 * Runs the hooks against a recorder that turns each submission into one line of text, then
 * compares the whole list, so a missing, extra or reordered submission fails. The recording
 * functions run on the calling thread, which makes the order fixed. The resend test works the same
 * way, but runs its tasks inline and captures the log lines instead.
 */
#include "desktop/internal/synchooks/synchooks.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/base/log.h"

namespace kestiva::synchooks {
namespace {

// Records every submission as one line, in order.
struct Recorder {
  std::vector<std::string> calls;
  // The functions in the result point back to this recorder, so it must outlive every hook built
  // from them. With readable false the account read fails, and cloud and group have no effect.
  Deps deps(bool readable, bool cloud, int64_t group) {
    Deps d;
    d.GetAccount = [=](int64_t id) -> Result<db::Account> {
      if (!readable) return Fail(Error::New("no such account"));
      db::Account a;
      a.ID = id;
      a.GroupID = group;
      a.CloudMode = cloud;
      return a;
    };
    auto rec = [this](std::string name) { calls.push_back(std::move(name)); };
    d.SubmitPrefetchAttachments = [rec](int64_t id) { rec("prefetch " + std::to_string(id)); };
    d.SubmitGmailAttachmentIndex = [rec](int64_t id) { rec("gmail-index " + std::to_string(id)); };
    d.SubmitCalendarIngest = [rec](const std::vector<int64_t>& ids) {
      std::string s = "calendar";
      for (auto id : ids) s += " " + std::to_string(id);
      rec(s);
    };
    d.SubmitCalendarIngestOnArrival = [rec](int64_t id) { rec("calendar-arrival " + std::to_string(id)); };
    d.SubmitBackfillBodies = [rec](int64_t id) { rec("backfill " + std::to_string(id)); };
    d.MaybeRethreadByReferences = [rec](int64_t id) { rec("rethread " + std::to_string(id)); };
    d.KickBackfillForArrival = [rec](int64_t id, int64_t n) {
      rec("kick " + std::to_string(id) + " " + std::to_string(n));
    };
    d.SubmitWatchSweepThrottled = [rec](int64_t g) { rec("watch " + std::to_string(g)); };
    d.SubmitHandleSweepThrottled = [rec] { rec("handles"); };
    return d;
  }
};

using Calls = std::vector<std::string>;

TEST(SyncHooks, PostSyncFollowsTheAccountsModeAndGroup) {
  struct Case {
    const char* name;
    bool readable, cloud;
    int64_t group;
    Calls want;
  } cases[] = {
      {"local account",
       true,
       false,
       3,
       {"prefetch 7", "gmail-index 7", "calendar 7", "backfill 7", "rethread 7", "watch 3", "handles"}},
      {"cloud mode: bodies only", true, true, 3, {"backfill 7", "rethread 7", "watch 3", "handles"}},
      {"no group: no watch sweep",
       true,
       false,
       0,
       {"prefetch 7", "gmail-index 7", "calendar 7", "backfill 7", "rethread 7", "handles"}},
      {"unreadable: nothing that reaches its server", false, false, 3, {"backfill 7", "rethread 7", "handles"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    // The account is 7 and the group 3, so a hook that mixed up the two ids would show in the
    // recorded lines.
    PostSyncHook(r.deps(c.readable, c.cloud, c.group))(7);
    EXPECT_EQ(r.calls, c.want) << c.name;
  }
}

TEST(SyncHooks, ArrivalAndCloudIngest) {
  Recorder r;
  // Account 5, 12 new messages, group 2. The kick is submitted before the account is read, which
  // is why it also appears for the unreadable account below.
  ArrivalHook(r.deps(true, false, 2))(5, 12);
  EXPECT_EQ(r.calls, (Calls{"kick 5 12", "calendar-arrival 5", "watch 2", "handles"}));
  r.calls.clear();
  ArrivalHook(r.deps(true, true, 2))(5, 3);
  EXPECT_EQ(r.calls, (Calls{"kick 5 3", "watch 2", "handles"}));
  r.calls.clear();
  ArrivalHook(r.deps(false, false, 2))(5, 1);
  EXPECT_EQ(r.calls, (Calls{"kick 5 1", "handles"}));
  r.calls.clear();
  // This hook does not read the account, so group 2 brings no watch sweep, and both ids travel in
  // one calendar submission.
  CloudIngestHook(r.deps(true, true, 2))({4, 9});
  EXPECT_EQ(r.calls, (Calls{"calendar 4 9", "handles"}));
  // Work this program does not do yet is simply skipped.
  PostSyncHook(Deps{})(1);
  // Calling an empty std::function throws, so getting through these two lines shows that unset
  // functions, the account reader included, are passed over.
  ArrivalHook(Deps{})(1, 1);
}

TEST(SyncHooks, ResendsLogOnlyErrorsAndQueuedRecords) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetLogWriter([&](std::string_view line) {
    std::lock_guard lk(mu);
    // Drops everything up to and including the second space: "a b text" becomes "text".
    lines.emplace_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
  });
  int submitted = 0;
  StartResends(
      {
          {"split inbox setup resend", [](const Context&) -> Result<bool> { return true; }},
          {"account alias resend", [](const Context&) -> Result<bool> { return false; }},
          {"bundle rule resend", [](const Context&) -> Result<bool> { return Fail(Error::New("sync is off")); }},
          {"directive resend", nullptr},
      },
      [&](std::function<void(const Context&)> task) {
        ++submitted;
        task(Context());
      });
  // The writer refers to mu and lines, which are locals of this test, so it is taken out before
  // they go away.
  SetLogWriter(nullptr);
  // Three of four: the resend without a run function is not submitted at all, while the one
  // answering false is submitted but logs nothing.
  EXPECT_EQ(submitted, 3);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"split inbox setup resend: queued\n", "bundle rule resend: sync is off\n"}));
}

}  // namespace
}  // namespace kestiva::synchooks
