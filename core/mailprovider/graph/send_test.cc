// Sending through the fake: earlier attempts, blind copies, large
// attachments through upload sessions, lost answers, drafts and the
// Thread-Index of replies.
#include "core/mailprovider/graph/send.h"

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/encryption/base64.h"
#include "core/mailprovider/graph/mime.h"
#include "core/mailprovider/graph/test_support_test.h"
#include "core/mailprovider/graph/threadindex.h"

namespace kestiva::mailprovider::graph {
namespace {

using Message = testing::FakeGraphServer::Message;
using Scripted = testing::FakeGraphServer::Scripted;

// Sends messages through a Provider connected to a fake Graph server and checks what that server
// recorded: requests, drafts, sent messages, attachments and headers. The two helpers build the
// MIME text, and the fixture gives each test a new server and a provider pointed at it. Tests that
// count requests clear the record first, so that only the call under test is counted. One plain
// test calls childConversationIndex directly, with no server, to check the bits of the block it
// appends.
std::string Simple(const std::string& mid, const std::string& extra_headers = "") {
  // extra_headers has to be whole lines, each ending in CRLF, since the CRLF written after it is
  // the blank line that closes the header.
  return "From: me@example.com\r\nTo: bob@example.com\r\nSubject: hi\r\nMessage-ID: <" + mid + ">\r\n" + extra_headers +
         "\r\nHello Bob\r\n";
}

// A multipart/mixed message with one attachment of n bytes.
std::string WithAttachment(const std::string& mid, size_t n) {
  std::string data(n, 'x');
  // The bytes run through the alphabet, so an attachment that arrives intact begins with "abc".
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>('a' + i % 26);
  // The base64 text is one unbroken line. 7,000,000 bytes become 9,333,336 characters, far above
  // the limit of 3,800,000 for one request.
  return "From: me@example.com\r\nTo: bob@example.com\r\nSubject: big\r\nMessage-ID: <" + mid +
         ">\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nSee "
         "attached.\r\n"
         "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=data.bin\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         encryption::Base64Encode(data) + "\r\n--B--\r\n";
}

// SetUp builds the provider but doesn't connect it. Several tests send or store drafts without
// calling Connect, so those calls have to work without it.
class SendTest : public GraphFixture {
 protected:
  void SetUp() override {
    // The base part comes first because it starts the fake server whose address Make reads.
    GraphFixture::SetUp();
    p = Make(std::make_shared<ScriptedTokens>());
  }
  // As a member of the derived class it is destroyed before the fake, so the provider never
  // outlives its server.
  std::unique_ptr<Provider> p;
};

TEST_F(SendTest, ASmallSendIsThreeRequestsAndSetsOnlyEnvelopeOnlyRecipientsAsBcc) {
  ASSERT_OK(p->Connect(Ctx()));
  fake->ResetRecords();
  // eve is in the recipient list but in no header field, so she can reach the message only as a
  // blind copy.
  auto got = p->SendMessage(Ctx(), {"bob@example.com", "eve@example.com"}, Simple("m1@x"), "", "");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "");
  ASSERT_EQ(fake->SentIDs().size(), 1u);
  auto sent = fake->GetMessage(fake->SentIDs()[0]);
  EXPECT_EQ(sent->folder_id, fake->WellKnownID("sentitems"));
  EXPECT_EQ(sent->bcc, std::vector<std::string>{"eve@example.com"});
  // The MIME text arrives unchanged. The blind copy is set by the separate PATCH and never written
  // into the raw message.
  EXPECT_EQ(sent->raw, Simple("m1@x"));
  EXPECT_EQ(fake->Count("PATCH", "/me/messages/"), 1u);
  // Lookup, create, bcc, send: no Thread-Index lookup for a new message.
  EXPECT_EQ(fake->Requests().size(), 4u);

