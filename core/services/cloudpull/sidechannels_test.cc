// What the hub's real feed carries beside the rows, and the deletions the
// live pull cannot see one by one: triage failures, AI artifacts, tags,
// health, folder reconciles, the catalogue and the newest-first backfill.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/assert_ok.h"
#include "core/base/attempt.h"
#include "core/base/json.h"
#include "core/db/agent/agent.h"
#include "core/db/operations/operations.h"
#include "core/db/senders/classifications.h"
#include "core/services/cloudpull/hub_harness_test.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/errors.h"
#include "core/services/send/send.h"

namespace kestiva::services::cloudpull {
namespace {

using testhub::Desk;
using testhub::Hub;

// Each test plants state on the hub's side, runs the puller and then reads the desktop's database
// and the events its host collected. The two sides have their own account, folder and email ids,
// so rows are matched across them by Message-ID, folder name or address.
class SideChannelTest : public ::testing::Test {
 protected:
  // The desk needs the hub's URL to open, and the inbox needs the hub account's id, so these steps
  // keep this order.
  void SetUp() override {
    desk_.Open(hub_.url());
    hub_account_ = hub_.Account();
    hub_inbox_ = hub_.Folder(hub_account_, "INBOX", "inbox");
  }
  // Runs one pull to its end on the calling thread, so a test can look at the result right after
  // it. Cursors persist between calls, which is what the tests with a second Cycle() rely on.
  CycleResult Cycle() { return desk_.puller->pullCloudMailCycle(Context::Background()); }
  // The condition is pasted into the SQL as it stands and only the account id is bound, so callers
  // pass literal text. The default "1 = 1" counts the whole account.
  int64_t Local(const std::string& where = "1 = 1") {
    return desk_.Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND " + where, {desk_.account});
  }
  // Writes the operation row directly, without going through the queue's own code. The id doubles
  // as the coalesce key, so rows with different ids also have different keys. The payload is fixed
  // to '{}', so a test that needs a real one inserts its own row.
  void Op(const std::string& id, const std::string& email_id, const std::string& kind, const std::string& rfc = "",
          const std::string& state = "pending") {
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, rfc_message_id, state, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, '{}', ?, ?, 0, 0)",
        {id, email_id, desk_.account, kind, id, rfc, state}));
  }

  // Declared before desk_, so it is built first and destroyed last: the desk holds the hub's URL
  // and must not outlive it.
  Hub hub_;
  Desk desk_;
  // Ids in the hub's database. The desktop's id for the same account is desk_.account, and the two
  // must not be mixed in queries.
  int64_t hub_account_ = 0, hub_inbox_ = 0;
};

