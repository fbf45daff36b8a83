// Whole profiles as the frontend reads them, and the queries that find the
// people the user corresponds with.
#include "core/db/senders/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include "core/db/senders/internal.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/testing/mail_fixture_test.h"

namespace kestiva::db {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Two account groups share one store: account_ and group_ are used for the main data, and the work
// group set up here holds mail and addresses that queries on the main group must leave out.
class ProfilesTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    sent_ = AddFolder(account_, "Sent", "sent");
    NewAccountGroup ng;
    ng.Name = "Work";
    auto work = CreateAccountGroup(db(), ng);
    ASSERT_OK(work);
    work_group_ = work->ID;
    // The address is stored in mixed case on purpose: a later test sends to it in lower case and
    // expects it to be recognised as the user's own.
    work_account_ = AddAccount("Me@Work.example", work_group_);
    work_inbox_ = AddFolder(work_account_, "INBOX", "inbox");
  }
  // A failed ASSERT here ends only this helper, not the calling test, so the SQL text and error
  // are printed to explain any later mismatch.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Ages are counted from the store's own clock, not the system clock, so they line up with a
  // cut-off taken from that same clock.
  std::string HoursAgo(int hours) { return senderstore::UTCText(db().clock().Now() - std::chrono::hours(hours)); }
  int64_t sent_ = 0, work_group_ = 0, work_account_ = 0, work_inbox_ = 0;
};

TEST_F(ProfilesTest, CreateAndGetRoundTrip) {
  SenderProfile p;
  p.Email = "Ann@Example.com";
  p.Name = "Ann";
  p.Title = "CTO";
  // Quotes, a backslash and a non-ASCII letter must come back unchanged.
  p.Bio = "quote \" and \\ and é";
  p.SocialLinks.GitHub = "gh";
  // Present but empty must stay distinct from unset: LinkedIn is read back as an empty string,
  // while Twitter, never assigned, is read back as nullopt.
  p.SocialLinks.LinkedIn = "";
  p.RecentInteractions = {{"email", "wrote to you", "2024-01-01T00:00:00Z"}};
  // The pair covers both states of the optional action and of the visible flag, so neither can
  // pass by a default alone.
  p.Notifications = {{"n1", "info", "T", "M", std::nullopt, true}, {"n2", "warn", "T2", "M2", "open", false}};
  ASSERT_OK(CreateSenderProfile(db(), group_, p));
  EXPECT_FALSE(CreateSenderProfile(db(), group_, p).ok()) << "a plain insert refuses an existing row";

  auto got = GetSenderProfile(db(), group_, "Ann@Example.com");
  ASSERT_OK(got);
  EXPECT_EQ(got->Email, "Ann@Example.com");
  EXPECT_EQ(got->Name, "Ann");
  EXPECT_FALSE(got->Avatar.has_value());
  EXPECT_EQ(got->Title, "CTO");
  EXPECT_EQ(got->Bio, p.Bio);
  EXPECT_EQ(got->SocialLinks.GitHub, std::optional<std::string>("gh"));
  EXPECT_EQ(got->SocialLinks.LinkedIn, std::optional<std::string>(""));
  EXPECT_FALSE(got->SocialLinks.Twitter.has_value());
  ASSERT_EQ(got->RecentInteractions.size(), 1u);
  EXPECT_EQ(got->RecentInteractions[0].Description, "wrote to you");
  ASSERT_EQ(got->Notifications.size(), 2u);
  EXPECT_FALSE(got->Notifications[0].Action.has_value());
  EXPECT_TRUE(got->Notifications[0].Visible);
  EXPECT_EQ(got->Notifications[1].Action, std::optional<std::string>("open"));
  EXPECT_FALSE(got->Notifications[1].Visible);
  // The test never sets LastUpdated, so the value has to come from the store.
  EXPECT_TRUE(got->LastUpdated.has_value());

  // The address is matched exactly; another group is another profile.
  for (auto [group, address] :
       {std::pair<int64_t, const char*>{group_, "ann@example.com"}, {work_group_, "Ann@Example.com"}}) {
    auto missing = GetSenderProfile(db(), group, address);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), kErrNoRows)) << missing.error().Message();
  }

  // Rows from the contact rebuild keep empty texts, and a damaged column
  // reads as empty rather than failing the read.
  Insert({.id = "c1", .sender = "carol@example.com"});
  ASSERT_OK(BackfillContactIndex(db(), group_));
  // The array is never closed and id holds a list instead of text, so the column cannot be parsed;
  // the read must still succeed with no notifications.
  Exec("UPDATE sender_profiles SET notifications = '[{\"id\": [1]}' WHERE email = 'carol@example.com'");
  auto carol = GetSenderProfile(db(), group_, "carol@example.com");
  ASSERT_OK(carol);
  EXPECT_TRUE(carol->RecentInteractions.empty());
  EXPECT_TRUE(carol->Notifications.empty());
  EXPECT_FALSE(carol->SocialLinks.GitHub.has_value());
}

