// The loopback-redirect sign-in.
//
// One sign-in owns one listener on 127.0.0.1 (a port the system picks), one
// "/callback" route and one result slot. The browser may call back more than
// once (a reload, a second tab), and any local process or web page can call
// the port too. The state is checked before anything else: a request that
// does not carry our state gets the mismatch page and changes nothing (it
// can neither end the sign-in, report an error for us nor spend a code), so
// the flow keeps waiting for the real browser. Among callbacks that carry
// the state the first outcome wins; later ones still get their page. When
// the sign-in ends, by result, time-out or the caller, the listener is
// closed, so a late browser cannot reach a finished flow.
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/html/entities.h"
#include "core/net/http_handler.h"
#include "core/net/http_server.h"
#include "core/oauth/internal.h"
#include "core/oauth/oauth.h"

namespace kestiva::oauth {

namespace {

// How long a finished sign-in lets a callback that is still answering
// finish its page before the listener's connections are cut.
constexpr Duration kStopGrace = std::chrono::seconds(2);

struct Flow {
  std::mutex mu;  // guards result, redirect_uri
  std::condition_variable cv;
  std::optional<Result<TokenResponse>> result;
  std::string redirect_uri;
  // Fixed before the listener starts.
  std::string state;
  std::string verifier;
  CodeExchanger exchange;

  void Deliver(Result<TokenResponse> r) {
    {
      std::lock_guard lock(mu);
      if (result) return;  // the first outcome wins
      result = std::move(r);
    }
    cv.notify_all();
  }
  std::string RedirectURI() {
    std::lock_guard lock(mu);
    return redirect_uri;
  }
};

void RespondHTML(net::ResponseWriter& w, const std::string& message) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.SetStatus(200);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Kestiva</title>"
      "<style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
      "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;background:#f8f9fa;color:#1f2937}"
      ".card{background:#fff;padding:2rem 3rem;border-radius:8px;box-shadow:0 4px 16px rgba(0,0,0,.08);"
      "text-align:center;max-width:28rem}h1{color:#4F46E5;margin-top:0}</style></head>"
      "<body><div class=\"card\"><h1>Kestiva</h1><p>" +
      message + "</p></div></body></html>\n";
  Ignore(w.Write(page));
  Ignore(w.Flush());
}

void HandleCallback(const std::shared_ptr<Flow>& flow, net::ServerRequest& r, net::ResponseWriter& w) {
  if (r.path != "/callback") {
    net::NotFound(r, w);
    return;
  }
  std::string state = r.query.Get("state");
  std::string error = r.query.Get("error");
  std::string code = r.query.Get("code");
  if (state != flow->state) {
    // Not our browser: whoever sent it must not decide the sign-in.
    Logf("oauth loopback: callback without this sign-in's state ignored");
    RespondHTML(w, "Authorization failed: state mismatch.<br>You can close this tab.");
    return;
  }
  if (!error.empty()) {
    RespondHTML(w, "Authorization denied: " + html::EscapeString(error) + ".<br>You can close this tab.");
    flow->Deliver(Fail(Error::New("oauth error: " + error)));
    return;
  }
  if (code.empty()) {
    RespondHTML(w, "Authorization failed: no code returned.<br>You can close this tab.");
    flow->Deliver(Fail(Error::New("no code in callback")));
    return;
  }
  // The browser's request context: the page keeps loading until the
  // exchange is over, and a browser that leaves ends the exchange.
  auto tokens = flow->exchange(r.ctx, code, flow->RedirectURI(), flow->verifier);
  if (!tokens) {
    RespondHTML(
        w, "Token exchange failed: " + html::EscapeString(tokens.error().Message()) + ".<br>You can close this tab.");
    flow->Deliver(Fail(tokens.error()));
    return;
  }
  RespondHTML(w, "Kestiva is authorized. You can close this tab.");
  flow->Deliver(std::move(tokens));
}

}  // namespace

