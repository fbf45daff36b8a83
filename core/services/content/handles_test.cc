#include "core/services/content/handles.h"

#include <gtest/gtest.h>

#include "core/db/messages/bodies.h"
#include "core/db/messages/bodies_table.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::services::content {
namespace {

// The whole list is compared, so order and absence count too. Bare Jira keys are taken only when a
// link in the text names their project: the link to ABC-12 admits ABC-13, with an empty link,
// while XYZ-1 is left out.
TEST(ExtractHandles, Table) {
  struct Case {
    std::string name, text;
    // The expected link stops where the identifier does, so the Zoom link loses ?pwd=x and the
    // Linear one its /title. A value may be upper-cased (eng-5 becomes ENG-5) while its link keeps
    // the spelling of the text.
    std::vector<Handle> want;
  };
  const Case cases[] = {
      {"jira link and a bare key of its project",
       "See https://issues.example.org/browse/ABC-12 and also ABC-13; XYZ-1 is unrelated, abc-14 is lower case.",
       {{"jira", "ABC-12", "https://issues.example.org/browse/ABC-12"}, {"jira", "ABC-13", ""}}},
      {"bare keys without a jira link", "Fixed in XYZ-1 and XYZ-2.", {}},
      {"same pull request twice, any case",
       "https://github.com/acme/app/pull/42 HTTPS://GITHUB.COM/acme/app/pull/42",
       {{"github_pr", "acme/app#42", "https://github.com/acme/app/pull/42"}}},
      {"merge request of a nested group",
       "https://gitlab.com/group/sub/app/-/merge_requests/7",
       {{"gitlab_mr", "group/sub/app!7", "https://gitlab.com/group/sub/app/-/merge_requests/7"}}},
      {"lazy run up to the issue query",
       "<a href=\"https://acme.atlassian.net/jira/software/projects/OPS/boards/1?selectedIssue=ops-77\">x</a>",
       {{"jira", "OPS-77", "https://acme.atlassian.net/jira/software/projects/OPS/boards/1?selectedIssue=ops-77"}}},
      {"upper-cased values",
       "https://linear.app/acme/issue/eng-5/title https://acme.pagerduty.com/incidents/q1w2e3r4",
       {{"linear", "ENG-5", "https://linear.app/acme/issue/eng-5"},
        {"pagerduty", "Q1W2E3R4", "https://acme.pagerduty.com/incidents/q1w2e3r4"}}},
      {"meeting and ticket links",
       "Join https://us02web.zoom.us/j/123456789?pwd=x or https://meet.google.com/abc-defg-hij; "
       "ticket https://help.zendesk.com/agent/tickets/991",
       {{"zoom", "123456789", "https://us02web.zoom.us/j/123456789"},
        {"google_meet", "abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
        {"zendesk", "991", "https://help.zendesk.com/agent/tickets/991"}}},
      {"blank text", "  \n\t ", {}},
      {"a link does not end inside quotes",
       "\"https://github.com/a/b/issues/3\"",
       {{"github_issue", "a/b#3", "https://github.com/a/b/issues/3"}}},
  };
  // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(ExtractHandles(c.text), c.want) << c.name;
}

TEST(ExtractHandles, LimitsAndHostileText) {
  std::string text;
  // Fifteen different numbers, so that dropping duplicates cannot explain the 12 that come back;
  // the first twelve are kept.
  for (int i = 1; i <= 15; ++i) text += "https://github.com/acme/app/pull/" + std::to_string(i) + " ";
  auto many = ExtractHandles(text);
  ASSERT_EQ(many.size(), 12u);
  EXPECT_EQ(many.front().Value, "acme/app#1");
  EXPECT_EQ(many.back().Value, "acme/app#12");

  // The filler is 307,200 bytes, past the 262,144 that are read.
  std::string late(300 * 1024, 'x');
  late += " https://github.com/acme/app/pull/1";
  EXPECT_TRUE(ExtractHandles(late).empty()) << "only the first 256 KiB are read";

  // 0xFF and 0xFE never occur in UTF-8, and the final 0xC3 begins a character that the text ends
  // without completing.
  std::string bad = "\xff\xfe https://github.com/acme/app/pull/9 \xc3";
  ASSERT_EQ(ExtractHandles(bad).size(), 1u) << "invalid UTF-8 around a link";
}

class HandleServiceTest : public db::MailStoreTest {
 protected:
  // Runs once for the suite, before its first fixture is built, so the hooks are in place when the
  // first body is stored.
  static void SetUpTestSuite() { ingest::InstallStoreHooks(); }
  void SetUp() override {
    // db_ comes from the base class, so its SetUp runs before the service is given the database.
    MailStoreTest::SetUp();
    svc_ = std::make_shared<HandleService>();
    svc_->DB = db_;
    svc_->clock = &clock_;
  }
  // The message goes in first, since its text is then stored as an update. A failed ASSERT_OK
  // leaves only this helper, and the calling test goes on.
  void Body(const std::string& id, const std::string& plain, const std::string& ts = "2024-01-01T00:00:00Z") {
    Insert({.id = id, .timestamp = ts});
    ASSERT_OK(db::UpdateEmailBody(db(), id, plain, ""));
  }
  // Gives 0 while a message is unscanned and kHandleScannerVersion once it has been scanned.
  int64_t ScanVersion(const std::string& id) { return *db::EmailHandleScanVersion(db(), id); }
  // Declared before svc_, which is given a plain pointer to it: members are destroyed in reverse
  // order, so the fixture lets go of the service first.
  FakeClock clock_;
  std::shared_ptr<HandleService> svc_;
};

TEST_F(HandleServiceTest, SweepsRecordEveryMessageOnceAndCountReferences) {
  Body("a", "Review https://github.com/acme/app/pull/42 please", "2024-01-02T00:00:00Z");
  Body("b", "Also about https://github.com/acme/app/pull/42", "2024-01-03T00:00:00Z");
  Body("c", "Nothing to see here");
  // Has no stored body and is not scanned, hence 3 below and not 4.
  Insert({.id = "nobody"});

  HandleSweepTotals t = svc_->SweepHandlesUntilDone(0);
  ASSERT_OK(t.Err);
  EXPECT_EQ(t.Scanned, 3);
  // Counted per message: a and b name the same pull request, which makes 2.
  EXPECT_EQ(t.Handles, 2);
  EXPECT_EQ(ScanVersion("c"), kHandleScannerVersion) << "a message without handles counts as scanned";
  EXPECT_EQ(svc_->SweepHandles().Scanned, 0) << "nothing is read twice";

  auto refs = svc_->ReferencesForEmail("a");
  ASSERT_OK(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Value, "acme/app#42");
  // The count spans messages: a names the pull request once, and the other mention is b's.
  EXPECT_EQ((*refs)[0].Count, 2);
  auto about = svc_->MessagesAbout("github_pr", "acme/app#42", 0);
  ASSERT_OK(about);
  ASSERT_EQ(about->size(), 2u);
  EXPECT_EQ((*about)[0].ID, "b") << "newest first";
}

// No sweep runs in this test, so the version recorded for d comes from ReferencesForEmail scanning
// the message itself.
TEST_F(HandleServiceTest, OnDemandScan) {
  Body("d", "Incident https://acme.sentry.io/issues/123/");
  Body("blank", "   ");
  auto refs = svc_->ReferencesForEmail("d");
  ASSERT_OK(refs);
  ASSERT_EQ(refs->size(), 1u);
  EXPECT_EQ((*refs)[0].Kind, "sentry");
  EXPECT_EQ(ScanVersion("d"), kHandleScannerVersion);

  auto none = svc_->ReferencesForEmail("blank");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ScanVersion("blank"), 0) << "a blank body stays unscanned";

  // DB is left unset. The lookup still succeeds, with an empty list, even for d, whose reference
  // was found above.
  HandleService without;
  auto empty = without.ReferencesForEmail("d");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(HandleServiceTest, CanonicalSweepDerivesTextOnce) {
  Insert({.id = "h"});
  // Written with SQL instead of Body so that content and content_md stay empty and the HTML alone
  // holds the message.
  ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content, content_html, content_md) VALUES (?, '', ?, '')",
                      {std::string("h"), std::string("<p>See <a href=\"https://github.com/a/b/pull/1\">PR</a></p>")}));
  auto n = svc_->SweepCanonicalBodiesUntilDone(5);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*svc_->SweepCanonicalBodies(), 0);
  // The address stands only in the href, the visible words being "See PR", so the derived text has
  // to carry link targets as well.
  EXPECT_NE(db::CanonicalBody(db(), "h")->find("github.com/a/b/pull/1"), std::string::npos);
}

