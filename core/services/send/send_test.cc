/*
 * Checks how an outgoing mail is checked, queued and reported on. The pure helpers come first:
 * recipient lists, subjects, sizes, Message-ID keys, the sentences shown for a failed or waiting
 * send, folder names and the local Sent copy. The fixtures then build a SendService over the queue
 * fixture's database, event sink and clock; a request becomes a row in operations, an outbox file
 * named by raw_ref in its payload and, where a Sent folder is known, a placeholder row in emails.
 * Most pipeline tests never start the drainer: they write the row's state and error text with
 * SetRow and ask the service what it makes of them. ForwardTest adds a conversation with bodies
 * and files, and StructuredFormTest turns on the cross-device option before the service is built.
 */
#include "core/services/send/send.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/attempt.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/operations.h"
#include "core/db/triage/triage.h"
#include "core/services/compose/forward_body.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/fixture_test.h"
#include "core/services/send/sent_copy.h"

namespace kestiva::services::send {
namespace {

using operations::testing::QueueTest;

// ---- Pure helpers.

TEST(SendHelpers, DedupeKeysOnTheAddress) {
  EXPECT_EQ(dedupe({" Ann <ann@x.org> ", "ANN@X.ORG", "", "  ", "bob@x.org", "Bob <BOB@x.org>", "not an address",
                    "NOT AN ADDRESS"}),
            (std::vector<std::string>{"Ann <ann@x.org>", "bob@x.org", "not an address"}));
  EXPECT_TRUE(dedupe({}).empty());
}

// The subject an answer goes with is the one the desktop's composer and the
// phone's sheet show: all three run the shared cases.
TEST(SendHelpers, SubjectLosesEveryPrefix) {
  // The path comes from the build. A file that can't be opened stops the test with that path
  // printed, before the parser is handed an empty string.
  std::ifstream in(KESTIVA_ANSWER_SUBJECTS);
  ASSERT_TRUE(in) << KESTIVA_ANSWER_SUBJECTS;
  const auto fixture = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(fixture.at("cases").empty());
  for (const auto& c : fixture.at("cases")) {
    const std::string mode = c.at("mode"), parent = c.at("parent"), want = c.at("want");
    // dump prints the parent subject quoted and escaped, so leading blanks and control characters
    // can be seen in a failure.
    EXPECT_EQ(buildSubject(mode, parent), want) << mode << " " << c.at("parent").dump();
  }
}

TEST(SendHelpers, DecodeToAddrsToleratesJunk) {
  EXPECT_EQ(decodeToAddrs(R"(["a@x", "b@y"])"), (std::vector<std::string>{"a@x", "b@y"}));
  // No value, an empty string, an object, an array of numbers and JSON that is cut short all give
  // an empty list. The decoder neither throws nor reports an error, so a caller can't tell a
  // damaged column from an empty one.
  EXPECT_TRUE(decodeToAddrs(std::nullopt).empty());
  EXPECT_TRUE(decodeToAddrs("").empty());
  EXPECT_TRUE(decodeToAddrs("{\"a\":1}").empty());
  EXPECT_TRUE(decodeToAddrs("[1, 2]").empty());
  EXPECT_TRUE(decodeToAddrs("[\"unterminated").empty());
}

TEST(SendHelpers, SizeLimitEdges) {
  // A limit of 0 stands for the default of 25 MB, which is 25 * 1024 * 1024 = 26214400 bytes. The
  // limit is inclusive: that size passes and one byte more is refused.
  EXPECT_OK(checkMessageSize(26214400, 0));
  // In the sentence the size is rounded up and the limit down. One byte over 25 MB reads as 26 MB,
  // and 1001 bytes over a limit of 1000 read as 1 MB over 0 MB.
  EXPECT_EQ(checkMessageSize(26214401, 0).Message(),
            "send: message too large — about 26 MB, over this account's 25 MB limit");
  EXPECT_OK(checkMessageSize(1000, 1000));
  EXPECT_EQ(checkMessageSize(1001, 1000).Message(),
            "send: message too large — about 1 MB, over this account's 0 MB limit");
  // 50 << 20 is 52428800 bytes. An account's own limit replaces the default even when it is
  // larger, so the size refused above passes here.
  EXPECT_OK(checkMessageSize(26214401, 50 << 20));
}

TEST(SendHelpers, AcceptedRecords) {
  // The copy flag decides only where there is no queue state, as in the last two rows. A failed
  // send is judged by its error text instead: a plain refusal gives false even with a copy
  // present, while "send outcome unknown" gives true, since a repeat might deliver the mail twice.
  struct Case {
    const char* state;
    const char* err;
    bool copy;
    bool want;
  } cases[] = {
      {"pending", "", false, true},
      {"inflight", "", false, true},
      {"confirmed", "", false, true},
      {"failed", "smtp: 550 refused", true, false},  // a clean failure may be sent again
      {"failed", "send outcome unknown: eof after data", false, true},
      {"", "", true, true},
      {"", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sendRecordAccepted(c.state, c.err, c.copy), c.want) << c.state << " " << c.err;
  }
}

TEST(SendHelpers, FailureSentences) {
  EXPECT_EQ(sendFailureMessage("send outcome unknown: conn reset"),
            "May have been sent — the connection ended while the mail server was taking it, so Kestiva can't tell "
            "whether it went out. Sending it again may deliver a second copy.");
  EXPECT_EQ(sendFailureMessage("smtp dial: dial tcp 127.0.0.1:2525: connect: connection refused"),
            "Not sent — nothing answers at your outgoing mail server's address; check its server name and port in "
            "the account's settings.");
  // The path stays out of the sentence: the user is told that a file is gone, not where it was.
  EXPECT_EQ(sendFailureMessage("read attachment /tmp/x: no such file"),
            "Not sent — an attached file is no longer on this computer.");
  // Without a reply code there is no ground to blame the password, so the sentence speaks of the
  // sign-in. The words are matched in upper case here and in lower case below.
  EXPECT_EQ(sendFailureMessage("SMTP AUTH failed"), "Not sent — your mail provider refused the sign-in for sending.");
  // Code 535 after "smtp auth" points at the password. The same code in a text that names XOAUTH2
  // does not, because a token account has no password to correct in Settings.
  EXPECT_EQ(sendFailureMessage("send: smtp auth: 535 5.7.8 Authentication credentials invalid"),
            "Not sent — your mail provider refused the password. Check the account's password in Settings, then "
            "retry.");
  EXPECT_EQ(sendFailureMessage("send (oauth): smtp: XOAUTH2 token rejected: smtp auth: 535 5.7.8 no"),
            "Not sent — your mail provider refused the sign-in for sending.")
      << "a token account signs in again instead";
  // Where the try's record is kept, it says whether the server refused the
  // sign-in, whatever the words.
  const std::string refused = R"({"said":"answer","protocol":"smtp","stage":"sign-in","code":535})";
  // This record has no code and says that the server gave no answer. It is passed together with
  // words that contain "smtp auth", so the two sources pull in different directions.
  const std::string closed = R"({"said":"nothing","protocol":"smtp","stage":"sign-in"})";
  EXPECT_EQ(sendFailureMessage("send: smtp auth: 535 5.7.8 Authentication credentials invalid", refused),
            "Not sent — your mail provider refused the password. Check the account's password in Settings, then "
            "retry.");
  // Both texts would suggest a failed sign-in if read alone. The record takes precedence, so the
  // sentence must mention neither a refusal nor a password; telling the user to change a good
  // password would send them the wrong way.
  for (const char* words : {"send: smtp auth: smtp/plain: unexpected server challenge",
                            "send: smtp auth: read: connection closed by server"}) {
    const std::string said = sendFailureMessage(words, closed);
    EXPECT_EQ(said.find("refused"), std::string::npos) << words << ": " << said;
    EXPECT_EQ(said.find("password"), std::string::npos) << words << ": " << said;
  }
  // A bare code after the sync server's prefix, with no SMTP step named before it, is not quoted.
  // The next case names the step, and there the server's own words are shown.
  EXPECT_EQ(sendFailureMessage("sync server could not send: 550"),
            "Not sent — your sync server couldn't deliver it to your mail provider.");
  // The mail server's refusal says its words, also of a send the sync
  // server made.
  EXPECT_EQ(sendFailureMessage("sync server could not send: send: smtp data close: 554 5.6.0 Message rejected"),
            "Not sent — your mail server refused the message: 554 5.6.0 Message rejected.");
  // A refusal of the message itself says the server's words, once and cut;
  // a temporary one (4xx) is retried and reads as such.
  EXPECT_EQ(sendFailureMessage("send: smtp data close: 554 5.6.0 Message rejected."),
            "Not sent — your mail server refused the message: 554 5.6.0 Message rejected.");
  // Of a reply of several lines only the first is shown, and the closing period is added. In the
  // case above the server's text already ended in a period, and it is not doubled.
  EXPECT_EQ(sendFailureMessage("send: SMTP RCPT: 550-5.1.1 No such user\r\n550 5.1.1 more"),
            "Not sent — your mail server refused the message: 550-5.1.1 No such user.");
  // The server's words are cut at 200 bytes. "554 " takes 4 of them, which leaves 196 of the 300
  // letters, and the final 1 is the closing period.
  EXPECT_EQ(sendFailureMessage("send: smtp data close: 554 " + std::string(300, 'x')).size(),
            std::string("Not sent — your mail server refused the message: 554 ").size() + 196 + 1);
  // Asked for a later try at every try for a day: the server's words, and
  // that Retry sends it.
  EXPECT_EQ(sendFailureMessage("send: smtp data close: 451 4.3.0 try later"),
            "Not sent — your mail server kept asking to try again later (451 4.3.0 try later) for a day. Retry sends "
            "it.");
  EXPECT_EQ(sendFailureMessage(std::string(operations::kHubHeldSendRetry)),
            "Not sent — it was sent from another device. Retry it there, or delete it here.");
  std::string other = sendFailureMessage("something odd");
  // rfind with position 0 can match only at the start, so a result of 0 means "starts with"; the
  // tests below use the same form. For an error that no rule knows, the test fixes just this lead
  // and the lack of a closing period.
  EXPECT_EQ(other.rfind("Not sent — ", 0), 0u) << other;
  EXPECT_NE(other.back(), '.');
}

// A send that waits for its next try says why in words.
TEST(SendHelpers, WaitingSentences) {
  // An empty error gives an empty sentence, as there is no earlier try to explain. Where a server
  // asks for a later try (a 451, a 429, a BYE or an UNAVAILABLE), the text says it is waiting
  // rather than that a try failed, and a mail server's words are quoted without the BYE or the
  // bracketed code: "NO [UNAVAILABLE] Backend busy, try later" becomes "Backend busy, try later".
  struct Case {
    std::string last_error, sentence;
  } cases[] = {
      {"", ""},
      {"smtp dial: dial tcp 127.0.0.1:2525: connect: connection refused",
       "Waiting to try again — nothing answers at your outgoing mail server's address; check its server name and "
       "port in the account's settings."},
      {"smtp: read reply: i/o timeout", "Waiting to try again — the outgoing mail server did not answer in time."},
      {"can't reach the sync server — is it running?", "Waiting to try again — Kestiva couldn't reach your sync server."},
      {"something odd", "Waiting to try again — the last try failed."},
      {"send: smtp mail from: 451 4.7.1 Greylisted, come back in 5 minutes",
       "Waiting — your mail server asked to try later (451 4.7.1 Greylisted, come back in 5 minutes)."},
      {"send-structured: sync server returned 429",
       "Waiting — your sync server is busy and asked to try later."},
      {"send dup-check: failed to connect to IMAP server: greeting: imap: BYE Server is busy",
       "Waiting — your mail server is busy and asked to try later (Server is busy)."},
      // A resend looks in Sent first: the incoming server's BYE, as the
      // queue stores it, is what the row says, not that a try failed.
      {"connect: imap connect: failed to connect to IMAP server: greeting: imap: BYE Server is busy, try again later",
       "Waiting — your mail server is busy and asked to try later (Server is busy, try again later)."},
      {"connect: imap connect: failed to login: imap: BYE Maximum number of connections from user+IP exceeded",
       "Waiting — your mail server is busy and asked to try later (Maximum number of connections from user+IP "
       "exceeded)."},
      {"send dup-check: search: imap: NO [UNAVAILABLE] Backend busy, try later",
       "Waiting — your mail server is busy and asked to try later (Backend busy, try later)."},
      {"send outcome unknown: the connection ended (the Sent check failed: dial tcp: connection refused)",
       "Waiting to look in your Sent folder on the mail server — it may have gone out, and Kestiva will not send it "
       "again on its own."},
  };
  // The last row holds two known phrases, "send outcome unknown" and "connection refused". The
  // first must win: the message may already be out, so a sentence that promised another try would
  // be wrong.
  for (const Case& c : cases) EXPECT_EQ(sendWaitingMessage(c.last_error), c.sentence) << c.last_error;
}

TEST(SendHelpers, GuardKeyMatchesTheBuilder) {
  // Outer blanks, a line end, the angle brackets and blanks inside them are all removed. The five
  // spellings must give one key, because the check for repeats compares keys; a form that kept its
  // brackets would count as a different message and be queued a second time.
  for (const char* id : {"abc@x", "<abc@x>", "  <abc@x>  ", "< abc@x >", "abc@x\r\n"}) {
    EXPECT_EQ(GuardMessageID(id), "abc@x") << id;
  }
}

TEST(FolderNames, Validation) {
  // The order of the rules shows in "a*\x01", which breaks two of them and is reported for the
  // star. INBOX is refused as a whole name, so "Inboxes" passes, while "[Gmail]/Stuff" is refused
  // although a name follows the slash. A part made of blanks, as in "a/ /b", counts as no name.
  struct Case {
    // The literal with \xc2\x85 holds a control character that takes two bytes in UTF-8. Its "b"
    // stands in a literal of its own because a hex escape swallows each hex digit that follows,
    // and b is one.
    std::string name;
    std::string want;  // the cleaned name, or the error text
    bool ok;
  } cases[] = {
      {"  Projects/2024 ", "Projects/2024", true},
      {"Ünïcödé", "Ünïcödé", true},
      {std::string(225, 'a'), std::string(225, 'a'), true},
      {"   ", "invalid folder name: enter a name", false},
      {std::string(226, 'a'), "invalid folder name: use 225 characters or fewer", false},
      {"a\tb", "invalid folder name: remove control characters", false},
      {"a\xc2\x85"
       "b",
       "invalid folder name: remove control characters", false},
      {"50%", "invalid folder name: do not use * or %", false},
      {"a*\x01", "invalid folder name: do not use * or %", false},
      {"/a", "invalid folder name: a \"/\" needs a name on each side", false},
      {"a//b", "invalid folder name: a \"/\" needs a name on each side", false},
      {"a/ /b", "invalid folder name: a \"/\" needs a name on each side", false},
      {"INBOX", "invalid folder name: \"INBOX\" is a system name", false},
      {"All Mail", "invalid folder name: \"All Mail\" is a system name", false},
      {"[Gmail]/Stuff", "invalid folder name: \"[Gmail]/Stuff\" is a system name", false},
      {"Category_x", "invalid folder name: \"Category_x\" is a system name", false},
      {"Inboxes", "Inboxes", true},
  };
  for (const auto& c : cases) {
    auto r = ValidateFolderName(c.name);
    if (c.ok) {
      ASSERT_OK(r) << c.name;
      // A good name comes back cleaned, so the caller has to store the returned value and not its
      // input: "  Projects/2024 " loses its outer blanks.
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.want);
      // The message differs from rule to rule, but each error still matches errInvalidFolderName,
      // so a caller can recognise the kind without reading the text.
      EXPECT_TRUE(Is(r.error(), operations::errInvalidFolderName));
    }
  }
}

TEST(SentCopy, PreviewAndAddressLists) {
  std::string words;
  // Each round adds 9 characters that collapse to "word " with a single space, 5 characters. The
  // 900 raw characters thus shrink to about 500 before the cut at 400, which falls after 80 words.
  // The last of the 400 is a space, so the cut end is not trimmed again.
  for (int i = 0; i < 100; ++i) words += "word\r\n\t  ";
  std::string p = previewFromBody(words);
  EXPECT_EQ(p.size(), 400u);
  EXPECT_EQ(p.substr(0, 15), "word word word ");
  EXPECT_EQ(previewFromBody("  a \n\n b  "), "a b");
  // An empty list is encoded as no value rather than as "[]", which keeps "no addresses" apart
  // from a stored list.
  EXPECT_FALSE(encodeAddrList({}));
  EXPECT_EQ(encodeAddrList({"a@x", "B <b@y>"}), R"(["a@x","B <b@y>"])");
  // The size is the byte length of Content, here 2 and 1. Inline pictures count as well, so n is
  // 2, and the content_id key is written only for the part that has one.
  auto [meta, n] = sentAttachmentMetadata(
      {{.Filename = "a.pdf", .MIMEType = "application/pdf", .Content = "12"},
       {.Filename = "p.png", .MIMEType = "image/png", .Content = "x", .ContentID = "img1", .Inline = true}});
  EXPECT_EQ(n, 2);
  EXPECT_EQ(meta, R"([{"filename":"a.pdf","mime_type":"application/pdf","size":2,"part_num":""},)"
                  R"({"filename":"p.png","mime_type":"image/png","size":1,"part_num":"","content_id":"img1"}])");
}

TEST(SentCopy, InlinePicturesAreEmbedded) {
  // One of the three parts may be embedded. The first qualifies although its type has blanks,
  // capitals and a parameter, and although its Content-ID has brackets and another case than the
  // link. The PDF is no picture, and the third is one byte larger than 15 * 1024 * 1024 =
  // 15728640.
  std::vector<smtp::Attachment> atts = {
      {.Filename = "p.png", .MIMEType = " Image/PNG; name=p.png", .Content = "PNG", .ContentID = "<Pic@x>"},
      {.Filename = "d.pdf", .MIMEType = "application/pdf", .Content = "PDF", .ContentID = "doc@x"},
      {.Filename = "big.png", .MIMEType = "image/png", .Content = std::string(15728641, 'b'), .ContentID = "big@x"},
  };
  std::string html = R"(<p><img src="cid:pic@x"><img src="cid:doc@x"><img src="cid:big@x"><img src="cid:gone"></p>)";
  // UE5H is the base64 form of the three bytes "PNG". Links that can't be embedded, or that match
  // no part, stay exactly as they were.
  EXPECT_EQ(sentCopyHTML(html, atts),
            R"(<p><img src="data:image/png;base64,UE5H"><img src="cid:doc@x"><img src="cid:big@x">)"
            R"(<img src="cid:gone"></p>)");
  EXPECT_EQ(sentCopyHTML("<p>no pictures</p>", atts), "<p>no pictures</p>");
  EXPECT_EQ(sentCopyHTML(html, {}), html);
}

// ---- The pipeline over a real store, the real queue and its drainer.

class SendTest : public QueueTest {
 protected:
  // The base fixture goes first, since the service is built over its database, queue, event sink
  // and clock. Sharing the clock matters for the retry times checked further down.
  void SetUp() override {
    QueueTest::SetUp();
    Options o;
    o.db = db_;
    o.ops = svc_;
    o.events = &events_;
    o.clock = &clock_;
    o.cross_device = cross_device_;
    send_ = std::make_unique<SendService>(std::move(o));
  }
  // Binary mode keeps line ends and control bytes as given. The stream is a temporary that closes
  // at the end of its statement, so the file is complete before its path is returned.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string p = dir_.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Gives a request that passes each check, so a test changes just the field it is about. With no
  // message_id the service makes one, which the test then reads from the result.
  SendComposeRequest Compose(const std::string& message_id = "") {
    SendComposeRequest r;
    r.AccountID = a1_;
    r.Subject = "Hello";
    r.Body = "Hi there";
    r.To = {"Ann <ann@x.org>"};
    r.MessageID = message_id;
    return r;
  }
  int64_t SendRows() { return Count("SELECT COUNT(*) FROM operations WHERE kind = 'send'"); }
  // For a send, the email_id column holds the Message-ID without brackets, so pass it in that
  // form. When there is no row the result is "", which the JSON parser rejects with an exception,
  // and the calling test fails there.
  std::string Payload(const std::string& message_id) {
    db::Row r = db().QueryRow("SELECT payload FROM operations WHERE kind = 'send' AND email_id = ?", {message_id});
    return r.ok() ? r.Text(0) : "";
  }

