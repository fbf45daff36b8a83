// The executors against a scripted provider: what reaches the provider for
// each kind, when an operation is moot, and how sends avoid going out twice.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/json.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/sends.h"
#include "core/mailprovider/factory/factory.h"
#include "core/net/transient.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/fixture_test.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::operations {
namespace {

using namespace std::chrono_literals;

using testing::QueueTest;

class ExecutorsTest : public QueueTest {
 protected:
  // A move queued under provider_id: the row may have been re-addressed
  // since (a queued move starts from where the row is when it is made).
  db::Operation MoveOp(const std::string& email_id, const std::string& provider_id, const std::string& payload) {
    const std::string id = Enqueue(email_id, db::kOpMove, payload, a1_, "", provider_id);
    EXPECT_OK(db().Exec("UPDATE operations SET provider_msgid = ? WHERE id = ?", {provider_id, id}));
    return Op(id);
  }
  // A queued send of <msgid> whose raw message is in the outbox under ref.
  db::Operation SendOp(const std::string& msgid, const std::string& ref, bool write_file = true,
                       const std::string& sent_folder = "Sent") {
    if (write_file) {
      EXPECT_OK(svc_->Files().saveOutboxRaw(ref, "Message-ID: <" + msgid + ">\r\n\r\nhello\r\n"));
    }
    return Op(Enqueue(msgid, db::kOpSend, db::SendPayloadJSON(ref, {"bob@example.com"}, sent_folder), a1_, msgid));
  }
  bool FileExists(const std::string& ref) { return static_cast<bool>(svc_->Files().loadOutboxRaw(ref)); }
  Context ctx_ = WithClock(Context(), clock_);
};

TEST_F(ExecutorsTest, MoveIsMootForPlaceholdersAndReaddressedMessages) {
  AddMessage("m1", inbox_, 10);
  script_->move = [](auto&, auto&, auto&) -> Result<std::string> { return std::string("7:99"); };
  struct Case {
    const char* name;
    std::string provider_id;
    bool moot;
  };
  const Case cases[] = {
      {"placeholder id", "7:-123", true},
      {"stored id changed since", "7:9", true},
      {"same id", "7:10", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = svc_->runMoveOp(ctx_, MoveOp("m1", c.provider_id, db::MovePayloadJSON("archive", true)));
    EXPECT_EQ(Is(err, errTargetGone), c.moot) << err.Message();
  }
  EXPECT_EQ(script_->CountPrefix("move "), 1) << "only the live id reached the provider";
  EXPECT_EQ(Col("m1", "folder_id"), std::to_string(archive_)) << "the new location is stored";
  EXPECT_EQ(Col("m1", "provider_message_id"), "7:99");

  // A message that can no longer be read does not make the move moot.
  Error gone = svc_->runMoveOp(ctx_, MoveOp("deleted-locally", "7:50", db::MovePayloadJSON("archive", true)));
  EXPECT_FALSE(gone) << gone.Message();
  EXPECT_EQ(script_->CountPrefix("move "), 2);
}

TEST_F(ExecutorsTest, MoveProvisionsManagedFoldersAndRecoversFromAVanishedTarget) {
  int64_t a = a2_;
  int64_t inbox2 = AddFolder(a, "INBOX", "inbox");
  AddEmail("w1", a, inbox2, 5, "w1@example.com");
  ASSERT_OK(db().Exec("UPDATE emails SET provider_message_id = '3:5' WHERE id = 'w1'"));
  script_->move = [](auto&, auto&, auto&) -> Result<std::string> { return std::string(); };

  db::Operation op = Op(Enqueue("w1", db::kOpMove, db::MovePayloadJSON("archive", true), a, "", "3:5"));
  op.SourceRemote = "INBOX";
  ASSERT_OK(svc_->runMoveOp(ctx_, op));
  EXPECT_EQ(script_->Calls(), (std::vector<std::string>{"create Kestiva/Done", "move INBOX 3:5 Kestiva/Done"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE account_id = ? AND remote_name = 'Kestiva/Done'", {a}), 1);

  Error none = svc_->runMoveOp(ctx_, Op(Enqueue("w1", db::kOpMove, db::MovePayloadJSON("spam", false), a, "", "3:5")));
  EXPECT_NE(none.Message().find("has no \"spam\" folder"), std::string::npos) << none.Message();
  EXPECT_TRUE(terminalOpError(none));

  // The target vanished on the server: the stale folder goes, the managed
  // folder is provisioned again and the move runs once more.
  script_->Record("--");
  int moves = 0;
  script_->move = [&](auto&, auto&, auto& to) -> Result<std::string> {
    if (++moves == 1) return Fail(Error::New("NO [TRYCREATE] Mailbox doesn't exist: " + to));
    return std::string();
  };
  ASSERT_OK(svc_->runMoveOp(ctx_, op));
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(script_->CountPrefix("create Kestiva/Done"), 2);
}

// A managed folder is made once and found by its type from then on (the
// hub's feed hands that type to every device that mirrors it), and one
// stored as "custom", as they all once were, takes its type when next
// asked for, without a second folder at the server.
TEST_F(ExecutorsTest, ManagedFoldersAreStoredAndFoundByTheirType) {
  struct Case {
    const char* type;
    const char* name;
    bool stored_as_custom;
  };
  const std::vector<Case> cases = {
      {"snoozed", "Kestiva/Snoozed", false}, {"blocked", "Kestiva/Blocked", false}, {"archive", "Kestiva/Done", false},
      {"snoozed", "Kestiva/Snoozed", true},  {"blocked", "Kestiva/Blocked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.stored_as_custom ? " stored as custom" : ""));
    const int64_t a = c.stored_as_custom ? a1_ : a2_;
    if (c.stored_as_custom) AddFolder(a, c.name, "custom");
    script_->Record("--");
    for (int ask = 0; ask < 2; ++ask) {
      auto got = svc_->resolveOrProvisionFolderType(ctx_, a, c.type);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->RemoteName, c.name);
      EXPECT_EQ(got->FolderType.value_or(""), c.type);
    }
    EXPECT_EQ(db().QueryRow("SELECT folder_type FROM folders WHERE account_id = ? AND remote_name = ?", {a, c.name})
                  .Text(0),
              c.type);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM folders WHERE account_id = ? AND folder_type = ?", {a, c.type}), 1);
    const auto calls = script_->Calls();
    const auto since = std::find(calls.rbegin(), calls.rend(), "--");
    EXPECT_EQ(std::count(calls.rbegin(), since, "create " + std::string(c.name)), c.stored_as_custom ? 0 : 1);
  }
}

TEST_F(ExecutorsTest, FlagAndDeleteReachTheProviderUnlessMoot) {
  AddMessage("m1", inbox_, 10);
  AddEmail("ph", a1_, sent_, -77, "ph@example.com");
  script_->mark_read = [](auto&, auto&, bool) { return Error(); };
  script_->del = [](auto&, auto&) { return Error(); };

  auto flag = svc_->runFlagOp(ctx_, Op(Enqueue("m1", db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true))));
  ASSERT_OK(flag);
  EXPECT_EQ(*flag, 0u);
  // A placeholder never reached the server; a row deleted locally has
  // nothing left to mark.
  for (const char* moot : {"ph", "deleted-locally"}) {
    auto r = svc_->runFlagOp(ctx_, Op(Enqueue(moot, db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true))));
    ASSERT_FALSE(r) << moot;
    EXPECT_TRUE(Is(r.error(), errTargetGone)) << moot << ": " << r.error().Message();
  }
  auto bad = svc_->runFlagOp(ctx_, Op(Enqueue("m1", db::kOpSetFlag, "{not json")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("bad set_flag payload: ", 0), 0u);
  EXPECT_FALSE(terminalOpError(bad.error())) << "retried until the attempts run out";

  db::Operation del = Op(Enqueue("m1", db::kOpDelete, "{}", a1_, "", "7:10"));
  del.SourceRemote = "INBOX";
  ASSERT_OK(svc_->runDeleteOp(ctx_, del));
  EXPECT_TRUE(Is(svc_->runDeleteOp(ctx_, Op(Enqueue("ph", db::kOpDelete, "{}", a1_, "", "7:-77"))), errTargetGone));
  EXPECT_EQ(script_->Calls(), (std::vector<std::string>{"read INBOX 7:10", "delete INBOX 7:10"}));
}

TEST_F(ExecutorsTest, CloudModeAccountsRunNoProviderHere) {
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {a1_}));
  AddMessage("m1", inbox_, 10);
  db::Operation del = Op(Enqueue("m1", db::kOpDelete, "{}", a1_, "", "7:10"));
  EXPECT_TRUE(Is(svc_->runDeleteOp(ctx_, del), errTargetGone));
  auto flag = svc_->runFlagOp(ctx_, Op(Enqueue("m1", db::kOpSetFlag, db::SetFlagPayloadJSON("flagged", true))));
  ASSERT_FALSE(flag);
  EXPECT_TRUE(Is(flag.error(), errTargetGone)) << flag.error().Message();
  EXPECT_TRUE(script_->Calls().empty());
}

TEST_F(ExecutorsTest, BulkReadMarksFolderByFolderAndResumesWhereItFailed) {
  int64_t news = AddFolder(a1_, "News", "custom");
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) {
    std::string id = "b" + std::to_string(i);
    AddMessage(id, i < 20 ? inbox_ : news, 100 + i);
    ids.push_back(id);
  }
  AddMessage("already", inbox_, 500, "", true);
  AddEmail("placeholder", a1_, sent_, -5, "p@example.com");
  ids.push_back("already");
  ids.push_back("placeholder");
  ids.push_back("missing");
  auto merged = db::MergeBulkFlagOperation(db(), a1_, "seen", true, ids, 45s, 500);
  ASSERT_OK(merged);
  auto rows = db().Query(std::string("SELECT ") + db::kOperationColumns + " FROM operations WHERE kind = ?",
                         {db::kOpSetFlagBulk});
  ASSERT_TRUE(rows && rows->Next());
  db::Operation op = db::ScanOperation(*rows);
  rows->Close();

  script_->mark_read_bulk = [](const std::string& folder, auto&, bool) {
    return folder == "News" ? Error::New("NO server busy") : Error();
  };
  Error err = svc_->runBulkFlagOp(ctx_, op);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bulk mark seen in \"News\": NO server busy");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_read = 1 AND folder_id = ?", {inbox_}), 21)
      << "the inbox's 20 are read locally, plus the one that already was";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE is_read = 1 AND folder_id = ?", {news}), 0);

