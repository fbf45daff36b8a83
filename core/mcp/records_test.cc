// The pure parts of the client: the envelope and its matching rule, result
// decoding, the event-stream reader, the OAuth texts and the address rule.
#include <functional>

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/mcp/internal.h"
#include "core/mcp/mcp.h"
#include "core/mcp/oauth.h"
#include "core/mcp/sse.h"
#include "core/netguard/netguard.h"

namespace kestiva::mcp {
namespace {

using internal::DecodeEnvelope;
using internal::ResultFrom;

// An absent id and a null id both decode, and both read as nullopt; a string or a fraction in that
// place makes the whole envelope fail. The difference matters to the stdio reader, which passes
// over an envelope without an id and so never delivers it to a waiting call.
TEST(Envelope, DecodesOnlyIntegerIDs) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only when decoding succeeds, so the nullopt in a refused row is never looked at.
    std::optional<int64_t> id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", true, 7},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", true, std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})", true, std::nullopt},
      {R"({"jsonrpc":"2.0","id":"7","result":{}})", false, std::nullopt},
      {R"({"jsonrpc":"2.0","id":7.5,"result":{}})", false, std::nullopt},
      {R"([1,2])", false, std::nullopt},
      {"not json", false, std::nullopt},
      {R"({"JSONRPC":"2.0","ID":3,"RESULT":{"a":1}})", true, 3},  // member names ignore case
  };
  for (const auto& c : cases) {
    auto e = DecodeEnvelope(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.text;
    if (e) {
      EXPECT_EQ(e->ID, c.id) << c.text;
    }
  }
}

// ResultFrom takes the decoded envelope, the id the caller waits for, and the method name used in
// its error texts.
TEST(Envelope, MatchingRule) {
  // An error object wins whatever its id; a result needs the id.
  auto err = ResultFrom(*DecodeEnvelope(R"({"id":99,"error":{"code":-32602,"message":"bad","data":{"x":1}}})"), 1,
                        "tools/call");
  ASSERT_FALSE(err);
  // The typed payload travels inside the error, so a caller can read the numeric code without
  // taking the message text apart.
  const RPCError* rpc = FindPayload<RPCError>(err.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32602);
  // The data member is appended in parentheses as compact JSON. Without data, as in the next
  // check, the text ends after the message.
  EXPECT_EQ(err.error().Message(), R"(mcp: rpc error -32602: bad ({"x":1}))");
  EXPECT_EQ(ResultFrom(*DecodeEnvelope(R"({"id":1,"error":{"code":5,"message":"m"}})"), 1, "x").error().Message(),
            "mcp: rpc error 5: m");

  auto mismatch = ResultFrom(*DecodeEnvelope(R"({"id":2,"result":{}})"), 1, "tools/list");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "mcp: tools/list: response id mismatch");

  // No result member reads as null, which decodes as an empty record.
  auto null_result = ResultFrom(*DecodeEnvelope(R"({"id":1})"), 1, "tools/call");
  ASSERT_OK(null_result);
  auto empty = internal::ParseToolCallResult(*null_result);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->Content.empty());
  EXPECT_FALSE(empty->IsError);
}

// The envelope's own members keep a set order, while members inside params come out sorted by
// name: "arguments" precedes "name" although it is given second here.
TEST(Envelope, EncodesInFixedOrder) {
  internal::Envelope e;
  e.ID = 3;
  e.Method = "tools/call";
  e.Params = Json{{"name", "echo"}, {"arguments", Json::object()}};
  EXPECT_EQ(internal::EncodeEnvelope(e),
            R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{},"name":"echo"}})");
  // With no ID set, the id member is left out altogether rather than written as null, which is
  // what makes the message a notification.
  internal::Envelope n;
  n.Method = "notifications/initialized";
  n.Params = Json::object();
  EXPECT_EQ(internal::EncodeEnvelope(n), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
}

