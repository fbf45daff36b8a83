// Cloud triage end to end: the desktop's queue and drainer post changes of
// a cloud-mode account to the hub's real mail routes (in process, on
// loopback); the hub applies them in the user's mail service and its own
// drainer carries them to a throwaway Dovecot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <regex>
#include <thread>

#include "core/base/attempt.h"
#include "core/base/log_capture.h"
#include "core/db/accounts/folders.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/payloads.h"
#include "core/db/senders/decisions.h"
#include "core/db/triage/triage.h"
#include "core/mailprovider/imap/provider.h"
#include "core/metasync/metasync.h"
#include "core/netguard/netguard.h"
#include "core/services/cloudpull/hub_harness_test.h"
#include "core/services/cloudroute/apply.h"
#include "core/services/cloudroute/provider_hub_test.h"
#include "core/services/cloudroute/route.h"
#include "core/services/hubclient/session.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/synced_changes.h"
#include "core/net/round_tripper.h"
#include "core/services/operations/drainer.h"
#include "core/services/send/send.h"
#include "core/smtp/smtp_client.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "testing/dovecot.h"
#include "testing/name_server.h"
#include "testing/netns.h"
#include "testing/smtp_server.h"

namespace kestiva::services::cloudroute {
namespace {

using namespace std::chrono_literals;
using cloudpull::testhub::Desk;
using cloudpull::testhub::kMe;

using server::cloudsync::Eventually;

class CloudTriageRoundTrip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new testworld::MailServers;
    Error err = servers_->Start();
    ASSERT_FALSE(err) << err.Message();
    dovecot_ = servers_->dovecot.get();
    smtp_ = servers_->smtp.get();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  void SetUp() override {
    hub_ = std::make_unique<testworld::ProviderHub>(*servers_);
    account_ = hub_->account;
    inbox_ = hub_->inbox;
    archive_ = hub_->archive;
    desk_.Open(hub_->url());
    desk_.host->data_key = kDataKey;
    route_ = std::make_unique<HubRoute>(desk_.db, desk_.host);
    operations::ServiceOptions o;
    o.DB = desk_.db;
    o.Files = operations::Outbox::InDir(desk_.dir.path());
    o.CrossDevice = route_.get();
    ops_ = std::make_shared<operations::OperationsService>(std::move(o));
  }
  void TearDown() override {
    if (drainer_) drainer_->Stop();
    hub_.reset();
    if (tls_before_) smtp::SetTLSConfigFor(*tls_before_);
    servers_->Empty();
  }

  // A mail server of the test's own, with a fault, whose certificate the
  // hub trusts beside the shared server's for the rest of the test.
  std::unique_ptr<kestiva::testing::SmtpServer> FaultySmtp(kestiva::testing::SmtpServerOptions::Fault fault) {
    kestiva::testing::SmtpServerOptions so;
    so.user = kMe;
    so.password = "secret";
    so.fault = fault;
    auto started = kestiva::testing::SmtpServer::Start(so);
    EXPECT_OK(started);
    if (!started) return nullptr;
    const std::string cas = desk_.dir.path() + "/cas.pem";
    {
      std::ofstream out(cas, std::ios::binary);
      for (const std::string& f : {smtp_->ca_file(), (*started)->ca_file()}) out << std::ifstream(f).rdbuf();
    }
    auto previous = smtp::SetTLSConfigFor([cas](const std::string& host) { return smtp::TLSConfig{host, cas}; });
    if (!tls_before_) tls_before_ = previous;
    return std::move(*started);
  }
  // The hub's sends of the account go to this port from now on.
  void HubSendsTo(uint16_t port) {
    auto us = hub_->us();
    std::lock_guard lk(us->mu);
    us->creds[account_].rec.SMTPPort = port;
  }

  // The desktop's drainer; its back-off timers run on a clock nobody
  // advances, so a retried change waits for the test.
  void StartDesktopDrainer() {
    operations::DrainerOptions d;
    d.on_settled = [this](const db::Operation&, const Error&) { settled_.fetch_add(1); };
    drainer_ = operations::OperationDrainer::New(ops_, d);
    ops_->SetDrainer(drainer_);
    drainer_->Start(WithClock(Context::Background(), clock_));
  }

  static std::vector<std::string> Names(int n, const std::string& prefix) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("<" + prefix + "-" + std::to_string(i) + "@mail>");
    return ids;
  }
  void Seed(const std::vector<std::string>& ids) { hub_->Seed(ids); }
  // A device's change as the hub's triage route applies it.
  Error Triage(const wire::CloudTriageRequest& req) {
    auto us = hub_->us();
    return ApplyCloudTriage(*us->send, *us->db, account_, req, us->mailbox->options().synced_change);
  }
  std::map<std::string, int64_t> UIDs(const std::string& mailbox) { return servers_->UIDs(mailbox); }
  size_t InMailbox(const std::string& mailbox) { return servers_->InMailbox(mailbox); }

  // The desktop's mirrored copy of a message the hub holds, for the
  // composer to answer.
  void DeskCopy(const std::string& email_id, const std::string& message_id) {
    if (desk_inbox_ == 0) {
      auto folder = desk_.db->Exec(
          "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')", {desk_.account});
      ASSERT_OK(folder);
      desk_inbox_ = folder->last_insert_id;
    }
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, folder_name) VALUES (?, ?, ?, ?, ?, 'Ann', 'ann@example.org', 'Note', '', "
        "'2026-12-01T10:00:00Z', 'INBOX')",
        {email_id, desk_.account, desk_inbox_, -1 - desk_.Count("SELECT COUNT(*) FROM emails"), message_id}));
  }
  // The user answers the desktop's copy of the hub's message `source` from
  // the composer, in words only; the reply's Message-ID.
  std::string ReplyTo(send::SendService& composer, const std::string& source, const std::string& body) {
    Seed({source});
    DeskCopy("d-" + source, source);
    send::SendReplyRequest reply;
    reply.ParentEmailID = "d-" + source;
    reply.Mode = "reply";
    reply.Body = body;
    auto sent = composer.SendReply(&reply);
    EXPECT_OK(sent);
    return sent ? sent->MessageID : "";
  }
  std::unique_ptr<send::SendService> Composer() {
    send::Options so;
    so.db = desk_.db;
    so.ops = ops_;
    so.cross_device = true;
    return std::make_unique<send::SendService>(std::move(so));
  }

  // Queues the desktop's change of one message as the mailbox actions do.
  std::string Enqueue(const std::string& message_id, const std::string& kind, const std::string& payload) {
    db::Operation op;
    op.EmailID = "desk-" + message_id + "-" + kind;
    op.AccountID = desk_.account;
    op.Kind = kind;
    op.Payload = payload;
    op.RFCMessageID = message_id;
    op.SourceRemote = "INBOX";
    auto id = db::AppendOperation(*desk_.db, op);
    EXPECT_OK(id);
    return id ? id->ID : "";
  }
  std::string State(const std::string& op_id) {
    return desk_.One("SELECT state FROM operations WHERE id = ?", {op_id});
  }
  int64_t HubOps(const std::string& kind) {
    db::Row r = hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = ?", {kind});
    return r.ok() ? r.Int64(0) : -1;
  }
  int Posts(const std::string& log, const std::string& pattern) {
    std::regex re(pattern);
    return static_cast<int>(std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
  }

  static inline const std::string kDataKey = testworld::ProviderHub::kDataKey;
  static inline testworld::MailServers* servers_ = nullptr;
  static inline kestiva::testing::Dovecot* dovecot_ = nullptr;
  static inline kestiva::testing::SmtpServer* smtp_ = nullptr;
  std::unique_ptr<testworld::ProviderHub> hub_;
  int64_t account_ = 0, inbox_ = 0, archive_ = 0;
  Desk desk_;
  FakeClock clock_;
  std::unique_ptr<HubRoute> route_;
  std::shared_ptr<operations::OperationsService> ops_;
  std::shared_ptr<operations::OperationDrainer> drainer_;
  std::atomic<int> settled_{0};
  int64_t desk_inbox_ = 0;
  std::optional<smtp::TLSConfigFunc> tls_before_;
};

TEST_F(CloudTriageRoundTrip, ArchivingOneHundredFiftyIsTwoPostsAndDovecotHoldsThemAll) {
  LogCapture log;
  auto ids = Names(150, "arch");
  Seed(ids);
  std::vector<std::string> ops;
  for (const auto& mid : ids) ops.push_back(Enqueue(mid, db::kOpMove, db::MovePayloadJSON("archive", true)));
  StartDesktopDrainer();

  ASSERT_TRUE(Eventually([&] { return settled_.load() == 150; })) << log.Text();
  for (const auto& op : ops) ASSERT_EQ(State(op), "confirmed") << op;
  EXPECT_EQ(Posts(log.Text(), R"(mail/triage/batch: account=\S+ items=100 applied=100 )"), 1) << log.Text();
  EXPECT_EQ(Posts(log.Text(), R"(mail/triage/batch: account=\S+ items=50 applied=50 )"), 1);
  EXPECT_EQ(Posts(log.Text(), R"(mail/triage recv:)"), 0) << "no single posts";

  // The hub moved its copy at once and queued one provider move each.
  EXPECT_EQ(HubOps("move"), 150);
  db::Row archived = hub_->UserDB().QueryRow("SELECT COUNT(*) FROM emails WHERE folder_id = ?", {archive_});
  EXPECT_EQ(archived.Int64(0), 150);
  ASSERT_TRUE(Eventually([&] { return InMailbox("Archive") == 150; })) << log.Text();
  EXPECT_EQ(InMailbox("INBOX"), 0u);
}

