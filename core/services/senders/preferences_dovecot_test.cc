// A block decision against a real Dovecot: the decision's hook moves the
// sender's mail to the Blocked folder on the server through the operations
// queue, and unblocking brings it back to the inbox.
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/operations/operations.h"
#include "core/mailprovider/imap/provider.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/service.h"
#include "core/services/senders/preferences.h"
#include "core/services/sync/conn/pool.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::senders {
namespace {

namespace imapp = mailprovider::imap;

// Follows one decision from the service to the mail server: the test appends mail over IMAP,
// mirrors it as rows in the local store, blocks and unblocks the sender, and runs the queued moves
// with Drain before it counts messages on the server. The server is shared by the suite, while the
// pool and the mailbox actions are made anew for each test. Counts are read from the server
// itself, so a move that changed only local rows would fail the test.
class BlockDovecotTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() { server_.Start({"carol"}); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    db::MailStoreTest::SetUp();
    pool_ = sync::ConnPool::NewConnPool(db_, {nullptr, false, {}});
    // The account id is ignored: whichever account the pool asks for, it gets a provider for
    // carol's mailbox.
    pool_->SetProviderFactory([](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(std::make_unique<imapp::Provider>(server_.Imap("carol")));
    });
    mailbox::Options o;
    o.db = db_;
    o.pool = pool_;
    mailbox_ = std::make_shared<mailbox::MailboxActions>(std::move(o));
    prefs_.DB = db_;
    // Both hooks reach the mail through mailbox_, so it has to be built before a decision is taken
    // and no hook may run once TearDown has reset it.
    prefs_.OnBlock = [this](int64_t a, const std::string& s, const std::string& clock) {
      mailbox_->BlockSenderMailAt(a, s, clock);
    };
    prefs_.OnUnblock = [this](int64_t a, const std::string& s) { mailbox_->UnblockSenderMail(a, s); };
  }
  void TearDown() override {
    // Goes in reverse of SetUp: the actions share the pool, and the pool was built over the store
    // that the base class tears down last.
    mailbox_.reset();
    pool_->Close();
    db::MailStoreTest::TearDown();
  }

  // Runs the queue on the calling thread until a claim comes back empty. A failed ASSERT leaves
  // only this helper, so the test goes on to its counts although it is already marked as failed.
  void Drain() {
    operations::ServiceOptions oo;
    oo.DB = db_;
    oo.Pool = pool_;
    operations::OperationsService ops(std::move(oo));
    for (;;) {
      auto op = db::ClaimNextOperationAny(db());
      ASSERT_OK(op);
      if (!*op) return;
      // Only moves are expected here; an operation of another kind ends the drain with a failure.
      ASSERT_EQ((*op)->Kind, db::kOpMove);
      Error err = ops.runMoveOp(Context(), **op);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_OK(db::MarkOperationConfirmed(db(), (*op)->ID, 0));
    }
  }

  // Opens its own connection for each count. A failed connect or folder read gives -1, which can't
  // match an expected count.
  int64_t ServerCount(const std::string& folder) {
    imapp::Provider p(server_.Imap("carol"));
    if (p.Connect(Context())) return -1;
    auto st = p.FolderState(Context(), folder);
    return st ? st->MessageCount : -1;
  }

  static inline sync::testing::SuiteDovecot server_;
  std::shared_ptr<sync::ConnPool> pool_;
  std::shared_ptr<mailbox::MailboxActions> mailbox_;
  SenderPreferenceService prefs_;
};

std::string Raw(const std::string& from, int i) {
  return "From: " + from + "\r\nTo: carol@example.com\r\nSubject: Offer " + std::to_string(i) +
         "\r\nMessage-ID: <offer-" + std::to_string(i) + "@" + from.substr(from.find('@') + 1) + ">\r\n\r\nBody\r\n";
}

TEST_F(BlockDovecotTest, BlockMovesTheMailToBlockedAndUnblockBringsItBack) {
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(server_->Append("carol", "INBOX", Raw("spam@deals.example", i)));
  ASSERT_FALSE(server_->Append("carol", "INBOX", Raw("friend@example.org", 9)));
  imapp::Provider p(server_.Imap("carol"));
  ASSERT_FALSE(p.Connect(Context()));
  auto ids = p.ListAllMessageIDs(Context(), "INBOX");
  ASSERT_OK(ids);
  ASSERT_EQ(ids->size(), 4u);
  for (size_t i = 0; i < ids->size(); ++i) {
    db::TestMsg m;
    m.id = "m" + std::to_string(i);
    // The UID is the part of the provider's id after its first colon, so an id ending in ":12"
    // gives 12.
    m.uid = std::stoll((*ids)[i].substr((*ids)[i].find(':') + 1));
    m.provider_message_id = (*ids)[i];
    m.message_id = "<m" + std::to_string(i) + "@test>";
    // Relies on the ids being listed in the order of appending: indexes 0 to 2 are the spam, 3 is
    // the friend.
    m.sender = i < 3 ? "spam@deals.example" : "friend@example.org";
    m.split_inbox_id = "imbox";
    Insert(m);
  }

  // The rows hold the address in lower case, so this block finds them only if case is folded.
  SetSenderPreferenceRequest block{account_, "Spam@Deals.Example", "block"};
  ASSERT_OK(prefs_.SetSenderPreference(&block));
  Drain();
  EXPECT_EQ(ServerCount("INBOX"), 1);
  EXPECT_EQ(ServerCount("Kestiva/Blocked"), 3);

  UnblockSenderRequest unblock{account_, "spam@deals.example"};
  ASSERT_OK(prefs_.UnblockSender(&unblock));
  Drain();
  // The friend's one message plus the three that came back.
  EXPECT_EQ(ServerCount("INBOX"), 4);
  EXPECT_EQ(ServerCount("Kestiva/Blocked"), 0);
}

}  // namespace
}  // namespace kestiva::services::senders
