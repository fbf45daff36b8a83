// The model client against the loopback model fake: what goes on the wire,
// how answers and failures read, where the key may go, and the model list.
#include "core/agent/llm/llm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/netguard/netguard.h"
#include "testing/fake_model/fake_model.h"

namespace kestiva::agent::llm {
namespace {

using testing::FakeModelServer;
using Reply = FakeModelServer::Reply;

// Starts a loopback model fake of its own for each test and builds clients that point at it. A
// test queues the reply it wants with Push, makes the call, then reads the requests the fake
// recorded; a call with nothing queued gets an ordinary successful reply. The tests check both
// sides of a call: the request as it arrived, and the reply or error text handed back.
class LLMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeModelServer::Start();
    ASSERT_OK(f);
    fake_ = std::move(*f);
  }
  // The switch is process-wide. A test that turns it on and leaves early at a failed ASSERT would
  // otherwise have every later test refused on loopback.
  void TearDown() override { SetPublicEndpointsOnly(false); }

  OpenAICompatible Client(const std::string& base_path = "/v1", const std::string& key = "") {
    OpenAICompatible c;
    c.BaseURL = fake_->BaseURL(base_path);
    c.Model = "m-1";
    c.APIKey = key;
    return c;
  }
  // MaxTokens and Temperature stay 0, so a request built from this carries no max_tokens but does
  // carry a temperature of 0.
  static CompletionReq Ask(const std::string& text) {
    CompletionReq r;
    r.Messages = {{"user", text}};
    return r;
  }
  nlohmann::json LastBody() {
    auto all = fake_->Completions();
    if (all.empty()) return nullptr;
    return nlohmann::json::parse(all.back().body);
  }

  // Made anew in SetUp, so queued replies, recorded requests and the connection count never pass
  // from one test to the next.
  std::unique_ptr<FakeModelServer> fake_;
};