  fake->ResetRecords();
  ASSERT_OK(p->SendMessage(Ctx(), {"bob@example.com"}, Simple("m2@x"), "", ""));
  // One request fewer than above: bob is already in To, so no PATCH for blind copies is needed.
  EXPECT_EQ(fake->Requests().size(), 3u);
  EXPECT_EQ(fake->Count("PATCH", ""), 0u);
}

TEST_F(SendTest, AnAnswerLostAfterDeliveryNeverDeliversTwice) {
  ASSERT_OK(p->Connect(Ctx()));
  // The service sends, then the answer is lost as a server error; the
  // request layer repeats the send, which finds its draft gone.
  fake->FailNext("POST", "/me/messages/", Scripted{404, {}, "", false, true});
  auto first = p->SendMessage(Ctx(), {"bob@example.com"}, Simple("lost@x"), "", "");
  ASSERT_OK(first);
  // The 404 answered a send that the fake had carried out, so success with one sent copy is the
  // right outcome.
  EXPECT_EQ(fake->SentIDs().size(), 1u);
  // The drainer retries anyway: the copy in Sent Items ends it.
  auto again = p->SendMessage(Ctx(), {"bob@example.com"}, Simple("lost@x"), "", "");
  ASSERT_OK(again);
  EXPECT_EQ(*again, "");
  EXPECT_EQ(fake->SentIDs().size(), 1u);
}

TEST_F(SendTest, ARetryRemovesTheDraftALostAttemptLeft) {
  Message stale;
  stale.folder = "drafts";
  stale.is_draft = true;
  // The draft carries the same Message-ID as the send below, which is how an earlier attempt is
  // recognised. The server's form has angle brackets, the argument has none.
  stale.internet_message_id = "<retry@x>";
  std::string old = fake->AddMessage(stale);
  // This MIME text has no Message-ID field, so the lookup can only use the "retry@x" argument.
  ASSERT_OK(p->SendMessage(Ctx(), {"bob@example.com"}, "From: me@example.com\r\nTo: bob@example.com\r\n\r\nx",
                           "retry@x", ""));
  EXPECT_FALSE(fake->GetMessage(old));
  // Zero also means that the new draft has left the folder, since sending turned it into the sent
  // message.
  EXPECT_EQ(fake->MessageIDs("drafts").size(), 0u);
  EXPECT_EQ(fake->SentIDs().size(), 1u);

  // Neither a field nor an argument: no lookup, and a 404 to /send fails.
  fake->ResetRecords();
  // The last flag is false here and true in the lost-answer test, so this time nothing is
  // delivered before the 404.
  fake->FailNext("POST", "/me/messages/", Scripted{404, {}, "", false, false});
  auto lost = p->SendMessage(Ctx(), {"bob@example.com"}, "To: bob@example.com\r\n\r\nx", "", "");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Message().starts_with("graph: send (POST /send): ")) << lost.error().Message();
  EXPECT_EQ(fake->Count("GET", "/me/messages"), 0u);
}

TEST_F(SendTest, LargeAttachmentsGoThroughUploadSessionsWithoutTheToken) {
  ASSERT_OK(p->Connect(Ctx()));
  fake->ResetRecords();
  std::string raw = WithAttachment("big@x", 7000000);
  auto got = p->SendMessage(Ctx(), {"bob@example.com"}, raw, "", "");
  ASSERT_OK(got);
  auto sent = fake->GetMessage(fake->SentIDs().at(0));
  ASSERT_EQ(sent->attachments.size(), 1u);
  EXPECT_EQ(sent->attachments[0].name, "data.bin");
  EXPECT_EQ(sent->attachments[0].data.size(), 7000000u);
  EXPECT_EQ(sent->attachments[0].data.substr(0, 3), "abc");
  // The created message fits in one request only because the attachment was taken out of it and
  // added afterwards.
  EXPECT_LT(Base64Len(sent->raw.size()), kMaxMIMEBase64);
  std::vector<std::string> ranges;
  for (const auto& r : fake->Requests()) {
    if (r.method != "PUT") continue;
    // An upload session's address carries its own authorization, so the access token must not go
    // along with the data.
    EXPECT_EQ(r.authorization, "");
    ranges.push_back(r.target.substr(0, r.target.find('?')));
  }
  // If all chunks but the last are of equal size, three requests for 7,000,000 bytes mean a chunk
  // of 2,333,334 to 3,499,999 bytes.
  EXPECT_EQ(ranges.size(), 3u);
}