  script_->mark_read_bulk = [](auto&, auto&, bool) { return Error(); };
  ASSERT_OK(svc_->runBulkFlagOp(ctx_, op));
  auto calls = script_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back(), "bulk News 10") << "the retry only sends the folder that failed";
  EXPECT_TRUE(Is(svc_->runBulkFlagOp(ctx_, op), errTargetGone)) << "nothing left to change";
}

// The row already shows where a queued move takes the message, but until
// that move lands the server copy, and the UID the row holds, are in the
// move's source; in the target that UID may be another message.
TEST_F(ExecutorsTest, FlagChangesBeforeAQueuedMoveGoToTheMovesSource) {
  AddMessage("m1", inbox_, 10);
  AddMessage("m2", inbox_, 11);
  script_->mark_read = [](auto&, auto&, bool) { return Error(); };
  script_->mark_read_bulk = [](auto&, auto&, bool) { return Error(); };
  db::Operation flag = Op(Enqueue("m1", db::kOpSetFlag, db::SetFlagPayloadJSON("seen", true)));
  ASSERT_OK(db::MergeBulkFlagOperation(db(), a1_, "seen", true, {"m2"}, 45s, 500));
  db::Row bulk = db().QueryRow("SELECT id FROM operations WHERE kind = ?", {db::kOpSetFlagBulk});
  ASSERT_TRUE(bulk.ok());
  std::string bulk_id = bulk.Text(0);
  for (const char* id : {"m1", "m2"}) {
    db::Operation move;
    move.EmailID = id;
    move.AccountID = a1_;
    move.Kind = db::kOpMove;
    move.Payload = db::MovePayloadJSON("archive", true);
    move.SourceRemote = "INBOX";
    ASSERT_OK(db::AppendOperation(db(), move));
    ASSERT_OK(db().Exec("UPDATE emails SET folder_id = ? WHERE id = ?", {archive_, id}));
  }
  ASSERT_OK(svc_->runFlagOp(ctx_, flag));
  ASSERT_OK(svc_->runBulkFlagOp(ctx_, Op(bulk_id)));
  EXPECT_EQ(script_->Calls(), (std::vector<std::string>{"read INBOX 7:10", "bulk INBOX 1"}));

  // Once no move is open, the row's own folder is the server's.
  ASSERT_OK(db().Exec("UPDATE operations SET state = 'confirmed' WHERE kind = 'move'"));
  script_->calls.clear();
  ASSERT_OK(svc_->runFlagOp(ctx_, flag));
  EXPECT_EQ(script_->Calls(), std::vector<std::string>{"read Archive 7:10"});
}

