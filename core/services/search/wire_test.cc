/*
 * Pins down the JSON contract of the search records in both directions. The first test feeds
 * parsed page requests to the readers and checks values, null handling and rejected input. The
 * second compares dumped answers with exact strings, so it fails on a changed key order as well as
 * on a key wrongly added or omitted.
 */
#include "core/services/search/wire.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"

namespace kestiva::services::search {
namespace {

TEST(SearchWire, RequestsFromThePage) {
  auto r = ReadSearchRequest(Json::parse(
      R"({"query":"from:ann","groupId":4,"limit":20,"offset":40,"threaded":true,"includeTrash":true,"includeSpam":false})"));
  ASSERT_OK(r);
  // Must stop the test on failure, because the lines below dereference the inner optional.
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Query, "from:ann");
  EXPECT_EQ((*r)->GroupID, std::optional<int64_t>(4));
  EXPECT_EQ((*r)->Limit, 20);
  EXPECT_EQ((*r)->Offset, 40);
  EXPECT_TRUE((*r)->Threaded);
  EXPECT_TRUE((*r)->IncludeTrash);

  auto bare = ReadSearchRequest(Json::parse(R"({"query":"x","groupId":null})"));
  ASSERT_OK(bare);
  // Checks the group inside the request: a null groupId still yields a request, while a null
  // document, tested next, yields none.
  EXPECT_FALSE((*bare)->GroupID);
  auto none = ReadSearchRequest(Json(nullptr));
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(ReadSearchRequest(Json::parse(R"({"limit":"ten"})")));
  // An array is an error, not an absent request; only null counts as absent.
  EXPECT_FALSE(ReadSearchRequest(Json::parse(R"([1])")));

  auto s = ReadServerSearchRequest(Json::parse(R"({"query":"q","groupId":2,"perFolderLimit":500,"auto":true})"));
  ASSERT_OK(s);
  EXPECT_EQ((*s)->PerFolderLimit, 500);
  EXPECT_TRUE((*s)->Auto);
}

TEST(SearchWire, AnswersOmitWhatIsEmpty) {
  // Counters and flags at zero or false still appear, and the empty list is written as [].
  EXPECT_EQ(DumpJSON(SearchResponseJSON({})), R"({"results":[],"total":0,"hasMore":false})");
  SearchResponse full;
  full.ParserError = "query: empty query (at col 1)";
  full.CompiledMatch = "a*";
  // The raw string needs the x delimiter because the parser error ends in a parenthesis followed
  // by a quote, which would close a plain R"(...)" early.
  EXPECT_EQ(DumpJSON(SearchResponseJSON(full)),
            R"x({"results":[],"total":0,"hasMore":false,"parserError":"query: empty query (at col 1)",)x"
            R"("compiledMatch":"a*"})");
  EXPECT_EQ(DumpJSON(ServerSearchResponseJSON({})), R"({"totalMatched":0,"totalNew":0,"foldersSearched":0})");
  ServerSearchResponse partial;
  partial.Partial = true;
  partial.StopReason = "limit";
  partial.Errors = {"INBOX: boom"};
  EXPECT_EQ(DumpJSON(ServerSearchResponseJSON(partial)),
            R"({"totalMatched":0,"totalNew":0,"foldersSearched":0,"errors":["INBOX: boom"],"partial":true,)"
            R"("stopReason":"limit"})");
  // One group with more hits and one without show that hasMore is dropped when false.
  EXPECT_EQ(DumpJSON(GroupSearchCountsJSON({{1, "Work", 20, true}, {2, "Home", 3, false}})),
            R"([{"groupId":1,"name":"Work","count":20,"hasMore":true},{"groupId":2,"name":"Home","count":3}])");
  SearchResultDTO hit;
  hit.Email.ID = "m1";
  hit.Snippet = "<mark>a</mark>";
  OrderedJson j = SearchResultJSON(hit);
  EXPECT_EQ(j["email"]["id"], "m1");
  EXPECT_EQ(j["snippet"], "<mark>a</mark>");
  // Iteration follows insertion order, so the first key is the one SearchResultJSON assigns first.
  EXPECT_EQ(j.begin().key(), "email");
}

}  // namespace
}  // namespace kestiva::services::search
