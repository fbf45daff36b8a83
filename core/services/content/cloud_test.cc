// The hub body route with a scripted hub: answers, busy answers with a
// back-off, refusals, a hub that answered for another message, and
// background downloads that opens and prefetches join.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/content/content_service.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::services::content {
namespace {

using namespace std::chrono_literals;

// Stands in for the hub client. A test scripts answers by Message-ID, and FetchCloudBody hands
// them out and records the call, so Calls() shows how many requests got past the service's joining
// and storing. A delay keeps a request in flight long enough for a second caller to meet it.
class ScriptedHub : public HubClient {
 public:
  struct Answer {
    CloudBody body;
    std::chrono::milliseconds delay{0};
  };
  std::mutex mu;                                       // guards answers, calls
  std::map<std::string, std::vector<Answer>> answers;  // by Message-ID, served in order (the last repeats)
  std::vector<std::pair<std::string, bool>> calls;     // Message-ID, prefetch
  Duration backoff{};
  std::atomic<int> user_opens{0};

  void Script(const std::string& mid, std::vector<Answer> a) {
    std::lock_guard lk(mu);
    answers[mid] = std::move(a);
  }
  int Calls() {
    std::lock_guard lk(mu);
    return static_cast<int>(calls.size());
  }
  // The first request is in flight (its answer is delayed), so a second
  // caller started now meets it, however slowly the first one started.
  void WaitUntilAsked() {
    // The 20 s limit keeps a test from hanging if the first request is not made; the assertions
    // that follow then report the failure.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Calls() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }

  CloudBody FetchCloudBody(const Context&, const std::string&, const std::string& mid, bool prefetch, bool) override {
    Answer a;
    {
      std::lock_guard lk(mu);
      calls.emplace_back(mid, prefetch);
      // The subscript adds an empty list for an id that was not scripted, which is answered as
      // "empty". With a script of two answers the first call takes the first and removes it, and
      // the second and later calls get the second.
      auto& list = answers[mid];
      if (list.empty()) {
        a.body.Outcome = "empty";
      } else {
        a = list.front();
        if (list.size() > 1) list.erase(list.begin());
      }
    }
    // The sleep is outside the lock, so Calls() can be read and another request can enter while
    // this one is delayed. The race tests depend on that overlap.
    std::this_thread::sleep_for(a.delay);
    return a.body;
  }
  // Returned as set, for whatever account is asked about. It does not block FetchCloudBody, so a
  // test can set a back-off and still have a body delivered.
  Duration PrefetchBackoffRemaining(const std::string&) override { return backoff; }
  void WaitForUserCloudOpen(Duration) override {}
  void BeginUserCloudBodyOpen() override { ++user_opens; }
  void EndUserCloudBodyOpen() override {}
  std::optional<CloudBody> GetCachedBody(const std::string&, const std::string&) override { return std::nullopt; }
  void PushBody(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  // The part number picks the result: "2" gives bytes, "3" a demand to sign in again, and the rest
  // an empty answer.
  CloudAttachment FetchCloudAttachment(const std::string&, const std::string&, const std::string& part) override {
    if (part == "2") return {"decoded bytes", ""};
    if (part == "3") return {"", "reauth_required"};
    return {"", "empty"};
  }
};

// A stored time stamp i minutes after a fixed start.
std::string StampAt(int i) {
  // Minutes carry over into hours, so i = 39 gives 00:39 and i = 65 gives 01:05. A larger i is a
  // later stamp, which the newest-first test relies on.
  char buf[32];
  std::snprintf(buf, sizeof buf, "2024-01-01T%02d:%02d:00Z", i / 60, i % 60);
  return buf;
}

HubClient::CloudBody Body(const std::string& plain, const std::string& subject = "") {
  HubClient::CloudBody b;
  b.Plain = plain;
  b.HTML = "<p>" + plain + "</p>";
  b.Subject = subject;
  return b;
}
HubClient::CloudBody Outcome(const std::string& o) {
  HubClient::CloudBody b;
  b.Outcome = o;
  return b;
}

// Each test gets a store whose account is switched to cloud mode, a scripted hub and a service
// wired to both. The counters live in the fixture and the service only points to them, so they can
// be read through either.
class CloudRouteTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() { ingest::InstallStoreHooks(); }
  void SetUp() override {
    MailStoreTest::SetUp();
    ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
    hub_ = std::make_shared<ScriptedHub>();
    svc_ = std::make_shared<ContentService>();
    svc_->DB = db_;
    svc_->CrossDevice = hub_;
    svc_->Stats = &stats_;
    auto store = NewFileStore(dir_.path() + "/files");
    ASSERT_OK(store);
    svc_->Files = *store;
    db::SetAttachmentCacheDir(db(), dir_.path() + "/files");
  }
  void TearDown() override {
    // Store tasks hold a bare pointer to the service and use its database, so they have to end
    // before the service is released and the store is torn down.
    svc_->WaitPersisted();
    svc_.reset();
    MailStoreTest::TearDown();
  }
  void Msg(const std::string& id, const std::string& subject = "Hello") {
    // The Message-ID is derived from the row id, so row "o1" is scripted under "o1@x".
    Insert({.id = id, .message_id = id + "@x", .subject = subject});
  }
  std::shared_ptr<ScriptedHub> hub_;
  BodyOpenStatistics stats_;
  std::shared_ptr<ContentService> svc_;
};

TEST_F(CloudRouteTest, OpenStoresTheBodyAndServesItFromThenOn) {
  Msg("o1");
  // The hub's subject " hello " differs from the row's "Hello" in case and blanks only, so the
  // identity check lets the body through.
  hub_->Script("o1@x", {{Body("from the hub", " hello ")}});
  auto b = svc_->FetchFullBody("o1");
  ASSERT_OK(b);
  EXPECT_EQ(b->Plain, "from the hub");
  EXPECT_EQ(hub_->user_opens, 1);
  // The open stores its body in a task. Waiting here makes the second open read the row rather
  // than the copy in pending_, which is why it counts as OpenLocal.
  svc_->WaitPersisted();
  auto again = svc_->FetchFullBody("o1");
  ASSERT_OK(again);
  EXPECT_EQ(again->Plain, "from the hub");
  EXPECT_EQ(hub_->Calls(), 1) << "the second open reads the stored body";
  EXPECT_EQ(svc_->Stats->OpenHub, 1);
  EXPECT_EQ(svc_->Stats->OpenLocal, 1);
}

TEST_F(CloudRouteTest, RefusalsAndMismatchesBecomeErrors) {
  struct Case {
    std::string name, subject;
    HubClient::CloudBody answer;
    std::string want;
  };
  // The first three refusals share one text; only the sign-in case names the account. The last
  // case is an answer with a body, refused because "Invoice 8" is not "Invoice 7".
  const std::vector<Case> cases = {
      {"empty", "Hello", Outcome("empty"), "message body not available from the sync server yet"},
      {"transport", "Hello", Outcome("transport"), "message body not available from the sync server yet"},
      {"http", "Hello", Outcome("http-502"), "message body not available from the sync server yet"},
      {"reauth", "Hello", Outcome("reauth_required"), "reauth_required: sign in to me@example.com again"},
      {"other", "Invoice 7", Body("x", "Invoice 8"), "message body not available from the sync server yet"},
  };
  for (const Case& c : cases) {
    Msg(c.name, c.subject);
    hub_->Script(c.name + "@x", {{c.answer}});
    auto r = svc_->FetchFullBody(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // Each of the five cases reached the hub through timedOpen and counted one miss. The check
  // stands before the row without a Message-ID, which fails earlier and is not counted.
  EXPECT_EQ(svc_->Stats->OpenMiss.load(), static_cast<int64_t>(cases.size()));

  Insert({.id = "nomid"});
  auto none = svc_->FetchFullBody("nomid");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), errCloudBodyUnavailable));

