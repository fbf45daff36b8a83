// Mailbox actions reaching a real Dovecot through the operations queue and
// its executors: the managed archive folder is created and registered on
// first use, archive, trash, spam and flag changes land on the server (flag
// changes queued before a spam move included), a server that stops
// answering is cut off at the call's deadline, and the hub's block undone
// while the server was away leaves the mail where the unblock put it.
#include "testing/dovecot.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/folders.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/mailprovider/imap/provider.h"
#include "core/netguard/netguard.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/service.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "testing/tcp_proxy.h"

namespace kestiva::services::mailbox {
namespace {

using kestiva::testing::Dovecot;
using kestiva::testing::TcpProxy;
namespace imapp = mailprovider::imap;

class MailboxDovecotTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"alice", "bob", "cora", "dina"}); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    db::MailStoreTest::SetUp();
    pool_ = sync::ConnPool::NewConnPool(db_, {nullptr, false, {}});
    pool_->SetProviderFactory([this](int64_t account_id) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(
          std::make_unique<imapp::Provider>(server_.Imap(users_.at(account_id), ports_.at(account_id))));
    });
    Options o;
    o.db = db_;
    o.pool = pool_;
    svc_ = std::make_unique<MailboxActions>(std::move(o));
  }
  void TearDown() override {
    svc_.reset();
    pool_->Close();
    db::MailStoreTest::TearDown();
  }

  // Registers the user's account with the folders we know locally (no
  // archive folder: the first archive has to make one).
  void Register(int64_t account, const std::string& user, uint16_t port) {
    users_[account] = user;
    ports_[account] = port;
  }

  std::shared_ptr<imapp::Provider> Connect(const std::string& user, uint16_t port) {
    imapp::Config cfg;
    cfg.email = user;
    cfg.password = "secret";
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.imapOptions.ca_file = server_->ca_file();
    auto p = std::make_shared<imapp::Provider>(cfg);
    EXPECT_FALSE(p->Connect(Context()));
    return p;
  }

  // Stores the server's INBOX messages as rows of the account's inbox.
  std::vector<std::string> StoreInbox(int64_t account, int64_t inbox, imapp::Provider& p) {
    auto ids = p.ListAllMessageIDs(Context(), "INBOX");
    EXPECT_TRUE(ids) << ids.error().Message();
    std::vector<std::string> out;
    int n = 0;
    for (const auto& pid : *ids) {
      db::TestMsg m;
      m.id = "msg-" + std::to_string(account) + "-" + std::to_string(++n);
      m.account = account;
      m.folder = inbox;
      m.uid = std::stoll(pid.substr(pid.find(':') + 1));
      m.provider_message_id = pid;
      m.message_id = "<" + m.id + "@test>";
      Insert(m);
      out.push_back(m.id);
    }
    return out;
  }

  // What the drainer does, reduced to the kinds these actions queue: each
  // claimed row goes to the queue's own executor.
  void Drain() {
    for (;;) {
      auto op = db::ClaimNextOperationAny(db());
      ASSERT_OK(op);
      if (!*op) return;
      Run(**op);
      if (HasFatalFailure()) return;
    }
  }
  // Carries out one claimed operation and confirms it.
  void Run(const db::Operation& o) {
    operations::ServiceOptions oo;
    oo.DB = db_;
    oo.Pool = pool_;
    oo.ServerPrimary = server_primary_;
    operations::OperationsService ops(std::move(oo));
    Error err;
    if (o.Kind == db::kOpMove) {
      err = ops.runMoveOp(Context(), o);
    } else if (o.Kind == db::kOpSetFlag) {
      auto r = ops.runFlagOp(Context(), o);
      if (!r) err = r.error();
    } else {
      FAIL() << "unexpected kind " << o.Kind;
    }
    ASSERT_FALSE(err) << o.Kind << " " << o.EmailID << ": " << err.Message();
    ASSERT_OK(db::MarkOperationConfirmed(db(), o.ID, 0));
  }

  int64_t ServerCount(imapp::Provider& p, const std::string& folder) {
    auto st = p.FolderState(Context(), folder);
    EXPECT_TRUE(st) << folder << ": " << (st ? "" : st.error().Message());
    return st ? st->MessageCount : -1;
  }

  static inline ::kestiva::services::sync::testing::SuiteDovecot server_;
  std::shared_ptr<sync::ConnPool> pool_;
  std::unique_ptr<MailboxActions> svc_;
  std::map<int64_t, std::string> users_;
  std::map<int64_t, uint16_t> ports_;
  bool server_primary_ = false;  // the queue is the hub's
};

std::string Raw(int i) {
  return "From: list@news.example\r\nTo: alice@example.com\r\nSubject: Note " + std::to_string(i) +
         "\r\nMessage-ID: <note-" + std::to_string(i) + "@news.example>\r\n\r\nBody " + std::to_string(i) + "\r\n";
}

