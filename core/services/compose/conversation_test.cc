/*
 * Checks which messages a forward quotes, in which order, and which inline images are carried
 * along from them. Each case fills the fixture's store with rows whose timestamps set the expected
 * order, then runs the walk from the forwarded message "f". The image case adds stored attachment
 * lists and replaces the server with two callbacks that record their calls, so it can check both
 * the result and how much work was done to get it.
 */
#include "core/services/compose/conversation.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/assert_ok.h"
#include "core/db/messages/emails.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::services::compose {
namespace {

using mailheader::AttachmentInfo;

// A conversation in one thread: rows e00.. oldest first, one a minute, and
// the forwarded message "f" after them.
class ConversationTest : public db::MailStoreTest {
 protected:
  // Minute 0 is 08:00 and minute 65 is 09:05, so later minutes give later times across the hour.
  // The result stays a valid time of day up to minute 959.
  std::string At(int minute) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-03-05T%02d:%02d:00Z", 8 + minute / 60, minute % 60);
    return buf;
  }
  // Thread(5) inserts e00 to e04 at 08:00 to 08:04 and "f" at 08:05. The two-digit ids match the
  // age order, which lets the tests name the expected rows directly.
  void Thread(int earlier, const std::string& thread = "t1") {
    for (int i = 0; i < earlier; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "e%02d", i);
      Insert({.id = id, .message_id = std::string(id) + "@x", .thread_id = thread, .timestamp = At(i)});
    }
    Insert({.id = "f", .message_id = "f@x", .thread_id = thread, .timestamp = At(earlier)});
  }
  void SetAttachments(const std::string& id, const std::vector<AttachmentInfo>& list) {
    ASSERT_OK(
        db().Exec("UPDATE emails SET attachment_metadata = ? WHERE id = ?", {db::EncodeAttachmentMetadata(list), id}));
  }
  // A failed load is reported but does not stop the test, which goes on with an empty row; a fatal
  // assertion is not possible in a function that returns a value.
  db::EmailDB Row(const std::string& id) {
    auto r = db::GetEmail(db(), id);
    EXPECT_OK(r);
    return r.value_or(db::EmailDB{});
  }
  std::vector<std::string> Ids(const std::vector<ForwardMsg>& msgs) {
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m.id);
    return out;
  }
};

TEST_F(ConversationTest, AloneInItsThread) {
  Insert({.id = "f", .message_id = "f@x"});
  auto conv = ForwardConversation(db(), Row("f"));
  EXPECT_EQ(Ids(conv), (std::vector<std::string>{"f"}));
  EXPECT_EQ(conv[0].header[0], kForwardBanner);
  EXPECT_EQ(conv[0].header[1], "From: ann@example.com");
}

