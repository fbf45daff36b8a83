/*
 * Performs a complete sign-in in one blocking call, in which each step feeds later ones. The
 * receiver is started first because its redirect address goes into the registration, the
 * authorization URL and the code exchange. Discovery then supplies the metadata that those three
 * work from, and the first step that fails for good ends the call with its error.
 */
#include "core/mcp/flow.h"

#include "core/base/text.h"
#include "core/mcp/mcp.h"

namespace kestiva::mcp {

Result<Authorization> Authorize(const Context& ctx, const AuthorizeRequest& req) {
  Clock& clock = req.clock ? *req.clock : RealClock();
  std::string name(TrimSpace(req.name));
  std::string endpoint(TrimSpace(req.endpoint));
  if (name.empty() || endpoint.empty()) return Fail(Error::New("mcp: connect needs a name and an endpoint"));
  if (Error e = CheckSecureURL(endpoint, "endpoint")) return Fail(e);

  auto state = RandomState();
  if (!state) return Fail(state.error());
  auto receiver = CallbackServer::Start(*state);
  if (!receiver) return Fail(receiver.error());
  // Declared after the receiver and therefore destroyed before it, so the raw pointer is still
  // valid when Shutdown runs, whichever return is taken.
  struct ShutDown {
    CallbackServer* cs;
    ~ShutDown() { Ignore(cs->Shutdown(std::chrono::seconds(5))); }
  } shut{receiver->get()};
  const std::string& redirect_uri = (*receiver)->RedirectURI();

  std::string resource;
  std::vector<std::string> resource_scopes;
  AuthServerMetadata md;
  auto prm = DiscoverProtectedResource(ctx, req.http, endpoint);
  // A mismatch is final, while other discovery errors fall through to the older form below.
  // Falling back here would ignore metadata that names a different resource.
  if (!prm && Is(prm.error(), ErrResourceMismatch)) return Fail(prm.error());
  if (!prm || prm->AuthorizationServers.empty()) {
    // A server without resource metadata may be its own authorization
    // server (the older form of MCP authorization).
    auto own = DiscoverAuthServer(ctx, req.http, endpoint);
    if (!own) {
      // When resource metadata was read but lists no servers, the second lookup's error is the
      // cause. Otherwise the first failure is reported, as the fallback was only a second try.
      Error cause = prm ? own.error() : prm.error();
      return Fail(Wrap("mcp: could not discover the authorization server for " + Quote(name), cause));
    }
    md = *own;
    resource = endpoint;
  } else {
    // Only the first server listed is tried; there is no fallback to later entries.
    auto as = DiscoverAuthServer(ctx, req.http, prm->AuthorizationServers.front());
    if (!as) return Fail(as.error());
    md = *as;
    resource = prm->Resource;
    resource_scopes = prm->ScopesSupported;
  }

  Authorization out;
  out.client_id = std::string(TrimSpace(req.client_id));
  out.client_secret = std::string(TrimSpace(req.client_secret));
  if (out.client_id.empty()) {
    auto reg = RegisterClient(ctx, req.http, redirect_uri, kDefaultClientName, md);
    if (!reg) {
      if (Is(reg.error(), ErrNoRegistrationEndpoint)) {
        return Fail(Error::WithCause("mcp: " + Quote(name) +
                                         " needs a pre-registered OAuth client id — register an app with the server "
                                         "and enter its Client ID, then Connect again",
                                     ErrNoRegistrationEndpoint));
      }
      return Fail(reg.error());
    }
    out.client_id = reg->client_id;
    out.client_secret = reg->client_secret;
  }
  auto pkce = GeneratePKCE();
  if (!pkce) return Fail(pkce.error());
  // The scopes named by the resource win over those of the authorization server, which may serve
  // other resources too.
  const std::vector<std::string>& scopes = resource_scopes.empty() ? md.ScopesSupported : resource_scopes;
  // The browser gets only a web address that cannot be read as anything
  // else, and never one that would show the code in the clear.
  if (Error e = CheckSecureURL(md.AuthorizationEndpoint, "authorization address")) return Fail(e);
  std::string url = AuthorizeURL(out.client_id, redirect_uri, resource, scopes, md, *state, pkce->challenge);
  if (!req.open_browser) return Fail(Error::New("mcp: open browser: no browser"));
  if (Error e = req.open_browser(url)) return Fail(Wrap("mcp: open browser", e));

  auto [wctx, cancel] = WithTimeout(ctx, req.wait);
  auto got = (*receiver)->Wait(wctx);
  // Read before cancel(), since afterwards the context would report a cancellation even where the
  // time had run out.
  Error waited = wctx.Err();
  cancel();
  if (!got) return Fail(Wrap("mcp: waiting for authorization", waited ? waited : kErrCanceled));
  if (got->Err) return Fail(got->Err);

  // Uses ctx again, because wctx is cancelled by now. The verifier and redirect address must
  // belong to the same attempt as the challenge and address in the URL, or the server refuses the
  // code.
  auto token = ExchangeCode(ctx, req.http, out.client_id, out.client_secret, got->Code, md, pkce->verifier,
                            redirect_uri, resource, clock.Now());
  if (!token) return Fail(token.error());
  out.token = *token;
  out.resource = resource;
  out.token_endpoint = md.TokenEndpoint;
  return out;
}

}  // namespace kestiva::mcp
