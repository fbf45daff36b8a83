// OAuth for MCP servers: discovery, registration and tokens against the
// loopback fakes, the loopback receiver, the whole sign-in against the
// fakes' variants and against the SDK's example server.
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/mcp/flow.h"
#include "core/mcp/mcp.h"
#include "core/mcp/oauth.h"
#include "core/net/http_client.h"
#include "core/net/http_handler.h"
#include "core/netguard/netguard.h"
#include "testing/fake_mcp/fake_mcp.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/mcp_peers/peers.h"

namespace kestiva::mcp {
namespace {

using testing::FakeMCPServer;
using testing::FakeOAuthServer;

using testing::PlayBrowserAt;
Result<std::string> PlayBrowser(const std::string& url) { return PlayBrowserAt(url); }

// Fetches a page with a client built for this one call, its control hook cleared. An HTTP error
// status still comes back as a response, not as an Error, so callers check page->status
// themselves.
Result<net::Response> GetPage(const std::string& url) {
  net::ClientOptions o;
  o.control = nullptr;
  return net::Client(o).Get(Context(), url);
}

// Each test gets a fresh MCP fake and a fresh authorization server. Table tests that change the
// servers per case call SetUp again by hand, which replaces both, so no document, request log or
// setting carries over from the case before. Addresses read earlier from mcp_ or as_ are stale
// after that.
class OAuthTest : public ::testing::Test {
 protected:
  // The switch comes first because the fakes listen on loopback and speak plain http. Without it,
  // the calls that pass nullptr as client would refuse those addresses, as TokenEndpoint shows by
  // turning it off for one call.
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto m = FakeMCPServer::Start();
    ASSERT_OK(m);
    mcp_ = std::move(*m);
    auto o = FakeOAuthServer::Start();
    ASSERT_OK(o);
    as_ = std::move(*o);
  }
  // The switch is not tied to the fixture object, so it is turned off here to keep it from leaking
  // into later tests.
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }

  // The fake MCP server as a protected resource of the fake authorization
  // server, with its metadata at the path-based address.
  void Protect(const std::string& resource) {
    // The check holds a plain pointer to the current authorization server. Protect must therefore
    // run after SetUp, and again after each further SetUp, or the MCP server would ask the wrong
    // instance about a token.
    FakeOAuthServer* as = as_.get();
    mcp_->RequireBearer([as](const std::string& t) { return as->IsValidAccessToken(t); },
                        "/.well-known/oauth-protected-resource/mcp");
    Json prm = {{"authorization_servers", {as_->Issuer()}}, {"scopes_supported", {"mcp:tools"}}};
    // An empty resource leaves the field out of the document; discovery then fills in the endpoint
    // itself.
    if (!resource.empty()) prm["resource"] = resource;
    mcp_->ServeDocument("/.well-known/oauth-protected-resource/mcp", prm.dump());
  }

  // Paths of the GET requests in the order they arrived, which makes the probing order of
  // discovery testable. The initialize request that provokes a 401 challenge is not a GET, so it
  // is counted separately.
  std::vector<std::string> GetPaths() const {
    std::vector<std::string> out;
    for (const auto& r : mcp_->Requests()) {
      if (r.method == "GET") out.push_back(r.path);
    }
    return out;
  }

  std::unique_ptr<FakeMCPServer> mcp_;
  std::unique_ptr<FakeOAuthServer> as_;
};

