// The waiting list of the hosted hub: sign-ups from the product's website,
// with a hidden honeypot field, a per-address rate limit and an optional
// bot check.
#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {


bool LooksLikeEmail(std::string_view s) {
  if (s.size() < 3 || s.size() > 254) return false;
  if (s.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  const size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || at == s.size() - 1) return false;
  const std::string_view domain = s.substr(at + 1);
  const size_t dot = domain.find('.');
  return dot != std::string_view::npos && dot != 0;
}

void Server::betaCORS(const net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string origin = r.headers.Get("Origin");
  if (origin.empty() || !BetaOrigins.count(origin)) return;
  w.SetHeader("Access-Control-Allow-Origin", origin);
  w.SetHeader("Vary", "Origin");
  w.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type");
  w.SetHeader("Access-Control-Max-Age", "86400");
}

bool Server::allowBeta(const std::string& client) {
  const int64_t now = UnixMillis(clock->Now());
  if (store::SharedState* sh = shared()) {
    if (auto ok = sh->AllowHit("beta:" + client, 600'000, 8, now)) return *ok;
  }
  std::lock_guard lock(throttles_->mu);
  std::vector<int64_t>& hits = throttles_->beta_hits.Get(client);
  std::erase_if(hits, [&](int64_t t) { return now - t >= 600'000; });
  if (hits.size() >= 8) return false;
  hits.push_back(now);
  return true;
}

bool Server::verifyTurnstile(const std::string& token, const std::string& client) {
  if (TurnstileSecret.empty()) return true;
  if (token.empty()) return false;
  net::Request req;
  req.method = "POST";
  req.url = TurnstileVerifyURL;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = "secret=" + FormEscape(TurnstileSecret) + "&response=" + FormEscape(token) +
             "&remoteip=" + FormEscape(client);
  // The check has its own limit: a bot-check service that hangs must not
  // hold sign-ups open.
  req.timeout = TurnstileTimeout;
  static const net::Client guarded;
  auto resp = (TurnstileHTTP ? *TurnstileHTTP : guarded).Do(Context::Background(), req);
  if (!resp) {
    Logf("beta: bot check: %s", RedactURL(resp.error().Message()).c_str());
    return false;
  }
  auto j = ParseBoundedJSON(resp->body);
  if (!j || !j->is_object() || !j->contains("success") || !j->at("success").is_boolean()) return false;
  return j->at("success").get<bool>();
}

void Server::betaSignup(net::ServerRequest& r, net::ResponseWriter& w) {
  betaCORS(r, w);
  auto body = DecodeObject(r.body, 4096);
  std::string email, company, turnstile;
  if (!body || GetString(*body, "email", email) || GetString(*body, "company", company) ||
      GetString(*body, "turnstile", turnstile)) {
    return Plain(w, 400, "bad request");
  }
  if (!TrimSpace(company).empty()) return WriteJSON(w, 200, "{\"ok\":true}");
  email = ToLowerASCII(TrimSpace(email));
  if (!LooksLikeEmail(email)) return Plain(w, 400, "enter a valid email");
  const std::string client = SourceOf(r);
  if (!allowBeta(client)) {
    noteRefusal(client, 429, "(waiting-list sign-ups over 8 in ten minutes)");
    return Plain(w, 429, "too many requests, try again shortly");
  }
  if (!verifyTurnstile(turnstile, client)) return Plain(w, 403, "verification failed");
  auto added = Store->AddBetaSignup(email, client, r.headers.Get("User-Agent"), "website");
  if (!added) return StoreFailure(w, added.error());
  if (*added) {
    OrderedJson d;
    d["email"] = email;
    d["source"] = "website";
    Emit("beta_signup", "info", "", "someone requested early access", DumpJSON(d));
  }
  WriteJSON(w, 200, "{\"ok\":true}");
}

void Server::betaOptions(net::ServerRequest& r, net::ResponseWriter& w) {
  betaCORS(r, w);
  w.SetStatus(204);
}

}  // namespace kestiva::server::api