  // Subjects that differ only in case and surrounding blanks, or an empty
  // hub subject, are the same message.
  Msg("same", "Ünïcode Subject");
  // The same subject with its case swapped, including the non-ASCII letters, so a lower-casing
  // limited to ASCII would reject this body.
  hub_->Script("same@x", {{Body("ok", "  üNÏCODE subject ")}});
  EXPECT_OK(svc_->FetchFullBody("same"));
  Msg("nosubj", "Anything");
  hub_->Script("nosubj@x", {{Body("ok", "")}});
  EXPECT_OK(svc_->FetchFullBody("nosubj"));
}

// A message that is only its attachments has no body at the hub, which
// answers as for any body it cannot give: opened, it is an empty body, not
// one to wait for. A message with text to preview still waits.
TEST_F(CloudRouteTest, AMessageThatIsOnlyItsAttachmentsOpensWithoutText) {
  const struct {
    std::string id, preview;
    int attachments;
    bool opens;
  } cases[] = {
      {"pdf", "", 1, true},
      {"text", "Minutes of the meeting", 1, false},
      {"bare", "", 0, false},
  };
  // All three rows get the same http-404. Only "pdf" has an attachment and no preview, so it alone
  // opens as an empty body; "text" has a preview and "bare" has no attachment, and both stay
  // unavailable.
  for (const auto& c : cases) {
    Msg(c.id);
    ASSERT_OK(db().Exec("UPDATE emails SET preview = ?, has_attachment = ?, attachment_count = ? WHERE id = ?",
                        {c.preview, c.attachments > 0, c.attachments, c.id}));
    hub_->Script(c.id + "@x", {{Outcome("http-404")}});
    auto open = svc_->FetchFullBody(c.id);
    EXPECT_EQ(static_cast<bool>(open), c.opens) << c.id;
    if (open) {
      EXPECT_EQ(open->Plain + open->HTML, "") << c.id;
    } else {
      EXPECT_TRUE(Is(open.error(), errCloudBodyUnavailable)) << c.id;
    }
    // A background download says nothing to anyone: it is left to fail.
    EXPECT_FALSE(svc_->PrefetchBody(c.id)) << c.id;
  }
}

TEST_F(CloudRouteTest, BusyHubDefersPrefetchWithRetryAfter) {
  Msg("b1");
  hub_->Script("b1@x", {{Outcome("busy")}});
  // 2300 ms has to be reported as 3 s, since the retry time is rounded up. With the back-off at
  // zero there is no time to report and the message ends without one.
  hub_->backoff = 2300ms;
  auto r = svc_->PrefetchBody("b1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errCloudBodyBusy));
  EXPECT_EQ(r.error().Message(), "sync server busy: body prefetch deferred (retry after 3s)");
  hub_->backoff = Duration::zero();
  r = svc_->PrefetchBody("b1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sync server busy: body prefetch deferred");
  EXPECT_EQ(cloudBodyBusyErr(1ns).Message(), "sync server busy: body prefetch deferred (retry after 1s)");

  // Then the hub answers: the prefetch stores the body before returning.
  hub_->Script("b1@x", {{Body("later")}});
  ASSERT_OK(svc_->PrefetchBody("b1"));
  // No WaitPersisted is needed: a prefetch writes the row in its own thread before it returns,
  // unlike an open.
  auto row = db::GetEmail(db(), "b1");
  ASSERT_OK(row);
  EXPECT_EQ(row->Content, "later");
}

TEST_F(CloudRouteTest, ConcurrentPrefetchesAskTheHubOnce) {
  Msg("p1");
  // The answer takes 300 ms, and the second prefetch starts once the first has reached the hub. It
  // joins that flight and gets the same body, so the hub counts one call.
  hub_->Script("p1@x", {{Body("shared", ""), 300ms}});
  auto svc = svc_;
  auto a = std::async(std::launch::async, [svc] { return svc->PrefetchBody("p1"); });
  hub_->WaitUntilAsked();
  auto b = std::async(std::launch::async, [svc] { return svc->PrefetchBody("p1"); });
  auto ra = a.get(), rb = b.get();
  ASSERT_OK(ra);
  ASSERT_OK(rb);
  EXPECT_EQ(rb->Plain, "shared");
  EXPECT_EQ(hub_->Calls(), 1);
}

TEST_F(CloudRouteTest, FailedWarmUpLeavesTheJoinerWithout) {
  Msg("f1");
  hub_->Script("f1@x", {{Outcome("empty"), 200ms}});
  auto svc = svc_;
  auto a = std::async(std::launch::async, [svc] { return svc->PrefetchBody("f1"); });
  hub_->WaitUntilAsked();
  // The flight ends without a body, and the joiner reports the general unavailable error. Should
  // this call start after the 200 ms, its own request meets the same scripted "empty" and the
  // result does not change.
  auto b = svc_->PrefetchBody("f1");
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), errCloudBodyUnavailable));
  EXPECT_FALSE(a.get());
}