TEST_F(SideChannelTest, FiftyTriageFailuresAreOneEventAndAFailedHubSendIsMarkedFailed) {
  // Even numbers are deletes and odd ones moves. Only number 0 has a subject, with quotes in it,
  // so items 0 and 1 below cover both the quoted subject and the "an email" wording used without
  // one.
  for (int i = 0; i < 48; ++i) {
    server::cloudsync::HubTriageFailure f;
    f.Account = testhub::kMe;
    f.MessageID = "<t" + std::to_string(i) + "@x>";
    f.Kind = i % 2 ? "move" : "delete";
    f.Subject = i == 0 ? "Say \"hi\"" : "";
    f.Detail = "provider said no";
    ASSERT_OK(hub_.store().RecordTriageFailure(hub_.user(), f));
  }
  // Two failed sends follow: <sent@x> gets a matching local operation, <phone@x> gets none. With
  // the 48 above that makes 50 notices.
  server::cloudsync::HubTriageFailure send;
  send.Account = testhub::kMe;
  send.MessageID = "<sent@x>";
  send.Kind = "send";
  send.Detail = "550 relay refused";
  ASSERT_OK(hub_.store().RecordTriageFailure(hub_.user(), send));
  server::cloudsync::HubTriageFailure phone = send;
  phone.MessageID = "<phone@x>";
  phone.Detail = "554 message rejected";
  ASSERT_OK(hub_.store().RecordTriageFailure(hub_.user(), phone));
  // The send starts out as confirmed, so the hub's notice has to turn a finished operation back
  // into a failed one.
  Op("s1", "<sent@x>", "send", "<sent@x>", "confirmed");

  Cycle();
  auto failed = desk_.host->Events("operations:failed");
  ASSERT_EQ(failed.size(), 1u);
  const auto& items = failed[0]["failures"];
  // 48 triage failures and 2 sends arrive in one event, in the order they were recorded, so the
  // sends sit at 48 and 49.
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["message"], "Couldn't delete \"Say \\\"hi\\\"\" at your mail provider \xE2\x80\x94 the email is still there.");
  EXPECT_EQ(items[1]["message"], "Couldn't move an email at your mail provider \xE2\x80\x94 the change has been undone.");
  // No local email has this Message-ID, so the item carries the Message-ID itself as its email id.
  EXPECT_EQ(items[1]["email_id"], "<t1@x>");
  EXPECT_EQ(items[48]["kind"], "send");
  EXPECT_EQ(items[49]["kind"], "send");
  EXPECT_EQ(desk_.One("SELECT state FROM operations WHERE id = 's1'"), "failed");
  EXPECT_EQ(desk_.One("SELECT last_error FROM operations WHERE id = 's1'"), "sync server could not send: 550 relay refused");
  // A send another device (the phone) handed to the hub: this desktop holds
  // none, and its outbox counts the failure all the same.
  EXPECT_EQ(desk_.One("SELECT state || ' ' || last_error FROM operations WHERE kind = 'send' AND rfc_message_id = "
                      "'<phone@x>'"),
            "failed sync server could not send: 554 message rejected");
  // The count of 2 is s1 plus the row the pull created for the phone's send.
  auto counts = db::OutboxCounts(*desk_.db);
  ASSERT_OK(counts);
  EXPECT_EQ(counts->Failed, 2);
  // The position reached in the notices is stored per account. The next cycle depends on it to
  // stay silent.
  EXPECT_NE(desk_.Setting(TriageFailKey(desk_.account)), "");

  Cycle();
  EXPECT_EQ(desk_.host->Events("operations:failed").size(), 1u) << "notices at or below the cursor are not told again";

  // The phone's Retry delivered its reply: the copy reaches Sent, and the
  // failure leaves this desktop's outbox. A copy elsewhere settles nothing.
  const size_t changed_before = desk_.host->Events("operations:changed").size();
  // The failed send's Message-ID turns up in the inbox, not in Sent, so s1 has to stay failed
  // after this cycle.
  hub_.Put(hub_account_, hub_inbox_, {{"<sent@x>"}});
  Cycle();
  EXPECT_EQ(desk_.One("SELECT state FROM operations WHERE id = 's1'"), "failed");
  // The role "sent" is what sets this copy apart from the one above: here the failure of <phone@x>
  // is settled as confirmed.
  hub_.Put(hub_account_, hub_.Folder(hub_account_, "Sent", "sent"), {{"<phone@x>"}});
  Cycle();
  EXPECT_EQ(desk_.One("SELECT state FROM operations WHERE kind = 'send' AND rfc_message_id = '<phone@x>'"),
            "confirmed");
  EXPECT_EQ(desk_.One("SELECT state FROM operations WHERE id = 's1'"), "failed");
  counts = db::OutboxCounts(*desk_.db);
  ASSERT_OK(counts);
  // Of the two failures one was settled, so s1 alone remains.
  EXPECT_EQ(counts->Failed, 1);
  // The baseline was taken before both copies were put, and only growth is checked, so the test
  // does not depend on how many change events a cycle sends.
  EXPECT_GT(desk_.host->Events("operations:changed").size(), changed_before);
}

