// The client against a real Dovecot on loopback; doveadm plays the other
// mail client.
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/sync.h"
#include "core/imap/client.h"
#include "core/netguard/netguard.h"
#include "testing/dovecot.h"

namespace kestiva::imap {
namespace {

using namespace std::chrono_literals;

// All tests share one Dovecot process, started once for the suite, so mail and folders left by one
// test are still there for the next one that logs in as the same user. A test that counts messages
// exactly needs a mailbox no other test fills: bob's INBOX belongs to the fetch test, and the
// later tests on bob's account each create a folder of their own.
class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netguard::SetAllowPrivateForTesting(true);
    auto d = kestiva::testing::Dovecot::Start();
    ASSERT_TRUE(d) << d.error().Message();
    server_ = d->release();
  }
  // Deleting a null pointer does nothing, so this also holds when the start failed before server_
  // was set.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Returns null when the login fails. ASSERT macros return void and cannot be used here, so the
  // failure is only recorded and each caller must check the pointer before using it.
  std::shared_ptr<Client> Login(const std::string& user = "alice", UnilateralHandler h = {}) {
    auto c = Client::ConnectWithHandler(Context(), "127.0.0.1", server_->imaps_port(), user, "secret", std::move(h),
                                        {server_->ca_file()});
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }
  static std::string Message(const std::string& subject, const std::string& extra_headers = "",
                             const std::string& body = "Hello from the test.\r\n") {
    return "From: =?UTF-8?Q?J=C3=B6rg?= <j@example.org>\r\nTo: Bob <bob@example.org>, carol@example.org\r\n"
           "Subject: " + subject + "\r\nDate: Tue, 1 Jul 2003 10:52:37 +0200\r\nMessage-ID: <" + subject +
           "@example.org>\r\n" + extra_headers + "\r\n" + body;
  }
  static kestiva::testing::Dovecot* server_;
};
kestiva::testing::Dovecot* DovecotTest::server_ = nullptr;

// Covers refused sign-ins first, then a session from login to logout.
TEST_F(DovecotTest, LoginFailuresAndSpecialUse) {
  auto bad = Client::Connect(Context(), "127.0.0.1", server_->imaps_port(), "alice", "wrong", {server_->ca_file()});
  ASSERT_FALSE(bad);
  // rfind with position 0 is a prefix test. The "imap: NO" part is built by StatusToError from the
  // server's status; the code and text after it are the server's own and are left open.
  EXPECT_EQ(bad.error().Message().rfind("failed to login: imap: NO", 0), 0u) << bad.error().Message();
  auto tok = Client::ConnectWithToken(Context(), "127.0.0.1", server_->imaps_port(), "alice", "",
                                      {server_->ca_file()});
  ASSERT_FALSE(tok);
  EXPECT_TRUE(Is(tok.error(), ErrOAuthTokenRejected));
  EXPECT_EQ(tok.error().Message(), "imap: oauth access token rejected: xoauth2: empty email or access token");

  auto c = Login();
  ASSERT_TRUE(c);
  auto boxes = c->ListMailboxes();
  ASSERT_TRUE(boxes) << boxes.error().Message();
  bool sent = false;
  // && binds tighter than |=, so one and the same mailbox must have both the name and the
  // attribute; a match on any mailbox is enough.
  for (const auto& m : *boxes) sent |= m.name == "Sent" && m.HasAttribute("\\sent");
  EXPECT_TRUE(sent);
  auto stats = GetAllFolderStatsBounded(c, Context(), 20s);
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_GE(stats->size(), 6u);
  // An Error is true when it holds a failure, so EXPECT_FALSE means success here and throughout
  // these tests. After the logout a Noop must fail as a dead connection, since a closed connection
  // is not reused.
  EXPECT_FALSE(LogoutBounded(c, Context(), 3s));
  EXPECT_TRUE(isConnDeadErr(c->Noop()));
}

