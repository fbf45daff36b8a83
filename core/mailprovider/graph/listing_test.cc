// Listing, batch fetches, bodies and attachments against the loopback
// fake, called as the sync engine and the mailbox actions call them.
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/mailprovider/graph/convert.h"
#include "core/mailprovider/graph/test_support_test.h"

namespace kestiva::mailprovider::graph {
namespace {

using Message = testing::FakeGraphServer::Message;
using Scripted = testing::FakeGraphServer::Scripted;

// Dereferences the parse result unchecked, so pass well-formed RFC 3339 text; a bad literal here
// is a broken test, not a reported failure.
TimePoint At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// The defaults describe an ordinary file attachment. Item and reference attachments need the last
// argument, so their callers also spell out is_inline and cid.
testing::FakeGraphServer::Attachment Att(std::string name, std::string type, std::string data, bool is_inline = false,
                                         std::string cid = "", std::string odata = "#microsoft.graph.fileAttachment") {
  testing::FakeGraphServer::Attachment a;
  a.name = std::move(name);
  a.content_type = std::move(type);
  a.data = std::move(data);
  a.is_inline = is_inline;
  a.content_id = std::move(cid);
  a.odata_type = std::move(odata);
  return a;
}

// Gives each test a provider of its own, made in SetUp, next to the fake server. Tests seed the
// fake with Graph ids and talk to the provider in encoded ids, with PID as the bridge.
class ListingTest : public GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    p = Make(std::make_shared<ScriptedTokens>());
  }
  // Returns the fake's Graph id, which still has to go through PID before the provider can take
  // it. The Message-ID is built from the subject, so messages added with the same subject share
  // one.
  std::string Add(const char* folder, const char* subject, TimePoint received) {
    Message m;
    m.folder = folder;
    m.subject = subject;
    m.from = "ann@example.com";
    m.received = received;
    m.internet_message_id = std::string("<") + subject + "@example.com>";
    return fake->AddMessage(m);
  }
  std::string PID(const std::string& graph_id) { return *encodeMessageID(graph_id); }
  // Keeps the order of the input, so comparing its result checks sorting as well as content.
  std::vector<std::string> Subjects(const std::vector<ProviderMessage>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.Subject);
    return out;
  }
  std::unique_ptr<Provider> p;
};

TEST_F(ListingTest, NewMessagesAfterACursorFollowEveryPageNewestFirst) {
  Add("inbox", "old", At("2024-03-01T08:59:59Z"));
  // Exactly on the cursor used below, since 10:00 at +01:00 is 09:00 UTC. It must stay out of the
  // result, which pins the comparison as strictly later.
  Add("inbox", "edge", At("2024-03-01T09:00:00Z"));
  for (int i = 0; i < 5; ++i)
    Add("inbox", ("new" + std::to_string(i)).c_str(), At("2024-03-01T10:00:00Z") + std::chrono::minutes(i));
  // Five matches at two per page need three pages, so a listing that stops after the first page
  // would return two subjects and fail.
  fake->SetMessagePageSize(2);
  auto got = p->ListNewMessages(Ctx(), "INBOX", "2024-03-01T10:00:00+01:00");
  ASSERT_OK(got);
  EXPECT_EQ(Subjects(*got), (std::vector<std::string>{"new4", "new3", "new2", "new1", "new0"}));
  EXPECT_EQ((*got)[0].Folders, std::vector<std::string>{"INBOX"});
  // The result alone could come from filtering on the client. Searching the recorded requests
  // proves that the cursor was converted to UTC and sent to the server as a URL-encoded "gt"
  // filter.
  bool filtered = false;
  for (const auto& r : fake->Requests()) {
    if (r.target.find("%24filter=receivedDateTime+gt+2024-03-01T09%3A00%3A00Z") != std::string::npos) filtered = true;
  }
  EXPECT_TRUE(filtered);
}

