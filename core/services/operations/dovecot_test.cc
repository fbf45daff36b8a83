// The queue against a real Dovecot: read, move and delete reach the server
// through the drainer, also when the first attempts cannot connect; a flag
// change that runs before its message's queued move reaches the message
// where the server still has it; a move whose new slot is held by a stale
// local copy takes the slot; a drainer process killed mid-drain loses no
// operation and repeats none that completed; a send whose process died
// while it was handed over is never sent again on its own; and changes of
// an account removed from the sync server wait for a sign-in here and for
// the matching with the server's copies, and then go.
#include "testing/dovecot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/db/messages/cloud_copies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/operations/fixture_test.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/services/sync/folders/folders.h"
#include "core/smtp/smtp_client.h"
#include "testing/process.h"
#include "testing/smtp_server.h"
#include "testing/tcp_proxy.h"

namespace kestiva::services::operations {
namespace {

using namespace std::chrono_literals;
using kestiva::testing::Dovecot;
using kestiva::testing::Process;
using kestiva::testing::TcpProxy;
using testing::Eventually;

std::string Message(const std::string& subject, const std::string& message_id) {
  return "From: Ann Example <ann@example.com>\r\nTo: someone@example.com\r\nSubject: " + subject +
         "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello.\r\n";
}

class QueueDovecotTest : public testing::QueueTest {
 protected:
  static void SetUpTestSuite() {
    server_.Start({"carol", "dave", "erin", "frank", "gina", "hana", "hank", "ivy", "jo", "kim", "lena", "mia", "nils",
                   "olga"});
  }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    auto proxy = TcpProxy::Start("127.0.0.1", server_->imaps_port());
    ASSERT_TRUE(proxy) << proxy.error().Message();
    proxy_ = std::move(*proxy);
    testing::QueueTest::SetUp();
  }
  void TearDown() override {
    testing::QueueTest::TearDown();
    smtp::SetTLSConfigFor(nullptr);
  }
  void Configure(ServiceOptions& o) override {
    o.FolderRenumbered = [this](int64_t) { ++renumbered_; };
    o.Providers = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      mailprovider::imap::Config cfg = Config(proxy_->port());
      if (smtp_) {
        cfg.smtpHost = "127.0.0.1";
        cfg.smtpPort = smtp_->port();
      }
      return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(cfg));
    };
  }
  // An SMTP server for user_ that this process sends through.
  void StartSmtp(kestiva::testing::SmtpServerOptions so = {}) {
    so.user = user_;
    so.password = sync::testing::SuiteDovecot::kPassword;
    auto s = kestiva::testing::SmtpServer::Start(so);
    ASSERT_TRUE(s) << s.error().Message();
    smtp_ = std::move(*s);
    smtp::SetTLSConfigFor([ca = smtp_->ca_file()](const std::string& host) { return smtp::TLSConfig{host, ca}; });
  }
  mailprovider::imap::Config Config(uint16_t port) { return server_.Imap(user_, port); }
  // A connected provider straight to the server, for looking.
  std::shared_ptr<mailprovider::imap::Provider> Look() {
    auto p = std::make_shared<mailprovider::imap::Provider>(Config(server_->imaps_port()));
    EXPECT_OK(p->Connect(Context()));
    return p;
  }
  std::vector<std::string> IDs(const std::string& folder) {
    auto ids = Look()->ListAllMessageIDs(Context(), folder);
    EXPECT_OK(ids);
    return ids ? *ids : std::vector<std::string>{};
  }
  // Appends the messages to INBOX and stores their rows; returns the
  // provider ids by local id.
  std::map<std::string, std::string> Seed(const std::vector<std::string>& ids) {
    for (const auto& id : ids) EXPECT_OK(server_->Append(user_, "INBOX", Message("Subject " + id, id + "@x")));
    std::vector<std::string> pids = IDs("INBOX");
    EXPECT_EQ(pids.size(), ids.size());
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < ids.size() && i < pids.size(); ++i) {
      // Appended in order, so UIDs rise in the same order.
      AddEmail(ids[i], a1_, inbox_, parseUIDFromProviderID(pids[i]), ids[i] + "@x");
      EXPECT_OK(db().Exec("UPDATE emails SET provider_message_id = ? WHERE id = ?", {pids[i], ids[i]}));
      out[ids[i]] = pids[i];
    }
    return out;
  }
  std::string Queue(const std::string& email_id, const std::string& kind, const std::string& payload,
                    const std::string& provider_id, const std::string& rfc_message_id = "") {
    db::Operation op;
    op.EmailID = email_id;
    op.AccountID = a1_;
    op.Kind = kind;
    op.Payload = payload;
    op.SourceRemote = "INBOX";
    op.ProviderMsgID = provider_id;
    op.RFCMessageID = rfc_message_id;
    auto stored = db::AppendOperation(db(), op);
    EXPECT_OK(stored);
    return stored ? stored->ID : "";
  }

  static inline ::kestiva::services::sync::testing::SuiteDovecot server_;
  std::unique_ptr<TcpProxy> proxy_;
  std::unique_ptr<kestiva::testing::SmtpServer> smtp_;
  std::string user_ = "carol";
  std::atomic<int> renumbered_{0};
};