  // Rows of the account's Sent folder with that Message-ID.
  int64_t SentRows(const std::string& message_id) {
    return Count("SELECT COUNT(*) FROM emails WHERE folder_id = ? AND message_id = ? AND is_deleted = 0",
                 {sent_, message_id});
  }

  bool cross_device_ = false;  // set by suites before SetUp
  std::unique_ptr<SendService> send_;
};

TEST_F(SendTest, ComposeWithAttachmentIsDeliveredAndFiledOnce) {
  std::string pdf = "%PDF-1.4\n" + std::string(3000, '\x07') + "\n%%EOF";
  // The two hooks run for the drainer while the test polls the same vectors, so each access takes
  // this lock.
  std::mutex mu;
  std::vector<std::string> delivered, appended;
  script_->send = [&](const Context&, const std::vector<std::string>& to, const std::string& raw,
                      const std::string&) -> Result<std::string> {
    std::lock_guard lk(mu);
    delivered.push_back(raw);
    // The envelope carries the Bcc address next to the To address. It has to travel here, since
    // the check on the queued bytes shows that the headers leave it out.
    EXPECT_EQ(to, (std::vector<std::string>{"Ann <ann@x.org>", "bcc@x.org"}));
    return std::string();
  };
  script_->append_sent = [&](const std::string& folder, const std::string& raw) {
    std::lock_guard lk(mu);
    EXPECT_EQ(folder, "Sent");
    appended.push_back(raw);
    return Error();
  };
  auto req = Compose("<first@example.com>");
  req.Bcc = {"bcc@x.org"};
  req.Attachments = {{.Path = WriteFile("report.pdf", pdf)}};
  // The drainer is not running yet. All that is checked up to its start is therefore the work of
  // this call alone: the Sent row, the event and the queued bytes.
  auto r = send_->SendCompose(&req);
  ASSERT_OK(r);
  EXPECT_EQ(r->MessageID, "first@example.com");
  EXPECT_EQ(SentRows("first@example.com"), 1);
  // The mail server has not numbered the message yet, so the local copy gets a uid computed from
  // its Message-ID. The same ID gives the same number, which is what lets the test compute it
  // again.
  EXPECT_EQ(Count("SELECT uid FROM emails WHERE message_id = 'first@example.com'"),
            db::PlaceholderUID("first@example.com"));
  EXPECT_EQ(Count("SELECT attachment_count FROM emails WHERE message_id = 'first@example.com'"), 1);
  auto ev = events_.Named("email:sent");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["messageId"], "first@example.com");
  EXPECT_EQ(ev[0].payload["accountId"], a1_);