TEST_F(CloudRouteTest, OpenJoinsARunningWarmUp) {
  Msg("j1");
  // 300 ms is well inside the 800 ms an open waits before it asks for itself, so the open takes
  // the download's body and counts as joined, not as a hub hit.
  hub_->Script("j1@x", {{Body("warmed"), 300ms}});
  auto svc = svc_;
  auto warm = std::async(std::launch::async, [svc] { return svc->PrefetchBody("j1"); });
  hub_->WaitUntilAsked();
  auto open = svc_->FetchFullBody("j1");
  ASSERT_OK(open);
  EXPECT_EQ(open->Plain, "warmed");
  EXPECT_EQ(svc_->Stats->OpenJoined.load(), 1);
  EXPECT_EQ(hub_->Calls(), 1) << "the open did not ask the hub itself";
  ASSERT_OK(warm.get());
}

TEST_F(CloudRouteTest, SlowWarmUpRacesADirectRequest) {
  Msg("r1");
  // The warm-up takes 1.5 s; the open's own request answers first.
  hub_->Script("r1@x", {{Body("warm", ""), 1500ms}, {Body("direct", ""), 200ms}});
  auto svc = svc_;
  auto warm = std::async(std::launch::async, [svc] { return svc->PrefetchBody("r1"); });
  hub_->WaitUntilAsked();
  // The open waits 800 ms for the download, then sends its own request, which takes 200 ms. That
  // is about 1.0 s in all, ahead of the 1.5 s warm-up, so the second scripted answer wins.
  auto open = svc_->FetchFullBody("r1");
  ASSERT_OK(open);
  EXPECT_EQ(open->Plain, "direct");
  ASSERT_OK(warm.get());
}