TEST_F(DovecotTest, FetchListsBodiesAndAttachments) {
  auto c = Login("bob");
  ASSERT_TRUE(c);
  c->SetChunkPause(0s);
  // This message goes in through the client's own append and carries \Seen, which the IsSeen check
  // below relies on.
  ASSERT_FALSE(c->AppendToFolder("INBOX", Message("plain", "List-Unsubscribe: <mailto:u@x>\r\nReferences: <r1@x> <r2@x>\r\n"), {"\\Seen"}));
  ASSERT_FALSE(server_->Append("bob", "INBOX",
      Message("=?ISO-8859-1?Q?caf=E9?=",
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n",
              "--XX\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
              "<style>p{}</style><p>Caf=E9 &amp;amp; more https://t.co/x</p>\r\n--XX\r\n"
              "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--XX--\r\n")));
  auto all = c->UIDSearchAll("INBOX");
  ASSERT_TRUE(all) << all.error().Message();
  // Exactly the two messages appended above; other mail in bob's INBOX would break this and the
  // sequence numbers checked further down.
  ASSERT_EQ(all->uids.size(), 2u);
  EXPECT_GT(all->uid_validity, 0u);

  auto msgs = c->FetchByUIDs("INBOX", all->uids);
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 2u);
  const FetchedMessage& a = (*msgs)[0];
  EXPECT_EQ(a.Subject, "plain");
  EXPECT_EQ(a.FromName, "J\xC3\xB6rg");
  // A recipient with a display name comes back with the name quoted, a bare address comes back as
  // it is.
  EXPECT_EQ(a.To, (std::vector<std::string>{"\"Bob\" <bob@example.org>", "carol@example.org"}));
  EXPECT_EQ(a.References, (std::vector<std::string>{"r1@x", "r2@x"}));
  EXPECT_EQ(a.ListUnsubscribe, "<mailto:u@x>");
  EXPECT_EQ(a.Preview, "Hello from the test.");
  EXPECT_TRUE(a.IsSeen);
  const FetchedMessage& b = (*msgs)[1];
  EXPECT_EQ(b.Subject, "caf\xC3\xA9");
  // The style block and the link are gone, and =E9 in ISO-8859-1 has become the UTF-8 pair C3 A9.
  // The source says &amp;amp;, which one round of entity decoding turns into &amp; and a second
  // into the plain & expected here.
  EXPECT_EQ(b.Preview, "Caf\xC3\xA9 & more");
  // Must be fatal: the next line dereferences the optional attachment list.
  ASSERT_TRUE(b.HasAttachments);
  // Parts are numbered from 1 within the multipart: the HTML is 1 and the PDF 2. The same number
  // is what FetchAttachment takes below.
  EXPECT_EQ((*b.Attachments)[0].PartNum, "2");

  auto body = c->FetchMessageBody("INBOX", b.UID);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_NE(body->HTML.find("Caf\xC3\xA9"), std::string::npos);
  auto att = c->FetchAttachment("INBOX", b.UID, "2");
  ASSERT_TRUE(att) << att.error().Message();
  // The content is still in its base64 transfer encoding, so decoding is left to the caller. The
  // CRLF before the closing boundary belongs to the boundary and not to the part.
  EXPECT_EQ(*att, "JVBERi0=");
  EXPECT_TRUE(Is(c->FetchMessageBody("INBOX", 9999).error(), ErrMessageNotFound));

  // The limit of 10 exceeds the two messages present, so the window must shrink to sequence
  // numbers 1 to 2.
  auto recent = c->FetchRecentMessages("INBOX", 10);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->second.LowestSeq, 1u);
  EXPECT_EQ(recent->second.HighestSeq, 2u);
  // In IMAP a range n:* matches the last message even when n lies above its UID. A start just past
  // the newest UID must still give an empty list, not that message again.
  auto none = c->FetchNewMessages("INBOX", b.UID + 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A message nested a hundred multipart levels deep costs at most its own
// structure: every fetch of its folder still works, on the same connection.
TEST_F(DovecotTest, MessageNestedTooDeeplyCostsOnlyItsStructure) {
  auto c = Login("bob");
  ASSERT_TRUE(c);
  c->SetChunkPause(0s);
  ASSERT_FALSE(c->CreateFolder("Deep"));
  std::string part = "Content-Type: text/plain\r\n\r\ndeep inside\r\n";
  // Builds from the inside out: each pass wraps the part so far in one more multipart. Counting
  // down makes b100 the innermost boundary and b1 the outermost.
  for (int i = 100; i > 0; i--) {
    std::string b = "b" + std::to_string(i);
    part = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + part + "\r\n--" + b +
           "--\r\n";
  }
  // The first blank line ends the outermost part's headers. These move into the message headers
  // with their CRLF (split + 2), and the body starts after the blank line (split + 4), since
  // Message adds that line itself.
  size_t split = part.find("\r\n\r\n");
  ASSERT_FALSE(server_->Append("bob", "Deep", Message("before")));
  ASSERT_FALSE(server_->Append(
      "bob", "Deep", Message("deep", "MIME-Version: 1.0\r\n" + part.substr(0, split + 2), part.substr(split + 4))));
  ASSERT_FALSE(server_->Append("bob", "Deep", Message("after")));
  auto all = c->UIDSearchAll("Deep");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->uids.size(), 3u);

  for (int round = 0; round < 2; round++) {  // the same, every time
    auto by_uid = c->FetchByUIDs("Deep", all->uids);
    ASSERT_TRUE(by_uid) << by_uid.error().Message();
    ASSERT_EQ(by_uid->size(), 3u);
    EXPECT_EQ((*by_uid)[0].Subject, "before");
    EXPECT_EQ((*by_uid)[1].Subject, "deep");
    EXPECT_EQ((*by_uid)[2].Subject, "after");
    // The start UID is included, so beginning at the first message returns all three.
    auto fresh = c->FetchNewMessages("Deep", all->uids[0]);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    EXPECT_EQ(fresh->size(), 3u);
    auto recent = c->FetchRecentMessages("Deep", 10);
    ASSERT_TRUE(recent) << recent.error().Message();
    EXPECT_EQ(recent->first.size(), 3u);
  }
  // Only success is required; what the list holds for such a structure is left open.
  auto meta = c->FetchAttachmentMetadata("Deep", all->uids[1]);
  ASSERT_TRUE(meta) << meta.error().Message();
  // A response that does not parse makes the connection close itself, so a working Noop shows that
  // the deep structure was never treated as a protocol error.
  EXPECT_FALSE(c->Noop()) << "the connection lives on";
}

