// Bodies and attachments on demand against a real Dovecot: the connection
// pool leases real IMAP connections; a thin wrapper around each lets a test
// kill a connection or hold a fetch, and counts the calls that reach the
// server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <nlohmann/json.hpp>

#include "core/db/attachments/attachments.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/events/emitter.h"
#include "core/mailprovider/factory/factory.h"
#include "core/mailprovider/imap/provider.h"
#include "core/mailprovider/unsupported_provider_test.h"
#include "core/netguard/netguard.h"
#include "core/platform/open.h"
#include "core/services/content/content_service.h"
#include "core/services/content/decode.h"
#include "core/services/ingest/bodies.h"
#include "core/services/monitoring/monitoring.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "testing/dovecot.h"
#include "testing/wait.h"

namespace kestiva::services::content {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::Dovecot;
namespace imapp = mailprovider::imap;
namespace fs = std::filesystem;

// What the tests steer and count across every connection the pool makes.
struct Script {
  std::atomic<int> kill_next_fetches{0};  // fetches whose connection dies first
  std::atomic<bool> hold_fetch{false};    // fetches wait until their connection is closed
  // The counters are atomic because pooled connections run on the service's threads while the test
  // reads them. A retry counts again, so two fetches for one open mean that the first connection
  // was given up.
  std::atomic<int> fetches{0};
  std::atomic<int> finds{0};
  std::atomic<int> attachment_fetches{0};
  std::atomic<int> connects{0};
  std::mutex mu;  // guards held
  std::condition_variable cv;
  // Counts arrivals at the hold and is not lowered when a fetch leaves. A test waits for the first
  // or second arrival by its number, or sets it back to zero between cases.
  int held = 0;
};

// Sits between the pool and a real IMAP connection. Calls are counted in the shared Script and
// passed on to the inner provider, while FetchBody may first close that provider or block. What is
// not overridden here is left to the UnsupportedProvider base.
class WrappedProvider : public mailprovider::testing::UnsupportedProvider {
 public:
  WrappedProvider(std::shared_ptr<imapp::Provider> inner, std::shared_ptr<Script> s)
      : inner_(std::move(inner)), s_(std::move(s)) {}

  Error Connect(const Context& ctx) override {
    ++s_->connects;
    return inner_->Connect(ctx);
  }
  // closed_ is set under the mutex the held fetch waits with, and the notification follows, so the
  // fetch cannot miss it. This is how a cancel that closes the connection frees a held fetch.
  Error Close() override {
    {
      std::lock_guard lk(s_->mu);
      closed_ = true;
    }
    s_->cv.notify_all();
    return inner_->Close();
  }
  Error Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  Result<mailprovider::MessageBody> FetchBody(const Context& ctx, const std::string& folder,
                                              const std::string& id) override {
    ++s_->fetches;
    // The counter keeps falling below zero once it is used up, which kills nothing further. Set to
    // 1, the first fetch sees 1 and loses its connection, and the next sees 0 and goes through.
    if (s_->kill_next_fetches.fetch_sub(1) > 0) Ignore(inner_->Close());
    if (s_->hold_fetch) {
      std::unique_lock lk(s_->mu);
      ++s_->held;
      s_->cv.notify_all();
      // The wait ends when this connection is closed. The 30 s limit is there so that a close that
      // does not come fails the test instead of hanging it.
      s_->cv.wait_for(lk, 30s, [&] { return closed_; });
      return Fail(Error::New("connection closed while held"));
    }
    return inner_->FetchBody(ctx, folder, id);
  }
  Result<std::optional<mailprovider::MessageLocation>> FindByRFCMessageID(
      const Context& ctx, const std::string& mid, const std::vector<std::string>& folders) override {
    ++s_->finds;
    return inner_->FindByRFCMessageID(ctx, mid, folders);
  }
  Result<std::string> FetchAttachment(const Context& ctx, const std::string& folder, const std::string& id,
                                      const std::string& part) override {
    ++s_->attachment_fetches;
    return inner_->FetchAttachment(ctx, folder, id, part);
  }
  Result<std::vector<mailprovider::AttachmentInfo>> FetchAttachmentMetadata(const Context& ctx,
                                                                            const std::string& folder,
                                                                            const std::string& id) override {
    return inner_->FetchAttachmentMetadata(ctx, folder, id);
  }
  std::vector<mailprovider::ProviderMessage> FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                               const std::vector<std::string>& ids,
                                                               Error* err) override {
    return inner_->FetchByMessageIDs(ctx, folder, ids, err);
  }

 private:
  std::shared_ptr<imapp::Provider> inner_;
  std::shared_ptr<Script> s_;
  bool closed_ = false;  // guarded by s_->mu
};

// Builds a plain text message with CRLF line ends. extra_headers goes in as it is, so each header
// passed must bring its own CRLF, or it would run into the Subject line.
std::string Message(const std::string& subject, const std::string& message_id, const std::string& body,
                    const std::string& extra_headers = "") {
  return "From: Ann Example <ann@example.com>\r\n"
         "To: alice@example.com\r\n" +
         extra_headers + "Subject: " + subject +
         "\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <" +
         message_id +
         ">\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" +
         body + "\r\n";
}

// Runs the service on a real store and a real Dovecot that the whole suite shares, with the pool's
// connections wrapped for counting and control. Tests deliver mail, store a row that points to it
// and then open it through the service.
class ContentDovecotTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() {
    ingest::InstallStoreHooks();
    server_.Start({"alice"});
  }
  static void TearDownTestSuite() { server_.Stop(); }
  static imapp::Config Config() { return server_.Imap("alice"); }

  void SetUp() override {
    MailStoreTest::SetUp();
    // Each test gets a clean mailbox.
    for (const char* box : {"INBOX", "Archive"}) {
      Ignore(server_->Doveadm({"expunge", "-u", "alice", "mailbox", box, "all"}));
    }
    // Adds the second folder to the store, under the name of the mailbox cleared above, so that a
    // moved message has a known folder to be found in.
    archive_ = AddFolder(account_, "Archive", "archive");
    cache_ = dir_.path() + "/files";
    auto store = NewFileStore(cache_);
    ASSERT_OK(store);
    db::SetAttachmentCacheDir(db(), cache_);

    script_ = std::make_shared<Script>();
    sync::ConnPoolOptions opts;
    // Without the background cleaner the pool's idle connections stay as a test left them, which
    // the tests about folders held open depend on.
    opts.start_reaper = false;
    pool_ = sync::ConnPool::NewConnPool(db_, opts);
    auto script = script_;
    // The factory captures the shared script and not the fixture, so a connection keeps its
    // counters alive for as long as it exists.
    pool_->SetProviderFactory([script](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(
          new WrappedProvider(std::make_shared<imapp::Provider>(Config()), script));
    });
    svc_ = std::make_shared<ContentService>();
    svc_->DB = db_;
    svc_->Pool = pool_;
    svc_->Stats = &stats_;
    svc_->Files = *store;
    svc_->MarkViewsDirty = [this](int64_t id) { dirty_.push_back(id); };
  }
  void TearDown() override {
    // The order counts: store tasks end first, then the service goes, then the pool closes, and
    // the store is torn down last, since the others work on it.
    if (svc_) svc_->WaitPersisted();
    svc_.reset();
    if (pool_) pool_->Close();
    MailStoreTest::TearDown();
  }

  // Saves a message into a mailbox and returns its provider record.
  mailprovider::ProviderMessage Deliver(const std::string& mailbox, const std::string& raw,
                                        const std::string& message_id) {
    EXPECT_OK(server_->Append("alice", mailbox, raw));
    // A connection of its own, outside the pool, so a delivery does not move the connect and fetch
    // counters or use up a scripted failure.
    imapp::Provider p(Config());
    EXPECT_OK(p.Connect(Context()));
    auto recent = p.ListRecentMessages(Context(), mailbox, 50);
    EXPECT_OK(recent);
    Ignore(p.Close());
    if (recent) {
      for (const auto& m : *recent) {
        // The list covers the 50 most recent messages, and the match is by Message-ID because the
        // server picks the UID.
        if (m.RFCMessageID == message_id) return m;
      }
    }
    ADD_FAILURE() << "no message " << message_id << " in " << mailbox;
    return {};
  }
  // A stored row (without body) for a delivered message.
  void Row(const std::string& id, const mailprovider::ProviderMessage& m, int64_t folder = 0) {
    Insert({.id = id,
            .folder = folder,
            .uid = parseUIDFromProviderID(m.MessageID),
            .message_id = m.RFCMessageID,
            .provider_message_id = m.MessageID,
            .subject = m.Subject});
  }
  db::EmailDB Email(const std::string& id) {
    auto r = db::GetEmail(db(), id);
    EXPECT_OK(r);
    return r ? *r : db::EmailDB{};
  }

  // Static and inline, so one server serves the suite; the mailboxes are emptied before each test
  // instead of starting a new one.
  static inline ::kestiva::services::sync::testing::SuiteDovecot server_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<sync::ConnPool> pool_;
  BodyOpenStatistics stats_;
  std::shared_ptr<ContentService> svc_;
  std::vector<int64_t> dirty_;
  std::string cache_;
  int64_t archive_ = 0;
};