TEST_F(OAuthTest, ProtectedResourceDiscovery) {
  const std::string path_doc = "/.well-known/oauth-protected-resource/mcp";
  const std::string root_doc = "/.well-known/oauth-protected-resource";
  struct Case {
    const char* name;
    // Path and body of each document to serve. @URL and @BASE stand for the fake's endpoint and
    // its origin, which differ from one started server to the next and so can't be written into
    // the table.
    std::vector<std::pair<std::string, std::string>> docs;
    std::string challenge;  // resource_metadata in the 401, "" for no 401
    std::string want_resource;  // "" when discovery fails
    // A prefix of the message, with the same placeholders, used when want_resource is empty.
    std::string want_error;
  } cases[] = {
      {"path document", {{path_doc, R"({"resource":"@URL","authorization_servers":["https://as.example"]})"}}, "",
       "@URL", ""},
      {"root document", {{root_doc, R"({"resource":"@URL","authorization_servers":["https://as.example"]})"}}, "",
       "@URL", ""},
      {"empty server list passed over",
       {{path_doc, R"({"resource":"@URL","authorization_servers":[]})"},
        {root_doc, R"({"resource":"@URL","authorization_servers":["https://as.example"]})"}},
       "", "@URL", ""},
      {"the challenge's relative address", {{"/prm", R"({"authorization_servers":["https://as.example"]})"}}, "/prm",
       "@URL", ""},
      {"a resource above the endpoint covers it",
       {{path_doc, R"({"resource":"@BASE","authorization_servers":["https://as.example"]})"}}, "", "@BASE", ""},
      {"another server's resource",
       {{path_doc, R"({"resource":"https://other.example/mcp","authorization_servers":["https://as.example"]})"}}, "",
       "", "mcp: the protected-resource metadata at "},
      {"a sibling path is another resource",
       {{path_doc, R"({"resource":"@BASE/mcp2","authorization_servers":["https://as.example"]})"}}, "", "",
       "mcp: the protected-resource metadata at "},
      {"nothing anywhere", {}, "", "",
       "mcp: no protected-resource metadata for @URL (tried the path and root well-known and the 401 challenge)"},
  };
  for (const auto& c : cases) {
    // The documents of the previous case would otherwise still be served, and "nothing anywhere"
    // would find one.
    SetUp();
    auto fill = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"@URL", mcp_->URL()}, {"@BASE", mcp_->BaseURL()}}) {
        // Searches from the start after each replacement. This ends because the addresses put in
        // do not contain the placeholder themselves.
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
      return s;
    };
    for (const auto& [path, body] : c.docs) mcp_->ServeDocument(path, fill(body));
    // Refusing every token makes the unauthenticated probe end in a 401 whose challenge names
    // c.challenge. For "/prm" the relative address is resolved against the server, and as that
    // document has no resource, the result is the endpoint, @URL.
    if (!c.challenge.empty()) mcp_->RequireBearer([](const std::string&) { return false; }, c.challenge);
    auto prm = DiscoverProtectedResource(Context(), nullptr, mcp_->URL());
    if (c.want_resource.empty()) {
      ASSERT_FALSE(prm) << c.name;
      EXPECT_TRUE(prm.error().Message().starts_with(fill(c.want_error))) << c.name << ": " << prm.error().Message();
    } else {
      ASSERT_OK(prm) << c.name;
      EXPECT_EQ(prm->Resource, fill(c.want_resource)) << c.name;
    }
  }
  // The last case tried the path form, then the root, then the challenge.
  EXPECT_EQ(GetPaths(), (std::vector<std::string>{path_doc, root_doc}));
  // One probe is enough to look for a challenge; discovery does not retry it. The count covers the
  // last case alone, since SetUp replaced the server before it.
  EXPECT_EQ(mcp_->Count("initialize"), 1);
}

TEST_F(OAuthTest, AuthorizationServerDiscovery) {
  // An issuer with a path: six addresses in order, and the last one's
  // failure is the answer.
  auto none = DiscoverAuthServer(Context(), nullptr, mcp_->BaseURL() + "/tenant/");
  // The MCP fake serves none of these documents, so no issuer was ever compared and the error is
  // the last 404 rather than ErrIssuerMismatch. The slash ending "/tenant/" must not show up
  // doubled in the addresses tried.
  ASSERT_FALSE(none);
  EXPECT_EQ(GetPaths(), (std::vector<std::string>{"/tenant/.well-known/oauth-authorization-server",
                                                  "/tenant/.well-known/openid-configuration",
                                                  "/.well-known/oauth-authorization-server/tenant",
                                                  "/.well-known/openid-configuration/tenant",
                                                  "/.well-known/oauth-authorization-server",
                                                  "/.well-known/openid-configuration"}));
  EXPECT_EQ(none.error().Message(), "mcp: get " + mcp_->BaseURL() + "/.well-known/openid-configuration: http 404");

  struct Case {
    const char* name;
    FakeOAuthServer::Metadata md;
    std::string issuer;
    // False stands for ErrIssuerMismatch in particular, not for just any failure.
    bool ok;
  } cases[] = {
      {"good", FakeOAuthServer::Metadata::kGood, as_->Issuer(), true},
      {"another issuer", FakeOAuthServer::Metadata::kOtherIssuer, as_->Issuer(), false},
      {"no issuer", FakeOAuthServer::Metadata::kNoIssuer, as_->Issuer(), false},
      {"a trailing slash is part of the issuer", FakeOAuthServer::Metadata::kGood, as_->Issuer() + "/", false},
  };
  for (const auto& c : cases) {
    // Every case sets the metadata variant anew, so the cases can share one server.
    as_->SetMetadata(c.md);
    auto md = DiscoverAuthServer(Context(), nullptr, c.issuer);
    EXPECT_EQ(md.has_value(), c.ok) << c.name;
    if (md) {
      EXPECT_EQ(md->TokenEndpoint, as_->BaseURL() + "/token");
      EXPECT_EQ(md->ScopesSupported, std::vector<std::string>{"mcp:tools"});
    } else {
      // A document without an issuer counts as a mismatch too. In the trailing slash case the
      // document is found, but its issuer X is not the same string as the X/ asked for, and no
      // normalization makes them equal.
      EXPECT_TRUE(Is(md.error(), ErrIssuerMismatch)) << c.name << ": " << md.error().Message();
    }
  }
}

TEST_F(OAuthTest, Registration) {
  AuthServerMetadata md;
  // The metadata is still empty here, so the missing registration endpoint is reported before any
  // request could be sent. The redirect address is just a string to register; nothing in this test
  // connects to it.
  auto none = RegisterClient(Context(), nullptr, "http://127.0.0.1:1/callback", "Kestiva", md);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNoRegistrationEndpoint));

  md.RegistrationEndpoint = as_->BaseURL() + "/register";
  auto ok = RegisterClient(Context(), nullptr, "http://127.0.0.1:1/callback", "Kestiva", md);
  ASSERT_OK(ok);
  EXPECT_TRUE(ok->client_id.starts_with("dcr-"));
  // Registration is as a public client, so having no secret is a normal outcome and not an error.
  EXPECT_EQ(ok->client_secret, "");

  // The MCP fake now plays the registration endpoint, because its status and body can be set
  // freely.
  md.RegistrationEndpoint = mcp_->URL();
  mcp_->SetStatus(400, R"({"error":"invalid_redirect_uri"})");
  auto refused = RegisterClient(Context(), nullptr, "x", "Kestiva", md);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), R"(mcp: oauth error "invalid_redirect_uri")");
  ASSERT_NE(FindPayload<OAuthError>(refused.error()), nullptr);
  // This body is not an OAuth error document, so the message falls back to the status and the body
  // with its surrounding white space trimmed: " oops \n" becomes "oops".
  mcp_->SetStatus(500, " oops \n");
  auto broken = RegisterClient(Context(), nullptr, "x", "Kestiva", md);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "mcp: register client: http 500: oops");
}

TEST_F(OAuthTest, TokenEndpoint) {
  // A fixed time passed in by the caller makes the expiry exact: 1800000000 s plus a lifetime of
  // 3600 s gives 1800003600 s, whatever the real clock says.
  TimePoint now = TimePoint(std::chrono::seconds(1800000000));
  AuthServerMetadata md;
  md.TokenEndpoint = as_->BaseURL() + "/token";

  std::string rt = as_->IssueRefreshToken("client");
  as_->SetExpiresIn(3600);
  auto rotated = RefreshToken(Context(), nullptr, "client", "", rt, md, "", now);
  ASSERT_OK(rotated);
  EXPECT_NE(rotated->RefreshToken, rt);
  EXPECT_EQ(rotated->Expiry, now + std::chrono::seconds(3600));
  EXPECT_TRUE(as_->IsValidAccessToken(rotated->AccessToken));
  // An empty secret is left out of the form altogether, not sent as an empty field.
  EXPECT_EQ(as_->LastTokenForm().count("client_secret"), 0u);

  as_->SetRotateRefreshTokens(false);
  // With no lifetime the expiry must stay the zero time. Computing now + 0 instead would give a
  // token that counts as expired at once.
  as_->SetExpiresIn(0);
  auto kept = RefreshToken(Context(), nullptr, "client", "s3cret", rotated->RefreshToken, md, "", now);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->RefreshToken, rotated->RefreshToken);  // none in the answer: the old one stays
  EXPECT_EQ(kept->Expiry, TimePoint{});
  EXPECT_EQ(as_->LastTokenForm()["client_secret"], "s3cret");

  as_->FailNextToken(400, "invalid_grant", "gone");
  auto dead = RefreshToken(Context(), nullptr, "client", "", rt, md, "", now);
  ASSERT_FALSE(dead);
  const OAuthError* oe = FindPayload<OAuthError>(dead.error());
  ASSERT_NE(oe, nullptr);
  EXPECT_EQ(oe->Code, "invalid_grant");

  // Tokens go neither to a clear-text address nor along a redirect.
  int before = as_->TokenRequests();
  // With the switch off, the loopback http: address is refused like any other clear-text one,
  // before the refresh token leaves the process. It goes back on because the redirect check below
  // has to reach the fake.
  netguard::SetAllowPrivateForTesting(false);
  auto clear = RefreshToken(Context(), nullptr, "client", "", rt, md, "", now);
  netguard::SetAllowPrivateForTesting(true);
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().Message().find("must use https"), std::string::npos);
  // The redirect target is read from md before the next line overwrites it. A 307 keeps method and
  // body, so a client that followed it would hand the refresh token on to the target.
  mcp_->SetRedirect(md.TokenEndpoint);
  md.TokenEndpoint = mcp_->URL();
  auto redirected = RefreshToken(Context(), nullptr, "client", "", rt, md, "", now);
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().Message().starts_with("mcp: token request: http 307")) << redirected.error().Message();
  // An unchanged count shows that neither of the two calls reached the real token endpoint.
  EXPECT_EQ(as_->TokenRequests(), before);
}

TEST_F(OAuthTest, CallbackReceiver) {
  auto cs = CallbackServer::Start("the-state");
  ASSERT_OK(cs);
  std::string base = (*cs)->RedirectURI();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:") && base.ends_with("/callback")) << base;
  struct Case {
    const char* query;
    int status;
  } first[] = {
      {"?error=access_denied&state=forged", 400},  // an error with a wrong state decides nothing
      {"?code=c1&state=forged", 400},
      {"?code=c1", 400},
  };
  for (const auto& c : first) {
    auto page = GetPage(base + c.query);
    ASSERT_OK(page);
    EXPECT_EQ(page->status, c.status) << c.query;
    EXPECT_NE(page->body.find("Authorization failed. You can close this window."), std::string::npos);
    EXPECT_EQ(page->headers.Get("Content-Type"), "text/html; charset=utf-8");
  }
  // None of the three callbacks above may have decided the flow, so a short wait has to run out
  // empty.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(50));
  EXPECT_FALSE((*cs)->Wait(ctx).has_value());
  cancel();

  auto good = GetPage(base + "?code=the-code&state=the-state");
  ASSERT_OK(good);
  EXPECT_EQ(good->status, 200);
  EXPECT_NE(good->body.find("Connected. You can close this window."), std::string::npos);
  // The first deciding callback is kept, even though nobody is waiting yet: the later Wait must
  // return its code and no trace of this error.
  auto late = GetPage(base + "?error=access_denied&state=the-state");  // decided already
  ASSERT_OK(late);
  auto got = (*cs)->Wait(Context());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code, "the-code");
  EXPECT_FALSE(got->Err);
  // 9 is the length of "/callback"; cutting it off leaves the origin, to which an unknown path is
  // added.
  auto other = GetPage(base.substr(0, base.size() - 9) + "/other");
  ASSERT_OK(other);
  EXPECT_EQ(other->status, 404);
  ASSERT_OK((*cs)->Shutdown(std::chrono::seconds(1)));

  struct Outcome {
    const char* query;
    const char* error;
  } decided[] = {
      {"?error=access_denied&error_description=no&state=s", R"(mcp: oauth error "access_denied": no)"},
      {"?state=s", "mcp: callback missing code"},
  };
  // A receiver decides once, so each outcome needs its own. The second query shows that a matching
  // state without a code still ends the flow, with an error.
  for (const auto& d : decided) {
    auto r = CallbackServer::Start("s");
    ASSERT_OK(r);
    ASSERT_OK(GetPage((*r)->RedirectURI() + d.query));
    auto res = (*r)->Wait(Context());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->Err.Message(), d.error);
  }
}

TEST_F(OAuthTest, WholeSignIn) {
  struct Case {
    const char* name;
    std::string resource;  // in the protected-resource document
    FakeOAuthServer::Metadata md;
    FakeOAuthServer::Consent consent;
    std::string client_id;
    bool forged_first;  // a stray callback with another state arrives first
    std::string want_error;  // "" = signed in
  } cases[] = {
      {"registered on the fly", "@URL", FakeOAuthServer::Metadata::kGood, FakeOAuthServer::Consent::kApprove, "",
       false, ""},
      {"a forged callback first", "@URL", FakeOAuthServer::Metadata::kGood, FakeOAuthServer::Consent::kApprove, "",
       true, ""},
      {"pre-registered client", "@URL", FakeOAuthServer::Metadata::kNoRegistration,
       FakeOAuthServer::Consent::kApprove, "my-app", false, ""},
      {"no registration and no client id", "@URL", FakeOAuthServer::Metadata::kNoRegistration,
       FakeOAuthServer::Consent::kApprove, "", false,
       "mcp: \"fake\" needs a pre-registered OAuth client id — register an app with the server and enter its Client "
       "ID, then Connect again"},
      {"denied", "@URL", FakeOAuthServer::Metadata::kGood, FakeOAuthServer::Consent::kDeny, "", false,
       "mcp: oauth error \"access_denied\""},
      {"answer with a wrong state", "@URL", FakeOAuthServer::Metadata::kGood, FakeOAuthServer::Consent::kWrongState, "",
       false, "mcp: waiting for authorization: context deadline exceeded"},
      {"metadata of another resource", "https://other.example/mcp", FakeOAuthServer::Metadata::kGood,
       FakeOAuthServer::Consent::kApprove, "", false, "mcp: the protected-resource metadata at "},
      {"metadata of another issuer", "@URL", FakeOAuthServer::Metadata::kOtherIssuer,
       FakeOAuthServer::Consent::kApprove, "", false, "mcp: "},
  };
  for (const auto& c : cases) {
    SetUp();
    std::string resource = c.resource == "@URL" ? mcp_->URL() : c.resource;
    Protect(resource);
    as_->SetMetadata(c.md);
    as_->SetConsent(c.consent);
    as_->SetExpectedResource(mcp_->URL());
    int opened = 0;
    AuthorizeRequest req;
    req.name = "fake";
    req.endpoint = mcp_->URL();
    req.client_id = c.client_id;
    // The wrong-state case can end only by running into the limit, so it gets 300 ms to keep the
    // test quick. The other cases get 20 s, as their outcome must not depend on the limit.
    req.wait = std::chrono::milliseconds(c.want_error.find("waiting") != std::string::npos ? 300 : 20000);
    req.open_browser = [&](const std::string& url) -> Error {
      ++opened;
      if (c.forged_first) {
        // 13 is the length of "redirect_uri=". The value runs to the next '&' and is
        // percent-encoded inside the authorization URL, so it must be decoded before it can be
        // fetched.
        size_t at = url.find("redirect_uri=");
        std::string cb = url.substr(at + 13, url.find('&', at) - at - 13);
        auto decoded = net::PercentDecode(cb, true);
        // Sent before the browser is played, so the receiver sees the forged error first. Sign-in
        // must still succeed, which it could not if this callback were allowed to decide.
        if (decoded) Ignore(GetPage(*decoded + "?error=access_denied&state=forged"));
      }
      auto page = PlayBrowser(url);
      return page ? Error() : page.error();
    };
    auto got = Authorize(Context(), req);
    if (c.want_error.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(got->resource, mcp_->URL()) << c.name;
      EXPECT_EQ(got->token_endpoint, as_->BaseURL() + "/token") << c.name;
      EXPECT_EQ(got->client_id.empty(), false) << c.name;
      if (!c.client_id.empty()) {
        EXPECT_EQ(got->client_id, c.client_id);
      }
      EXPECT_EQ(as_->LastAuthorizeQuery()["resource"], mcp_->URL()) << c.name;
      EXPECT_EQ(as_->LastAuthorizeQuery()["scope"], "mcp:tools") << c.name;
      // 32 bytes in base64url without padding take 43 characters (256 bits at 6 per character,
      // rounded up), which is also the shortest verifier PKCE permits.
      EXPECT_EQ(as_->LastTokenForm()["code_verifier"].size(), 43u) << c.name;
      // The token opens the server.
      ClientConfig cfg;
      cfg.token = got->token.AccessToken;
      Client client(mcp_->URL(), cfg);
      // The server passes each bearer token to IsValidAccessToken, so success here proves that the
      // token was really issued by the authorization server and that the client sends it.
      ASSERT_OK(client.Initialize(Context())) << c.name;
      EXPECT_EQ(mcp_->Requests().back().authorization, "Bearer " + got->token.AccessToken);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.want_error)) << c.name << ": " << got.error().Message();
      // The issuer case expects no more than the prefix "mcp: ", so it is picked out by its
      // metadata variant instead of by its text. Both kinds of mismatch must stop the flow before
      // the user is shown a page.
      if (c.want_error.find("metadata") != std::string::npos || c.md == FakeOAuthServer::Metadata::kOtherIssuer) {
        EXPECT_EQ(opened, 0) << c.name << ": nothing may reach the browser";
      }
    }
  }
}

