/*
 * Follows a stored mail or profile row through db::ToEmail or db::ToSenderProfile and on to the
 * JSON text that JSONText writes. The text is parsed back into an ordered object, so that a
 * left-out key, a null and an empty value can be told apart and the key order can be read. Rows
 * are filled in by hand, and no database is opened.
 */
#include "core/wire/records.h"

#include <gtest/gtest.h>

#include "core/base/text.h"

namespace kestiva::wire {
namespace {

using OJ = nlohmann::ordered_json;

// parse throws on text that is not valid JSON, which fails the calling test.
OJ EmailObject(const db::EmailDB& row) { return OJ::parse(JSONText(db::ToEmail(row))); }

// What the frontend sees for a key: absent, null, or a value.
std::string KeyState(const OJ& obj, const std::string& key) {
  // Must come before at, which throws on a missing key. dump returns JSON text, so strings are
  // compared with their quotes: an empty text is "\"\"" and an unset value is null.
  if (!obj.contains(key)) return "omitted";
  return obj.at(key).dump();
}

// Pins one of the three states for each key of a row with only an id. The last entries check that
// some columns do not reach this form under any of the spellings listed; precedence and
// gmail_thread_id belong to the stored form only.
TEST(ToEmailTest, NullEmptyListAndOmittedAreDistinct) {
  db::EmailDB bare;  // every optional column NULL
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
  db::EmailDB row;
  row.ID = "id1";
  row.AccountID = 3;
  row.FolderID = 9;
  // A negative uid must come through with its sign.
  row.UID = -42;
  row.MessageID = "<m@x>";
  row.SenderName = "Ann";
  row.SenderEmail = "ann@x";
  row.SenderAvatar = "av";
  row.Labels = R"(["Work","Later"])";
  row.ToAddrs = R"(["b@x"])";
  row.CcAddrs = R"(["c@x"])";
  row.References = R"(["<r1>","<r2>"])";
  // The unknown key "future" must neither break the decoding nor reach the output. The expected
  // attachment further down lacks it, and also lacks encoding, content_id and inline, which are
  // empty or false here.
  row.AttachmentMetadata =
      R"([{"filename":"a.pdf","mime_type":"application/pdf","size":12,"part_num":"2","future":1}])";
  // Set to false, which is not the same as unset: the output must be false, where the bare row
  // above gives null.
  row.NeedsSenderDecision = false;
  row.FirstContactPrompt = true;
  // Set but empty, so the output is "" and not null.
  row.SplitInboxID = "";
  // The header text itself is not in the Email form; it shows only as the flag hasListUnsubscribe.
  row.ListUnsubscribe = "<mailto:u@x>";
  row.IsSnoozed = true;
  row.SnoozeKind = "reminder";
  row.Precedence = "bulk";
  row.Subject = std::string("bad \xff byte");

  db::Email e = db::ToEmail(row);
  // The outer parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(e.Labels, (std::vector<std::string>{"Work", "Later"}));
  ASSERT_EQ(e.Attachments.size(), 1u);
  EXPECT_EQ(e.Attachments[0].Size, 12);
  EXPECT_EQ(e.Attachments[0].PartNum, "2");
  EXPECT_TRUE(e.HasListUnsubscribe);

  OJ j = OJ::parse(JSONText(e));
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
  // Walks the keys in the order they were written. A plain nlohmann::json would sort them and put
  // account_id before id.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Needs at least six keys, which the form has for any message since the first six are written
  // without a condition.
  std::vector<std::string> head(keys.begin(), keys.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"id", "account_id", "folder_id", "uid", "message_id", "sender"}));
}


TEST(ToEmailTest, UndecodableColumnsGiveEmptyListsInTheForm) {
  // Covers no text, broken JSON, JSON of another kind, and arrays with wrong elements. In ["a",3]
  // a single number spoils the whole list: "a" is not kept. Both columns end up as empty lists,
  // and the form then writes [] for labels but drops ccAddrs.
  for (const char* text : {"", "not json", "{}", "[1,2]", R"(["a",3])", "null"}) {
    db::EmailDB row;
    row.Labels = text;
    row.CcAddrs = text;
    OJ j = EmailObject(row);
    EXPECT_EQ(KeyState(j, "labels"), "[]") << text;
    EXPECT_EQ(KeyState(j, "ccAddrs"), "omitted") << text;
  }
}

// Takes a profile through three states: columns unset, columns filled, and columns of the wrong
// JSON kind.
TEST(ToSenderProfileTest, JsonShape) {
  db::SenderProfileDB bare;
  bare.Email = "a@x";
  OJ j = OJ::parse(JSONText(db::ToSenderProfile(bare)));
  EXPECT_EQ(j.dump(),
            R"({"email":"a@x","name":"","avatar":null,"title":"","company":"","location":"","bio":"",)"
            R"("social_links":{"linkedin":null,"twitter":null,"website":null,"github":null},)"
            R"("recent_interactions":[],"notifications":[],"last_updated":null})");

  db::SenderProfileDB full = bare;
  full.Title = "CTO";
  // An explicit null and a missing key come out alike: twitter is null, and so are linkedin and
  // website, which are not named here.
  full.SocialLinks = R"({"github":"gh","twitter":null})";
  full.RecentInteractions = R"([{"interaction_type":"email","description":"d","timestamp":"t"}])";
  // No action is given, so the expected output gains "action":null.
  full.Notifications = R"([{"id":"n1","notification_type":"k","title":"T","message":"M","visible":true}])";
  full.LastUpdated = ParseRFC3339("2024-05-01T10:00:00Z").value();
  j = OJ::parse(JSONText(db::ToSenderProfile(full)));
  EXPECT_EQ(j["title"], "CTO");
  EXPECT_EQ(j["social_links"].dump(), R"({"linkedin":null,"twitter":null,"website":null,"github":"gh"})");
  EXPECT_EQ(j["recent_interactions"].dump(),
            R"([{"interaction_type":"email","description":"d","timestamp":"t"}])");
  EXPECT_EQ(j["notifications"].dump(),
            R"([{"id":"n1","notification_type":"k","title":"T","message":"M","action":null,"visible":true}])");
  EXPECT_EQ(j["last_updated"], "2024-05-01T10:00:00Z");

  // Valid JSON of the wrong kind: an array where the links object belongs, and an object where the
  // notification list belongs. Both must fall back to what the bare profile gives, without an
  // exception.
  db::SenderProfileDB broken = bare;
  broken.SocialLinks = "[]";
  broken.Notifications = "{}";
  j = OJ::parse(JSONText(db::ToSenderProfile(broken)));
  EXPECT_EQ(j["social_links"]["github"], nullptr);
  EXPECT_EQ(j["notifications"].dump(), "[]");
}


}  // namespace
}  // namespace kestiva::wire
