// Moves into named folders against a real Dovecot: the local filing the page
// sees at once, the queued moves the drainer carries to the server, whole
// conversations, and the refusals that must not touch anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/base/assert_ok.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/mailprovider/imap/provider.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/fixture_test.h"
#include "core/services/send/send.h"
#include "core/services/sync/dovecot_fixture_test.h"

namespace kestiva::services::send {
namespace {

using namespace std::chrono_literals;

// Builds a complete plain-text message whose Message-ID is the given id plus "@x". Seed gives the
// local row the same value, so "m1" is "m1@x" on the server and in the database.
std::string Message(const std::string& id) {
  return "From: Ann <ann@example.com>\r\nTo: me@example.com\r\nSubject: about " + id +
         "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + id +
         "@x>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nHello.\r\n";
}

// Runs the send service, the operations queue and a real IMAP server together. A test picks its
// mailbox through user_, files mail through send_, and then either starts the drainer or runs the
// queued operations itself.
class FolderMoveTest : public operations::testing::QueueTest {
 protected:
  // One server serves the whole suite, so mail left by a test stays there for the next one. The
  // tests that seed mail each use a mailbox of their own, and the two-order test uses two.
  static void SetUpTestSuite() { server_.Start({"fm1", "fm2", "fm3", "fm4", "fm5"}); }
  static void TearDownTestSuite() { server_.Stop(); }
  void SetUp() override {
    operations::testing::QueueTest::SetUp();
    Options o;
    o.db = db_;
    o.ops = svc_;
    o.clock = &clock_;
    o.events = &events_;
    send_ = std::make_unique<SendService>(std::move(o));
  }
  // The factory reads user_ at the time of the call, not when the fixture is set up. A test can
  // therefore switch mailbox in its body, as long as it does so before anything asks for a
  // provider.
  void Configure(operations::ServiceOptions& o) override {
    o.Providers = [this](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
      return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(server_.Imap(user_)));
    };
  }
  // Asks the server over a fresh connection, apart from the one the drainer uses, so the answer
  // shows the server's state and not the local rows. A listing that fails comes back as an empty
  // list.
  std::vector<std::string> IDs(const std::string& folder) {
    mailprovider::imap::Provider p(server_.Imap(user_));
    EXPECT_OK(p.Connect(Context()));
    auto ids = p.ListAllMessageIDs(Context(), folder);
    return ids ? *ids : std::vector<std::string>{};
  }
  // Delivers the messages to INBOX and stores their rows in one thread.
  void Seed(const std::vector<std::string>& ids) {
    // Appending one by one makes the server number the messages in the order of ids. The loop
    // below relies on that when it pairs pids[i] with ids[i].
    for (const auto& id : ids) ASSERT_OK(server_->Append(user_, "INBOX", Message(id)));
    auto pids = IDs("INBOX");
    // Holds only if the mailbox was empty before, since older mail would shift the pairing. A
    // fatal failure here only leaves Seed, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(pids.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      // The row gets the UID the server really assigned, so that a later move names an existing
      // message.
      AddEmail(ids[i], a1_, inbox_, operations::parseUIDFromProviderID(pids[i]), ids[i] + "@x");
      ASSERT_OK(
          db().Exec("UPDATE emails SET provider_message_id = ?, thread_id = 't1' WHERE id = ?", {pids[i], ids[i]}));
    }
  }
  // Counts move operations in every state. Confirmed ones still count, so an unchanged number
  // means that nothing new was queued.
  int64_t Ops() { return Count("SELECT COUNT(*) FROM operations WHERE kind = 'move'"); }
  // A failed lookup returns the error text in angle brackets, so a comparison with a folder name
  // fails and shows the cause.
  std::string FolderOf(const std::string& id) {
    db::Row r =
        db().QueryRow("SELECT f.remote_name FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.id = ?", {id});
    return r.ok() ? r.Text(0) : "<" + r.Err().Message() + ">";
  }

  static inline sync::testing::SuiteDovecot server_;
  std::string user_ = "fm1";
  std::unique_ptr<SendService> send_;
};