  // The queued bytes are what the drainer delivers.
  auto ref = nlohmann::json::parse(Payload("first@example.com"))["raw_ref"].get<std::string>();
  auto queued = svc_->Files().loadOutboxRaw(ref);
  ASSERT_OK(queued);
  EXPECT_NE(queued->find("Message-ID: <first@example.com>"), std::string::npos);
  EXPECT_EQ(queued->find("bcc@x.org"), std::string::npos) << "Bcc never reaches the headers";
  EXPECT_NE(queued->find("report.pdf"), std::string::npos);

  // Started this late so that the checks above see the send before the queue acts on it.
  StartDrainer();
  // Delivery and filing in Sent are separate steps, so the wait is for both; after the first
  // alone, appended could still be empty.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return delivered.size() == 1 && appended.size() == 1;
  }));
  std::lock_guard lk(mu);
  // The recipient and the Sent folder get the same bytes that were queued. If the message were
  // built anew for either one, the copies could differ.
  EXPECT_EQ(delivered[0], *queued);
  EXPECT_EQ(appended[0], *queued);
}

TEST_F(SendTest, WithoutASentFolderNothingIsFiled) {
  // The Sent folder is found by its type, not by its name, so clearing the type is enough to make
  // the account look as if it had none.
  ASSERT_OK(db().Exec("UPDATE folders SET folder_type = NULL WHERE id = ?", {sent_}));
  auto req = Compose("nosent@example.com");
  ASSERT_OK(send_->SendCompose(&req));
  EXPECT_EQ(SendRows(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE message_id = 'nosent@example.com'"), 0);
  // The send is still queued. Its payload carries an empty folder name, and no local copy is made.
  EXPECT_EQ(nlohmann::json::parse(Payload("nosent@example.com"))["sent_folder"], "");
}

TEST_F(SendTest, RepeatWithTheSameMessageIDIsRefused) {
  auto first = Compose("repeat@example.com");
  ASSERT_OK(send_->SendCompose(&first));
  // Three spellings of one Message-ID, which must all meet the send queued above. The counts after
  // the loop show that a refusal leaves neither a second queue row nor a second Sent row.
  for (const char* again : {"repeat@example.com", "<repeat@example.com>", " < repeat@example.com > "}) {
    auto req = Compose(again);
    auto r = send_->SendCompose(&req);
    ASSERT_FALSE(r) << again;
    EXPECT_TRUE(r.error().SameAs(kErrAlreadyAccepted)) << r.error().Message();
  }
  EXPECT_EQ(SendRows(), 1);
  EXPECT_EQ(SentRows("repeat@example.com"), 1);
}

TEST_F(SendTest, ConcurrentIdenticalSendsQueueOnce) {
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  // Half of the threads write the ID with brackets and half without, so the guard has to compare
  // cleaned keys and hold them across threads. Checking the table and then inserting, without such
  // a guard, could let two through.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto req = Compose(i % 2 ? "<race@example.com>" : "race@example.com");
      auto r = send_->SendCompose(&req);
      if (r) {
        ++ok;
      } else if (r.error().SameAs(kErrAlreadyAccepted)) {
        // Another kind of error raises neither counter, so ok and refused would then fall short of
        // 16 and the test would fail.
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 15);
  EXPECT_EQ(SendRows(), 1);
}

TEST_F(SendTest, CleanFailureMayBeSentAgainButUnknownOutcomeMayNot) {
  auto req = Compose("again@example.com");
  ASSERT_OK(send_->SendCompose(&req));
  db::Row r = db().QueryRow("SELECT id FROM operations WHERE kind = 'send'");
  ASSERT_TRUE(r.ok());
  std::string op = r.Text(0);

  // The state alone does not decide. The row is failed, but its text begins with "send outcome
  // unknown", so the message counts as accepted and the repeat is refused.
  SetRow(op, "state = 'failed', last_error = 'send outcome unknown: connection closed after data'");
  auto again = Compose("<again@example.com>");
  auto refused = send_->SendCompose(&again);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(kErrAlreadyAccepted));

  // The same row now carries a plain refusal by the server, so nothing was delivered and the same
  // request is let through.
  SetRow(op, "state = 'failed', last_error = 'smtp: 554 rejected'");
  ASSERT_OK(send_->SendCompose(&again));
  EXPECT_EQ(SendRows(), 1) << "the failed send was replaced, not kept beside the new one";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM operations WHERE state = 'pending' AND kind = 'send'"), 1);
  // The replaced row is announced as discarded, once, so that a listener can drop the failed entry
  // it was showing.
  EXPECT_EQ(events_.Named("send:discarded").size(), 1u);
}

TEST_F(SendTest, PathFromAnotherDeviceIsRefused) {
  auto req = Compose("remote@example.com");
  req.Attachments = {{.Path = WriteFile("secret.txt", "private")}};
  // A path names a file on the machine where it was picked, so a request from another device may
  // not use one. The second call has the default origin and the same Message-ID, which also shows
  // that the refusal left that ID free.
  auto r = send_->SendCompose(&req, Origin::kOtherDevice);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), compose::kErrRemotePath)) << r.error().Message();
  EXPECT_EQ(SendRows(), 0);
  // The same file picked on this machine goes out.
  ASSERT_OK(send_->SendCompose(&req));
}

