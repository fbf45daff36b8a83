// Listing and fetching against the loopback fake.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/mailprovider/gmailapi/convert.h"
#include "core/mailprovider/gmailapi/fake_fixture_test.h"

namespace kestiva::mailprovider::gmailapi {
namespace {

using std::chrono::seconds;

// Drives the provider's listing and fetching calls against the fake server, checking both what
// they return and which requests the server recorded. Tests seed messages and keep their hex ids;
// Enc turns a hex id into the form the provider takes and returns. The call counts and last
// parameters live in the server, so a test resets the calls before it counts a single step.
// Several tests mix good ids with deleted or malformed ones, because calls that take many ids skip
// those while calls for one message report an error.
class GmailListingTest : public GmailFakeTest {
 protected:
  // n messages in the Inbox, oldest first.
  std::vector<std::string> AddInbox(int n) {
    // Position i holds the message with subject "m" + i and Message-ID "m" + i + "@x", so hex[3]
    // is "m3" and a larger index is a newer message.
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(server->AddMessage(Mail("m" + std::to_string(i), "m" + std::to_string(i) + "@x"), {"INBOX"}));
    }
    return ids;
  }
};

TEST_F(GmailListingTest, NewIDsAfterACursor) {
  auto hex = AddInbox(5);
  std::vector<std::string> all;
  for (const auto& h : hex) all.push_back(Enc(h));
  struct Case {
    const char* name;
    std::string cursor;
    // Zero sets no cap here: all[2] with 0 yields three ids, while all[0] with 2 yields just
    // all[0] and all[1].
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"cursor is the newest: exactly it", all[4], 0, {all[4]}},
      {"middle cursor: it and the newer, oldest first", all[2], 0, {all[2], all[3], all[4]}},
      {"limit keeps the oldest new ones", all[0], 2, {all[0], all[1]}},
      {"no cursor: the first page, oldest first", "", 0, all},
      {"undecodable cursor counts as none", "1:zz", 0, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p->ListNewMessageIDs(ctx, "INBOX", c.cursor, c.limit);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }

  // A folder name that matches no label gives an empty success, not an error, even when the cursor
  // itself is valid.
  auto none = p->ListNewMessages(ctx, "NoSuchLabel", all[0]);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The cursor message is part of the result, so all[3] of five returns m3 and m4. A caller that
  // already holds the cursor message has to expect it again.
  auto msgs = p->ListNewMessages(ctx, "INBOX", all[3]);
  ASSERT_OK(msgs);
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].Subject, "m3");
  EXPECT_EQ((*msgs)[1].Subject, "m4");
}

TEST_F(GmailListingTest, NewIDsAcrossPagesStopAtTheLimit) {
  auto hex = AddInbox(1300);
  server->ResetCalls();
  // Ids at index 100 and up number 1200. Pages of 500 come newest first (1299 to 800, 799 to 300,
  // 299 to 0), so the cursor turns up on the third. The limit then keeps the oldest 1000, index
  // 100 to 1099, and drops the newest 200, which a later call can pick up from a newer cursor.
  auto got = p->ListNewMessageIDs(ctx, "INBOX", Enc(hex[100]), 1000);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_EQ(got->front(), Enc(hex[100]));
  EXPECT_EQ(got->back(), Enc(hex[1099]));
  EXPECT_EQ(server->Calls("users.messages.list"), 3);  // the cursor is passed on the third page

  // Without a cursor only one page of 500 is read.
  server->ResetCalls();
  got = p->ListNewMessageIDs(ctx, "INBOX", "", 0);
  ASSERT_OK(got);
  // The single page holds the newest 500 messages, index 800 to 1299, turned round so that the
  // newest is last.
  EXPECT_EQ(got->size(), 500u);
  EXPECT_EQ(got->back(), Enc(hex[1299]));
  EXPECT_EQ(server->Calls("users.messages.list"), 1);
}