TEST_F(FolderMoveTest, NewFolderIsFiledLocallyAtOnceAndCreatedAndFilledOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(Seed({"m1", "m2"}));
  mailbox::MoveToFolderRequest req;
  // The repeated "m1" and the empty id must both drop out, leaving two messages out of four
  // entries.
  req.EmailIDs = {"m1", "m2", "m1", ""};
  // The surrounding spaces must be trimmed: the row and the server folder are both expected as
  // "Projects/2024".
  req.Folder = "  Projects/2024 ";
  req.Create = true;
  ASSERT_OK(send_->MoveEmailsToFolder(req));

  // The page sees the result before the server does.
  EXPECT_EQ(FolderOf("m1"), "Projects/2024");
  EXPECT_EQ(FolderOf("m2"), "Projects/2024");
  // Moving mail into a folder also marks each message done, one mark for each distinct message.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email_marks_done WHERE email_id IN ('m1', 'm2')"), 2);
  EXPECT_EQ(Ops(), 2) << "one operation per distinct message";
  // Both operations share one batch id, because they come from a single request.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT batch_id) FROM operations"), 1);
  // The page is told once for the whole request, not once for each message.
  EXPECT_EQ(events_.Named("emails:new").size(), 1u);

  // The drainer starts only now, so everything checked above was done locally by
  // MoveEmailsToFolder itself.
  StartDrainer();
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state = 'confirmed'") == 2; }))
      << Count("SELECT COUNT(*) FROM operations WHERE state = 'failed'") << " failed";
  EXPECT_TRUE(IDs("INBOX").empty());
  EXPECT_EQ(IDs("Projects/2024").size(), 2u);

  // Into the folder it is already in: nothing to queue, no failure.
  ASSERT_OK(send_->MoveEmailsToFolder(req));
  EXPECT_EQ(Ops(), 2);
}