TEST_F(SendTest, ComposeValidation) {
  // Each edit spoils one thing in a request that is otherwise good, so the error can come from
  // that field alone.
  struct Case {
    std::function<void(SendComposeRequest&)> edit;
    const char* want;
  } cases[] = {
      {[](auto& r) { r.AccountID = 0; }, "compose: missing account id"},
      {[](auto& r) { r.Subject = "  "; }, "compose: subject required"},
      {[](auto& r) { r.Body = "\n"; }, "compose: body required"},
      {[](auto& r) {
         // Blank entries are dropped before recipients are counted, so a list of two blanks is the
         // same as none.
         r.To = {" ", ""};
       },
       "compose: at least one recipient required"},
      {[](auto& r) { r.AccountID = 999; }, "compose: load account"},
      {[](auto& r) {
         // Bcc alone satisfies the first recipient check. The refusal comes later, when the
         // message is built and has neither To nor Cc, as the longer error prefix shows.
         r.To.clear();
         r.Bcc = {"b@x.org"};
       },
       "compose: build message: smtp/envelope: no To or Cc recipients"},
  };
  for (const auto& c : cases) {
    auto req = Compose("v@example.com");
    c.edit(req);
    auto r = send_->SendCompose(&req);
    ASSERT_FALSE(r) << c.want;
    // Compared by prefix, because an error such as "load account" may go on with its cause.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  // A null request is answered with an error rather than dereferenced.
  EXPECT_FALSE(send_->SendCompose(nullptr));
  EXPECT_EQ(SendRows(), 0);
  // Each failure released the guard: the same Message-ID still goes out.
  auto ok = Compose("v@example.com");
  ASSERT_OK(send_->SendCompose(&ok));
}

TEST_F(SendTest, ReplyAllDropsSenderAndOwnAddresses) {
  // The parent is given a case of each kind to weed out: the sender repeated in To with another
  // case, an own address with a "+lists" tag, and Carol both with a name and bare.
  AddMessage("parent", inbox_, 5, "parent@x.org");
  ASSERT_OK(db().Exec(
      "UPDATE emails SET sender_email = 'Boss@X.org', subject = 'RE: fw: Plan', in_reply_to = 'root@x.org', "
      "thread_id = 't1', to_addrs = ?, cc_addrs = ? WHERE id = 'parent'",
      {R"(["me+lists@example.com", "boss@x.org", "Carol <carol@x.org>"])", R"(["carol@x.org", "dan@x.org"])"}));
  SendReplyRequest req;
  req.ParentEmailID = "parent";
  // The mode is trimmed and read without regard to case, so this is the same as "reply-all".
  req.Mode = " Reply-All ";
  req.Body = "Agreed";
  auto r = send_->SendReply(&req);
  ASSERT_OK(r);
  auto payload = nlohmann::json::parse(Payload(r->MessageID));
  EXPECT_EQ(payload["recipients"], nlohmann::json({"Boss@X.org", "Carol <carol@x.org>", "dan@x.org"}));
  auto raw = svc_->Files().loadOutboxRaw(payload["raw_ref"].get<std::string>());
  ASSERT_OK(raw);
  // Both prefixes of "RE: fw: Plan" are removed before a single "Re: " is added.
  EXPECT_NE(raw->find("Subject: Re: Plan\r\n"), std::string::npos);
  EXPECT_NE(raw->find("In-Reply-To: <parent@x.org>\r\n"), std::string::npos);
  // The chain is the parent's own In-Reply-To followed by the parent's Message-ID, oldest first.
  // The IDs are stored bare and get their brackets here.
  EXPECT_NE(raw->find("References: <root@x.org> <parent@x.org>\r\n"), std::string::npos);
  auto ev = events_.Named("email:sent");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload["threadId"], "t1");
  EXPECT_EQ(ev[0].payload["parentEmailId"], "parent");
}