TEST_F(QueueDovecotTest, ReadMoveAndDeleteReachTheServerThroughRetries) {
  auto pids = Seed({"r1", "m2", "d3"});
  ASSERT_OK(svc_->enqueueFlagOp("r1", "seen", true));
  std::string move = Queue("m2", db::kOpMove, db::MovePayloadJSON("archive", true), pids["m2"]);
  std::string del = Queue("d3", db::kOpDelete, "{}", pids["d3"]);
  db::Row r = db().QueryRow("SELECT id FROM operations WHERE email_id = 'r1'");
  ASSERT_TRUE(r.ok());
  std::string read = r.Text(0);

  // The server cannot be reached at first (a front before it closes every
  // connection): the operations wait 5 s for it, together, spending no
  // attempt.
  proxy_->SetMode(TcpProxy::Mode::kCut);
  StartDrainer();
  for (const auto& id : {read, move, del}) {
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "pending" && Op(id).WaitingServer == db::kWaitsForMailServer; }))
        << id << State(id);
    EXPECT_EQ(Attempts(id), 0);
    EXPECT_EQ(GateMs(id), 5000);
  }
  proxy_->SetMode(TcpProxy::Mode::kPass);
  clock_.Advance(5s);
  for (const auto& id : {read, move, del}) {
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; })) << id << " " << Field(id, "last_error");
  }

  auto look = Look();
  EXPECT_EQ(IDs("INBOX"), std::vector<std::string>{pids["r1"]}) << "moved and deleted messages left INBOX";
  EXPECT_EQ(IDs("Archive").size(), 1u);
  auto flags = look->FetchFlags(Context(), "INBOX", {pids["r1"]});
  ASSERT_OK(flags);
  EXPECT_TRUE((*flags)[pids["r1"]].IsRead);
  EXPECT_EQ(Col("m2", "folder_id"), std::to_string(archive_)) << "the server's new location is stored";
}

// Archived here (the row is filed at once), and the folder it was in
// deleted or renamed on the server before the move reaches it.
TEST_F(QueueDovecotTest, AMoveOutOfAFolderGoneFromTheServerFailsForGoodUnlessTheFolderWasRenamed) {
  user_ = "ivy";
  struct Case {
    const char* folder;
    const char* renamed_to;  // "" when deleted
    std::string email, op;
    int64_t folder_id = 0;
  };
  Case cases[] = {{"Lists", "", "l1", ""}, {"Projects", "Projects 2026", "p1", ""}};
  AddEmail("filed", a1_, archive_, 7, "filed@x");
  for (Case& c : cases) {
    ASSERT_TRUE(server_->Doveadm({"mailbox", "create", "-u", user_, c.folder}));
    ASSERT_OK(server_->Append(user_, c.folder, Message(std::string("In ") + c.folder, c.email + "@x")));
    c.folder_id = AddFolder(a1_, c.folder, "custom");
    const std::vector<std::string> pids = IDs(c.folder);
    ASSERT_EQ(pids.size(), 1u);
    AddEmail(c.email, a1_, c.folder_id, parseUIDFromProviderID(pids[0]) + 100, c.email + "@x");
    ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = ? WHERE id = ?", {pids[0], c.email}));
    ASSERT_OK(db::MoveEmailLocal(db(), c.email, archive_, "Archive"));
    db::Operation op;
    op.EmailID = c.email;
    op.AccountID = a1_;
    op.Kind = db::kOpMove;
    op.Payload = db::MovePayloadJSON("archive", true);
    op.SourceRemote = c.folder;
    op.ProviderMsgID = pids[0];
    auto queued = db::AppendOperation(db(), op);
    ASSERT_OK(queued);
    c.op = queued->ID;
    if (*c.renamed_to) {
      ASSERT_TRUE(server_->Doveadm({"mailbox", "rename", "-u", user_, c.folder, c.renamed_to}));
    } else {
      ASSERT_TRUE(server_->Doveadm({"mailbox", "delete", "-u", user_, c.folder}));
    }
  }

  StartDrainer();
  const Case& gone = cases[0];
  const Case& renamed = cases[1];
  // Renamed: the move goes from the folder's new name.
  ASSERT_TRUE(WaitUntil([&] { return State(renamed.op) == "confirmed"; }))
      << State(renamed.op) << " " << Field(renamed.op, "last_error");
  EXPECT_TRUE(IDs(renamed.renamed_to).empty()) << "the message stayed in the renamed folder";
  EXPECT_EQ(Col(renamed.email, "folder_id"), std::to_string(archive_));
  // Deleted: the operation is marked failed first, and the row put back
  // right after.
  ASSERT_TRUE(WaitUntil([&] {
    return State(gone.op) == "failed" && Col(gone.email, "folder_id") == std::to_string(gone.folder_id);
  })) << State(gone.op) << " " << Field(gone.op, "last_error") << " in folder " << Col(gone.email, "folder_id");
  EXPECT_EQ(Attempts(gone.op), 1) << "not retried as a passing error";
  // The archive it was going to keeps what it holds.
  EXPECT_EQ(Col("filed", "folder_id"), std::to_string(archive_));
  EXPECT_EQ(IDs("Archive").size(), 1u) << "only the renamed folder's message reached Archive";
  clock_.Advance(1s);
  auto failed = events_.WaitFor("operations:failed", [](const Json&) { return true; });
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->payload.dump().find("the folder it was in is no longer on the mail server"), std::string::npos)
      << failed->payload.dump();
}