TEST_F(CloudRouteTest, FailedDirectRequestWaitsForTheWarmUp) {
  Msg("w1");
  hub_->Script("w1@x", {{Body("warm", ""), 2000ms}, {Outcome("transport"), 100ms}});
  auto svc = svc_;
  auto warm = std::async(std::launch::async, [svc] { return svc->PrefetchBody("w1"); });
  hub_->WaitUntilAsked();
  // The direct request fails after about 800 + 100 ms, while the download still runs. Some 3.1 s
  // of the 4 s are left, and the warm-up ends at about 2 s, so the open still gets a body.
  auto open = svc_->FetchFullBody("w1");
  ASSERT_OK(open);
  EXPECT_EQ(open->Plain, "warm");
  ASSERT_OK(warm.get());
}

TEST_F(CloudRouteTest, HubAttachmentsAreCachedOrRefused) {
  Insert({.id = "att", .message_id = std::string("att@x")});
  // Three parts for the three answers of the scripted hub: "2" delivers bytes, "3" asks for a new
  // sign-in and "4" comes back empty.
  ASSERT_OK(db::SetEmailAttachmentIndex(db(), "att",
                                        R"([{"filename":"a.txt","mime_type":"text/plain","size":1,"part_num":"2"},)"
                                        R"({"filename":"b.txt","mime_type":"text/plain","size":1,"part_num":"3"},)"
                                        R"({"filename":"c.txt","mime_type":"text/plain","size":1,"part_num":"4"}])",
                                        3));
  auto ok = svc_->ResolveAttachmentPath("att", "2");
  ASSERT_OK(ok);
  auto list = parseAttachmentMetadata(db::GetEmail(db(), "att")->AttachmentMetadata);
  ASSERT_OK(list);
  // The list had no encoding for this part. Storing the hub's bytes sets it to "7bit", which marks
  // them as needing no further decoding.
  EXPECT_EQ((*list)[0].Encoding, "7bit");
  auto reauth = svc_->ResolveAttachmentPath("att", "3");
  ASSERT_FALSE(reauth);
  EXPECT_TRUE(Is(reauth.error(), errReauthRequired));
  auto empty = svc_->ResolveAttachmentPath("att", "4");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), errCloudAttachment));
  auto refused = svc_->resolveAttachmentTier("att", "4", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "This attachment is not available on this device: account is cloud-synced; this device runs no mail "
            "provider for it");

  // A peer's local path is never trusted: it is outside this cache.
  ASSERT_OK(db::UpdateEmailAttachmentMetadata(
      db(), "att",
      R"([{"filename":"a.txt","mime_type":"text/plain","size":1,"part_num":"2","encoding":"7bit",)"
      R"("local_path":"/etc/passwd"}])"));
  auto fresh = svc_->ResolveAttachmentPath("att", "2");
  ASSERT_OK(fresh);
  EXPECT_NE(*fresh, "/etc/passwd");
}