TEST_F(SendTest, ReplyErrors) {
  AddMessage("nosender", inbox_, 6, "ns@x.org");
  ASSERT_OK(db().Exec("UPDATE emails SET sender_email = ' ' WHERE id = 'nosender'"));
  // The parent without a sender also serves the cases for a bad mode and an empty body, which
  // shows that both are checked before the sender. A forward of it asks for recipients instead,
  // since a forward does not go back to the sender.
  struct Case {
    std::string parent, mode, body;
    const char* want;
  } cases[] = {
      {"", "reply", "x", "send: missing parent email id"},
      {"nosender", "bounce", "x", "send: unsupported mode \"bounce\""},
      {"nosender", "reply", " ", "send: empty body"},
      {"missing", "reply", "x", "send: load parent email"},
      {"nosender", "reply", "x", "send: parent has no sender to reply to"},
      {"nosender", "forward", "x", "send: forward requires explicit To recipients"},
  };
  for (const auto& c : cases) {
    SendReplyRequest req;
    req.ParentEmailID = c.parent;
    req.Mode = c.mode;
    req.Body = c.body;
    auto r = send_->SendReply(&req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  EXPECT_EQ(SendRows(), 0);
}

TEST_F(SendTest, RawSendAnswersDuplicateWhilePending) {
  std::string raw = "Subject: x\r\n\r\nbody\r\n";
  auto first = send_->EnqueueRawSend(a1_, {"a@x.org"}, raw, "<raw@x.org>", "Sent");
  ASSERT_OK(first);
  EXPECT_EQ(*first, "queued");
  // The repeat, written without brackets, is a success with the answer "duplicate", where
  // SendCompose would return kErrAlreadyAccepted. Callers of the two have to look for a repeat in
  // different places.
  auto second = send_->EnqueueRawSend(a1_, {"a@x.org"}, raw, "raw@x.org", "Sent");
  ASSERT_OK(second);
  EXPECT_EQ(*second, "duplicate");
  EXPECT_EQ(SendRows(), 1);
  // No recipients, and in the next line no bytes, are errors and not a third kind of answer.
  EXPECT_FALSE(send_->EnqueueRawSend(a1_, {}, raw, "r@x", ""));
  EXPECT_FALSE(send_->EnqueueRawSend(a1_, {"a@x.org"}, "", "r@x", ""));
}

TEST_F(SendTest, FailedSendStatesRetryAndDiscard) {
  auto req = Compose("life@example.com");
  ASSERT_OK(send_->SendCompose(&req));
  // An ID that was never sent is left out of the result instead of coming back with an empty
  // state, so callers must match entries by ID and not by position.
  auto states = send_->SendStates({"life@example.com", "unknown@example.com"});
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].State, "sending");

  db::Row r = db().QueryRow("SELECT id FROM operations WHERE kind = 'send'");
  ASSERT_TRUE(r.ok());
  std::string op = r.Text(0);
  // Waiting after a failed try: why, and when the next one is.
  const int64_t next = std::chrono::duration_cast<std::chrono::milliseconds>(
                           clock_.Now().time_since_epoch() + std::chrono::minutes(2)).count();
  // The next try is set two minutes ahead on the clock the service shares, in milliseconds since
  // the epoch. A pending row that has failed once still reads as "sending": Message has the
  // sentence, Detail the raw error and RetryAt the time.
  SetRow(op, "state = 'pending', attempts = 1, last_error = 'dial tcp 127.0.0.1:25: connect: connection refused', "
             "next_attempt_at = ?", {next});
  states = send_->SendStates({"life@example.com"});
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].State, "sending");
  EXPECT_EQ((*states)[0].Message.rfind("Waiting to try again — nothing answers", 0), 0u) << (*states)[0].Message;
  EXPECT_EQ((*states)[0].Detail, "dial tcp 127.0.0.1:25: connect: connection refused");
  ASSERT_TRUE((*states)[0].RetryAt);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>((*states)[0].RetryAt->time_since_epoch()).count(),
            next);
  // Waiting for a server that could not be reached: no failure, and it
  // goes when the server answers rather than at a time.
  SetRow(op, "waiting_server = 1, attempts = 0");
  states = send_->SendStates({"life@example.com"});
  ASSERT_OK(states);
  EXPECT_EQ((*states)[0].State, "sending");
  EXPECT_EQ((*states)[0].Message, "Waiting for your mail server — it's sent when the server answers.");
  EXPECT_EQ((*states)[0].Detail, "dial tcp 127.0.0.1:25: connect: connection refused");
  EXPECT_FALSE((*states)[0].RetryAt);
  // A failed send has no next try, so RetryAt stays empty although the time is still in the row.
  SetRow(op, "state = 'failed', attempts = 1, waiting_server = 0, last_error = ?",
         {operations::errSendOutcomeUnknown.Message()});
  states = send_->SendStates({"life@example.com"});
  ASSERT_OK(states);
  EXPECT_TRUE((*states)[0].OutcomeUnknown);
  EXPECT_FALSE((*states)[0].RetryAt);

  SetRow(op, "state = 'failed', attempts = 3, last_error = 'read attachment /gone: no such file'");
  states = send_->SendStates({"life@example.com"});
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].State, "failed");
  EXPECT_EQ((*states)[0].Message, "Not sent — an attached file is no longer on this computer.");
  EXPECT_FALSE((*states)[0].HeldElsewhere);

  EXPECT_EQ(send_->RetrySend(" ").Message(), "retry send: message id required");
  // Retry puts the same row back to pending instead of adding one. A second call then finds no
  // failed send and says so, so a double click can't queue the message twice.
  ASSERT_OK(send_->RetrySend("life@example.com"));
  EXPECT_EQ(State(op), "pending");
  EXPECT_EQ(send_->RetrySend("life@example.com").Message(), "retry send: no failed send for life@example.com");

  SetRow(op, "state = 'failed', last_error = 'smtp: 554'");
  // Read before the discard, because the payload that names the outbox file goes with the row.
  auto ref = nlohmann::json::parse(Field(op, "payload"))["raw_ref"].get<std::string>();
  ASSERT_OK(send_->DiscardSend("life@example.com"));
  EXPECT_EQ(SendRows(), 0);
  EXPECT_FALSE(svc_->Files().loadOutboxRaw(ref)) << "a discarded send loses its outbox file";
  // A second discard is an error that names the ID, not a silent success.
  EXPECT_EQ(send_->DiscardSend("life@example.com").Message(), "discard send: no failed send for life@example.com");

  // Another device's send the sync server could not deliver: listed as
  // failed, marked as held there, since this device has no copy to retry
  // or to put back in Drafts (this device's own, above, is not).
  ASSERT_OK(db::RecordHubHeldFailedSend(*db_, a1_, "phone@example.com", "sync server could not send: 554 rejected"));
  states = send_->SendStates({"phone@example.com"});
  ASSERT_OK(states);
  ASSERT_EQ(states->size(), 1u);
  EXPECT_EQ((*states)[0].State, "failed");
  EXPECT_TRUE((*states)[0].HeldElsewhere);
}

