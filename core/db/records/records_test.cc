#include "core/db/records/records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/text.h"

namespace kestiva::db {
namespace {

using OJ = nlohmann::ordered_json;

OJ EmailObject(const EmailDB& row) { return OJ::parse(EmailJSON(ToEmail(row))); }

// What the frontend sees for a key: absent, null, or a value.
std::string KeyState(const OJ& obj, const std::string& key) {
  if (!obj.contains(key)) return "omitted";
  return obj.at(key).dump();
}

TEST(ToEmailTest, NullEmptyListAndOmittedAreDistinct) {
  EmailDB bare;  // every optional column NULL
  bare.ID = "0123456789abcdef0123456789abcdef";
  OJ j = EmailObject(bare);

  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"labels", "[]"},
      {"attachments", "[]"},
      {"toAddrs", "[]"},
      {"ccAddrs", "omitted"},
      {"references", "omitted"},
      {"threadParticipants", "omitted"},
      {"message_id", "null"},
      {"splitInboxId", "null"},
      {"needsSenderDecision", "null"},
      {"splitInboxName", "omitted"},
      {"hasListUnsubscribe", "omitted"},
      {"isBundle", "omitted"},
      {"bundleCount", "omitted"},
      {"bundleSender", "omitted"},
      {"bundleSubjectKey", "omitted"},
      {"bundleTotalsPending", "omitted"},
      {"manualSplitInboxId", "omitted"},
      {"isSnoozed", "omitted"},
      {"snoozeUntil", "omitted"},
      {"snoozedAt", "omitted"},
      {"snoozeKind", "omitted"},
      {"snoozeCondition", "omitted"},
      {"snoozeFiredAt", "omitted"},
      {"setAsideAt", "omitted"},
      {"isSetAside", "false"},
      {"contentHtml", "\"\""},
      {"inReplyTo", "\"\""},
      {"threadId", "\"\""},
      {"threadCount", "0"},
      {"isRead", "false"},
      {"sender", R"({"name":"","email":"","avatar":null})"},
      {"FirstContactPrompt", "omitted"},
      {"firstContactPrompt", "omitted"},
      {"first_contact_prompt", "omitted"},
      {"BundleThreads", "omitted"},
      {"bundleThreads", "omitted"},
      {"bundleUnread", "omitted"},
      {"precedence", "omitted"},
      {"gmail_thread_id", "omitted"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyState(j, c.key), c.want) << c.key;
}

TEST(ToEmailTest, FilledRowKeepsValuesAndKeyOrder) {
  EmailDB row;
  row.ID = "id1";
  row.AccountID = 3;
  row.FolderID = 9;
  row.UID = -42;
  row.MessageID = "<m@x>";
  row.SenderName = "Ann";
  row.SenderEmail = "ann@x";
  row.SenderAvatar = "av";
  row.Labels = R"(["Work","Later"])";
  row.ToAddrs = R"(["b@x"])";
  row.CcAddrs = R"(["c@x"])";
  row.References = R"(["<r1>","<r2>"])";
  row.AttachmentMetadata =
      R"([{"filename":"a.pdf","mime_type":"application/pdf","size":12,"part_num":"2","future":1}])";
  row.NeedsSenderDecision = false;
  row.FirstContactPrompt = true;
  row.SplitInboxID = "";
  row.ListUnsubscribe = "<mailto:u@x>";
  row.IsSnoozed = true;
  row.SnoozeKind = "reminder";
  row.Precedence = "bulk";
  row.Subject = std::string("bad \xff byte");

  Email e = ToEmail(row);
  EXPECT_EQ(e.Labels, (std::vector<std::string>{"Work", "Later"}));
  ASSERT_EQ(e.Attachments.size(), 1u);
  EXPECT_EQ(e.Attachments[0].Size, 12);
  EXPECT_EQ(e.Attachments[0].PartNum, "2");
  EXPECT_TRUE(e.HasListUnsubscribe);

  OJ j = OJ::parse(EmailJSON(e));
  EXPECT_EQ(KeyState(j, "needsSenderDecision"), "false");
  EXPECT_EQ(KeyState(j, "splitInboxId"), "\"\"");
  EXPECT_EQ(KeyState(j, "ccAddrs"), R"(["c@x"])");
  EXPECT_EQ(KeyState(j, "references"), R"(["<r1>","<r2>"])");
  EXPECT_EQ(KeyState(j, "hasListUnsubscribe"), "true");
  EXPECT_EQ(KeyState(j, "isSnoozed"), "true");
  EXPECT_EQ(KeyState(j, "snoozeKind"), "\"reminder\"");
  EXPECT_EQ(KeyState(j, "uid"), "-42");
  EXPECT_EQ(KeyState(j, "sender"), R"({"name":"Ann","email":"ann@x","avatar":"av"})");
  EXPECT_EQ(KeyState(j, "attachments"),
            R"([{"filename":"a.pdf","mime_type":"application/pdf","size":12,"part_num":"2"}])");
  EXPECT_EQ(j["subject"], "bad \xEF\xBF\xBD byte");  // invalid byte replaced, not thrown on

  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> head(keys.begin(), keys.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"id", "account_id", "folder_id", "uid", "message_id", "sender"}));
}