TEST_F(CloudTriageRoundTrip, ARefusalFailsAtOnceAndAMessageTheHubLacksIsLookedUpAtTheServer) {
  LogCapture log;
  auto ids = Names(1, "flag");
  Seed(ids);
  // At the server, but not in the hub's database (older than the hub's
  // window, say); and one the server does not hold either.
  Seed({"<older@mail>"});
  ASSERT_OK(hub_->UserDB().Exec("DELETE FROM emails WHERE message_id = '<older@mail>'"));
  const std::string flagged = Enqueue(ids[0], db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true));
  const std::string older = Enqueue("<older@mail>", db::kOpMove, db::MovePayloadJSON("archive", false));
  const std::string gone = Enqueue("<gone@mail>", db::kOpMove, db::MovePayloadJSON("archive", false));
  const std::string refused = Enqueue(ids[0], db::kOpMove, db::MoveToFolderPayloadJSON("Nowhere", false, false));
  StartDesktopDrainer();
  ASSERT_TRUE(Eventually([&] { return settled_.load() == 4; })) << log.Text();

  EXPECT_EQ(State(flagged), "confirmed");
  EXPECT_EQ(State(refused), "failed");
  EXPECT_EQ(desk_.Count("SELECT attempts FROM operations WHERE id = ?", {refused}), 1) << "a refusal is not retried";
  EXPECT_EQ(State(older), "confirmed");
  // Nothing left to retry for good: the hub acknowledges and records why.
  EXPECT_EQ(State(gone), "confirmed");
  EXPECT_EQ(Posts(log.Text(), R"(mail/triage/batch: account=\S+ items=4 applied=3 not_ready=0 refused=0 failed=1)"), 1)
      << log.Text();
  auto failures = hub_->store().TriageFailures(hub_->user());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].MessageID, "<gone@mail>");
  EXPECT_EQ(failures[0].Detail, operations::errCloudTriageGone.Message());
  ASSERT_TRUE(Eventually([&] { return InMailbox("Archive") == 1; })) << log.Text();

  // The flag reached Dovecot through the hub's drainer.
  ASSERT_TRUE(Eventually([&] {
    auto f = dovecot_->Doveadm({"fetch", "-u", kMe, "flags", "mailbox", "INBOX", "header", "Message-ID", ids[0]});
    return f && f->find("\\Flagged") != std::string::npos;
  })) << log.Text();
}

// Changes of an account the user's devices withdrew from the hub: the hub
// refuses them in words instead of taking them, and the desktop keeps them,
// waiting for a sign-in here, with no attempt spent and nothing carried to
// Dovecot; its Outbox says what they wait for.
TEST_F(CloudTriageRoundTrip, ChangesTheHubNoLongerMakesWaitHereInWords) {
  LogCapture log;
  auto ids = Names(2, "kept");
  Seed(ids);
  hub_->engine().StopAccount(hub_->user(), kMe);
  const std::string moved = Enqueue(ids[0], db::kOpMove, db::MovePayloadJSON("archive", true));
  const std::string flagged = Enqueue(ids[1], db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true));
  StartDesktopDrainer();
  ASSERT_TRUE(Eventually([&] { return settled_.load() == 2; })) << log.Text();

  for (const std::string& op : {moved, flagged}) {
    EXPECT_EQ(desk_.One("SELECT state || ' ' || attempts || ' ' || waiting_server FROM operations WHERE id = ?", {op}),
              "pending 0 3");
    EXPECT_NE(desk_.One("SELECT last_error FROM operations WHERE id = ?", {op})
                  .find("sync server returned 410: me@example.com was removed from this sync server on one of your "
                        "devices, so the sync server no longer changes its mail"),
              std::string::npos);
  }
  auto waiting = ops_->WaitingOperations();
  ASSERT_OK(waiting);
  ASSERT_EQ(waiting->size(), 2u);
  for (const auto& w : *waiting) {
    EXPECT_EQ(w.WaitsFor, "signin");
    EXPECT_EQ(w.Summary,
              "Waiting: this account was removed from your sync server on another device. Sign in to it on this "
              "computer, and Kestiva makes this change itself.");
  }
  EXPECT_EQ(Posts(log.Text(), R"(mail/triage/batch: account=\S+ items=2 applied=0 not_ready=0 refused=2 failed=0)"), 1)
      << log.Text();
  EXPECT_EQ(HubOps("move") + HubOps("set_flag"), 0);
  EXPECT_EQ(InMailbox("INBOX"), 2u);
  EXPECT_EQ(InMailbox("Archive"), 0u);
}