// Where a message's state is asked by its Message-ID (the phone follows a
// new mail so), the send that carried it speaks for it: a failed try beside
// a confirmed send, or a try that may have gone whose message is in Sent at
// the mail server, is no news that the message did not go, and the Outbox
// no longer counts or lists it either. The server's copy of the draft the
// message was written in carries its Message-ID too, in Drafts: that says
// nothing of whether it went.
TEST_F(SendTest, TheSendThatCarriedTheMessageSpeaksForIt) {
  const int64_t drafts = AddFolder(a1_, "Drafts", "drafts");
  struct Case {
    const char* name;
    bool confirmed_beside;    // a second send of the Message-ID, confirmed
    int64_t server_copy_in;   // the folder of a copy at the mail server, or 0
    const char* want;         // "" for no state
  } cases[] = {
      {"a try whose outcome is unknown beside the send that carried it", true, 0, ""},
      {"a try whose outcome is unknown, the message in Sent at the mail server", false, sent_, ""},
      {"a try whose outcome is unknown, its draft's copy in Drafts", false, drafts, "failed"},
      {"a try whose outcome is unknown, nothing else of it", false, 0, "failed"},
  };
  // Rows of earlier cases stay in the same store, so n gives each case its own Message-ID, and
  // failed adds up over the cases: 0, 0, 1, 2.
  int n = 0;
  int64_t failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mid = "carried-" + std::to_string(++n) + "@example.com";
    auto req = Compose(mid);
    // This also files the local placeholder copy in Sent, in all four cases. That copy must not
    // count as proof that the message went, or the last case would not read as failed.
    ASSERT_OK(send_->SendCompose(&req));
    db::Row first = db().QueryRow("SELECT id FROM operations WHERE kind = 'send' AND rfc_message_id = ?", {mid});
    ASSERT_TRUE(first.ok());
    // The row gets its unknown outcome in both forms, as words in last_error and as an encoded
    // record in outcome, and the two agree: nothing was heard back after the message was handed
    // over.
    AttemptOutcome cut = SaidAt(AttemptOutcome::Said::kNothing, AttemptOutcome::Protocol::kSMTP,
                                AttemptOutcome::Stage::kRequest);
    cut.handed = true;
    SetRow(first.Text(0), "state = 'failed', attempts = 1, last_error = ?, outcome = ?",
           {operations::errSendOutcomeUnknown.Message(), EncodeAttemptOutcome(cut)});
    if (c.confirmed_beside) {
      // The second send is put in the queue directly, since SendCompose would refuse the ID while
      // the first try has an unknown outcome.
      const std::string other = Enqueue(mid, db::kOpSend, Payload(mid), a1_, mid);
      SetRow(other, "state = 'confirmed'");
    }
    // The folder makes the difference: a copy in Sent clears the failure, while the one in Drafts,
    // with the same Message-ID, leaves it standing.
    if (c.server_copy_in) AddEmail("server-" + mid, a1_, c.server_copy_in, 40 + n, mid);
    auto states = send_->SendStates({mid});
    ASSERT_OK(states);
    const bool not_sent = !std::string(c.want).empty();
    if (!not_sent) {
      EXPECT_TRUE(states->empty()) << (states->empty() ? "" : (*states)[0].Message);
    } else {
      ASSERT_EQ(states->size(), 1u);
      EXPECT_EQ((*states)[0].State, c.want);
      EXPECT_EQ((*states)[0].Message.rfind("May have been sent", 0), 0u) << (*states)[0].Message;
      EXPECT_TRUE((*states)[0].OutcomeUnknown);
      ++failed;
    }
    // The Outbox says the same of it: its list and its count.
    auto listed = svc_->FailedOperations();
    // The list, the count and SendStates must agree. If one of them still took the superseded try
    // for a failure, the user would see a count with nothing behind it.
    ASSERT_OK(listed);
    EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [&](const auto& f) { return f.MessageID == mid; }),
              not_sent ? 1 : 0);
    auto counts = svc_->OutboxStatus();
    ASSERT_OK(counts);
    EXPECT_EQ(counts->Failed, failed);
  }
}