TEST_F(ProfilesTest, GroupAccountEmailsGathersOwnAddresses) {
  // The account address is expected back in lower case, while the alias below keeps the case in
  // which it was stored.
  Exec("UPDATE accounts SET email = 'Me@Example.com' WHERE id = ?", {account_});
  int64_t second = AddAccount("two@example.com");
  Exec(
      "INSERT INTO account_aliases (account_id, address, created_at) VALUES (?, 'Alias@Example.com', 'x'), "
      "(?, '@corp.example', 'x'), (?, '', 'x')",
      {account_, account_, second});
  // The second row repeats an account's address and must appear once; the third belongs to the
  // work group's account and must not appear.
  Exec(
      "INSERT INTO account_detected_aliases (account_id, address, source, updated_at) VALUES "
      "(?, 'sendas@example.com', 'gmail', 'x'), (?, 'two@example.com', 'graph', 'x'), "
      "(?, 'work-alias@work.example', 'gmail', 'x')",
      {account_, second, work_account_});
  auto got = GroupAccountEmails(db(), group_);
  ASSERT_OK(got);
  EXPECT_THAT(*got, UnorderedElementsAre("me@example.com", "two@example.com", "Alias@Example.com", "me@corp.example",
                                         "sendas@example.com"));
}

TEST_F(ProfilesTest, FindCorrespondentsByAddressOrName) {
  // Two spellings of one address must merge into one person, shown with the spelling and name of
  // the newer message.
  Insert({.id = "a-old", .sender = "ann@example.com", .timestamp = "2024-01-01T00:00:00Z"});
  Insert({.id = "a-new", .sender = "Ann@Example.com", .timestamp = "2024-03-01T00:00:00Z"});
  Insert({.id = "j1", .sender = "jo@example.com", .timestamp = "2024-02-01T00:00:00Z"});
  // This address would match "a_b" if the underscore acted as a wildcard, and being newer it would
  // come first.
  Insert({.id = "x1", .sender = "axb@example.com", .timestamp = "2024-04-01T00:00:00Z"});
  Insert({.id = "u1", .sender = "a_b@example.com", .timestamp = "2023-04-01T00:00:00Z"});
  // The deleted message and the work group's message below are the newest and both match "ann", so
  // a missing filter would put them at the top.
  Insert({.id = "gone", .sender = "annette@example.com", .timestamp = "2024-05-01T00:00:00Z", .deleted = true});
  Insert({.id = "w1",
          .account = work_account_,
          .folder = work_inbox_,
          .sender = "anna@work.example",
          .timestamp = "2024-05-01T00:00:00Z"});
  // Only the name of j1 contains "ann", which proves that names are searched as well as addresses
  // and without regard to case.
  Exec(
      "UPDATE emails SET sender_name = CASE id WHEN 'a-old' THEN 'Ann Old' WHEN 'a-new' THEN 'Ann Smith' "
      "WHEN 'j1' THEN 'JoANNe' ELSE '' END");
  // The profile row must exist before the UPDATE can give it a title and company. Its name differs
  // from the one in the mail, so the checks below show which one wins.
  ASSERT_OK(UpsertSenderProfileName(db(), group_, "ann@example.com", "Ann"));
  Exec("UPDATE sender_profiles SET title = 'CTO', company = 'Acme' WHERE email = 'ann@example.com'");

  struct Case {
    const char* text;
    int limit;
    std::vector<std::string> emails;
  };
  // A limit of 0 selects the default, the text is trimmed before matching, and blank text finds
  // nobody rather than everybody.
  const Case cases[] = {
      {" ANN ", 0, {"Ann@Example.com", "jo@example.com"}},  // newest first; a name matches too
      {"ann", 1, {"Ann@Example.com"}},
      {"a_b", 0, {"a_b@example.com"}},  // "_" is a character, not a wildcard
      {"  ", 0, {}},
  };
  for (const Case& c : cases) {
    auto got = FindCorrespondents(db(), group_, c.text, c.limit);
    ASSERT_OK(got);
    std::vector<std::string> emails;
    for (const auto& p : *got) emails.push_back(p.Email);
    EXPECT_EQ(emails, c.emails) << c.text;
  }
  auto ann = FindCorrespondents(db(), group_, "ann", 1);
  ASSERT_OK(ann);
  ASSERT_EQ(ann->size(), 1u);
  EXPECT_EQ((*ann)[0].Name, "Ann Smith");
  EXPECT_EQ((*ann)[0].Title, "CTO");
  EXPECT_EQ((*ann)[0].Company, "Acme");
}

