/*
 * Covers the link fill pass, the stored column, the drained latch and the link browser on the mail
 * fixture's database. The fill test starts from bodies whose links are still NULL and lets
 * extraction produce them, while the browser test writes the column directly so that files, titles
 * and dates are fully controlled. Expectations on the cursor use the real row ids of the inserted
 * bodies.
 */
#include "core/db/attachments/drive_links.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/ingest/bodies.h"

namespace kestiva::db {
namespace {

class DriveLinksTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    services::ingest::InstallStoreHooks();
  }
  // A failed ASSERT leaves only this helper; the test that called it carries on and is marked as
  // failed.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db().Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  static std::string Doc(const std::string& file) { return "https://docs.google.com/document/d/" + file + "/edit"; }
  // A message with a body but links not yet computed.
  int64_t WithBody(const TestMsg& m, const std::string& html) {
    Insert(m);
    Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, '', ?)", {m.id, html});
    // The row id is what the fill pass uses as its cursor, so tests can compare Next with it.
    return Count("SELECT rowid FROM email_bodies WHERE email_id = ?", {m.id});
  }
  // Stores the list without running extraction, so the file id and title are exactly those given.
  void StoreLinks(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<DriveLink> links;
    for (const auto& [file, title] : files) links.push_back({Doc(file), file, "doc", title});
    Exec("UPDATE emails SET drive_links = ? WHERE id = ?", {encodeDriveLinks(links), id});
  }
  // Joins title and message id, as in "Budget@share4", so one comparison shows both which document
  // is listed and which message it was taken from.
  std::vector<std::string> Titles(const DriveLinkListFilter& f) {
    auto r = ListDriveLinksForBrowser(Context::Background(), db(), f);
    EXPECT_OK(r);
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : *r) out.push_back(row.Title + "@" + row.EmailID);
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

TEST_F(DriveLinksTest, FillPassWalksBodiesDownwardsWithinItsLimits) {
  // Without accounts the pass is done at once and hands back the cursor it was given.
  auto empty = FillMissingDriveLinks(Context::Background(), db(), {}, {.Before = 77});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Next, 77);
  EXPECT_TRUE(empty->Done);

  int64_t other = AddAccount("o@example.com");
  int64_t other_inbox = AddFolder(other, "INBOX", "inbox");
  std::vector<int64_t> rowids;
  for (int i = 0; i < 10; ++i) {
    std::string id = "m" + std::to_string(i);
    rowids.push_back(WithBody({.id = id}, "<a href=\"" + Doc("FileNumber0" + std::to_string(i)) + "\">Doc " +
                                              std::to_string(i) + "</a>"));
    // Interleaved rows that are passed over but still move the cursor.
    WithBody({.id = "o" + std::to_string(i), .account = other, .folder = other_inbox}, "<p>x</p>");
  }
  // Already filled and inserted last, so it is the first row the walk meets; it must be passed
  // over without using up the limit.
  WithBody({.id = "filled"}, "<p>x</p>");
  Exec("UPDATE emails SET drive_links = '[]' WHERE id = 'filled'");

  auto first = FillMissingDriveLinks(Context::Background(), db(), {account_}, {.Window = 2000, .Limit = 5});
  ASSERT_OK(first);
  EXPECT_EQ(first->Filled, 5);
  EXPECT_FALSE(first->Done);
  // From the top the candidates are m9, m8, m7, m6 and m5, so the cursor stops at m5's body row.
  EXPECT_EQ(first->Next, rowids[5]);  // the fifth candidate from the top
  auto rest = FillMissingDriveLinks(Context::Background(), db(), {account_},
                                    {.Before = first->Next, .Window = 2000, .Limit = 200});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Filled, 5);
  // Only ten body rows lie below m5, far fewer than the window, so the pass can report that it is
  // done.
  EXPECT_TRUE(rest->Done);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND drive_links IS NULL", {account_}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND drive_links IS NULL", {other}), 10);
  auto links = GetEmailDriveLinks(db(), "m3");
  ASSERT_TRUE(links);
  ASSERT_EQ(links->first.size(), 1u);
  EXPECT_EQ(links->first[0].Title, "Doc 3");
  // The list stored beforehand is unchanged.
  EXPECT_EQ(Col("filled", "drive_links"), "[]");

  // A cancelled caller gets its error and nothing is written.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = FillMissingDriveLinks(ctx, db(), {other}, {});
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM emails WHERE account_id = ? AND drive_links IS NULL", {other}), 10);
}