TEST_F(HandleServiceTest, Submissions) {
  std::vector<BackgroundTask> got;
  TaskSubmitter runner = [&got](BackgroundTask t) { got.push_back(std::move(t)); };
  HandleService::SubmitHandleSweepThrottled(svc_, runner);
  clock_.Advance(std::chrono::minutes(1));
  HandleService::SubmitHandleSweepThrottled(svc_, runner);
  ASSERT_EQ(got.size(), 1u) << "one minute apart: one task";
  clock_.Advance(std::chrono::minutes(1));
  // The refused call a minute ago did not restart the wait: two minutes are counted from the first
  // task.
  HandleService::SubmitHandleSweepThrottled(svc_, runner);
  ASSERT_EQ(got.size(), 2u) << "two minutes apart: two";
  EXPECT_EQ(got[0].Kind, "other");
  EXPECT_EQ(got[0].Title, "Reading references");
  EXPECT_TRUE(got[0].Silent);
  EXPECT_FALSE(got[0].CoalesceByKind);

  // The clock has not moved since the last handle sweep was submitted, so that throttle does not
  // hold this task back.
  HandleService::SubmitCanonicalBodySweep(svc_, runner);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Kind, "prewarm");
  EXPECT_EQ(got[2].Title, "Preparing message text");
  // Stored after the task was submitted and before it runs: the task finds its messages at run
  // time.
  Body("e", "https://www.figma.com/file/AbC123/Design");
  FuncProgress progress(nullptr, nullptr);
  // The two handle sweeps collected above were never run, so it is this task that scans e for
  // handles too.
  ASSERT_OK(got[2].Run(Context(), progress));
  EXPECT_EQ(ScanVersion("e"), kHandleScannerVersion);

  HandleService::SubmitCanonicalBodySweep(svc_, nullptr);
  HandleService::SubmitCanonicalBodySweep(std::make_shared<HandleService>(), runner);
  EXPECT_EQ(got.size(), 3u) << "no runner or no database: nothing";
}