TEST_F(ContentDovecotTest, StoredBodyNeedsNoServer) {
  Insert({.id = "s1"});
  ASSERT_OK(db::UpdateEmailBody(db(), "s1", "stored text", ""));
  auto body = svc_->FetchFullBody("s1");
  ASSERT_OK(body);
  EXPECT_EQ(body->Plain, "stored text");
  EXPECT_EQ(body->HTML, "");
  // No connection was made at all, not merely no fetch: the stored body is found before a lease is
  // asked for.
  EXPECT_EQ(script_->connects, 0);
  EXPECT_EQ(svc_->Stats->OpenLocal.load(), 1);

  auto missing = svc_->FetchFullBody("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("get email: ", 0), 0u) << missing.error().Message();
  // Cancelling a message with no fetch in flight is no error, so a caller need not know whether
  // one is running.
  EXPECT_OK(svc_->CancelBodyFetch("nothing-in-flight"));
}

TEST_F(ContentDovecotTest, OpenFetchesThenStoresBodyAndPreview) {
  auto m = Deliver("INBOX", Message("Quarterly", "q1@example.com", "The numbers are in."), "q1@example.com");
  Row("e1", m);
  auto body = svc_->FetchFullBody("e1");
  ASSERT_OK(body);
  EXPECT_NE(body->Plain.find("The numbers are in."), std::string::npos) << body->Plain;
  // An open returns before its body is stored. Reading the row without this wait could still find
  // it empty.
  svc_->WaitPersisted();
  db::EmailDB stored = Email("e1");
  EXPECT_NE(stored.Content.find("The numbers are in."), std::string::npos);
  EXPECT_EQ(stored.Preview, "The numbers are in.");
  // The count of running foreground fetches is back to zero, and the finish time is set.
  EXPECT_EQ(svc_->ForegroundBodyFetches(), 0);
  EXPECT_GT(svc_->LastForegroundFinishNanos(), 0);

  // A refetch goes to the server again although a body is stored.
  int before = script_->fetches;
  ASSERT_OK(svc_->RefetchBody("e1"));
  EXPECT_EQ(script_->fetches, before + 1);
}

TEST_F(ContentDovecotTest, NoFreeSlotWithinTheLeaseWait) {
  Insert({.id = "w1", .message_id = std::string("w1@x"), .provider_message_id = "1:1"});
  svc_->ForegroundLeaseWait = 50ms;
  // This lease does not succeed; it waits for its context to end. The 50 ms limit set above thus
  // becomes the deadline error that the open has to wrap.
  svc_->AcquireProvider = [](const Context& ctx, int64_t) -> Result<sync::LeasePtr> {
    ctx.Wait();
    return Fail(Wrap("lease", ctx.Err()));
  };
  // The background lease fails at once with its own error. Both routes have to be recognised by
  // IsNoConnectionSlot, although their causes differ.
  svc_->AcquireProviderBackground = [](const Context&, int64_t) -> Result<sync::LeasePtr> {
    return Fail(sync::errNoBackgroundSlot);
  };
  auto open = svc_->FetchFullBody("w1");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "no IMAP connection slot free for this account: lease: context deadline exceeded");
  EXPECT_TRUE(IsNoConnectionSlot(open.error()));
  EXPECT_TRUE(Is(open.error(), kErrDeadlineExceeded)) << "the lease error stays inspectable";
  auto pre = svc_->PrefetchBody("w1");
  ASSERT_FALSE(pre);
  EXPECT_TRUE(IsNoConnectionSlot(pre.error()));
  EXPECT_TRUE(Is(pre.error(), sync::errNoBackgroundSlot));
  // A fetch that got no lease must also give back its place in the foreground count.
  EXPECT_EQ(svc_->ForegroundBodyFetches(), 0);
}

TEST_F(ContentDovecotTest, ABodyOfAnAccountWithoutASignInHereSaysWhyItCannotBeRead) {
  Insert({.id = "n1", .message_id = std::string("n1@x"), .provider_message_id = "1:1"});
  // As the pool's provider build fails for an account the sync server
  // made, once the server no longer syncs it.
  auto none = [](const Context&, int64_t) -> Result<sync::LeasePtr> {
    return Fail(Wrap("imap_pool: build provider", Wrap("me@example.com", mailprovider::factory::ErrNoDeviceCredential)));
  };
  svc_->AcquireProvider = none;
  svc_->AcquireProviderBackground = none;
  // Both routes must give the same sentence. It names the address that the lease error carried,
  // and the original cause can still be found with Is.
  for (bool prefetch : {false, true}) {
    auto got = prefetch ? svc_->PrefetchBody("n1") : svc_->FetchFullBody("n1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "The text of this message was never downloaded to this computer, and this computer has no sign-in for "
              "me@example.com to download it. Sign in to me@example.com on this computer to read it: Kestiva then "
              "downloads it from your mail server.");
    EXPECT_TRUE(Is(got.error(), mailprovider::factory::ErrNoDeviceCredential)) << "the cause stays inspectable";
  }
}

TEST_F(ContentDovecotTest, MovedMessageIsFoundByMessageID) {
  auto m = Deliver("INBOX", Message("Moved away", "moved@example.com", "Still here."), "moved@example.com");
  Row("mv", m);
  // Moves the message behind the store's back: the row still points to INBOX and to a UID that is
  // no longer there.
  ASSERT_OK(server_->Doveadm(
      {"move", "-u", "alice", "Archive", "mailbox", "INBOX", "HEADER", "Message-ID", "moved@example.com"}));
  auto body = svc_->FetchFullBody("mv");
  ASSERT_OK(body);
  EXPECT_NE(body->Plain.find("Still here."), std::string::npos);
  db::EmailDB row = Email("mv");
  EXPECT_EQ(row.FolderID, archive_) << "re-addressed to the folder it was found in";
  // The server gave the message a new UID in Archive, so folder, provider id and UID have to
  // change together. A row with only some of them updated would point at another message or at
  // none.
  EXPECT_NE(row.ProviderMessageID, m.MessageID);
  EXPECT_EQ(row.UID, parseUIDFromProviderID(row.ProviderMessageID));
  EXPECT_FALSE(row.IsDeleted);
}

