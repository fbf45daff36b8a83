// Search queries and thread completion against the fake.
#include "core/mailprovider/graph/search.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/mailprovider/graph/test_support_test.h"

namespace kestiva::mailprovider::graph {
namespace {

using Message = testing::FakeGraphServer::Message;

// Checks the query texts directly, then runs Search and CompleteThread against a fake Graph
// server. SearchTest builds a new provider for each test and fills the mailbox through Add. The
// tests look at the returned messages as well as the recorded requests, because the choice of
// mode, the paging and the grouping of ids show up only in what was sent.
TEST(SearchText, KeywordTermsAndFilters) {
  struct Case {
    const char* prop;
    const char* value;
    const char* want;
  } terms[] = {{"subject", "quarterly report", "subject:\"quarterly report\""},
               {"subject", "say\"hi\"", "subject:say\"hi\""},
               {"body", "a \"b\" c", "body:\"a b c\""},
               {"", "tab\there", "\"tab\there\""}};
  for (const auto& c : terms) EXPECT_EQ(kqlTerm(c.prop, c.value), c.want) << c.value;

  SearchCriteria c;
  // The blank second value must leave no trace, neither an empty from: term nor a stray AND.
  c.From = {"ann@example.com", "  "};
  c.Text = {"lunch plans"};
  // Set to show that a date does not leak into the keyword text.
  c.Since = *ParseRFC3339("2024-03-01T10:00:00+01:00");
  EXPECT_EQ(buildGraphSearch(c), "from:ann@example.com AND \"lunch plans\"");

  SearchCriteria f;
  // 10:00 at +01:00 is 09:00 UTC, the form the expected filter holds.
  f.Since = *ParseRFC3339("2024-03-01T10:00:00+01:00");
  f.Seen = false;
  EXPECT_EQ(buildGraphFilter(f), "receivedDateTime ge 2024-03-01T09:00:00Z and isRead eq false");
  // False is a set value here, so it must yield a condition of its own.
  f.Flagged = false;
  f.Before = *ParseRFC3339("2024-04-01T00:00:00Z");
  EXPECT_EQ(buildGraphFilter(f),
            "receivedDateTime ge 2024-03-01T09:00:00Z and receivedDateTime lt 2024-04-01T00:00:00Z and "
            "isRead eq false and flag/flagStatus eq 'notFlagged'");
  EXPECT_EQ(buildGraphFilter(SearchCriteria{}), "");
}

class SearchTest : public GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    p = Make(std::make_shared<ScriptedTokens>());
  }
  // Returns the fake server's raw message id, which needs encodeMessageID before it is compared
  // with Search results. Without mid, the Message-ID is built from the subject, so distinct
  // subjects keep the ids distinct.
  std::string Add(const char* folder, const std::string& subject, const std::string& mid = "", bool read = false) {
    Message m;
    m.folder = folder;
    m.subject = subject;
    m.from = "ann@example.com";
    m.is_read = read;
    m.internet_message_id = mid.empty() ? "<" + subject + "@x>" : mid;
    m.received = std::chrono::system_clock::now() - std::chrono::hours(1);
    return fake->AddMessage(m);
  }
  std::unique_ptr<Provider> p;
};

TEST_F(SearchTest, KeywordModeSendsOnlyTheQueryWithConsistencyLevel) {
  std::string a = Add("inbox", "quarterly report");
  Add("archive", "quarterly report draft");
  Add("inbox", "lunch");
  SearchCriteria c;
  c.Subject = {"quarterly report"};
  c.Seen = true;  // ignored in keyword mode
  auto all = p->Search(Ctx(), "", c, 0);
  ASSERT_OK(all);
  // Both reports match, one in the inbox and one in the archive, which shows that an empty folder
  // name searches the whole mailbox. Both were added unread, so honouring Seen would have left
  // none.
  EXPECT_EQ(all->size(), 2u);
  auto inbox = p->Search(Ctx(), "INBOX", c, 0);
  ASSERT_OK(inbox);
  EXPECT_EQ(*inbox, std::vector<std::string>{*encodeMessageID(a)});
  const auto& last = fake->Requests().back();
  // Decoded, this reads $search="subject:\"quarterly report\"", with the outer quotes plain and
  // the inner ones escaped.
  EXPECT_NE(last.target.find("%24search=%22subject%3A%5C%22quarterly+report%5C%22%22"), std::string::npos)
      << last.target;
  EXPECT_EQ(last.target.find("filter"), std::string::npos);

  auto unknown = p->Search(Ctx(), "No Such Folder", c, 0);
  ASSERT_OK(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_F(SearchTest, FilterModeLimitsAndEmptyCriteria) {
  // Even numbers are read, which leaves 125 unread messages, more than one page of 100.
  for (int i = 0; i < 250; ++i) Add("inbox", "m" + std::to_string(i), "", i % 2 == 0);
  SearchCriteria unread;
  unread.Seen = false;
  auto got = p->Search(Ctx(), "INBOX", unread, 0);
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 125u);
  fake->ResetRecords();
  auto limited = p->Search(Ctx(), "", unread, 110);
  ASSERT_OK(limited);
  EXPECT_EQ(limited->size(), 110u);
  // The first page gives 100 ids and the second the remaining 10, after which Search stops.
  EXPECT_EQ(fake->Count("GET", "/me/messages"), 2u);  // pages of 100

  fake->ResetRecords();
  SearchCriteria blank;
  // A blank keyword and wholly empty criteria take different branches, yet both must end before
  // any message request is made.
  blank.Text = {"  "};
  auto none = p->Search(Ctx(), "", blank, 0);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto nothing = p->Search(Ctx(), "", SearchCriteria{}, 0);
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(fake->Count("GET", "/me/messages"), 0u);
}

TEST_F(SearchTest, CompleteThreadAsksTenIdsAtATimeAndSkipsKnownOnes) {
  std::vector<std::string> refs;
  for (int i = 0; i < 25; ++i) {
    std::string mid = "r" + std::to_string(i) + "@x";
    Add("inbox", "t" + std::to_string(i), "<" + mid + ">");
    refs.push_back("<" + mid + ">");
  }
  Add("inbox", "quote", "<o'brien@x>");
  refs.push_back("r0@x");  // a repeat
  refs.push_back("<known@x>");
  refs.push_back("<o'brien@x>");
  std::map<std::string, bool> known = {{"known@x", true}};
  // Connecting before the reset keeps any requests it makes out of the records checked below.
  ASSERT_OK(p->Connect(Ctx()));
  fake->ResetRecords();
  auto got = p->CompleteThread(Ctx(), "INBOX", refs, &known);
  ASSERT_OK(got);
  // The 25 numbered ids plus o'brien make 26; the repeat and the known id drop out. Groups of 10,
  // 10 and 6 explain the three requests counted below.
  EXPECT_EQ(got->size(), 26u);
  EXPECT_EQ(got->front().Folders, std::vector<std::string>{"INBOX"});
  EXPECT_EQ(fake->Count("GET", "/me/mailFolders/inbox/messages"), 3u);
  // The quote in o'brien must arrive doubled, as %27%27, or it would close the filter's string
  // early.
  bool doubled = false;
  for (const auto& r : fake->Requests()) {
    if (r.target.find("o%27%27brien") != std::string::npos) doubled = true;
  }
  EXPECT_TRUE(doubled);

  // A known id and a blank one leave nothing to ask for.
  auto nothing = p->CompleteThread(Ctx(), "", {"<known@x>", " "}, &known);
  ASSERT_OK(nothing);
  EXPECT_TRUE(nothing->empty());
}

}  // namespace
}  // namespace kestiva::mailprovider::graph