// The hub's applier, called as the triage routes call it: what it queues
// for the provider and how the hub's copy changes; its deletions reach the
// devices as tombstones of the feed, and Dovecot.
TEST_F(CloudTriageRoundTrip, TheHubAppliesEachKindAndTellsTheFeedOfDeletions) {
  auto ids = Names(7, "apply");
  Seed(ids);
  auto us = hub_->us();
  auto apply = [&](wire::CloudTriageRequest req) { return Triage(req); };
  auto hub_row = [&](const std::string& mid, const std::string& column) {
    db::Row r = hub_->UserDB().QueryRow("SELECT " + column + " FROM emails WHERE message_id = ?", {mid});
    return r.ok() ? r.Text(0) : std::string("gone");
  };
  auto queued = [&](const std::string& mid) {
    db::Row r = hub_->UserDB().QueryRow(
        "SELECT COALESCE(group_concat(kind || ' ' || payload, '; '), '') FROM operations WHERE rfc_message_id = ?",
        {mid});
    return r.ok() ? r.Text(0) : std::string("?");
  };
  const int64_t head = hub_->UserDB().QueryRow("SELECT next_seq FROM email_feed_state WHERE id = 1").Int64(0);

  struct Case {
    const char* name;
    wire::CloudTriageRequest req;
    std::string err;     // the error's text; "" none
    std::string queued;  // the provider operations, kind and payload
    std::string column, want;  // the hub row afterwards
  };
  auto req = [](const std::string& kind, const std::string& mid) {
    wire::CloudTriageRequest r;
    r.Kind = kind;
    r.RFCMessageID = mid;
    return r;
  };
  wire::CloudTriageRequest read = req("flag", ids[0]);
  read.Flag = "read";
  read.Value = true;
  wire::CloudTriageRequest odd_flag = req("flag", ids[5]);
  odd_flag.Flag = "deleted";
  odd_flag.Value = true;
  wire::CloudTriageRequest done = req("move", ids[1]);
  done.FolderType = "inbox";
  done.MarkDone = true;
  wire::CloudTriageRequest trash = req("move", ids[2]);
  trash.FolderType = "trash";
  wire::CloudTriageRequest archive = req("move", ids[6]);
  archive.FolderType = "archive";
  wire::CloudTriageRequest label = req("move_folder", ids[4]);
  label.TargetFolder = "Archive";
  label.KeepSource = true;
  const Case cases[] = {
      {"the phone's read is the read state", read, "", R"(set_flag {"flag":"seen","value":true})", "is_read", "1"},
      {"a flag nobody knows is refused, not taken as read", odd_flag, "cloud triage: rejected: unknown flag \"deleted\"",
       "", "is_read", "0"},
      {"a move to where it is only marks it done", done, "", "", "folder_id", std::to_string(inbox_)},
      {"a trash the account has no folder for stays on the hub", trash, "", "", "id", "gone"},
      {"a delete queues the provider's and removes the row", req("delete", ids[3]), "", "delete {}", "id", "gone"},
      {"a label on a folder account is refused", label,
       "cloud triage: rejected: " + std::string(kMe) + " has folders, not labels", "", "folder_id",
       std::to_string(inbox_)},
      {"a message the hub has not synced", req("delete", "<later@mail>"), "cloud triage: message not yet on server",
       "", "id", "gone"},
      {"a kind nobody knows", req("snooze", ids[5]), "cloud triage: unknown kind \"snooze\"", "", "folder_id",
       std::to_string(inbox_)},
      {"an archive moves the hub's copy and queues the provider's move", archive, "",
       R"(move {"target_folder_type":"archive","mark_done":false})",
       "(SELECT folder_type FROM folders f WHERE f.id = emails.folder_id)", "archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = apply(c.req);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(queued(c.req.RFCMessageID), c.queued);
    EXPECT_EQ(hub_row(c.req.RFCMessageID, c.column), c.want);
  }
  EXPECT_EQ(hub_->UserDB().QueryRow("SELECT COUNT(*) FROM email_marks_done WHERE email_id = ?", {"hub-" + ids[1]})
                .Int64(0),
            1)
      << "marked done";

  // The next feed page tells mirroring devices of both deletions, and that
  // the archived message left the inbox.
  auto page = desk_.host->Requester()->Get(
      Context::Background(), "/mail/changes?since=" + std::to_string(head) + "&tombstones=1", kMe);
  ASSERT_OK(page);
  std::set<std::string> gone;
  const auto answer = nlohmann::json::parse(*page);
  for (const auto& row : answer["emails"]) {
    if (row.value("deleted", false)) {
      EXPECT_EQ(row["folder"], "INBOX");
      gone.insert(row["messageId"].get<std::string>());
    }
  }
  EXPECT_EQ(gone, (std::set<std::string>{ids[2], ids[3], ids[6]})) << *page;

  // The provider delete runs although the hub's row is gone; the trash
  // never reached the provider.
  ASSERT_TRUE(Eventually([&] { return !UIDs("INBOX").count(ids[3]); }));
  EXPECT_TRUE(UIDs("INBOX").count(ids[2]));
}

// The moves the hub makes itself (the phone's Done and Delete, a block the
// phone or a desktop made, a named-folder move, a restore) leave on a
// desktop that mirrors the hub one copy of each message, in the folder the
// hub holds it in; a block moves the sender's older mail too, at the hub
// and at the mail server.
TEST_F(CloudTriageRoundTrip, EveryMoveTheHubMakesItselfLeavesOneCopyOnTheMirror) {
  const std::vector<std::string> ids = {"<done@mail>",     "<trash@mail>",    "<filed@mail>", "<back@mail>",
                                        "<undone@mail>",   "<spam-new@mail>", "<spam-old@mail>", "<stays@mail>"};
  Seed(ids);
  hub_->Folder(account_, "Trash", "trash");
  auto us = hub_->us();
  // Two messages of a sender about to be blocked, one of them older than a
  // month.
  ASSERT_OK(hub_->UserDB().Exec(
      "UPDATE emails SET sender_email = 'offers@spam.example' WHERE message_id IN ('<spam-new@mail>', "
      "'<spam-old@mail>')"));
  ASSERT_OK(hub_->UserDB().Exec("UPDATE emails SET timestamp = ? WHERE message_id = '<spam-old@mail>'",
                                {FormatRFC3339(hub_->clock().Now() - std::chrono::hours(24 * 60))}));
  auto pull = [&] {
    for (int i = 0; i < 20; ++i) {
      if (desk_.puller->pullCloudMailCycle(Context::Background()).caughtUp) return;
    }
    ADD_FAILURE() << "the desktop never caught up";
  };
  // "folder message-id" of every live copy, sorted; the hub's and the
  // desktop's lists of the seeded mail.
  auto copies = [&](db::Database& d, int64_t account) {
    db::Row r = d.QueryRow(
        "SELECT group_concat(x, ', ') FROM (SELECT f.remote_name || ' ' || e.message_id AS x FROM emails e JOIN "
        "folders f ON f.id = e.folder_id WHERE e.account_id = ? AND e.is_deleted = 0 AND e.message_id LIKE '%@mail>' "
        "ORDER BY x)",
        {account});
    return r.ok() && !r.IsNull(0) ? r.Text(0) : std::string();
  };
  pull();
  ASSERT_EQ(copies(*desk_.db, desk_.account), copies(hub_->UserDB(), account_));

  const auto hub_id = [](const std::string& mid) { return "hub-" + mid; };
  ASSERT_OK(us->mailbox->MarkEmailDone(hub_id("<done@mail>")));
  ASSERT_OK(us->mailbox->TrashEmail(hub_id("<trash@mail>")));
  auto filed = db::GetEmail(hub_->UserDB(), hub_id("<filed@mail>"));
  ASSERT_OK(filed);
  ASSERT_OK(us->send->applyCloudMoveToFolder(account_, *filed, "INBOX", {"<filed@mail>", "Projects", true, false}));
  ASSERT_OK(us->mailbox->MarkEmailDone(hub_id("<back@mail>")));
  ASSERT_OK(us->mailbox->RestoreToInbox(hub_id("<back@mail>")));
  // A desktop's restore of one the phone archived: the device's move to the
  // inbox, applied here.
  ASSERT_OK(us->mailbox->MarkEmailDone(hub_id("<undone@mail>")));
  wire::CloudTriageRequest restore;
  restore.Kind = "move";
  restore.RFCMessageID = "<undone@mail>";
  restore.FolderType = "inbox";
  ASSERT_OK(Triage(restore));
  metasync::SyncRecord block;
  block.Namespace = "sender_block";
  block.LogicalKey = crossdevice::LogicalKey(kMe, "offers@spam.example");
  block.Payload = "{}";
  block.HLC = "1767000000000-0-phone";
  hub_->engine().replay()->ApplyPushed(*us, {block});

  // Mail that arrives from the blocked sender afterwards goes to Blocked
  // at the hub's ingest, as a desktop's own sync would move it.
  Seed({"<spam-later@mail>"});
  ASSERT_OK(hub_->UserDB().Exec("UPDATE emails SET sender_email = 'offers@spam.example' WHERE message_id = ?",
                                {std::string("<spam-later@mail>")}));
  auto later = db::GetEmail(hub_->UserDB(), hub_id("<spam-later@mail>"));
  ASSERT_OK(later);
  auto inbox = db::GetFolderByID(hub_->UserDB(), inbox_);
  ASSERT_OK(inbox);
  us->ingest->enforceBlockedArrivalsFor(account_, {*later}, *inbox);

  const std::string hub_copies = copies(hub_->UserDB(), account_);
  EXPECT_EQ(hub_copies,
            "Archive <done@mail>, INBOX <back@mail>, INBOX <stays@mail>, INBOX <undone@mail>, "
            "Kestiva/Blocked <spam-later@mail>, "
            "Kestiva/Blocked <spam-new@mail>, Kestiva/Blocked <spam-old@mail>, Projects <filed@mail>, Trash "
            "<trash@mail>")
      << "before the hub's drainer ran";
  pull();
  EXPECT_EQ(copies(*desk_.db, desk_.account), copies(hub_->UserDB(), account_));
  // Back in the inbox, each is active again and has its tab, the same on
  // the hub and the mirror.
  for (const char* mid : {"<back@mail>", "<undone@mail>"}) {
    SCOPED_TRACE(mid);
    const char* sql =
        "SELECT COALESCE(e.split_inbox_id, 'none') || (CASE WHEN d.email_id IS NULL THEN '' ELSE ' done' END) FROM "
        "emails e LEFT JOIN email_marks_done d ON d.email_id = e.id WHERE e.message_id = ? AND e.is_deleted = 0";
    const std::string hub_tab = hub_->UserDB().QueryRow(sql, {std::string(mid)}).Text(0);
    EXPECT_NE(hub_tab, "none");
    EXPECT_EQ(hub_tab.find("done"), std::string::npos) << hub_tab;
    EXPECT_EQ(desk_.One(sql, {std::string(mid)}), hub_tab);
  }

  // The server holds what the hub holds once the hub's drainer ran, and the
  // server's answers (new UIDs) leave the mirror as it is.
  ASSERT_TRUE(Eventually([&] {
    return UIDs("Kestiva/Blocked").size() == 3 && UIDs("Archive").count("<done@mail>") &&
           UIDs("Projects").count("<filed@mail>") && UIDs("Trash").count("<trash@mail>");
  })) << "INBOX " << InMailbox("INBOX");
  auto server_inbox = UIDs("INBOX");
  EXPECT_EQ(server_inbox.size(), 3u);
  EXPECT_TRUE(server_inbox.count("<back@mail>") && server_inbox.count("<undone@mail>") &&
              server_inbox.count("<stays@mail>"));
  EXPECT_TRUE(Eventually([&] {
    return hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight')").Int64(0) ==
           0;
  }));
  pull();
  EXPECT_EQ(copies(*desk_.db, desk_.account), hub_copies);
}

// Two devices change one message at the same moment, and their requests
// reach the hub in either order: for each field (read, flagged, folder) the
// hub keeps the change with the later clock, as the records feed keeps the
// later record, and carries that one to Dovecot. A change without a clock
// (an older device) is applied as it comes; a clock far ahead counts only as
// far as the records feed lets it.
TEST_F(CloudTriageRoundTrip, EachFieldEndsWithTheChangeOfTheLaterClockWhateverOrderTheyArriveIn) {
  LogCapture log;
  auto ids = Names(5, "clock");
  Seed(ids);
  ASSERT_GT(hub_->Folder(account_, "Trash", "trash"), 0);
  auto us = hub_->us();
  const int64_t now = UnixMillis(us->db->clock().Now());
  auto at = [&](int64_t ms, const std::string& device) { return std::to_string(now + ms) + "-0-" + device; };
  auto read = [](const std::string& mid, bool value, const std::string& hlc) {
    wire::CloudTriageRequest r;
    r.Kind = "flag";
    r.RFCMessageID = mid;
    r.Flag = "seen";
    r.Value = value;
    r.HLC = hlc;
    return r;
  };
  auto move = [](const std::string& mid, const std::string& type, const std::string& hlc) {
    wire::CloudTriageRequest r;
    r.Kind = "move";
    r.RFCMessageID = mid;
    r.FolderType = type;
    r.HLC = hlc;
    return r;
  };
  auto flagged = [&](const std::string& mid, const std::string& hlc) {
    wire::CloudTriageRequest r = read(mid, true, hlc);
    r.Flag = "flagged";
    return r;
  };
  auto hub_row = [&](const std::string& mid) {
    db::Row r = hub_->UserDB().QueryRow(
        "SELECT f.remote_name || ':' || e.is_read || ':' || e.is_important FROM emails e JOIN folders f ON f.id = "
        "e.folder_id WHERE e.message_id = ?",
        {mid});
    return r.ok() ? r.Text(0) : std::string("gone");
  };
  struct Case {
    const char* name;
    std::vector<wire::CloudTriageRequest> in_order;  // as they reach the hub
    std::string want;                                // folder:read:flagged
  };
  const Case cases[] = {
      {"the later unread came first", {read(ids[0], false, at(2, "b")), read(ids[0], true, at(1, "a"))},
       "INBOX:0:0"},
      {"the later archive came first", {move(ids[1], "archive", at(2, "b")), move(ids[1], "trash", at(1, "a"))},
       "Archive:0:0"},
      {"another field's clock holds nothing back",
       {move(ids[2], "archive", at(2, "b")), flagged(ids[2], at(1, "a"))}, "Archive:0:1"},
      {"a change without a clock is applied as it comes",
       {move(ids[3], "archive", at(2, "b")), move(ids[3], "trash", "")}, "Trash:0:0"},
      {"an hour ahead counts as the hub's time, as in the records feed",
       {move(ids[4], "trash", at(3600 * 1000, "z"))}, "Trash:0:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& req : c.in_order) ASSERT_OK(Triage(req));
    EXPECT_EQ(hub_row(c.in_order[0].RFCMessageID), c.want);
  }
  EXPECT_NE(log.Text().find("is older than the change applied at"), std::string::npos) << log.Text();
  db::Row held = hub_->UserDB().QueryRow("SELECT hlc FROM metasync_applied_hlc WHERE logical_key = ?",
                                         {std::string(kMe) + "|" + ids[4]});
  EXPECT_EQ(held.Text(0), at(0, "z"));

  // Many at once, for one message: the latest clock's folder stands.
  auto many = Names(1, "crowd");
  Seed(many);
  const char* types[] = {"inbox", "trash", "archive"};
  std::atomic<bool> go{false};
  std::vector<std::thread> devices;
  for (int i = 0; i < 12; ++i) {
    devices.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      EXPECT_OK(Triage(move(many[0], types[i % 3], at(100 + i, "d"))));
    });
  }
  go = true;
  for (auto& d : devices) d.join();
  EXPECT_EQ(hub_row(many[0]), "Archive:0:0") << "the twelfth (latest) change archives";

  // Dovecot ends where the hub does.
  ASSERT_TRUE(Eventually([&] {
    return UIDs("Archive").count(ids[1]) && UIDs("Archive").count(ids[2]) && UIDs("Trash").count(ids[3]) &&
           UIDs("Trash").count(ids[4]) && UIDs("Archive").count(many[0]) && InMailbox("Trash") == 2 &&
           InMailbox("Archive") == 3;
  })) << log.Text();
  auto seen = dovecot_->Doveadm({"fetch", "-u", kMe, "flags", "mailbox", "INBOX", "header", "Message-ID", ids[0]});
  ASSERT_OK(seen);
  EXPECT_EQ(seen->find("\\Seen"), std::string::npos) << *seen;
}