TEST_F(ExecutorsTest, FirstSendDeliversQueuesTheSentCopyAndReportsTheServerID) {
  db::Operation op = SendOp("s1@example.com", "ref-1");
  AddEmail("copy", a1_, sent_, db::PlaceholderUID("s1@example.com"), "s1@example.com");
  script_->send = [](auto&, auto& to, auto& raw, auto&) -> Result<std::string> {
    EXPECT_EQ(to, std::vector<std::string>{"bob@example.com"});
    EXPECT_NE(raw.find("hello"), std::string::npos);
    return std::string("server-7@gmail.example");
  };
  ASSERT_OK(svc_->runSendOp(ctx_, op));
  EXPECT_EQ(script_->Calls(), std::vector<std::string>{"send s1@example.com"}) << "no Sent check on a first try";
  EXPECT_TRUE(FileExists("ref-1")) << "kept for the Sent copy";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE kind = 'append_sent' AND email_id = ? AND state = "
                  "'pending'",
                  {"s1@example.com:sent"}),
            1);
  EXPECT_EQ(Col("copy", "message_id"), "server-7@gmail.example") << "the placeholder follows the server id";
  auto sent = events_.Named("email:sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload,
            (Json{{"accountId", a1_}, {"messageId", "s1@example.com"}, {"serverMessageId", "server-7@gmail.example"}}));
}

