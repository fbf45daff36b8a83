/*
 * Runs SearchService against a real store filled by the fixture, from query text to result rows.
 * The tests cover the answers to odd requests, the counts of other groups, cancelling by name, and
 * the turning of server hits into rows. The cancel test holds the store's read connections so that
 * searches stop at a known point, and uses the pool's wait counter to see them arrive. The last
 * test compares search results with plain predicates over a generated mailbox.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/search_fixture_test.h"

namespace kestiva::services::search {
namespace {

using searchlang::SearchMsg;

// Joins with single spaces; the first word gets none because out is still empty then.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Adds a SearchService over the fixture's database; messages put through the fixture are what the
// service finds.
class LocalSearchTest : public searchlang::SearchStoreTest {
 protected:
  void SetUp() override {
    SearchStoreTest::SetUp();
    Options o;
    o.db = db_;
    svc_ = std::make_unique<SearchService>(o);
  }

  // Returns 0 when the group can't be created, after recording the failure, so that the test goes
  // on without reading an empty result.
  int64_t AddGroup(const std::string& name) {
    db::NewAccountGroup g;
    g.Name = name;
    auto r = db::CreateAccountGroup(db(), g);
    EXPECT_OK(r);
    return r ? r->ID : 0;
  }

  // Searches the fixture's own group unless another is given. Limit 0 leaves the page size to the
  // store.
  SearchResponse Run(const std::string& query, int limit = 0, std::optional<int64_t> group = std::nullopt) {
    SearchRequest req;
    req.Query = query;
    // Tests whether a group was given, not its value, so an explicit 0 reaches the service as 0.
    req.GroupID = group ? group : std::optional<int64_t>(group_);
    req.Limit = limit;
    auto r = svc_->Search(&req);
    EXPECT_OK(r);
    return r ? *r : SearchResponse{};
  }

  std::unique_ptr<SearchService> svc_;
};

TEST_F(LocalSearchTest, RequestsAndTheirAnswers) {
  // Sixty messages are ten more than the default page of 50, so the page sizes below fall short
  // of, meet and exceed the number of matches.
  for (int i = 0; i < 60; ++i) {
    Put({.id = "b" + std::to_string(i),
         .subject = "bulkword " + std::to_string(i),
         .timestamp = "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"});
  }
  Put({.id = "desk", .subject = "notes from the desk"});
  Put({.id = "html", .subject = "<b>Deal</b> of the day", .body = "a deal & more"});

  // Nothing to search: no results, no error.
  SearchResponse punct = Run("!!!");
  // Punctuation compiles to no condition, and that is not a syntax error, so ParserError stays
  // empty too.
  EXPECT_TRUE(punct.Results.empty());
  EXPECT_EQ(punct.ParserError, "");
  EXPECT_TRUE(Run("bulkword", 0, 0).Results.empty()) << "no group, no search";
  // A null request is taken as a default one, which has no group and so gives an empty answer.
  auto none = svc_->Search(nullptr);
  ASSERT_OK(none);
  EXPECT_TRUE(none->Results.empty());
  EXPECT_TRUE(Run("   ").Results.empty());

  // A syntax error searches the words and says why.
  SearchResponse broken = Run("from:(");
  // The parser's message is passed on word for word, column included, so a change of its wording
  // shows up here.
  EXPECT_EQ(broken.ParserError, "query: expected value after from: (at col 1)");
  ASSERT_EQ(broken.Results.size(), 1u);
  // The fallback searches the words of "from:(", which leaves the prefix term from*. Of the stored
  // subjects that matches "notes from the desk".
  EXPECT_EQ(broken.Results[0].Email.ID, "desk");
  EXPECT_EQ(broken.CompiledMatch, "from*");

  // Limits: the store's default page without "more"; a full page has more.
  SearchResponse deflt = Run("bulkword");
  EXPECT_EQ(deflt.Results.size(), 50u);
  EXPECT_EQ(deflt.Total, 50);
  // HasMore needs a limit in the request, so it is false here although ten more messages match.
  EXPECT_FALSE(deflt.HasMore);
  EXPECT_TRUE(Run("bulkword", 50).HasMore);
  // All 60 matches fit, yet the page is full, and a full page reports more. Limit 61 leaves one
  // place free and reports none.
  EXPECT_TRUE(Run("bulkword", 60).HasMore);
  EXPECT_FALSE(Run("bulkword", 61).HasMore);

  // Snippets mark the match in escaped text.
  SearchResponse deal = Run("deal");
  ASSERT_EQ(deal.Results.size(), 1u);
  // The subject's own tags are escaped while the mark tags stay real, so a subject can't bring
  // markup into the page.
  EXPECT_THAT(deal.Results[0].HighlightedSubject, ::testing::HasSubstr("&lt;b&gt;<mark>Deal</mark>&lt;/b&gt;"));
  EXPECT_THAT(deal.Results[0].Snippet, ::testing::HasSubstr("<mark>"));
  EXPECT_THAT(deal.Results[0].Snippet, ::testing::Not(::testing::HasSubstr("<b>")));
  EXPECT_EQ(deal.CompiledMatch, "deal*");
  // The is: term becomes a condition on the row and stays out of the match expression.
  EXPECT_EQ(Run("is:unread bulkword 7").CompiledWhere, "e.is_read = 0");
}

// Each group is built to hit one case: Work exceeds the cap, Club has fewer conversations than
// messages, Quiet has no mail, and the fixture's own group is the current one.
TEST_F(LocalSearchTest, OtherGroupsCountTheirConversations) {
  int64_t work = AddGroup("Work");
  int64_t club = AddGroup("Club");
  int64_t quiet = AddGroup("Quiet");
  int64_t work_acct = AddAccount("me@work.example", work);
  int64_t club_acct = AddAccount("me@club.example", club);
  AddAccount("me@quiet.example", quiet);
  int64_t work_inbox = AddFolder(work_acct, "INBOX", "inbox");
  int64_t club_inbox = AddFolder(club_acct, "INBOX", "inbox");
  // Every message has its own thread, so Work holds 25 conversations; 21 are asked for and
  // reported as 20 with more.
  for (int i = 0; i < 25; ++i) {
    Put({.id = "w" + std::to_string(i),
         .subject = "budget " + std::to_string(i),
         .folder = work_inbox,
         .account = work_acct,
         .thread_id = "t" + std::to_string(i)});
  }
  // Three messages, two conversations.
  for (int i = 0; i < 3; ++i) {
    // Messages 0 and 1 share a thread and 2 has its own, so the count must be 2, not 3.
    Put({.id = "c" + std::to_string(i),
         .subject = "budget talk",
         .folder = club_inbox,
         .account = club_acct,
         .thread_id = i < 2 ? std::string("club-thread") : std::string("other")});
  }
  // Matches as well, but must not be counted while its group is the current one.
  Put({.id = "own", .subject = "budget at home"});

  auto counts = svc_->SearchOtherGroups("budget", group_);
  ASSERT_OK(counts);
  // Quiet has an account but no match, and a group without results is left out, not listed with 0.
  ASSERT_EQ(counts->size(), 2u);
  EXPECT_EQ((*counts)[0].GroupID, work);
  EXPECT_EQ((*counts)[0].Name, "Work");
  EXPECT_EQ((*counts)[0].Count, 20);
  EXPECT_TRUE((*counts)[0].HasMore);
  EXPECT_EQ((*counts)[1].GroupID, club);
  EXPECT_EQ((*counts)[1].Count, 2);
  EXPECT_FALSE((*counts)[1].HasMore);

  // With Work as the current group the fixture's group appears and Work goes, which shows that the
  // exclusion follows the argument.
  auto from_work = svc_->SearchOtherGroups("budget", work);
  ASSERT_OK(from_work);
  ASSERT_EQ(from_work->size(), 2u);
  EXPECT_EQ((*from_work)[0].GroupID, group_);
  auto blank = svc_->SearchOtherGroups("  ", group_);
  ASSERT_OK(blank);
  EXPECT_TRUE(blank->empty());
}

// A search the page gave a name to stops when the page cancels it by that
// name, whether it is running (here waiting for a connection) or has not
// reached the service yet; other searches go on.
TEST_F(LocalSearchTest, ASearchThePageCancelsByItsNameStopsAndNoOtherDoes) {
  Put({.id = "m1", .subject = "harbour dues"});
  auto search = [&](const std::string& name) {
    SearchRequest req;
    req.Query = "harbour";
    req.GroupID = group_;
    req.SearchID = name;
    return svc_->Search(&req);
  };

  // Both wait for a read connection.
  auto held = db().HoldReadConns(Context::Background());
  ASSERT_OK(held);
  // The counter runs on over the life of the pool, so the test compares with this value and not
  // with zero.
  const int64_t waits = db().ReadPoolWaitCount();
  auto first = std::async(std::launch::async, [&] { return search("page-1"); });
  auto second = std::async(std::launch::async, [&] { return search("page-2"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until both searches are blocked. The time limit turns a search that never waits into a
  // failed assertion and not a hang.
  while (db().ReadPoolWaitCount() < waits + 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(db().ReadPoolWaitCount(), waits + 2) << "the searches never waited for a connection";
  // Both searches are known to be registered by now, so this takes the running path of cancel and
  // not the early one.
  svc_->CancelSearch("page-1");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the cancelled search went on";
  auto cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().Message();
  // A wait of zero only looks: the second search must still be blocked, untouched by the cancel of
  // the first.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  (*held)();
  // Blocks until the second search, which can now get a connection, has finished.
  auto other = second.get();
  ASSERT_OK(other);
  EXPECT_EQ(other->Results.size(), 1u);

  // A cancel that came first: the search ends as it comes, and the next
  // one runs.
  svc_->CancelSearch("page-3");
  auto early = search("page-3");
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), kErrCanceled)) << early.error().Message();
  auto next = search("page-4");
  ASSERT_OK(next);
  EXPECT_EQ(next->Results.size(), 1u);
  // The early cancel was erased when the first page-3 search met it, so the same name now runs
  // normally.
  auto again = search("page-3");
  ASSERT_OK(again) << "a name's early cancel is spent by its search";

  // A name given twice: the later search is the one waited for; the
  // earlier one ends, and its end leaves the later one cancellable.
  held = db().HoldReadConns(Context::Background());
  ASSERT_OK(held);
  const int64_t before = db().ReadPoolWaitCount();
  auto earlier = std::async(std::launch::async, [&] { return search("page-5"); });
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (db().ReadPoolWaitCount() < before + 1 && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(db().ReadPoolWaitCount(), before + 1) << "the earlier search never waited for a connection";
  // Started only once the earlier search is blocked, so the order in which the two register is
  // certain.
  auto later = std::async(std::launch::async, [&] { return search("page-5"); });
  // The earlier search ends without a connection because begin cancels the one it replaces. Its
  // end has run by the time the future is ready.
  ASSERT_EQ(earlier.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the earlier search went on";
  EXPECT_FALSE(earlier.get());
  // Works only if the earlier search's end left the entry in place, as it must when the
  // generations differ. Otherwise this would be remembered as an early cancel and the later search
  // would stay blocked.
  svc_->CancelSearch("page-5");
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the later search went on";
  auto stopped = later.get();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), kErrCanceled)) << stopped.error().Message();
  (*held)();
}

// Server hits become one row per conversation, whichever id found them,
// and only rows that pass the hit filter.
TEST_F(LocalSearchTest, HitRowsOnePerConversation) {
  Put({.id = "a1",
       .subject = "plan",
       .timestamp = "2024-01-02T00:00:00Z",
       .thread_id = "ta",
       .message_id = "a1@x",
       .provider_message_id = "1:1"});
  Put({.id = "a2",
       .subject = "re: plan",
       .timestamp = "2024-01-03T00:00:00Z",
       .thread_id = "ta",
       .message_id = "a2@x",
       .provider_message_id = "1:2"});
  Put({.id = "b1",
       .subject = "other",
       .timestamp = "2024-01-01T00:00:00Z",
       .thread_id = "tb",
       .message_id = "b1@x",
       .provider_message_id = "1:3"});
  Put({.id = "c1",
       .subject = "skip me",
       .timestamp = "2023-12-01T00:00:00Z",
       .read = true,
       .thread_id = "tc",
       .provider_message_id = "1:4"});

  std::vector<int64_t> accounts = {account_};
  auto ids = [](const std::vector<SearchResultDTO>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Email.ID);
    return out;
  };
  // Found by Message-ID (first pass) and again by provider id: one row each
  // conversation, first pass first, then newest first.
  auto rows = svc_->searchHitResults(group_, accounts, {"a1@x", "", "a1@x"}, 200, {"1:2", "1:3", "1:4", "1:1"}, "", {});
  // a1 comes first through its Message-ID, although a2 is newer. 1:2 and 1:1 then add nothing
  // because ta has its row, and b1 precedes c1 by date. The empty and repeated Message-IDs do no
  // harm.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"a1", "b1", "c1"}));
  auto unread = svc_->searchHitResults(group_, accounts, {}, 200, {"1:1", "1:2", "1:3", "1:4"}, "e.is_read = ?", {0});
  // Without a first pass the newest message speaks for its conversation, so a2 stands for ta; c1
  // is read and fails the filter.
  EXPECT_EQ(ids(unread), (std::vector<std::string>{"a2", "b1"}));
  // No accounts or no group gives no rows, even for an id that exists.
  EXPECT_TRUE(svc_->searchHitResults(group_, {}, {"a1@x"}, 200, {}, "", {}).empty());
  EXPECT_TRUE(svc_->searchHitResults(0, accounts, {"a1@x"}, 200, {}, "", {}).empty());
  // Two conversations match, and the limit of 1 leaves one of them.
  EXPECT_EQ(svc_->searchHitResults(group_, accounts, {}, 1, {"1:3", "1:1"}, "", {}).size(), 1u);
}

// A generated mailbox searched through the whole path (parse, compile, the
// store's index) gives exactly the messages that a plain reading of the
// generated messages selects.
TEST_F(LocalSearchTest, HitsEqualAReferenceOverAGeneratedCorpus) {
  // Words of one length with distinct stems: a prefix term matches only
  // its own word, so the reference can compare whole words.
  const std::vector<std::string> vocab = {"amber", "birch", "cedar", "delta", "ember", "fjord", "grove", "heron",
                                          "inlet", "jumbo", "koala", "lemon", "mango", "nutty", "olive", "pecan"};
  const std::vector<std::string> senders = {"ann@north.example", "bob@south.example", "cat@east.example"};
  struct Gen {
    std::string id, sender;
    std::vector<std::string> subject, body;
    std::string timestamp;
    bool attachment;
  };
  // The fixed seed makes the same mailbox on every run, so a failing query can be repeated. The
  // engine's sequence is set by the standard, while that of the library's distributions is not,
  // hence the plain remainder in pick.
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<Gen> corpus;
  for (int i = 0; i < 300; ++i) {
    Gen g;
    g.id = "g" + std::to_string(i);
    g.sender = senders[pick(senders.size())];
    // One to four words; pick runs once, in the loop's initialiser, so the length is not drawn
    // anew on each turn.
    for (size_t k = 1 + pick(4); k > 0; --k) g.subject.push_back(vocab[pick(vocab.size())]);
    for (size_t k = 1 + pick(12); k > 0; --k) g.body.push_back(vocab[pick(vocab.size())]);
    char ts[32];
    // Days stop at 28 so that every month drawn, January to June, has them.
    std::snprintf(ts, sizeof ts, "2024-%02d-%02dT12:00:00Z", 1 + static_cast<int>(pick(6)),
                  1 + static_cast<int>(pick(28)));
    g.timestamp = ts;
    g.attachment = pick(4) == 0;
    Put({.id = g.id,
         .sender = g.sender,
         .subject = Join(g.subject),
         .body = Join(g.body),
         .timestamp = g.timestamp,
         .attachment = g.attachment});
    // Moved last, since Put still reads the fields of g above.
    corpus.push_back(std::move(g));
  }

  auto has = [](const std::vector<std::string>& words, const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  // True when b directly follows a. Writing i + 1 < size keeps an empty list from wrapping below
  // zero.
  auto adjacent = [](const std::vector<std::string>& words, const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == a && words[i + 1] == b) return true;
    }
    return false;
  };
  // Looks at subject and body together, while a phrase has to lie within one of them, as the
  // quoted case below spells out.
  auto word = [&](const Gen& g, const std::string& w) { return has(g.subject, w) || has(g.body, w); };
  struct Case {
    std::string query;
    std::function<bool(const Gen&)> want;
  };
  // Each query stands beside a predicate that says the same without the search code. Dates compare
  // as text: "2024-04-01T12:00:00Z" is greater than "2024-04-01", so mail of that day counts as
  // after it, and mail of 1 February is not before 2024-02-01. The generated mail doesn't set the
  // read flag, so is:unread is expected to remove nothing.
  const std::vector<Case> cases = {
      {"cedar", [&](const Gen& g) { return word(g, "cedar"); }},
      {"cedar mango", [&](const Gen& g) { return word(g, "cedar") && word(g, "mango"); }},
      {"\"cedar mango\"",
       [&](const Gen& g) { return adjacent(g.subject, "cedar", "mango") || adjacent(g.body, "cedar", "mango"); }},
      {"from:ann", [&](const Gen& g) { return g.sender == senders[0]; }},
      {"from:ann -from:bob grove", [&](const Gen& g) { return g.sender == senders[0] && word(g, "grove"); }},
      {"has:attachment olive", [&](const Gen& g) { return g.attachment && word(g, "olive"); }},
      {"after:2024-04-01 amber", [&](const Gen& g) { return g.timestamp > "2024-04-01" && word(g, "amber"); }},
      {"before:2024-02-01", [&](const Gen& g) { return g.timestamp < "2024-02-01"; }},
      {"NOT heron from:cat", [&](const Gen& g) { return g.sender == senders[2] && !word(g, "heron"); }},
      {"subject:koala OR subject:pecan",
       [&](const Gen& g) { return has(g.subject, "koala") || has(g.subject, "pecan"); }},
      {"-(birch OR delta) is:unread", [&](const Gen& g) { return !word(g, "birch") && !word(g, "delta"); }},
  };
  for (const Case& c : cases) {
    // Names the query in any failure below, as the cases share the same assertions.
    SCOPED_TRACE(c.query);
    std::set<std::string> want;
    for (const Gen& g : corpus) {
      if (c.want(g)) want.insert(g.id);
    }
    // The search below takes one page of 500, so a larger expected set could not be met; this says
    // so if the corpus grows.
    ASSERT_LT(want.size(), 500u) << "beyond one page";
    SearchResponse r = Run(c.query, 500);
    EXPECT_EQ(r.ParserError, "");
    // Compared as sets: which messages are found matters here, not their order.
    std::set<std::string> got;
    for (const auto& h : r.Results) got.insert(h.Email.ID);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace kestiva::services::search