TEST(ToEmailTest, UndecodableColumnsGiveEmptyLists) {
  struct Case {
    std::optional<std::string> text;
  } cases[] = {{""}, {"not json"}, {"{}"}, {"[1,2]"}, {R"(["a",3])"}, {"null"}};
  for (const auto& c : cases) {
    EmailDB row;
    row.Labels = c.text;
    row.ToAddrs = c.text;
    row.CcAddrs = c.text;
    row.References = c.text;
    row.AttachmentMetadata = c.text;
    Email e = ToEmail(row);
    EXPECT_TRUE(e.Labels.empty()) << *c.text;
    EXPECT_TRUE(e.ToAddrs.empty()) << *c.text;
    EXPECT_TRUE(e.CcAddrs.empty()) << *c.text;
    EXPECT_TRUE(e.References.empty()) << *c.text;
    EXPECT_TRUE(e.Attachments.empty()) << *c.text;
    OJ j = OJ::parse(EmailJSON(e));
    EXPECT_EQ(KeyState(j, "labels"), "[]");
    EXPECT_EQ(KeyState(j, "ccAddrs"), "omitted");
  }
  EmailDB typo;
  typo.AttachmentMetadata = R"([{"filename":"a","size":"12"}])";  // size must be a number
  EXPECT_TRUE(ToEmail(typo).Attachments.empty());
}

TEST(ToEmailTest, BlankListUnsubscribeIsNotAnOffer) {
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {"   \t", false}, {" <https://u> ", true}}) {
    EmailDB row;
    row.ListUnsubscribe = value;
    EXPECT_EQ(ToEmail(row).HasListUnsubscribe, want);
  }
}

TEST(AttachmentMetadataTest, WriterKeyOrderAndOmissions) {
  std::vector<AttachmentInfo> list = {
      {"", "text/plain", 0, "1", "", "", ""},
      {"x.png", "image/png", 5, "2.1", "base64", "<cid>", "/cache/x.png"},
  };
  std::string text = EncodeAttachmentMetadata(list);
  EXPECT_EQ(text,
            R"([{"filename":"","mime_type":"text/plain","size":0,"part_num":"1"},)"
            R"({"filename":"x.png","mime_type":"image/png","size":5,"part_num":"2.1",)"
            R"("encoding":"base64","content_id":"<cid>","local_path":"/cache/x.png"}])");
  auto back = DecodeAttachmentMetadata(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].ContentID, "<cid>");
  EXPECT_EQ(back[1].LocalPath, "/cache/x.png");
}

TEST(ToSenderProfileTest, JsonShape) {
  SenderProfileDB bare;
  bare.Email = "a@x";
  OJ j = OJ::parse(SenderProfileJSON(ToSenderProfile(bare)));
  EXPECT_EQ(j.dump(),
            R"({"email":"a@x","name":"","avatar":null,"title":"","company":"","location":"","bio":"",)"
            R"("social_links":{"linkedin":null,"twitter":null,"website":null,"github":null},)"
            R"("recent_interactions":[],"notifications":[],"last_updated":null})");

  SenderProfileDB full = bare;
  full.Title = "CTO";
  full.SocialLinks = R"({"github":"gh","twitter":null})";
  full.RecentInteractions = R"([{"interaction_type":"email","description":"d","timestamp":"t"}])";
  full.Notifications = R"([{"id":"n1","notification_type":"k","title":"T","message":"M","visible":true}])";
  full.LastUpdated = ParseRFC3339("2024-05-01T10:00:00Z").value();
  j = OJ::parse(SenderProfileJSON(ToSenderProfile(full)));
  EXPECT_EQ(j["title"], "CTO");
  EXPECT_EQ(j["social_links"].dump(), R"({"linkedin":null,"twitter":null,"website":null,"github":"gh"})");
  EXPECT_EQ(j["recent_interactions"].dump(),
            R"([{"interaction_type":"email","description":"d","timestamp":"t"}])");
  EXPECT_EQ(j["notifications"].dump(),
            R"([{"id":"n1","notification_type":"k","title":"T","message":"M","action":null,"visible":true}])");
  EXPECT_EQ(j["last_updated"], "2024-05-01T10:00:00Z");

  SenderProfileDB broken = bare;
  broken.SocialLinks = "[]";
  broken.Notifications = "{}";
  j = OJ::parse(SenderProfileJSON(ToSenderProfile(broken)));
  EXPECT_EQ(j["social_links"]["github"], nullptr);
  EXPECT_EQ(j["notifications"].dump(), "[]");
}

}  // namespace
}  // namespace kestiva::db
