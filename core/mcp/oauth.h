// OAuth for MCP servers: discovery of a server's protected-resource
// metadata (RFC 9728) and of its authorization server (RFC 8414, OpenID
// Connect discovery second), dynamic registration as a public client
// (RFC 7591), PKCE S256 (RFC 7636), the authorization URL with a resource
// indicator (RFC 8707), a loopback receiver for the redirect, and the code
// exchange and refresh at the token endpoint.
//
// The operations keep no state; the connector service strings them
// together and stores the outcome. Every request goes through the given
// HTTP client, or, when none is given, a guarded one with a 30 s limit per
// exchange (GuardedHTTPClient). Tokens, codes and secrets go only to https:
// addresses (CheckSecureURL); no redirect is followed.
//
// What a caller relies on: ErrNoRegistrationEndpoint when the server offers
// no registration; an OAuth error answer, from an endpoint or in the
// callback, is an Error whose payload is the OAuthError; a successful
// exchange or refresh always yields a non-empty access token, and a
// refresh without a new refresh token keeps the old one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/net/http_client.h"

namespace kestiva::mcp {

inline constexpr size_t kMaxDocumentBytes = 1024 * 1024;
inline constexpr Duration kOAuthExchangeTimeout = std::chrono::seconds(30);
// A token counts as expired this long before its stated end.
inline constexpr Duration kExpiryLeeway = std::chrono::seconds(60);

// "mcp: authorization server has no registration endpoint"
extern const Error ErrNoRegistrationEndpoint;
// The protected-resource document names a resource other than the server
// that was asked; no token may be obtained for it.
extern const Error ErrResourceMismatch;
// The authorization-server document names another issuer than the one it
// was fetched for.
extern const Error ErrIssuerMismatch;

struct OAuthToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  std::string Scope;
  TimePoint Expiry{};  // the zero time: the server gave no lifetime

  // False without an expiry; else true from 60 s before it.
  bool Expired(TimePoint now) const;
  // A non-empty access token that is not expired.
  bool Valid(TimePoint now) const;
};

// The stored form: {"access_token", "refresh_token", "token_type",
// "scope", "expiry"} with the expiry in RFC 3339 (fractional seconds when
// present; "0001-01-01T00:00:00Z" for none).
std::string EncodeToken(const OAuthToken& t);
Result<OAuthToken> DecodeToken(std::string_view json);

struct AuthServerMetadata {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string RegistrationEndpoint;
  std::vector<std::string> ScopesSupported;
};

struct ProtectedResourceMetadata {
  std::string Resource;
  std::vector<std::string> AuthorizationServers;
  std::vector<std::string> ScopesSupported;
};

// An OAuth error answer; the payload of the Error it is returned as.
struct OAuthError {
  std::string Code;
  std::string Description;
  // "mcp: oauth error %q: %s", or "mcp: oauth error %q" without a
  // description.
  std::string Text() const;
  Error AsError() const;
};

// Tries the path-based and the root well-known documents of the endpoint,
// then the resource_metadata of its 401 challenge; the first document that
// names an authorization server wins. A document without "resource" gets
// the endpoint; one whose resource is not the endpoint (or a path above it
// on the same origin) fails with ErrResourceMismatch.
Result<ProtectedResourceMetadata> DiscoverProtectedResource(const Context& ctx, const net::Client* http,
                                                            const std::string& endpoint);
// Tries the RFC 8414 and OpenID documents of the issuer (path appended,
// then path-inserted forms when the issuer has a path); the first with a
// token endpoint and an "issuer" exactly equal to the given issuer wins.
// When none wins: ErrIssuerMismatch when a document named another issuer,
// else the last candidate's error.
Result<AuthServerMetadata> DiscoverAuthServer(const Context& ctx, const net::Client* http, const std::string& issuer);

struct ClientRegistration {
  std::string client_id;
  std::string client_secret;  // may be empty
};
Result<ClientRegistration> RegisterClient(const Context& ctx, const net::Client* http, const std::string& redirect_uri,
                                          const std::string& client_name, const AuthServerMetadata& md);

struct PKCE {
  std::string verifier;   // 43 characters
  std::string challenge;  // 43 characters, S256 of the verifier
};
Result<PKCE> GeneratePKCE();
// 43 characters of base64url.
Result<std::string> RandomState();

std::string AuthorizeURL(const std::string& client_id, const std::string& redirect_uri, const std::string& resource,
                         const std::vector<std::string>& scopes, const AuthServerMetadata& md,
                         const std::string& state, const std::string& code_challenge);

Result<OAuthToken> ExchangeCode(const Context& ctx, const net::Client* http, const std::string& client_id,
                                const std::string& client_secret, const std::string& code,
                                const AuthServerMetadata& md, const std::string& verifier,
                                const std::string& redirect_uri, const std::string& resource, TimePoint now);
Result<OAuthToken> RefreshToken(const Context& ctx, const net::Client* http, const std::string& client_id,
                                const std::string& client_secret, const std::string& refresh_token,
                                const AuthServerMetadata& md, const std::string& resource, TimePoint now);

// The resource_metadata value of a WWW-Authenticate header, or "".
std::string AuthServerFromChallenge(std::string_view header);

struct CallbackResult {
  std::string Code;
  std::string State;
  Error Err;
};

// The loopback receiver of the authorization redirect: 127.0.0.1 on a
// port of the system's choosing, path "/callback". Only a callback that
// carries the expected state decides the flow (with its code, or with the
// error it reports); any other gets the failure page and changes nothing,
// so no other local process or web page can end the sign-in.
class CallbackServer {
 public:
  static Result<std::unique_ptr<CallbackServer>> Start(const std::string& expected_state);
  ~CallbackServer();

  const std::string& RedirectURI() const { return redirect_uri_; }
  // Waits for the deciding callback until ctx ends.
  std::optional<CallbackResult> Wait(const Context& ctx);
  Error Shutdown(Duration grace);

  struct Impl;

 private:
  CallbackServer() = default;
  std::string redirect_uri_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestiva::mcp
