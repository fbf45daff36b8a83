// A loopback OAuth 2.0 and identity server for tests: Google's
// authorisation and token endpoints and Gmail profile, the Microsoft
// identity platform's authorize and token endpoints and Graph's /me, all on
// one of our own HTTP servers on 127.0.0.1.
//
// It behaves like the real services where a client can get them wrong: the
// authorisation step remembers the PKCE challenge and the redirect URI, the
// code is single-use and its exchange checks the verifier (S256) and the
// redirect URI; every refresh rotates the refresh token (when rotation is
// on) and the old one stops working; a revoked or unknown refresh token
// answers 400 "invalid_grant" (with an AADSTS code on the Microsoft side).
// Tests script further failures (FailNextToken) and count what reached the
// token endpoint.
//
// It also plays an MCP server's authorization server (RFC 8414 metadata,
// dynamic client registration, "/authorize" and "/token" with resource
// indicators): a code and the tokens it yields are bound to the resource
// asked for, a token request naming another resource is refused, and a
// refresh token used again after it was rotated out revokes the whole grant,
// as a careful server does when it sees a token replayed.
//
// The browser. PlayBrowser fetches the authorisation URL from this server,
// which answers with a redirect to the client's loopback redirect URI, and
// follows it the way a browser would, returning the callback page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::net {
class HttpServer;
}

namespace kestiva::testing {

// Plays the browser for any authorization URL on loopback: one GET that
// must answer with a redirect, then the redirect's target (the client's
// callback), whose page is returned. For authorization servers that approve
// at once (this fake, the MCP peers' demo servers).
Result<std::string> PlayBrowserAt(const std::string& auth_url);

class FakeOAuthServer {
 public:
  // What the authorisation endpoint does with the next sign-in.
  enum class Consent {
    kApprove,        // redirect with a code and the client's state
    kDeny,           // redirect with error=access_denied and the state
    kWrongState,     // redirect with a code and a state that is not the client's
    kNoCode,         // redirect with the state only
    kWrongStateDeny  // redirect with error=access_denied and a wrong state
  };

  // `host` is where it listens: 127.0.0.1, or a stand-in for a server on
  // the internet (127.0.0.2).
  static Result<std::unique_ptr<FakeOAuthServer>> Start(std::string host = "127.0.0.1");
  ~FakeOAuthServer();

  std::string BaseURL() const;  // "http://<host>:port"
  std::string GoogleAuthURL() const { return BaseURL() + "/o/oauth2/v2/auth"; }
  std::string GoogleTokenURL() const { return BaseURL() + "/token"; }
  std::string GoogleProfileURL() const { return BaseURL() + "/gmail/v1/users/me/profile"; }
  std::string MicrosoftAuthURL() const { return BaseURL() + "/common/oauth2/v2.0/authorize"; }
  std::string MicrosoftTokenURL() const { return BaseURL() + "/common/oauth2/v2.0/token"; }
  std::string GraphMeURL() const { return BaseURL() + "/v1.0/me"; }

  // ---- Scenario.
  void SetConsent(Consent c);
  // The signed-in identity: the Gmail profile's address, and Graph's "mail"
  // and "userPrincipalName" (nullopt: JSON null).
  void SetGoogleAddress(std::string address);
  void SetGraphIdentity(std::optional<std::string> mail, std::optional<std::string> upn);
  // Status of the identity endpoints (200 unless set).
  void SetIdentityStatus(int status);
  // Lifetime reported by the token endpoint.
  void SetExpiresIn(int64_t seconds);
  // Whether refreshes hand out a new refresh token (default: yes).
  void SetRotateRefreshTokens(bool rotate);
  // Answers the next token request (either grant) with this error body
  // instead of doing it. Queued: several calls fail several requests.
  void FailNextToken(int status, std::string error, std::string description);
  // Every token request waits this long before answering (real time), so
  // concurrent callers overlap.
  void SetTokenDelay(Duration d);
  // While held, token requests wait inside the server until released, so a
  // test can line concurrent callers up behind one request.
  void HoldTokenRequests();
  void ReleaseTokenRequests();
  // Issues a refresh token directly, as if a sign-in had happened, with the
  // access token that goes with it.
  std::string IssueRefreshToken(const std::string& client_id);
  // Makes a refresh token unusable ("invalid_grant").
  void Revoke(const std::string& refresh_token);

  // ---- The MCP authorization server.
  // The issuer named in the metadata: BaseURL() itself.
  std::string Issuer() const { return BaseURL(); }
  enum class Metadata {
    kGood,            // issuer, endpoints, registration, scopes
    kOtherIssuer,     // names another issuer than the one asked
    kNoIssuer,        // names no issuer at all
    kNoRegistration,  // offers no registration endpoint
  };
  void SetMetadata(Metadata m);
  // Codes and token requests must name this resource (empty: any).
  void SetExpectedResource(std::string resource);
  int Registrations() const;
  // Rotated-out refresh tokens that came back (each revoked its grant).
  int ReuseDetections() const;

  // ---- What reached the server.
  int TokenRequests() const;
  int RefreshRequests() const;
  // The form of the last token request, decoded.
  std::map<std::string, std::string> LastTokenForm() const;
  // The query of the last authorisation request, decoded.
  std::map<std::string, std::string> LastAuthorizeQuery() const;
  // Access tokens the server has issued and that are still current.
  bool IsValidAccessToken(const std::string& token) const;
  // The same question as a function for the mail fakes. It holds the
  // server's state, not the server, so a request the mail fake is still
  // serving after this server is gone gets an answer rather than freed memory.
  std::function<bool(const std::string&)> AccessTokenCheck() const;

  // Plays the browser for `auth_url`: asks this server, follows its redirect
  // to the loopback callback and returns the callback's page.
  Result<std::string> PlayBrowser(const std::string& auth_url);
  // PlayBrowser on a thread of its own, as the desktop's opener returns at
  // once while the browser goes on; the pages are kept for CallbackPages.
  Error OpenInBackground(const std::string& auth_url);
  // Pages that background browsers received, in order of arrival.
  std::vector<std::string> CallbackPages() const;
  // Waits for background browsers to finish.
  void JoinBrowsers();

  struct State;

 private:
  FakeOAuthServer() = default;
  std::string host_;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing
