// Onboarding and widening against a real Dovecot with a generated mailbox:
// years of mail written straight into the user's Maildir (the file time is
// the server's received date), with a range of UIDs expunged to leave a gap.
#include "testing/dovecot.h"
#include "testing/tcp_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/base/text.h"
#include "core/db/messages/rethread.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/sync/fixture_test.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/sync/history/history.h"

namespace kestiva::services::sync::history {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::Dovecot;
using sync::testing::SyncServiceTest;

constexpr int kMessages = 1500;
constexpr double kSpanDays = 1095;  // three years

double AgeDays(int i) { return kSpanDays * (kMessages - 1 - i) / (kMessages - 1) + 0.5; }

std::string Raw(int i, TimePoint at) {
  return "From: Sender " + std::to_string(i % 40) + " <sender" + std::to_string(i % 40) +
         "@example.com>\r\n"
         "To: onb@example.com\r\n"
         "Subject: Generated " +
         std::to_string(i) + "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <gen-" + std::to_string(i) +
         "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody " +
         std::to_string(i) + ".\r\n";
}

// A message of a conversation: a reply names its parent in In-Reply-To
// and References.
std::string Threaded(const std::string& id, const std::string& subject, TimePoint at, const std::string& parent) {
  std::string raw = "From: Bea <bea@example.com>\r\nTo: gap@example.com\r\nSubject: " + subject +
                    "\r\nDate: " + FormatRFC3339(at) + "\r\nMessage-ID: <" + id + "@example.com>\r\n";
  if (!parent.empty()) raw += "In-Reply-To: <" + parent + "@example.com>\r\nReferences: <" + parent + "@example.com>\r\n";
  return raw + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBody of " + id + ".\r\n";
}

TimePoint DaysAgo(TimePoint now, double d) {
  return now - std::chrono::duration_cast<Duration>(std::chrono::duration<double>(d * 86400));
}

class HistoryDovecotTest : public SyncServiceTest {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = Dovecot::Start({{"onb", "secret"}, {"ext", "secret"}, {"grp", "secret"}, {"gap", "secret"}, {"cut", "secret"}, {"subj", "secret"},
                              {"drop", "secret"}});
    ASSERT_TRUE(d) << d.error().Message();
    server_ = d->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    SyncServiceTest::SetUp();
    hist_ = std::make_unique<HistoryService>(*svc_);
  }
  void TearDown() override {
    hist_.reset();
    SyncServiceTest::TearDown();
  }
  void UseUser(const std::string& user) {
    svc_->ProviderFactory = [user](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      mailprovider::imap::Config cfg;
      cfg.email = user;
      cfg.password = "secret";
      cfg.host = "127.0.0.1";
      cfg.port = server_->imaps_port();
      cfg.imapOptions.ca_file = server_->ca_file();
      return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(cfg));
    };
  }
  // Writes messages straight into the user's INBOX, each received (the
  // file time) at its time. The first message is saved as a client would.
  static void Deliver(const std::string& user, const std::vector<std::pair<std::string, TimePoint>>& mail) {
    EXPECT_OK(server_->Append(user, "INBOX", Raw(-1, RealClock().Now())));
    EXPECT_OK(server_->DeliverReceived(user, mail));
  }
  static int InboxCount(const std::string& user) {
    auto status = server_->Doveadm({"-f", "flow", "mailbox", "status", "-u", user, "messages", "INBOX"});
    EXPECT_OK(status);
    return std::stoi(status->substr(status->find('=') + 1));
  }
  // kMessages messages over three years into the user's INBOX, then the
  // UIDs 100 to 400 expunged. Returns how many the INBOX holds.
  static int Generate(const std::string& user) {
    const TimePoint now = RealClock().Now();
    std::vector<std::pair<std::string, TimePoint>> mail;
    for (int i = 0; i < kMessages; ++i) {
      TimePoint at = now - std::chrono::duration_cast<Duration>(std::chrono::duration<double>(AgeDays(i) * 86400));
      mail.emplace_back(Raw(i, at), at);
    }
    Deliver(user, mail);
    EXPECT_OK(server_->Doveadm({"expunge", "-u", user, "mailbox", "INBOX", "uid", "100:400"}));
    return InboxCount(user);
  }
  int64_t InboxRows(int64_t account) {
    return Count(
        "SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id "
        "WHERE e.account_id = ? AND f.remote_name = 'INBOX'",
        {account});
  }

  static Dovecot* server_;
  std::unique_ptr<HistoryService> hist_;
};
Dovecot* HistoryDovecotTest::server_ = nullptr;

TEST_F(HistoryDovecotTest, OnboardingSeedsTheInboxWindowAndStartsTheSession) {
  const int onServer = Generate("onb");
  ASSERT_EQ(onServer, kMessages + 1 - 301);
  UseUser("onb");
  int64_t id = AddAccount("onb@example.com");

  auto r = hist_->InitializeAccountSync(id);
  ASSERT_OK(r);
  EXPECT_EQ(r->FolderCount, 6);
  std::map<std::string, std::string> types;
  auto rows = db::ListFoldersByAccount(db(), id);
  ASSERT_OK(rows);
  for (const auto& f : *rows) types[f.RemoteName] = f.FolderType.value_or("");
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"Archive", "archive"},
                                                       {"Drafts", "drafts"},
                                                       {"INBOX", "inbox"},
                                                       {"Junk", "spam"},
                                                       {"Sent", "sent"},
                                                       {"Trash", "trash"}}));

  // The inbox holds a year of mail (the server's SINCE counts whole days).
  int inYear = 1;  // the message saved now
  for (int i = 0; i < kMessages; ++i) inYear += AgeDays(i) < 365;
  EXPECT_NEAR(InboxRows(id), inYear, 3);
  EXPECT_EQ(r->EmailCount, InboxRows(id));

  auto acc = db::GetAccount(db(), id);
  ASSERT_OK(acc);
  EXPECT_TRUE(acc->SetupCompleted);
  EXPECT_TRUE(acc->SyncEnabled);
  EXPECT_EQ(acc->HistoryWindowDays, 30);
  EXPECT_TRUE(sync::testing::Eventually([&] {
    auto s = svc_->session(id);
    return s && s->Snapshot().ConnState == kConnPush;
  })) << "the live session runs";

  // The first list page reads from the store, newest first.
  auto page = db().Query(
      "SELECT e.subject FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.account_id = ? AND "
      "f.remote_name = 'INBOX' ORDER BY e.timestamp DESC LIMIT 50",
      {id});
  ASSERT_OK(page);
  int listed = 0;
  while (page->Next()) ++listed;
  EXPECT_EQ(listed, 50);
  ASSERT_OK(svc_->StopSync(id));
}

TEST_F(HistoryDovecotTest, ExtendingToEverythingDeepensAcrossTheGapToTheFirstUID) {
  const int onServer = Generate("ext");
  UseUser("ext");
  int64_t id = AddAccount("ext@example.com");
  ASSERT_OK(hist_->BootstrapAccountFolders(id));
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), id, 30, true, false));
  const int64_t seeded = InboxRows(id);
  ASSERT_GT(seeded, 0);
  ASSERT_LT(seeded, onServer);

  emitter_->Clear();
  auto r = hist_->ExtendInitialSync(Context(), id, 3650);
  ASSERT_OK(r);
  EXPECT_EQ(InboxRows(id), onServer) << "every message, below the expunged range too";
  auto inbox = db::GetFolderByRemoteName(db(), id, "INBOX");
  ASSERT_OK(inbox);
  EXPECT_TRUE(inbox->HistoryComplete);
  EXPECT_EQ(inbox->OldestUID.value_or(0), 1);
  EXPECT_EQ(inbox->SeedWindowDays, 3650);
  EXPECT_EQ(Count("SELECT history_window_days FROM accounts WHERE id = ?", {id}), 3650);
  EXPECT_FALSE(emitter_->Named("extend:progress").empty());

  // A second pass finds every folder at the window and stores nothing.
  auto again = hist_->ExtendInitialSync(Context(), id, 3650);
  ASSERT_OK(again);
  EXPECT_EQ(again->EmailCount, 0);
}

TEST_F(HistoryDovecotTest, GroupExtensionWalksBackToTheFirstMessageAndRecategorizingKeepsIt) {
  const int onServer = Generate("grp");
  UseUser("grp");
  int64_t id = AddAccount("grp@example.com");
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ASSERT_OK(hist_->BootstrapAccountFolders(id));
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), id, 30, true, false));
  const int64_t seeded = InboxRows(id);
  ASSERT_LT(seeded, onServer);
  const int64_t group = db::GetAccount(db(), id)->GroupID;

  auto r = hist_->ExtendGroupHistory(group, 0, "inbox");
  ASSERT_OK(r);
  EXPECT_EQ(InboxRows(id), onServer) << "across whole days and the expunged range";
  EXPECT_EQ(r->EmailCount, onServer - seeded);
  auto state = hist_->GroupHistoryStateFor(group, "inbox");
  ASSERT_OK(state);
  EXPECT_TRUE(state->Everything);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT uid) FROM emails WHERE account_id = ?", {id}), onServer) << "no duplicates";

  auto recat = hist_->RecategorizeAccount(id);
  ASSERT_OK(recat);
  EXPECT_EQ(recat->FoldersReclassed, 0);
  EXPECT_EQ(InboxRows(id), onServer);
  auto again = hist_->RecategorizeAccount(id);
  ASSERT_OK(again);
  EXPECT_EQ(again->EmailsRecategorized, 0) << "a second pass finds every tab right";
}

// Replies of the first sync's year answer messages from years before it:
// thread completion stores those, and the download of everything older
// must still list the mail between them and the year.
TEST_F(HistoryDovecotTest, DownloadingEverythingFillsTheGapBetweenTheFirstSyncAndOldAncestors) {
  const TimePoint now = RealClock().Now();
  auto daysAgo = [&](double d) { return DaysAgo(now, d); };
  const auto& message = Threaded;
  std::vector<std::pair<std::string, TimePoint>> mail;
  for (int i = 0; i < 30; ++i) mail.emplace_back(message("old-" + std::to_string(i), "Old", daysAgo(1100 + i), ""), daysAgo(1100 + i));
  for (int i = 0; i < 5; ++i) mail.emplace_back(message("root-" + std::to_string(i), "Plan " + std::to_string(i), daysAgo(900 + i), ""), daysAgo(900 + i));
  for (int i = 0; i < 45; ++i) mail.emplace_back(message("gap-" + std::to_string(i), "Between", daysAgo(420 + 6 * i), ""), daysAgo(420 + 6 * i));
  for (int i = 0; i < 120; ++i) {
    const std::string parent = i < 5 ? "root-" + std::to_string(i) : "";
    mail.emplace_back(message("year-" + std::to_string(i), i < 5 ? "Re: Plan " + std::to_string(i) : "Recent", daysAgo(2 + 2 * i), parent), daysAgo(2 + 2 * i));
  }
  Deliver("gap", mail);
  const int onServer = InboxCount("gap");
  ASSERT_EQ(onServer, 201);
  UseUser("gap");
  int64_t id = AddAccount("gap@example.com");
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ingest::Options opts;
  opts.db = db_;
  hist_->Ingest = ingest::NewIngestService(std::move(opts));

  ASSERT_OK(hist_->BootstrapAccountFolders(id));
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), id, 30, true, false));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND message_id LIKE 'root-%'", {id}), 5)
      << "thread completion stored the old roots";
  ASSERT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND message_id LIKE 'gap-%'", {id}), 0);
  const int64_t group = db::GetAccount(db(), id)->GroupID;

  auto r = hist_->ExtendGroupHistory(group, 0, "inbox");
  ASSERT_OK(r);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND message_id LIKE 'gap-%'", {id}), 45)
      << "the mail between the first sync's year and the ancestors";
  EXPECT_EQ(InboxRows(id), onServer);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT uid) FROM emails WHERE account_id = ?", {id}), onServer) << "each once";
  auto inbox = db::GetFolderByRemoteName(db(), id, "INBOX");
  ASSERT_OK(inbox);
  EXPECT_TRUE(inbox->HistoryComplete);
  auto again = hist_->ExtendGroupHistory(group, 0, "inbox");
  ASSERT_OK(again);
  EXPECT_EQ(again->EmailCount, 0);
}

// A first sync killed right after its first batch was stored: the set-up
// is taken up at the next start, and the threads of that batch are
// completed too, so the old messages its replies answer are stored as after
// a first sync that ran through.
TEST_F(HistoryDovecotTest, AFirstSyncCutAfterItsFirstBatchCompletesThatBatchsThreadsWhenTakenUp) {
  const TimePoint now = RealClock().Now();
  std::vector<std::pair<std::string, TimePoint>> mail;
  constexpr int kRoots = 12, kYear = 700;
  for (int r = 0; r < kRoots; ++r) {
    mail.emplace_back(Threaded("root-" + std::to_string(r), "Plan " + std::to_string(r), DaysAgo(now, 400 + r), ""),
                      DaysAgo(now, 400 + r));
  }
  // Oldest first, so the first stored batch holds the first 500 of the year.
  for (int i = 0; i < kYear; ++i) {
    const bool reply = i % 60 == 30;
    const std::string parent = reply ? "root-" + std::to_string(i / 60) : "";
    const TimePoint at = DaysAgo(now, 350 - i * 0.5);
    mail.emplace_back(Threaded("year-" + std::to_string(i), reply ? "Re: Plan " + std::to_string(i / 60) : "Recent", at,
                               parent),
                      at);
  }
  Deliver("cut", mail);
  UseUser("cut");
  int64_t id = AddAccount("cut@example.com");
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ingest::Options opts;
  opts.db = db_;
  hist_->Ingest = ingest::NewIngestService(std::move(opts));
  ASSERT_OK(hist_->BootstrapAccountFolders(id));

  // The process ends the moment the first batch is stored.
  auto [ctx, kill] = WithCancel(Context());
  emitter_->on_emit = [kill = kill](const std::string& name, const nlohmann::json& p) {
    if (name == "extend:progress" && p.value("messages_so_far", 0) > 0) kill();
  };
  auto cut = hist_->seedAccountWithWindow(ctx, id, 30, true, true);
  emitter_->on_emit = nullptr;
  ASSERT_FALSE(cut) << "the set-up was not reached";
  ASSERT_GE(InboxRows(id), 500);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND message_id LIKE 'root-%'", {id}), 0);

  // Started again: a new history service on the same store.
  HistoryService again(*svc_);
  again.Ingest = hist_->Ingest;
  again.ResumeIncompleteOnboarding(Context());
  auto acc = db::GetAccount(db(), id);
  ASSERT_OK(acc);
  EXPECT_TRUE(acc->SetupCompleted);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND message_id LIKE 'root-%'", {id}), kRoots)
      << "every old message a reply of the year answers";
  EXPECT_EQ(InboxRows(id), 1 + kYear + kRoots);
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT uid) FROM emails WHERE account_id = ?", {id}), 1 + kYear + kRoots);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM seed_completion_batches WHERE account_id = ?", {id}), 0)
      << "nothing is owed once the first sync ran through";
  ASSERT_OK(svc_->StopSync(id));
}

TEST_F(HistoryDovecotTest, AFirstSyncWhoseConnectionBreaksOffFetchesTheBatchAgainBeforeItCountsAsSetUp) {
  const TimePoint now = RealClock().Now();
  std::vector<std::pair<std::string, TimePoint>> mail;
  constexpr int kYear = 1000;
  for (int i = 0; i < kYear; ++i) {
    const TimePoint at = DaysAgo(now, 300 - i * 0.25);
    mail.emplace_back(Threaded("drop-" + std::to_string(i), "Note " + std::to_string(i), at, ""), at);
  }
  Deliver("drop", mail);
  auto proxy = kestiva::testing::TcpProxy::Start("127.0.0.1", server_->imaps_port());
  ASSERT_OK(proxy);
  std::shared_ptr<kestiva::testing::TcpProxy> front = std::move(*proxy);
  svc_->ProviderFactory = [front](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    mailprovider::imap::Config cfg;
    cfg.email = "drop";
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = front->port();
    cfg.imapOptions.ca_file = server_->ca_file();
    return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(cfg));
  };
  int64_t id = AddAccount("drop@example.com");
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ingest::Options opts;
  opts.db = db_;
  hist_->Ingest = ingest::NewIngestService(std::move(opts));
  ASSERT_OK(hist_->BootstrapAccountFolders(id));

  // The connection breaks off once the first batch is stored, while the
  // next is on its way over a slow link, and the server is reachable again
  // by the time the seed has waited.
  front->SetDelay(std::chrono::milliseconds(50));
  std::atomic<bool> cut{false};
  std::atomic<int> told{0};
  emitter_->on_emit = [&](const std::string& name, const nlohmann::json& p) {
    if (name == "extend:progress" && p.value("messages_so_far", 0) > 0 && !cut.exchange(true)) {
      front->SetMode(kestiva::testing::TcpProxy::Mode::kCut);
    }
    if (name == "sync:setup_incomplete") ++told;
  };
  hist_->seedSleeper = [&](const Context& ctx, Duration) {
    front->SetDelay(std::chrono::milliseconds(0));
    front->SetMode(kestiva::testing::TcpProxy::Mode::kPass);
    return !ctx.Done();
  };
  auto seeded = hist_->seedAccountWithWindow(Context(), id, 30, true, false);
  emitter_->on_emit = nullptr;
  ASSERT_OK(seeded);
  ASSERT_TRUE(cut.load()) << "the seed never stored a first batch";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND message_id LIKE 'drop-%'", {id}), kYear);
  auto acc = db::GetAccount(db(), id);
  ASSERT_OK(acc);
  EXPECT_TRUE(acc->SetupCompleted);
  EXPECT_EQ(told.load(), 0) << "nothing stayed missing";

  // Taken up again on a server that then stops taking connections for good:
  // the set-up stays open and the page is told which folders are missing.
  ASSERT_OK(db_->Exec("UPDATE accounts SET setup_completed = 0, setup_step = 'folders_bootstrapped' WHERE id = ?", {id}));
  std::vector<nlohmann::json> notes;
  emitter_->on_emit = [&](const std::string& name, const nlohmann::json& p) {
    if (name == "extend:progress") front->SetMode(kestiva::testing::TcpProxy::Mode::kCut);
    if (name == "sync:setup_incomplete") notes.push_back(p);
  };
  hist_->seedSleeper = [](const Context& ctx, Duration) { return !ctx.Done(); };
  auto refused = hist_->seedAccountWithWindow(Context(), id, 30, true, false);
  emitter_->on_emit = nullptr;
  ASSERT_OK(refused);
  acc = db::GetAccount(db(), id);
  ASSERT_OK(acc);
  EXPECT_FALSE(acc->SetupCompleted);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().value("retrying", true), false);
  const auto folders = notes.back()["folders"];
  EXPECT_NE(std::find(folders.begin(), folders.end(), "INBOX"), folders.end()) << notes.back().dump();
}