TEST_F(DriveLinksTest, ReadsAndLatch) {
  Insert({.id = "m1"});
  auto unknown = GetEmailDriveLinks(db(), "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->second);
  auto null = GetEmailDriveLinks(db(), "m1");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->second);
  Exec("UPDATE emails SET drive_links = 'garbage' WHERE id = 'm1'");
  auto bad = GetEmailDriveLinks(db(), "m1");
  ASSERT_TRUE(bad);
  // Unreadable text still counts as filled, with an empty list, unlike the NULL column above.
  EXPECT_TRUE(bad->second);
  EXPECT_TRUE(bad->first.empty());
  EXPECT_EQ(encodeDriveLinks({}), "[]");

  EXPECT_FALSE(DriveLinksDrained(db(), account_));
  // Values that merely look like one or true do not set the latch. The key is spelled out here,
  // which also pins its stored format.
  for (const char* v : {"true", "01", " 1"}) {
    ASSERT_FALSE(SetPreference(db(), "drive_links_drained_v1:" + std::to_string(account_), std::nullopt, v));
    EXPECT_FALSE(DriveLinksDrained(db(), account_)) << v;
  }
  ASSERT_FALSE(MarkDriveLinksDrained(db(), account_));
  EXPECT_TRUE(DriveLinksDrained(db(), account_));
}

TEST_F(DriveLinksTest, BrowserListsEachDocumentOnceFromItsNewestMessage) {
  int64_t spam = AddFolder(account_, "Spam", "spam");
  // The five messages are dated January 1 to 5 and share one file, so share4 is the newest.
  for (int i = 0; i < 5; ++i) {
    std::string id = "share" + std::to_string(i);
    Insert({.id = id, .timestamp = "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z"});
    StoreLinks(id, {{"SharedFile0001", "Budget"}});
  }
  Insert({.id = "other", .timestamp = "2024-02-01T00:00:00Z"});
  StoreLinks("other", {{"AnotherFile01", "alpha notes"}, {"ThirdFile0001", "Zeta"}});
  // Junk and deleted mail is dated after everything that should be listed, so a missing filter
  // would put it at the top.
  Insert({.id = "junk", .folder = spam, .timestamp = "2024-03-01T00:00:00Z"});
  StoreLinks("junk", {{"JunkFile00001", "junk"}});
  Insert({.id = "deleted", .timestamp = "2024-03-01T00:00:00Z", .deleted = true});
  StoreLinks("deleted", {{"GoneFile00001", "gone"}});
  Insert({.id = "none", .timestamp = "2024-03-01T00:00:00Z"});
  Exec("UPDATE emails SET drive_links = '[]' WHERE id = 'none'");

  DriveLinkListFilter f;
  EXPECT_TRUE(Titles(f).empty());  // no accounts, nothing read
  f.AccountIDs = {account_};
  // The February message comes first with its two links in stored order, then the shared file
  // once.
  EXPECT_EQ(Titles(f), (Strings{"alpha notes@other", "Zeta@other", "Budget@share4"}));
  f.Sort = "date_asc";
  // Oldest first still takes the shared file from share4; only the order of the rows changes.
  EXPECT_EQ(Titles(f), (Strings{"Budget@share4", "alpha notes@other", "Zeta@other"}));
  f.Sort = "name_asc";
  // Titles are compared in lower case; by plain bytes "Budget" and "Zeta" would both come before
  // "alpha notes".
  EXPECT_EQ(Titles(f), (Strings{"alpha notes@other", "Budget@share4", "Zeta@other"}));
  f.Sort = "";
  f.TitleQuery = "  ALPHA ";
  EXPECT_EQ(Titles(f), Strings{"alpha notes@other"});
  f.TitleQuery = "";
  f.Kind = "sheet";
  EXPECT_TRUE(Titles(f).empty());
  f.Kind = "";
  // Limits of 0 and 600 fall back to the default and an offset of -1 to the start, giving all
  // three rows. An offset of 1000 is past the end and gives none.
  for (auto [limit, offset, want] : {std::tuple{0, -1, 3u}, {600, 0, 3u}, {1, 1, 1u}, {5, 1000, 0u}}) {
    f.Limit = limit;
    f.Offset = offset;
    EXPECT_EQ(Titles(f).size(), want) << limit << "/" << offset;
  }
}

}  // namespace
}  // namespace kestiva::db