// The answer parser must read every document as the general parser does:
// the same values of the same types, and the same refusals.
TEST(AnswerJSON, ReadsAsTheGeneralParser) {
  // No outcome is written down for these nestings of 80 and 64 arrays; the test asks only that
  // both parsers treat them alike.
  std::string deep = std::string(80, '[') + "1" + std::string(80, ']');
  std::string shallow_deep = std::string(64, '[') + "1" + std::string(64, ']');
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"hi"}]}})",
      R"([0, 5, -5, 9223372036854775807, 9223372036854775808, 18446744073709551615, -9223372036854775808])",
      R"([18446744073709551616, -9223372036854775809])",  // past 64 bits: floating point
      R"({"a": 1.5, "b": 1e2, "c": -0.0, "d": 0.1})",
      R"({"a": 1, "a": {"b": 2}})",
      R"({"s": "é \u00e9 \ud83d\ude00 \u0000 \"\\\/\b\f\n\r\t"})",
      R"({"empty": {}, "list": [], "t": true, "f": false, "n": null})",
      "\xEF\xBB\xBF{\"bom\": 1}",
      "  \n\t{\"spaced\": 1}\n ",
      deep,
      shallow_deep,
      // Refused by both.
      "",
      "{",
      "[1,]",
      R"({"a": 1} x)",
      R"("\ud800")",
      "\"\xff\"",
      "\"a\x01\"",
      "1e400",
      "01",
      "// c\n{}",
  };
  for (const std::string& text : cases) {
    // ParseJSON supplies the expected outcome for each text, so a change in what it accepts
    // changes what ParseAnswerJSON must accept too.
    auto want = ParseJSON(text);
    auto got = internal::ParseAnswerJSON(text);
    // Fatal on purpose: past this point both results are dereferenced, which needs both to hold a
    // value.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!want) continue;
    // Equal text is not enough by itself: a 5 held as signed and a 5 held as unsigned print the
    // same, which is why the type walk follows.
    EXPECT_EQ(DumpJSON(*got), DumpJSON(*want)) << text;
    // Types too: signed and unsigned integers differ in what reads them.
    std::function<void(const Json&, const Json&)> same_types = [&](const Json& a, const Json& b) {
      // A fatal failure here returns from this call of the lambda only, so sibling values and the
      // remaining texts are still compared.
      ASSERT_EQ(a.type(), b.type()) << text << " at " << b.dump();
      if (a.is_structured()) {
        auto ia = a.begin();
        for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) same_types(*ia, *ib);
      }
    };
    same_types(*got, *want);
  }
}

TEST(Records, ToolsAndResults) {
  auto page = internal::ParseToolsListResult(Json::parse(R"({"tools":[
      {"name":"a","description":"A","inputSchema":{"type":"object"}},
      {"name":"b","annotations":{"title":"B"}},
      {"name":"c","annotations":{"readOnlyHint":true,"destructiveHint":false}},
      {"name":"d","annotations":{"readOnlyHint":false}}],"nextCursor":"n2"})"));
  ASSERT_OK(page);
  ASSERT_EQ(page->tools.size(), 4u);
  EXPECT_EQ(page->next_cursor, "n2");
  // The schema is kept as JSON text, not as a parsed value.
  EXPECT_EQ(page->tools[0].InputSchema, R"({"type":"object"})");
  // Only a read-only hint makes a tool read-only: no annotations, or
  // annotations without the hint, count as writing.
  EXPECT_TRUE(page->tools[0].Writes());
  EXPECT_TRUE(page->tools[1].Writes());
  EXPECT_FALSE(page->tools[2].Writes());
  EXPECT_EQ(page->tools[2].Annotations->DestructiveHint, false);
  EXPECT_TRUE(page->tools[3].Writes());

  // One tool with a name of the wrong type fails the whole page; it is not dropped from the list.
  auto bad = internal::ParseToolsListResult(Json::parse(R"({"tools":[{"name":5}]})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("mcp: decode tools/list result: ")) << bad.error().Message();

  auto r = internal::ParseToolCallResult(Json::parse(R"({"content":[{"type":"text","text":"one"},
      {"type":"image","data":"AAAA"},{"type":"Text","text":"no"},{"type":"text","text":"two"}],"isError":true})"));
  ASSERT_OK(r);
  // A tool that reports an error is still a successful decode: the flag is set on the result and
  // the content stays readable.
  EXPECT_TRUE(r->IsError);
  // Text joins with a line feed the items whose type is exactly "text". The image and the item
  // typed "Text" are skipped and leave no empty line behind.
  EXPECT_EQ(r->Text(), "one\ntwo");
  EXPECT_EQ(ToolResult{}.Text(), "");
}