TEST_F(ContentDovecotTest, ForegroundOpenOfUnaddressableRowSearchesFirst) {
  auto m = Deliver("INBOX", Message("Bare id", "bare@example.com", "Found by id."), "bare@example.com");
  // The provider id "5" has no UIDVALIDITY in front, so it does not address a message. The open
  // has to search by Message-ID before it fetches, and one search is enough to correct the row.
  Insert({.id = "bare", .uid = 5, .message_id = std::string("bare@example.com"), .provider_message_id = "5"});
  auto body = svc_->FetchFullBody("bare");
  ASSERT_OK(body);
  EXPECT_NE(body->Plain.find("Found by id."), std::string::npos);
  EXPECT_EQ(script_->finds, 1);
  EXPECT_EQ(Email("bare").ProviderMessageID, m.MessageID);
}

TEST_F(ContentDovecotTest, ExpungedMessageIsSoftDeleted) {
  auto m = Deliver("INBOX", Message("Gone", "gone@example.com", "Bye."), "gone@example.com");
  // Two messages, because the outcome differs by mode: a foreground open may mark its row deleted,
  // while the background fetch of the other leaves the row alone.
  auto m2 = Deliver("INBOX", Message("Gone too", "gone2@example.com", "Bye."), "gone2@example.com");
  Row("gone", m);
  Row("gone-bg", m2);
  ASSERT_OK(server_->Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "all"}));

  // Background mode never soft-deletes.
  auto bg = svc_->fetchAndPersistBodyModeCtx(Context(), Email("gone-bg"), true, true);
  ASSERT_FALSE(bg);
  EXPECT_EQ(bg.error().Message().rfind("fetch message body: ", 0), 0u) << bg.error().Message();
  EXPECT_FALSE(Email("gone-bg").IsDeleted);

  auto monitor = std::make_shared<monitoring::MonitoringService>();
  monitor->DB = db_;
  svc_->Monitor = monitor;
  auto body = svc_->FetchFullBody("gone");
  ASSERT_FALSE(body);
  EXPECT_TRUE(Is(body.error(), errEmailGone));
  // The event is matched on its error text as well, so an event logged without the outcome would
  // not satisfy this.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE op_type = 'fetch_body' AND account_id = ? AND "
                  "error_message = 'email no longer on server'",
                  {account_}),
            1)
      << "the fetch is in the sync event log with the error that ended it";
  EXPECT_EQ(body.error().Message(), "email no longer on server");
  EXPECT_TRUE(Email("gone").IsDeleted);
  // Exactly one notice, for the account whose row was deleted, so the views that list the message
  // are rebuilt.
  EXPECT_EQ(dirty_, std::vector<int64_t>{account_});
}

TEST_F(ContentDovecotTest, DeadConnectionIsRetriedOnceOnAFreshOne) {
  auto m = Deliver("INBOX", Message("Retry", "retry@example.com", "Second time lucky."), "retry@example.com");
  auto m2 = Deliver("INBOX", Message("Retry 2", "retry2@example.com", "Never."), "retry2@example.com");
  Row("r1", m);
  Row("r2", m2);
  // The first fetch loses its connection and the second runs on another one, which makes the two
  // fetches checked below.
  script_->kill_next_fetches = 1;
  auto body = svc_->FetchFullBody("r1");
  ASSERT_OK(body);
  EXPECT_NE(body->Plain.find("Second time lucky."), std::string::npos);
  EXPECT_EQ(script_->fetches, 2);

  script_->fetches = 0;
  // Now the retry's connection dies as well. The open gives up after two fetches, and since a dead
  // connection says nothing about the message, the row is not marked deleted.
  script_->kill_next_fetches = 2;
  auto twice = svc_->FetchFullBody("r2");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message().rfind("fetch message body: ", 0), 0u) << twice.error().Message();
  EXPECT_EQ(script_->fetches, 2) << "no third attempt";
  EXPECT_FALSE(Email("r2").IsDeleted);
}

TEST_F(ContentDovecotTest, CancelledFetchReturnsAtOnce) {
  auto m = Deliver("INBOX", Message("Slow", "slow@example.com", "Never seen."), "slow@example.com");
  Row("slow", m);
  script_->hold_fetch = true;
  auto svc = svc_;
  // The lambda holds its own reference to the service, so the service outlives this thread even if
  // an assertion ends the test early.
  auto first = std::async(std::launch::async, [svc] { return svc->FetchFullBody("slow"); });
  {
    std::unique_lock lk(script_->mu);
    // Waits until the fetch is really held at the connection. Starting the second open sooner
    // could supersede a fetch that has not begun.
    ASSERT_TRUE(script_->cv.wait_for(lk, 20s, [&] { return script_->held >= 1; }));
  }
  // A second open of the same message supersedes the first.
  auto second = std::async(std::launch::async, [svc] { return svc->FetchFullBody("slow"); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "the superseded fetch ends";
  EXPECT_FALSE(first.get());
  {
    std::unique_lock lk(script_->mu);
    // The count is not lowered, so the second arrival is 2 although the first fetch has gone by
    // then.
    ASSERT_TRUE(script_->cv.wait_for(lk, 20s, [&] { return script_->held >= 2; }));
  }
  EXPECT_OK(svc_->CancelBodyFetch("slow"));
  // Well inside the 30 s fetch deadline: the cancel, not the deadline, ended it.
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto r = second.get();
  ASSERT_FALSE(r);
  // A cancelled fetch learned nothing about the message on the server, so the row must stay.
  EXPECT_FALSE(Email("slow").IsDeleted);
  script_->hold_fetch = false;
}

// Dovecot refuses a mailbox that was deleted and made again (a restore, a
// rebuilt index) to every session that had it open before: "NO Mailbox was
// deleted under us" to its next SELECT, for as long as the session lives. A
// pool whose idle connections all had INBOX open meets that refusal on every
// one of them. A message opened then shows its own body all the same: found
// by its Message-ID, or, without one, where the folder pass put its row
// once asked. A message that is really gone is "email no longer on server".
TEST_F(ContentDovecotTest, AMessageOpenedAsItsFolderIsMadeAgainShowsItsOwnBody) {
  auto kept = Deliver("INBOX", Message("Kept", "kept@example.com", "Own body of the kept note."), "kept@example.com");
  ASSERT_OK(server_->Append("alice", "INBOX",
                            "From: Ann Example <ann@example.com>\r\nTo: alice@example.com\r\nSubject: No id\r\n"
                            "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "\r\nOwn body of the note without an id.\r\n"));
  auto gone = Deliver("INBOX", Message("Gone", "gone@example.com", "Never shown."), "gone@example.com");
  // The server's ids by subject, as it has them now.
  auto listed = [&] {
    // Reads the ids over a connection of its own, because a session that had the folder open
    // before the rebuild would be refused.
    imapp::Provider p(Config());
    EXPECT_OK(p.Connect(Context()));
    auto recent = p.ListRecentMessages(Context(), "INBOX", 50);
    Ignore(p.Close());
    std::map<std::string, std::string> out;
    if (recent) {
      for (const auto& m : *recent) out[m.Subject] = m.MessageID;
    }
    return out;
  };
  // Taken before the folder is renumbered: this is the old id that the row stores and that the
  // pass later names as the one to replace.
  const std::string idless = listed()["No id"];
  ASSERT_FALSE(idless.empty());
  Row("kept", kept);
  Insert({.id = "idless", .uid = parseUIDFromProviderID(idless), .provider_message_id = idless, .subject = "No id"});
  Row("gone", gone);
  auto filed = Deliver("Archive", Message("Filed", "filed@example.com", "Filed away."), "filed@example.com");

  // Two idle connections of the pool that had INBOX open, and Archive last.
  {
    // Both leases are held at the same time, so the pool needs two connections. Each reads from
    // INBOX and then from Archive, so going back to INBOX takes a new SELECT, the one the server
    // will refuse.
    auto a = pool_->Lease(Context(), account_);
    auto b = pool_->Lease(Context(), account_);
    ASSERT_OK(a);
    ASSERT_OK(b);
    for (auto* l : {&*a, &*b}) {
      ASSERT_OK((*l)->Provider->FetchBody(Context(), "INBOX", kept.MessageID));
      ASSERT_OK((*l)->Provider->FetchBody(Context(), "Archive", filed.MessageID));
      (*l)->Release();
    }
  }
  ASSERT_OK(server_->Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "HEADER", "Message-ID", "gone@example.com"}));
  // INBOX gets a new UIDVALIDITY, so the ids stored for its messages stop being valid. The message
  // "gone" was removed just before and has nothing to be found by.
  ASSERT_OK(server_->Renumber("alice", "INBOX", Dovecot::Renumbering::kNewUIDValidity));

  // The folder pass, asked while the message without a Message-ID opens,
  // lists the folder afresh and gives the rows their new ids (that one by
  // its envelope) in one write.
  std::mutex mu;
  std::string opening;
  std::set<std::string> asked;
  std::future<void> pass;
  svc_->FolderRenumbered = [&](int64_t account) {
    std::lock_guard lk(mu);
    EXPECT_EQ(account, account_);
    asked.insert(opening);
    // The pass starts only for the message without a Message-ID, and only once. The opens before
    // it must manage without new ids, which is what the check on the "kept" row proves.
    if (opening != "idless" || pass.valid()) return;
    // Runs in its own thread so that the callback returns at once; the open that asked goes on
    // while the rows are given their new ids.
    pass = std::async(std::launch::async, [&] {
      auto now = listed();
      db::FolderRenumbering change;
      change.FolderID = inbox_;
      for (const auto& [id, subject, old] : {std::tuple{"kept", "Kept", kept.MessageID}, {"idless", "No id", idless}}) {
        // An entry names the row, the id it had and the new one. "gone" is left out because the
        // new listing does not have it.
        change.Found.push_back({id, old, now[subject], parseUIDFromProviderID(now[subject])});
      }
      EXPECT_OK(db::RenumberFolderRows(db(), change));
    });
  };
  auto open = [&](const std::string& id) {
    {
      std::lock_guard lk(mu);
      // Set under the lock before the open starts, so the callback can tell which message made the
      // service ask for the pass.
      opening = id;
    }
    return svc_->FetchFullBody(id);
  };

  struct Case {
    std::string id, words;
  } cases[] = {{"kept", "Own body of the kept note."}, {"idless", "Own body of the note without an id."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto body = open(c.id);
    ASSERT_OK(body);
    EXPECT_NE(body->Plain.find(c.words), std::string::npos) << body->Plain;
    svc_->WaitPersisted();
    EXPECT_NE(Email(c.id).Content.find(c.words), std::string::npos);
    EXPECT_FALSE(Email(c.id).IsDeleted);
    if (c.id == "kept") {
      EXPECT_EQ(Email("kept").ProviderMessageID, kept.MessageID) << "the new id is the pass's to write";
    }
  }

  auto none = open("gone");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), errEmailGone)) << none.error().Message();
  EXPECT_TRUE(Email("gone").IsDeleted);
  std::lock_guard lk(mu);
  // A set, because the service may ask more than once for one open; what matters is that each of
  // the three opens asked.
  EXPECT_EQ(asked, (std::set<std::string>{"kept", "idless", "gone"}));
  ASSERT_TRUE(pass.valid());
  // The pass uses locals of this test by reference and writes to the store, so it has to end
  // before they go. Holding mu here does no harm, as the pass does not take it.
  pass.wait();
}

