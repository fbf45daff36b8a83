// Device sends and triage on the real engine and queue: the duplicate test
// comes first, a missing upload or attachment source sends nothing, one
// Message-ID posted twice at once is queued once, raw sends are checked
// before they wait in the outbox, and triage changes the hub's copy after
// queueing the provider change.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/db/accounts/accounts.h"
#include "core/encryption/base64.h"
#include "core/db/operations/operations.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/failures.h"
#include "core/services/send/send.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/fixture_test.h"

namespace kestiva::server::cloudsync {
namespace {

class DeviceSendTest : public EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    UserWithAccount("u1", "me@example.com", &us_, &account_);
    // The hub makes the changes of an account whose sign-in it holds.
    StandinCredential c;
    c.AccountEmail = "me@example.com";
    c.Provider = "imap";
    c.AuthType = "password";
    Deposit("u1", c, "secret");
    // These tests look at what is queued and at the states they give the
    // queue's entries themselves; the drainer's attempts (which fail here,
    // with no provider) would rewrite those states under them.
    us_->drainer->Stop();
    auto f = us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                           {account_});
    ASSERT_OK(f);
    inbox_ = f->last_insert_id;
    auto a = us_->db->Exec(
        "INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Archive', 'archive')", {account_});
    ASSERT_OK(a);
    archive_ = a->last_insert_id;
    ASSERT_OK(us_->db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, "
                            "sender_email, subject, preview, timestamp, provider_message_id) VALUES ('e1', ?, ?, 5, "
                            "'<src@example.com>', 'Ann', 'ann@example.com', 'Plans', '', '2026-12-01T10:00:00Z', "
                            "'1:5')",
                            {account_, inbox_}));
  }
  int64_t SendOps(const std::string& message_id) {
    db::Row r = us_->db->QueryRow("SELECT COUNT(*) FROM operations WHERE kind = 'send' AND rfc_message_id = ?",
                                  {services::send::GuardMessageID(message_id)});
    EXPECT_OK(r.Err());
    return r.Int64(0);
  }
  int64_t Ops(const std::string& kind) {
    db::Row r = us_->db->QueryRow("SELECT COUNT(*) FROM operations WHERE kind = ?", {kind});
    EXPECT_OK(r.Err());
    return r.Int64(0);
  }
  std::string Upload(const std::string& id, const std::string& body) {
    const std::string dir = dir_.path() + "/lumbet_uploads/u1";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/" + id) << body;
    std::ofstream(dir + "/" + id + ".meta") << R"({"filename":"notes.txt","mimeType":"text/plain"})";
    return dir + "/" + id;
  }
  wire::MailSendRequest Reply(const std::string& mid) {
    wire::MailSendRequest r;
    r.Kind = " Reply ";
    r.SourceMessageID = "<src@example.com>";
    r.To = {"ann@example.com"};
    r.Body = "Sounds good";
    r.MessageID = mid;
    return r;
  }

  std::shared_ptr<userSync> us_;
  int64_t account_ = 0, inbox_ = 0, archive_ = 0;
};