TEST_F(GmailListingTest, FoldersBecomeLabelFiltersAndQueries) {
  std::string work = server->AddUserLabel("Work/2024");
  std::string inbox = server->AddMessage(Mail("a", "a@x"), {"INBOX"}, 1700000000000);
  std::string trash = server->AddMessage(Mail("b", "b@x"), {"TRASH"}, 1700000100000);
  std::string labelled = server->AddMessage(Mail("c", "c@x"), {work}, 1700000200000);
  struct Case {
    const char* name;
    std::string folder;
    std::vector<std::string> want;
    std::string labelIds, includeSpamTrash;
  } cases[] = {
      {"trash asks for spam and trash", "[Gmail]/Trash", {Enc(trash)}, "TRASH", "true"},
      {"all mail has no label filter and leaves trash out", "[Gmail]/All Mail", {Enc(labelled), Enc(inbox)}, "", ""},
      {"user label by its full name", "Work/2024", {Enc(labelled)}, work, ""},
      {"system folder", "INBOX", {Enc(inbox)}, "INBOX", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This call keeps the server's newest-first order, the reverse of ListNewMessageIDs: All Mail
    // gives the labelled message (…200000 ms) before the Inbox one (…000000 ms).
    auto got = p->ListAllMessageIDs(ctx, c.folder);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(server->LastParam("users.messages.list", "labelIds"), c.labelIds);
    EXPECT_EQ(server->LastParam("users.messages.list", "includeSpamTrash"), c.includeSpamTrash);
    // The fields mask limits the response to ids and the page token, which is all that listing
    // needs.
    EXPECT_EQ(server->LastParam("users.messages.list", "fields"), "nextPageToken,messages/id");
  }

  server->ResetCalls();
  auto none = p->ListAllMessageIDs(ctx, "inbox");  // not the system Inbox
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // An unmatched name has to stop before the list request: one sent without labelIds would return
  // the whole of All Mail.
  EXPECT_EQ(server->Calls("users.messages.list"), 0);

  server->ResetCalls();
  // This lies 50 s after the Inbox message and 150 s before the labelled one, so each side of the
  // bound matches exactly one message outside the trash.
  const TimePoint t(seconds(1700000050));
  auto range = p->ListMessageIDsRange(ctx, "[Gmail]/All Mail", TimePoint{}, t);
  ASSERT_OK(range);
  EXPECT_EQ(*range, std::vector<std::string>{Enc(inbox)});
  // A zero TimePoint leaves its side of the range open; with both sides open the query is empty,
  // but the request is still sent.
  ASSERT_OK(p->ListMessageIDsRange(ctx, "[Gmail]/All Mail", TimePoint{}, TimePoint{}));
  auto since = p->ListMessageIDsSinceLimit(ctx, "[Gmail]/All Mail", t, 1);
  ASSERT_OK(since);
  EXPECT_EQ(*since, std::vector<std::string>{Enc(labelled)});
  // All three messages are newer than this bound, but the trashed one is not counted, which leaves
  // 2.
  auto count = p->CountMessagesSince(ctx, "[Gmail]/All Mail", TimePoint(seconds(1600000000)));
  ASSERT_OK(count);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(server->Queries(),
            (std::vector<std::string>{"before:1700000050", "", "after:1700000050", "after:1600000000"}));
}

TEST_F(GmailListingTest, FetchKeepsInputOrderAndSkipsVanishedMessages) {
  auto hex = AddInbox(3);
  server->DeleteMessage(hex[1]);
  // Four ids go in and two messages come out: the malformed id and the deleted message are skipped
  // without setting err, and hex[2] stays ahead of hex[0] although it is newer.
  std::vector<std::string> ids = {Enc(hex[2]), "not-an-id", Enc(hex[1]), Enc(hex[0])};
  Error err;
  auto got = p->FetchByMessageIDs(ctx, "INBOX", ids, &err);
  ASSERT_OK(err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].MessageID, Enc(hex[2]));
  EXPECT_EQ(got[1].MessageID, Enc(hex[0]));
  EXPECT_EQ(got[1].FromName, "Ann Sender");
  EXPECT_EQ(got[1].RFCMessageID, "m0@x");
  EXPECT_EQ(got[1].Folders, std::vector<std::string>{"INBOX"});
  EXPECT_EQ(got[1].Date, "2023-11-14T10:00:00Z");
  EXPECT_FALSE(got[1].ReceivedAt.empty());
  EXPECT_EQ(got[1].Preview, "Hello there.");
  // metadataHeaders is repeated once per header, so the values are gathered from the full
  // parameter list; the comparison also fixes their order.
  std::vector<std::string> asked;
  for (const auto& [k, v] : server->LastParams("users.messages.get")) {
    if (k == "metadataHeaders") asked.push_back(v);
  }
  EXPECT_EQ(asked, MetadataHeaders());
  EXPECT_EQ(server->LastParam("users.messages.get", "format"), "metadata");

  // Any other failure fails the whole call and returns nothing.
  server->FailNext("users.messages.get", {400, "invalidArgument", "Invalid id value"});
  err = Error();
  got = p->FetchByMessageIDs(ctx, "INBOX", {Enc(hex[0]), Enc(hex[2])}, &err);
  EXPECT_TRUE(err);
  EXPECT_TRUE(got.empty());
}