// Replies that name no parent (no In-Reply-To, no References) join the
// oldest message of their subject. The history download stores the
// replies first and their originals later; the rule runs as each batch is
// stored, so the list after the download is the list after a restart.
TEST_F(HistoryDovecotTest, RepliesFoundBySubjectAreThreadedAtIngestSoARestartMovesNothing) {
  const TimePoint now = RealClock().Now();
  std::vector<std::pair<std::string, TimePoint>> mail;
  constexpr int kPlans = 8;
  for (int i = 0; i < kPlans; ++i) {
    const TimePoint old_at = DaysAgo(now, 500 + i), reply_at = DaysAgo(now, 3 + i);
    mail.emplace_back(Threaded("plan-" + std::to_string(i), "Plan " + std::to_string(i), old_at, ""), old_at);
    mail.emplace_back(Threaded("re-plan-" + std::to_string(i), (i % 2 ? "RE:Plan " : "Re: Plan ") + std::to_string(i),
                               reply_at, ""),
                      reply_at);
  }
  // A weekly note that repeats its subject stays a conversation of its own
  // each time.
  for (int w = 0; w < 3; ++w) {
    const TimePoint at = DaysAgo(now, 10 + 200 * w);
    mail.emplace_back(Threaded("weekly-" + std::to_string(w), "Weekly note", at, ""), at);
  }
  Deliver("subj", mail);
  UseUser("subj");
  int64_t id = AddAccount("subj@example.com");
  ASSERT_OK(db::SetAccountActive(db(), account_, false));
  ingest::Options opts;
  opts.db = db_;
  hist_->Ingest = ingest::NewIngestService(std::move(opts));
  ASSERT_OK(hist_->BootstrapAccountFolders(id));
  ASSERT_OK(hist_->seedAccountWithWindow(Context(), id, 30, true, false));
  ASSERT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND message_id LIKE 'plan-%'", {id}), 0)
      << "the originals are older than the first sync";
  ASSERT_OK(hist_->ExtendGroupHistory(db::GetAccount(db(), id)->GroupID, 0, "inbox"));

  for (int i = 0; i < kPlans; ++i) {
    SCOPED_TRACE(i);
    auto thread = [&](const std::string& mid) {
      db::Row r = db().QueryRow("SELECT thread_id FROM emails WHERE account_id = ? AND message_id = ?", {id, mid});
      return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
    };
    EXPECT_EQ(thread("re-plan-" + std::to_string(i) + "@example.com"), thread("plan-" + std::to_string(i) + "@example.com"));
  }
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT thread_id) FROM emails WHERE account_id = ? AND message_id LIKE 'weekly-%'",
                  {id}),
            3);
  // The next start's pass.
  db::CountResult moved = db::RetroactiveSubjectThreading(db());
  ASSERT_OK(moved.err);
  EXPECT_EQ(moved.count, 0) << "a restart would re-thread these";
}

}  // namespace
}  // namespace kestiva::services::sync::history