// The hub's notices as the fixture shared with the hub's own feed has them,
// read by this desktop: a failed send keeps the record of how the hub's
// last try ended (what its re-arm goes by, which re-arms none of these),
// whether it was this desktop's send or another device's; a notice of an
// older hub, without a record, is read as before and leaves none.
TEST_F(SideChannelTest, TheHubsNoticesOfFailedSendsAreReadWithTheRecordOfTheirTry) {
  std::ifstream in(std::string(KESTIVA_HUB_FIXTURES) + "/mail/failed_sends.json");
  auto fx = ParseJSON(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_OK(fx);
  // This desktop's own send of the first; the others were sent elsewhere.
  Op("s1", "<refused@kestiva>", "send", "<refused@kestiva>", "confirmed");
  Json notices = Json::array();
  // The wire objects go to applyTriageFailures exactly as the fixture has them, without the hub's
  // store or a request in between, so the test pins how the JSON itself is read.
  for (const Json& c : (*fx)["cases"]) notices.push_back(c["wire"]);
  auto account = db::GetAccount(*desk_.db, desk_.account);
  ASSERT_OK(account);
  desk_.puller->applyTriageFailures(notices, *account);

  auto failed = desk_.host->Events("operations:failed");
  ASSERT_EQ(failed.size(), 1u);
  const Json& items = failed[0]["failures"];
  // The loop pairs items[i] with cases[i], so it needs one item for each case, in the same order.
  ASSERT_EQ(items.size(), (*fx)["cases"].size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Json& c = (*fx)["cases"][i];
    SCOPED_TRACE(c["name"].get<std::string>());
    // A case without "desk" states no expectation for the desktop. It still counts in the size
    // check above.
    if (!c.contains("desk")) continue;
    const std::string mid = c["wire"]["messageId"];
    EXPECT_EQ(items[i]["message"], c["desk"]["message"]);
    const std::string kept =
        desk_.One("SELECT outcome FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {mid});
    // A null outcome in the fixture means the notice had no record, and then the stored column
    // must read as empty.
    if (c["desk"]["outcome"].is_null()) {
      EXPECT_EQ(kept, "");
    } else {
      // Both sides are decoded and compared as values, so key order or spacing in the stored JSON
      // makes no difference.
      auto want = DecodeAttemptOutcome(c["desk"]["outcome"].dump());
      ASSERT_TRUE(want);
      auto got = DecodeAttemptOutcome(kept);
      ASSERT_TRUE(got) << kept;
      EXPECT_EQ(*got, *want);
    }
    EXPECT_EQ(desk_.One("SELECT state FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {mid}), "failed");
    // Checked for the empty record too: without a record of the try, a send is not re-armed
    // either.
    EXPECT_FALSE(operations::rearmableSendFailure(kept));
  }
  // The notice updated the existing row. Had it added one of its own, as it does for sends from
  // elsewhere, the id here could differ from s1.
  EXPECT_EQ(desk_.One("SELECT id FROM operations WHERE kind = 'send' AND rfc_message_id = '<refused@kestiva>'"), "s1");
}

// A reply the phone sent through the hub, which the mail server refused:
// this desktop holds no copy of it, so the page learns of it as a send,
// under the subject the hub names, with the server's words.
TEST_F(SideChannelTest, AFailedReplyFromThePhoneReachesThePageAsASendWithItsSubjectAndWhy) {
  // No Op() call goes before this, so the desktop has neither an operation nor an email for this
  // Message-ID.
  server::cloudsync::HubTriageFailure f;
  f.Account = testhub::kMe;
  f.MessageID = "<phone-reply@x>";
  f.Kind = "send";
  f.Subject = "Re: Plans";
  f.Detail = "send: smtp data close: 554 5.6.0 Message rejected as spam";
  ASSERT_OK(hub_.store().RecordTriageFailure(hub_.user(), f));
  Cycle();
  auto failed = desk_.host->Events("operations:failed");
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0]["failures"].size(), 1u);
  const auto& item = failed[0]["failures"][0];
  EXPECT_EQ(item["kind"], "send");
  EXPECT_EQ(item["rfc_message_id"], "<phone-reply@x>");
  EXPECT_EQ(item["subject"], "Re: Plans");
  EXPECT_EQ(item["held_elsewhere"], true) << "only the phone can send it again";
  // The words shown drop the leading "send: smtp data close: " and keep the server's reply from
  // 554 on, while "detail" below keeps the full text.
  EXPECT_EQ(item["message"],
            "\"Re: Plans\" was not sent \xE2\x80\x94 your mail server refused the message: 554 5.6.0 Message "
            "rejected as spam.");
  EXPECT_EQ(item["detail"], f.Detail);
  // The outbox's own line for it says the same reason.
  const std::string last_error =
      desk_.One("SELECT last_error FROM operations WHERE kind = 'send' AND rfc_message_id = '<phone-reply@x>'");
  // last_error is stored with the desktop's own lead-in before the hub's detail, and the message
  // still has to come down to the same reason.
  EXPECT_EQ(send::sendFailureMessage(last_error),
            "Not sent \xE2\x80\x94 your mail server refused the message: 554 5.6.0 Message rejected as spam.");
}

// This desktop's reply to an invitation, which the hub took and then could
// not send, undoes the answer it carried, as a reply failing in the
// desktop's own queue does, and says so; one whose hand-over to the mail
// server was cut keeps it (it may have reached the organiser), and so does
// a send that is no reply.
TEST_F(SideChannelTest, AnInvitationReplyTheHubCouldNotSendUndoesItsAnswer) {
  std::vector<std::string> undone;
  // This hook takes the place of the calendar and notes whose answer was undone. It dereferences
  // p.RSVP, so it relies on being called only for a payload that carries a reply.
  desk_.puller->RevertCalendarRSVP = [&](const db::SendPayload& p) {
    undone.push_back(p.RSVP->ICalUID);
    return true;
  };
  // The cases vary two things: whether the failure is certain and whether the send is an
  // invitation reply. Only the first, a certain failure of a reply, may undo an answer.
  struct Case {
    const char* mid;
    const char* detail;
    bool reply;
    const char* said;  // the start of the notice's words
  } cases[] = {
      {"<refused@x>", "send: smtp data close: 554 5.7.1 Relaying denied", true,
       "Your answer to \xE2\x80\x9CPlanning\xE2\x80\x9D wasn't sent \xE2\x80\x94 "},
      {"<cut@x>", "send outcome unknown: connection closed after data", true,
       "Kestiva couldn't confirm that your answer to \xE2\x80\x9CPlanning\xE2\x80\x9D was sent"},
      {"<plain@x>", "send: smtp data close: 554 5.7.1 Relaying denied", false, "\"Accepted: Planning\" was not sent"},
  };
  for (const Case& c : cases) {
    // The event's uid is built from the Message-ID, so the undone list shows which case caused
    // each call, such as "uid-<refused@x>".
    db::SendRSVPRef ref{desk_.account, std::string("uid-") + c.mid, "", "me@x", "ACCEPTED", "NEEDS-ACTION",
                        std::nullopt, "", "Planning"};
    const std::string payload = c.reply ? db::SendRSVPPayloadJSON("", {"olga@x"}, "", ref) : "{}";
    // Inserted by hand because Op() always writes an empty payload, and here the payload is what
    // makes a send a reply.
    ASSERT_OK(desk_.db->Exec(
        "INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, rfc_message_id, state, "
        "created_at, updated_at) VALUES (?, ?, ?, 'send', ?, ?, ?, 'confirmed', 0, 0)",
        {c.mid, c.mid, desk_.account, c.mid, payload, c.mid}));
    server::cloudsync::HubTriageFailure f;
    f.Account = testhub::kMe;
    f.MessageID = c.mid;
    f.Kind = "send";
    f.Subject = "Accepted: Planning";
    f.Detail = c.detail;
    ASSERT_OK(hub_.store().RecordTriageFailure(hub_.user(), f));
  }
  Cycle();
  // Exactly one entry: <cut@x> may have been delivered and <plain@x> carries no answer.
  EXPECT_EQ(undone, std::vector<std::string>{"uid-<refused@x>"});
  auto failed = desk_.host->Events("operations:failed");
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0]["failures"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& item = failed[0]["failures"][i];
    SCOPED_TRACE(cases[i].mid);
    EXPECT_EQ(item["rfc_message_id"], cases[i].mid);
    // rfind with position 0 can match only at the start, so this is a prefix test. The words after
    // the prefix are left open.
    EXPECT_EQ(item.value("message", "").rfind(cases[i].said, 0), 0u) << item.dump();
    // The desktop has its own operation for each of these sends, unlike the phone's reply in the
    // test before, so the flag is absent.
    EXPECT_FALSE(item.contains("held_elsewhere"));
    // The cut send is marked failed as well. Keeping its answer does not keep its operation
    // confirmed.
    EXPECT_EQ(desk_.One("SELECT state FROM operations WHERE id = '" + std::string(cases[i].mid) + "'"), "failed");
  }
  EXPECT_NE(failed[0]["failures"][0].value("message", "").find("The invitation is unanswered again"),
            std::string::npos);
}

// The subject has to come from the desktop's own copy, so the message is pulled first and the
// failure recorded afterwards.
TEST_F(SideChannelTest, AChangeTheHubCouldNotFindAtTheProviderIsToldInWordsWithTheLocalSubject) {
  Hub::Msg m;
  m.message_id = "old@x";
  m.subject = "Quarterly report";
  hub_.Put(hub_account_, hub_inbox_, {m});
  Cycle();
  ASSERT_EQ(Local("message_id = 'old@x'"), 1);
  // The hub held no copy and the provider had none: it names no subject.
  server::cloudsync::HubTriageFailure f;
  f.Account = testhub::kMe;
  f.MessageID = "old@x";
  f.Kind = "move";
  // The detail is the text of the shared error itself, so the test follows if its wording changes.
  // This detail leads to its own ending, in place of "the change has been undone".
  f.Detail = operations::errCloudTriageGone.Message();
  ASSERT_OK(hub_.store().RecordTriageFailure(hub_.user(), f));
  Cycle();
  auto failed = desk_.host->Events("operations:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["failures"][0]["message"],
            "Couldn't move \"Quarterly report\" at your mail provider \xE2\x80\x94 your sync server could not find it in "
            "your mailbox there.");
}

TEST_F(SideChannelTest, TwoAccountsOfOneGroupStoreEachArtifactOnce) {
  const int64_t two = hub_.Account("two@example.com");
  hub_.Folder(two, "INBOX", "inbox");
  // Puts the second account into the first one's group on the hub, so both accounts lead to the
  // same artifacts.
  ASSERT_OK(hub_.UserDB().Exec("UPDATE accounts SET group_id = (SELECT group_id FROM accounts WHERE id = ?) WHERE id = ?",
                               {hub_account_, two}));
  // This is the hub's group id, used for planting the artifacts. The event checked at the end must
  // carry the desktop's own id, desk_.group.
  const int64_t hub_group = std::stoll(hub_.UserDB().QueryRow("SELECT group_id FROM accounts WHERE id = ?", {hub_account_}).Text(0));
  desk_.AddAccount("two@example.com");
  for (const auto& [kind, subject] : std::vector<std::pair<std::string, std::string>>{
           {"thread.summary", "thread-1"}, {"edition.summary", "2026-12-19"}, {"email.facts", " "}}) {
    db::AgentOutput o;
    o.GroupID = hub_group;
    o.Kind = kind;
    o.SubjectKey = subject;
    o.Payload = "{\"v\":1}";
    o.PromptVersion = 3;
    ASSERT_OK(db::PutAgentOutput(hub_.UserDB(), o));
  }
  Cycle();
  // Three artifacts were put and the blank one drops out, leaving 2. Stored once per account they
  // would come to 4.
  EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM agent_outputs WHERE produced_by = 'server'"), 2)
      << "once for the group; the blank subject key is passed over";
  auto changed = desk_.host->Events("edition:changed");
  // Two accounts were pulled and two artifacts stored, yet the page hears of a changed edition
  // once.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (nlohmann::json{{"groupId", desk_.group}}));
}

TEST_F(SideChannelTest, TagsOfTheHubReachTheLocalCopy) {
  hub_.PutMany(hub_account_, hub_inbox_, 1, "tag");
  // The hub's id for the message is needed to plant the tag. The local row gets looked up again by
  // Message-ID, since the tag must land on the desktop's own email id.
  const std::string hub_id = hub_.UserDB().QueryRow("SELECT id FROM emails WHERE message_id = '<tag-0@hub>'").Text(0);
  db::Classification c;
  c.Family = "rule";
  c.Tag = "rule:invoices";
  c.Confidence = 1;
  ASSERT_OK(db::PutClassifications(hub_.UserDB(), hub_id, "rule", 1, {c}));
  Cycle();
  const std::string local = desk_.One("SELECT id FROM emails WHERE message_id = '<tag-0@hub>'");
  ASSERT_NE(local, "");
  EXPECT_EQ(desk_.One("SELECT tag FROM classifications WHERE email_id = ? AND family = 'rule'", {local}), "rule:invoices");
  auto tags = desk_.host->Events("emails:tags");
  ASSERT_EQ(tags.size(), 1u);
  // The event names the account by the desktop's id, not the hub's.
  EXPECT_EQ(tags[0]["accountId"], desk_.account);
  Cycle();
  EXPECT_EQ(desk_.host->Events("emails:tags").size(), 1u) << "the cursor is at the head: no request";
}

TEST_F(SideChannelTest, APruneReconcilesTheFolderAndSparesQueuedWork) {
  hub_.PutMany(hub_account_, hub_inbox_, 3, "p");
  // Sent exists on the hub but is empty, so in the second reconcile below the hub lists nothing
  // that would protect the local copy there.
  const int64_t hub_sent = hub_.Folder(hub_account_, "Sent", "sent");
  (void)hub_sent;
  // The three hub messages must be mirrored before the reconcile, or the later count of 3 would
  // say nothing about what it spares.
  ASSERT_TRUE(Cycle().caughtUp);
  const std::string inbox = desk_.One("SELECT id FROM folders WHERE account_id = ? AND remote_name = 'INBOX'", {desk_.account});
  // Local copies the hub no longer holds: one plain, one with a queued
  // move, and the optimistic Sent copy of a send still queued.
  auto local = [&](const std::string& folder, const std::string& mid, int64_t uid) {
    // The local email id is "l" followed by the Message-ID, so the two kinds of key stay distinct
    // in the operations below.
    ASSERT_OK(desk_.db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                             "subject, preview, timestamp) VALUES (?, ?, ?, ?, ?, '', 'a@x', 's', '', '2026-12-01T00:00:00Z')",
                             {"l" + mid, desk_.account, folder, uid, mid}));
  };
  local(inbox, "<gone@x>", -11);
  local(inbox, "<moving@x>", -12);
  // The queued move refers to the email by its local id, while the queued send further down refers
  // to its copy by Message-ID. Both links have to protect a row.
  Op("m1", "l<moving@x>", "move");
  auto sent = desk_.puller->resolveCloudFolder(desk_.Acct(), "Sent", "sent");
  ASSERT_TRUE(sent);
  local(std::to_string(sent->ID), "<queued@x>", -13);
  Op("q1", "<queued@x>", "send", "<queued@x>");

  for (const std::string folder : {"INBOX", "Sent"}) {
    // Each call hands over one folder with the prune mark 99. Once the folder is done, that number
    // is stored as its reconciled mark, which the last check reads.
    auto got = desk_.puller->reconcilePrunedTombstones(Context::Background(), {{folder, 99}}, desk_.Acct());
    ASSERT_OK(got);
  }
  EXPECT_EQ(Local("message_id = '<gone@x>'"), 0);
  EXPECT_EQ(Local("message_id = '<moving@x>'"), 1);
  EXPECT_EQ(Local("message_id = '<queued@x>'"), 1) << "a queued send's Sent copy stays until the hub's arrives";
  EXPECT_EQ(Local("message_id LIKE '<p-%'"), 3) << "what the hub holds stays";
  EXPECT_EQ(desk_.Setting(ReconciledKey(desk_.account, "INBOX")), "99");
}