TEST(Records, ToolCallParams) {
  // Empty argument text becomes an empty object, so the arguments member is present even for a
  // call without arguments.
  auto p = internal::ToolCallParams("echo", "");
  ASSERT_OK(p);
  EXPECT_EQ(DumpJSON(*p), R"({"arguments":{},"name":"echo"})");
  auto q = internal::ToolCallParams("sum", R"({"a":1,"b":2})");
  ASSERT_OK(q);
  EXPECT_EQ(DumpJSON(*q), R"({"arguments":{"a":1,"b":2},"name":"sum"})");
  // Valid JSON is not enough, the arguments must be an object. StdioClient::CallTool returns this
  // failure before it sends anything.
  EXPECT_FALSE(internal::ToolCallParams("x", "[1]"));
  EXPECT_FALSE(internal::ToolCallParams("x", "{"));
}

TEST(Records, PagingStopsAtTwentyPages) {
  // With 20 pages the last one carries no cursor and the listing completes. With 21 the twentieth
  // page still names a next one, so the listing fails without asking for it.
  for (int pages : {20, 21}) {
    int calls = 0;
    // The lambda takes the place of a transport; StdioClient passes its roundTrip in the same way.
    auto got = internal::ListToolsWith([&](const std::string&, Json params) -> Result<Json> {
      ++calls;
      // The first request must carry no cursor, and each later one must.
      EXPECT_EQ(params.contains("cursor"), calls > 1);
      Json page = {{"tools", {{{"name", "t" + std::to_string(calls)}}}}};
      if (calls < pages) page["nextCursor"] = "c" + std::to_string(calls);
      return page;
    });
    if (pages == 20) {
      ASSERT_OK(got);
      EXPECT_EQ(got->size(), 20u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "mcp: tools/list exceeded 20 pages");
      // The tools gathered before the limit are attached to the error, so a caller can still use
      // them.
      const auto* partial = FindPayload<std::vector<Tool>>(got.error());
      ASSERT_NE(partial, nullptr);
      EXPECT_EQ(partial->size(), 20u);
    }
    EXPECT_EQ(calls, 20);
  }
}

// Feeds the stream in every split point of two, to show that where a
// chunk ends never changes what is read.
std::vector<std::string> ReadEvents(std::string_view stream, size_t max = 1 << 20) {
  std::vector<std::string> all;
  // The bound is inclusive, so the first and last runs feed one empty chunk. A stream of 9 bytes,
  // such as "data: a\n\n", is read 10 times.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    std::vector<std::string> got;
    // Each cut needs a fresh reader, because after Finish a reader ignores further input.
    SSEReader r([&](std::string_view d) {
      // The bytes must be copied: the view points into a string local to Dispatch, which is gone
      // once the event has been handled.
      got.emplace_back(d);
      return false;
    }, max);
    r.Feed(stream.substr(0, cut));
    r.Feed(stream.substr(cut));
    // Without this call an event that no empty line closed would stay pending and be missing from
    // the result.
    r.Finish();
    if (cut == 0) {
      all = got;
    } else {
      EXPECT_EQ(got, all) << "split at " << cut;
    }
  }
  return all;
}