// Read, then archive, before the drainer ran: the row already shows the
// archive folder, but the server copy is still in INBOX under the id the
// row holds. The archive has its own message at that same UID, which must
// not be the one marked.
TEST_F(QueueDovecotTest, FlagBeforeItsQueuedMoveReachesTheMessageInTheMovesSource) {
  user_ = "erin";
  ASSERT_OK(server_->Append(user_, "Archive", Message("Already archived", "old@x")));
  auto pids = Seed({"y"});
  std::string archived = IDs("Archive").at(0);
  ASSERT_EQ(parseUIDFromProviderID(archived), parseUIDFromProviderID(pids["y"])) << "the hazard needs equal UIDs";

  ASSERT_OK(svc_->enqueueFlagOp("y", "seen", true));
  std::string move = Queue("y", db::kOpMove, db::MovePayloadJSON("archive", true), pids["y"]);
  ASSERT_OK(db::MoveEmailLocal(db(), "y", archive_, "Archive"));
  db::Row r = db().QueryRow("SELECT id FROM operations WHERE email_id = 'y' AND kind = 'set_flag'");
  ASSERT_TRUE(r.ok());
  Context ctx = WithClock(Context(), clock_);
  ASSERT_OK(svc_->runFlagOp(ctx, Op(r.Text(0))));

  auto look = Look();
  auto in_inbox = look->FetchFlags(Context(), "INBOX", {pids["y"]});
  ASSERT_OK(in_inbox);
  EXPECT_TRUE((*in_inbox)[pids["y"]].IsRead) << "marked where the server has it";
  auto other = look->FetchFlags(Context(), "Archive", {archived});
  ASSERT_OK(other);
  EXPECT_FALSE((*other)[archived].IsRead) << "another message at the same UID was marked";

  // The move then lands and the mark travels with the message.
  ASSERT_OK(svc_->runMoveOp(ctx, Op(move)));
  ASSERT_OK(db::MarkOperationConfirmed(db(), move, 0));
  std::string moved = Col("y", "provider_message_id");
  auto after = look->FetchFlags(Context(), "Archive", {moved, archived});
  ASSERT_OK(after);
  EXPECT_TRUE((*after)[moved].IsRead);
  EXPECT_FALSE((*after)[archived].IsRead);
}

// Changes of an account this computer had only from the sync server, made
// before another device removed the account there: they wait for a sign-in
// here, then for their message to be matched with its copy on the server,
// and then go from that copy, with no attempt spent, nothing dropped and
// nothing undone on the way.
TEST_F(QueueDovecotTest, ChangesOfAnAccountRemovedFromTheSyncServerWaitForTheSignInAndGoFromTheServersCopy) {
  user_ = "jo";
  ASSERT_OK(server_->Append(user_, "INBOX", Message("Plans", "plans@x")));
  ASSERT_OK(server_->Append(user_, "INBOX", Message("Notes", "notes@x")));
  // As the sync server gave them, the first archived here, the second
  // flagged, while the account was on the sync server.
  AddEmail("p", a1_, archive_, -1, "plans@x");
  AddEmail("n", a1_, inbox_, -2, "notes@x");
  ASSERT_OK(db().Exec("UPDATE emails SET is_important = 1 WHERE id = 'n'"));
  ASSERT_OK(db().Exec("UPDATE accounts SET auth_method = 'cloud', cloud_mode = 0, is_active = 0 WHERE id = ?", {a1_}));
  const std::string move = Queue("p", db::kOpMove, db::MovePayloadJSON("archive", false), "");
  const std::string flag = Queue("n", db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true), "");
  const auto states = [&] {
    return Field(move, "state") + " " + Field(move, "attempts") + " " + Field(move, "waiting_server") + ", " +
           Field(flag, "state") + " " + Field(flag, "attempts") + " " + Field(flag, "waiting_server");
  };
  StartDrainer();
  ASSERT_TRUE(Eventually([&] { return states() == "pending 0 3, pending 0 3"; })) << states();
  auto waiting = svc_->WaitingOperations();
  ASSERT_OK(waiting);
  ASSERT_EQ(waiting->size(), 2u);
  for (const auto& w : *waiting) {
    EXPECT_EQ(w.WaitsFor, "signin");
    EXPECT_NE(w.Summary.find("Waiting: this account was removed from your sync server"), std::string::npos);
  }

  // Signed in here: they wait for the matching, which gives them the
  // server's copies.
  ASSERT_OK(db::AdoptOwnSignIn(db(), a1_, "password"));
  drainer_->RequeueAfterSignIn(a1_);
  ASSERT_TRUE(Eventually([&] {
    return states() == "pending 0 0, pending 0 0" &&
           Field(move, "last_error").find(errWaitingForMatch.Message()) != std::string::npos;
  })) << states() << " " << Field(move, "last_error");
  EXPECT_EQ(IDs("Archive").size(), 0u);
  sync::folders::Env env;
  env.db = db_;
  sync::folders::FolderSync folders(sync::folders::WithDefaults(env));
  auto account = db::GetAccount(db(), a1_);
  ASSERT_OK(account);
  ASSERT_OK(folders.matchSyncServerCopies(Context(), Look(), *account));
  drainer_->BringForwardWaiting(a1_);

  ASSERT_TRUE(Eventually([&] { return IDs("Archive").size() == 1u && states() == "confirmed 0 0, confirmed 0 0"; }))
      << states() << " " << Field(move, "last_error");
  auto flags = Look()->FetchFlags(Context(), "INBOX", IDs("INBOX"));
  ASSERT_OK(flags);
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_TRUE(flags->begin()->second.IsFlagged);
  EXPECT_EQ(Col("p", "folder_id"), std::to_string(archive_));
  EXPECT_EQ(Col("p", "provider_message_id"), IDs("Archive").at(0));
  EXPECT_EQ(Col("n", "is_important"), "1");
}