TEST_F(SideChannelTest, AnAccountTheHubDoesNotHoldKeepsItsFolder) {
  // The account is added on the desktop alone, so the hub has nothing to list for it.
  const int64_t ghost = desk_.AddAccount("ghost@example.com");
  auto acct = desk_.Acct(ghost);
  auto folder = desk_.puller->resolveCloudFolder(acct, "INBOX", "inbox");
  ASSERT_TRUE(folder);
  ASSERT_OK(desk_.db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                           "subject, preview, timestamp) VALUES ('g1', ?, ?, -5, '<g@x>', '', 'a@x', 's', '', '')",
                           {ghost, folder->ID}));
  auto got = desk_.puller->reconcileCloudFolder(Context::Background(), "INBOX", acct);
  ASSERT_FALSE(got) << "the hub's 404 ends the reconcile";
  EXPECT_EQ(hubclient::StatusCode(got.error()), 404);
  // A refused listing must not be taken for an empty one: if it were, g1 would look deleted on the
  // hub and be removed here.
  EXPECT_EQ(desk_.Count("SELECT COUNT(*) FROM emails WHERE account_id = ?", {ghost}), 1);
}

TEST_F(SideChannelTest, HealthChangesAreToldOnce) {
  auto acct = desk_.Acct();
  // Builds a status block as the feed would carry it. An empty second argument leaves syncHealth
  // out altogether, which is a different case from an unknown state in it.
  auto block = [](const std::string& state, const std::string& sh) {
    nlohmann::json j{{"state", state}, {"lastError", state == "auth_error" ? "invalid_grant" : ""}};
    if (!sh.empty()) j["syncHealth"] = nlohmann::json{{"state", sh}, {"since", "2026-12-19T10:00:00Z"}};
    return std::optional<nlohmann::json>(j);
  };
  // The counts are running totals after the step, not events of that step.
  struct Step {
    std::optional<nlohmann::json> block;
    int health_events, auth_events;
  };
  // The first auth_error raises both totals to 1 and its repeat adds nothing. An unknown state and
  // a missing block change nothing either. The plain "ok" tells the recovery, giving 2 and 1, so
  // the next auth_error is news again and gives 3 and 2.
  const std::vector<Step> steps = {
      {block("ok", "ok"), 0, 0},           {block("auth_error", "auth"), 1, 1}, {block("auth_error", "auth"), 1, 1},
      {block("", "other"), 1, 1},          {std::nullopt, 1, 1},                {block("ok", ""), 2, 1},
      {block("auth_error", "auth"), 3, 2},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    desk_.puller->noteCloudHealth(steps[i].block, acct);
    EXPECT_EQ(desk_.host->Events("sync:health").size(), static_cast<size_t>(steps[i].health_events));
    EXPECT_EQ(desk_.host->Events("sync:auth_error").size(), static_cast<size_t>(steps[i].auth_events));
  }
  // The lookup finds the account in spite of the leading space and the capitals.
  EXPECT_EQ(desk_.puller->CloudAccountHealth(" ME@example.com")->State, "auth_error");
}