TEST_F(CloudRouteTest, NoHubClientMeansNotAvailable) {
  // Without a client the route fails before any lookup or request, with the same error as a body
  // the hub cannot give.
  svc_->CrossDevice.reset();
  Msg("n1");
  auto r = svc_->FetchFullBody("n1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errCloudBodyUnavailable));
}

}  // namespace
}  // namespace kestiva::services::content

namespace kestiva::services::content {
namespace {

// Drives the counters with a clock set by hand, in nanoseconds, and a sink that collects the
// lines. The window is 600,000,000,000 ns, and the line appears at exactly that age, one
// nanosecond after the call that is still silent.
TEST(BodyOpenStatistics, OneLinePerWindow) {
  BodyOpenStatistics s;
  int64_t now = 1'000'000'000'000;
  std::vector<std::string> lines;
  s.Clock = [&] { return now; };
  s.Sink = [&](const std::string& l) { lines.push_back(l); };
  s.OpenHub = 2;
  s.OpenMiss = 1;
  s.HubTotalMillis = 3001;
  s.WarmBusy = 4;
  s.maybeLog();
  EXPECT_TRUE(lines.empty()) << "the first call starts the window";
  now += 599'999'999'999;
  s.maybeLog();
  EXPECT_TRUE(lines.empty()) << "not more than 10 minutes yet";
  now += 1;
  s.maybeLog();
  ASSERT_EQ(lines.size(), 1u);
  // The mean covers hits and misses: 3001 / (2 + 1) gives 1000 in whole milliseconds.
  EXPECT_EQ(lines[0],
            "body-stats: open local=0 pending=0 joined=0 hub=2 miss=1 hubMeanMs=1000 | warm local=0 hub=0 busy=4 "
            "miss=0");
  EXPECT_EQ(s.HubTotalMillis, 0) << "every counter starts again";
  s.HubTotalMillis = 50;
  // The window has passed, but hub time alone, with no open or warm-up counted, is not worth a
  // line. The total is still cleared, so it does not leak into the next mean.
  now += 700'000'000'000;
  s.maybeLog();
  EXPECT_EQ(lines.size(), 1u) << "a window with only hub time writes nothing";
  EXPECT_EQ(s.HubTotalMillis, 0);
}

TEST_F(CloudRouteTest, WarmRequests) {
  Insert({.id = "stored"});
  ASSERT_OK(db::UpdateEmailBody(db(), "stored", "text", ""));
  auto warm = svc_->WarmBody("stored");
  ASSERT_OK(warm);
  EXPECT_TRUE(*warm);
  EXPECT_EQ(hub_->Calls(), 0);
  EXPECT_EQ(stats_.WarmLocal, 1);

  Msg("busy");
  hub_->Script("busy@x", {{Outcome("busy")}});
  // The back-off stays at 5 s for the "fine" message below as well. It stops neither request:
  // fetchCloudBodyAs merely skips its wait for a user's open, and the scripted answer decides the
  // outcome.
  hub_->backoff = 5s;
  auto busy = svc_->WarmBody("busy");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), errCloudBodyBusy));
  EXPECT_EQ(stats_.WarmBusy, 1);

  Msg("fine");
  hub_->Script("fine@x", {{Body("warm body")}});
  auto fine = svc_->WarmBody("fine");
  ASSERT_OK(fine);
  EXPECT_TRUE(*fine);
  EXPECT_EQ(stats_.WarmHub, 1);
  EXPECT_EQ(db::GetEmail(db(), "fine")->Content, "warm body") << "stored before the warm request returns";
  EXPECT_FALSE(svc_->WarmBody("missing"));
}