// ---- The SDK's example server with its demo authorization server.

TEST(SDKExample, SignInAndCallWithTheBearer) {
  // This test does not use the fixture, so it sets the switch itself and clears it at the end.
  netguard::SetAllowPrivateForTesting(true);
  auto peer = testing::NodePeer::StartSDKOAuthExample();
  ASSERT_OK(peer);
  // Without a token the server must refuse; otherwise the success with the bearer further down
  // would prove nothing.
  Client anonymous((*peer)->URL());
  auto refused = anonymous.Initialize(Context());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrUnauthorized));

  AuthorizeRequest req;
  req.name = "sdk-example";
  req.endpoint = (*peer)->URL();
  // No client id is set in the request, so the sign-in also has to register a client with the demo
  // server.
  req.open_browser = [](const std::string& url) -> Error {
    auto page = PlayBrowser(url);
    return page ? Error() : page.error();
  };
  auto got = Authorize(Context(), req);
  ASSERT_OK(got) << (*peer)->LogTail();
  EXPECT_EQ(got->resource, (*peer)->URL());
  // The authorization server listens on a port of its own, so this address can have come only from
  // discovery, not from the endpoint.
  EXPECT_EQ(got->token_endpoint, "http://localhost:" + std::to_string((*peer)->auth_port()) + "/token");
  EXPECT_FALSE(got->client_id.empty());

  ClientConfig cfg;
  cfg.token = got->token.AccessToken;
  Client c((*peer)->URL(), cfg);
  ASSERT_OK(c.Initialize(Context()));
  auto greet = c.CallTool(Context(), "greet", R"({"name":"Kestiva"})");
  ASSERT_OK(greet);
  EXPECT_NE(greet->Text().find("Kestiva"), std::string::npos) << greet->Text();
  EXPECT_OK(c.Close(Context()));
  netguard::SetAllowPrivateForTesting(false);
}

}  // namespace
}  // namespace kestiva::mcp