// A message written as a draft was saved to the server's Drafts under the
// Message-ID it goes out with, and that copy is stored here: it is the
// draft, not the sent message, and the send goes. One in Sent is the
// message: it is not sent again.
TEST_F(ExecutorsTest, ADraftsCopyAtTheServerIsNoSentMessage) {
  const int64_t drafts = AddFolder(a1_, "Drafts", "drafts");
  struct Case {
    const char* name;
    int64_t folder;
    bool sent;
  };
  const Case cases[] = {{"in Drafts", drafts, true}, {"in Sent", sent_, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->calls.clear();
    const std::string msgid = "drafted-" + std::to_string(++n) + "@x";
    db::Operation op = SendOp(msgid, "ref-" + msgid);
    AddEmail("copy-" + msgid, a1_, c.folder, 70 + n, msgid);
    ASSERT_OK(svc_->runSendOp(ctx_, op));
    EXPECT_EQ(script_->Calls(), c.sent ? std::vector<std::string>{"send " + msgid} : std::vector<std::string>{});
  }
}

TEST_F(ExecutorsTest, SendAlreadyHandedOverLooksInSentBeforeSendingAgain) {
  script_->find = [](auto&, auto& folders) -> Result<std::optional<mailprovider::MessageLocation>> {
    EXPECT_EQ(folders, std::vector<std::string>{"Sent"});
    return std::optional<mailprovider::MessageLocation>(mailprovider::MessageLocation{"Sent", "7:1"});
  };
  struct Case {
    const char* name;
    int attempts, claims;
    bool checked;
  };
  const Case cases[] = {
      {"first claim", 0, 1, false},
      {"claimed before (crash or requeue), no attempt spent", 0, 2, true},
      {"an attempt spent", 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->calls.clear();
    std::string msgid = std::string("dup-") + std::to_string(c.claims) + std::to_string(c.attempts) + "@x";
    db::Operation op = SendOp(msgid, "ref-" + msgid);
    op.Attempts = c.attempts;
    op.Claims = c.claims;
    ASSERT_OK(svc_->runSendOp(ctx_, op));
    if (c.checked) {
      EXPECT_EQ(script_->Calls(), std::vector<std::string>{"find " + msgid}) << "found in Sent: not sent again";
      EXPECT_FALSE(FileExists("ref-" + msgid));
    } else {
      EXPECT_EQ(script_->Calls(), std::vector<std::string>{"send " + msgid});
    }
  }
}

// Something other than the SMTP server answering at its address reaches
// the status line from every send's try that meets it, and goes at the
// first try that ends otherwise at that server (its answer, its silence);
// a try that says nothing of the server (cut by its bound) changes nothing.
TEST_F(ExecutorsTest, SomethingElseAtTheOutgoingServersAddressIsToldUntilATryEndsOtherwise) {
  auto at_smtp = [](const char* text, AttemptOutcome::Said said, AttemptOutcome::Stage stage, int code) {
    AttemptOutcome o;
    o.said = said;
    o.protocol = AttemptOutcome::Protocol::kSMTP;
    o.stage = stage;
    o.code = code;
    return WithOutcome(Error::New(text), o);
  };
  using Said = AttemptOutcome::Said;
  using Stage = AttemptOutcome::Stage;
  const Error ssh =
      at_smtp("smtp new client: invalid reply: \"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\"", Said::kForeign,
              Stage::kGreeting, 0);
  const Error closed =
      at_smtp("smtp new client: read: connection closed by server", Said::kNothing, Stage::kGreeting, 0);
  const Error refused =
      at_smtp("smtp rcpt to \"bob@example.com\": 550 5.1.1 No such user", Said::kAnswer, Stage::kRequest, 550);
  const struct {
    const char* name;
    Error err;
    std::vector<bool> told;  // the "foreign" of each event the try sent
  } steps[] = {
      {"an SSH server answers", ssh, {true}},
      {"and again: told again, for a window that started meanwhile", ssh, {true}},
      {"a call cut by its own bound", Wrap("send message", sync::errIMAPOpStalled), {}},
      {"the server's own refusal", refused, {false}},
      {"nothing answers, nothing was told", closed, {}},
      {"the SSH server again", ssh, {true}},
      {"nothing answers", closed, {false}},
      {"the SSH server once more", ssh, {true}},
      {"delivered", Error(), {false}},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    events_.Clear();
    script_->send = [err = step.err](auto&, auto&, auto&, auto&) -> Result<std::string> {
      if (err) return Fail(err);
      return std::string();
    };
    const std::string msgid = "out-" + std::to_string(++n) + "@x";
    Ignore(svc_->runSendOp(ctx_, SendOp(msgid, "ref-" + msgid)));
    std::vector<bool> told;
    for (const auto& e : events_.Named("smtp:foreign")) {
      told.push_back(e.payload.value("foreign", false));
      EXPECT_EQ(e.payload["account_id"], a1_);
      if (!told.back()) continue;
      EXPECT_EQ(e.payload["error"], ssh.Message());
      EXPECT_EQ(e.payload["outcome"], OutcomeJSON(ssh)) << e.payload.dump();
    }
    EXPECT_EQ(told, step.told);
  }
}

TEST_F(ExecutorsTest, SendFailures) {
  // The outbox file is gone and Sent does not hold the message: the send
  // fails, it does not report success.
  db::Operation lost = SendOp("lost@x", "ref-lost", /*write_file=*/false);
  Error err = svc_->runSendOp(ctx_, lost);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("load pending send: ", 0), 0u) << err.Message();
  EXPECT_EQ(script_->Calls(), std::vector<std::string>{"find lost@x"});
  EXPECT_TRUE(events_.Named("email:sent").empty());

  // The connection ended after the data went out: outcome unknown.
  script_->send = [](auto&, auto&, auto&, auto&) -> Result<std::string> {
    return Fail(Wrap("send", smtp::ErrDeliveryOutcomeUnknown));
  };
  EXPECT_TRUE(Is(svc_->runSendOp(ctx_, SendOp("u@x", "ref-u")), errSendOutcomeUnknown));
  EXPECT_TRUE(FileExists("ref-u")) << "kept for the user's decision";

  // A second try looks in Sent first; the incoming server away, it waits
  // for it rather than send without knowing.
  script_->calls.clear();
  script_->find = [](auto&, auto&) -> Result<std::optional<mailprovider::MessageLocation>> {
    return Fail(Error::New("imap: connection closed"));
  };
  db::Operation again = SendOp("again@x", "ref-again");
  again.Claims = 2;
  Error unchecked = svc_->runSendOp(ctx_, again);
  EXPECT_EQ(awayServer(unchecked), AwayServer::kMailServer) << unchecked.Message();
  EXPECT_EQ(script_->Calls(), std::vector<std::string>{"find again@x"}) << "not sent without the check";
  // Nor while it answers busy: the send waits out the busy spell with its
  // words.
  script_->calls.clear();
  script_->find = [](auto&, auto&) -> Result<std::optional<mailprovider::MessageLocation>> {
    return Fail(Error::New("search: imap: NO [UNAVAILABLE] Backend busy, try later"));
  };
  Error busy = svc_->runSendOp(ctx_, again);
  EXPECT_EQ(net::attemptEndOf(busy), net::AttemptEnd::kLater) << busy.Message();
  EXPECT_EQ(askedLaterMessage(busy.Message()),
            "Waiting \xE2\x80\x94 your mail server is busy and asked to try later (Backend busy, try later).");
  EXPECT_EQ(script_->Calls(), std::vector<std::string>{"find again@x"}) << "not sent without the check";
  script_->find = nullptr;

  // A plain refusal comes back as it is, for the retry schedule.
  script_->send = [](auto&, auto&, auto&, auto&) -> Result<std::string> {
    return Fail(Error::New("send: 451 try again later"));
  };
  Error refused = svc_->runSendOp(ctx_, SendOp("r@x", "ref-r"));
  EXPECT_EQ(refused.Message(), "send: 451 try again later");

  // Join notices never leave through the queue.
  ServiceOptions o = svc_->options();
  o.CarriesNoticeMarkers = [](std::string_view raw) { return raw.find("hello") != std::string_view::npos; };
  OperationsService strict(o);
  EXPECT_TRUE(Is(strict.runSendOp(ctx_, SendOp("n@x", "ref-n")), errJoinNoticeRefused));
  EXPECT_FALSE(FileExists("ref-n"));

  // Without a credential on this device the build error is terminal.
  o = svc_->options();
  o.Providers = [](int64_t) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    return Fail(mailprovider::factory::ErrNoDeviceCredential);
  };
  OperationsService signed_out(o);
  Error no_cred = signed_out.runSendOp(ctx_, SendOp("c@x", "ref-c"));
  EXPECT_TRUE(terminalOpError(no_cred)) << no_cred.Message();
  EXPECT_EQ(no_cred.Message().rfind("build provider: ", 0), 0u);
}