// The messages are one hour apart, so m0 is at midnight on 1 March and m59 at 11:00 on 3 March.
// The expected counts below follow from that spacing.
TEST_F(ListingTest, ListingLimitsAndRanges) {
  for (int i = 0; i < 60; ++i)
    Add("inbox", ("m" + std::to_string(i)).c_str(), At("2024-03-01T00:00:00Z") + std::chrono::hours(i));
  // No usable cursor: the 50 newest.
  auto recent = p->ListNewMessages(Ctx(), "INBOX", "");
  ASSERT_OK(recent);
  EXPECT_EQ(recent->size(), 50u);
  EXPECT_EQ(recent->front().Subject, "m59");

  // Clears the earlier listing's requests, so that the count below covers this call alone: three
  // messages must cost one request.
  fake->ResetRecords();
  auto three = p->ListRecentMessages(Ctx(), "INBOX", 3);
  ASSERT_OK(three);
  EXPECT_EQ(Subjects(*three), (std::vector<std::string>{"m59", "m58", "m57"}));
  EXPECT_EQ(fake->Count("GET", "/me/mailFolders/"), 1u);

  // The upper bound is exclusive: the message at 03:00 is not counted.
  auto range = p->ListMessageIDsRange(Ctx(), "INBOX", TimePoint{}, At("2024-03-01T03:00:00Z"));
  ASSERT_OK(range);
  EXPECT_EQ(range->size(), 3u);  // hours 0, 1, 2
  // A default TimePoint as the upper bound means no bound, not an empty range, so the whole folder
  // comes back.
  auto all = p->ListMessageIDsRange(Ctx(), "INBOX", TimePoint{}, TimePoint{});
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 60u);
  // The lower bound is inclusive: hour 58 falls exactly on 10:00 on 3 March and is counted.
  auto count = p->CountMessagesSince(Ctx(), "INBOX", At("2024-03-03T10:00:00Z"));
  ASSERT_OK(count);
  EXPECT_EQ(*count, 2);  // hours 58 and 59

  // An unknown folder gives an empty list and no error.
  auto none = p->ListAllMessageIDs(Ctx(), "No Such Folder");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ListingTest, BatchFetchLeavesOutGoneAndBrokenMessagesOnly) {
  std::string a = Add("inbox", "a", At("2024-03-01T00:00:00Z"));
  std::string b = Add("archive", "b", At("2024-03-01T01:00:00Z"));
  std::string c = Add("inbox", "c", At("2024-03-01T02:00:00Z"));
  std::string d = Add("inbox", "d", At("2024-03-01T03:00:00Z"));
  fake->DeleteMessageNow(c);
  // The answer for d is not a message at all; the one for b is malformed.
  fake->FailNextSub("3", Scripted{200, {}, R"("just text")", false});
  // Sub-requests are addressed by position in the batch counted from zero, so "1" is b and "3" is
  // d in the id list below.
  fake->FailNextSub("1", Scripted{200, {}, R"({"id": 12, "subject": {"deep": [[[[]]]]}})", false});
  // The last two entries do not name a message. They must drop out without failing the batch or
  // disturbing the other ids.
  std::vector<std::string> ids = {PID(a), PID(b), PID(c), PID(d), "", "not:a:number"};
  Error err;
  auto got = p->FetchByMessageIDs(Ctx(), "INBOX", ids, &err);
  ASSERT_OK(err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Subject, "a");
  EXPECT_EQ(got[0].Folders, std::vector<std::string>{"INBOX"});

  // The scripted answer for b was used up by the fetch above, so this time the fake serves the
  // real message.
  auto envs = p->FetchRecipientsByMessageIDs(Ctx(), "Somewhere", {PID(b)}, &err);
  ASSERT_OK(err);
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(envs[0].FromEmail, "ann@example.com");
  EXPECT_EQ(envs[0].Subject, "");  // recipients only
  // The recipients select has no parent folder: the caller's folder stands.
  EXPECT_EQ(envs[0].Folders, std::vector<std::string>{"Somewhere"});

  fake->SetReadNow(a, true);
  // A deleted message has no entry in the map, so a caller can tell it from an unread one. Message
  // d is back because its scripted answer was for one request.
  auto flags = p->FetchFlags(Ctx(), "INBOX", {PID(a), PID(c), PID(d)});
  ASSERT_OK(flags);
  EXPECT_EQ(flags->size(), 2u);
  EXPECT_TRUE(flags->at(PID(a)).IsRead);
  EXPECT_FALSE(flags->count(PID(c)));
}