// The server refuses every sign-in (the password was changed there) while
// the user archives, flags and marks read. The changes wait for the
// sign-in: pending, no attempt spent, listed as waiting for it in words,
// said once (no failure, nothing new at the next refusal), and each wait
// ends with one try of the sign-in, not one per change. Once the server
// takes the password again, any sign-in of the account brings them all
// forward and each lands once.
TEST_F(QueueDovecotTest, ChangesMadeWhileThePasswordIsRefusedWaitForTheSignInAndLandOnceAnySignInGoes) {
  enum class Road { kSession, kSentCopy, kUser, kOwnTry };
  const struct {
    const char* name;
    const char* user;
    Road road;
  } cases[] = {
      {"the account's session connected", "lena", Road::kSession},
      {"a Sent copy signed in", "mia", Road::kSentCopy},
      {"the user signed in again", "nils", Road::kUser},
      {"the waiting change's own next try", "olga", Road::kOwnTry},
  };
  auto told = std::make_shared<std::atomic<int>>(0);
  ServiceOptions o = svc_->options();
  o.SignedIn = [told, a1 = a1_](int64_t account_id) {
    if (account_id == a1) ++*told;
  };
  svc_ = std::make_shared<OperationsService>(o);
  svc_->SetEvents(&events_);
  StartDrainer();
  const auto long_wait = [](const std::function<bool()>& cond) { return Eventually(cond, 120s); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user_ = c.user;
    const std::string a = user_ + "-a", f = user_ + "-f", r = user_ + "-r";
    auto pids = Seed({a, f, r});
    ASSERT_OK(server_->SetPassword(user_, "changed-elsewhere"));
    events_.Clear();
    told->store(0);
    const std::vector<std::string> ids = {Queue(a, db::kOpMove, db::MovePayloadJSON("archive", true), pids[a]),
                                          Queue(f, db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true), pids[f]),
                                          Queue(r, db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true), pids[r])};
    drainer_->Wake();
    const auto all_wait = [&] {
      for (const auto& id : ids) {
        if (State(id) != "pending" || Op(id).WaitingServer != db::kWaitsForSignIn) return false;
      }
      return true;
    };
    const auto claims = [&] {
      int64_t n = 0;
      for (const auto& id : ids) n += Op(id).Claims;
      return n;
    };
    ASSERT_TRUE(long_wait([&] { return all_wait() && claims() >= 1; })) << State(ids[0]) << " " << Field(ids[0], "last_error");
    for (const auto& id : ids) EXPECT_EQ(Attempts(id), 0) << Field(id, "last_error");
    auto waiting = svc_->WaitingOperations();
    ASSERT_OK(waiting);
    ASSERT_EQ(waiting->size(), ids.size());
    for (const auto& w : *waiting) {
      EXPECT_EQ(w.WaitsFor, "signin");
      EXPECT_EQ(w.Summary,
                "Waiting for the sign-in \xE2\x80\x94 your mail server refused this account's password. It's made "
                "as soon as the server takes it again; if the password changed, sign in again with the new one.");
    }
    const auto waiting_said = [&] {
      size_t n = 0;
      for (const auto& e : events_.Named("operations:changed")) n += e.payload.contains("waiting");
      return n;
    };
    const size_t said = waiting_said();
    EXPECT_GE(said, 1u);

    // The wait's end: one of them tries the sign-in, and is refused again.
    const int64_t before = claims();
    clock_.Advance(kSignInWait);
    ASSERT_TRUE(long_wait([&] { return claims() > before && all_wait(); }));
    EXPECT_EQ(claims(), before + 1) << "one sign-in per wait, not one per change";
    EXPECT_EQ(waiting_said(), said) << "said once";
    EXPECT_TRUE(events_.Named("operations:failed").empty());

    // The server takes the password again, and the account signs in.
    ASSERT_OK(server_->SetPassword(user_, sync::testing::SuiteDovecot::kPassword));
    switch (c.road) {
      case Road::kSession: drainer_->RequeueAfterSignIn(a1_, db::SignedInBy::kIncoming); break;
      case Road::kUser: drainer_->RequeueAfterSignIn(a1_); break;
      case Road::kOwnTry: clock_.Advance(kSignInWait); break;
      case Road::kSentCopy: {
        const std::string msgid = user_ + "-sent@x";
        AddEmail("local-" + msgid, a1_, sent_, db::PlaceholderUID(msgid), msgid);
        ASSERT_OK(svc_->Files().saveOutboxRaw("ref-" + msgid, Message("Sent by " + user_, msgid)));
        Queue(msgid + ":sent", db::kOpAppendSent, db::AppendSentPayloadJSON("Sent", "ref-" + msgid), "", msgid);
        drainer_->Wake();
        break;
      }
    }
    ASSERT_TRUE(long_wait([&] {
      for (const auto& id : ids) {
        if (State(id) != "confirmed") return false;
      }
      return true;
    })) << State(ids[0]) << " " << Field(ids[0], "last_error");
    for (const auto& id : ids) EXPECT_EQ(Attempts(id), 0);
    EXPECT_EQ(IDs("Archive").size(), 1u);
    EXPECT_EQ(IDs("INBOX").size(), 2u);
    auto flags = Look()->FetchFlags(Context(), "INBOX", {pids[f], pids[r]});
    ASSERT_OK(flags);
    EXPECT_TRUE((*flags)[pids[f]].IsFlagged);
    EXPECT_FALSE((*flags)[pids[f]].IsRead);
    EXPECT_TRUE((*flags)[pids[r]].IsRead);
    // A session parked after the refusals would sign in again now.
    EXPECT_GT(told->load(), 0);
    EXPECT_TRUE(events_.Named("operations:failed").empty());
    // The next user's mailbox numbers its messages from 1 again.
    ASSERT_OK(db().Exec("DELETE FROM emails WHERE account_id = ?", {a1_}));
  }
}