// A folder the server goes on refusing (here one deleted on the server while
// its rows stay): the open keeps finding the message within its wait, asks
// for the folder pass, then ends with the server's refusal and deletes
// nothing, since the message's own folder could not be searched.
// CancelBodyFetch ends that wait at once.
TEST_F(ContentDovecotTest, AFolderTheServerKeepsRefusingEndsTheOpenWithoutDeletingAndCancelEndsTheWait) {
  // The folder exists in the store only; the server has no mailbox of that name and refuses each
  // attempt to select it.
  const int64_t vanished = AddFolder(account_, "Vanished", "custom");
  for (int i : {1, 2}) {
    const std::string id = "v" + std::to_string(i);
    Insert({.id = id, .folder = vanished, .uid = i, .message_id = id + "@example.com",
            .provider_message_id = "77:" + std::to_string(i)});
  }
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  svc_->FolderRenumbered = [&](int64_t) {
    std::lock_guard lk(mu);
    ++asked;
    cv.notify_all();
  };

  // Long enough for the open to try again and to ask for the pass, and short enough to let the
  // test see the open end by itself.
  svc_->RefusedFolderWait = 1s;
  auto r = svc_->FetchFullBody("v1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), mailprovider::ErrFolderUnavailable)) << r.error().Message();
  // The server's own words have to reach the caller, so the reader learns which folder was
  // refused.
  EXPECT_NE(r.error().Message().find("NO Mailbox doesn't exist: Vanished"), std::string::npos) << r.error().Message();
  EXPECT_FALSE(Email("v1").IsDeleted);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, 1);
  }

  // Far beyond the 60 s limits below, so an open that ends within them was ended by the cancel.
  svc_->RefusedFolderWait = 10min;
  auto svc = svc_;
  auto open = std::async(std::launch::async, [svc] { return svc->FetchFullBody("v2"); });
  {
    std::unique_lock lk(mu);
    // The second request for a pass shows that this open has met the refusal; the cancel after it
    // then falls into the wait and not before the fetch.
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return asked == 2; }));
  }
  EXPECT_OK(svc_->CancelBodyFetch("v2"));
  ASSERT_EQ(open.wait_for(60s), std::future_status::ready) << "the cancel, not the 10 min wait, ended it";
  auto cancelled = open.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().Message();
  EXPECT_FALSE(Email("v2").IsDeleted);
}

// Background work asks for the body of a message a user is opening at that
// moment: the reader's warm-up of the selected row, and a fetch-ahead (the
// conversation's other messages, the hub's warming of new mail after its
// first pass, its body backfill). Each leaves the open's fetch running
// instead of superseding it; superseded, the open ended "context canceled"
// and the user saw an error for a body that was on its way.
TEST_F(ContentDovecotTest, BackgroundFetchesLeaveTheOpenOfTheSameMessageRunning) {
  struct Case {
    const char* name;
    std::function<Error(ContentService&, const std::string&)> ask;
  };
  // The two routes report the same situation differently: WarmBody counts a body on its way as
  // warm and returns true, while PrefetchBody fails with errBodyOnItsWay. Each function turns the
  // expected answer into success.
  const Case cases[] = {
      {"warm-up",
       [](ContentService& svc, const std::string& id) -> Error {
         auto warmed = svc.WarmBody(id);
         if (!warmed) return warmed.error();
         EXPECT_TRUE(*warmed) << "the warm-up counts the body on its way as warm";
         return {};
       }},
      {"fetch-ahead",
       [](ContentService& svc, const std::string& id) -> Error {
         auto body = svc.PrefetchBody(id);
         EXPECT_FALSE(body) << "a fetch of its own ran";
         if (body || !Is(body.error(), errBodyOnItsWay)) return body ? Error() : body.error();
         return {};
       }},
  };
  auto svc = svc_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("slow-") + c.name;
    auto m = Deliver("INBOX", Message("Slow", id + "@example.com", "Wanted now."), id + "@example.com");
    Row(id, m);
    script_->hold_fetch = true;
    {
      std::lock_guard lk(script_->mu);
      // Set back for each case, since the count from the case before would satisfy the wait for
      // the open at once.
      script_->held = 0;
    }
    auto open = std::async(std::launch::async, [svc, id] { return svc->FetchFullBody(id); });
    {
      std::unique_lock lk(script_->mu);
      ASSERT_TRUE(script_->cv.wait_for(lk, 20s, [&] { return script_->held >= 1; }));
    }
    auto background = std::async(std::launch::async, [svc, &c, id] { return c.ask(*svc, id); });
    // Fetches are held, so a background request that started its own would block here until the
    // limit. Ending promptly shows that it left the work to the open.
    ASSERT_EQ(background.wait_for(20s), std::future_status::ready) << "it waited on a fetch of its own";
    EXPECT_OK(background.get());
    // A wait of zero only asks for the state: a timeout means the open is still running. The count
    // of one below shows that no second fetch reached the server either.
    EXPECT_EQ(open.wait_for(0s), std::future_status::timeout) << "the open's fetch was ended";
    {
      std::lock_guard lk(script_->mu);
      EXPECT_EQ(script_->held, 1);
    }
    // Ends the held open so that its future can be collected. It fails, as a cancelled fetch has
    // no body.
    EXPECT_OK(svc_->CancelBodyFetch(id));
    ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(open.get());
    script_->hold_fetch = false;
  }
}