TEST_F(GmailListingTest, HostileResourcesCostOneMessageAtMost) {
  auto hex = AddInbox(5);
  // Nested far beyond any real message.
  std::string deep = R"({"id":")" + hex[1] + R"(","labelIds":["INBOX"],"payload":)";
  for (int i = 0; i < 5000; ++i) deep += R"({"mimeType":"multipart/mixed","parts":[)";
  // The one attachment sits beneath all 5000 levels, so finding none shows that the walk stopped
  // on the way down.
  deep += R"({"mimeType":"text/plain","filename":"x.txt","body":{"attachmentId":"a","size":1}})";
  // Each level opened an object and a parts array, so "]}" closes one level. The JSON stays well
  // formed and the case tests depth, not syntax.
  for (int i = 0; i < 5000; ++i) deep += "]}";
  deep += "}";
  server->SetMessageResource(hex[1], deep);
  // Two ways to be unreadable: JSON cut off inside a string, and valid JSON whose top level is an
  // array. Either one drops that message and no other.
  server->SetMessageResource(hex[2], R"({"id":")" + hex[2] + R"(","payload":{"headers":[{"name":"Subj)");
  server->SetMessageResource(hex[3], R"(["not", "an", "object"])");
  // Wrong types everywhere: read as absent.
  server->SetMessageResource(hex[4], R"({"id":")" + hex[4] +
                                         R"(","labelIds":"INBOX","internalDate":{},"payload":{"headers":7,"parts":"x",
                                         "body":[]},"snippet":12})");
  std::vector<std::string> ids;
  for (const auto& h : hex) ids.push_back(Enc(h));
  Error err;
  auto got = p->FetchByMessageIDs(ctx, "INBOX", ids, &err);
  ASSERT_OK(err);
  // Of five ids, 0 (normal), 1 (deeply nested) and 4 (wrong types) survive; 2 and 3 are left out
  // and err stays clear.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].MessageID, ids[0]);
  EXPECT_EQ(got[1].MessageID, ids[1]);
  EXPECT_TRUE(got[1].Attachments.empty());  // the part far below the cut is not reached
  EXPECT_EQ(got[2].MessageID, ids[4]);
  // labelIds is a string here and reads as no labels. Without UNREAD among them the message counts
  // as seen.
  EXPECT_TRUE(got[2].IsSeen);

  // A huge body with broken base64 comes back empty, not as garbage.
  std::string huge(6 << 20, 'A');
  // The bad character sits at 3 << 20 = 3145728, halfway through 6 MiB. Everything before it would
  // decode, so an empty Plain shows that a partial result is discarded.
  huge[3 << 20] = '*';
  server->SetMessageResource(
      hex[0], R"({"id":")" + hex[0] + R"(","payload":{"mimeType":"text/plain","body":{"data":")" + huge + R"("}}})");
  auto body = p->FetchBody(ctx, "INBOX", ids[0]);
  ASSERT_OK(body);
  EXPECT_TRUE(body->Plain.empty());
}

TEST_F(GmailListingTest, FlagsOmitFailedReads) {
  auto hex = AddInbox(3);
  // hex[0] gets both labels and hex[1] neither, which covers both values of each flag: IsRead is
  // the absence of UNREAD, IsFlagged the presence of STARRED.
  server->ModifyLabels(hex[0], {"UNREAD", "STARRED"}, {});
  server->DeleteMessage(hex[2]);
  auto got = p->FetchFlags(ctx, "", {Enc(hex[0]), Enc(hex[1]), Enc(hex[2]), "junk"});
  ASSERT_OK(got);
  // The deleted message and "junk" have no entry at all instead of default flags, so callers must
  // read a missing key as unknown, not as unread.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_FALSE(got->at(Enc(hex[0])).IsRead);
  EXPECT_TRUE(got->at(Enc(hex[0])).IsFlagged);
  EXPECT_TRUE(got->at(Enc(hex[1])).IsRead);
  EXPECT_FALSE(got->at(Enc(hex[1])).IsFlagged);
  // The minimal format carries the labels without headers or body, which is enough for both flags.
  EXPECT_EQ(server->LastParam("users.messages.get", "format"), "minimal");
}