// What the hub said of an account before it went out of reach is where
// things stood then: it is not the account's present trouble until a page
// asked for since says it again (and the page hears that it shows again),
// also when a page asked for before the outage is read after it. A lost
// sign-in stays: it does not pass by itself.
TEST_F(SideChannelTest, TroubleToldBeforeAnOutageWaitsForTheHubToSayItAgain) {
  auto acct = desk_.Acct();
  const nlohmann::json failing{{"state", "error"},
                               {"lastError", "connection refused"},
                               {"syncHealth", {{"state", "network"}, {"since", "2026-12-19T10:00:00Z"}}}};
  auto shown = [&] { return desk_.puller->CloudSyncHealth(testhub::kMe).has_value(); };
  auto told = [&] { return desk_.host->Events("sync:health").size(); };
  desk_.puller->noteCloudHealth(failing, acct);
  ASSERT_TRUE(shown());
  ASSERT_EQ(told(), 1u);

  // From here the trouble is hidden but no event is sent: the total of health events stays at 1
  // until the hub repeats itself.
  desk_.puller->hubGone();
  EXPECT_FALSE(shown());
  // The 0 marks the page as asked for before the outage, so its content is ignored even though it
  // is read afterwards. The next call leaves the argument out and counts as current.
  desk_.puller->noteCloudHealth(failing, acct, /*asked_in=*/0);
  EXPECT_FALSE(shown()) << "a page asked for before the outage";
  EXPECT_EQ(told(), 1u);
  desk_.puller->noteCloudHealth(failing, acct);
  EXPECT_TRUE(shown());
  EXPECT_EQ(told(), 2u) << "the page shows it again";

  // The same outage follows a lost sign-in, which must still be reported afterwards.
  desk_.puller->noteCloudHealth(nlohmann::json{{"state", "auth_error"}, {"lastError", "invalid_grant"}}, acct);
  desk_.puller->hubGone();
  auto live = desk_.puller->CloudAccountHealth(testhub::kMe);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->State, "auth_error");
}