// The cap of 50 includes "f", which leaves 49 places: e59 down to e11. The eleven oldest, e10 to
// e00, fall off.
TEST_F(ConversationTest, NewestFirstCappedAtFifty) {
  Thread(60);
  auto conv = ForwardConversation(db(), Row("f"));
  ASSERT_EQ(conv.size(), 50u);
  EXPECT_EQ(conv[1].id, "e59");
  EXPECT_EQ(conv[49].id, "e11");
  auto n = ForwardEarlierCount(db(), "f");
  ASSERT_OK(n);
  EXPECT_EQ(*n, 49);
  auto missing = ForwardEarlierCount(db(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("forward: load email: "));
}

// One thread holds a row for each reason to be skipped, between rows that must stay.
TEST_F(ConversationTest, LeavesOutJunkUnsentAndNewer) {
  int64_t trash = AddFolder(account_, "Trash", "trash");
  // The upper-case type checks that folder types are compared without regard to case.
  int64_t junk = AddFolder(account_, "Junk", std::string("SPAM"));
  int64_t sent = AddFolder(account_, "Sent", "sent");
  Insert({.id = "old", .message_id = "old@x", .thread_id = "t1", .timestamp = At(0)});
  Insert({.id = "binned", .folder = trash, .message_id = "b@x", .thread_id = "t1", .timestamp = At(1)});
  Insert({.id = "spam", .folder = junk, .message_id = "s@x", .thread_id = "t1", .timestamp = At(2)});
  Insert({.id = "unsent", .folder = sent, .uid = -5, .message_id = "u@x", .thread_id = "t1", .timestamp = At(3)});
  // Has a negative UID like "unsent"; only the state of its operation below tells the two apart.
  Insert({.id = "sentok", .folder = sent, .uid = -6, .message_id = "ok@x", .thread_id = "t1", .timestamp = At(4)});
  Insert({.id = "f", .message_id = "f@x", .thread_id = "t1", .timestamp = At(5)});
  Insert({.id = "newer", .message_id = "n@x", .thread_id = "t1", .timestamp = At(6)});
  // The operations are tied to the rows by rfc_message_id: "u@x" has failed and must be left out,
  // "ok@x" is confirmed and must be quoted.
  ASSERT_OK(
      db().Exec("INSERT INTO operations (id, email_id, account_id, kind, coalesce_key, payload, rfc_message_id, state, "
                "created_at, updated_at) VALUES ('op1', 'unsent', ?, 'send', 'k', '{}', 'u@x', 'failed', 1, 1), "
                "('op2', 'sentok', ?, 'send', 'k2', '{}', 'ok@x', 'confirmed', 1, 1)",
                {account_, account_}));
  EXPECT_EQ(Ids(ForwardConversation(db(), Row("f"))), (std::vector<std::string>{"f", "sentok", "old"}));
}

TEST_F(ConversationTest, CarriesQuotedImagesFromTheConversation) {
  Thread(5);
  AttachmentInfo logo;
  logo.Filename = "logo.png";
  logo.PartNum = "2";
  logo.ContentID = "<Logo@x>";
  logo.Size = 4;
  SetAttachments("e03", {logo});
  AttachmentInfo plain;  // listed without content ids: re-listed from the server
  plain.Filename = "pic.png";
  plain.PartNum = "3";
  // Every message but e03 gets a list without content ids, which makes it a candidate for
  // re-listing.
  for (const char* id : {"f", "e04", "e02", "e01", "e00"}) SetAttachments(id, {plain});

  std::vector<std::string> relisted;
  RelistParts relist = [&](const db::EmailDB& row) -> Result<std::vector<AttachmentInfo>> {
    relisted.push_back(row.ID);
    // Only e00 would reveal "pic", and it is fifth in line after f, e04, e02 and e01, beyond the
    // limit of three.
    if (row.ID != "e00") return std::vector<AttachmentInfo>{};
    AttachmentInfo p = plain;
    p.ContentID = "pic";
    return std::vector<AttachmentInfo>{p};
  };
  std::vector<std::string> fetched;
  ExtraFetcher fetch = [&](const SendAttachmentRef& r) -> Result<std::vector<smtp::Attachment>> {
    fetched.push_back(r.SourceEmailID + "/" + r.PartNum);
    return std::vector<smtp::Attachment>{{.Filename = r.Filename,
                                          .MIMEType = "image/png",
                                          .Content = "bytes of " + r.SourceEmailID,
                                          .ContentID = r.ContentID,
                                          .Inline = true}};
  };
  // Two spellings of one logo, an id no stored list knows, and "mine", which the outgoing
  // attachment below already covers.
  std::string html = "<img src='cid:LOGO@x'><img src='cid:logo@x'><img src='cid:pic'><img src='cid:mine'>";
  std::vector<smtp::Attachment> have = {
      {.Filename = "m.png", .MIMEType = "image/png", .Content = "m", .ContentID = "mine", .Inline = true}};
  auto out = CarryQuotedInlineImages(db(), Row("f"), html, have, {}, 0, 0, fetch, relist);
  // The logo once, under the id as the html wrote it; the picture of e00 is
  // never found: only three messages are re-listed.
  EXPECT_EQ(fetched, (std::vector<std::string>{"e03/2"}));
  ASSERT_EQ(out.refs.size(), 1u);
  EXPECT_EQ(out.refs[0].ContentID, "LOGO@x");
  EXPECT_EQ(relisted, (std::vector<std::string>{"f", "e04", "e02"}));

  // Covered keys and a missing parent carry nothing.
  fetched.clear();
  // The covered keys are in lower case, as the lookup expects. With "mine" attached nothing is
  // missing, so the call returns before it reads the conversation.
  out = CarryQuotedInlineImages(db(), Row("f"), html, have, {"logo@x", "pic"}, 0, 0, fetch, nullptr);
  EXPECT_TRUE(out.refs.empty());
  EXPECT_TRUE(fetched.empty());
  EXPECT_TRUE(CarryQuotedInlineImages(db(), std::nullopt, html, have, {}, 0, 0, fetch, relist).refs.empty());
}

}  // namespace
}  // namespace kestiva::services::compose
