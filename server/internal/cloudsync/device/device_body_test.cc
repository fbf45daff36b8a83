// Device reads: the budgeted runner's retries and its bound on attempts a
// hung provider leaves behind, the negative cache, the prefetch gate and
// the body open over the user's stored mail.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/db/accounts/accounts.h"
#include "core/db/records/records.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/content/content_service.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/device/device_internal.h"
#include "server/internal/cloudsync/fixture_test.h"

namespace kestiva::server::cloudsync {
namespace {

// Fixture for the device reads. The engine's fake clock moves only when a test moves it, so
// budgets and expiries can be crossed exactly, while the fetches themselves run on real threads.
// Tests use Run when the clock has to move during a call, and call onDemandText directly when it
// must stand still.
class DeviceReadsTest : public EngineTest {
 protected:
  void SetUp() override { MakeEngine(true); }

  // Runs the budgeted runner on a thread, moving the fake clock on until
  // it answers.
  Result<std::string> Run(Duration budget, std::function<Result<std::string>(const Context&)> fetch,
                          const std::string& account = "me@example.com") {
    // Capturing by reference holds because this function does not return before the runner has:
    // get() waits for it. An attempt that outlived its budget may still be running then, so
    // whatever a fetch captures must live in the test, not here.
    auto fut = std::async(std::launch::async, [&] {
      return onDemandText(*engine_, "u1", account, budget, engine_->root(), fetch);
    });
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock_.Advance(100ms);
    return fut.get();
  }
};

// These errors carry little but their text, so most rows check how net::attemptEndOf reads that
// text. A NO with UNAVAILABLE counts as a request for a later try and stays info, while
// NONEXISTENT and BAD are real answers and become warnings. The third row is info by its deadline
// cause alone.
TEST(DeviceReadsSeverity, AServerAwayOrAskingForLaterIsInfoAndAnAnswerAWarning) {
  const struct {
    Error err;
    const char* want;
  } cases[] = {
      {Error::New("fetch body: imap: connection closed"), "info"},
      {Error::New("fetch body: read: connection reset by peer"), "info"},
      {Error::WithCause("fetch body: read", kErrDeadlineExceeded), "info"},
      {Error::New("fetch body: imap: NO [UNAVAILABLE] Backend down"), "info"},
      {Error::New("fetch body: imap: NO [NONEXISTENT] No such message"), "warn"},
      {Error::New("fetch body: imap: BAD [PARSE] something odd"), "warn"},
  };
  for (const auto& c : cases) EXPECT_EQ(onDemandSeverity(c.err), c.want) << c.err.Message();
}

// Each row plays a scripted list of answers and counts the fetches. Retryable errors get at most
// three attempts, and the error handed back is that of the last attempt, not a budget error. The
// fetches return at once, so neither the slow-attempt limit nor the remaining budget cuts the
// retries short.
TEST_F(DeviceReadsTest, TheRunnerRetriesWhatMayPassAndStopsAtTheBudget) {
  // An empty Error() in the answers stands for a fetch that succeeds.
  struct Case {
    const char* name;
    Duration budget;
    std::vector<Error> answers;  // one per attempt; the last repeats
    int attempts;
    std::string want;  // the error's text, "" for success
  } cases[] = {
      {"transient thrice", kBodyBudget, {mailprovider::ErrNotConnected}, 3, "mailprovider: not connected"},
      {"gone at the provider", kBodyBudget, {mailprovider::ErrNotFoundAtPointer}, 1,
       mailprovider::ErrNotFoundAtPointer.Message()},
      {"second attempt works", kBodyBudget, {services::content::errNoConnectionSlot, Error()}, 2, ""},
      {"no budget: the caller's task", Duration::zero(), {mailprovider::ErrNotConnected}, 3,
       "mailprovider: not connected"},
      {"a fault is an answer", kBodyBudget, {Error::New("throw")}, 1, "on-demand fetch panic: boom"},
      // The mail server did not answer: tried again.
      {"connection closed", kBodyBudget, {Error::New("fetch body: imap: connection closed"), Error()}, 2, ""},
      {"reset", kBodyBudget, {Error::New("fetch body: read: connection reset by peer"), Error()}, 2, ""},
      {"refused", kBodyBudget, {Error::New("fetch body: dial tcp 192.0.2.7:993: connect: connection refused")}, 3,
       "fetch body: dial tcp 192.0.2.7:993: connect: connection refused"},
      {"timed out", kBodyBudget, {Error::WithCause("fetch body: read", kErrDeadlineExceeded), Error()}, 2, ""},
      // It answered: the same answer would come again.
      {"refused by the server", kBodyBudget, {Error::New("fetch body: imap: NO [NONEXISTENT] No such message")}, 1,
       "fetch body: imap: NO [NONEXISTENT] No such message"},
      {"asked for later", kBodyBudget, {Error::New("fetch body: imap: NO [UNAVAILABLE] Backend down")}, 1,
       "fetch body: imap: NO [UNAVAILABLE] Backend down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> n{0};
    auto got = Run(c.budget, [&](const Context&) -> Result<std::string> {
      // The index stops at the last answer: a row with one answer gives 0, 0, 0 over three
      // attempts, one with two answers gives 0, 1.
      const size_t i = std::min<size_t>(n++, c.answers.size() - 1);
      // Only the budgeted path turns an exception into an error, in runAttempt; with a zero budget
      // the fetch is called directly. The row that throws therefore needs a budget.
      if (c.answers[i] && c.answers[i].Message() == "throw") throw std::runtime_error("boom");
      if (c.answers[i]) return Fail(c.answers[i]);
      return std::string("body");
    });
    EXPECT_EQ(n.load(), c.attempts);
    if (c.want.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, "body");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
    // An attempt is counted as abandoned only when its budget ends first; here every one answered
    // in time, failures included.
    EXPECT_EQ(abandonedAttempts(*engine_, "u1", "me@example.com"), 0);
  }
}

TEST_F(DeviceReadsTest, AHungProviderLeavesAtMostTwoAttemptsBehindAndAnOpenWaitsForOneToEnd) {
  // A provider that ignores cancellation until the test lets it go.
  std::promise<void> release;
  // Shared, because several hung attempts wait on the one promise and a single set_value lets them
  // all go.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0};
  auto hang = [&](const Context&) -> Result<std::string> {
    ++started;
    gate.wait();
    return std::string("late");
  };
  // Each round runs through the whole 45 s budget, 450 steps of the fake clock, and leaves one
  // more attempt counted as abandoned. The budget error wraps the deadline error, so callers can
  // test for either.
  for (int i = 0; i < kAbandonedCap; ++i) {
    auto got = Run(kBodyBudget, hang);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), errOnDemandBudget()));
    EXPECT_TRUE(Is(got.error(), kErrDeadlineExceeded));
    EXPECT_EQ(got.error().Message(), "on-demand fetch exceeded its budget: context deadline exceeded (45s)");
  }
  EXPECT_EQ(abandonedAttempts(*engine_, "u1", "Me@Example.com"), kAbandonedCap) << "the count ignores case";
  // At the cap an open starts nothing while its budget lasts, and is never
  // answered "busy": it ends as an open past its budget does.
  std::atomic<int> fresh{0};
  auto ok = [&](const Context&) -> Result<std::string> {
    ++fresh;
    return std::string("ok");
  };
  // At the cap the runner waits on abandonedEnded before it spawns anything, so this call reaches
  // the end of its budget without its fetch ever being called.
  auto waited = Run(kBodyBudget, ok);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), errOnDemandBudget()));
  EXPECT_FALSE(Is(waited.error(), api::ErrBodyPrefetchBusy));
  EXPECT_EQ(started.load(), kAbandonedCap) << "no attempt started beyond the cap";
  EXPECT_EQ(fresh.load(), 0);
  // Another account of the user is not held back.
  auto other = Run(kBodyBudget, ok, "other@example.com");
  ASSERT_OK(other);

  // An open waiting at the cap goes on as soon as a hung attempt lets go
  // (the clock stands still: its budget cannot run out meanwhile).
  fresh = 0;
  // Not through Run, which would move the clock and could end the budget before the release is
  // noticed.
  auto pending = std::async(std::launch::async, [&] {
    return onDemandText(*engine_, "u1", "me@example.com", kBodyBudget, engine_->root(), ok);
  });
  // Each attempt that returns lowers the count and wakes the waiter; the first brings it from 2 to
  // 1, below the cap, and the open starts. Should the release come before the open begins to wait,
  // its condition already holds.
  release.set_value();
  auto opened = pending.get();
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, "ok");
  EXPECT_EQ(fresh.load(), 1);
  // The open may be answered while the second hung attempt is still finishing, hence the polling.
  // A count of zero also means that both have left the fetch, which uses this test's locals by
  // reference.
  ASSERT_TRUE(Eventually([&] { return abandonedAttempts(*engine_, "u1", "me@example.com") == 0; }));
}