Result<TokenResponse> RunLoopbackFlowWith(const Context& ctx, const std::string& login_hint,
                                          const std::function<Error()>& credential_check, const URLBuilder& build_url,
                                          const CodeExchanger& exchange, const BrowserOpener& open_browser) {
  if (Error e = credential_check()) return Fail(e);
  auto flow = std::make_shared<Flow>();
  flow->exchange = exchange;
  auto state = RandomState();
  if (!state) return Fail(Wrap("generate csrf state", state.error()));
  flow->state = *state;
  auto pkce = NewPKCEPair();
  if (!pkce) return Fail(Wrap("generate pkce", pkce.error()));
  flow->verifier = pkce->Verifier;

  net::HttpServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = 0;
  opts.max_body_bytes = 64 * 1024;  // a callback is a GET; nothing large belongs here
  opts.max_connections = 16;
  opts.log_prefix = "oauth loopback: ";
  auto server = net::HttpServer::Start(
      opts, [flow](net::ServerRequest& r, net::ResponseWriter& w) { HandleCallback(flow, r, w); });
  if (!server) return Fail(Wrap("loopback listen", server.error()));
  std::unique_ptr<net::HttpServer> listener = std::move(*server);
  struct StopOnReturn {
    net::HttpServer* s;
    ~StopOnReturn() { Ignore(s->Stop(kStopGrace)); }
  } stop_on_return{listener.get()};

  std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback";
  {
    std::lock_guard lock(flow->mu);
    flow->redirect_uri = redirect_uri;
  }

  Duration limit = CurrentSettings().sign_in_timeout;
  auto [wait_ctx, cancel] = WithTimeout(ctx, limit);
  auto wake = wait_ctx.OnCancel([flow] {
    { std::lock_guard lock(flow->mu); }
    flow->cv.notify_all();
  });

  std::string url = build_url(redirect_uri, flow->state, pkce->Challenge, login_hint);
  if (Error e = open_browser(url)) {
    cancel();
    return Fail(Wrap("open browser", e));
  }

  std::unique_lock lock(flow->mu);
  flow->cv.wait(lock, [&] { return flow->result.has_value() || wait_ctx.Done(); });
  if (flow->result) {
    Result<TokenResponse> r = std::move(*flow->result);
    lock.unlock();
    cancel();
    return r;
  }
  lock.unlock();
  cancel();
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(Error::New("oauth flow timed out after " + FormatDuration(limit)));
}

Result<TokenResponse> RunLoopbackFlow(const Context& ctx, const std::string& login_hint,
                                      const BrowserOpener& open_browser) {
  auto check = [] {
    auto c = GoogleClientCredentials();
    return c ? Error() : c.error();
  };
  auto exchange = [](const Context& c, const std::string& code, const std::string& redirect_uri,
                     const std::string& verifier) { return ExchangeCode(c, code, redirect_uri, verifier); };
  return RunLoopbackFlowWith(ctx, login_hint, check, BuildAuthURL, exchange, open_browser);
}

Result<TokenResponse> RunMicrosoftLoopbackFlow(const Context& ctx, const std::string& login_hint,
                                               const BrowserOpener& open_browser) {
  auto check = [] {
    auto c = MicrosoftClientCredentials();
    return c ? Error() : c.error();
  };
  auto exchange = [](const Context& c, const std::string& code, const std::string& redirect_uri,
                     const std::string& verifier) { return ExchangeMicrosoftCode(c, code, verifier, redirect_uri); };
  return RunLoopbackFlowWith(ctx, login_hint, check, BuildMicrosoftAuthURL, exchange, open_browser);
}

Result<SignIn> SignInGoogle(const Context& ctx, const std::string& login_hint, const BrowserOpener& open_browser) {
  auto tokens = RunLoopbackFlow(ctx, login_hint, open_browser);
  if (!tokens) return Fail(tokens.error());
  auto address = GoogleMailboxAddress(ctx, tokens->AccessToken);
  if (!address) return Fail(Wrap("could not read the signed-in Google address", address.error()));
  return SignIn{std::move(*tokens), std::move(*address)};
}

Result<SignIn> SignInMicrosoft(const Context& ctx, const std::string& login_hint, const BrowserOpener& open_browser) {
  auto tokens = RunMicrosoftLoopbackFlow(ctx, login_hint, open_browser);
  if (!tokens) return Fail(tokens.error());
  auto address = MicrosoftMailboxAddress(ctx, tokens->AccessToken);
  if (!address) return Fail(Wrap("could not read the signed-in Microsoft mailbox address", address.error()));
  return SignIn{std::move(*tokens), std::move(*address)};
}

}  // namespace kestiva::oauth