// A conversation archived on one device as another snoozes it from the
// inbox, having seen part of the archive already: the snooze reached only
// the message still in its inbox. Whatever order the two devices' changes
// reach the hub in, the conversation ends in one place, the later
// decision's, with the same snooze on each message, on the hub and on the
// server. A message archived by a decision of its own earlier stays.
TEST_F(CloudTriageRoundTrip, AConversationEndsWhereTheLaterOfTwoDecisionsAboutItPutsIt) {
  LogCapture log;
  auto us = hub_->us();
  const int64_t now = UnixMillis(us->db->clock().Now());
  auto at = [&](int64_t ms, const std::string& device) { return std::to_string(now + ms) + "-0-" + device; };
  auto move = [](const std::string& mid, const std::string& type, bool done, const std::string& hlc) {
    wire::CloudTriageRequest r;
    r.Kind = "move";
    r.RFCMessageID = mid;
    r.FolderType = type;
    r.MarkDone = done;
    r.HLC = hlc;
    return r;
  };
  auto place = [&](const std::vector<std::string>& mids) {
    std::string out;
    for (const auto& mid : mids) {
      db::Row r = hub_->UserDB().QueryRow(
          "SELECT f.remote_name || ':' || COALESCE((SELECT s.snooze_until FROM email_snooze s WHERE s.email_id = "
          "e.id AND COALESCE(s.fired_at, '') = ''), '-') FROM emails e JOIN folders f ON f.id = e.folder_id WHERE "
          "e.message_id = ? AND e.is_deleted = 0",
          {mid});
      out += (out.empty() ? "" : " ") + (r.ok() ? r.Text(0) : std::string("gone"));
    }
    return out;
  };
  const std::string until = "2027-06-01T09:00:00Z";
  struct Case {
    const char* name;
    std::function<std::vector<wire::CloudTriageRequest>(const std::vector<std::string>&)> in_order;
    std::string want;  // each message's folder and snooze, oldest first
  };
  const std::string snoozed = "Kestiva/Snoozed:" + until;
  const Case cases[] = {
      {"the snooze of the newest after the whole archive",
       [&](const std::vector<std::string>& m) {
         return std::vector{move(m[0], "archive", true, at(1, "a")), move(m[1], "archive", true, at(1, "a")),
                            move(m[2], "archive", true, at(1, "a")), move(m[2], "snoozed", false, at(2, "b"))};
       },
       snoozed + " " + snoozed + " " + snoozed},
      {"the archive of the newest after its snooze",
       [&](const std::vector<std::string>& m) {
         return std::vector{move(m[0], "archive", true, at(1, "a")), move(m[1], "archive", true, at(1, "a")),
                            move(m[2], "snoozed", false, at(2, "b")), move(m[2], "archive", true, at(1, "a"))};
       },
       snoozed + " " + snoozed + " " + snoozed},
      {"the archive later than the snooze",
       [&](const std::vector<std::string>& m) {
         return std::vector{move(m[2], "snoozed", false, at(1, "b")), move(m[0], "archive", true, at(2, "a")),
                            move(m[1], "archive", true, at(2, "a")), move(m[2], "archive", true, at(2, "a"))};
       },
       "Archive:- Archive:- Archive:" + until},
      {"a message archived by a decision of its own earlier",
       [&](const std::vector<std::string>& m) {
         return std::vector{move(m[0], "archive", true, at(-60000, "a")), move(m[1], "snoozed", false, at(2, "b")),
                            move(m[2], "snoozed", false, at(2, "b"))};
       },
       "Archive:- Kestiva/Snoozed:- " + snoozed},
  };
  int k = 0;
  std::vector<std::string> all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mids = Names(3, "conv" + std::to_string(++k));
    Seed(mids);
    all.insert(all.end(), mids.begin(), mids.end());
    ASSERT_OK(hub_->UserDB().Exec("UPDATE emails SET thread_id = ? WHERE message_id IN (?, ?, ?)",
                                  {"thread-" + std::to_string(k), mids[0], mids[1], mids[2]}));
    // The snooze's own record reached the hub first.
    ASSERT_OK(db::ApplySyncedEmailSnooze(hub_->UserDB(), "hub-" + mids[2], until, "always", "snooze",
                                         "2026-12-01T10:00:00Z", ""));
    for (const auto& req : c.in_order(mids)) ASSERT_OK(Triage(req));
    EXPECT_EQ(place(mids), c.want) << log.Text();
  }
  // The server ends where the hub does.
  ASSERT_TRUE(Eventually([&] {
    auto snoozed = UIDs("Kestiva/Snoozed");
    auto archived = UIDs("Archive");
    for (int i : {0, 1, 2, 3, 4, 5, 10, 11}) {
      if (!snoozed.count(all[i])) return false;
    }
    for (int i : {6, 7, 8, 9}) {
      if (!archived.count(all[i])) return false;
    }
    return InMailbox("INBOX") == 0;
  })) << log.Text();
}

// A block's moves and the sender's decisions reach the hub on two roads:
// a block's move made before a later decision about the sender that is not
// a block (another device's VIP, replayed here first) is acknowledged and
// leaves the message where it is, and the place kept goes out as the hub's
// own record, later than the move (whose record the other devices took);
// one made after that decision, or while the sender is blocked, moves it.
TEST_F(CloudTriageRoundTrip, ABlocksMoveMadeBeforeALaterDecisionAboutTheSenderLeavesTheMailWhereItIs) {
  auto ids = Names(3, "vip");
  Seed(ids);
  auto us = hub_->us();
  std::vector<std::string> puts;
  std::mutex puts_mu;
  hub_->engine().PutUserRecord = [&](const std::string&, const std::vector<uint8_t>&, const std::string& ns,
                                     const std::string& key, bool deleted, const std::string& payload,
                                     const std::string& after) -> Result<std::string> {
    std::lock_guard lk(puts_mu);
    puts.push_back(ns + " " + key + " " + payload + (deleted ? " deleted" : "") + " after " + after);
    auto a = metasync::ParseHLC(after);
    return metasync::HLC{a ? a->WallMillis + 1 : 1, 0, "hub"}.String();
  };
  const int64_t now = UnixMillis(us->db->clock().Now());
  auto at = [&](int64_t ms, const std::string& device) { return std::to_string(now + ms) + "-0-" + device; };
  auto block = [](const std::string& mid, const std::string& hlc) {
    wire::CloudTriageRequest r;
    r.Kind = "move";
    r.RFCMessageID = mid;
    r.FolderType = "blocked";
    r.HLC = hlc;
    return r;
  };
  auto folder = [&](const std::string& mid) {
    db::Row r = hub_->UserDB().QueryRow(
        "SELECT f.remote_name FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.message_id = ?", {mid});
    return r.ok() ? r.Text(0) : std::string("gone");
  };
  const std::string who = std::string(kMe) + "|ann@example.org";
  ASSERT_OK(db::UpsertSenderPreference(*us->db, account_, "ann@example.org", "vip", "user"));
  ASSERT_OK(db::RecordAppliedHLC(*us->db, "sender_vip", who, at(5, "b")));
  LogCapture log;
  ASSERT_OK(Triage(block(ids[0], at(1, "a"))));
  EXPECT_EQ(folder(ids[0]), "INBOX");
  EXPECT_NE(log.Text().find("came after a later decision about its sender"), std::string::npos) << log.Text();
  {
    std::lock_guard lk(puts_mu);
    const std::string kept = std::string("email_folder ") + kMe + "|" + ids[0] + " " +
                             operations::folderChangePayload("inbox", false) + " after " + at(1, "a");
    EXPECT_EQ(puts, std::vector<std::string>{kept});
  }
  ASSERT_OK(Triage(block(ids[1], at(9, "a"))));
  EXPECT_EQ(folder(ids[1]), "Kestiva/Blocked") << "made after the VIP";
  ASSERT_OK(db::UpsertSenderPreference(*us->db, account_, "ann@example.org", "block", "user"));
  ASSERT_OK(Triage(block(ids[2], at(2, "a"))));
  EXPECT_EQ(folder(ids[2]), "Kestiva/Blocked") << "the sender is blocked";
}