// Two deadlines are at work: the caller is answered when the budget ends, while the attempt's own
// context ends kAbandonGrace later. In between, even an attempt that will honour cancellation
// counts as abandoned.
TEST_F(DeviceReadsTest, AnAttemptThatHonoursCancellationEndsShortlyAfterTheBudget) {
  std::atomic<bool> ended{false};
  auto got = Run(kBodyBudget, [&](const Context& ctx) -> Result<std::string> {
    ctx.Wait();
    ended = true;
    return Fail(ctx.Err());
  });
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), errOnDemandBudget()));
  EXPECT_EQ(abandonedAttempts(*engine_, "u1", "me@example.com"), 1);
  EXPECT_FALSE(ended.load());
  // The clock already stands at or past the end of the budget, so moving it by the grace reaches
  // the attempt's own deadline.
  clock_.Advance(kAbandonGrace);
  ASSERT_TRUE(Eventually([&] { return ended.load() && abandonedAttempts(*engine_, "u1", "me@example.com") == 0; }));
}

TEST_F(DeviceReadsTest, TheNegativeCacheAndThePrefetchGate) {
  auto reads = engine_->reads();
  const TimePoint t0 = clock_.Now();
  const std::string key = bodyNegKey("u1", " Me@Example.com ", "<m@x>");
  EXPECT_EQ(key, bodyNegKey("u1", "me@example.com", "<m@x>")) << "case and blanks of the address do not count";
  EXPECT_NE(key, bodyNegKey("u1", "me@example.com", "<M@x>")) << "the Message-ID counts as it is";

  negStore(*reads, key, t0 + kNegSpeculative, true, t0);
  EXPECT_TRUE(negHit(*reads, key, true, t0));
  EXPECT_FALSE(negHit(*reads, key, false, t0)) << "a prefetch miss does not stop an open";
  // A firm entry replaces a speculative one even while that is still live; only the reverse is
  // refused.
  negStore(*reads, key, t0 + kNegFirm, false, t0);
  EXPECT_TRUE(negHit(*reads, key, false, t0 + kNegFirm - 1s));
  // The firm entry is still live at t0 + 1s, so negStore returns without touching it.
  negStore(*reads, key, t0 + kNegSpeculative, true, t0 + 1s);
  // This lookup finds the entry expired and erases it, so the next one finds nothing. Had the
  // speculative store replaced the entry, its own expiry would count instead.
  EXPECT_FALSE(negHit(*reads, key, false, t0 + kNegFirm + 1s)) << "the firm entry stayed, with its expiry";
  EXPECT_FALSE(negHit(*reads, key, true, t0 + kNegFirm + 1s)) << "and went when it expired";

  // The cache is empty again here, so these keys fill it exactly. The size is checked before the
  // insert, so the drop comes with the next store and not with the last of these.
  for (size_t i = 0; i < kNegCacheMax; ++i) negStore(*reads, "k" + std::to_string(i), t0 + 1h, false, t0);
  EXPECT_EQ(negSize(*reads), kNegCacheMax);
  negStore(*reads, "one more", t0 + 1h, false, t0);
  EXPECT_EQ(negSize(*reads), 1u) << "dropped whole";
  EXPECT_FALSE(negHit(*reads, "k0", true, t0));

  // gateKey folds case but does not trim, unlike bodyNegKey and abandonKey.
  const std::string a = gateKey("u1", "Me@Example.com"), b = gateKey("u1", "me@example.com");
  EXPECT_EQ(a, b);
  EXPECT_NE(gateKey("u1", " me@example.com"), b) << "blanks make another gate";
  EXPECT_TRUE(gateAcquire(*reads, a, 2));
  EXPECT_TRUE(gateAcquire(*reads, b, 2));
  EXPECT_FALSE(gateAcquire(*reads, a, 2));
  // The gate stores only a count; the limit comes with each call. With 2 held, a limit of 2
  // refuses and a limit of 3 admits.
  EXPECT_TRUE(gateAcquire(*reads, a, 3)) << "a priority read within the window";
  for (int i = 0; i < 3; ++i) gateRelease(*reads, a);
  // Admitted under a limit of 1 only if the three releases brought the count back to zero.
  EXPECT_TRUE(gateAcquire(*reads, a, 1));
  gateRelease(*reads, a);

  const TimePoint now = clock_.Now();
  // The window includes its far edge, and a time that cannot be read counts as recent. The 2020
  // row thus also shows that the form with a blank is parsed: unread, it would be in.
  struct Row {
    std::string ts;
    bool in;
  } rows[] = {{FormatRFC3339(now - kPriorityWindow), true},
              {FormatRFC3339(now - kPriorityWindow - 1s), false},
              {"not a time", true},
              {"2020-01-02 03:04:05", false},
              {"", true}};
  for (const auto& r : rows) {
    db::EmailDB row;
    row.Timestamp = r.ts;
    EXPECT_EQ(rowInPrioWindow(&row, now), r.in) << r.ts;
  }
  EXPECT_TRUE(rowInPrioWindow(nullptr, now));
}

