#include "core/services/hubclient/requester.h"

#include "core/base/log.h"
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

Error UnreachableError(const Error& cause) {
  return Error::WithPayload(kErrHubUnreachable.Message(), Unreachable{cause.Message()}, kErrHubUnreachable);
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

Result<net::Response> HubRequester::Exchange(const Context& ctx, const std::string& method, const std::string& path,
                                             const Extra& extra, const std::string& body) const {
  const std::string base = session_->BaseURL();
  if (base.empty()) return Fail(UnreachableError(Error::New("no sync server configured")));
  const std::string url = base + path;
  for (int round = 0;; ++round) {
    std::string used;
    auto resp = Attempt(ctx, method, url, extra, body, &used);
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