// Nested on purpose: an alternative part with text and HTML, then a text part marked as an
// attachment, then an image that has a Content-ID but no filename.
const char kMixed[] =
    "From: a@example.org\r\nTo: me@example.com\r\nSubject: files\r\nMessage-ID: <files@x>\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
    "--outer\r\nContent-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n"
    "--inner\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain text\r\n"
    "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>html</b>\r\n--inner--\r\n"
    "--outer\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; "
    "filename=\"notes.txt\"\r\n\r\nattached notes\r\n"
    "--outer\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "iVBORw0KGgo=\r\n--outer--\r\n";

TEST_F(GmailListingTest, BodiesAttachmentsAndRawSource) {
  std::string hex = server->AddMessage(kMixed, {"INBOX"});
  std::string id = Enc(hex);
  auto body = p->FetchBody(ctx, "INBOX", id);
  ASSERT_OK(body);
  // The line break before a MIME boundary belongs to the boundary, so the text ends without one.
  EXPECT_EQ(body->Plain, "plain text");
  EXPECT_EQ(body->HTML, "<b>html</b>");
  // The disposition keeps notes.txt out of Plain although it is text/plain, and the image counts
  // as an attachment even without a filename.
  ASSERT_EQ(body->Attachments.size(), 2u);
  EXPECT_EQ(body->Attachments[0].Filename, "notes.txt");
  EXPECT_EQ(body->Attachments[1].Filename, "");
  EXPECT_EQ(body->Attachments[1].ContentID, "logo@x");

  auto meta = p->FetchAttachmentMetadata(ctx, "", id);
  ASSERT_OK(meta);
  EXPECT_EQ(meta->size(), 2u);
  // PartNum from the body's attachment list is the key for fetching the bytes, here of a part that
  // has no filename to go by.
  auto bytes = p->FetchAttachment(ctx, "", id, body->Attachments[1].PartNum);
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, std::string("\x89PNG\r\n\x1a\n", 8));
  auto notes = p->FetchAttachment(ctx, "", id, body->Attachments[0].PartNum);
  ASSERT_OK(notes);
  EXPECT_EQ(*notes, "attached notes");

  auto raw = p->FetchRawSource(ctx, "", id);
  ASSERT_OK(raw);
  EXPECT_EQ(*raw, kMixed);

  auto with = p->FetchWithAttachments(ctx, {id});
  ASSERT_OK(with);
  ASSERT_EQ(with->size(), 1u);
  EXPECT_TRUE((*with)[0].HasAttachments);
  auto att_ids = p->AttachmentMessageIDs(ctx, 10);
  ASSERT_OK(att_ids);
  EXPECT_EQ(*att_ids, std::vector<std::string>{id});

  server->DeleteMessage(hex);
  // The part number was read before the deletion, so this covers a message that vanishes between
  // listing and download.
  EXPECT_TRUE(Is(p->FetchAttachment(ctx, "", id, body->Attachments[1].PartNum).error(), ErrNotFoundAtPointer));
  EXPECT_TRUE(Is(p->FetchBody(ctx, "", id).error(), ErrNotFoundAtPointer));
  auto bad = p->FetchRawSource(ctx, "", "1:xyz");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text; whatever follows it is left open.
  EXPECT_EQ(bad.error().Message().rfind("gmailapi: \"1:xyz\" has no decimal message id", 0), 0u);
}

TEST_F(GmailListingTest, SelfAddressesTakeAcceptedAndUnverifiedOnly) {
  server->AddSendAs(" Alias@Example.org ", "accepted");
  server->AddSendAs("pending@example.org", "pending");
  // Trims down to nothing and is left out, despite its accepted status.
  server->AddSendAs("   ", "accepted");
  // An empty status is enough to be listed; "pending" is not.
  server->AddSendAs("Third@Example.org", "");
  auto got = p->SelfAddresses(ctx);
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"me@example.com", "alias@example.org", "third@example.org"}));
  EXPECT_EQ(p->SelfAddressSource(), "gmail");

  // A failed sendAs read fails the whole call; the account's own address is not returned as a
  // partial answer.
  server->FailNext("users.settings.sendAs.list", {403, "forbidden", "no"});
  auto err = p->SelfAddresses(ctx);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().rfind("gmailapi: sendAs.list (me@example.com): ", 0), 0u);
}

}  // namespace
}  // namespace kestiva::mailprovider::gmailapi