TEST_F(ProfilesTest, TopCorrespondentsWeighSentMailAndDropMachines) {
  auto received = [&](const std::string& id, const std::string& sender, int hours_ago) {
    Insert({.id = id, .sender = sender, .timestamp = HoursAgo(hours_ago)});
  };
  // Recipients are written afterwards as a JSON array, the form in which the query reads them.
  auto sent = [&](const std::string& id, const std::string& to, int hours_ago) {
    Insert({.id = id, .folder = sent_, .sender = "me@example.com", .timestamp = HoursAgo(hours_ago)});
    Exec("UPDATE emails SET to_addrs = ? WHERE id = ?", {to, id});
  };
  // pal: three received and two sent: 3 + 2 * 3.
  for (int i = 0; i < 3; ++i) received("p" + std::to_string(i), " Pal@X.com", 24 + i);
  Exec("UPDATE emails SET sender_name = 'Pal' WHERE id = 'p0'");
  // Bob earns 3 from this one message, and the user's own work address is dropped although only
  // account_ is queried.
  sent("s1", "[\"pal@x.com\", \"me@work.example\", \"Bob@x.com\"]", 30);
  // The bounce address and the bare number must be skipped without losing the valid recipient
  // beside them.
  sent("s2", "[\"PAL@x.com\", \"bounces+42@x.com\", 7]", 31);
  // Recipients written with their names count by address, under the name.
  sent("s3", "[\"\\\"Ann Lee\\\" <Ann.Lee@X.com>\", \"Dan <dan@x.com>\", \"\\\"Me\\\" <me@example.com>\"]", 32);
  // Machines and bulk mail never count.
  for (int i = 0; i < 4; ++i) received("m" + std::to_string(i), "no-reply@shop.example", 5);
  // One plain-looking sender is excluded by its unsubscribe header, and the feed sender below by
  // its split inbox.
  received("bulk", "news@x.com", 5);
  Exec("UPDATE emails SET list_unsubscribe = '<mailto:u@x>' WHERE id = 'bulk'");
  Insert({.id = "feed", .split_inbox_id = "feed", .sender = "feed@x.com", .timestamp = HoursAgo(5)});
  // The 30-day cut-off, in UTC whatever the local zone.
  received("edge-in", "carol@x.com", 30 * 24 - 3);
  received("edge-out", "dave@x.com", 30 * 24 + 3);

  // The text is copied because setenv may invalidate the pointer; afterwards old_tz only tells
  // whether TZ was set at all.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local-time text would move the cut-off by hours
  ::tzset();
  auto got = TopCorrespondents(db(), {account_}, 30, 0);
  // The zone is restored before any assertion can leave the test, so a failure does not leak it
  // into later tests.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_OK(got);
  std::vector<std::string> rows;
  for (const auto& c : *got) rows.push_back(c.Email + " " + c.Name + " " + std::to_string(c.Count));
  // Equal counts are ordered by address, and Bob's double space is his empty name. Carol, 717
  // hours old, falls inside the 720-hour window; Dave, at 723, does not.
  EXPECT_THAT(rows, ElementsAre("pal@x.com Pal 9", "ann.lee@x.com Ann Lee 3", "bob@x.com  3", "dan@x.com Dan 3",
                                "carol@x.com  1"));

  auto first = TopCorrespondents(db(), {account_}, 30, 1);
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 1u);
  // No accounts means an empty result, not an error and not a search over every account.
  auto none = TopCorrespondents(db(), {}, 30, 0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto other = TopCorrespondents(db(), {work_account_}, 30, 0);
  ASSERT_OK(other);
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace kestiva::db