TEST_F(DeviceSendTest, SendsRefuseWhatTheyCannotCarryAndQueueOnce) {
  const std::string upload = std::string(32, 'a');
  const std::string path = Upload(upload, "attached text");
  wire::MailSendRequest fresh;
  fresh.Kind = "new";
  fresh.To = {"bob@example.com"};
  fresh.Subject = "Hi";
  fresh.Body = "Hello";
  fresh.MessageID = "<new-1@example.com>";
  fresh.Attachments = {{upload, "", "", "", "", false}};
  auto sent = SendMail(*engine_, "u1", "me@example.com", fresh);
  ASSERT_OK(sent);
  EXPECT_EQ(*sent, "queued");
  EXPECT_EQ(SendOps("<new-1@example.com>"), 1);
  EXPECT_FALSE(std::filesystem::exists(path)) << "a used upload goes once the send is queued";

  // The same Message-ID again is a duplicate before its attachments are
  // looked at (the upload is gone now).
  auto again = SendMail(*engine_, "u1", "me@example.com", fresh);
  ASSERT_OK(again);
  EXPECT_EQ(*again, "duplicate");
  EXPECT_EQ(SendOps("<new-1@example.com>"), 1);

  struct Case {
    const char* name;
    wire::MailSendRequest req;
    std::string want;
    bool source_not_yet;
  };
  wire::MailSendRequest gone = fresh;
  gone.MessageID = "";
  wire::MailSendRequest orphan_reply = Reply("<r-1@example.com>");
  orphan_reply.SourceMessageID = "<not-here@example.com>";
  wire::MailSendRequest forward_missing_part = Reply("<f-1@example.com>");
  forward_missing_part.Kind = "forward";
  forward_missing_part.Attachments = {{"", "<not-here@example.com>", "2", "a.pdf", "", false}};
  wire::MailSendRequest bogus = Reply("<b-1@example.com>");
  bogus.Kind = "Bogus";
  Case cases[] = {
      {"a blank Message-ID is never a duplicate; the upload is gone", gone, api::kUploadGone, false},
      {"a reply whose source the hub lacks", orphan_reply, "cloud send: source message not yet on server", true},
      {"a carried part of a message the hub lacks", forward_missing_part,
       "send: attachment source \"<not-here@example.com>\" not yet on server", true},
      {"an unknown kind, named as sent", bogus, "send: unsupported kind \"Bogus\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SendMail(*engine_, "u1", "me@example.com", c.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(Is(got.error(), api::ErrSendSourceNotYet), c.source_not_yet);
  }
  EXPECT_EQ(Ops("send"), 1) << "nothing else was queued";
  EXPECT_TRUE(store_.EventsOf("send_error").empty()) << "the device's own mistakes are no server events";

  auto unknown = SendMail(*engine_, "u1", "you@example.com", Reply("<x@example.com>"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message().rfind("send: account \"you@example.com\": ", 0), 0u);
}

TEST_F(DeviceSendTest, OneReplyPostedTwiceAtOnceIsQueuedOnce) {
  for (int round = 0; round < 3; ++round) {
    const std::string mid = "<twice-" + std::to_string(round) + "@example.com>";
    auto send = [&] { return SendMail(*engine_, "u1", "me@example.com", Reply(mid)); };
    auto a = std::async(std::launch::async, send);
    auto b = std::async(std::launch::async, send);
    auto ra = a.get(), rb = b.get();
    ASSERT_OK(ra);
    ASSERT_OK(rb);
    std::multiset<std::string> answers{*ra, *rb};
    EXPECT_EQ(answers, (std::multiset<std::string>{"duplicate", "queued"}));
    EXPECT_EQ(SendOps(mid), 1);
  }
}

TEST_F(DeviceSendTest, RawSendsAreCheckedBeforeTheyWait) {
  const std::string raw = "From: me@example.com\r\nTo: bob@example.com\r\nSubject: x\r\n\r\nhello\r\n";
  const std::string b64 = encryption::Base64Encode(raw);
  auto ok = SendRawMail(*engine_, "u1", "me@example.com", b64, "<raw-1@example.com>", {"bob@example.com"}, "Sent");
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, "queued");
  auto dup = SendRawMail(*engine_, "u1", "me@example.com", b64, "<raw-1@example.com>", {"bob@example.com"}, "Sent");
  ASSERT_OK(dup);
  EXPECT_EQ(*dup, "duplicate");

  auto bad = SendRawMail(*engine_, "u1", "me@example.com", "%%%", "<raw-2@example.com>", {"bob@example.com"}, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("send-raw: decode raw: ", 0), 0u);
  EXPECT_TRUE(Is(bad.error(), api::ErrRawNotBase64));
  EXPECT_TRUE(store_.EventsOf("send_error").empty());

  const std::string huge = encryption::Base64Encode(raw + std::string(40 << 20, 'x'));
  struct Case {
    const char* name;
    std::string b64, mid;
    std::vector<std::string> to;
    std::string want;
  } cases[] = {
      {"no recipients", b64, "<raw-3@example.com>", {}, "enqueue raw send: no recipients"},
      {"a join notice", b64, "<ksj.0123456789abcdef0123456789abcdef@example.com>", {"bob@example.com"},
       "refused: the message carries Kestiva join notice headers"},
      {"too large for the account", huge, "<raw-4@example.com>", {"bob@example.com"}, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SendRawMail(*engine_, "u1", "me@example.com", c.b64, c.mid, c.to, "Sent");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
  EXPECT_EQ(store_.EventsOf("send_error").size(), 3u) << "each refusal the device may show";
  EXPECT_EQ(Ops("send"), 1);
}

// An earlier attempt whose answer never came may have been delivered: a
// retry is neither sent again nor called sent ("duplicate" is what a
// device shows as sent), whether it comes structured or raw, until the
// provider's own copy turns up in Sent. The copy stored in Sent when the
// send was queued proves nothing.
TEST_F(DeviceSendTest, AnEarlierSendWhoseOutcomeIsUnknownIsToldAsSuch) {
  auto f = us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Sent', 'sent')",
                         {account_});
  ASSERT_OK(f);
  const std::string mid = "<maybe-1@example.com>";
  auto first = SendMail(*engine_, "u1", "me@example.com", Reply(mid));
  ASSERT_OK(first);
  EXPECT_EQ(*first, "queued");
  ASSERT_OK(us_->db->Exec("UPDATE operations SET state = 'failed', last_error = ? WHERE kind = 'send'",
                          {"send outcome unknown: the connection ended after the message was handed to the mail "
                           "server, so it may have been delivered"}));
  auto again = SendMail(*engine_, "u1", "me@example.com", Reply(mid));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), api::ErrSendOutcomeUnknown));
  const std::string raw = encryption::Base64Encode("From: me@example.com\r\nTo: ann@example.com\r\n\r\nhi\r\n");
  auto raw_again = SendRawMail(*engine_, "u1", "me@example.com", raw, mid, {"ann@example.com"}, "Sent");
  ASSERT_FALSE(raw_again);
  EXPECT_TRUE(Is(raw_again.error(), api::ErrSendOutcomeUnknown));
  EXPECT_EQ(SendOps(mid), 1) << "nothing was queued again";
  EXPECT_TRUE(store_.EventsOf("send_error").empty());

  // The provider's copy arrives in Sent: it was delivered after all.
  ASSERT_OK(us_->db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                          "subject, preview, timestamp, provider_message_id) VALUES ('s1', ?, ?, 41, ?, 'Me', "
                          "'me@example.com', 'Re: Plans', '', '2026-12-01T11:00:00Z', '3:41')",
                          {account_, f->last_insert_id, services::send::GuardMessageID(mid)}));
  auto delivered = SendMail(*engine_, "u1", "me@example.com", Reply(mid));
  ASSERT_OK(delivered);
  EXPECT_EQ(*delivered, "duplicate");
}