// File names as mail programs write them reach the attachment list decoded,
// whichever way the server passes the parameters on.
TEST_F(DovecotTest, AttachmentNamesAreDecoded) {
  auto c = Login("bob");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CreateFolder("Names"));
  // Opens a part with its boundary line; the headers passed in must end in CRLF, as the encoding
  // header follows directly.
  auto part = [](const std::string& headers) {
    return "--XX\r\n" + headers + "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n";
  };
  // Four ways to name a file: a percent-encoded filename*, one split into three pieces of which
  // the last is plain, an encoded word in the Content-Type name without a disposition, and one in
  // windows-1252 beside a disposition that has no filename.
  std::string body = "--XX\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n" +
                     part("Content-Type: application/pdf\r\n"
                          "Content-Disposition: attachment; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf\r\n") +
                     part("Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
                          " filename*0*=UTF-8''Long%20R%C3%A9;\r\n filename*1*=sum%C3%A9;\r\n filename*2=\".pdf\"\r\n") +
                     part("Content-Type: application/pdf; name=\"=?UTF-8?B?UsOpc3Vtw6kucGRm?=\"\r\n") +
                     part("Content-Type: application/pdf; name=\"=?windows-1252?Q?Ren=E9.pdf?=\"\r\n"
                          "Content-Disposition: attachment\r\n") +
                     "--XX--\r\n";
  ASSERT_FALSE(server_->Append(
      "bob", "Names",
      Message("names", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n", body)));
  auto all = c->UIDSearchAll("Names");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->uids.size(), 1u);
  auto meta = c->FetchAttachmentMetadata("Names", all->uids[0]);
  ASSERT_TRUE(meta) << meta.error().Message();
  std::vector<std::string> names;
  for (const auto& a : *meta) names.push_back(a.Filename);
  EXPECT_EQ(names, (std::vector<std::string>{"R\xC3\xA9sum\xC3\xA9.pdf", "Long R\xC3\xA9sum\xC3\xA9.pdf",
                                             "R\xC3\xA9sum\xC3\xA9.pdf", "Ren\xC3\xA9.pdf"}));
}

// Broken mail as the server describes it: a multipart whose boundary is
// missing or never used comes as one text part holding raw MIME, and a part
// whose type has no subtype comes without type; the list shows the text and
// the attachment all the same, and the local parse of the source agrees.
TEST_F(DovecotTest, BrokenMailShowsItsTextAndAttachments) {
  auto c = Login("bob");
  ASSERT_TRUE(c);
  c->SetChunkPause(0s);
  ASSERT_FALSE(c->CreateFolder("Broken"));
  const std::string mime = "MIME-Version: 1.0\r\n";
  // Leaves boundary b1 open, so each case chooses whether to close it, add another part or stop
  // short.
  const std::string inner = "--b1\r\nContent-Type: text/plain\r\n\r\nhello there\r\n";
  struct Case {
    std::string subject, headers, body;
    std::vector<std::string> attachments;  // MIME types
  } cases[] = {
      {"no-boundary", mime + "Content-Type: multipart/mixed\r\n", inner + "--b1--\r\n", {}},
      {"unused-boundary", mime + "Content-Type: multipart/mixed; boundary=zz\r\n", inner + "--b1--\r\n", {}},
      {"unclosed", mime + "Content-Type: multipart/mixed; boundary=b1\r\n",
       inner + "--b1\r\nContent-Type: text/plain\r\n\r\nsecond\r\n", {}},
      {"no-subtype", mime + "Content-Type: multipart/mixed; boundary=b1\r\n",
       inner + "--b1\r\nContent-Type: application-x-gzip; name=x.gz\r\nContent-Transfer-Encoding: base64\r\n\r\n"
               "H4sI\r\n--b1--\r\n",
       {"application/octet-stream"}},
  };
  // Appended in table order, because the loop below compares message i with cases[i].
  for (const Case& tc : cases) ASSERT_FALSE(server_->Append("bob", "Broken", Message(tc.subject, tc.headers, tc.body)));
  auto all = c->UIDSearchAll("Broken");
  ASSERT_TRUE(all) << all.error().Message();
  auto msgs = c->FetchByUIDs("Broken", all->uids);
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), std::size(cases));
  for (size_t i = 0; i < msgs->size(); i++) {
    const FetchedMessage& m = (*msgs)[i];
    SCOPED_TRACE(m.Subject);
    EXPECT_EQ(m.Subject, cases[i].subject);
    EXPECT_EQ(m.Preview, "hello there");
    std::vector<std::string> types;
    // An unset list counts as empty, matching the cases that expect no attachment. value_or
    // returns a temporary, which the range-for keeps alive for the loop.
    for (const auto& a : m.Attachments.value_or(std::vector<AttachmentInfo>{})) types.push_back(a.MimeType);
    EXPECT_EQ(types, cases[i].attachments);
    auto body = c->FetchMessageBody("Broken", m.UID);
    ASSERT_TRUE(body) << body.error().Message();
    // Only the start is compared, since the body may go on, as with the second part of the
    // unclosed message. The attachment's base64 must not show up in the text.
    EXPECT_EQ(body->Plain.rfind("hello there", 0), 0u) << body->Plain;
    EXPECT_EQ(body->Plain.find("H4sI"), std::string::npos);
  }
}