// A background pass that leaves bodies behind for a reason that passes
// comes back to them by itself, with no new mail to start it: the
// candidates it skipped while the account was under connection pressure
// once that ends, and one whose connection died under it once the pass has
// stored the others. The pass that then leaves nothing behind does not
// come back, nor does one whose every fetch failed (the next new mail
// tries those again).
TEST_F(ContentDovecotTest, ABackfillPassComesBackToTheBodiesItLeftBehind) {
  svc_->BackfillPause = 1ms;
  svc_->BackfillResume = 1ms;
  // A slow machine's fetches are no slow server here.
  svc_->BackfillSlowFetch = 1h;
  std::mutex mu;  // guards threads, passes, again
  std::vector<std::thread> threads;
  int passes = 0, again = 0;
  svc_->RunDetached = [&](const std::string& scope, const std::string& name, std::function<void(const Context&)> fn) {
    std::lock_guard lk(mu);
    // The wait for a later pass has to be started under the account's scope and this name. It runs
    // in a thread of the test, so its end can be awaited.
    EXPECT_EQ(scope + "/" + name, "account:" + std::to_string(account_) + "/body backfill again");
    ++again;
    threads.emplace_back([fn = std::move(fn)] { fn(Context()); });
  };
  const TaskSubmitter runner = [&](BackgroundTask t) {
    std::lock_guard lk(mu);
    ++passes;
    threads.emplace_back([t = std::move(t)] {
      FuncProgress progress(nullptr, nullptr);
      EXPECT_OK(t.Run(Context(), progress));
    });
  };
  // Every pass started and every wait for one, to their ends.
  auto settle = [&] {
    // A joined thread may have started others, a pass its follow-up wait and a wait its pass. So
    // the list is taken and joined again until it stays empty. The joins run without the lock,
    // which the callbacks need to add a thread.
    for (;;) {
      std::vector<std::thread> running;
      {
        std::lock_guard lk(mu);
        running.swap(threads);
      }
      if (running.empty()) return;
      for (auto& t : running) t.join();
    }
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    int passes, again;
    bool stored;
  };
  // The last columns are the passes, the waits for another pass and whether the bodies end up
  // stored. Under pressure the first pass skips its candidates and one more stores them. Two dead
  // connections use up one message's fetch and its retry, the others are stored, and a second pass
  // gets the one left. With 1000 failures nothing succeeds, so no second pass is planned.
  const Case cases[] = {
      {"skipped under connection pressure", [&] { pool_->MarkAccountPressure(account_, 2s); }, 2, 1, true},
      {"a fetch whose connection died, and its retry's", [&] { script_->kill_next_fetches = 2; }, 2, 1, true},
      {"every fetch's connection died", [&] { script_->kill_next_fetches = 1000; }, 1, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      // n runs on across the cases, so the second case uses left4 to left6 and finds no bodies
      // from the first.
      const std::string mid = "left" + std::to_string(++n) + "@example.com";
      ids.push_back("left" + std::to_string(n));
      Row(ids.back(), Deliver("INBOX", Message("Left " + std::to_string(n), mid, "Body " + mid), mid));
    }
    // Reset before the pass is submitted; no thread is running then, as settle has joined those of
    // the case before.
    passes = again = 0;
    c.before();
    svc_->submitBackfillBodies(runner, {account_});
    auto missing = [&](std::string& seen) {
      seen.clear();
      for (const auto& id : ids) {
        if (Email(id).Content.empty()) seen += id + " ";
      }
      return seen.empty();
    };
    if (c.stored) {
      // The last case is not waited for here, as its bodies are not expected to arrive.
      EXPECT_TRUE(kestiva::testing::WaitUntil("every body stored", 60s, missing));
    }
    // The counts are final only now: a follow-up pass that should not exist would still be added
    // to the list and joined before they are compared.
    settle();
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(again, c.again);
    std::string left;
    EXPECT_EQ(missing(left), c.stored) << left;
  }
}