TEST_F(SideChannelTest, NewestFirstThenTheBackfillStoresEveryRowOnce) {
  hub_.PutMany(hub_account_, hub_inbox_, 2500, "n");
  // With the head reported as 0 the first cycle sees no gap to split, so it reads plainly from the
  // start of the feed.
  desk_.host->heads = {{testhub::kMe, 0}};
  Cycle();  // from cursor 0: the first 600 rows in feed order
  // The hub's head as its status reports it: far above the cursor now.
  const int64_t head =
      std::stoll(hub_.UserDB().QueryRow("SELECT MAX(feed_seq) FROM emails WHERE account_id = ?", {hub_account_}).Text(0));
  desk_.host->heads = {{testhub::kMe, head}};
  // Makes the next cycle look at the reported head again. The new value set above would otherwise
  // not have to be noticed in that cycle.
  desk_.puller->headProbeDue = true;
  CycleResult second = Cycle();
  EXPECT_EQ(Local("message_id = '<n-2499@hub>'"), 1) << "the newest row is listed right after the split";
  // Either the backfill is still under way or it finished within the same cycle. Both are right,
  // so the test does not depend on how much one cycle fetches.
  EXPECT_TRUE(desk_.puller->cloudHistoryDraining(desk_.account) || Local() == 2500);
  // The limit of 10 cycles keeps a backfill that never ends from hanging the test. The check after
  // the loop reports it.
  for (int i = 0; i < 10 && desk_.puller->cloudHistoryDraining(desk_.account); ++i) Cycle();
  EXPECT_FALSE(desk_.puller->cloudHistoryDraining(desk_.account));
  EXPECT_EQ(Local(), 2500);
  // The total above shows that nothing is missing, and the distinct count shows that no row was
  // stored twice where the newest rows and the backfill meet.
  EXPECT_EQ(desk_.Count("SELECT COUNT(DISTINCT message_id) FROM emails"), 2500);
  (void)second;
}