// A forward of the newest message of a two-message conversation: the
// user's text, both quoted messages, the earlier message's file and the
// forwarded message's inline logo go out; images pointing at nothing go.
class ForwardTest : public SendTest {
 protected:
  static mailheader::AttachmentInfo Part(std::string name, std::string type, int64_t size, std::string part_num,
                                         std::string content_id) {
    mailheader::AttachmentInfo a;
    a.Filename = std::move(name);
    a.MimeType = std::move(type);
    a.Size = size;
    a.PartNum = std::move(part_num);
    a.ContentID = std::move(content_id);
    return a;
  }
  void SetUp() override {
    SendTest::SetUp();
    // The two messages share the thread "tf", and "new" answers "old" a day later. A forward of
    // "new" has to find "old" through that thread, as the request names just the one parent.
    AddMessage("old", inbox_, 1, "old@x.org");
    AddMessage("new", inbox_, 2, "new@x.org");
    ASSERT_OK(
        db().Exec("UPDATE emails SET thread_id = 'tf', sender_email = 'ann@x.org', subject = 'Plan', "
                  "timestamp = '2024-01-01T09:00:00Z', attachment_metadata = ? WHERE id = 'old'",
                  {db::EncodeAttachmentMetadata({Part("notes.txt", "text/plain", 11, "2", "")})}));
    ASSERT_OK(db().Exec(
        "UPDATE emails SET thread_id = 'tf', sender_email = 'bob@x.org', subject = 'Re: Plan', "
        "timestamp = '2024-01-02T09:00:00Z', in_reply_to = 'old@x.org', attachment_metadata = ? WHERE id = 'new'",
        {db::EncodeAttachmentMetadata({Part("logo.png", "image/png", 8, "1.2", "logo")})}));
    bodies_["old"] = {"the first plan", ""};
    // One image points at the part "logo", which exists, and the other at an ID that no part has.
    // The forward tests rely on having both.
    bodies_["new"] = {"second thoughts", "<p>second thoughts</p><img src=\"cid:logo\"><img src=\"cid:gone@nowhere\">"};
    // Keys are the message id, a slash and the part number, the form in which the hook below looks
    // them up. The contents have the sizes given in the metadata above, 11 and 8 bytes.
    files_["old/2"] = WriteFile("notes.txt", "hello notes");
    files_["new/1.2"] = WriteFile("logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
    ContentHooks hooks;
    // The hook reads the map at each call, so a test can take a body away or put it back after
    // SetUp. A body that isn't there is an error, not an empty optional.
    hooks.load_body = [this](const std::string& id) -> Result<std::optional<compose::LoadedBody>> {
      if (!bodies_.contains(id)) return Fail(Error::New("no body of " + id));
      return std::optional<compose::LoadedBody>(bodies_[id]);
    };
    hooks.attachment_sources.resolve_path = [this](const std::string& id,
                                                   const std::string& part) -> Result<std::string> {
      if (!files_.contains(id + "/" + part)) return Fail(Error::New("no part"));
      return files_[id + "/" + part];
    };
    send_->SetContentHooks(std::move(hooks));
  }
  // Gives the queued bytes of a send with the line wrapping undone, for searching. It is not the
  // message as sent, so don't compare it byte for byte.
  std::string Raw(const std::string& message_id) {
    auto ref = nlohmann::json::parse(Payload(message_id))["raw_ref"].get<std::string>();
    auto raw = svc_->Files().loadOutboxRaw(ref);
    if (!raw) return "";
    // Quoted-printable soft line breaks may split what the test looks for.
    std::string out;
    for (size_t i = 0; i < raw->size(); ++i) {
      if (raw->compare(i, 3, "=\r\n") == 0) {
        // Together with the loop's own step this skips the three bytes of a soft break. Near the
        // end, compare looks at what is left of the text, so it does not read past it.
        i += 2;
        continue;
      }
      out += (*raw)[i];
    }
    return out;
  }
  std::map<std::string, compose::LoadedBody> bodies_;
  std::map<std::string, std::string> files_;
};

TEST_F(ForwardTest, ForwardCarriesTheConversationItsFilesAndItsImages) {
  SendReplyRequest req;
  req.ParentEmailID = "new";
  req.Mode = "forward";
  req.Body = "FYI";
  req.To = {"carol@x.org"};
  auto r = send_->SendReply(&req);
  ASSERT_OK(r);
  std::string raw = Raw(r->MessageID);
  EXPECT_NE(raw.find("Subject: Fwd: Plan"), std::string::npos);
  for (const char* want : {"FYI", "---------- Forwarded message ----------", "second thoughts", "the first plan",
                           "filename=\"notes.txt\"", "Content-ID: <logo>", "cid:logo"}) {
    EXPECT_NE(raw.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(raw.find("gone@nowhere"), std::string::npos) << "an image without a part is dropped";

  // A body already quoted by the composer goes out as written.
  req.Body = "FYI\n---------- Forwarded message ----------\nmine";
  // The divider line in the body marks it as already quoted. Neither the earlier message's text
  // nor its file is added then, so a part the user removed in the composer does not come back.
  auto as_written = send_->SendReply(&req);
  ASSERT_OK(as_written);
  std::string raw2 = Raw(as_written->MessageID);
  EXPECT_EQ(raw2.find("the first plan"), std::string::npos);
  EXPECT_EQ(raw2.find("notes.txt"), std::string::npos);
}

TEST_F(ForwardTest, ForwardedBodyThatCannotLoadFailsAndQueuesNothing) {
  // Taken out after SetUp, so the load fails for the forwarded message itself. The request has no
  // body of its own: a forward may go without one, while a reply is refused as "empty body".
  bodies_.erase("new");
  SendReplyRequest req;
  req.ParentEmailID = "new";
  req.Mode = "forward";
  req.To = {"carol@x.org"};
  req.MessageID = "fwd-fail@x.org";
  auto r = send_->SendReply(&req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), compose::kErrForwardLoad));
  // Nothing is queued, rather than a forward that lacks the text it was meant to pass on.
  EXPECT_EQ(SendRows(), 0);
  // The guard was released: the same Message-ID may be sent once it loads.
  bodies_["new"] = {"second thoughts", ""};
  EXPECT_OK(send_->SendReply(&req));
}

// The desktop, which holds a hub client, queues each send with the fields
// a hub rebuilds it from; a send that cannot be told as fields has none and
// goes to the hub as its raw bytes.
class StructuredFormTest : public ForwardTest {
 protected:
  // Set in the constructor, which runs before SetUp, where the option is copied into the service.
  // Setting it in a test body would come too late.
  StructuredFormTest() { cross_device_ = true; }
  // nullopt means that the payload has no "structured" key at all, which is a valid outcome for
  // some sends below and not a failure.
  std::optional<nlohmann::json> Form(const std::string& message_id) {
    auto p = nlohmann::json::parse(Payload(message_id));
    if (!p.contains("structured")) return std::nullopt;
    return p["structured"];
  }
};

TEST_F(StructuredFormTest, EachSendCarriesTheFieldsTheHubBuildsFrom) {
  ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {a1_}));
  AddMessage("no-id", inbox_, 3, "no-id@x.org");
  // With its Message-ID cleared, this message can be reached by its local id alone, which means
  // nothing to the hub.
  ASSERT_OK(db().Exec("UPDATE emails SET message_id = NULL, sender_email = 'dan@x.org' WHERE id = 'no-id'"));
  const std::string file = WriteFile("agenda.txt", "1. budget");
  files_["no-id/1"] = WriteFile("scan.pdf", "%PDF-1.4");
  struct Case {
    const char* name;
    std::function<Result<SendResult>()> send;
    std::optional<nlohmann::json> want;  // nullopt: no structured form
  };
  const Case cases[] = {
      {"a forward carries its parts by Message-ID and keeps an image the hub may find",
       [&] {
         SendReplyRequest r;
         r.ParentEmailID = "new";
         r.Mode = "forward";
         r.Body = "FYI";
         r.To = {"carol@x.org"};
         // The same address twice in different case: the fields carry the cleaned list, so just
         // the first spelling is expected. The parts of a forward are named by Message-ID and part
         // number, those of the forwarded message ahead of the earlier one's.
         r.Bcc = {"dan@x.org", "DAN@x.org"};
         return send_->SendReply(&r);
       },
       nlohmann::json{{"kind", "forward"},
                      {"parentMessageId", "new@x.org"},
                      {"to", {"carol@x.org"}},
                      {"bcc", {"dan@x.org"}},
                      {"attachments",
                       {{{"sourceMessageId", "new@x.org"},
                         {"partNum", "1.2"},
                         {"filename", "logo.png"},
                         {"contentId", "logo"},
                         {"inline", true}},
                        {{"sourceMessageId", "old@x.org"}, {"partNum", "2"}, {"filename", "notes.txt"}}}}}},
      {"a reply-all with a file names it by its path",
       [&] {
         SendReplyRequest r;
         r.ParentEmailID = "new";
         // The form's kind is plain "reply". The recipients are already worked out and listed, so
         // the hub does not have to repeat the reply-all rules.
         r.Mode = "reply-all";
         r.Body = "Agreed";
         // No name is given, and the form then has localPath alone. The next case names its file
         // "plan.txt", and there a filename goes along.
         r.Attachments = {{file, "", "", "", "", false}};
         return send_->SendReply(&r);
       },
       nlohmann::json{{"kind", "reply"},
                      {"parentMessageId", "new@x.org"},
                      {"to", {"bob@x.org"}},
                      {"attachments", {{{"localPath", file}}}}}},
      {"a new message keeps its subject",
       [&] {
         auto r = Compose();
         r.Cc = {"bob@x.org", "Bob <BOB@x.org>"};
         r.Attachments = {{file, "", "", "plan.txt", "", false}};
         return send_->SendCompose(&r);
       },
       nlohmann::json{{"kind", "new"},
                      {"subject", "Hello"},
                      {"to", {"Ann <ann@x.org>"}},
                      {"cc", {"bob@x.org"}},
                      {"attachments", {{{"localPath", file}, {"filename", "plan.txt"}}}}}},
      {"a parent without a Message-ID cannot be found by the hub",
       [&] {
         SendReplyRequest r;
         r.ParentEmailID = "no-id";
         r.Mode = "reply";
         r.Body = "Sure";
         return send_->SendReply(&r);
       },
       std::nullopt},
      {"a part of a message without a Message-ID cannot be named",
       [&] {
         auto r = Compose();
         // One attachment that can't be named is enough to drop the whole form. Leaving out just
         // that file would have the hub build a message that lacks it.
         r.Attachments = {{"", "no-id", "1", "", "", false}};
         return send_->SendCompose(&r);
       },
       std::nullopt},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sent = c.send();
    // A send without a form must still succeed; it is queued with its raw bytes.
    ASSERT_OK(sent);
    ids.push_back(sent->MessageID);
    auto form = Form(sent->MessageID);
    ASSERT_EQ(form.has_value(), c.want.has_value()) << Payload(sent->MessageID);
    // The cases without a form end here, as c.want holds nothing to read below.
    if (!form) continue;
    EXPECT_EQ((*form)["accountEmail"], db::GetAccount(db(), a1_)->Email);
    // Checks the wanted keys one by one and lets the form hold more, such as accountEmail and
    // bodyHtml.
    for (const auto& [key, value] : c.want->items()) EXPECT_EQ((*form)[key], value) << key;
    if ((*c.want)["kind"] != "new") { EXPECT_FALSE(form->contains("subject")) << "the hub derives it"; }
  }
  // The quoted image whose part this desktop lacks stays for the hub,
  // which may hold the part.
  EXPECT_NE(Form(ids[0])->at("bodyHtml").get<std::string>().find("cid:gone@nowhere"), std::string::npos);
}