TEST_F(CloudRouteTest, EnsureBodiesFetchesAtMost25NewestFirst) {
  std::vector<std::string> ids;
  // Ten rows have a body and thirty do not, with e39 the newest. A pass takes 25, so it should
  // fetch e39 down to e15 and leave e14 to e10 for the next one.
  for (int i = 0; i < 40; ++i) {
    std::string id = "e" + std::to_string(i);
    Insert({.id = id, .message_id = id + "@x", .timestamp = StampAt(i)});
    ids.push_back(id);
    if (i < 10) {
      ASSERT_OK(db::UpdateEmailBody(db(), id, "had", ""));
    } else {
      hub_->Script(id + "@x", {{Body("fetched " + id)}});
    }
  }
  {
    // A context cancelled beforehand: stored bodies are still counted, and the 30 others become
    // skipped, not failed.
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    auto none = svc_->EnsureBodies(ctx, ids);
    EXPECT_EQ(none.Requested, 40);
    EXPECT_EQ(none.AlreadyHad, 10);
    EXPECT_EQ(none.Skipped, 30);
    EXPECT_EQ(none.Fetched + none.Failed, 0);
    EXPECT_FALSE(none.Complete());
  }
  auto r = svc_->EnsureBodies(Context(), ids);
  EXPECT_EQ(r.AlreadyHad, 10);
  EXPECT_EQ(r.Fetched, 25);
  EXPECT_EQ(r.Skipped, 5);
  EXPECT_FALSE(r.Complete());
  svc_->WaitPersisted();
  EXPECT_EQ(db::GetEmail(db(), "e39")->Content, "fetched e39") << "the newest come first";
  auto again = svc_->EnsureBodies(Context(), ids);
  // The 10 stored at first and the 25 just fetched make 35, so the remaining 5 fit into one pass
  // and the result is complete.
  EXPECT_EQ(again.AlreadyHad, 35);
  EXPECT_EQ(again.Fetched, 5);
  EXPECT_TRUE(again.Complete());
  EXPECT_EQ(svc_->EnsureBodies(Context(), {}).Requested, 0);
}

}  // namespace
}  // namespace kestiva::services::content