TEST(SSE, Events) {
  struct Case {
    const char* name;
    const char* stream;
    std::vector<std::string> events;
  } cases[] = {
      {"two events", "data: a\n\ndata: b\n\n", {"a", "b"}},
      {"data lines join", "data: {\ndata: }\n\n", {"{\n}"}},
      {"no blank after colon", "data:x\n\n", {"x"}},
      {"comments and fields skipped", ": hi\nevent: message\nid: 4\nretry: 10\ndata: z\n\n", {"z"}},
      {"crlf lines", "data: a\r\n\r\n", {"a"}},
      {"last event without blank line", "data: a\n\ndata: last", {"a", "last"}},
      {"blank lines alone", "\n\n\n", {}},
      {"only one blank stripped", "data:  two\n\n", {" two"}},
  };
  for (const auto& c : cases) {
    // A few rows traced: in "data: a\r\n\r\n" the second line is a lone "\r", which is trimmed to
    // an empty line and closes the event. Blank lines alone yield nothing, since Dispatch returns
    // when no data line came before. "data:  two" loses the five-character prefix and one blank,
    // leaving " two".
    EXPECT_EQ(ReadEvents(c.stream), c.events) << c.name;
  }
}

TEST(SSE, StopsAndCuts) {
  int seen = 0;
  SSEReader stop([&](std::string_view) { return ++seen == 1; }, 1 << 20);
  // Both events are in one chunk, yet the second is not read: the loop in Feed checks for a stop
  // before each line.
  EXPECT_FALSE(stop.Feed("data: a\n\ndata: b\n\n"));
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(seen, 1);

  // Bytes past the cut are never seen: the stream ends there, and the
  // event under way is evaluated as cut.
  std::vector<std::string> got;
  // The limit falls inside the second event. "data: abc\n\n" takes 11 of the 18 bytes, and the 7
  // left are "data: d", hence the event "d".
  SSEReader cut([&](std::string_view d) {
    got.emplace_back(d);
    return false;
  }, 18);
  // Feed calls Finish itself on reaching the cut, so the shortened event arrives without a call
  // from here.
  EXPECT_FALSE(cut.Feed("data: abc\n\ndata: defgh\n\n"));
  EXPECT_TRUE(cut.cut());
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "d"}));
}