// A send the mail server refused went nowhere: the device's retry under the
// same Message-ID is queued again, not answered "duplicate" (which a device
// shows as sent) because of the copy stored in Sent when it was queued.
TEST_F(DeviceSendTest, ASendTheServerRefusedIsQueuedAgainOnRetry) {
  ASSERT_OK(us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Sent', 'sent')",
                          {account_}));
  const std::string mid = "<refused-1@example.com>";
  auto first = SendMail(*engine_, "u1", "me@example.com", Reply(mid));
  ASSERT_OK(first);
  EXPECT_EQ(*first, "queued");
  ASSERT_OK(us_->db->Exec("UPDATE operations SET state = 'failed', last_error = ? WHERE kind = 'send'",
                          {"send: smtp: 554 5.6.0 Message rejected"}));
  auto again = SendMail(*engine_, "u1", "me@example.com", Reply(mid));
  ASSERT_OK(again);
  EXPECT_EQ(*again, "queued");
}

// A reply the phone sent through the hub that the mail server refused: the
// notice the devices read names the reply by its own subject (the send
// names its Message-ID where a stored message would be) and keeps the
// server's words.
TEST_F(DeviceSendTest, AReplyTheServerRefusedIsReportedUnderItsOwnSubject) {
  ASSERT_OK(us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'Sent', 'sent')",
                          {account_}));
  const std::string mid = "<phone-reply-1@example.com>";
  ASSERT_OK(SendMail(*engine_, "u1", "me@example.com", Reply(mid)));
  ASSERT_OK(us_->db->Exec("UPDATE operations SET state = 'failed' WHERE kind = 'send'", {}));
  auto failed = db::ListFailedOperations(*us_->db, account_);
  ASSERT_OK(failed);
  ASSERT_EQ(failed->size(), 1u);
  // What the queue reports when the send fails for good.
  const Error refused = Error::New("send: smtp data close: 554 5.6.0 Message rejected as spam");
  us_->sink->Emit("operations:failed",
                  nlohmann::json{{"failures", nlohmann::json::array(
                                                  {services::operations::failureItem(failed->front(), refused)})}});
  auto notices = store_.TriageFailures("u1");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Kind, "send");
  EXPECT_EQ(notices[0].MessageID, services::send::GuardMessageID(mid));
  EXPECT_EQ(notices[0].Subject, "Re: Plans");
  EXPECT_EQ(notices[0].Detail, refused.Message());
  EXPECT_EQ(notices[0].Account, "me@example.com");
}