TEST_F(ListingTest, BatchGetReportsGoneBy404OrErrorCode) {
  std::string a = Add("inbox", "a", At("2024-03-01T00:00:00Z"));
  std::string b = Add("inbox", "b", At("2024-03-01T00:00:00Z"));
  std::string c = Add("inbox", "c", At("2024-03-01T00:00:00Z"));
  // The status is 400, not 404; the error code in the body is what makes b count as gone.
  fake->FailNextSub("1", Scripted{400, {}, R"({"error": {"code": "ErrorInvalidIdMalformed", "message": "x"}})", false});
  fake->FailNextSub("2", Scripted{403, {}, "", false});
  // batchGet is called directly here, so the test connects first.
  ASSERT_OK(p->Connect(Ctx()));
  auto got = p->batchGet(Ctx(), {PID(a), PID(b), PID(c)}, "id");
  ASSERT_OK(got);
  EXPECT_EQ(got->bodies.size(), 1u);
  EXPECT_TRUE(got->gone.count(PID(b)));
  EXPECT_FALSE(got->gone.count(PID(c)));  // refused is not gone
}

TEST_F(ListingTest, BodiesAttachmentsAndRawSource) {
  Message plain;
  plain.body = "just text";
  plain.raw = "Subject: x\r\n\r\njust text";
  std::string pid = fake->AddMessage(plain);
  // The request count below must cover FetchBody alone. A message without attachments should cost
  // one request, with no second one to list them.
  fake->ResetRecords();
  auto body = p->FetchBody(Ctx(), "INBOX", PID(pid));
  ASSERT_OK(body);
  EXPECT_EQ(body->Plain, "just text");
  EXPECT_EQ(body->HTML, "");
  EXPECT_EQ(fake->Count("", "/me/messages"), 1u);  // no attachment listing

  Message html;
  html.body_type = "html";
  html.body = "<img src=\"CID:logo\">";
  // Format characters in names (an override, an isolate) are dropped.
  auto logo = Att("logo\xE2\x80\xAE.png", "image/png", "PNGDATA", true, "<logo>");
  // An attached message is offered as a file, so ".eml" is added to its name. The next one already
  // ends in ".EML" and stays as it is, and the blank name gets a fixed substitute.
  auto fwd = Att("Re: \xE2\x81\xA6notes", "", "", false, "", "#microsoft.graph.itemAttachment");
  auto eml = Att("old.EML", "", "", false, "", "#microsoft.graph.itemAttachment");
  auto unnamed = Att("  ", "", "", false, "", "#microsoft.graph.itemAttachment");
  // A reference attachment is left out of the listing, hence four entries for the five attached.
  auto link = Att("cloud", "", "", false, "", "#microsoft.graph.referenceAttachment");
  html.attachments = {logo, fwd, eml, unnamed, link};
  std::string hid = fake->AddMessage(html);
  body = p->FetchBody(Ctx(), "INBOX", PID(hid));
  ASSERT_OK(body);
  EXPECT_EQ(body->HTML, html.body);
  ASSERT_EQ(body->Attachments.size(), 4u);
  EXPECT_EQ(body->Attachments[0].Filename, "logo.png");
  EXPECT_EQ(body->Attachments[0].ContentID, "logo");
  EXPECT_EQ(body->Attachments[0].Size, 7);
  EXPECT_EQ(body->Attachments[1].Filename, "Re: notes.eml");
  EXPECT_EQ(body->Attachments[1].MimeType, "message/rfc822");
  EXPECT_EQ(body->Attachments[2].Filename, "old.EML");
  EXPECT_EQ(body->Attachments[3].Filename, "attached-message.eml");

  // PartNum from the body listing is the handle that FetchAttachment takes.
  auto bytes = p->FetchAttachment(Ctx(), "INBOX", PID(hid), body->Attachments[0].PartNum);
  ASSERT_OK(bytes);
  EXPECT_EQ(*bytes, "PNGDATA");
  auto raw = p->FetchRawSource(Ctx(), "INBOX", PID(pid));
  ASSERT_OK(raw);
  EXPECT_EQ(*raw, plain.raw);

  // Once the message is gone, the four fetch calls must report the same not-found error, so a
  // caller can handle them alike.
  fake->DeleteMessageNow(hid);
  EXPECT_TRUE(Is(p->FetchBody(Ctx(), "INBOX", PID(hid)).error(), ErrNotFoundAtPointer));
  EXPECT_TRUE(Is(p->FetchAttachment(Ctx(), "INBOX", PID(hid), "x").error(), ErrNotFoundAtPointer));
  EXPECT_TRUE(Is(p->FetchAttachmentMetadata(Ctx(), "INBOX", PID(hid)).error(), ErrNotFoundAtPointer));
  EXPECT_TRUE(Is(p->FetchRawSource(Ctx(), "INBOX", PID(hid)).error(), ErrNotFoundAtPointer));
}

