/*
 * Checks how stored text columns become the values the program works with, and how attachment
 * metadata is written back. Each test fills a row struct in memory, converts it with ToEmail or
 * ToSenderProfile and compares the result, so no database is opened. The shared rule is that a
 * column which can't be decoded yields an empty value and raises no error. The attachment test
 * also pins the exact JSON text, so changing key order or omissions in the encoder breaks it.
 */
#include "core/db/records/records.h"

#include <gtest/gtest.h>

namespace kestiva::db {
namespace {

TEST(ToEmailTest, UndecodableColumnsGiveEmptyLists) {
  struct Case {
    std::optional<std::string> text;
  } cases[] = {{""}, {"not json"}, {"{}"}, {"[1,2]"}, {R"(["a",3])"}, {"null"}};
  // Each case holds a text, so *c.text in the failure messages is valid; a NULL column is not
  // among the cases. In ["a",3] the one wrong element discards the good "a" as well.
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
  }
  EmailDB typo;
  typo.AttachmentMetadata = R"([{"filename":"a","size":"12"}])";  // size must be a number
  EXPECT_TRUE(ToEmail(typo).Attachments.empty());
  EmailDB nulls;  // a null entry is a blank text, not a broken list
  nulls.Labels = R"(["a",null])";
  EXPECT_EQ(ToEmail(nulls).Labels, (std::vector<std::string>{"a", ""}));
}

TEST(ToEmailTest, BlankListUnsubscribeIsNotAnOffer) {
  // NULL, empty and whitespace-only headers all count as absent, so the test is on the trimmed
  // text and not on the column being set.
  for (auto [value, want] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"", false}, {"   \t", false}, {" <https://u> ", true}}) {
    EmailDB row;
    row.ListUnsubscribe = value;
    EXPECT_EQ(ToEmail(row).HasListUnsubscribe, want);
  }
}

TEST(AttachmentMetadataTest, WriterKeyOrderAndOmissions) {
  // The first entry shows what is written even when blank or zero: filename, mime_type, size and
  // part_num. Encoding, content_id, local_path and inline appear only when set.
  std::vector<AttachmentInfo> list = {
      {"", "text/plain", 0, "1", "", "", ""},
      {"x.png", "image/png", 5, "2.1", "base64", "<cid>", "/cache/x.png"},
      {"", "text/calendar", 9, "1.3", "7bit", "", "", true},
  };
  std::string text = EncodeAttachmentMetadata(list);
  EXPECT_EQ(text,
            R"([{"filename":"","mime_type":"text/plain","size":0,"part_num":"1"},)"
            R"({"filename":"x.png","mime_type":"image/png","size":5,"part_num":"2.1",)"
            R"("encoding":"base64","content_id":"<cid>","local_path":"/cache/x.png"},)"
            R"({"filename":"","mime_type":"text/calendar","size":9,"part_num":"1.3","encoding":"7bit","inline":true}])");
  auto back = DecodeAttachmentMetadata(text);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[1].ContentID, "<cid>");
  EXPECT_EQ(back[1].LocalPath, "/cache/x.png");
  EXPECT_FALSE(back[1].Inline);
  EXPECT_TRUE(back[2].Inline);
  // The message as the user is shown it lists its files, not the calendar
  // body listed for the calendar's reading.
  EmailDB row;
  row.AttachmentMetadata = text;
  std::vector<std::string> shown;
  // Decoding alone keeps all three entries; ToEmail is the step that leaves out part 1.3, which is
  // marked inline.
  for (const auto& a : ToEmail(row).Attachments) shown.push_back(a.PartNum);
  EXPECT_EQ(shown, (std::vector<std::string>{"1", "2.1"}));
}

TEST(ToSenderProfileTest, DecodesStoredColumns) {
  SenderProfileDB full;
  full.Email = "a@x";
  full.Title = "CTO";
  // A null link reads like a missing one, and an unknown key is passed over whatever the type of
  // its value.
  full.SocialLinks = R"({"github":"gh","twitter":null,"unknown":[1]})";
  full.RecentInteractions = R"([{"interaction_type":"email","description":"d","timestamp":"t"},null])";
  full.Notifications = R"([{"id":"n1","notification_type":"k","title":"T","message":"M","visible":true}])";
  SenderProfile p = ToSenderProfile(full);
  EXPECT_EQ(p.Title, "CTO");
  EXPECT_EQ(p.Company, "");
  EXPECT_EQ(p.SocialLinks.GitHub, "gh");
  EXPECT_EQ(p.SocialLinks.Twitter, std::nullopt);
  ASSERT_EQ(p.RecentInteractions.size(), 2u);
  EXPECT_EQ(p.RecentInteractions[0].Type, "email");
  EXPECT_EQ(p.RecentInteractions[1].Type, "");  // a null entry is a blank one
  ASSERT_EQ(p.Notifications.size(), 1u);
  EXPECT_EQ(p.Notifications[0].Type, "k");
  // The stored object has no action key, which gives nullopt and not an empty string.
  EXPECT_EQ(p.Notifications[0].Action, std::nullopt);
  EXPECT_TRUE(p.Notifications[0].Visible);

  // A column of the wrong shape or with a wrongly typed member reads as
  // nothing; the other columns are unaffected.
  SenderProfileDB broken = full;
  broken.SocialLinks = "[]";
  broken.Notifications = R"([{"id":"n1","visible":"yes"}])";
  broken.RecentInteractions = "{}";
  p = ToSenderProfile(broken);
  EXPECT_EQ(p.SocialLinks.GitHub, std::nullopt);
  EXPECT_TRUE(p.Notifications.empty());
  EXPECT_TRUE(p.RecentInteractions.empty());
  EXPECT_EQ(p.Title, "CTO");
}

}  // namespace
}  // namespace kestiva::db