TEST(OAuthTexts, ChallengeValues) {
  struct Case {
    const char* header;
    const char* want;
  } cases[] = {
      {R"(Bearer resource_metadata="/.well-known/oauth-protected-resource/mcp")",
       "/.well-known/oauth-protected-resource/mcp"},
      {R"(Bearer error="invalid_token", resource_metadata = "https://a.example/prm")", "https://a.example/prm"},
      {"Bearer resource_metadata=https://a.example/prm, scope=x", "https://a.example/prm"},
      {"Bearer resource_metadata=https://a.example/prm\tx", "https://a.example/prm"},
      {R"(Bearer resource_metadata="unterminated)", "unterminated"},
      {"Bearer resource_metadata_other, resource_metadata=/x", "/x"},
      {"Bearer realm=x", ""},
      {"Bearer Resource_Metadata=/x", ""},  // letter case as written
  };
  // The value comes back as written, so a relative path stays relative. An unquoted value ends at
  // a comma or a tab, and an unclosed quote runs to the end of the header. The name must match
  // whole: resource_metadata_other is passed over and the search goes on to the real parameter.
  for (const auto& c : cases) EXPECT_EQ(AuthServerFromChallenge(c.header), c.want) << c.header;
}

TEST(OAuthTexts, AuthorizeURL) {
  AuthServerMetadata md;
  md.AuthorizationEndpoint = "https://as.example/authorize";
  std::string u = AuthorizeURL("cid", "http://127.0.0.1:5/callback", "https://mcp.example/mcp", {"read", "write"}, md,
                               "st", "ch");
  // Parameters are sorted by name and percent-encoded, and the scopes are joined by a blank that
  // is written as "+".
  EXPECT_EQ(u,
            "https://as.example/authorize?client_id=cid&code_challenge=ch&code_challenge_method=S256&"
            "redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback&resource=https%3A%2F%2Fmcp.example%2Fmcp&"
            "response_type=code&scope=read+write&state=st");
  // An endpoint that already has a query keeps it, and the new parameters follow after "&" instead
  // of a second "?".
  md.AuthorizationEndpoint = "https://as.example/authorize?tenant=t";
  std::string v = AuthorizeURL("cid", "r", "", {}, md, "st", "ch");
  EXPECT_TRUE(v.starts_with("https://as.example/authorize?tenant=t&client_id=cid&")) << v;
  // An empty scope list or resource leaves its parameter out instead of sending it empty.
  EXPECT_EQ(v.find("scope="), std::string::npos);
  EXPECT_EQ(v.find("resource="), std::string::npos);
}

TEST(OAuthTexts, PKCEAndState) {
  auto p = GeneratePKCE();
  ASSERT_OK(p);
  // The values are random, so only lengths can be checked. 43 is the length of 32 bytes in
  // unpadded base64url: 256 bits at 6 per character make 42.67, rounded up. An S256 challenge is a
  // SHA-256 digest in that form.
  EXPECT_EQ(p->verifier.size(), 43u);
  EXPECT_EQ(p->challenge.size(), 43u);
  auto s = RandomState();
  ASSERT_OK(s);
  EXPECT_EQ(s->size(), 43u);
}

TEST(OAuthTexts, TokenExpiryAndStoredForm) {
  TimePoint now = TimePoint(std::chrono::seconds(1700000000));
  // A zero Expiry means that the token does not expire.
  OAuthToken never{"at", "rt", "Bearer", "", TimePoint{}};
  EXPECT_FALSE(never.Expired(now + std::chrono::hours(10000)));
  EXPECT_TRUE(never.Valid(now));
  OAuthToken hour{"at", "rt", "", "", now + std::chrono::seconds(3600)};
  // A token counts as expired 60 seconds early: with 3600 seconds of life it is good at 3539 and
  // expired at 3540.
  EXPECT_FALSE(hour.Expired(now + std::chrono::seconds(3539)));
  EXPECT_TRUE(hour.Expired(now + std::chrono::seconds(3540)));
  // A default token has no expiry to pass, but without an access token it is still not valid.
  EXPECT_FALSE(OAuthToken{}.Valid(now));

  auto back = DecodeToken(EncodeToken(hour));
  ASSERT_OK(back);
  EXPECT_EQ(back->AccessToken, "at");
  EXPECT_EQ(back->Expiry, hour.Expiry);
  EXPECT_EQ(EncodeToken(never),
            R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","scope":"","expiry":"0001-01-01T00:00:00Z"})");
  // The year 1 text must come back as the zero TimePoint, or a stored token without expiry would
  // read as long expired.
  auto zero = DecodeToken(EncodeToken(never));
  ASSERT_OK(zero);
  EXPECT_EQ(zero->Expiry, TimePoint{});
}

TEST(OAuthTexts, ErrorText) {
  // With no description, the colon that would introduce it is left out as well.
  EXPECT_EQ((OAuthError{"invalid_client", ""}).Text(), R"(mcp: oauth error "invalid_client")");
  EXPECT_EQ((OAuthError{"invalid_grant", "expired"}).Text(), R"(mcp: oauth error "invalid_grant": expired)");
}

TEST(SecureURL, Rule) {
  struct Case {
    const char* url;
    bool test_switch;
    bool ok;
  } cases[] = {
      {"https://mcp.example/mcp", false, true},
      {"HTTPS://mcp.example/mcp", false, true},
      {"http://mcp.example/mcp", false, false},
      {"http://mcp.example/mcp", true, false},  // the switch opens loopback only
      {"http://127.0.0.1:8080/mcp", false, false},
      {"http://127.0.0.1:8080/mcp", true, true},
      {"http://[::1]:8080/mcp", true, true},
      {"http://localhost:3000/mcp", true, true},
      {"http://10.0.0.1/mcp", true, false},
      {"https://user:pw@mcp.example/mcp", false, false},
      {"ftp://mcp.example/", false, false},
      {"mcp.example/mcp", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The switch is global state, so it is set for every row and no row depends on the one before.
    netguard::SetAllowPrivateForTesting(c.test_switch);
    // A nonfatal check lets the loop run to its end, so the reset below is reached even when a row
    // fails.
    EXPECT_EQ(CheckSecureURL(c.url, "endpoint").ok(), c.ok) << c.url << " switch " << c.test_switch;
  }
  // Restored so that tests run later in the same process do not find loopback addresses opened.
  netguard::SetAllowPrivateForTesting(false);
}

}  // namespace
}  // namespace kestiva::mcp