// Control bytes never reach a stored subject or preview, and a subject of
// megabytes is stored cut to its bound on a character boundary.
TEST_F(DovecotTest, HostileHeadersAreStoredClean) {
  auto c = Login("bob");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->CreateFolder("Hostile"));
  // One subject has raw control bytes and a NUL that appears only once =00 in the encoded word is
  // decoded, so cleaning before decoding alone would miss it. The expected result is "ctlx
  // nulhere".
  ASSERT_FALSE(server_->Append("bob", "Hostile", Message("ctl\x01\x02x =?utf-8?q?nul=00here?=", "",
                                                         "body\x01 with\x7f controls\r\n")));
  std::string huge = "=?utf-8?b?" + std::string(4000, 'w') + "?= " + std::string(2u << 20, 'y');
  ASSERT_FALSE(server_->Append("bob", "Hostile", Message("\xC3\xA9" + huge)));
  auto all = c->UIDSearchAll("Hostile");
  ASSERT_TRUE(all) << all.error().Message();
  auto msgs = c->FetchByUIDs("Hostile", all->uids);
  ASSERT_TRUE(msgs) << msgs.error().Message();
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Subject, "ctlx nulhere");
  EXPECT_EQ((*msgs)[0].Preview, "body with controls");
  const std::string& subject = (*msgs)[1].Subject;
  // The bound is 4096 bytes. The lower limit leaves 96 bytes of slack for the cut, yet fails if
  // the long subject is dropped or cut far too short.
  EXPECT_LE(subject.size(), 4096u);
  EXPECT_GE(subject.size(), 4000u);
  EXPECT_EQ(subject.rfind("\xC3\xA9", 0), 0u);
}