TEST_F(DeviceSendTest, TriageQueuesTheProviderChangeAndChangesTheHubsCopy) {
  wire::CloudTriageRequest flag;
  flag.Kind = "flag";
  flag.RFCMessageID = "<src@example.com>";
  flag.Flag = "read";
  flag.Value = true;
  ASSERT_OK(ApplyTriage(*engine_, Context::Background(), "u1", "me@example.com", flag));
  db::Row r = us_->db->QueryRow("SELECT payload FROM operations WHERE kind = 'set_flag'", {});
  ASSERT_OK(r.Err());
  EXPECT_EQ(r.Text(0), R"({"flag":"seen","value":true})");
  EXPECT_EQ(us_->db->QueryRow("SELECT is_read FROM emails WHERE id = 'e1'", {}).Int64(0), 1);

  wire::CloudTriageRequest move;
  move.Kind = "move";
  move.RFCMessageID = "<src@example.com>";
  move.FolderType = "archive";
  ASSERT_OK(ApplyTriage(*engine_, Context::Background(), "u1", "me@example.com", move));
  EXPECT_EQ(us_->db->QueryRow("SELECT folder_id FROM emails WHERE id = 'e1'", {}).Int64(0), archive_);
  EXPECT_EQ(Ops("move"), 1);
  ASSERT_OK(ApplyTriage(*engine_, Context::Background(), "u1", "me@example.com", move));
  EXPECT_EQ(Ops("move"), 1) << "already there: nothing queued";

  wire::CloudTriageRequest early = flag;
  early.RFCMessageID = "<later@example.com>";
  EXPECT_TRUE(Is(ApplyTriage(*engine_, Context::Background(), "u1", "me@example.com", early), api::ErrTriageNotYetOnServer));
  wire::CloudTriageRequest odd = flag;
  odd.Kind = "explode";
  Error err = ApplyTriage(*engine_, Context::Background(), "u1", "me@example.com", odd);
  EXPECT_EQ(err.Message(), "cloud triage: unknown kind \"explode\"");
  EXPECT_EQ(store_.EventsOf("triage_error").size(), 1u) << "not for a message the hub has yet to sync";
  Error nobody = ApplyTriage(*engine_, Context::Background(), "u1", "you@example.com", flag);
  EXPECT_EQ(nobody.Message().rfind("triage: account \"you@example.com\": ", 0), 0u);
  EXPECT_EQ(store_.EventsOf("triage_error").size(), 1u);
}

}  // namespace
}  // namespace kestiva::server::cloudsync