// A block's moves are the block's: a device that stamps them with the
// block's own clock, or one that queued them a tick after it (and a VIP
// came between the two), has them weighed as of the block, which the VIP
// outranks; the mail stays where the VIP puts it. A block made after the
// VIP keeps its moves.
TEST_F(CloudTriageRoundTrip, ABlocksMoveIsWeighedAsOfTheBlockNotTheTickItWasQueuedAt) {
  auto us = hub_->us();
  const int64_t now = UnixMillis(us->db->clock().Now());
  auto at = [&](int64_t ms, int tick, const std::string& device) {
    return std::to_string(now + ms) + "-" + std::to_string(tick) + "-" + device;
  };
  auto folder = [&](const std::string& mid) {
    db::Row r = hub_->UserDB().QueryRow(
        "SELECT f.remote_name FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.message_id = ?", {mid});
    return r.ok() ? r.Text(0) : std::string("gone");
  };
  struct Case {
    const char* name;
    std::string block;  // the block's record here ("" none yet)
    std::string vip;    // the VIP's record here (the decision that stands)
    std::string move;   // the block's move
    const char* ends;
  };
  const Case cases[] = {
      {"queued a tick after its block, the VIP between them", at(1, 0, "a"), at(1, 0, "b"), at(1, 1, "a"), "INBOX"},
      {"queued later still, the VIP between them", at(1, 0, "a"), at(3, 0, "b"), at(40, 0, "a"), "INBOX"},
      {"stamped with its block's clock, the block's record not here yet", "", at(3, 0, "b"), at(1, 0, "a"), "INBOX"},
      {"the move of a block before the VIP stands", at(5, 0, "a"), at(3, 0, "b"), at(5, 1, "a"), "Kestiva/Blocked"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "<tick-" + std::to_string(n) + "@mail>";
    const std::string sender = "tick" + std::to_string(n++) + "@example.org";
    Seed({mid});
    ASSERT_OK(hub_->UserDB().Exec("UPDATE emails SET sender_email = ? WHERE message_id = ?", {sender, mid}));
    const std::string who = std::string(kMe) + "|" + sender;
    const bool block_stands = !c.block.empty() && metasync::ClockWins(c.block, c.vip);
    ASSERT_OK(db::UpsertSenderPreference(*us->db, account_, sender, block_stands ? "block" : "vip", "user"));
    ASSERT_OK(db::RecordAppliedHLC(*us->db, "sender_vip", who, c.vip));
    if (!c.block.empty()) {
      ASSERT_OK(db::RecordAppliedHLC(*us->db, "sender_block", who, c.block));
    }
    wire::CloudTriageRequest r;
    r.Kind = "move";
    r.RFCMessageID = mid;
    r.FolderType = "blocked";
    r.HLC = c.move;
    ASSERT_OK(Triage(r));
    EXPECT_EQ(folder(mid), c.ends);
  }
}

// Devices move mail into folders the server does not have yet while the
// hub cannot reach it: the account's first snooze (it has no Snoozed
// folder) and a move into a folder made with it, each followed by a second
// move into the same folder once the hub has tried to carry the first.
// They wait for it without spending attempts. When the server answers
// again, its folder pass runs before any waiting move tries again, and the
// second moves come due before the first ones.
// Every message ends where its move put it, at the server and in the row
// the hub had for it before (the user's marks, notes and snoozes hang on
// that row).
TEST_F(CloudTriageRoundTrip, MovesIntoFoldersTheServerCannotMakeYetLandOnceItAnswersInTheirOwnRows) {
  LogCapture log;
  auto ids = Names(4, "away");
  Seed(ids);
  auto us = hub_->us();
  auto snooze = [](const std::string& mid) {
    wire::CloudTriageRequest r;
    r.Kind = "move";
    r.RFCMessageID = mid;
    r.FolderType = "snoozed";
    return r;
  };
  auto file = [](const std::string& mid, bool create) {
    wire::CloudTriageRequest r;
    r.Kind = "move_folder";
    r.RFCMessageID = mid;
    r.TargetFolder = "Projects";
    r.CreateTarget = create;
    return r;
  };
  auto settled = [&](const std::string& mid) {
    return hub_->UserDB()
               .QueryRow("SELECT COUNT(*) FROM operations WHERE rfc_message_id = ? AND state IN ('pending', 'inflight')",
                         {mid})
               .Int64(0) == 0;
  };
  // The moves have been tried `times` times while they wait: one try a
  // wait for what the account owes its server, the others waiting with the
  // one that tried. A server that never answered spends none of their
  // attempts.
  auto tried = [&](const std::vector<std::string>& mids, int64_t times) {
    return Eventually([&] {
      int64_t most = 0;
      for (const auto& mid : mids) {
        db::Row r = hub_->UserDB().QueryRow(
            "SELECT state, waiting_server, claims, attempts FROM operations WHERE rfc_message_id = ? "
            "ORDER BY created_at DESC LIMIT 1",
            {mid});
        if (!r.ok() || r.Text(0) != "pending" || r.Int64(1) == 0) return false;
        EXPECT_EQ(r.Int64(3), 0) << mid << ": an attempt spent on a server that did not answer";
        most = std::max(most, r.Int64(2));
      }
      return most >= times;
    });
  };
  // The hub's retries wait on its clock: a step of it brings the waiting
  // moves whose time has come.
  auto step = [&](Duration d) {
    hub_->clock().Advance(d);
    us->drainer->Wake();
  };

  hub_->CutIMAP(true);
  // The moves that make a folder are tried four times (their next try 20 s
  // away), the later ones into the same folders once (5 s away), so that
  // those come due first.
  ASSERT_OK(Triage(snooze(ids[0])));
  ASSERT_OK(Triage(file(ids[2], true)));
  ASSERT_TRUE(tried({ids[0], ids[2]}, 1)) << "nothing waits to reach the server\n" << log.Text();
  for (int n = 1; n < 4; ++n) {
    step(std::chrono::seconds(5 * n));
    ASSERT_TRUE(tried({ids[0], ids[2]}, n + 1)) << log.Text();
  }
  ASSERT_OK(Triage(snooze(ids[1])));
  ASSERT_OK(Triage(file(ids[3], false)));
  ASSERT_TRUE(tried({ids[1], ids[3]}, 1)) << log.Text();

  hub_->CutIMAP(false);
  // Past the moment of the last change (the pass yields to the writes of a
  // user's change), not yet at any move's next try.
  hub_->clock().Advance(std::chrono::seconds(1));
  ASSERT_OK(us->svc->syncOnce(account_));
  // The later moves' turn, a second at a time (the connections the outage
  // cost come back with the hub's clock), while the first ones still wait.
  for (int s = 0; s < 18 && !(settled(ids[1]) && settled(ids[3])); ++s) {
    step(std::chrono::seconds(1));
    Eventually([&] { return settled(ids[1]) && settled(ids[3]); }, std::chrono::seconds(2));
  }
  step(std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] {
    for (const auto& mid : ids) {
      if (!settled(mid)) return false;
    }
    return true;
  })) << log.Text();

  EXPECT_EQ(hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE state <> 'confirmed'").Int64(0), 0)
      << log.Text();
  const std::pair<std::string, const char*> want[] = {
      {ids[0], "Kestiva/Snoozed"}, {ids[1], "Kestiva/Snoozed"}, {ids[2], "Projects"}, {ids[3], "Projects"}};
  for (const auto& [mid, folder] : want) {
    SCOPED_TRACE(mid);
    EXPECT_TRUE(UIDs(folder).count(mid)) << "not in " << folder << " at the server";
    EXPECT_FALSE(UIDs("INBOX").count(mid));
    db::Row row = hub_->UserDB().QueryRow(
        "SELECT group_concat(e.id || ' ' || f.remote_name, ', ') FROM emails e JOIN folders f ON f.id = e.folder_id "
        "WHERE e.message_id = ? AND e.is_deleted = 0",
        {mid});
    EXPECT_EQ(row.ok() ? row.Text(0) : "", "hub-" + mid + " " + folder) << log.Text();
  }
}