// Mail the sync server gave, of an account signed in to here since. A
// change read from its row before the matching gave the row its address
// and queued after (its write waited behind the matching's), and changes
// made on rows that the sync server's mirror replaced by new copies before
// the sign-in, each reach their message on the mail server once: none is
// taken for moot while its message is there.
TEST_F(QueueDovecotTest, ChangesOfRowsTheMatchingOrTheMirrorReplacedReachTheirMessageOnTheServer) {
  user_ = "kim";
  for (const char* id : {"stale@x", "flag@x", "move@x"}) ASSERT_OK(server_->Append(user_, "INBOX", Message(id, id)));
  AddEmail("stale", a1_, inbox_, -1, "stale@x");
  AddEmail("flag-old", a1_, inbox_, -2, "flag@x");
  AddEmail("move-old", a1_, inbox_, -3, "move@x");
  ASSERT_OK(db().Exec("UPDATE accounts SET auth_method = 'cloud', cloud_mode = 0, is_active = 0 WHERE id = ?", {a1_}));
  // Made while the account was on the sync server; the mirror then stored
  // each message anew (the hub's feed told of a move of it), and the old
  // copies went.
  const std::string flag = Queue("flag-old", db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true), "", "flag@x");
  const std::string move = Queue("move-old", db::kOpMove, db::MovePayloadJSON("archive", true), "", "move@x");
  ASSERT_OK(db::MoveEmailLocal(db(), "move-old", archive_, "Archive"));
  for (const char* old : {"flag-old", "move-old"}) {
    ASSERT_OK(db().WriteTx(Context::Background(), db::WritePriority::kForeground, [&](db::Tx& tx) -> Error {
      auto gone = db::RemoveMirroredCopyTx(tx, old, "", clock_.Now());
      return gone ? Error() : gone.error();
    }));
  }
  AddEmail("flag-new", a1_, inbox_, -4, "flag@x");
  AddEmail("move-new", a1_, inbox_, -5, "move@x");
  ASSERT_OK(db::AdoptOwnSignIn(db(), a1_, "password"));

  // The archive read its row before the matching wrote.
  auto read = db::GetEmail(db(), "stale");
  ASSERT_OK(read);
  ASSERT_EQ(read->ProviderMessageID, "");
  sync::folders::Env env;
  env.db = db_;
  sync::folders::FolderSync folders(sync::folders::WithDefaults(env));
  auto account = db::GetAccount(db(), a1_);
  ASSERT_OK(account);
  ASSERT_OK(folders.matchSyncServerCopies(Context(), Look(), *account));
  const std::string stale =
      Queue("stale", db::kOpMove, db::MovePayloadJSON("archive", true), read->ProviderMessageID, "stale@x");
  ASSERT_OK(db::MoveEmailLocal(db(), "stale", archive_, "Archive"));

  StartDrainer();
  const auto states = [&] {
    return State(stale) + " " + State(flag) + " " + State(move) + ", archive " + std::to_string(IDs("Archive").size()) +
           ", inbox " + std::to_string(IDs("INBOX").size());
  };
  ASSERT_TRUE(Eventually([&] { return states() == "confirmed confirmed confirmed, archive 2, inbox 1"; }))
      << states() << "; " << Field(stale, "last_error") << "; " << Field(move, "last_error");
  auto flags = Look()->FetchFlags(Context(), "INBOX", IDs("INBOX"));
  ASSERT_OK(flags);
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_TRUE(flags->begin()->second.IsFlagged) << "the flag reached the message's copy";
  EXPECT_EQ(Field(flag, "email_id"), "flag-new");
  EXPECT_EQ(Col("flag-new", "is_important"), "1");
  // Each row where its message is, with the server's address.
  const std::vector<std::string> archived = IDs("Archive");
  for (const char* row : {"stale", "move-new"}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Col(row, "folder_id"), std::to_string(archive_));
    EXPECT_NE(std::find(archived.begin(), archived.end(), Col(row, "provider_message_id")), archived.end());
  }
}

// A row fetched from the archive before the move's answer was recorded
// holds the slot the server gave the moved message. Without a Message-ID
// the store cannot tell it is the same message; the server can.
TEST_F(QueueDovecotTest, MoveTakesItsNewSlotFromAStaleCopyOfTheMessage) {
  user_ = "frank";
  ASSERT_OK(server_->Append(user_, "INBOX", "From: a@example.com\r\nSubject: no id\r\n\r\nHello.\r\n"));
  std::string pid = IDs("INBOX").at(0);
  auto state = Look()->FolderState(Context(), "Archive");
  ASSERT_OK(state);
  std::string next = state->NextCursor;  // "<validity>:<uidnext>": where the move will land
  AddEmail("z", a1_, inbox_, parseUIDFromProviderID(pid), "");
  AddEmail("z-copy", a1_, archive_, parseUIDFromProviderID(next), "");
  ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = ? WHERE id = 'z'", {pid}));
  ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = ? WHERE id = 'z-copy'", {next}));

  std::string move = Queue("z", db::kOpMove, db::MovePayloadJSON("archive", true), pid);
  ASSERT_OK(svc_->runMoveOp(WithClock(Context(), clock_), Op(move)));

  EXPECT_EQ(IDs("Archive"), std::vector<std::string>{next});
  EXPECT_EQ(Col("z", "folder_id"), std::to_string(archive_));
  EXPECT_EQ(Col("z", "provider_message_id"), next) << "the moved row knows where the server put it";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE id = 'z-copy'"), 0) << "the stale copy gave way";
}