// Compares whole bodies, so a field sent without need fails a row just as a missing one does.
TEST_F(LLMTest, RequestCarriesTheConversationAndTheStatedFields) {
  struct Case {
    const char* name;
    std::string base_path;
    std::string system;
    int max_tokens;
    double temperature;
    std::string want_path;
    nlohmann::json want;  // the whole body
  };
  // The doubled braces around a lone message make "messages" an array holding one object; with one
  // pair fewer, the role and content pairs would become the object itself. The Anthropic name
  // stands in the path because the fake can only listen on loopback.
  const std::vector<Case> cases = {
      {"plain, temperature 0 sent", "/v1", "", 16, 0, "/v1/chat/completions",
       {{"model", "m-1"},
        {"messages", {{{"role", "user"}, {"content", "hi"}}}},
        {"max_tokens", 16},
        {"temperature", 0},
        {"stream", false}}},
      {"trailing slash dropped, system first, no max_tokens", "/v1/", "  be brief \n", 0, 0.2,
       "/v1/chat/completions",
       {{"model", "m-1"},
        {"messages", {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}}},
        {"temperature", 0.2},
        {"stream", false}}},
      {"two slashes keep one", "/v1//", "", 0, 1, "/v1//chat/completions",
       {{"model", "m-1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"temperature", 1}, {"stream", false}}},
      {"an Anthropic endpoint gets no temperature", "/api.anthropic.com/v1", "", 0, 0.7,
       "/api.anthropic.com/v1/chat/completions",
       {{"model", "m-1"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompletionReq req = Ask("hi");
    req.SystemPrompt = c.system;
    req.MaxTokens = c.max_tokens;
    req.Temperature = c.temperature;
    // The rows share one fake, and the size check below must count this row's request only.
    fake_->ClearRequests();
    ASSERT_OK(Client(c.base_path, "sk-1").Complete(Context(), req));
    auto got = fake_->Completions();
    ASSERT_EQ(got.size(), 1u);
    // One trailing slash is dropped before the path is added: "/v1/" gives "/v1/chat/completions",
    // while "/v1//" becomes "/v1/" and gives "/v1//chat/completions".
    EXPECT_EQ(got[0].path, c.want_path);
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
    // Holds for the Anthropic row too: a completion authorises with the bearer header alone,
    // unlike the model list, which adds x-api-key.
    EXPECT_FALSE(got[0].HasHeader("x-api-key"));
    // Compared as parsed JSON, so key order does not matter and an expected integer 0 equals a 0.0
    // on the wire.
    EXPECT_EQ(nlohmann::json::parse(got[0].body), c.want);
  }
}

TEST_F(LLMTest, CallsShareOneConnectionAndSendNoKeyWhenNoneIsSet) {
  // Client() builds a new object on each pass, so a single connection shows that connections
  // outlive the client objects and are reused between them.
  for (int i = 0; i < 5; ++i) ASSERT_OK(Client().Complete(Context(), Ask("hi")));
  EXPECT_EQ(fake_->Connections(), 1u);
  EXPECT_FALSE(fake_->Completions().back().HasHeader("Authorization"));
}

TEST_F(LLMTest, AnswersBecomeRepliesOrErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want_error;  // empty: success
    // Rows that leave these out expect the configured model name and the counts 11 and 7 of the
    // fake's default reply.
    std::string want_model = "m-1";
    int64_t want_prompt = 11, want_completion = 7;
  };
  Reply named;
  named.model = "served-model";
  named.content = "  spaced reply \n";
  Reply no_usage;
  no_usage.omit_model = true;
  // The row expects 0 for both counts: usage that the service does not state reads as zero, not as
  // an error.
  no_usage.prompt_tokens = -1;
  no_usage.completion_tokens = -1;
  Reply cut;
  cut.truncated = true;
  Reply error_in_200;
  error_in_200.error_message = "model overloaded";
  Reply empty_error;
  // An error object with an empty message does not count as a failure; the reply beside it is
  // used.
  empty_error.error_message = "";
  Reply long_500;
  long_500.status = 500;
  // Longer than the 200 bytes an error quotes, so the expected text holds 200 of the 300 letters
  // and then an ellipsis.
  long_500.raw_body = std::string(300, 'e');
  long_500.content_type = "text/plain";
  Reply unauthorised;
  unauthorised.status = 401;
  unauthorised.raw_body = "bad key";
  Reply limited;
  limited.status = 429;
  // With an empty body the message stops after the hint, without a dangling colon.
  limited.raw_body = "";
  Reply error_in_404;
  error_in_404.status = 404;
  // The provider's own message replaces the whole "provider returned 404" text rather than being
  // appended to it.
  error_in_404.error_message = "no such model";
  Reply no_choices;
  no_choices.no_choices = true;
  Reply not_json;
  not_json.raw_body = "<html>gateway</html>";
  not_json.content_type = "text/html";
  Reply wrong_type;
  wrong_type.raw_body = R"({"choices":[{"message":{"content":42}}]})";
  Reply caps;
  // Every key here differs in case from the usual spelling, nested ones included, and must still
  // be found. The completion count is absent, so the row expects 3 and 0.
  caps.raw_body = R"({"Model":"M","Choices":[{"Message":{"Content":"up"}}],"Usage":{"Prompt_Tokens":3}})";

  const std::vector<Case> cases = {
      {"named model, content untrimmed", named, "", "served-model"},
      {"no model, no usage", no_usage, "", "m-1", 0, 0},
      {"cut short by the limit is still a reply", cut, ""},
      {"error object in a 200", error_in_200, "llm: model overloaded"},
      {"error object without message ignored", empty_error, ""},
      {"500 with a long body", long_500, "llm: provider returned 500: " + std::string(200, 'e') + "…"},
      {"401 hint", unauthorised, "llm: provider returned 401 — check the API key: bad key"},
      {"429 with no body", limited, "llm: provider returned 429 — rate limited by the provider"},
      {"error object wins over the status", error_in_404, "llm: no such model"},
      {"no choices", no_choices, "llm: the provider returned no completion"},
      {"a 200 that is not JSON", not_json, "llm: decode: "},
      {"a field of the wrong type", wrong_type, "llm: decode: "},
      {"keys in other letter case", caps, "", "M", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is queued for one call, so no row can receive the answer meant for another.
    fake_->Push(c.reply);
    auto got = Client().Complete(Context(), Ask("hi"));
    if (c.want_error.empty()) {
      ASSERT_OK(got);
      // Among the rows that succeed, only the one with other letter case sets a raw body, whose
      // content is "up". For the rest the content must come back byte for byte, outer blanks and
      // newline included.
      if (c.reply.raw_body) {
        EXPECT_EQ(got->Content, "up");
      } else {
        EXPECT_EQ(got->Content, c.reply.content);
      }
      EXPECT_EQ(got->Model, c.want_model);
      EXPECT_EQ(got->Provider, "local");
      EXPECT_EQ(got->PromptTokens, c.want_prompt);
      EXPECT_EQ(got->CompletionTokens, c.want_completion);
    } else {
      ASSERT_FALSE(got);
      // The beginning is compared first because some rows cannot state the whole message.
      EXPECT_EQ(got.error().Message().substr(0, c.want_error.size()), c.want_error);
      // A wanted text ending in a blank, such as "llm: decode: ", is only a prefix, since the
      // parser's own words follow it. Any other text must match in full.
      if (c.want_error.back() != ' ') {
        EXPECT_EQ(got.error().Message(), c.want_error);
      }
    }
  }
}

TEST_F(LLMTest, CallsThatCannotBeMadeOrFinished) {
  OpenAICompatible unset;
  // With neither address nor model set, the call gives back the shared error itself, so callers
  // can recognise it by identity rather than by text.
  EXPECT_TRUE(Is(unset.Complete(Context(), Ask("hi")).error(), ErrNoCompleter));

  CompletionReq nothing;
  // A blank system prompt counts as none, and with no messages either the call ends before the
  // network; the count of 0 below confirms it.
  nothing.SystemPrompt = "   ";
  EXPECT_EQ(Client().Complete(Context(), nothing).error().Message(), "llm: nothing to send");
  EXPECT_EQ(fake_->CompletionCount(), 0u);

  Reply drop;
  drop.drop = true;
  fake_->Push(drop);
  auto dropped = Client().Complete(Context(), Ask("hi"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().Message().rfind("llm: call: ", 0), 0u) << dropped.error().Message();

  Reply slow;
  // The reply would take 5000 ms against a deadline of 100 ms, so the context ends the call. It
  // reads as the same "llm: call: " failure as a dropped connection.
  slow.delay = std::chrono::milliseconds(5000);
  fake_->Push(slow);
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  auto late = Client().Complete(ctx, Ask("hi"));
  // Comes before the assertion, which returns from the test when it fails and would skip it.
  cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message().rfind("llm: call: ", 0), 0u) << late.error().Message();

  Reply huge;
  // A 9 MiB body must fail while it is being read. A "decode" error here would mean that a cut-off
  // body had been handed to the parser.
  huge.body_bytes = 9 * 1024 * 1024;
  fake_->Push(huge);
  auto big = Client().Complete(Context(), Ask("hi"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message().rfind("llm: read: ", 0), 0u) << big.error().Message();
}

TEST_F(LLMTest, RedirectsToAnotherOriginAreNotFollowed) {
  struct Case {
    const char* from;
    const char* to;
    bool follow;
  };
  const Case table[] = {
      {"https://api.example.com/v1/chat/completions", "https://api.example.com/v2/chat/completions", true},
      {"https://api.example.com/v1", "https://API.example.com:443/v1/", true},
      {"https://api.example.com/v1", "https://other.example.net/v1", false},
      {"https://api.example.com/v1", "http://api.example.com/v1", false},
      {"https://api.example.com/v1", "https://eu.api.example.com/v1", false},
      {"https://example.com/v1", "https://api.example.com/v1", false},
      {"https://api.example.com/v1", "https://api.example.com:8443/v1", false},
      {"http://127.0.0.1:8081/v1", "http://localhost:8081/v1", false},
  };
  for (const auto& c : table) EXPECT_EQ(SameOrigin(c.from, c.to), c.follow) << c.from << " -> " << c.to;

  // On the wire: another host (a different name for the same server), a
  // different port; neither sees the request again.
  auto other = FakeModelServer::Start();
  ASSERT_OK(other);
  for (const std::string& target : {"http://localhost:" + std::to_string(fake_->port()) + "/v1/chat/completions",
                                    (*other)->BaseURL() + "/chat/completions"}) {
    SCOPED_TRACE(target);
    fake_->ClearRequests();
    Reply moved;
    moved.redirect_to = target;
    fake_->Push(moved);
    auto got = Client("/v1", "sk-secret").Complete(Context(), Ask("hi"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCrossOriginRedirect)) << got.error().Message();
    // The first target leads back to this same fake, so following it would show up as a second
    // completion here. The second leads to the other server, whose request list must stay empty.
    EXPECT_EQ(fake_->Completions().size(), 1u);
    EXPECT_EQ((*other)->Requests().size(), 0u);
  }
  // Within the endpoint, a redirect is followed.
  fake_->ClearRequests();
  Reply moved;
  moved.redirect_to = fake_->BaseURL("/v2") + "/chat/completions";
  fake_->Push(moved);
  ASSERT_OK(Client().Complete(Context(), Ask("hi")));
  // The path of the last completion shows that the redirect was really followed; a successful
  // reply alone would not.
  EXPECT_EQ(fake_->Completions().back().path, "/v2/chat/completions");
}

TEST_F(LLMTest, AKeyNeverCrossesTheNetworkInTheClear) {
  // A public address over http with a key: refused before connecting.
  OpenAICompatible pub;
  pub.BaseURL = "http://93.184.216.34:9/v1";
  pub.Model = "m";
  pub.APIKey = "sk-1";
  auto got = pub.Complete(Context(), Ask("hi"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrKeyOverPlainHTTP)) << got.error().Message();
  EXPECT_NE(got.error().Message().find("use https"), std::string::npos);
  // The model list sends the key as well, so it must refuse with the same error.
  auto listed = ListModels(Context(), pub.BaseURL, "sk-1");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), ErrKeyOverPlainHTTP)) << listed.error().Message();
  // This check is given no key. It tells only whether one would be exposed: true for http to a
  // public literal, false once the scheme is https or the address is private.
  EXPECT_TRUE(PlainHTTPToPublicLiteral(pub.BaseURL));
  EXPECT_FALSE(PlainHTTPToPublicLiteral("https://93.184.216.34/v1"));
  EXPECT_FALSE(PlainHTTPToPublicLiteral("http://192.168.1.5:11434/v1"));
  // Loopback over http with a key is the local-server case and goes.
  ASSERT_OK(Client("/v1", "sk-local").Complete(Context(), Ask("hi")));
  EXPECT_EQ(fake_->Completions().back().Header("Authorization"), "Bearer sk-local");
}

TEST_F(LLMTest, PublicEndpointsOnlyRefusesLocalAddresses) {
  // The refusals below depend on this allowance being off; with private addresses let through, the
  // test would prove nothing.
  ASSERT_FALSE(netguard::AllowPrivateForTesting());
  SetPublicEndpointsOnly(true);
  auto got = Client().Complete(Context(), Ask("hi"));
  ASSERT_FALSE(got);
  // Compared in full, because this error carries no "llm: " prefix.
  EXPECT_EQ(got.error().Message(), "The sync server only connects to public AI endpoints.");
  EXPECT_TRUE(Is(got.error(), netguard::ErrPrivateAddress));
  auto listed = ListModels(Context(), fake_->BaseURL(), "");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(Is(listed.error(), ErrPublicEndpoint()));
  // Neither call reached the server, so the refusal comes before any request is sent.
  EXPECT_TRUE(fake_->Requests().empty());
  // The switch takes effect on the next call, in both directions, without building anything anew.
  SetPublicEndpointsOnly(false);
  EXPECT_OK(Client().Complete(Context(), Ask("hi")));
}

TEST_F(LLMTest, ModelListsAreMergedSortedAndAuthorisedPerProvider) {
  // Once trimmed, " alpha " equals the "alpha" of the second list and appears once, and the empty
  // name is dropped. "Beta" comes first because capital letters sort before small ones by bytes.
  fake_->SetModels({"zeta", " alpha ", "", "Beta"}, {"alpha", "gamma"});
  auto got = ListModels(Context(), fake_->BaseURL() + "/", "sk-1");
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"Beta", "alpha", "gamma", "zeta"}));
  auto req = fake_->Requests().back();
  EXPECT_EQ(req.path, "/v1/models");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-1");
  EXPECT_FALSE(req.HasHeader("x-api-key"));

  // Anthropic: the limit, and both key headers only with a key.
  const std::string anthropic = fake_->BaseURL("/api.anthropic.com/v1");
  ASSERT_OK(ListModels(Context(), anthropic, "sk-a"));
  req = fake_->Requests().back();
  EXPECT_EQ(req.query, "limit=1000");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-a");
  EXPECT_EQ(req.Header("x-api-key"), "sk-a");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  // A key of blanks counts as no key, and the version header then goes away together with both key
  // headers.
  ASSERT_OK(ListModels(Context(), anthropic, " "));
  req = fake_->Requests().back();
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_FALSE(req.HasHeader("x-api-key"));
  EXPECT_FALSE(req.HasHeader("anthropic-version"));

  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The last two bodies are valid JSON of the wrong shape: an array at the top, and a "data" that
  // is not a list.
  const std::vector<Case> failures = {
      {401, "nope", "llm: provider returned 401 — check the API key: nope"},
      {200, "[1,2]", "llm: the endpoint did not return a model list"},
      {200, R"({"data":"x"})", "llm: the endpoint did not return a model list"},
  };
  for (const auto& f : failures) {
    fake_->SetModelsAnswer(f.status, f.body);
    auto bad = ListModels(Context(), fake_->BaseURL(), "");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), f.want);
  }
  // An object that has neither list is an endpoint without models, which is an empty result and
  // not an error.
  fake_->SetModelsAnswer(200, R"({"object":"list"})");
  auto none = ListModels(Context(), fake_->BaseURL(), "");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // Blanks and the slash are both stripped, which leaves no address to call.
  EXPECT_EQ(ListModels(Context(), "  / ", "").error().Message(), "llm: no endpoint");
}