TEST_F(ExecutorsTest, AnotherDevicesFailedSendIsCountedOnceAndItsRetryHereFailsForGoodSayingWhere) {
  // The hub reported a send of this account's that this device never made
  // (the phone's): the outbox counts it once, however often it is reported.
  ASSERT_OK(db::RecordHubHeldFailedSend(*db_, a1_, "phone@x", "sync server could not send: 554 rejected"));
  auto again = db::RecordHubHeldFailedSend(*db_, a1_, "phone@x", "sync server could not send: 554 rejected");
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  auto counts = db::OutboxCounts(*db_);
  ASSERT_OK(counts);
  EXPECT_EQ(counts->Failed, 1);
  // A send this device holds is never shadowed by a report.
  db::Operation own = SendOp("own@x", "ref-own");
  auto shadow = db::RecordHubHeldFailedSend(*db_, a1_, "own@x", "sync server could not send: x");
  ASSERT_OK(shadow);
  EXPECT_FALSE(*shadow);

  // Retried here, it sends nothing and says where it can go again.
  ASSERT_OK(db::RequeueFailedSend(*db_, "phone@x"));
  auto states = db::SendOpStates(*db_, {"phone@x"});
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 1u);
  db::Operation held = Op(states->front().OpID);
  Error err = svc_->runSendOp(ctx_, held);
  EXPECT_TRUE(terminalOpError(err)) << err.Message();
  EXPECT_EQ(err.Message(), kHubHeldSendRetry);
  EXPECT_TRUE(script_->Calls().empty());
  (void)own;
}