// An archive, a read mark and a delete queued before INBOX was rebuilt
// under a new UIDVALIDITY run before the folder was listed again: the UIDs
// they hold now name other messages, and each still reaches its own.
TEST_F(QueueDovecotTest, QueuedChangesOfARenumberedFolderReachTheirOwnMessages) {
  user_ = "hana";
  auto pids = Seed({"a", "b", "c", "d"});
  std::string move = Queue("a", db::kOpMove, db::MovePayloadJSON("archive", true), pids["a"]);
  ASSERT_OK(db::MoveEmailLocal(db(), "a", archive_, "Archive"));
  ASSERT_OK(svc_->enqueueFlagOp("b", "seen", true));
  db::Row r = db().QueryRow("SELECT id FROM operations WHERE email_id = 'b'");
  ASSERT_TRUE(r.ok());
  std::string read = r.Text(0);
  std::string del = Queue("c", db::kOpDelete, "{}", pids["c"]);
  ASSERT_OK(server_->Renumber(user_, "INBOX", Dovecot::Renumbering::kNewUIDValidity));

  Context ctx = WithClock(Context(), clock_);
  ASSERT_OK(svc_->runMoveOp(ctx, Op(move)));
  ASSERT_OK(svc_->runFlagOp(ctx, Op(read)));
  ASSERT_OK(svc_->runDeleteOp(ctx, Op(del)));
  EXPECT_GE(renumbered_.load(), 3) << "each asked for the folder to be listed again";

  auto ids_in = [&](const std::string& mailbox, const std::string& query) {
    auto out = server_->Doveadm({"fetch", "-u", user_, "hdr.message-id", "mailbox", mailbox, query});
    EXPECT_OK(out);
    return out ? *out : std::string();
  };
  EXPECT_EQ(ids_in("Archive", "all"), "hdr.message-id: <a@x>\n");
  std::string inbox = ids_in("INBOX", "all");
  EXPECT_EQ(inbox.find("<a@x>"), std::string::npos) << inbox;
  EXPECT_EQ(inbox.find("<c@x>"), std::string::npos) << inbox;
  EXPECT_NE(inbox.find("<d@x>"), std::string::npos) << "the message now at the old UIDs stays: " << inbox;
  EXPECT_EQ(ids_in("INBOX", "seen"), "hdr.message-id: <b@x>\n");
}

// Archived, then deleted while the archive was on its way to the server (two
// devices' changes of one message reach the hub that way): the delete was
// queued with the address the message had before either, and the archive's
// answer must neither bring the row back to the archive nor leave the
// delete aimed at a message that is no longer there.
TEST_F(QueueDovecotTest, AMoveQueuedWhileAnotherIsOnItsWayGoesFromWhereThatOnePutTheMessage) {
  user_ = "hank";
  const int64_t trash = AddFolder(a1_, "Trash", "trash");
  auto pids = Seed({"w"});
  std::string archive = Queue("w", db::kOpMove, db::MovePayloadJSON("archive", true), pids["w"]);
  ASSERT_OK(db().Exec("UPDATE operations SET state = 'inflight' WHERE id = ?", {archive}));
  ASSERT_OK(db::MoveEmailLocal(db(), "w", archive_, "Archive"));
  // As the mailbox actions queue it: from the folder the row shows.
  db::Operation op;
  op.EmailID = "w";
  op.AccountID = a1_;
  op.Kind = db::kOpMove;
  op.Payload = db::MovePayloadJSON("trash", false);
  op.SourceRemote = "Archive";
  op.ProviderMsgID = pids["w"];
  auto deleted = db::AppendOperation(db(), op);
  ASSERT_OK(deleted);
  EXPECT_EQ(Field(deleted->ID, "source_remote"), "INBOX") << "the server still has it where the archive takes it from";
  ASSERT_OK(db::MoveEmailLocal(db(), "w", trash, "Trash"));

  Context ctx = WithClock(Context(), clock_);
  ASSERT_OK(svc_->runMoveOp(ctx, Op(archive)));
  ASSERT_OK(db::MarkOperationConfirmed(db(), archive, 0));
  EXPECT_EQ(Col("w", "folder_id"), std::to_string(trash)) << "the row stays where the later change put it";
  const std::string archived_at = IDs("Archive").at(0);
  EXPECT_EQ(Field(deleted->ID, "source_remote"), "Archive");
  EXPECT_EQ(Field(deleted->ID, "provider_msgid"), archived_at);

  ASSERT_OK(svc_->runMoveOp(ctx, Op(deleted->ID)));
  EXPECT_TRUE(IDs("INBOX").empty());
  EXPECT_TRUE(IDs("Archive").empty()) << "the later change reached the server";
  ASSERT_EQ(IDs("Trash").size(), 1u);
  EXPECT_EQ(Col("w", "folder_id"), std::to_string(trash));
  EXPECT_EQ(Col("w", "provider_message_id"), IDs("Trash").at(0));
}

