// The whole OAuth sign-in to one MCP server, strung together from the
// steps of oauth.h: state and loopback receiver, resource and
// authorization-server discovery, registration when no client id is given,
// PKCE, the browser, the wait for the callback and the code exchange. The
// connector service stores what it yields; the conformance client runs it
// as it is.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mcp/oauth.h"
#include "core/net/http_client.h"

namespace kestiva::mcp {

inline constexpr Duration kAuthorizationWait = std::chrono::seconds(180);

struct AuthorizeRequest {
  std::string name;  // the connector's name, for the messages
  std::string endpoint;
  // A pre-registered client; empty: register one.
  std::string client_id;
  std::string client_secret;
  // Hands the authorization URL to the user's browser.
  std::function<Error(const std::string& url)> open_browser;
  Duration wait = kAuthorizationWait;
  const net::Client* http = nullptr;
  Clock* clock = nullptr;  // default: the real clock
};

struct Authorization {
  OAuthToken token;
  std::string resource;
  std::string token_endpoint;
  std::string client_id;
  std::string client_secret;
};

// Errors beside those of the steps: "mcp: could not discover the
// authorization server for %q: %w", "mcp: %q needs a pre-registered OAuth
// client id — …" (wrapping ErrNoRegistrationEndpoint), "mcp: open browser:
// %w", "mcp: waiting for authorization: %w". The receiver is shut down on
// every way out.
Result<Authorization> Authorize(const Context& ctx, const AuthorizeRequest& req);

}  // namespace kestiva::mcp