TEST_F(SendTest, AttachmentSizesAroundTheLimits) {
  ASSERT_OK(p->Connect(Ctx()));
  // Just under the session threshold: posted inline in JSON.
  auto small = p->SendMessage(Ctx(), {"bob@example.com"}, WithAttachment("s@x", 2899999), "", "");
  ASSERT_OK(small);
  EXPECT_EQ(fake->GetMessage(fake->SentIDs().at(0))->attachments.at(0).data.size(), 2899999u);
  EXPECT_EQ(fake->Count("PUT", "/upload/"), 0u);
  auto at = p->SendMessage(Ctx(), {"bob@example.com"}, WithAttachment("t@x", 2900000), "", "");
  ASSERT_OK(at);
  // One byte more than the inline case switches to an upload session, and the whole 2,900,000
  // bytes still fit in a single PUT.
  EXPECT_EQ(fake->Count("PUT", "/upload/"), 1u);

  // Over 150 MiB: refused before anything is created.
  fake->ResetRecords();
  // The attachment has no transfer encoding, so its decoded size is exactly the limit plus one
  // byte.
  std::string huge =
      "From: me@example.com\r\nTo: bob@example.com\r\nMessage-ID: <h@x>\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Disposition: attachment; "
      "filename=huge.iso\r\n\r\n" +
      std::string(kMaxAttachment + 1, 'z') + "\r\n--B--\r\n";
  auto refused = p->SendMessage(Ctx(), {"bob@example.com"}, huge, "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().Message(),
      "graph: send: attachment \"huge.iso\" is too large (150 MB) — over Microsoft's 150 MB limit per attachment");
  // No POST at all means that neither a draft nor an upload session was left behind by the
  // refusal.
  EXPECT_EQ(fake->Count("POST", ""), 0u);

  // A message that cannot be cut small enough.
  std::string body_only = Simple("plain@x") + std::string(2900000, 'q');
  // There is no attachment to take out, and 2,900,000 body bytes alone make 3,866,668 characters
  // of base64, over the limit of 3,800,000.
  auto too_big = p->SendMessage(Ctx(), {"bob@example.com"}, body_only, "", "");
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(),
            "graph: send (create from MIME): graph: message body too large for one request (" +
                std::to_string(Base64Len(body_only.size())) +
                " bytes base64, limit 3800000) even without its attachments");
}

TEST_F(SendTest, RepliesCarryTheParentsConversationIndexPlusOneBlock) {
  // This is the smallest index accepted as a parent: a 22-byte header block with no child blocks.
  std::string parent_index(22, '\0');
  parent_index[0] = 1;
  Message parent;
  parent.internet_message_id = "<parent@x>";
  parent.conversation_index = encryption::Base64Encode(parent_index);
  fake->AddMessage(parent);
  ASSERT_OK(p->SendMessage(Ctx(), {"bob@example.com"}, Simple("reply@x", "In-Reply-To: <parent@x>\r\n"), "", ""));
  auto sent = fake->GetMessage(fake->SentIDs().at(0));
  std::string ti;
  for (const auto& [k, v] : sent->headers) {
    if (k == "Thread-Index") ti = v;
  }
  auto bytes = encryption::Base64Decode(ti);
  ASSERT_OK(bytes);
  EXPECT_EQ(bytes->size(), 27u);
  // The parent's bytes are kept as they are and the new block only follows them, which is what
  // ties the reply to its thread.
  EXPECT_EQ(bytes->substr(0, 22), parent_index);

  // A Thread-Index already there is kept; an unknown parent adds none.
  ASSERT_OK(p->SendMessage(Ctx(), {"bob@example.com"},
                           Simple("r2@x", "In-Reply-To: <parent@x>\r\nThread-Index: AQID\r\n"), "", ""));
  // The last entry of References is taken as the parent, here nobody@x, which the mailbox doesn't
  // hold. The message is still sent.
  ASSERT_OK(p->SendMessage(Ctx(), {"bob@example.com"}, Simple("r3@x", "References: <a@x> <nobody@x>\r\n"), "", ""));
  int with_index = 0;
  for (const auto& id : fake->SentIDs()) {
    auto m = fake->GetMessage(id);
    for (const auto& [k, v] : m->headers) with_index += k == "Thread-Index";
  }
  // The first reply got a computed index and the second kept its own AQID. The third has none,
  // which makes two.
  EXPECT_EQ(with_index, 2);
}