TEST_F(QueueDovecotTest, KilledMidDrainLosesNothingAndRepeatsNothingThatCompleted) {
  user_ = "dave";
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("k" + std::to_string(i));
  auto pids = Seed(ids);
  std::map<std::string, std::string> op_of;  // op id -> email id
  for (const auto& id : ids) op_of[Queue(id, db::kOpMove, db::MovePayloadJSON("archive", true), pids[id])] = id;

  // A slow link, so that the kill lands while moves are in flight.
  proxy_->SetDelay(15ms);
  std::string journal = dir_.path() + "/journal";
  kestiva::testing::ProcessIO io;
  io.output_file = dir_.path() + "/child.log";
  auto child = Process::Start(
      {KESTIVA_DRAIN_HELPER, dir_.path(), std::to_string(proxy_->port()), server_->ca_file(), journal, user_}, io);
  ASSERT_TRUE(child) << child.error().Message();
  ASSERT_TRUE(
      testing::Eventually([&] { return Count("SELECT COUNT(*) FROM operations WHERE state = 'confirmed'") >= 8; }, 60s))
      << kestiva::testing::ReadFileTail(dir_.path() + "/child.log");
  ::kill((*child)->pid(), SIGKILL);
  (*child)->Stop();
  int64_t confirmed_by_child = Count("SELECT COUNT(*) FROM operations WHERE state = 'confirmed'");
  std::set<std::string> done_before;
  {
    auto rows = db().Query("SELECT id FROM operations WHERE state = 'confirmed'");
    ASSERT_OK(rows);
    while (rows->Next()) done_before.insert(rows->Text(0));
  }
  EXPECT_LT(confirmed_by_child, 30) << "the kill came after the queue was empty; nothing was tested";

  // A new drainer in this process finishes the queue.
  std::mutex mu;
  std::map<std::string, int> settled_here;
  DrainerOptions opts;
  opts.on_settled = [&](const db::Operation& op, const Error&) {
    std::lock_guard lk(mu);
    ++settled_here[op.ID];
  };
  proxy_->SetDelay(0ms);
  StartDrainer(opts);
  // A row shows as confirmed a moment before its settling is reported.
  auto reported_here = [&] {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& [op, times] : settled_here) n += static_cast<size_t>(times);
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] {
    return Count("SELECT COUNT(*) FROM operations WHERE state = 'confirmed'") == 30 &&
           reported_here() >= op_of.size() - done_before.size();
  })) << Count("SELECT COUNT(*) FROM operations WHERE state = 'failed'") << " failed";

  std::map<std::string, int> settled_in_child;
  std::ifstream in(journal);
  for (std::string word, id, outcome; in >> word >> id >> outcome;) ++settled_in_child[id];
  for (const auto& [op, email] : op_of) {
    SCOPED_TRACE(op + " " + email);
    std::lock_guard lk(mu);
    if (done_before.count(op)) {
      EXPECT_LE(settled_in_child[op], 1);
      EXPECT_EQ(settled_here[op], 0) << "completed before the kill: not run again";
    } else {
      EXPECT_EQ(settled_here[op], 1) << "lost with the child: run here once";
    }
  }
  EXPECT_TRUE(IDs("INBOX").empty());
  EXPECT_EQ(IDs("Archive").size(), 30u) << "every message moved exactly once";
}

// The program dies while a send is being handed over, and starts again. A
// message whose data had all reached the SMTP server went out (the server
// keeps it, and holds its 250 until the drainer's process is killed): it is
// sent, its copy goes to Sent once (unless the server filed one itself),
// and it is never handed over again. One whose process died before that
// may or may not have gone: it is never sent again on its own, and fails
// as a send whose outcome is unknown, which the user may still retry.
TEST_F(QueueDovecotTest, ASendWhoseProcessDiedDuringTheHandOverIsNeverSentAgainOnItsOwn) {
  user_ = "gina";
  using Fault = kestiva::testing::SmtpServerOptions::Fault;
  struct Case {
    const char* name;
    Fault fault;  // how far the hand-over gets before the kill
    bool data_ended;
    bool server_filed_a_copy;  // as providers that keep Sent themselves do
  } cases[] = {{"the data ended, no copy in Sent", Fault::kHoldReplyAfterData, true, false},
               {"the data ended, the server filed a copy", Fault::kHoldReplyAfterData, true, true},
               {"killed before the data went out", Fault::kStall, false, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (drainer_) drainer_->Stop();
    drainer_.reset();
    const std::string msgid = "crash-" + std::to_string(++n) + "@kestiva.test";
    const std::string raw = Message("Sent before the crash", msgid);
    const std::string ref = "crash-" + std::to_string(n);
    db::Operation op;
    op.EmailID = msgid;
    op.AccountID = a1_;
    op.Kind = db::kOpSend;
    op.Payload = db::SendPayloadJSON(ref, {"bob@example.com"}, "Sent");
    op.RFCMessageID = msgid;
    ASSERT_OK(svc_->enqueueOutboxOp(ref, raw, op));
    db::Row row = db().QueryRow("SELECT id FROM operations WHERE email_id = ?", {msgid});
    ASSERT_TRUE(row.ok());
    const std::string id = row.Text(0);

    StartSmtp({.fault = c.fault});
    kestiva::testing::ProcessIO io;
    io.output_file = dir_.path() + "/child.log";
    auto child = Process::Start({KESTIVA_DRAIN_HELPER, dir_.path(), std::to_string(server_->imaps_port()),
                                 server_->ca_file(), dir_.path() + "/journal", user_, std::to_string(smtp_->port()),
                                 smtp_->ca_file()},
                                io);
    ASSERT_TRUE(child) << child.error().Message();
    if (c.data_ended) {
      ASSERT_TRUE(smtp_->WaitForMessages(1, std::chrono::seconds(60)))
          << kestiva::testing::ReadFileTail(dir_.path() + "/child.log");
      // What the child recorded before it could hear the server's answer.
      ASSERT_TRUE(testing::Eventually([&] { return Field(id, "data_ended") == "1"; }, 60s))
          << kestiva::testing::ReadFileTail(dir_.path() + "/child.log");
    } else {
      ASSERT_TRUE(testing::Eventually([&] { return State(id) == "inflight"; }, 60s))
          << kestiva::testing::ReadFileTail(dir_.path() + "/child.log");
    }
    ::kill((*child)->pid(), SIGKILL);
    (*child)->Stop();
    ASSERT_EQ(smtp_->Received().size(), c.data_ended ? 1u : 0u);
    if (c.data_ended) { EXPECT_EQ(smtp_->Received()[0].data, raw); }
    ASSERT_EQ(State(id), "inflight") << "the child recorded the outcome; nothing was tested";
    smtp_.reset();  // the server it was handed to is gone too
    const size_t sent_before = IDs("Sent").size();
    if (c.server_filed_a_copy) { ASSERT_OK(server_->Append(user_, "Sent", raw)); }

    // The program starts again, with a working SMTP server that counts
    // whatever reaches it.
    StartSmtp();
    StartDrainer();
    if (c.data_ended) {
      ASSERT_TRUE(testing::Eventually(
          [&] { return Count("SELECT COUNT(*) FROM operations WHERE state <> 'confirmed'") == 0; }, 60s))
          << State(id) << ": " << Field(id, "last_error");
      EXPECT_EQ(State(id), "confirmed");
      EXPECT_EQ(IDs("Sent").size(), sent_before + 1) << "filed in Sent, once";
      EXPECT_TRUE(smtp_->Received().empty()) << "handed over again";
      EXPECT_FALSE(svc_->Files().loadOutboxRaw(ref)) << "the copy is made: its file goes";
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "failed"; })) << State(id) << " " << Field(id, "last_error");
    EXPECT_EQ(Field(id, "last_error"), errSendOutcomeUnknown.Message());
    EXPECT_TRUE(smtp_->Received().empty()) << "sent again without the user";
    EXPECT_TRUE(svc_->Files().loadOutboxRaw(ref)) << "kept for the user's retry";

    // The user retries: it goes out once more, by their choice.
    ASSERT_OK(db::RequeueFailedSend(db(), msgid));
    drainer_->Wake();
    ASSERT_TRUE(WaitUntil([&] { return State(id) == "confirmed"; })) << Field(id, "last_error");
    ASSERT_TRUE(smtp_->WaitForMessages(1, std::chrono::seconds(10)));
    EXPECT_EQ(smtp_->Received().size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state <> 'confirmed'") == 0; }));
    EXPECT_EQ(IDs("Sent").size(), sent_before + 1) << "filed once";
  }
}