TEST(ProviderFor, LabelsEndpoints) {
  // The host decides the label, whatever its letter case, and a port is left out of it. Loopback
  // reads as "local", but an address on the local network keeps its own text.
  const std::pair<const char*, const char*> table[] = {
      {"https://api.openai.com/v1", "openai"},
      {"https://API.Anthropic.com/v1", "anthropic"},
      {"https://openrouter.ai/api/v1", "openrouter"},
      {"https://api.groq.com/openai/v1", "groq"},
      {"http://localhost:11434/v1", "local"},
      {"http://127.0.0.1:1234/v1", "local"},
      {"https://llm.example.com:8443/v1", "llm.example.com"},
      {"http://192.168.1.9:8081/v1", "192.168.1.9"},
      {"", "unknown"},
  };
  for (const auto& [url, want] : table) EXPECT_EQ(providerFor(url), want) << url;
}

TEST(RedactedBase, HidesUserinfoAndQuery) {
  // Outer blanks are trimmed, user name and password give way to one mark, and the query is
  // replaced whole, parameter names included.
  EXPECT_EQ(RedactedBase(" https://user:pw@host.example/v1?key=sk-1 "), "https://REDACTED@host.example/v1?REDACTED");
  EXPECT_EQ(RedactedBase("http://127.0.0.1:11434/v1"), "http://127.0.0.1:11434/v1");
}

}  // namespace
}  // namespace kestiva::agent::llm