TEST_F(ContentDovecotTest, HostileMessagesCostOneMessageAtMost) {
  std::string nested = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n";
  std::string body;
  // Opens 200 levels of multipart, where a level's content names the boundary of the next: the
  // part under b0 declares b1, and the last one declares b200. No level is closed, and the text
  // "deep" sits at the bottom.
  for (int i = 0; i < 200; ++i) {
    body += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) +
            "\r\n\r\n";
  }
  body += "--b200\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  struct Case {
    std::string id, raw;
  };
  std::vector<Case> cases = {
      {"nested", "From: a@b\r\nSubject: nested\r\nMessage-ID: <nested@x>\r\n" + nested + "\r\n" + body},
      {"badb64",
       "From: a@b\r\nSubject: b64\r\nMessage-ID: <badb64@x>\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=x-unknown-charset\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "!!!! not base64 ####\r\n"},
      {"nobound",
       "From: a@b\r\nSubject: nobound\r\nMessage-ID: <nobound@x>\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/alternative\r\n\r\n--x\r\nContent-Type: text/html\r\n\r\n<p>hi\r\n"},
      {"huge", "From: a@b\r\nSubject: huge\r\nMessage-ID: <huge@x>\r\nX-Long: " + std::string(200000, 'h') +
                   "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(3 << 20, 'z') + "\r\n"},
      {"latin1",
       "From: a@b\r\nSubject: latin\r\nMessage-ID: <latin1@x>\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "\r\ncaf\xe9 \xff\xfe\r\n"},
      {"good", Message("Fine", "good@x", "A normal message.")},
  };
  for (const auto& c : cases) {
    // Message() puts the id it is given into the header, and the good message uses "good@x", the
    // same pattern as the others.
    std::string mid = c.id == "good" ? "good@x" : c.id + "@x";
    auto m = Deliver("INBOX", c.raw, mid);
    Row(c.id, m);
  }
  // The good message comes last, so it also shows that the service and its connections still work
  // after the malformed ones.
  for (const auto& c : cases) {
    auto r = svc_->PrefetchBody(c.id);  // a body or an error; never a crash
    if (c.id == "good") {
      ASSERT_OK(r);
      EXPECT_NE(r->Plain.find("A normal message."), std::string::npos);
    }
  }
  auto again = svc_->FetchFullBody("good");
  ASSERT_OK(again);
}

// ---- Attachments.

std::string WithAttachment(const std::string& mid, const std::string& encoding, const std::string& name,
                           const std::string& type, const std::string& payload) {
  // A text part followed by one attachment. The payload goes in unchanged and the encoding is just
  // a label, so a test can make the two disagree.
  return "From: Ann <ann@example.com>\r\nTo: alice@example.com\r\nSubject: Files\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" +
         mid +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
         "--XX\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
         "--XX\r\nContent-Type: " +
         type + "; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" + name +
         "\"\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n" + payload + "\r\n--XX--\r\n";
}

// Adds to the Dovecot fixture what attachments need: rows that hold the server's own part list,
// and the part number to ask for.
class AttachmentDovecotTest : public ContentDovecotTest {
 protected:
  // Delivers the message and stores its row with the attachment list the
  // server reports.
  void DeliverWithList(const std::string& id, const std::string& raw, const std::string& mid) {
    auto m = Deliver("INBOX", raw, mid);
    Row(id, m);
    imapp::Provider p(Config());
    ASSERT_OK(p.Connect(Context()));
    auto list = p.FetchAttachmentMetadata(Context(), "INBOX", m.MessageID);
    ASSERT_OK(list);
    Ignore(p.Close());
    // The list is written twice, into the email row and into the attachments table. Tests check
    // both places, as a download has to update both.
    ASSERT_OK(
        db::SetEmailAttachmentIndex(db(), id, db::EncodeAttachmentMetadata(*list), static_cast<int>(list->size())));
    ASSERT_OK(db::MirrorAttachmentMetadata(db(), id, account_, db::EncodeAttachmentMetadata(*list)));
    // Remembers the first attachment's part number as the server gave it, so the tests need not
    // assume how parts are numbered.
    parts_[id] = list->empty() ? "" : list->front().PartNum;
  }
  std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::map<std::string, std::string> parts_;
};

// After INBOX was rebuilt under a new UIDVALIDITY each stored UID names
// another message. The reader still shows each message's own body and file,
// found by its Message-ID, asks for the folder to be listed again, and
// leaves the rows' ids to that listing.
TEST_F(AttachmentDovecotTest, AMessageOfARenumberedFolderOpensWithItsOwnBodyAndFile) {
  std::map<std::string, std::string> old_ids;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    auto m = Deliver("INBOX", Message("Note " + n, "n" + n + "@example.com", "Own body " + n + "."),
                     "n" + n + "@example.com");
    Row("b" + n, m);
    // The ids from before the renumbering, to check afterwards that opening a message did not
    // rewrite its row.
    old_ids["b" + n] = m.MessageID;
  }
  DeliverWithList("f1", WithAttachment("f1@x", "base64", "own.txt", "application/octet-stream", "dGhlIGZpbGUgb2YgZjE="),
                  "f1@x");
  std::mutex mu;
  int asked = 0;
  svc_->FolderRenumbered = [&](int64_t account) {
    std::lock_guard lk(mu);
    if (account == account_) ++asked;
  };
  // A pooled connection has the folder open while it changes (the server
  // fails that session's next SELECT; the fetch goes on on a fresh one).
  ASSERT_OK(svc_->FetchFullBody("f1"));
  auto renumbered = server_->Renumber("alice", "INBOX", Dovecot::Renumbering::kNewUIDValidity);
  ASSERT_OK(renumbered);

  for (const auto& [id, old] : old_ids) {
    SCOPED_TRACE(id);
    auto body = svc_->FetchFullBody(id);
    ASSERT_OK(body);
    // The digit after "b" names the text: "b2" must show "Own body 2." and not that of a neighbour
    // that now has its old UID.
    EXPECT_NE(body->Plain.find("Own body " + id.substr(1) + "."), std::string::npos) << body->Plain;
    svc_->WaitPersisted();
    EXPECT_EQ(Email(id).ProviderMessageID, old);
    EXPECT_NE(Email(id).Content.find("Own body " + id.substr(1) + "."), std::string::npos);
  }
  auto path = svc_->ResolveAttachmentPath("f1", parts_["f1"]);
  ASSERT_OK(path);
  EXPECT_EQ(ReadFile(*path), "the file of f1");
  std::lock_guard lk(mu);
  // Three bodies and one attachment, and each must ask for the folder to be listed again; more
  // than four requests are allowed.
  EXPECT_GE(asked, 4);
}

TEST_F(AttachmentDovecotTest, SevenBitLabelledBase64IsStoredDecodedAndCached) {
  // The part is labelled 7bit, but its content is base64 of a PDF's first bytes. The service has
  // to go by the content, store the decoded file and correct the encoding in the list to "base64".
  DeliverWithList("a1", WithAttachment("a1@x", "7bit", "report.pdf", "application/pdf", "JVBERi0xLjcKJeLjz9MK"),
                  "a1@x");
  auto monitor = std::make_shared<monitoring::MonitoringService>();
  monitor->DB = db_;
  svc_->Monitor = monitor;
  auto path = svc_->ResolveAttachmentPath("a1", parts_["a1"]);
  ASSERT_OK(path);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sync_events WHERE op_type = 'fetch_attachment'"), 1);
  EXPECT_EQ(ReadFile(*path), "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");
  EXPECT_EQ(path->rfind(cache_, 0), 0u) << *path;
  auto list = parseAttachmentMetadata(Email("a1").AttachmentMetadata);
  ASSERT_OK(list);
  EXPECT_EQ(list->front().Encoding, "base64");
  EXPECT_EQ(list->front().LocalPath, *path);
  // The cached path has to be in the attachments table too, not only in the row's own list.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM attachments WHERE email_id = 'a1' AND local_path IS NOT NULL"), 1);

  // Cached now: no second fetch.
  int fetched = script_->attachment_fetches;
  ASSERT_OK(svc_->ResolveAttachmentPath("a1", parts_["a1"]));
  EXPECT_EQ(script_->attachment_fetches, fetched);

  // A cached binary file that is still base64 text is fetched again.
  ASSERT_OK(WriteFileAtomic(*path, "JVBERi0xLjcKJeLjz9MKMSAwIG9iago="));
  ASSERT_OK(svc_->ResolveAttachmentPath("a1", parts_["a1"]));
  EXPECT_EQ(script_->attachment_fetches, fetched + 1);
  EXPECT_EQ(ReadFile(*path), "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n");

  auto missing = svc_->ResolveAttachmentPath("a1", "9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "attachment partNum \"9.9\" not found on email a1");
  // The two calls treat an unknown part differently: ResolveAttachmentPath returns an error, while
  // this one succeeds and says that nothing was found.
  auto bytes = svc_->FetchAttachmentBytes("a1", "9.9");
  ASSERT_OK(bytes);
  EXPECT_FALSE(bytes->Found);
  auto real = svc_->FetchAttachmentBytes("a1", parts_["a1"]);
  ASSERT_OK(real);
  EXPECT_TRUE(real->Found);
  EXPECT_EQ(real->Filename, "report.pdf");
}

// Base64 in lines of 76 characters, as mailers send files.
std::string MailBase64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  // Three bytes become four characters, with '=' for what is missing. The single byte "M" (0x4D)
  // gives v = 0x4D0000, so the indices are 19 and 16, and the result is "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    flat += kAlphabet[(v >> 18) & 63];
    flat += kAlphabet[(v >> 12) & 63];
    flat += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    flat += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  std::string out;
  // The last line may be shorter than 76 and still ends in CRLF. The line ends add about 2
  // characters in 78 to the encoded size.
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// A 25 MiB file travels as some 36 MB of base64: the list says 25 MiB,
// before and after the download; the download sets the exact size, also
// on a row an older version stored with the encoded size.
TEST_F(AttachmentDovecotTest, AFileIsListedAtItsOwnSizeNotItsEncodedOne) {
  std::string file(25u << 20, '\0');
  // Gives the file varying bytes that can be reproduced, so it looks like binary data and not like
  // one repeated character.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string encoded = MailBase64(file);
  // 26,214,400 bytes make 34,952,536 base64 characters, and the line ends bring that to about 35.9
  // million. The gap to the real size is wide enough to tell which one was listed.
  ASSERT_GT(encoded.size(), 35'000'000u);
  DeliverWithList("big", WithAttachment("big@x", "base64", "site.tar", "application/x-tar", encoded), "big@x");
  auto listed = parseAttachmentMetadata(Email("big").AttachmentMetadata);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  const int64_t want = static_cast<int64_t>(file.size());
  // Before the download the size can only be worked out from the encoded length, and the padding
  // leaves it open by up to two bytes. After the download it must match exactly.
  EXPECT_LE(std::abs(listed->front().Size - want), 2) << listed->front().Size;
  EXPECT_LE(std::abs(Count("SELECT size_bytes FROM attachments WHERE email_id = 'big'") - want), 2);

  for (bool old_row : {false, true}) {
    SCOPED_TRACE(old_row ? "a row with the encoded size" : "a new row");
    if (old_row) {
      // Puts the row back into the older state: the encoded size in both places and no cached
      // path, so the next request downloads again and has to correct both.
      auto stale = *listed;
      stale.front().Size = static_cast<int64_t>(encoded.size());
      stale.front().LocalPath.clear();
      ASSERT_OK(db::SetEmailAttachmentIndex(db(), "big", db::EncodeAttachmentMetadata(stale), 1));
      ASSERT_OK(db().Exec("UPDATE attachments SET size_bytes = ?, local_path = NULL WHERE email_id = 'big'",
                          {static_cast<int64_t>(encoded.size())}));
    }
    auto path = svc_->ResolveAttachmentPath("big", parts_["big"]);
    ASSERT_OK(path);
    EXPECT_EQ(fs::file_size(*path), file.size());
    auto after = parseAttachmentMetadata(Email("big").AttachmentMetadata);
    ASSERT_OK(after);
    EXPECT_EQ(after->front().Size, want);
    EXPECT_EQ(Count("SELECT size_bytes FROM attachments WHERE email_id = 'big'"), want);
    // Without the cached file the second round cannot be answered from the first round's download.
    fs::remove(*path);
  }
}

TEST_F(AttachmentDovecotTest, UUEncodedIsDecodedAndUnknownEncodingsKeptAsFetched) {
  // The line "#86)C" is uuencoded: "#" stands for a length of 3, and the four characters after it
  // decode to "abc".
  std::string uu = "begin 644 a.txt\r\n#86)C\r\n`\r\nend";
  DeliverWithList("uu", WithAttachment("uu@x", "X-UUENCODE", "a.txt", "text/plain", uu), "uu@x");
  auto path = svc_->ResolveAttachmentPath("uu", parts_["uu"]);
  ASSERT_OK(path);
  EXPECT_EQ(ReadFile(*path), "abc");
  EXPECT_EQ(parseAttachmentMetadata(Email("uu").AttachmentMetadata)->front().Encoding, "x-uuencode");

  DeliverWithList("gz", WithAttachment("gz@x", "X-GZIP64", "a.txt", "text/plain", uu), "gz@x");
  auto kept = svc_->ResolveAttachmentPath("gz", parts_["gz"]);
  ASSERT_OK(kept);
  // An encoding the service does not know is no error: the file holds the bytes just as the server
  // sent them, still in their encoded form.
  EXPECT_EQ(ReadFile(*kept), uu);
}

TEST_F(AttachmentDovecotTest, DownloadsNeverOverwriteAndExecutablesOpenTheirFolder) {
  DeliverWithList("d1", WithAttachment("d1@x", "base64", "run.sh", "application/octet-stream", "ZWNobyBoaQo="), "d1@x");
  std::string downloads = dir_.path() + "/Downloads";
  // Points downloads into the test's own directory, so nothing lands in the user's real folder.
  svc_->DownloadsDir = [downloads]() -> Result<std::string> { return downloads; };
  auto first = svc_->DownloadAttachmentToDownloads("d1", parts_["d1"]);
  auto second = svc_->DownloadAttachmentToDownloads("d1", parts_["d1"]);
  ASSERT_OK(first);
  ASSERT_OK(second);
  EXPECT_EQ(*first, downloads + "/run.sh");
  // The second download of the same part finds the name taken and puts the number before the
  // extension, so the file keeps its type.
  EXPECT_EQ(*second, downloads + "/run (2).sh");
  EXPECT_EQ(ReadFile(*second), "echo hi\n");

  std::vector<std::string> opened_files, opened_dirs;
  // Both openers only record what they are given, so the test starts no program and can tell
  // whether a file or a folder was passed on.
  svc_->OpenFile = [&](const std::string& p) {
    opened_files.push_back(p);
    return Error();
  };
  svc_->OpenPath = [&](const std::string& p) {
    opened_dirs.push_back(p);
    return Error();
  };
  ASSERT_OK(svc_->OpenAttachmentLocally("d1", parts_["d1"]));
  EXPECT_TRUE(opened_files.empty()) << "a script is never handed to the opener";
  ASSERT_EQ(opened_dirs.size(), 1u);
}

// The opener the program installs (platform::OpenFile) judges the cached
// file's content, not only its name: a script or a desktop entry named like
// a document opens its folder instead. A stand-in xdg-open on PATH shows
// what the desktop would have been handed.
TEST_F(AttachmentDovecotTest, TheProgramsOpenerRefusesWhatRunsWhateverItsName) {
  const std::string bin = dir_.path() + "/bin";
  std::filesystem::create_directories(bin);
  const std::string handed = dir_.path() + "/handed";
  std::filesystem::create_directories(handed);
  // One file per start, written under another name and renamed, so a file
  // that is there is whole.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > " << handed << "/.$$ && mv " << handed << "/.$$ "
                                   << handed << "/$$\n";
  // The script has to be executable, or the search along PATH would pass over it.
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  // The test's directory goes in front, so its xdg-open is found before an installed one, while
  // the shell and mv are still found behind it.
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  struct Case {
    const char* id;
    const char* name;
    std::string content;
    bool runs;
  } cases[] = {
      {"sh", "report", "#!/bin/sh\r\necho hi", true},
      {"kde", "notes", "# " + std::string(200, 'x') + "\r\n\r\n[KDE Desktop Entry]\r\nExec=sh", true},
      {"act", "agenda", std::string(80, ' ') + "\r\n[Desktop Action new]\r\nExec=sh", true},
      {"doc", "letter.txt", "Dear Ann,\r\nsee you soon.", false},
  };
  svc_->OpenFile = platform::OpenFile;
  std::vector<std::string> folders;
  svc_->OpenPath = [&](const std::string& p) {
    folders.push_back(p);
    return Error();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverWithList(c.id, WithAttachment(std::string(c.id) + "@x", "7bit", c.name, "text/plain", c.content),
                    std::string(c.id) + "@x");
    // Cleared for each case, so that the size below is this file's result alone.
    folders.clear();
    ASSERT_OK(svc_->OpenAttachmentLocally(c.id, parts_[c.id]));
    EXPECT_EQ(folders.size(), c.runs ? 1u : 0u) << "a file that runs opens its folder instead";
  }
  // The document reached the opener.
  auto opened = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(handed)) {
      // Names with a leading dot are files the script is still writing; they are skipped until the
      // rename.
      if (e.path().filename().string()[0] != '.') out.push_back(ReadFile(e.path().string()));
    }
    return out;
  };
  std::vector<std::string> got;
  // The opener runs as a separate process and may finish after OpenAttachmentLocally has returned,
  // so the result is polled for up to 400 x 25 ms = 10 s.
  for (int i = 0; i < 400 && got.empty(); ++i) {
    got = opened();
    if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Restored before the assertions, which would leave the test at once if they failed.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::filesystem::path(got[0]).filename(), "letter.txt") << got[0];
}