TEST(ThreadIndex, ChildBlocks) {
  TimePoint now = *ParseRFC3339("2024-03-01T10:00:00Z");
  const uint64_t n =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 100 +
                            116444736000000000LL);
  // Builds a header block whose bytes 1 to 5 hold the time without its low 24 bits, highest byte
  // first, as childConversationIndex reads it.
  auto parent_at = [](uint64_t filetime) {
    std::string p(22, '\0');
    uint64_t t = filetime >> 24;
    for (int i = 5; i >= 1; --i) {
      p[i] = static_cast<char>(t & 0xFF);
      t >>= 8;
    }
    return p;
  };
  struct Case {
    uint64_t parent_time;
    // Compared literally only for a parent in the future. For an earlier parent the expected value
    // is worked out from the stored time.
    std::string want_block;
  } cases[] = {
      // An hour before: 36,000,000,000 >> 18 = 137,329.
      {n - 36000000000ULL, std::string("\x00\x02\x18\x71", 4)},
      {n + 1000000000ULL, std::string(4, '\0')},  // in the future
  };
  for (const auto& c : cases) {
    // The parent's time is stored in whole 2^24 units: measure from there.
    uint64_t stored = (c.parent_time >> 24) << 24;
    std::string got = childConversationIndex(parent_at(c.parent_time), now, 0xAB);
    ASSERT_EQ(got.size(), 27u);
    // Of the random byte 0xAB only the high nibble is kept, which gives 0xA0.
    EXPECT_EQ(static_cast<unsigned char>(got[26]), 0xA0);
    if (stored < n) {
      uint32_t want = static_cast<uint32_t>(((n - stored) >> 18) & 0x7FFFFFFF);
      // Each byte goes through unsigned char first, because a signed char of 0x80 or more would
      // spread its sign bit over the higher bytes.
      uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(got[22])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(got[23])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(got[24])) << 8) |
                   static_cast<unsigned char>(got[25]);
      EXPECT_EQ(v, want);
    } else {
      EXPECT_EQ(got.substr(22, 4), c.want_block);
    }
  }
  // 2^49 units or more: the top bit, the difference shifted by 23.
  std::string far = childConversationIndex(parent_at(0), now, 0);
  EXPECT_EQ(static_cast<unsigned char>(far[22]) & 0x80, 0x80);
  // Three child blocks already: 37 bytes become 42.
  EXPECT_EQ(childConversationIndex(std::string(37, '\0'), now, 0).size(), 42u);
}

TEST_F(SendTest, DraftsReplaceEarlierCopiesAndFindByMessageIDHonoursFolders) {
  ASSERT_OK(p->AppendDraft(Ctx(), "Drafts", Simple("d@x")));
  ASSERT_OK(p->AppendDraft(Ctx(), "Drafts", Simple("d@x")));
  // The second append with the same Message-ID replaced the first draft instead of adding another.
  EXPECT_EQ(fake->MessageIDs("drafts").size(), 1u);
  ASSERT_OK(p->AppendToSent(Ctx(), "Sent Items", "anything"));

  // The inbox message shares its Message-ID with the draft, so the folder list alone decides which
  // one is found.
  Message inbox;
  inbox.internet_message_id = "<d@x>";
  std::string in_id = fake->AddMessage(inbox);
  auto sent_only = p->FindByRFCMessageID(Ctx(), "<d@x>", {"Sent Items"});
  ASSERT_OK(sent_only);
  // No match is a success holding an empty optional, not an error.
  EXPECT_FALSE(*sent_only);
  auto any = p->FindByRFCMessageID(Ctx(), "d@x", {});
  ASSERT_OK(any);
  ASSERT_TRUE(*any);
  // With no folders given both copies qualify, and the one in INBOX is preferred to the draft.
  EXPECT_EQ((*any)->Folder, "INBOX");
  EXPECT_EQ((*any)->MessageID, *encodeMessageID(in_id));
  // Folder names match without regard to case or surrounding blanks, while the result carries the
  // proper name.
  auto draft = p->FindByRFCMessageID(Ctx(), "d@x", {" drafts "});
  ASSERT_OK(draft);
  ASSERT_TRUE(*draft);
  EXPECT_EQ((*draft)->Folder, "Drafts");
  // Nothing is left once blanks and brackets are stripped, and such an id finds nothing rather
  // than failing.
  auto blank = p->FindByRFCMessageID(Ctx(), " <> ", {});
  ASSERT_OK(blank);
  EXPECT_FALSE(*blank);
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