TEST_F(SendTest, WithoutAHubClientNoSendCarriesFields) {
  auto r = Compose();
  auto sent = send_->SendCompose(&r);
  ASSERT_OK(sent);
  // The key must be absent, not null or empty, because its presence is what marks a send as having
  // fields.
  EXPECT_FALSE(nlohmann::json::parse(Payload(sent->MessageID)).contains("structured"));
}

TEST_F(SendTest, ReminderIsSetOnTheLocalCopy) {
  struct Case {
    // An unknown condition is turned into "always" instead of failing the send, so the user is
    // reminded in any case.
    std::string condition, want;
  } cases[] = {{"if_no_reply", "if_no_reply"}, {"whatever", "always"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    // No Message-ID is given, so each round gets its own and the second is not refused as a repeat
    // of the first.
    auto req = Compose();
    req.RemindAt = "2030-01-01T09:00:00Z";
    req.RemindCondition = c.condition;
    auto r = send_->SendCompose(&req);
    ASSERT_OK(r);
    // The reminder hangs on the local Sent row, so the test goes from the Message-ID to that row's
    // id and looks up the snooze by it.
    db::Row row = db().QueryRow("SELECT id FROM emails WHERE message_id = ?", {r->MessageID});
    ASSERT_TRUE(row.ok());
    auto snooze = db::GetEmailSnoozeRow(db(), row.Text(0));
    ASSERT_OK(snooze);
    ASSERT_TRUE(snooze->found);
    EXPECT_EQ(snooze->row.Kind, "reminder");
    EXPECT_EQ(snooze->row.Condition, c.want);
  }
}

}  // namespace
}  // namespace kestiva::services::send