// ---- Envelope enrichment and the debug record.

class RecordingEmitter : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    // Events may be sent from another thread, so the list is guarded; the payload is kept as text
    // for a plain comparison.
    std::lock_guard lk(mu);
    events.emplace_back(name, payload.dump());
  }
  bool IsAppFocused() const override { return false; }
  std::mutex mu;  // guards events
  std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(ContentDovecotTest, EnrichmentFillsOnlyWhatIsMissing) {
  auto emitter = std::make_shared<RecordingEmitter>();
  svc_->Emitter = emitter;
  auto cc =
      Deliver("INBOX", Message("With cc", "cc@x", "x", "Cc: Bob <bob@example.com>, carol@example.com\r\n"), "cc@x");
  auto plain = Deliver("INBOX", Message("Plain", "plain@x", "x"), "plain@x");
  auto refs = Deliver("INBOX", Message("Refs", "refs@x", "x", "References: <a@x> <b@x>\r\n"), "refs@x");
  Row("cc", cc);
  Row("plain", plain);
  Row("refs", refs);

  auto changed = svc_->EnrichEmailEnvelopeMetadata("cc");
  ASSERT_OK(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Col("cc", "cc_addrs"), R"(["\"Bob\" <bob@example.com>","carol@example.com"])")
      << "stored as the provider reports them";
  // When the server has one of the two lists, the other column stays null. "[]" is written to both
  // when the server has neither, as the "plain" message shows, and marks the row as already asked
  // about.
  EXPECT_EQ(Col("cc", "email_references"), "<null>");
  ASSERT_EQ(emitter->events.size(), 1u);
  EXPECT_EQ(emitter->events[0].first, "emails:new");
  EXPECT_EQ(emitter->events[0].second, R"({"refresh":true})");

  ASSERT_OK(svc_->EnrichEmailEnvelopeMetadata("plain"));
  EXPECT_EQ(Col("plain", "cc_addrs"), "[]");
  EXPECT_EQ(Col("plain", "email_references"), "[]");
  ASSERT_OK(svc_->EnrichEmailEnvelopeMetadata("refs"));
  EXPECT_EQ(Col("refs", "cc_addrs"), "<null>");
  EXPECT_NE(Col("refs", "email_references").find("a@x"), std::string::npos);
  // Still the one event of the "cc" message: filling references or empty lists changes nothing on
  // the reader's screen.
  EXPECT_EQ(emitter->events.size(), 1u) << "only a Cc list the reader shows is announced";

  // Both columns filled: nothing to ask the server.
  int connects = script_->connects;
  auto again = svc_->EnrichEmailEnvelopeMetadata("plain");
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  // The stored "[]" counts as filled, so the second request ends before a connection is made.
  // Nulls would send it to the server each time.
  EXPECT_EQ(script_->connects, connects);
  EXPECT_FALSE(svc_->EnrichEmailEnvelopeMetadata("missing"));
}