TEST(WatchSweeps, SubmissionsAndRun) {
  FakeClock clock;
  auto w = std::make_shared<WatchSweeps>();
  w->clock = &clock;
  std::vector<BackgroundTask> got;
  TaskSubmitter runner = [&got](BackgroundTask t) { got.push_back(std::move(t)); };
  WatchSweeps::SubmitWatchSweep(w, runner, {1});
  EXPECT_TRUE(got.empty()) << "no watch service wired";

  std::vector<int64_t> swept;
  // Group 2 cannot be counted and group 3 has no prompts; the others have one each.
  w->CountActivePrompts = [](int64_t group) -> Result<int> {
    if (group == 2) return Fail(Error::New("no such table"));
    return group == 3 ? 0 : 1;
  };
  w->SweepWatches = [&swept](const Context&, int64_t group, int64_t account, int limit) -> Result<int> {
    EXPECT_EQ(account, 0);
    EXPECT_EQ(limit, 40);
    // Recorded before group 4 fails, so that swept shows both the attempt and that group 5 still
    // had its turn.
    swept.push_back(group);
    if (group == 4) return Fail(Error::New("model unavailable"));
    return 2;
  };
  WatchSweeps::SubmitWatchSweep(w, runner, {});
  EXPECT_TRUE(got.empty());
  WatchSweeps::SubmitWatchSweep(w, runner, {1, 2, 3, 4, 5});
  // Five groups share one task.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Kind, "other");
  EXPECT_EQ(got[0].Title, "Checking what you asked to watch");
  EXPECT_TRUE(got[0].Silent);
  FuncProgress progress(nullptr, nullptr);
  ASSERT_OK(got[0].Run(Context(), progress)) << "failing groups never fail the task";
  EXPECT_EQ(swept, (std::vector<int64_t>{1, 4, 5})) << "groups without prompts or unreadable ones are skipped";

  got.clear();
  // Group 0 adds no task: the 2 counted below are the first calls for 7 and 8, which do not hold
  // each other back.
  WatchSweeps::SubmitWatchSweepThrottled(w, runner, 0);
  WatchSweeps::SubmitWatchSweepThrottled(w, runner, 7);
  WatchSweeps::SubmitWatchSweepThrottled(w, runner, 8);
  clock.Advance(std::chrono::minutes(4));
  WatchSweeps::SubmitWatchSweepThrottled(w, runner, 7);
  EXPECT_EQ(got.size(), 2u) << "per group, once per 5 minutes";
  clock.Advance(std::chrono::minutes(1));
  // Exactly five minutes after group 7's task is enough, and the refused call at four minutes did
  // not extend the wait.
  WatchSweeps::SubmitWatchSweepThrottled(w, runner, 7);
  EXPECT_EQ(got.size(), 3u);
}

}  // namespace
}  // namespace kestiva::services::content