// Rows filed in a new folder ahead of their moves keep their INBOX UIDs; the
// server then hands out the new folder's UIDs in the order the moves land,
// so one message's answer can name the UID another row still holds. Every
// row must survive, in either order, with the server's own location.
TEST_F(FolderMoveTest, MovesLandingInEitherOrderKeepEveryRowAtItsServerPlace) {
  struct Case {
    const char* name;
    std::string user;
    bool reversed;
  } cases[] = {{"in order", "fm4", false}, {"reversed", "fm5", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user_ = c.user;
    // Ids carry the user name, so the two rounds never share a row id or a Message-ID.
    const std::string a = c.user + "-a", b = c.user + "-b";
    // One local account stands for both mailboxes: start it empty.
    ASSERT_OK(db().Exec("DELETE FROM operations"));
    ASSERT_OK(db().Exec("DELETE FROM emails"));
    // Fresh mailboxes: INBOX gives UIDs 1 and 2, and so will the new folder.
    ASSERT_NO_FATAL_FAILURE(Seed({a, b}));
    mailbox::MoveToFolderRequest req;
    req.EmailIDs = {a, b};
    req.Folder = "Clients";
    req.Create = true;
    ASSERT_OK(send_->MoveEmailsToFolder(req));
    // In INBOX a has UID 1 and b has UID 2. When reversed, b lands first and gets UID 1 in
    // Clients, the number that row a, already filed there locally, still carries from INBOX. In
    // order, each message gets the number it already had.
    std::vector<std::string> order = c.reversed ? std::vector<std::string>{b, a} : std::vector<std::string>{a, b};
    for (const auto& id : order) {
      db::Row r = db().QueryRow("SELECT id FROM operations WHERE email_id = ?", {id});
      ASSERT_TRUE(r.ok());
      // The move is run directly instead of by the drainer, because the test has to choose which
      // one lands first.
      ASSERT_OK(svc_->runMoveOp(WithClock(Context(), clock_), Op(r.Text(0))));
      // With no drainer running, the test records the outcome itself, so the operation no longer
      // counts as pending when the next one runs.
      ASSERT_OK(db::MarkOperationConfirmed(db(), r.Text(0), 0));
    }
    std::vector<std::string> on_server = IDs("Clients");
    std::vector<std::string> stored = {Col(a, "provider_message_id"), Col(b, "provider_message_id")};
    // Both lists are sorted because only the set of locations matters here. A lost row or two rows
    // with one location would still make them differ.
    std::sort(stored.begin(), stored.end());
    std::sort(on_server.begin(), on_server.end());
    EXPECT_EQ(stored, on_server) << "each row is kept and knows where the server put it";
    // Moving them there again finds nothing to do.
    int64_t before = Ops();
    ASSERT_OK(send_->MoveEmailsToFolder(req));
    EXPECT_EQ(Ops(), before);
  }
}

TEST_F(FolderMoveTest, ConversationMovesWithoutTheUsersOwnReply) {
  user_ = "fm2";
  ASSERT_NO_FATAL_FAILURE(Seed({"c1", "c2"}));
  // This row exists only in the database, in Sent. Joining it to thread t1 below makes it part of
  // the conversation without any message on the server.
  AddEmail("mine", a1_, sent_, -5, "mine@x");
  ASSERT_OK(db().Exec("UPDATE emails SET thread_id = 't1' WHERE id = 'mine'"));
  // The request does not set Create, so the folder has to exist beforehand both on the server and
  // as a local row.
  ASSERT_OK(server_->Doveadm({"mailbox", "create", "-u", user_, "Clients"}));
  int64_t clients = AddFolder(a1_, "Clients", "custom");

  mailbox::MoveToFolderRequest req;
  // Only c2 is named. Threads must bring in c1 through the shared thread id, while the reply in
  // Sent is left out.
  req.EmailIDs = {"c2"};
  req.Folder = "Clients";
  req.Threads = true;
  ASSERT_OK(send_->MoveEmailsToFolder(req));
  EXPECT_EQ(Col("c1", "folder_id"), std::to_string(clients));
  EXPECT_EQ(Col("c2", "folder_id"), std::to_string(clients));
  EXPECT_EQ(Col("mine", "folder_id"), std::to_string(sent_)) << "the reply in Sent stays";

  StartDrainer();
  // Exactly two confirmed operations are expected, for c1 and c2. A third one for "mine" could not
  // succeed, as the server has no such message.
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state = 'confirmed'") == 2; }));
  EXPECT_EQ(IDs("Clients").size(), 2u);
}

// Works on local rows alone: nothing is seeded and no drainer runs, as each refusal has to come
// from the call itself.
TEST_F(FolderMoveTest, RefusalsTouchNothingButStillRefreshThePage) {
  AddEmail("r1", a1_, inbox_, 1, "r1@x");
  AddEmail("r2", a1_, inbox_, 2, "r2@x");
  struct Case {
    const char* name;
    std::string folder;
    bool create, keep;
    std::string want;  // text the error holds
    bool rejected;     // the drainer-final rejection
  } cases[] = {
      {"bad name", "INBOX", true, false, "is a system name", false},
      {"missing folder without create", "Nowhere", false, false,
       "2 of 2 failed (first: cloud triage: rejected: account "
       "me@example.com has no folder \"Nowhere\")",
       true},
      {"label on a folder account", "Tag", true, true, "me@example.com has folders, not labels: use Move", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events add up over the cases, so each case compares with the count taken just before its own
    // call.
    size_t before = events_.Named("emails:new").size();
    mailbox::MoveToFolderRequest req;
    req.EmailIDs = {"r1", "r2"};
    req.Folder = c.folder;
    req.Create = c.create;
    req.KeepInInbox = c.keep;
    Error err = send_->MoveEmailsToFolder(req);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    // Of the three cases, only the missing folder carries this error kind. The bad name and the
    // label request are refused with other errors.
    EXPECT_EQ(Is(err, operations::errCloudTriageRejected), c.rejected);
    EXPECT_EQ(Ops(), 0);
    EXPECT_EQ(Col("r1", "folder_id"), std::to_string(inbox_));
    // A bad name stops before anything; failed messages still refresh.
    EXPECT_EQ(events_.Named("emails:new").size(), before + (c.folder == "INBOX" ? 0 : 1));
  }
}

TEST_F(FolderMoveTest, TargetGoneOnTheServerFailsForGood) {
  user_ = "fm3";
  ASSERT_NO_FATAL_FAILURE(Seed({"g1"}));
  // The local row lets the request pass without Create, so the missing folder first shows when the
  // drainer reaches the server.
  AddFolder(a1_, "Vanished", "custom");  // known locally, never on the server
  mailbox::MoveToFolderRequest req;
  req.EmailIDs = {"g1"};
  req.Folder = "Vanished";
  ASSERT_OK(send_->MoveEmailsToFolder(req));
  StartDrainer();
  ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state = 'failed'") == 1; }));
  db::Row r = db().QueryRow("SELECT last_error, attempts FROM operations");
  ASSERT_TRUE(r.ok());
  // rfind with position 0 tests for a prefix. The server's own wording follows the colon and is
  // left unchecked.
  EXPECT_EQ(r.Text(0).rfind("target folder \"Vanished\" does not exist: ", 0), 0u) << r.Text(0);
  EXPECT_EQ(r.Int(1), 1) << "not retried";
  // The failed move must leave the message on the server where it was.
  EXPECT_EQ(IDs("INBOX").size(), 1u);
}

// The server step against a scripted provider: labels on a provider that
// cannot add them fail for good; a cloud-mode account's move is moot here.
class FolderMoveExecutorTest : public operations::testing::QueueTest {
 protected:
  void SetUp() override {
    operations::testing::QueueTest::SetUp();
    Options o;
    o.db = db_;
    o.ops = svc_;
    o.clock = &clock_;
    send_ = std::make_unique<SendService>(std::move(o));
    AddMessage("x1", inbox_, 3);
  }
  std::unique_ptr<SendService> send_;
};

TEST_F(FolderMoveExecutorTest, ServerStepOutcomes) {
  struct Case {
    const char* name;
    // A piece of SQL placed after SET, applied to the test account before the request is made.
    const char* account_update;
    bool keep;
    std::string state, error;  // error: the start of last_error
    std::vector<std::string> calls;
  } cases[] = {
      {"label without label support", "provider = 'gmail'", true, "failed",
       "add label \"Later\": mailprovider: operation not supported", std::vector<std::string>{"create Later"}},
      {"cloud-mode account", "cloud_mode = 1", false, "confirmed", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the previous case set on the account, so the cases do not depend on their order.
    ASSERT_OK(db().Exec("UPDATE accounts SET provider = 'imap', cloud_mode = 0"));
    ASSERT_OK(db().Exec(std::string("UPDATE accounts SET ") + c.account_update + " WHERE id = ?", {a1_}));
    ASSERT_OK(db().Exec("DELETE FROM operations"));
    // A plain move files x1 in Later at once, so the row is put back in the inbox before each
    // case.
    ASSERT_OK(db().Exec("UPDATE emails SET folder_id = ? WHERE id = 'x1'", {inbox_}));
    script_->calls.clear();
    mailbox::MoveToFolderRequest req;
    req.EmailIDs = {"x1"};
    req.Folder = "Later";
    req.Create = true;
    req.KeepInInbox = c.keep;
    ASSERT_OK(send_->MoveEmailsToFolder(req));
    if (c.keep) {
      EXPECT_EQ(Col("x1", "folder_id"), std::to_string(inbox_)) << "a label leaves the message where it is";
      EXPECT_EQ(Count("SELECT is_excluded FROM folders WHERE remote_name = 'Later'"), 1) << "labels are not synced";
    }
    // The drainer is started once and kept for later cases. Since it may be idle by then, Wake
    // makes it look at the newly queued operation.
    if (!drainer_) StartDrainer();
    drainer_->Wake();
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM operations WHERE state = ?", {c.state}) == 1; }));
    db::Row r = db().QueryRow("SELECT COALESCE(last_error, '') FROM operations");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.Text(0).rfind(c.error, 0), 0u) << r.Text(0);
    // The label case gets as far as creating "Later" before it fails. The cloud-mode case must be
    // confirmed without a single provider call.
    EXPECT_EQ(script_->Calls(), c.calls);
  }
}

// Calls the applier directly for one message, without a drainer. The row read here serves all the
// calls, since refusals must leave it unchanged.
TEST_F(FolderMoveExecutorTest, HubApplierRefusesForGoodOrFilesAndQueues) {
  auto row = db::GetEmail(db(), "x1");
  ASSERT_OK(row);
  struct Case {
    const char* name;
    CloudMoveRequest req;
    std::string error;  // "" for success
  } cases[] = {
      {"bad name", {.RFCMessageID = "x1@example.com", .TargetFolder = "Trash"}, "is a system name"},
      {"label on folders",
       {.RFCMessageID = "x1@example.com", .TargetFolder = "Tag", .CreateTarget = true, .KeepSource = true},
       "me@example.com has folders, not labels"},
      {"missing without create", {.RFCMessageID = "x1@example.com", .TargetFolder = "Nope"}, "has no folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = send_->applyCloudMoveToFolder(a1_, *row, "INBOX", c.req);
    ASSERT_TRUE(err);
    // Here even a bad name carries the rejection kind, unlike in MoveEmailsToFolder, where the
    // same mistake gives an error of another kind.
    EXPECT_TRUE(Is(err, operations::errCloudTriageRejected)) << err.Message();
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 0);

  CloudMoveRequest ok{.RFCMessageID = "<x1@example.com>", .TargetFolder = "Projects", .CreateTarget = true};
  ASSERT_OK(send_->applyCloudMoveToFolder(a1_, *row, "INBOX", ok));
  // The table was empty a moment ago, so this is the one new operation. It belongs to no batch,
  // and its source is the folder name passed to the call.
  db::Row op = db().QueryRow("SELECT rfc_message_id, COALESCE(batch_id, ''), source_remote FROM operations");
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(op.Text(0), "<x1@example.com>");
  EXPECT_EQ(op.Text(1), "");
  EXPECT_EQ(op.Text(2), "INBOX");
  auto target = db::GetFolderByRemoteName(db(), a1_, "Projects");
  ASSERT_OK(target);
  EXPECT_EQ(Col("x1", "folder_id"), std::to_string(target->ID));
}

}  // namespace
}  // namespace kestiva::services::send