TEST_F(DeviceReadsTest, OpeningABodyTheHubHolds) {
  std::shared_ptr<userSync> us;
  int64_t id = 0;
  UserWithAccount("u1", "me@example.com", &us, &id);
  auto f = us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {id});
  ASSERT_OK(f);
  // The body answer's inline parts are the image calls' parts: doubled
  // brackets and blanks around them are cleaned the same way.
  const std::string attachments = db::EncodeAttachmentMetadata(
      {{"a.png", "image/png", 10, "2", "", " <<logo@x>> ", ""}, {"b.pdf", "application/pdf", 7, "3", "", "", ""}});
  ASSERT_OK(us->db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                         "subject, preview, timestamp, attachment_metadata) VALUES ('e1', ?, ?, 7, '<m@x>', '', "
                         "'ann@example.com', 'Hello', '', ?, ?)",
                         {id, f->last_insert_id, FormatRFC3339(clock_.Now()), attachments}));
  ASSERT_OK(us->db->Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES ('e1', 'plain text', "
                         "'<p>See <a href=\"https://docs.google.com/document/d/DOC1234567/edit\">the plan</a></p>')",
                         {}));
  // A stale negative entry does not hide a stored body.
  auto reads = engine_->reads();
  negStore(*reads, bodyNegKey("u1", "me@example.com", "<m@x>"), clock_.Now() + 1h, false, clock_.Now());
  // Both ways end at the stored copy: a prefetch returns it before the gate, an open through the
  // runner, where fetchBodyRow answers before it marks foreground work. Neither needs the clock to
  // move.
  for (bool prefetch : {false, true}) {
    SCOPED_TRACE(prefetch);
    auto a = MailBodyOpenWith(*engine_, "u1", "me@example.com", "<m@x>", prefetch, false, true);
    ASSERT_OK(a.Err);
    EXPECT_EQ(a.Source, "store");
    EXPECT_TRUE(a.Found);
    EXPECT_EQ(a.Plain, "plain text");
    EXPECT_EQ(a.Subject, "Hello");
    ASSERT_EQ(a.DriveLinks.size(), 1u);
    EXPECT_EQ(a.DriveLinks[0].FileID, "DOC1234567");
    // Inline parts are filled only because extras is set and the body has HTML. The PDF, which has
    // no content id, is not among them.
    ASSERT_EQ(a.Inline.size(), 1u);
    EXPECT_EQ(a.Inline[0].CID, "logo@x");
    EXPECT_EQ(a.Inline[0].Part, "2");
    EXPECT_EQ(a.Inline[0].Size, 10);
  }
  // An empty id returns before any look-up and an unknown one after it; both leave the answer's
  // initial source and no error.
  for (const std::string mid : {"", "<other@x>"}) {
    auto a = MailBodyOpenWith(*engine_, "u1", "me@example.com", mid, false, false, true);
    EXPECT_EQ(a.Source, "unknown") << mid;
    EXPECT_FALSE(a.Err);
  }
  auto pre = MailBodyPrefetch(*engine_, "u1", "me@example.com", "<m@x>");
  ASSERT_OK(pre);
  EXPECT_TRUE(pre->Found);
  // An empty part is answered as absent before the database is read.
  auto none = MailAttachment(*engine_, Context(), "u1", "me@example.com", "<m@x>", "");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}