TEST_F(ExecutorsTest, AppendSentSkipsACopyTheServerAlreadyHas) {
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-a", "raw"));
  db::Operation op = Op(Enqueue("a@x:sent", db::kOpAppendSent, db::AppendSentPayloadJSON("Sent", "ref-a"), a1_, "a@x"));
  ASSERT_OK(svc_->runAppendSentOp(ctx_, op));
  EXPECT_EQ(script_->Calls(), (std::vector<std::string>{"find a@x", "append Sent"}));
  EXPECT_FALSE(FileExists("ref-a")) << "delivered and filed: the file goes";

  script_->calls.clear();
  ASSERT_OK(svc_->Files().saveOutboxRaw("ref-a", "raw"));
  script_->find = [](auto&, auto&) -> Result<std::optional<mailprovider::MessageLocation>> {
    return std::optional<mailprovider::MessageLocation>(mailprovider::MessageLocation{"Sent", "7:3"});
  };
  ASSERT_OK(svc_->runAppendSentOp(ctx_, op));
  EXPECT_EQ(script_->Calls(), std::vector<std::string>{"find a@x"});
  EXPECT_FALSE(FileExists("ref-a"));
}

// The file of a copy goes once the server has the copy; a program that
// ended right then left the row unconfirmed. Without its file the copy is
// looked for in Sent before anything fails.
TEST_F(ExecutorsTest, AppendSentWithoutItsFileLooksInSentBeforeItFails) {
  using Found = Result<std::optional<mailprovider::MessageLocation>>;
  struct Case {
    const char* name;
    std::function<Found()> find;
    std::string error_prefix;  // "" = done
    bool terminal;
  } cases[] = {
      {"the copy is in Sent",
       [] { return Found(std::optional<mailprovider::MessageLocation>(mailprovider::MessageLocation{"Sent", "7:3"})); },
       "", false},
      {"Sent has no copy", [] { return Found(std::optional<mailprovider::MessageLocation>()); }, "load pending sent: ",
       true},
      {"the search fails", [] { return Found(Fail(Error::New("imap: connection reset by peer"))); },
       "look in Sent for a copy whose file is gone: ", false},
  };
  db::Operation op = Op(Enqueue("b@x:sent", db::kOpAppendSent, db::AppendSentPayloadJSON("Sent", "ref-b"), a1_, "b@x"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_->calls.clear();
    script_->find = [&c](auto&, auto&) { return c.find(); };
    Error err = svc_->runAppendSentOp(ctx_, op);
    EXPECT_EQ(script_->Calls(), std::vector<std::string>{"find b@x"}) << "never an append without the message";
    if (c.error_prefix.empty()) {
      EXPECT_OK(err);
      continue;
    }
    EXPECT_EQ(err.Message().rfind(c.error_prefix, 0), 0u) << err.Message();
    EXPECT_EQ(terminalOpError(err), c.terminal) << err.Message();
  }
}

TEST_F(ExecutorsTest, EnqueueFlagOpQueuesOnlyWhatCanReachTheServer) {
  AddMessage("m1", inbox_, 10);
  AddEmail("ph", a1_, sent_, -5, "ph@example.com");
  AddEmail("nopid", a1_, inbox_, 11, "nopid@example.com");
  for (const char* id : {"m1", "ph", "nopid", "unknown"}) ASSERT_OK(svc_->enqueueFlagOp(id, "seen", true));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE email_id = 'm1' AND kind = 'set_flag' AND payload = ? "
                  "AND rfc_message_id = 'm1@example.com'",
                  {db::SetFlagPayloadJSON("seen", true)}),
            1);
}

