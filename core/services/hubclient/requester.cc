#include "core/services/hubclient/requester.h"

#include <mutex>
#include <optional>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/http_handler.h"
#include "core/services/hubclient/url.h"

namespace kestiva::services::hubclient {

namespace {

// A reused connection the hub had already closed shows as a reset at the
// first write or read.
bool StaleConnection(const Error& err) {
  const net::TransportError* t = net::FindTransportError(err);
  return t && t->kind == net::TransportErrorKind::kConnectionReset;
}

net::ClientOptions Options() {
  net::ClientOptions o = net::Transport();
  // The sync server is the user's own, often on loopback or the local
  // network.
  o.control = {};
  o.timeout = Duration::zero();  // each request carries its own limit
  return o;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return net::PercentEncode(s, false); }

HubRequester::HubRequester(std::shared_ptr<HubSession> session) : session_(std::move(session)), client_(Options()) {}

Result<std::string> HubRequester::Get(const Context& ctx, const std::string& path, const std::string& account) const {
  return Do(ctx, "GET", path, Extra{account}, "");
}

Result<std::string> HubRequester::Post(const Context& ctx, const std::string& path, const std::string& account,
                                       const std::string& json_body) const {
  return Do(ctx, "POST", path, Extra{account}, json_body);
}

Result<std::string> HubRequester::Put(const Context& ctx, const std::string& path, const std::string& account,
                                      const std::string& json_body) const {
  return Do(ctx, "PUT", path, Extra{account}, json_body);
}

Result<std::string> HubRequester::Delete(const Context& ctx, const std::string& path,
                                         const std::string& account) const {
  return Do(ctx, "DELETE", path, Extra{account}, "");
}

Result<std::string> HubRequester::Once(const Context& ctx, const std::string& method, const std::string& path,
                                       const std::string& header, const std::string& header_value,
                                       const std::string& json_body) const {
  return Do(ctx, method, path, Extra{"", header, header_value, false}, json_body);
}

Result<net::Response> HubRequester::Attempt(const Context& ctx, const std::string& method, const std::string& url,
                                            const Extra& extra, const std::string& body,
                                            std::string* used_token) const {
  const bool get = method == "GET" && extra.retry_stale;
  const std::shared_ptr<net::RoundTripper> transport = transport_ ? transport_ : session_->Transport();
  // Without the sealed channel a bearer token goes only to this computer.
  if (!transport && !IsLoopbackURL(url)) {
    return Fail(Error::New("hub request: refusing an unsealed request to " + URLAuthority(url, nullptr)));
  }
  const Duration waits[] = {std::chrono::milliseconds(150), std::chrono::milliseconds(400)};
  for (int attempt = 0;; ++attempt) {
    net::Request req;
    req.method = method;
    req.url = url;
    req.timeout = limit_ > Duration::zero() ? limit_ : method == "GET" ? kGetLimit : kPostLimit;
    // Read again for each try: a refresh by another caller may have
    // replaced it.
    std::string token = session_->Bearer();
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    *used_token = token;
    if (!extra.account.empty()) req.headers.Set("X-Kestiva-Account", extra.account);
    if (!extra.header.empty()) req.headers.Set(extra.header, extra.value);
    req.headers.Set("Accept", "application/json");
    if (method == "POST" || method == "PUT") {
      req.headers.Set("Content-Type", "application/json");
      req.body = body;
    }
    auto resp = transport ? transport->RoundTrip(ctx, std::move(req)) : client_.Do(ctx, std::move(req));
    if (resp || !get || attempt >= 2 || !StaleConnection(resp.error()) || ctx.Done()) return resp;
    if (!SleepFor(ctx, waits[attempt])) return resp;
  }
}

Result<net::Response> HubRequester::GetResponse(const Context& ctx, const std::string& path,
                                                const std::string& account) const {
  Extra extra;
  extra.account = account;
  return Exchange(ctx, "GET", path, extra, "");
}

Result<std::string> HubRequester::Do(const Context& ctx, const std::string& method, const std::string& path,
                                     const Extra& extra, const std::string& body) const {
  auto resp = Exchange(ctx, method, path, extra, body);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(StatusError(resp->status, resp->body, resp->headers.Get("Retry-After")));
  }
  return std::move(resp->body);
}

namespace {

constexpr size_t kSilenceWatchedBody = 64 * 1024;

// A request the hub took and does not answer (a frozen hub, a front that
// holds it): the session hears that the hub is not answering once it has
// waited kHubSilentAfter, long before the request's own limit, and hears
// of the answer when it comes. Ended once the request has its outcome.
class SilenceWatch {
 public:
  SilenceWatch(const Context& ctx, std::shared_ptr<HubSession> session) : state_(std::make_shared<State>()) {
    timer_ = ctx.clock().AfterFunc(kHubSilentAfter, [state = state_, session = std::move(session)] {
      std::lock_guard lk(state->mu);
      if (state->ended) return;
      session->SetReachable(UnreachableError(Error::New("the sync server has not answered for " +
                                                        FormatDuration(kHubSilentAfter))));
    });
  }
  ~SilenceWatch() { End(); }
  // From here on the outcome is the request's to record, never the watch's.
  void End() {
    {
      std::lock_guard lk(state_->mu);
      state_->ended = true;
    }
    if (timer_) timer_->Stop();
  }

 private:
  struct State {
    std::mutex mu;  // guards ended, and orders the watch's record before the request's
    bool ended = false;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<Timer> timer_;
};

}  // namespace

Result<net::Response> HubRequester::Exchange(const Context& ctx, const std::string& method, const std::string& path,
                                             const Extra& extra, const std::string& body) const {
  const std::string base = session_->BaseURL();
  if (base.empty()) return Fail(UnreachableError(Error::New("no sync server configured")));
  const std::string url = base + path;
  for (int round = 0;; ++round) {
    std::string used;
    // Only a request that carries little and is answered in a few words
    // is watched: a read of a page of mail may take long on a slow link
    // while the hub answers it, and routes given a longer limit answer
    // slowly by their nature (a search at the provider, an upload, the
    // assistant).
    std::optional<SilenceWatch> silence;
    if (limit_ == Duration::zero() && method != "GET" && body.size() <= kSilenceWatchedBody) {
      silence.emplace(ctx, session_);
    }
    auto resp = Attempt(ctx, method, url, extra, body, &used);
    if (silence) silence->End();
    if (!resp) {
      if (ctx.Done()) return Fail(resp.error());
      // A transport that already says why the hub is out of reach (the
      // sealed channel's trust errors) keeps its own sentence.
      Error err = FindPayload<Unreachable>(resp.error()) ? resp.error() : UnreachableError(resp.error());
      session_->SetReachable(err);
      return Fail(err);
    }
    session_->SetReachable({});
    if (resp->status == 401 && round == 0) {
      if (Error err = session_->Renew(ctx, used)) return Fail(StatusError(401, resp->body, ""));
      continue;
    }
    return resp;
  }
}

}  // namespace kestiva::services::hubclient
