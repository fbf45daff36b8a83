// Mail another client moved, as a phone's mail app or a webmail moves it
// (UID MOVE, or COPY with STORE \Deleted and EXPUNGE, over its own IMAP
// connection to a real Dovecot): after the reconcile finds each message
// again by its Message-ID, its row, its search row and the in: searches say
// the folder the server has it in, for a folder of a kind (Archive) and for
// one the user made.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/clock.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/mailprovider/imap/provider.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/search_fixture_test.h"
#include "core/services/sync/dovecot_fixture_test.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/folders/reconcile.h"
#include "testing/other_imap_client.h"

namespace kestiva::services::search {
namespace {

using kestiva::testing::RawClient;

// Builds a whole message with CRLF line ends and a blank line before the body. The Message-ID is
// put in angle brackets here, so callers pass it bare; it must be unique in the mailbox because
// the test finds messages by it.
std::string Message(const std::string& subject, const std::string& message_id) {
  return "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: " + subject +
         "\r\nDate: " + FormatRFC3339(RealClock().Now()) + "\r\nMessage-ID: <" + message_id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAbout " + subject + ".\r\n";
}

// The other client, signed in to the user's mailbox on the suite's server.
class OtherClient : public kestiva::testing::OtherIMAPClient {
 public:
  OtherClient(const sync::testing::SuiteDovecot& server, const std::string& user)
      : OtherIMAPClient(server->imaps_port(), server->ca_file(), user, sync::testing::SuiteDovecot::kPassword) {}
};

// One way in which another client moves mail. The test runs once for each, since the server ends
// up in the same state by different commands.
struct Moving {
  const char* name;
  const char* user;  // a mailbox of its own on the suite's server
  // Moves the INBOX message with UID `uid` into `mailbox`.
  void (*move)(OtherClient&, const std::string& uid, const std::string& mailbox);
};
// GoogleTest finds this by argument lookup and prints the name in its messages in place of the
// struct's bytes.
void PrintTo(const Moving& m, std::ostream* os) { *os << m.name; }

const Moving kMovings[] = {
    {"UidMove", "mover",
     [](OtherClient& c, const std::string& uid, const std::string& mailbox) { c.Move(uid, mailbox); }},
    {"CopyThenExpunge", "copier",
     [](OtherClient& c, const std::string& uid, const std::string& mailbox) { c.CopyThenExpunge(uid, mailbox); }},
};

// Joins a store from the search fixture with a mailbox on a live server, and holds both the folder
// sync and the search over that one store.
class MovedElsewhereTest : public searchlang::SearchStoreTest, public ::testing::WithParamInterface<Moving> {
 protected:
  // One server serves the whole suite, with a user per way of moving, so mail left by one run is
  // not seen by the other.
  static void SetUpTestSuite() { server_.Start({"mover", "copier"}); }
  static void TearDownTestSuite() { server_.Stop(); }

  void SetUp() override {
    SearchStoreTest::SetUp();
    user_ = GetParam().user;
    // The user-made folder has to exist on the server before its state is asked for below.
    ASSERT_TRUE(server_->Doveadm({"mailbox", "create", "-u", user_, "Clients"}));
    provider_ = std::make_shared<mailprovider::imap::Provider>(server_.Imap(user_));
    ASSERT_OK(provider_->Connect(Context()));
    archive_ = AddFolder(account_, "Archive", "archive");
    clients_ = AddFolder(account_, "Clients", "custom");
    // Ties the fixture's folder rows to the server's mailboxes: each takes the server's identity
    // for the folder, and last_uid 0 says that nothing has been synced yet.
    for (int64_t id : {inbox_, archive_, clients_}) {
      db::Row name = db().QueryRow("SELECT remote_name FROM folders WHERE id = ?", {id});
      ASSERT_TRUE(name.ok());
      auto st = provider_->FolderState(Context(), name.Text(0));
      ASSERT_OK(st);
      ASSERT_TRUE(db().Exec("UPDATE folders SET uid_validity = ?, last_uid = 0 WHERE id = ?",
                            {std::stoll(st->Identity), id}));
    }
    sync::folders::Env env;
    env.db = db_;
    sync_ = std::make_unique<sync::folders::FolderSync>(env);
    search::Options o;
    o.db = db_;
    search_ = std::make_unique<SearchService>(o);
  }
  void TearDown() override {
    // Checked because TearDown also runs when SetUp stopped early, before the provider was made.
    if (provider_) Ignore(provider_->Close());
    // The sync holds the store's database, so it goes before the fixture takes the store down.
    sync_.reset();
    SearchStoreTest::TearDown();
  }