TEST_F(ExecutorsTest, OutboxFileIsOnDiskBeforeItsRowAndGoesWhenTheRowCannotBeStored) {
  db::Operation op;
  op.EmailID = "q@x";
  op.AccountID = a1_;
  op.Kind = db::kOpSend;
  op.RFCMessageID = "q@x";
  op.Payload = db::SendPayloadJSON("ref-q", {"b@x"}, "Sent");
  ASSERT_OK(svc_->enqueueOutboxOp("ref-q", "the message", op));
  EXPECT_TRUE(FileExists("ref-q"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE email_id = 'q@x'"), 1);

  op.EmailID = "  ";  // the store refuses the row
  Error err = svc_->enqueueOutboxOp("ref-blank", "x", op);
  EXPECT_EQ(err.Message(), "AppendOperation: empty email_id");
  EXPECT_FALSE(FileExists("ref-blank")) << "no file left behind without its row";

  ServiceOptions o = svc_->options();
  o.Files = Outbox::InDir("/proc/self/no-such-dir");
  OperationsService unwritable(o);
  op.EmailID = "w@x";
  EXPECT_TRUE(unwritable.enqueueOutboxOp("ref-w", "x", op));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE email_id = 'w@x'"), 0) << "no row without its file";
}

}  // namespace
}  // namespace kestiva::services::operations