TEST_F(ListingTest, AFailedAttachmentListingStillReturnsTheBody) {
  Message m;
  m.body = "text";
  m.attachments = {Att("a.txt", "text/plain", "A")};
  std::string id = fake->AddMessage(m);
  ASSERT_OK(p->Connect(Ctx()));
  // The id becomes part of a URL path, so it is escaped to match the request the provider sends.
  // The refusal hits the attachment listing while the body request succeeds.
  fake->FailNext("GET", "/me/messages/" + PathEscape(id) + "/attachments", Scripted{403, {}, "", false});
  auto body = p->FetchBody(Ctx(), "INBOX", PID(id));
  ASSERT_OK(body);
  EXPECT_EQ(body->Plain, "text");
  EXPECT_TRUE(body->Attachments.empty());
}

TEST_F(ListingTest, SelfAddresses) {
  // The "smtp:" prefix is matched in either case and removed, the X500 entry is dropped, and
  // addresses come back in lower case. The primary address appears twice because duplicates are
  // not merged.
  fake->SetMe("Ann@Example.COM", {"SMTP:ann@example.com", "smtp:ann@alias.example.com", "X500:/o=Org/cn=ann"});
  auto got = p->SelfAddresses(Ctx());
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"ann@example.com", "ann@example.com", "ann@alias.example.com"}));
  EXPECT_EQ(p->SelfAddressSource(), "graph");
}

TEST_F(ListingTest, AHostilePageFailsTheListingWithoutCrashing) {
  Add("inbox", "a", At("2024-03-01T00:00:00Z"));
  ASSERT_OK(p->Connect(Ctx()));
  // A parser that recursed once per bracket would need 100000 nested calls. The listing has to end
  // in an ordinary error instead.
  std::string deep(100000, '[');
  fake->FailNext("GET", "/me/mailFolders/", Scripted{200, {}, "{\"value\": " + deep, false});
  auto got = p->ListRecentMessages(Ctx(), "INBOX", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("graph: list messages: ")) << got.error().Message();
  // A page of the wrong shape lists nothing and fails nothing.
  fake->FailNext("GET", "/me/mailFolders/", Scripted{200, {}, R"({"value": {"id": "x"}})", false});
  auto odd = p->ListRecentMessages(Ctx(), "INBOX", 0);
  ASSERT_OK(odd);
  EXPECT_TRUE(odd->empty());
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