// The server's 250 is what makes a send sent. Whatever ends the process
// after it (a kill before the send was settled, a quit while the answer was
// on its way), the send counts as sent at the next start: its copy goes to
// Sent there, it is never failed as one whose outcome is unknown, and it
// never goes out twice.
TEST_F(QueueDovecotTest, ASendTheServerTookIsSentWhateverEndsTheProcessAfter) {
  user_ = "erin";
  enum class End { kKilledBeforeSettling, kQuitWhileTheAnswerIsOnItsWay };
  struct Case {
    const char* name;
    End end;
  } cases[] = {{"killed before it was settled", End::kKilledBeforeSettling},
               {"a quit while the server's answer was on its way", End::kQuitWhileTheAnswerIsOnItsWay}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (drainer_) drainer_->Stop();
    drainer_.reset();
    const std::string msgid = "took-" + std::to_string(++n) + "@kestiva.test";
    const std::string raw = Message("Taken by the server", msgid);
    const std::string ref = "took-" + std::to_string(n);
    db::Operation op;
    op.EmailID = msgid;
    op.AccountID = a1_;
    op.Kind = db::kOpSend;
    op.Payload = db::SendPayloadJSON(ref, {"bob@example.com"}, "Sent");
    op.RFCMessageID = msgid;
    ASSERT_OK(svc_->enqueueOutboxOp(ref, raw, op));
    const size_t sent_before = IDs("Sent").size();

    if (c.end == End::kKilledBeforeSettling) {
      StartSmtp();
      // A worker claims it and hands it over; the process ends as the
      // executor returns, before the drainer settles the row.
      auto claimed = db::ClaimNextOperationAny(db());
      ASSERT_OK(claimed);
      ASSERT_TRUE(*claimed);
      ASSERT_OK(svc_->runSendOp(Context(), **claimed));
    } else {
      StartSmtp({.fault = kestiva::testing::SmtpServerOptions::Fault::kSlowReplyAfterData});
      StartDrainer();
      drainer_->Wake();
      ASSERT_TRUE(smtp_->WaitForMessages(1, std::chrono::seconds(30)));
      EXPECT_TRUE(drainer_->Stop());
    }
    ASSERT_EQ(smtp_->Received().size(), 1u);
    const std::string id = db().QueryRow("SELECT id FROM operations WHERE email_id = ?", {msgid}).Text(0);
    EXPECT_EQ(State(id), "confirmed") << Field(id, "last_error");

    // The next start.
    StartSmtp();
    StartDrainer();
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state <> 'confirmed'") == 0; }))
        << State(id) << ": " << Field(id, "last_error");
    EXPECT_EQ(State(id), "confirmed");
    EXPECT_EQ(IDs("Sent").size(), sent_before + 1) << "its copy is filed in Sent, once";
    EXPECT_TRUE(smtp_->Received().empty()) << "never sent a second time";
  }
}

}  // namespace
}  // namespace kestiva::services::operations