// The hub moves and marks messages itself (the phone's Done, Delete and
// read, a replayed sender block, a snooze it wakes) while a device's change
// of the same field is on its way: the device's change made before the
// hub's own is acknowledged and changes nothing, one made after it wins,
// and each of the hub's changes goes out as the field's record so that the
// devices weigh it by the same clock.
TEST_F(CloudTriageRoundTrip, TheHubsOwnChangesAreWeighedByTheirClockAgainstDevicesChanges) {
  auto ids = Names(9, "own");
  Seed(ids);
  ASSERT_GT(hub_->Folder(account_, "Trash", "trash"), 0);
  ASSERT_OK(hub_->UserDB().Exec("UPDATE emails SET sender_email = 'promo@spam.example' WHERE message_id IN (?, ?)",
                                {ids[6], ids[7]}));
  auto us = hub_->us();
  struct Put {
    std::string ns, key, payload, after, clock;
    bool deleted;
  };
  std::vector<Put> puts;
  std::mutex puts_mu;
  int64_t put_ms = UnixMillis(hub_->clock().Now()) + 10;
  hub_->engine().PutUserRecord = [&](const std::string&, const std::vector<uint8_t>& dek, const std::string& ns,
                                     const std::string& key, bool deleted, const std::string& payload,
                                     const std::string& after) -> Result<std::string> {
    EXPECT_EQ(dek.size(), 32u);
    std::lock_guard lk(puts_mu);
    // As the hub program's writer: later than `after` too.
    if (auto a = metasync::ParseHLC(after); a && a->WallMillis >= put_ms) put_ms = a->WallMillis + 1;
    const std::string clock = metasync::HLC{put_ms++, 0, "hub"}.String();
    puts.push_back({ns, key, payload, after, clock, deleted});
    return clock;
  };
  const int64_t now = UnixMillis(us->db->clock().Now());
  auto device = [&](int64_t ms) { return std::to_string(now + ms) + "-0-desk"; };
  auto hub_row = [&](const std::string& mid) {
    db::Row r = hub_->UserDB().QueryRow(
        "SELECT f.remote_name || ':' || e.is_read FROM emails e JOIN folders f ON f.id = e.folder_id WHERE "
        "e.message_id = ? AND e.is_deleted = 0",
        {mid});
    return r.ok() ? r.Text(0) : std::string("gone");
  };
  const auto hub_id = [](const std::string& mid) { return "hub-" + mid; };
  auto request = [](const std::string& mid, const std::string& kind, const std::string& hlc) {
    wire::CloudTriageRequest r;
    r.RFCMessageID = mid;
    r.HLC = hlc;
    if (kind == "unread") {
      r.Kind = "flag";
      r.Flag = "seen";
      r.Value = false;
    } else {
      r.Kind = "move";
      r.FolderType = kind;
    }
    return r;
  };
  struct Case {
    const char* name;
    std::string mid;
    std::function<void()> hub_change;
    const char* ns;
    const char* device_kind;
    int64_t device_ms;  // the device's clock against the hub's change
    std::string want;   // folder:read
  };
  const Case cases[] = {
      {"the phone's Done, then a restore made before it", ids[0],
       [&] { ASSERT_OK(us->mailbox->MarkEmailDone(hub_id(ids[0]))); }, "email_folder", "inbox", -1000,
       "Archive:0"},
      {"the phone's Done, then a restore made after it", ids[1],
       [&] { ASSERT_OK(us->mailbox->MarkEmailDone(hub_id(ids[1]))); }, "email_folder", "inbox", 60000, "INBOX:0"},
      {"the phone's Delete, then an archive made before it", ids[2],
       [&] { ASSERT_OK(us->mailbox->TrashEmail(hub_id(ids[2]))); }, "email_folder", "archive", -1000, "Trash:0"},
      {"the phone's Delete, then an archive made after it", ids[3],
       [&] { ASSERT_OK(us->mailbox->TrashEmail(hub_id(ids[3]))); }, "email_folder", "archive", 60000, "Archive:0"},
      {"the phone's read, then an unread made before it", ids[4],
       [&] { ASSERT_OK(us->mailbox->MarkEmailRead(hub_id(ids[4]))); }, "email_read", "unread", -1000, "INBOX:1"},
      {"the phone's read, then an unread made after it", ids[5],
       [&] { ASSERT_OK(us->mailbox->MarkEmailRead(hub_id(ids[5]))); }, "email_read", "unread", 60000, "INBOX:0"},
      {"a replayed sender block, then a restore made before it", ids[6],
       [&] { us->mailbox->BlockSenderMail(account_, "promo@spam.example"); }, "email_folder", "inbox", -1000,
       "Kestiva/Blocked:0"},
      {"a message put back in the inbox (a snooze woken), then an archive made before it", ids[8],
       [&] {
         ASSERT_OK(us->mailbox->MarkEmailDone(hub_id(ids[8])));
         ASSERT_OK(us->mailbox->RestoreToInbox(hub_id(ids[8])));
       },
       "email_folder", "archive", -1000, "INBOX:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = puts.size();
    c.hub_change();
    if (HasFatalFailure()) return;
    const std::string key = operations::LogicalKey(kMe, c.mid);
    std::string published;
    for (size_t i = before; i < puts.size(); ++i) {
      if (puts[i].key == key && puts[i].ns == c.ns) published = puts[i].clock;
    }
    ASSERT_FALSE(published.empty()) << "no " << c.ns << " record of the hub's change";
    EXPECT_EQ(hub_->UserDB().QueryRow("SELECT hlc FROM metasync_applied_hlc WHERE namespace = ? AND logical_key = ?",
                                      {std::string(c.ns), key})
                  .Text(0),
              published);
    ASSERT_OK(Triage(request(c.mid, c.device_kind, device(c.device_ms))));
    EXPECT_EQ(hub_row(c.mid), c.want);
  }
  // The block moved the sender's other message too, with its own record.
  EXPECT_EQ(hub_row(ids[7]), "Kestiva/Blocked:0");
  const std::string blocked_key = operations::LogicalKey(kMe, ids[7]);
  EXPECT_TRUE(std::any_of(puts.begin(), puts.end(), [&](const Put& p) {
    return p.key == blocked_key && p.ns == "email_folder" && p.payload.find("\"blocked\"") != std::string::npos;
  }));
  // A second change of a field follows the clock of the one applied before
  // it, a device's clock far ahead included.
  ASSERT_OK(Triage(request(ids[0], "trash", device(120000))));
  ASSERT_OK(us->mailbox->MarkEmailDone(hub_id(ids[0])));
  EXPECT_EQ(puts.back().after, device(120000));
  EXPECT_TRUE(metasync::ClockWins(puts.back().clock, device(120000))) << puts.back().clock;
  EXPECT_EQ(hub_row(ids[0]), "Archive:0");

  // Dovecot ends where the hub does.
  ASSERT_TRUE(Eventually([&] {
    return UIDs("Archive").count(ids[0]) && UIDs("INBOX").count(ids[1]) && UIDs("INBOX").count(ids[8]) &&
           UIDs("Trash").count(ids[2]) &&
           UIDs("Archive").count(ids[3]) && UIDs("Kestiva/Blocked").count(ids[6]) &&
           UIDs("Kestiva/Blocked").count(ids[7]) &&
           hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE state IN ('pending', 'inflight')").Int64(0) ==
               0;
  })) << "INBOX " << InMailbox("INBOX") << ", Archive " << InMailbox("Archive") << ", Trash "
         << InMailbox("Trash") << ", Blocked " << InMailbox("Kestiva/Blocked") << ", open operations "
         << hub_->UserDB()
                .QueryRow("SELECT group_concat(kind || ' ' || state || ' ' || COALESCE(last_error, ''), '; ') FROM "
                          "operations WHERE state IN ('pending', 'inflight')")
                .Text(0);
  for (int i : {4, 5}) {
    auto seen = dovecot_->Doveadm({"fetch", "-u", kMe, "flags", "mailbox", "INBOX", "header", "Message-ID", ids[i]});
    ASSERT_OK(seen);
    EXPECT_EQ(seen->find("\\Seen") != std::string::npos, i == 4) << ids[i] << ": " << *seen;
  }
}

// The hub's answer to the first send is lost on the way back, as when the
// connection drops after the hub queued the message.
class DropFirstAnswer final : public net::RoundTripper {
 public:
  explicit DropFirstAnswer(std::string path) : path_(std::move(path)) {}
  Result<net::Response> RoundTrip(const Context& ctx, net::Request req) override {
    const bool drop = req.url.size() >= path_.size() && req.url.compare(req.url.size() - path_.size(), path_.size(), path_) == 0 &&
                      !dropped_.exchange(true);
    auto resp = plain_.RoundTrip(ctx, std::move(req));
    if (drop && resp) return Fail(Error::New("connection reset by peer"));
    return resp;
  }

 private:
  std::string path_;
  std::atomic<bool> dropped_{false};
  static net::ClientOptions Loopback() {
    net::ClientOptions o = net::Transport();
    o.control = {};
    return o;
  }
  net::ClientRoundTripper plain_{net::Client(Loopback())};
};

TEST_F(CloudTriageRoundTrip, AReplyWithAFileIsBuiltByTheHubAndDeliveredOnceThoughItsAnswerWasLost) {
  LogCapture log;
  Seed({"<source@mail>"});
  desk_.host->Requester()->SetTransport(std::make_shared<DropFirstAnswer>("/mail/send"));
  const std::string file = desk_.dir.path() + "/agenda.txt";
  std::ofstream(file) << "1. budget\n2. dates\n";

  // The user answers the desktop's copy of the message from the composer,
  // with the file attached.
  DeskCopy("d-source", "<source@mail>");
  auto composer = Composer();
  send::SendService& sender = *composer;
  send::SendReplyRequest reply;
  reply.ParentEmailID = "d-source";
  reply.Mode = "reply";
  reply.Body = "Here is the agenda.";
  reply.Attachments = {{file, "", "", "agenda.txt", "", false}};
  ASSERT_OK(sender.SendReply(&reply));
  db::Row queued = desk_.db->QueryRow("SELECT payload FROM operations WHERE kind = 'send'");
  ASSERT_OK(queued.Err());
  auto payload = nlohmann::json::parse(queued.Text(0));
  ASSERT_TRUE(payload.contains("structured")) << queued.Text(0);
  EXPECT_EQ(payload["structured"]["kind"], "reply");
  EXPECT_EQ(payload["structured"]["attachments"][0]["localPath"], file);
  StartDesktopDrainer();

  // The first answer was lost: the desktop cannot know and tries again.
  ASSERT_TRUE(Eventually([&] { return settled_.load() >= 1; })) << log.Text();
  db::Row op = desk_.db->QueryRow("SELECT id, state, last_error FROM operations WHERE kind = 'send'");
  ASSERT_OK(op.Err());
  EXPECT_EQ(op.Text(1), "pending");
  EXPECT_NE(op.Text(2).find("can't reach the sync server"), std::string::npos) << op.Text(2);
  ASSERT_OK(desk_.db->Exec("UPDATE operations SET next_attempt_at = 0 WHERE id = ?", {op.Text(0)}));
  drainer_->Wake();
  ASSERT_TRUE(Eventually([&] { return State(op.Text(0)) == "confirmed"; })) << log.Text();
  EXPECT_NE(log.Text().find("duplicate"), std::string::npos) << "the hub knew the Message-ID";

  // The hub built the reply against its copy and sent it once.
  ASSERT_TRUE(Eventually([&] {
    return hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND state = 'confirmed'")
               .Int64(0) == 1;
  })) << log.Text();
  ASSERT_TRUE(smtp_->WaitForMessages(1, 10s));
  auto mails = smtp_->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send'").Int64(0), 1);
  const std::string& data = mails[0].data;
  EXPECT_NE(data.find("In-Reply-To: <source@mail>"), std::string::npos) << data;
  EXPECT_NE(data.find("agenda.txt"), std::string::npos) << data;
  EXPECT_NE(data.find("Here is the agenda."), std::string::npos) << data;
}

// The hub took the send but its mail server refused it: the desktop learns
// it from the feed, lists the send in the Outbox, and the user's Retry
// sends it once the server takes mail again.
TEST_F(CloudTriageRoundTrip, ASendTheHubCouldNotDeliverIsInTheOutboxAndARetrySendsIt) {
  LogCapture log;
  auto refusing = FaultySmtp(kestiva::testing::SmtpServerOptions::Fault::kReject554AfterData);
  ASSERT_TRUE(refusing);
  HubSendsTo(refusing->port());
  const size_t delivered_before = smtp_->Received().size();

  auto composer = Composer();
  const std::string mid = ReplyTo(*composer, "<asked@mail>", "Yes, Friday works.");
  ASSERT_FALSE(mid.empty());
  StartDesktopDrainer();
  ASSERT_TRUE(Eventually([&] {
    return desk_.One("SELECT state FROM operations WHERE kind = 'send'") == "confirmed";
  })) << log.Text();

  // The hub's queue fails the send; its report reaches the desktop with the
  // next feed page.
  auto hub_send = [&] {
    return hub_->UserDB().QueryRow("SELECT state FROM operations WHERE kind = 'send' ORDER BY created_at DESC")
        .Text(0);
  };
  // The hub's clock moves only while no delivery is under way, so the
  // SMTP exchange itself is never timed out by it.
  for (int i = 0; i < 3000 && desk_.One("SELECT state FROM operations WHERE kind = 'send'") != "failed"; ++i) {
    const std::string state = hub_send();
    if (state != "inflight") hub_->clock().Advance(1s);
    std::this_thread::sleep_for(2ms);
    if (state == "failed") desk_.puller->pullCloudMailCycle(Context::Background());
  }
  ASSERT_EQ(desk_.One("SELECT state FROM operations WHERE kind = 'send'"), "failed")
      << "hub: " << hub_send() << "\n" << log.Text();
  EXPECT_EQ(desk_.One("SELECT last_error FROM operations WHERE kind = 'send'").rfind("sync server could not send: ", 0),
            0u);
  auto outbox = ops_->FailedOperations();
  ASSERT_OK(outbox);
  ASSERT_EQ(outbox->size(), 1u);
  EXPECT_EQ((*outbox)[0].Kind, "Send");
  EXPECT_EQ((*outbox)[0].MessageID, mid);
  EXPECT_EQ(smtp_->Received().size(), delivered_before);

  // The server takes mail again; the user retries.
  HubSendsTo(smtp_->port());
  ASSERT_OK(composer->RetrySend(mid));
  ASSERT_TRUE(smtp_->WaitForMessages(delivered_before + 1, 30s)) << "hub: " << hub_send() << "\n" << log.Text();
  ASSERT_TRUE(Eventually([&] {
    return desk_.One("SELECT state FROM operations WHERE kind = 'send'") == "confirmed";
  })) << log.Text();
  const std::string& data = smtp_->Received().back().data;
  EXPECT_NE(data.find("In-Reply-To: <asked@mail>"), std::string::npos) << data;
  EXPECT_NE(data.find("Yes, Friday works."), std::string::npos) << data;
}

// What is told "Not sent" stays not sent unless the user sends it again.
// Two replies the hub could not send, each for good: the name service (one
// of the test's own, which knows no name) says its mail server's name does
// not exist, and then the mail server refuses the other in words that speak
// of a rate limit, with a 554 that is final whatever its words. The hub
// reports each to the desktop with the record of how its try ended; the
// desktop says each was not sent, as the record says, and neither is
// re-armed at any step of the re-arm's schedule, nor put back at the
// program's next start as one its server only asked to wait, nor sent once
// the hub's mail server is there and takes mail again.
TEST_F(CloudTriageRoundTrip, WhatIsToldNotSentIsNeverReArmedOrSentLater) {
  LogCapture log;
  auto names = kestiva::testing::NameServer::Start();
  ASSERT_TRUE(names) << kestiva::testing::NetworkSetUpFailure(names.error());
  const std::string nowhere = "no-such-host.invalid";
  const size_t delivered_before = smtp_->Received().size();
  auto desk_state = [&](const std::string& mid) {
    return desk_.One("SELECT state FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {mid});
  };
  auto hub_state = [&](const std::string& mid) {
    return hub_->UserDB()
        .QueryRow("SELECT state FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {mid})
        .Text(0);
  };
  auto composer = Composer();
  StartDesktopDrainer();
  // The reply is handed to the hub, which fails it, and its report reaches
  // the desktop with a feed page. The hub's clock moves only while no
  // delivery is under way.
  auto failed_at_the_hub = [&](const std::string& source, const std::string& words) {
    const std::string mid = ReplyTo(*composer, source, words);
    EXPECT_FALSE(mid.empty());
    EXPECT_TRUE(Eventually([&] { return desk_state(mid) == "confirmed"; })) << log.Text();
    for (int i = 0; i < 3000 && desk_state(mid) != "failed"; ++i) {
      if (hub_state(mid) != "inflight") hub_->clock().Advance(1s);
      std::this_thread::sleep_for(2ms);
      if (hub_state(mid) == "failed") desk_.puller->pullCloudMailCycle(Context::Background());
    }
    EXPECT_EQ(desk_state(mid), "failed") << "hub: " << hub_state(mid) << "\n" << log.Text();
    return mid;
  };
  {
    auto us = hub_->us();
    std::lock_guard lk(us->mu);
    us->creds[account_].rec.SMTPHost = nowhere;
  }
  const std::string unnamed = failed_at_the_hub("<sunday@mail>", "Sunday suits me.");
  EXPECT_GT((*names)->Questions(), 0) << "the hub's lookup of its mail server's name went elsewhere";
  auto refusing = FaultySmtp(kestiva::testing::SmtpServerOptions::Fault::kReject554RateLimitAfterData);
  ASSERT_TRUE(refusing);
  {
    auto us = hub_->us();
    std::lock_guard lk(us->mu);
    us->creds[account_].rec.SMTPHost = "127.0.0.1";
  }
  HubSendsTo(refusing->port());
  const std::string refused = failed_at_the_hub("<picnic@mail>", "Count me in for the picnic.");
  if (HasFailure()) return;

  struct Told {
    const char* what;
    std::string mid;
    AttemptOutcome::Protocol answered_by;
    std::string said;
  };
  const Told told[] = {
      {"the name of the hub's mail server does not exist", unnamed, AttemptOutcome::Protocol::kDNS,
       "Not sent \xE2\x80\x94 "},
      {"refused by the hub's mail server", refused, AttemptOutcome::Protocol::kSMTP,
       "Not sent \xE2\x80\x94 your mail server refused the message: 554 5.7.1 Message rejected: sending rate "
       "limit exceeded."},
  };
  for (const Told& t : told) {
    SCOPED_TRACE(t.what);
    auto record = DecodeAttemptOutcome(
        desk_.One("SELECT outcome FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {t.mid}));
    ASSERT_TRUE(record) << "the failed send keeps no record of how its last try ended";
    EXPECT_EQ(record->said, AttemptOutcome::Said::kAnswer);
    EXPECT_EQ(record->protocol, t.answered_by);
    auto states = composer->SendStates({t.mid});
    ASSERT_OK(states);
    ASSERT_EQ(states->size(), 1u);
    EXPECT_EQ((*states)[0].State, "failed");
    EXPECT_EQ((*states)[0].Message.rfind(t.said, 0), 0u) << (*states)[0].Message;
  }

  // The hub's mail server takes mail again. No step of the re-arm's
  // schedule (2 minutes, 10, 30, 2 hours after a failure) brings either
  // back.
  HubSendsTo(smtp_->port());
  for (Duration later : std::vector<Duration>{3min, 15min, 45min, 3h, 24h}) {
    SCOPED_TRACE(FormatDuration(later));
    EXPECT_EQ(drainer_->rearmTransientSends(RealClock().Now() + later), 0);
    EXPECT_EQ(desk_state(refused), "failed");
    EXPECT_EQ(desk_state(unnamed), "failed");
  }
  // The program starts again: what failed for a server that only asked to
  // wait is put back then, and neither of these is that.
  drainer_->Stop();
  StartDesktopDrainer();
  EXPECT_EQ(desk_state(refused), "failed");
  EXPECT_EQ(desk_state(unnamed), "failed");
  EXPECT_EQ(hub_state(unnamed), "failed");
  EXPECT_EQ(hub_state(refused), "failed");
  EXPECT_EQ(hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send'").Int64(0), 2);
  EXPECT_EQ(smtp_->Received().size(), delivered_before);
  EXPECT_TRUE(refusing->Received().empty());
}

// The hub handed the message to the mail server, which kept it and hung up
// without a word, and the hub's answer to the desktop was lost on the way
// back. The desktop's retry of that send is answered that its outcome is
// unknown: the send ends there, at the first such answer, as one that may
// have gone out (never sent again by itself, never shown as sent), and the
// recipient has it once.
TEST_F(CloudTriageRoundTrip, ARetryOfASendWhoseFateTheHubCannotTellEndsAsMaybeSent) {
  LogCapture log;
  auto hanging_up = FaultySmtp(kestiva::testing::SmtpServerOptions::Fault::kDropAfterData);
  ASSERT_TRUE(hanging_up);
  HubSendsTo(hanging_up->port());
  desk_.host->Requester()->SetTransport(std::make_shared<DropFirstAnswer>("/mail/send"));
  auto composer = Composer();
  const std::string mid = ReplyTo(*composer, "<plans@mail>", "Friday at ten.");
  ASSERT_FALSE(mid.empty());
  StartDesktopDrainer();
  ASSERT_TRUE(Eventually([&] { return settled_.load() >= 1; })) << log.Text();
  db::Row op = desk_.db->QueryRow("SELECT id, state, last_error FROM operations WHERE kind = 'send'");
  ASSERT_OK(op.Err());
  ASSERT_EQ(op.Text(1), "pending") << op.Text(2);

  // The hub's own try ends with the message at the mail server and no
  // answer from it.
  auto hub_send = [&] {
    return hub_->UserDB()
        .QueryRow("SELECT state || ': ' || last_error FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {mid})
        .Text(0);
  };
  ASSERT_TRUE(Eventually([&] { return hub_send().rfind("failed: ", 0) == 0; })) << hub_send() << "\n" << log.Text();
  EXPECT_NE(hub_send().find("send outcome unknown"), std::string::npos) << hub_send();
  ASSERT_TRUE(hanging_up->WaitForMessages(1, 10s));

  // The desktop tries again.
  ASSERT_OK(desk_.db->Exec("UPDATE operations SET next_attempt_at = 0 WHERE id = ?", {op.Text(0)}));
  drainer_->Wake();
  ASSERT_TRUE(Eventually([&] { return settled_.load() >= 2; })) << log.Text();
  db::Row after = desk_.db->QueryRow("SELECT state, attempts, last_error FROM operations WHERE id = ?", {op.Text(0)});
  ASSERT_OK(after.Err());
  EXPECT_EQ(after.Text(0), "failed") << after.Text(2);
  EXPECT_EQ(after.Int64(1), 1) << "failed at the hub's first such answer";
  EXPECT_EQ(after.Text(2).rfind("send outcome unknown", 0), 0u) << after.Text(2);
  auto states = composer->SendStates({mid});
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].State, "failed");
  EXPECT_TRUE((*states)[0].OutcomeUnknown);
  EXPECT_EQ((*states)[0].Message.rfind("May have been sent", 0), 0u) << (*states)[0].Message;
  EXPECT_EQ(hanging_up->Received().size(), 1u);
  EXPECT_EQ(hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send'").Int64(0), 1);
}

// A file sent on its own, without a word of text, goes out through the hub
// as any message does.
TEST_F(CloudTriageRoundTrip, AMessageWithOnlyAFileIsSentThroughTheHub) {
  LogCapture log;
  const std::string file = desk_.dir.path() + "/scan.pdf";
  std::ofstream(file) << "%PDF-1.4 scanned page\n";
  auto composer = Composer();
  send::SendComposeRequest req;
  req.AccountID = desk_.account;
  req.Subject = "The scan";
  req.To = {"bob@example.org"};
  req.Attachments = {{file, "", "", "scan.pdf", "", false}};
  ASSERT_OK(composer->SendCompose(&req));
  const size_t before = smtp_->Received().size();
  StartDesktopDrainer();
  ASSERT_TRUE(Eventually([&] { return settled_.load() >= 1; })) << log.Text();
  EXPECT_EQ(desk_.One("SELECT state FROM operations WHERE kind = 'send'"), "confirmed")
      << desk_.One("SELECT last_error FROM operations WHERE kind = 'send'");
  ASSERT_TRUE(smtp_->WaitForMessages(before + 1, 30s)) << log.Text();
  const std::string& data = smtp_->Received().back().data;
  EXPECT_NE(data.find("scan.pdf"), std::string::npos) << data;
  EXPECT_NE(data.find("Subject: The scan"), std::string::npos) << data;
}

// A reply to an invitation reaches the hub's real route with the answer it
// carries, and the hub's copy keeps that answer under the hub's id of the
// account, apart from the hub's own replies.
TEST_F(CloudTriageRoundTrip, AnInvitationsReplyReachesTheHubWithItsAnswer) {
  LogCapture log;
  const std::string mid = "<answer-rt@kestiva.test>", ref = "answer-rt";
  const std::string raw = "From: " + std::string(kMe) + "\r\nTo: olga@corp.example\r\nSubject: Accepted: Planning\r\n"
                          "Message-ID: " + mid + "\r\n\r\nI will be there.\r\n";
  db::Operation op;
  op.Kind = db::kOpSend;
  op.AccountID = desk_.account;
  op.EmailID = mid;
  op.RFCMessageID = mid;
  op.Payload = db::SendRSVPPayloadJSON(
      ref, {"olga@corp.example"}, "",
      db::SendRSVPRef{desk_.account, "plan-rt@corp.example", "", kMe, "ACCEPTED", "NEEDS-ACTION", 3,
                      "2026-12-01T10:00:00Z", "Planning"});
  ASSERT_OK(ops_->enqueueOutboxOp(ref, raw, op));
  const size_t before = smtp_->Received().size();
  StartDesktopDrainer();
  ASSERT_TRUE(smtp_->WaitForMessages(before + 1, 30s)) << log.Text();
  db::Row held = hub_->UserDB().QueryRow("SELECT payload FROM operations WHERE kind = 'send' AND rfc_message_id = ?",
                                         {send::GuardMessageID(mid)});
  ASSERT_TRUE(held.ok()) << held.Err().Message() << "\n" << log.Text();
  auto payload = db::ParseSendPayload(held.Text(0));
  ASSERT_TRUE(payload && payload->HandedReply) << held.Text(0);
  EXPECT_FALSE(payload->RSVP);
  const db::SendRSVPRef& answer = *payload->HandedReply;
  EXPECT_EQ(answer.AccountID, account_);
  EXPECT_EQ(answer.ICalUID, "plan-rt@corp.example");
  EXPECT_EQ(answer.AttendeeEmail, kMe);
  EXPECT_EQ(answer.Partstat, "ACCEPTED");
  EXPECT_EQ(answer.PrevPartstat, "NEEDS-ACTION");
  EXPECT_EQ(answer.Sequence, std::optional<int64_t>(3));
  EXPECT_EQ(answer.DTStamp, "2026-12-01T10:00:00Z");
  EXPECT_EQ(answer.Summary, "Planning");
}

// What the hub turns down for good ends the send at the first answer, and
// the user reads why rather than a status number.
TEST_F(CloudTriageRoundTrip, ASendTheHubRefusesIsFinalAtOnceInWords) {
  struct Case {
    const char* name;
    std::string subject;
    std::vector<std::string> to;
    std::string body;
    std::string shown;  // the Outbox's line for it
  };
  const Case cases[] = {
      {"no subject", "", {"bob@example.org"}, "Hello", "Not sent — your sync server refused it: it has no subject."},
      {"no text and no file", "Hi", {"bob@example.org"}, " ",
       "Not sent — your sync server refused it: it has no text and no attachment."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::StructuredSend s;
    s.Kind = "new";
    s.AccountEmail = kMe;
    s.To = c.to;
    s.Subject = c.subject;
    s.BodyPlain = c.body;
    Error err = route_->SendStructuredViaServer(Context::Background(), desk_.account, "<refused@kestiva>", s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("sync server refused the message (status 400): ", 0), 0u) << err.Message();
    EXPECT_TRUE(operations::terminalOpError(err)) << err.Message();
    const AttemptOutcome* tried = OutcomeOf(err);
    ASSERT_NE(tried, nullptr) << err.Message();
    EXPECT_FALSE(operations::rearmableSendFailure(EncodeAttemptOutcome(*tried))) << err.Message();
    EXPECT_EQ(send::sendFailureMessage(err.Message()), c.shown);
    EXPECT_EQ(operations::failureMessage("send", err.Message()).find("after several tries"), std::string::npos);
  }
  EXPECT_EQ(hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send'").Int64(0), 0);
}

// A send of an account the hub no longer serves, on either of its send
// routes: refused in the words its triage routes use (410), with nothing
// queued at the hub; taken, it would be answered queued and never go. The
// same sends of an account it serves are queued and delivered.
TEST_F(CloudTriageRoundTrip, ASendOfAnAccountTheHubNoLongerServesIsRefusedInWordsWithNothingQueued) {
  LogCapture log;
  auto hub_sends = [&] {
    return hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send'").Int64(0);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string words;  // empty: served
  };
  const std::vector<Case> cases = {
      {"served", [] {}, ""},
      {"no sign-in at the hub",
       [&] {
         auto us = hub_->us();
         std::lock_guard lk(us->mu);
         us->creds.erase(account_);
       },
       "this sync server has no sign-in for me@example.com, so it cannot change its mail"},
      {"withdrawn by one of the user's devices", [&] { hub_->engine().StopAccount(hub_->user(), kMe); },
       "me@example.com was removed from this sync server on one of your devices, so the sync server no longer "
       "changes its mail"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    const int64_t before = hub_sends();
    const std::string tag = std::to_string(++n);
    db::StructuredSend s;
    s.Kind = "new";
    s.AccountEmail = kMe;
    s.To = {"bob@example.org"};
    s.Subject = "Plans " + tag;
    s.BodyPlain = "See you";
    const std::string raw_id = "<raw-" + tag + "@kestiva>";
    const std::string raw = "From: " + std::string(kMe) + "\r\nTo: bob@example.org\r\nSubject: Raw " + tag +
                            "\r\nMessage-ID: " + raw_id + "\r\n\r\nHello\r\n";
    const Error roads[] = {
        route_->SendStructuredViaServer(Context::Background(), desk_.account, "<new-" + tag + "@kestiva>", s),
        route_->SendRawViaServer(desk_.account, {"bob@example.org"}, raw, raw_id, "Sent", std::nullopt),
    };
    for (const Error& err : roads) {
      if (k.words.empty()) {
        EXPECT_FALSE(err) << err.Message();
        continue;
      }
      // Read here as a send that waits for a sign-in, in the hub's words.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "sync server returned 410: " + k.words);
      EXPECT_TRUE(Is(err, operations::errWaitingForSignIn)) << err.Message();
    }
    EXPECT_EQ(hub_sends(), before + (k.words.empty() ? 2 : 0)) << log.Text();
  }
  EXPECT_EQ(Posts(log.Text(), R"(mail/send refused: )"), 2) << log.Text();
  EXPECT_EQ(Posts(log.Text(), R"(mail/send-raw refused: )"), 2) << log.Text();
}

// The desktop's side of those refusals: each send waits here for a sign-in,
// in words that say why, with no attempt spent and nothing queued at the
// hub (an upload the hub let go is the other 410, which a retry mends).
// Once this computer learns of the removal the sends keep waiting rather
// than failing for want of a sign-in; signed in here, each goes from this
// computer to the mail server once.
TEST_F(CloudTriageRoundTrip, SendsTheHubNoLongerServesWaitForASignInHereAndGoOnceAfterIt) {
  LogCapture log;
  {
    operations::ServiceOptions o;
    o.DB = desk_.db;
    o.Files = operations::Outbox::InDir(desk_.dir.path());
    o.CrossDevice = route_.get();
    // This computer's own sign-in, once it has one.
    o.Providers = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      mailprovider::imap::Config cfg;
      cfg.email = kMe;
      cfg.password = "secret";
      cfg.host = "127.0.0.1";
      cfg.port = servers_->dovecot->imaps_port();
      cfg.imapOptions.ca_file = servers_->dovecot->ca_file();
      cfg.smtpHost = "127.0.0.1";
      cfg.smtpPort = servers_->smtp->port();
      return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(std::move(cfg)));
    };
    ops_ = std::make_shared<operations::OperationsService>(std::move(o));
  }
  auto composer = Composer();
  StartDesktopDrainer();
  const size_t delivered_before = smtp_->Received().size();
  auto send_row = [&](const std::string& mid) {
    return desk_.One("SELECT state || ' ' || attempts || ' ' || waiting_server FROM operations WHERE kind = 'send' "
                     "AND rfc_message_id = ?",
                     {mid});
  };
  auto send_words = [&](const std::string& mid) {
    auto states = composer->SendStates({mid});
    EXPECT_OK(states);
    return states && states->size() == 1 ? (*states)[0].State + ": " + (*states)[0].Message : std::string();
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string hub_words, shown;
  };
  const Case cases[] = {
      {"no sign-in at the hub",
       [&] {
         auto us = hub_->us();
         std::lock_guard lk(us->mu);
         us->creds.erase(account_);
       },
       "this sync server has no sign-in for me@example.com",
       "sending: Waiting: your sync server has no sign-in for this account, so it cannot send this message yet. It "
       "is sent once the sync server has one: sign in to the account again on the device that added it."},
      {"withdrawn by one of the user's devices", [&] { hub_->engine().StopAccount(hub_->user(), kMe); },
       "me@example.com was removed from this sync server on one of your devices",
       "sending: Waiting: this account was removed from your sync server on another device. Sign in to it on this "
       "computer, and Kestiva sends this message itself."},
  };
  std::vector<std::string> mids;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.make();
    send::SendComposeRequest req;
    req.AccountID = desk_.account;
    req.Subject = std::string("Plans, ") + k.name;
    req.To = {"bob@example.org"};
    req.Body = "See you at six.";
    ASSERT_OK(composer->SendCompose(&req));
    const std::string mid = desk_.One("SELECT rfc_message_id FROM operations WHERE kind = 'send' ORDER BY rowid DESC");
    mids.push_back(mid);
    drainer_->Wake();
    ASSERT_TRUE(Eventually([&] { return send_row(mid) == "pending 0 3"; })) << send_row(mid) << "\n" << log.Text();
    const std::string stored =
        desk_.One("SELECT last_error FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {mid});
    EXPECT_NE(stored.find("sync server returned 410: " + k.hub_words), std::string::npos) << stored;
    EXPECT_EQ(send_words(mid), k.shown);
  }
  EXPECT_EQ(HubOps("send"), 0);

  // This computer hears that the account was removed from the sync server:
  // what it keeps waits for the sign-in here, and fails for want of none.
  ASSERT_OK(
      desk_.db->Exec("UPDATE accounts SET auth_method = 'cloud', cloud_mode = 0, is_active = 0 WHERE id = ?",
                     {desk_.account}));
  const int before_look = settled_.load();
  drainer_->BringForwardWaiting(desk_.account);
  ASSERT_TRUE(Eventually([&] { return settled_.load() >= before_look + 2; })) << log.Text();
  for (const std::string& mid : mids) {
    EXPECT_EQ(send_row(mid), "pending 0 3");
    EXPECT_EQ(send_words(mid), cases[1].shown);
  }
  EXPECT_EQ(smtp_->Received().size(), delivered_before);

  // Signed in here: both go from this computer, once each.
  ASSERT_OK(db::AdoptOwnSignIn(*desk_.db, desk_.account, "password"));
  drainer_->RequeueAfterSignIn(desk_.account);
  ASSERT_TRUE(Eventually([&] { return send_row(mids[0]) == "confirmed 0 0" && send_row(mids[1]) == "confirmed 0 0"; }))
      << send_row(mids[0]) << ", " << send_row(mids[1]) << "\n" << log.Text();
  ASSERT_TRUE(smtp_->WaitForMessages(delivered_before + 2, 30s)) << log.Text();
  const auto mails = smtp_->Received();
  EXPECT_EQ(mails.size(), delivered_before + 2);
  for (const std::string& mid : mids) {
    const std::string header = "Message-ID: <" + mid + ">";
    EXPECT_EQ(std::count_if(mails.begin(), mails.end(),
                            [&](const auto& m) { return m.data.find(header) != std::string::npos; }),
              1)
        << header;
  }
  EXPECT_EQ(HubOps("send"), 0);
}

TEST_F(CloudTriageRoundTrip, WhatASendCannotCarryIsRefusedBeforeTheHubIsAsked) {
  const std::string big = desk_.dir.path() + "/big.bin";
  {
    std::ofstream f(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), 26 << 20), 0);
  struct Case {
    const char* name;
    std::string path;
    bool keyed;
    std::string want;  // the start of the error
    bool final;        // failed at once rather than retried
  };
  const Case cases[] = {
      {"a file over the hub's limit", big, true, "send-structured: upload \"big.bin\": attachment \"big.bin\" is too large", true},
      {"a file that is no longer there", desk_.dir.path() + "/moved.pdf", true,
       "send-structured: upload \"moved.pdf\": read attachment: the file", false},
      {"a device without the data key", big, false, "send-structured: upload \"big.bin\": no data key on this device", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    desk_.host->data_key = c.keyed ? std::optional<std::string>(kDataKey) : std::nullopt;
    db::StructuredSend s;
    s.Kind = "new";
    s.AccountEmail = kMe;
    s.To = {"bob@example.org"};
    s.Subject = "Files";
    s.Attachments = {{c.path, "", "", std::filesystem::path(c.path).filename().string(), "", false}};
    Error err = route_->SendStructuredViaServer(Context::Background(), desk_.account, "<files@kestiva>", s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    EXPECT_EQ(operations::terminalOpError(err), c.final) << err.Message();
  }
  EXPECT_EQ(hub_->UserDB().QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send'").Int64(0), 0);
}

}  // namespace
}  // namespace kestiva::services::cloudroute