TEST_F(DeviceReadsTest, ThePrefetchGateOfAnIMAPAccountAdmitsTwoAndAThirdRecentPriorityRead) {
  std::shared_ptr<userSync> us;
  int64_t id = 0;
  UserWithAccount("u1", "me@example.com", &us, &id);
  auto f = us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {id});
  ASSERT_OK(f);
  // No bodies are stored for these messages, so a prefetch cannot be answered from the store and
  // has to pass the gate.
  struct Msg {
    const char* mid;
    TimePoint at;
  } msgs[] = {{"<new@x>", clock_.Now() - 24h}, {"<old@x>", clock_.Now() - kPriorityWindow - 24h}};
  int64_t uid = 0;
  for (const auto& m : msgs) {
    ASSERT_OK(us->db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, "
                           "sender_email, subject, preview, timestamp) VALUES (?, ?, ?, ?, ?, '', 'ann@example.com', "
                           "'Hi', '', ?)",
                           {std::string("e") + m.mid, id, f->last_insert_id, ++uid, m.mid, FormatRFC3339(m.at)}));
  }
  auto reads = engine_->reads();
  const std::string key = gateKey("u1", "me@example.com");
  // These two slots stand for two prefetches under way and fill the limit of an IMAP account.
  ASSERT_TRUE(gateAcquire(*reads, key, kPrefetchLimitIMAP));
  ASSERT_TRUE(gateAcquire(*reads, key, kPrefetchLimitIMAP));
  struct Case {
    const char* mid;
    bool priority;
    bool brief;  // refused at the gate
  } cases[] = {{"<new@x>", false, true}, {"<old@x>", true, true}, {"<new@x>", true, false}};
  // Only a recent message read with priority raises the limit from 2 to 3. That read may still
  // fail further on, so the row checks only that the gate did not refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mid) + (c.priority ? " priority" : ""));
    auto a = MailBodyOpenWith(*engine_, "u1", "me@example.com", c.mid, true, c.priority, false);
    EXPECT_EQ(Is(a.Err, api::ErrBodyPrefetchBrief), c.brief) << a.Err.Message();
    // The source is "busy" because a brief refusal also matches ErrBodyPrefetchBusy. The reverse
    // does not hold, as the seeding check below shows.
    if (c.brief) { EXPECT_EQ(a.Source, "busy"); }
  }
  gateRelease(*reads, key);
  gateRelease(*reads, key);
  // While the account deepens its history, prefetches step aside.
  {
    // The lock is confined to this block because code behind an open takes us->mu as well,
    // prefetchLimit for one.
    std::lock_guard lk(us->mu);
    us->extending.insert(id);
  }
  auto seeding = MailBodyOpenWith(*engine_, "u1", "me@example.com", "<new@x>", true, false, false);
  EXPECT_EQ(seeding.Source, "busy");
  EXPECT_TRUE(Is(seeding.Err, api::ErrBodyPrefetchBusy));
  EXPECT_FALSE(Is(seeding.Err, api::ErrBodyPrefetchBrief));
  std::lock_guard lk(us->mu);
  us->extending.erase(id);
}

}  // namespace
}  // namespace kestiva::server::cloudsync