// A row that cannot be stored is retried with its page, up to a limit, so one bad message can
// neither stop the backfill for good nor cost its neighbours.
TEST_F(SideChannelTest, ABadRowHoldsBackOnlyItselfAndIsSkippedOnItsFifthFailure) {
  hub_.PutMany(hub_account_, hub_inbox_, 1500, "k");
  desk_.host->heads = {{testhub::kMe, 0}};
  Cycle();  // the first 600 rows in feed order
  // The desktop's store refuses one message in the middle of the range the
  // backfill fetches, inside one of its groups.
  ASSERT_OK(desk_.db->WithWriteConn(Context::Background(), [](db::Conn& c) {
    // A temporary trigger exists only on the connection that made it, so it is created on the
    // write connection. RAISE(ABORT) undoes the refused insert alone and leaves the surrounding
    // transaction usable.
    return c.ExecScript(
        "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.emails WHEN NEW.message_id = '<k-1000@hub>' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  const int64_t head =
      std::stoll(hub_.UserDB().QueryRow("SELECT MAX(feed_seq) FROM emails WHERE account_id = ?", {hub_account_}).Text(0));
  desk_.host->heads = {{testhub::kMe, head}};
  desk_.puller->headProbeDue = true;
  Cycle();
  EXPECT_EQ(Local("message_id = '<k-1001@hub>'"), 1) << "the rows above it in its group are kept";
  // The backfill goes from newer to older, so 1001 is in and 999 has to wait while 1000 is tried
  // again.
  EXPECT_EQ(Local("message_id = '<k-999@hub>'"), 0) << "the page stops at the failing row, to ask for it again";
  EXPECT_TRUE(desk_.puller->cloudHistoryDraining(desk_.account));
  // Enough cycles for the row to reach its fifth failure and be skipped, after which the older
  // rows can follow.
  for (int i = 0; i < 10 && desk_.puller->cloudHistoryDraining(desk_.account); ++i) Cycle();
  EXPECT_FALSE(desk_.puller->cloudHistoryDraining(desk_.account));
  EXPECT_EQ(Local("message_id = '<k-1000@hub>'"), 0);
  // 1500 messages less the refused one.
  EXPECT_EQ(Local(), 1499) << "everything else is mirrored";
}

TEST_F(SideChannelTest, FetchOlderMailPagesByBefore) {
  hub_.PutMany(hub_account_, hub_inbox_, 250, "o");
  const int64_t head =
      std::stoll(hub_.UserDB().QueryRow("SELECT MAX(feed_seq) FROM emails WHERE account_id = ?", {hub_account_}).Text(0));
  // The bound is exclusive, so head + 1 makes the newest row part of the first page.
  auto first = desk_.puller->FetchOlderMail(Context::Background(), testhub::kMe, head + 1, 100);
  ASSERT_OK(first);
  EXPECT_EQ(first->stored, 100);
  EXPECT_GT(first->next, 0);
  // Each page starts from the "next" of the one before. The limit of 600 is out of range and falls
  // back to 100, it is not cut to 500.
  auto second = desk_.puller->FetchOlderMail(Context::Background(), testhub::kMe, first->next, 600);
  ASSERT_OK(second);
  EXPECT_EQ(second->stored, 100) << "a limit above 500 asks for 100";
  auto third = desk_.puller->FetchOlderMail(Context::Background(), testhub::kMe, second->next, 100);
  ASSERT_OK(third);
  // 250 messages less two pages of 100 leave 50, which is fewer than asked for and so ends the
  // paging.
  EXPECT_EQ(third->stored, 50);
  EXPECT_EQ(third->next, 0) << "a short page: nothing older";
  EXPECT_EQ(Local(), 250);
  // A blank address and an unknown one both give an error, not an empty page that would look like
  // the end of the mail.
  EXPECT_FALSE(desk_.puller->FetchOlderMail(Context::Background(), "", 5, 10));
  EXPECT_FALSE(desk_.puller->FetchOlderMail(Context::Background(), "nobody@example.com", 5, 10));
}

TEST_F(SideChannelTest, TheCatalogueMirrorsFoldersAndTheSwitchReachesTheHub) {
  hub_.Folder(hub_account_, "Archive", "archive");
  desk_.host->live = false;
  Cycle();
  EXPECT_NE(desk_.One("SELECT id FROM folders WHERE account_id = ? AND remote_name = 'Archive'", {desk_.account}), "");
  ASSERT_OK(desk_.puller->PostFolderExcluded(testhub::kMe, "Archive", true, false));
  // The hub has the switch as soon as the post returns, before any further cycle.
  EXPECT_EQ(hub_.UserDB().QueryRow("SELECT is_excluded FROM folders WHERE account_id = ? AND remote_name = 'Archive'",
                                   {hub_account_})
                .Text(0),
            "1");
  // The post also marks the catalogue as due, so the next cycle fetches it again and the local
  // folder row shows the hub's value.
  EXPECT_TRUE(desk_.puller->catalogDue.load());
  Cycle();
  EXPECT_EQ(desk_.One("SELECT is_excluded FROM folders WHERE account_id = ? AND remote_name = 'Archive'", {desk_.account}),
            "1");
}

}  // namespace
}  // namespace kestiva::services::cloudpull