TEST_F(ContentDovecotTest, DebugRecordComparesStoreAndServer) {
  // The debug record gets its own provider through this hook instead of a leased connection from
  // the pool.
  svc_->NewProvider = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    return std::unique_ptr<mailprovider::MailProvider>(new imapp::Provider(Config()));
  };
  auto m = Deliver("INBOX", Message("Debug me", "dbg@x", "Raw body."), "dbg@x");
  Row("dbg", m);
  ASSERT_OK(db().Exec("UPDATE emails SET labels = ? WHERE id = 'dbg'", {R"(["work","later"])"}));
  auto info = svc_->GetEmailDebugInfo("dbg");
  ASSERT_OK(info);
  EXPECT_TRUE(info->ServerStateOK) << info->ServerStateError;
  EXPECT_FALSE(info->ServerIsRead);
  EXPECT_NE(info->RawRFC822.find("Subject: Debug me"), std::string::npos);
  EXPECT_EQ(info->Labels, (std::vector<std::string>{"work", "later"}));
  EXPECT_EQ(info->FolderRemoteName, "INBOX");
  EXPECT_EQ(info->RFCMessageID, "dbg@x");

  ASSERT_OK(server_->Doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "all"}));
  info = svc_->GetEmailDebugInfo("dbg");
  // The call itself succeeds although the message is gone. What the server could not supply is
  // reported inside the record, so the stored half can still be shown.
  ASSERT_OK(info);
  EXPECT_FALSE(info->ServerStateOK);
  EXPECT_EQ(info->ServerStateError, "message not present at this pointer (may have been moved or expunged)");

  // The same account in cloud mode: no server is asked, and both error fields give the same
  // reason.
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {account_}));
  info = svc_->GetEmailDebugInfo("dbg");
  ASSERT_OK(info);
  EXPECT_EQ(info->RawSourceError,
            "live server state is not read on this device (the sync server owns IMAP for this account)");
  EXPECT_EQ(info->ServerStateError, info->RawSourceError);
  auto enrich = svc_->EnrichEmailEnvelopeMetadata("dbg");
  ASSERT_OK(enrich);
  EXPECT_FALSE(*enrich) << "a cloud-mode account is left to the hub";
}

TEST_F(AttachmentDovecotTest, InlineImagesBecomeDataURLs) {
  std::string raw =
      "From: Ann <ann@example.com>\r\nTo: alice@example.com\r\nSubject: Inline\r\n"
      "Message-ID: <inl@x>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=R\r\n\r\n"
      "--R\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:Logo@X\">\r\n"
      "--R\r\nContent-Type: image/png\r\nContent-ID: <Logo@X>\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: inline; filename=\"logo.png\"\r\n\r\niVBORw0KGgo=\r\n--R--\r\n";
  auto m = Deliver("INBOX", raw, "inl@x");
  Row("inl", m);  // no stored attachment list: found after one refresh
  // The request differs from the header in case, in the "cid:" prefix and in having angle
  // brackets. It has to match "Logo@X" all the same, since pages and headers write the id
  // differently.
  auto url = svc_->ResolveInlineImage("inl", "cid:<logo@x>");
  ASSERT_OK(url);
  EXPECT_EQ(*url, "data:image/png;base64,iVBORw0KGgo=");
  auto missing = svc_->ResolveInlineImage("inl", "nope@x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "inline image with cid \"nope@x\" not found on email inl");
  // Nothing is left once the prefix and the brackets are removed, so this is refused as empty
  // instead of being looked up.
  EXPECT_EQ(svc_->ResolveInlineImage("inl", "cid:<>").error().Message(), "resolve inline image: empty cid");

  // A part the server says is far larger than a picture is refused before
  // anything is fetched: the page would carry it inside the document.
  ASSERT_OK(db().Exec(
      "UPDATE emails SET attachment_metadata = json_set(attachment_metadata, '$[0].size', 104857600, "
      "'$[0].local_path', '') WHERE id = 'inl'"));
  const int fetched = script_->attachment_fetches;
  // The listed size is 100 MiB against a limit of 16 MiB, and the cached path was cleared, so
  // showing the image would need a fetch. The unchanged counter proves that the size was checked
  // first.
  auto huge = svc_->ResolveInlineImage("inl", "logo@x");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(),
            "inline image with cid \"logo@x\" is too large to show (104857600 bytes, at most 16777216)");
  EXPECT_EQ(script_->attachment_fetches, fetched);
}

TEST(ExecutableTypes, ByNameAndByType) {
  struct Case {
    std::string name, type;
    bool want;
  };
  // Name and type are judged separately, and either is enough. The extension matches in upper or
  // mixed case, and a parameter after the type, such as a charset, does not hide it. A harmless
  // name like "invoice.pdf" does not outweigh a type that runs.
  const Case cases[] = {
      {"setup.exe", "", true},
      {"app.desktop", "", true},
      {"install.SH", "", true},
      {"tool.run", "", true},
      {"Tool.AppImage", "", true},
      {"lib.jar", "", true},
      {"invoice.pdf", "application/x-desktop", true},
      {"notes.txt", "application/x-shellscript; charset=utf-8", true},
      {"photo.jpg", "image/jpeg", false},
      {"report.pdf", "application/pdf", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsExecutableType(c.name, c.type), c.want) << c.name << " " << c.type;
}

TEST(ProviderIDs, UIDs) {
  struct Case {
    std::string id;
    int64_t want;
  };
  // The UID is what follows the single colon, and it has to be a number to its end: "17:12x" gives
  // 0 and not 12. An id without a colon gives 0 as well, which marks it as unusable. The part
  // before the colon is not checked, so ":5" gives 5.
  const Case cases[] = {{"17:4021", 4021}, {"4021", 0}, {"a:b:c", 0}, {"17:", 0}, {"17:12x", 0}, {":5", 5}};
  for (const Case& c : cases) EXPECT_EQ(parseUIDFromProviderID(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace kestiva::services::content