// The steps build on each other: u0 is flagged and later expunged, u1 is searched for and then
// moved, so reordering them changes what the later checks see.
TEST_F(DovecotTest, FlagsModSeqMoveSearchAndFolders) {
  auto c = Login("alice");
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; i++) ASSERT_FALSE(c->AppendToFolder("INBOX", Message("m" + std::to_string(i)), {}));
  auto all = c->UIDSearchAll("INBOX");
  ASSERT_TRUE(all);
  // A lower bound, because the idle test also delivers to alice's INBOX.
  ASSERT_GE(all->uids.size(), 3u);
  // The search below expects u1 to be the message "m1", which holds while this test's three
  // messages are the first in the mailbox.
  uint32_t u0 = all->uids[0], u1 = all->uids[1];

  auto st = c->GetFolderState("INBOX");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GT(st->highest_mod_seq, 0u);
  auto ms = c->SetFlagModSeq("INBOX", u0, "\\Flagged", true);
  ASSERT_TRUE(ms) << ms.error().Message();
  // The state read before the change is the baseline: the flag change must get a higher
  // mod-sequence, and asking for changes since the baseline must then return that one message.
  EXPECT_GT(*ms, st->highest_mod_seq);
  auto changed = c->FetchFlagsChangedSince("INBOX", st->highest_mod_seq);
  ASSERT_TRUE(changed) << changed.error().Message();
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_TRUE((*changed)[0].IsFlagged);

  ASSERT_FALSE(c->SetFlagBulk("INBOX", all->uids, "\\Seen", true));
  auto flags = c->FetchFlagsBulk("INBOX", all->uids);
  ASSERT_TRUE(flags);
  for (const auto& f : *flags) EXPECT_TRUE(f.IsSeen);

  // A Message-ID with a quote goes out as a literal and still matches.
  SearchCriteria crit;
  crit.Header.push_back({"Subject", "m1"});
  // Header search matches substrings, so "m1" picks one of m0, m1 and m2; the flag condition rules
  // out u0, flagged above.
  crit.NotFlag.push_back("\\Flagged");
  auto found = c->UIDSearchCriteria("INBOX", &crit);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->uids, std::vector<uint32_t>{u1});
  // The spaces and angle brackets around the id must not prevent the match. Drafts is listed first
  // and has no such message, so the search has to go on to INBOX.
  auto where = c->FindMessageByRFCMessageID(Context(), " <m1@example.org> ", {"Drafts", "INBOX"});
  ASSERT_TRUE(where);
  EXPECT_TRUE(where->found);
  EXPECT_EQ(where->mailbox, "INBOX");
  EXPECT_EQ(c->FindMessageByRFCMessageID(Context(), "<>", {"INBOX"}).error().Message(), "empty Message-ID");
  // The quote and the line break must not damage the command: the lookup succeeds and simply finds
  // nothing.
  auto quoted = c->FindMessageByRFCMessageID(Context(), "odd\"id\r\n@x", {"INBOX"});
  ASSERT_TRUE(quoted);
  EXPECT_FALSE(quoted->found);

  auto moved = c->Move("INBOX", u1, "Archive");
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_GT(*moved, 0u);
  EXPECT_FALSE(c->Expunge("INBOX", u0));
  auto left = c->UIDSearchAll("INBOX");
  ASSERT_TRUE(left);
  EXPECT_EQ(std::count(left->uids.begin(), left->uids.end(), u0), 0);

  EXPECT_FALSE(c->CreateFolder("Projects \"Q\""));
  EXPECT_FALSE(c->CreateFolder("Projects \"Q\""));  // already exists: success
  EXPECT_FALSE(c->RenameFolder("Projects \"Q\"", "Done"));
  auto names = c->ListFolders();
  ASSERT_TRUE(names);
  EXPECT_NE(std::find(names->begin(), names->end(), "Done"), names->end());
  // The explicit length of 8 keeps the NUL in the name; built from the literal alone the string
  // would end at "bad". A value with a NUL cannot be put into a command, so an error is expected.
  EXPECT_TRUE(c->CreateFolder(std::string("bad\0name", 8)));
}

TEST_F(DovecotTest, IdleDeliversNewMailFromAnotherClient) {
  // Declared before the client, so it is destroyed after it and the handler's reference stays
  // valid while the connection lives.
  Channel<uint32_t> exists(16);
  UnilateralHandler h;
  // Runs on the thread that reads the connection and must not block, hence TrySend instead of a
  // send that could wait for room.
  h.Exists = [&](uint32_t n) { exists.TrySend(n); };
  auto c = Login("alice", h);
  ASSERT_TRUE(c);
  // IDLE reports on the selected mailbox, so INBOX has to be selected before it starts.
  auto sel = c->SelectFolder("INBOX");
  ASSERT_TRUE(sel);
  auto idle = c->StartIdle();
  ASSERT_TRUE(idle) << idle.error().Message();
  ASSERT_FALSE(server_->Append("alice", "INBOX", Message("pushed")));
  auto n = exists.RecvFor(30s);  // bound on an event that must happen
  EXPECT_TRUE(n.has_value());
  EXPECT_FALSE((*idle)->Close());
  // Closing the idle must hand back a connection that still takes ordinary commands.
  EXPECT_FALSE(c->Noop());
}

}  // namespace
}  // namespace kestiva::imap