namespace kestiva::services::content {
namespace {

// Keeps the progress reports in the order they came, so a test can check the first and last note
// and the final fraction.
class Notes : public BackfillProgress {
 public:
  void Note(const std::string& text) override { notes.push_back(text); }
  void Set(double f) override { fractions.push_back(f); }
  std::vector<std::string> notes;
  std::vector<double> fractions;
};

std::string RecentStamp(int minutes_ago) {
  return FormatRFC3339(RealClock().Now() - std::chrono::minutes(minutes_ago));
}

TEST_F(CloudRouteTest, BackfillPassStoresWhatItCanAndTriesFailuresOnce) {
  svc_->BackfillPause = 1ms;
  for (int i = 0; i < 3; ++i) {
    std::string id = "bf" + std::to_string(i);
    Insert({.id = id, .message_id = id + "@x", .timestamp = RecentStamp(10 + i)});
    // The middle message has no script, so the hub answers "empty" for it.
    if (i != 1) hub_->Script(id + "@x", {{Body("body " + id)}});
  }
  Notes notes;
  ASSERT_OK(svc_->runBackfillPass(Context(), notes, {account_}));
  EXPECT_EQ(notes.notes.front(), "scanning for emails missing bodies");
  // The failed message counts as handled here: the note says 3 of 3 although two bodies were
  // stored.
  EXPECT_EQ(notes.notes.back(), "cached 3 of 3 email bodies");
  EXPECT_EQ(notes.fractions.back(), 1.0);
  EXPECT_EQ(db::GetEmail(db(), "bf0")->Content, "body bf0");
  EXPECT_EQ(db::GetEmail(db(), "bf2")->Content, "body bf2");
  EXPECT_EQ(db::GetEmail(db(), "bf1")->Content, "") << "the hub had nothing";
  EXPECT_EQ(hub_->Calls(), 3) << "the failing message is tried once per pass";

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Notes none;
  EXPECT_TRUE(Is(svc_->runBackfillPass(ctx, none, {account_}), kErrCanceled));
  EXPECT_EQ(hub_->Calls(), 3);

  svc_->WarmRecentBodies(Context(), account_, 0);
  EXPECT_EQ(hub_->Calls(), 3);
  // A limit of 0 asks for nothing. With 5, the two stored messages need no request, so the one
  // call is for the message that failed in the pass.
  svc_->WarmRecentBodies(Context(), account_, 5);
  EXPECT_EQ(hub_->Calls(), 4) << "the one still missing is fetched at once";
}

TEST_F(CloudRouteTest, BackfillScopeLabels) {
  db::NewAccountGroup ng;
  ng.Name = "Work";
  auto work = db::CreateAccountGroup(db(), ng);
  ASSERT_OK(work);
  // Two accounts belong to the group and a4 does not. With the fixture's own account there are
  // four, so naming all four gives "all accounts".
  int64_t a2 = AddAccount("two@example.com", work->ID);
  int64_t a3 = AddAccount("three@example.com", work->ID);
  int64_t a4 = AddAccount("four@example.com");
  EXPECT_EQ(svc_->backfillScopeLabel({}), "");
  EXPECT_EQ(svc_->backfillScopeLabel({a2}), "two@example.com");
  // The group's name is used because the ids are exactly its members. With a4 in place of a3 no
  // group fits and the label falls back to a count.
  EXPECT_EQ(svc_->backfillScopeLabel({a2, a3}), "Work");
  EXPECT_EQ(svc_->backfillScopeLabel({a2, a4}), "2 accounts");
  EXPECT_EQ(svc_->backfillScopeLabel({account_, a2, a3, a4}), "all accounts");
  // An id without an account is dropped before the label is chosen, so this reads like a scope of
  // one.
  EXPECT_EQ(svc_->backfillScopeLabel({a4, 999}), "four@example.com");
}

}  // namespace
}  // namespace kestiva::services::content