  db::Folder Folder(int64_t id) {
    auto f = db::GetFolderByID(db(), id);
    EXPECT_OK(f);
    return f ? *f : db::Folder{};
  }
  // The subjects a search of the store finds, as the search field runs it.
  std::set<std::string> Found(const std::string& query) {
    SearchRequest req;
    req.Query = query;
    req.GroupID = group_;
    auto r = search_->Search(&req);
    EXPECT_OK(r);
    std::set<std::string> out;
    if (r) {
      // Gives texts such as "Filed away @ Archive", so one comparison checks both which message
      // was found and which folder its hit names.
      for (const auto& hit : r->Results) out.insert(hit.Email.Subject + " @ " + hit.Email.FolderName);
    }
    return out;
  }

  // Static because the suite's set-up starts it before any test object exists.
  static inline sync::testing::SuiteDovecot server_;
  std::string user_;
  std::shared_ptr<mailprovider::imap::Provider> provider_;
  int64_t archive_ = 0, clients_ = 0;
  std::unique_ptr<sync::folders::FolderSync> sync_;
  std::unique_ptr<SearchService> search_;
};

TEST_P(MovedElsewhereTest, TheRowItsSearchRowAndInSearchesSayWhereTheServerHasIt) {
  // The user's name is part of each Message-ID, as in "away@mover", so the two runs use different
  // ids.
  ASSERT_OK(server_->Append(user_, "INBOX", Message("Filed away", "away@" + user_)));
  ASSERT_OK(server_->Append(user_, "INBOX", Message("For the client", "client@" + user_)));
  ASSERT_OK(server_->Append(user_, "INBOX", Message("Still here", "here@" + user_)));
  ASSERT_OK(sync_->syncFolder(Context(), provider_, *db::GetAccount(db(), account_), Folder(inbox_)).err);
  // The state before the move: all three are in INBOX, so the later answers can only come from the
  // move.
  ASSERT_EQ(Found("in:inbox"),
            (std::set<std::string>{"Filed away @ INBOX", "For the client @ INBOX", "Still here @ INBOX"}));

  {
    // The scope ends the other client's session before the reconcile begins.
    OtherClient other(server_, user_);
    // The UID is looked up through the other client's own session, not taken from the store.
    GetParam().move(other, other.UIDOf("away@" + user_), "Archive");
    GetParam().move(other, other.UIDOf("client@" + user_), "Clients");
  }

  sync::folders::Reconciler rec(*sync_, account_, sync::folders::SessionHooks{}, RealClock().Now());
  auto c = rec.reconcileFolder(Context(), provider_, Folder(inbox_));
  ASSERT_OK(c);
  // Two of the three messages left INBOX; the third stayed and must not be counted.
  EXPECT_EQ(c->rcv, 2) << "both found again by their Message-IDs";

  struct Where {
    const char* message_id;
    int64_t folder;
    const char* name;
  };
  for (const Where& w : {Where{"away@", archive_, "Archive"}, Where{"client@", clients_, "Clients"}}) {
    // Reads the row directly, so a wrong folder in the table shows up apart from a fault in the
    // search.
    db::Row row = db().QueryRow("SELECT folder_id, folder_name, is_deleted FROM emails WHERE message_id = ?",
                                {w.message_id + user_});
    ASSERT_TRUE(row.ok()) << w.message_id;
    EXPECT_EQ(row.Int64(0), w.folder) << w.message_id;
    EXPECT_EQ(row.Text(1), w.name) << w.message_id;
    // A moved message is gone from INBOX, but its row must not be marked as deleted.
    EXPECT_EQ(row.Int64(2), 0) << w.message_id;
  }
  EXPECT_EQ(Found("in:inbox"), std::set<std::string>{"Still here @ INBOX"});
  EXPECT_EQ(Found("in:archive"), std::set<std::string>{"Filed away @ Archive"});
  // The user's folder is asked for by its quoted name, Archive by its kind.
  EXPECT_EQ(Found("in:\"Clients\""), std::set<std::string>{"For the client @ Clients"});
  // No in: term here, so the word alone finds the message and the folder shown comes with the hit.
  EXPECT_EQ(Found("filed"), std::set<std::string>{"Filed away @ Archive"}) << "the search row's folder";
}

// Names the runs UidMove and CopyThenExpunge; GoogleTest requires such names to be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Clients, MovedElsewhereTest, ::testing::ValuesIn(kMovings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestiva::services::search