TEST_F(MailboxDovecotTest, ActionsReachTheServerAndTheArchiveFolderIsCreated) {
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(server_->Append("alice", "INBOX", Raw(i)));
  Register(account_, "alice", server_->imaps_port());
  AddFolder(account_, "Trash", "trash");
  AddFolder(account_, "Junk", "spam");
  auto check = Connect("alice", server_->imaps_port());
  auto ids = StoreInbox(account_, inbox_, *check);
  ASSERT_EQ(ids.size(), 4u);

  ASSERT_OK(svc_->ArchiveEmail(ids[0]));
  auto done = operations::resolveFolderByType(db(), account_, "archive");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->RemoteName, "Kestiva/Done");
  EXPECT_GT(done->UIDValidity.value_or(0), 0) << "stamped from the new folder's state";
  ASSERT_OK(svc_->TrashEmail(ids[1]));
  ASSERT_OK(svc_->MarkEmailImportant(ids[2], true));
  ASSERT_OK(svc_->MarkEmailRead(ids[2]));
  ASSERT_OK(svc_->MarkSpamEmail(ids[2]));
  ASSERT_OK(svc_->MarkEmailDone(ids[3]));
  Drain();

  EXPECT_EQ(ServerCount(*check, "INBOX"), 0);
  EXPECT_EQ(ServerCount(*check, "Kestiva/Done"), 2);
  EXPECT_EQ(ServerCount(*check, "Trash"), 1);
  EXPECT_EQ(ServerCount(*check, "Junk"), 1);
  auto junk = check->ListAllMessageIDs(Context(), "Junk");
  ASSERT_OK(junk);
  ASSERT_EQ(junk->size(), 1u);
  auto flags = check->FetchFlags(Context(), "Junk", *junk);
  ASSERT_OK(flags);
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_TRUE(flags->begin()->second.IsRead);
  EXPECT_TRUE(flags->begin()->second.IsFlagged);
  // The moved rows know where the server put them.
  EXPECT_EQ(Col(ids[2], "provider_message_id"), (*junk)[0]);

  // The second archive finds the folder without creating it again.
  auto folders = db::ListFoldersByAccount(db(), account_);
  ASSERT_OK(folders);
  int archives = 0;
  for (const auto& f : *folders) archives += f.FolderType.value_or("") == "archive";
  EXPECT_EQ(archives, 1);
}

// On the hub: a sender blocked while the mail server cannot be reached,
// before the account has a Blocked folder, leaves the move waiting in the
// queue with the folder to make, and the row where the server has the
// message. Unblocked before the server is back (a VIP another device made a
// moment later), the mail comes back all the same, whether the block's move
// still waits or has already started: once the queue has run, the message
// is in the inbox on the server and the hub's row says so.
TEST_F(MailboxDovecotTest, AHubBlockUndoneWhileTheServerIsAwayLeavesTheMailInTheInbox) {
  server_primary_ = true;
  auto proxy = TcpProxy::Start("127.0.0.1", server_->imaps_port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  const struct {
    const char* user;
    bool started;  // the block's move is on its way when the unblock comes
  } cases[] = {{"cora", false}, {"dina", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.started ? "the block's move under way" : "the block's move waiting"));
    ASSERT_FALSE(server_->Append(c.user, "INBOX", Raw(20)));
    const int64_t account = AddAccount(std::string(c.user) + "@example.com");
    const int64_t inbox = AddFolder(account, "INBOX", "inbox");
    auto check = Connect(c.user, server_->imaps_port());
    auto ids = StoreInbox(account, inbox, *check);
    ASSERT_EQ(ids.size(), 1u);
    Register(account, c.user, (*proxy)->port());
    Options o;
    o.db = db_;
    o.pool = pool_;
    o.server_primary = true;
    MailboxActions hub(std::move(o));

    (*proxy)->SetMode(TcpProxy::Mode::kCut);
    hub.BlockSenderMail(account, "ann@example.com");
    ASSERT_EQ(Col(ids[0], "folder_id"), std::to_string(inbox)) << "held where the server has it";
    std::optional<db::Operation> started;
    if (c.started) {
      auto claimed = db::ClaimNextOperation(db(), account);
      ASSERT_OK(claimed);
      ASSERT_TRUE(*claimed) << "the block queued no move";
      started = **claimed;
    }
    hub.UnblockSenderMail(account, "ann@example.com");
    (*proxy)->SetMode(TcpProxy::Mode::kPass);
    if (started) Run(*started);
    Drain();
    if (HasFatalFailure()) return;

    auto at = check->ListAllMessageIDs(Context(), "INBOX");
    ASSERT_OK(at);
    ASSERT_EQ(at->size(), 1u) << "the message left the inbox on the server";
    EXPECT_EQ(Col(ids[0], "folder_id"), std::to_string(inbox));
    EXPECT_EQ(Col(ids[0], "provider_message_id"), (*at)[0]);
  }
}

// The server call of a propagation runs under its 15 s bound: a link that
// stops forwarding mid-command gets the connection closed and the stall
// error, and the message stays where it was on the server.
TEST_F(MailboxDovecotTest, StalledServerIsCutOffAtTheCallDeadline) {
  ASSERT_FALSE(server_->Append("bob", "INBOX", Raw(9)));
  auto proxy = TcpProxy::Start("127.0.0.1", server_->imaps_port());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto via_proxy = Connect("bob", (*proxy)->port());
  auto ids = via_proxy->ListAllMessageIDs(Context(), "INBOX");
  ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 1u);
  (*proxy)->SetMode(TcpProxy::Mode::kStall);
  sync::ProviderPtr p = via_proxy;
  std::string id = (*ids)[0];
  Error err = propagateWithDeadline(p, std::chrono::seconds(15), "move", [p, id](const Context& c) -> Error {
    auto r = p->MoveMessage(c, "INBOX", id, "Trash");
    return r ? Error() : r.error();
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "propagate move: imap op stalled (connection force-closed) (timeout after 15s — connection force-closed)");
  EXPECT_TRUE(Is(err, sync::errIMAPOpStalled));
  (*proxy)->SetMode(TcpProxy::Mode::kPass);
  auto check = Connect("bob", server_->imaps_port());
  EXPECT_EQ(ServerCount(*check, "INBOX"), 1);
}

}  // namespace
}  // namespace kestiva::services::mailbox
