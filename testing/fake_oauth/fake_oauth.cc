// The loopback OAuth and identity fake; see fake_oauth.h.
#include "testing/fake_oauth/fake_oauth.h"

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/base/random.h"
#include "core/net/http_client.h"
#include "core/net/http_handler.h"
#include "core/net/http_router.h"
#include "core/net/http_server.h"

namespace kestiva::testing {

namespace {

std::string Base64URL(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string S256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::map<std::string, std::string> FirstValues(const net::QueryValues& q) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : q.pairs()) out.emplace(k, v);
  return out;
}

void WriteJSON(net::ResponseWriter& w, int status, const nlohmann::json& body) {
  w.SetHeader("Content-Type", "application/json");
  w.SetStatus(status);
  Ignore(w.Write(body.dump()));
}

struct PendingCode {
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  bool microsoft = false;
  std::string resource;
};

struct FailedAnswer {
  int status;
  std::string error;
  std::string description;
};

}  // namespace

struct FakeOAuthServer::State {
  mutable std::mutex mu;  // guards everything below
  std::condition_variable released;
  bool hold = false;
  Consent consent = Consent::kApprove;
  std::string google_address = "user@gmail.com";
  std::optional<std::string> graph_mail = std::string("user@outlook.com");
  std::optional<std::string> graph_upn = std::string("user@outlook.com");
  int identity_status = 200;
  int64_t expires_in = 3599;
  bool rotate = true;
  std::deque<FailedAnswer> failures;
  Duration token_delay{0};
  std::map<std::string, PendingCode> codes;
  std::map<std::string, std::string> refresh_tokens;  // token -> client id, for live tokens only
  std::set<std::string> access_tokens;
  // The MCP authorization server.
  FakeOAuthServer::Metadata metadata = FakeOAuthServer::Metadata::kGood;
  std::string expected_resource;
  int registrations = 0;
  int reuse_detections = 0;
  std::map<std::string, int> family_of;        // refresh or access token -> grant family
  std::map<std::string, std::string> resource_of;  // refresh token -> resource
  std::set<std::string> rotated_out;           // refresh tokens replaced by a refresh
  int next_family = 1;
  int token_requests = 0;
  int refresh_requests = 0;
  std::map<std::string, std::string> last_token_form;
  std::map<std::string, std::string> last_authorize;

  std::vector<std::thread> browsers;
  std::vector<std::string> pages;

  // Issues an access token and, when wanted, a refresh token of grant
  // `family` (0: a new grant); mu held.
  nlohmann::json IssueLocked(const std::string& client_id, bool with_refresh, const std::string& scope,
                             int family = 0, const std::string& resource = "") {
    if (family == 0) family = next_family++;
    std::string access = "at-" + RandomHex(12);
    access_tokens.insert(access);
    family_of[access] = family;
    nlohmann::json j = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
    if (!scope.empty()) j["scope"] = scope;
    if (with_refresh) {
      std::string refresh = "rt-" + RandomHex(12);
      refresh_tokens[refresh] = client_id;
      family_of[refresh] = family;
      resource_of[refresh] = resource;
      j["refresh_token"] = refresh;
    }
    return j;
  }

  // Every token of one grant stops working; mu held.
  void RevokeFamilyLocked(int family) {
    for (auto it = refresh_tokens.begin(); it != refresh_tokens.end();) {
      it = family_of[it->first] == family ? refresh_tokens.erase(it) : std::next(it);
    }
    for (auto it = access_tokens.begin(); it != access_tokens.end();) {
      it = family_of[*it] == family ? access_tokens.erase(it) : std::next(it);
    }
  }
};

namespace {

void Authorize(const std::shared_ptr<FakeOAuthServer::State>& st, bool microsoft, net::ServerRequest& r,
               net::ResponseWriter& w) {
  auto q = FirstValues(r.query);
  FakeOAuthServer::Consent consent;
  {
    std::lock_guard lock(st->mu);
    st->last_authorize = q;
    consent = st->consent;
  }
  for (const char* key : {"client_id", "redirect_uri", "state", "code_challenge"}) {
    if (q[key].empty()) return net::WritePlainError(w, 400, std::string("missing ") + key);
  }
  if (q["response_type"] != "code" || q["code_challenge_method"] != "S256") {
    return net::WritePlainError(w, 400, "unsupported response_type or code_challenge_method");
  }
  std::vector<std::pair<std::string, std::string>> back;
  std::string state = q["state"];
  bool wrong_state =
      consent == FakeOAuthServer::Consent::kWrongState || consent == FakeOAuthServer::Consent::kWrongStateDeny;
  if (wrong_state) state = "forged-" + state;
  switch (consent) {
    case FakeOAuthServer::Consent::kApprove:
    case FakeOAuthServer::Consent::kWrongState: {
      std::string code = "code-" + RandomHex(12);
      std::lock_guard lock(st->mu);
      if (!st->expected_resource.empty() && q["resource"] != st->expected_resource) {
        return net::WritePlainError(w, 400, "invalid_target: resource " + q["resource"]);
      }
      st->codes[code] = PendingCode{q["client_id"], q["redirect_uri"], q["code_challenge"], microsoft, q["resource"]};
      back.emplace_back("code", code);
      break;
    }
    case FakeOAuthServer::Consent::kDeny:
    case FakeOAuthServer::Consent::kWrongStateDeny:
      back.emplace_back("error", "access_denied");
      break;
    case FakeOAuthServer::Consent::kNoCode:
      break;
  }
  back.emplace_back("state", state);
  std::string location = q["redirect_uri"] + "?";
  for (size_t i = 0; i < back.size(); ++i) {
    if (i) location += "&";
    location += back[i].first + "=" + back[i].second;  // values are URL-safe by construction
  }
  w.SetHeader("Location", location);
  w.SetStatus(302);
}

void Token(const std::shared_ptr<FakeOAuthServer::State>& st, bool microsoft, net::ServerRequest& r,
           net::ResponseWriter& w) {
  auto form = FirstValues(net::QueryValues::Parse(r.body));
  Duration delay;
  std::optional<FailedAnswer> failure;
  {
    std::lock_guard lock(st->mu);
    st->token_requests++;
    if (form["grant_type"] == "refresh_token") st->refresh_requests++;
    st->last_token_form = form;
    delay = st->token_delay;
    if (!st->failures.empty()) {
      failure = st->failures.front();
      st->failures.pop_front();
    }
  }
  if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
  {
    auto reg = r.ctx.OnCancel([st] {
      { std::lock_guard lock(st->mu); }
      st->released.notify_all();
    });
    std::unique_lock lock(st->mu);
    st->released.wait(lock, [&] { return !st->hold || r.ctx.Done(); });
  }
  if (failure) {
    return WriteJSON(w, failure->status, {{"error", failure->error}, {"error_description", failure->description}});
  }
  auto invalid_grant = [&](const std::string& google_text, const std::string& microsoft_text) {
    WriteJSON(w, 400, {{"error", "invalid_grant"}, {"error_description", microsoft ? microsoft_text : google_text}});
  };
  std::lock_guard lock(st->mu);
  const std::string& grant = form["grant_type"];
  if (form["client_id"].empty()) {
    return WriteJSON(w, 400, {{"error", "invalid_request"}, {"error_description", "client_id missing"}});
  }
  if (grant == "authorization_code") {
    auto it = st->codes.find(form["code"]);
    if (it == st->codes.end() || it->second.microsoft != microsoft) {
      return invalid_grant("Malformed auth code.", "AADSTS54005: OAuth2 Authorization code was already redeemed.");
    }
    PendingCode pc = it->second;
    st->codes.erase(it);  // single use, whatever follows
    if (pc.client_id != form["client_id"] || pc.redirect_uri != form["redirect_uri"]) {
      return invalid_grant("Bad Request", "AADSTS50148: The code_verifier does not match the redirect URI.");
    }
    if (form["code_verifier"].empty() || S256(form["code_verifier"]) != pc.challenge) {
      return invalid_grant("Invalid code verifier.",
                           "AADSTS501481: The Code_Verifier does not match the code_challenge.");
    }
    if (form["resource"] != pc.resource) {
      return WriteJSON(w, 400, {{"error", "invalid_target"}, {"error_description", "resource differs from the code's"}});
    }
    return WriteJSON(w, 200, st->IssueLocked(pc.client_id, true, microsoft ? form["scope"] : "", 0, pc.resource));
  }
  if (grant == "refresh_token") {
    if (st->rotated_out.count(form["refresh_token"])) {
      // A rotated-out token came back: someone holds a copy. The whole
      // grant goes.
      st->reuse_detections++;
      st->RevokeFamilyLocked(st->family_of[form["refresh_token"]]);
      return invalid_grant("Token has been expired or revoked.",
                           "AADSTS70008: The provided authorization code or refresh token has expired due to "
                           "inactivity.");
    }
    auto it = st->refresh_tokens.find(form["refresh_token"]);
    if (it != st->refresh_tokens.end() && form["resource"] != st->resource_of[it->first]) {
      return WriteJSON(w, 400, {{"error", "invalid_target"}, {"error_description", "resource differs from the grant's"}});
    }
    if (it == st->refresh_tokens.end() || it->second != form["client_id"]) {
      return invalid_grant("Token has been expired or revoked.",
                           "AADSTS70008: The provided authorization code or refresh token has expired due to "
                           "inactivity.");
    }
    std::string client = it->second;
    std::string old = it->first;
    int family = st->family_of[old];
    std::string resource = st->resource_of[old];
    if (st->rotate) {
      st->refresh_tokens.erase(it);
      st->rotated_out.insert(old);
    }
    return WriteJSON(w, 200, st->IssueLocked(client, st->rotate, microsoft ? form["scope"] : "", family, resource));
  }
  WriteJSON(w, 400, {{"error", "unsupported_grant_type"}, {"error_description", "grant_type " + grant}});
}

// The bearer token of a request, checked; answers 401 and returns false when
// it is not one the server issued.
bool Authorized(const std::shared_ptr<FakeOAuthServer::State>& st, net::ServerRequest& r, net::ResponseWriter& w,
                int* status) {
  std::string auth = r.headers.Get("Authorization");
  std::lock_guard lock(st->mu);
  *status = st->identity_status;
  if (auth.rfind("Bearer ", 0) != 0 || !st->access_tokens.count(auth.substr(7))) {
    WriteJSON(w, 401, {{"error", {{"code", "InvalidAuthenticationToken"}, {"message", "bad token"}}}});
    return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<FakeOAuthServer>> FakeOAuthServer::Start(std::string host) {
  std::unique_ptr<FakeOAuthServer> s(new FakeOAuthServer());
  s->host_ = std::move(host);
  s->state_ = std::make_shared<State>();
  auto st = s->state_;
  net::Router router;
  router.Handle("GET /o/oauth2/v2/auth",
                [st](net::ServerRequest& r, net::ResponseWriter& w) { Authorize(st, false, r, w); });
  router.Handle("GET /common/oauth2/v2.0/authorize",
                [st](net::ServerRequest& r, net::ResponseWriter& w) { Authorize(st, true, r, w); });
  router.Handle("POST /token", [st](net::ServerRequest& r, net::ResponseWriter& w) { Token(st, false, r, w); });
  router.Handle("GET /authorize", [st](net::ServerRequest& r, net::ResponseWriter& w) { Authorize(st, false, r, w); });
  router.Handle("GET /.well-known/oauth-authorization-server", [st](net::ServerRequest& r, net::ResponseWriter& w) {
    std::string base = "http://" + r.headers.Get("Host");
    nlohmann::json j = {{"issuer", base},
                        {"authorization_endpoint", base + "/authorize"},
                        {"token_endpoint", base + "/token"},
                        {"registration_endpoint", base + "/register"},
                        {"scopes_supported", {"mcp:tools"}},
                        {"response_types_supported", {"code"}},
                        {"code_challenge_methods_supported", {"S256"}}};
    std::lock_guard lock(st->mu);
    switch (st->metadata) {
      case Metadata::kGood:
        break;
      case Metadata::kOtherIssuer:
        j["issuer"] = "https://issuer.example";
        break;
      case Metadata::kNoIssuer:
        j.erase("issuer");
        break;
      case Metadata::kNoRegistration:
        j.erase("registration_endpoint");
        break;
    }
    WriteJSON(w, 200, j);
  });
  router.Handle("POST /register", [st](net::ServerRequest& r, net::ResponseWriter& w) {
    auto req = nlohmann::json::parse(r.body, nullptr, false);
    if (!req.is_object() || !req.contains("redirect_uris") || req.value("token_endpoint_auth_method", "") != "none") {
      return WriteJSON(w, 400, {{"error", "invalid_client_metadata"}});
    }
    std::lock_guard lock(st->mu);
    st->registrations++;
    std::string id = "dcr-" + RandomHex(8);
    WriteJSON(w, 201, {{"client_id", id}, {"redirect_uris", req["redirect_uris"]}, {"token_endpoint_auth_method", "none"}});
  });
  router.Handle("POST /common/oauth2/v2.0/token",
                [st](net::ServerRequest& r, net::ResponseWriter& w) { Token(st, true, r, w); });
  router.Handle("GET /gmail/v1/users/me/profile", [st](net::ServerRequest& r, net::ResponseWriter& w) {
    int status = 200;
    if (!Authorized(st, r, w, &status)) return;
    if (status != 200) return WriteJSON(w, status, {{"error", {{"code", status}, {"message", "scripted"}}}});
    std::lock_guard lock(st->mu);
    WriteJSON(w, 200, {{"emailAddress", st->google_address}, {"messagesTotal", 0}, {"historyId", "1"}});
  });
  router.Handle("GET /v1.0/me", [st](net::ServerRequest& r, net::ResponseWriter& w) {
    int status = 200;
    if (!Authorized(st, r, w, &status)) return;
    if (status != 200) return WriteJSON(w, status, {{"error", {{"code", "Scripted"}, {"message", "scripted"}}}});
    std::lock_guard lock(st->mu);
    nlohmann::json j = nlohmann::json::object();
    j["mail"] = st->graph_mail ? nlohmann::json(*st->graph_mail) : nlohmann::json(nullptr);
    j["userPrincipalName"] = st->graph_upn ? nlohmann::json(*st->graph_upn) : nlohmann::json(nullptr);
    WriteJSON(w, 200, j);
  });
  net::HttpServerOptions opts;
  opts.host = s->host_;
  opts.log_prefix = "fake oauth: ";
  auto server = net::HttpServer::Start(opts, router.AsHandler());
  if (!server) return Fail(Wrap("fake oauth: listen", server.error()));
  s->server_ = std::move(*server);
  return s;
}

FakeOAuthServer::~FakeOAuthServer() {
  JoinBrowsers();
  if (server_) Ignore(server_->Stop(std::chrono::seconds(1)));
}

std::string FakeOAuthServer::BaseURL() const { return "http://" + host_ + ":" + std::to_string(server_->port()); }

void FakeOAuthServer::SetConsent(Consent c) {
  std::lock_guard lock(state_->mu);
  state_->consent = c;
}
void FakeOAuthServer::SetGoogleAddress(std::string address) {
  std::lock_guard lock(state_->mu);
  state_->google_address = std::move(address);
}
void FakeOAuthServer::SetGraphIdentity(std::optional<std::string> mail, std::optional<std::string> upn) {
  std::lock_guard lock(state_->mu);
  state_->graph_mail = std::move(mail);
  state_->graph_upn = std::move(upn);
}
void FakeOAuthServer::SetIdentityStatus(int status) {
  std::lock_guard lock(state_->mu);
  state_->identity_status = status;
}
void FakeOAuthServer::SetExpiresIn(int64_t seconds) {
  std::lock_guard lock(state_->mu);
  state_->expires_in = seconds;
}
void FakeOAuthServer::SetRotateRefreshTokens(bool rotate) {
  std::lock_guard lock(state_->mu);
  state_->rotate = rotate;
}
void FakeOAuthServer::FailNextToken(int status, std::string error, std::string description) {
  std::lock_guard lock(state_->mu);
  state_->failures.push_back(FailedAnswer{status, std::move(error), std::move(description)});
}
void FakeOAuthServer::HoldTokenRequests() {
  std::lock_guard lock(state_->mu);
  state_->hold = true;
}
void FakeOAuthServer::ReleaseTokenRequests() {
  {
    std::lock_guard lock(state_->mu);
    state_->hold = false;
  }
  state_->released.notify_all();
}
void FakeOAuthServer::SetTokenDelay(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->token_delay = d;
}
std::string FakeOAuthServer::IssueRefreshToken(const std::string& client_id) {
  std::lock_guard lock(state_->mu);
  return state_->IssueLocked(client_id, true, "")["refresh_token"].get<std::string>();
}
void FakeOAuthServer::Revoke(const std::string& refresh_token) {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens.erase(refresh_token);
}
void FakeOAuthServer::SetMetadata(Metadata m) {
  std::lock_guard lock(state_->mu);
  state_->metadata = m;
}
void FakeOAuthServer::SetExpectedResource(std::string resource) {
  std::lock_guard lock(state_->mu);
  state_->expected_resource = std::move(resource);
}
int FakeOAuthServer::Registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}
int FakeOAuthServer::ReuseDetections() const {
  std::lock_guard lock(state_->mu);
  return state_->reuse_detections;
}
int FakeOAuthServer::TokenRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->token_requests;
}
int FakeOAuthServer::RefreshRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->refresh_requests;
}
std::map<std::string, std::string> FakeOAuthServer::LastTokenForm() const {
  std::lock_guard lock(state_->mu);
  return state_->last_token_form;
}
std::map<std::string, std::string> FakeOAuthServer::LastAuthorizeQuery() const {
  std::lock_guard lock(state_->mu);
  return state_->last_authorize;
}
bool FakeOAuthServer::IsValidAccessToken(const std::string& token) const { return AccessTokenCheck()(token); }

std::function<bool(const std::string&)> FakeOAuthServer::AccessTokenCheck() const {
  return [st = state_](const std::string& token) {
    std::lock_guard lock(st->mu);
    return st->access_tokens.count(token) > 0;
  };
}

Result<std::string> FakeOAuthServer::PlayBrowser(const std::string& auth_url) { return PlayBrowserAt(auth_url); }

Result<std::string> PlayBrowserAt(const std::string& auth_url) {
  net::ClientOptions opts;
  opts.control = nullptr;  // every peer here is on loopback
  opts.timeout = std::chrono::seconds(30);
  opts.redirect_policy = [](const net::Request&, const std::vector<std::string>&) { return net::ErrUseLastResponse; };
  net::Client client(opts);
  auto first = client.Get(Context(), auth_url);
  if (!first) return Fail(Wrap("browser: authorize", first.error()));
  if (first->status != 302)
    return Fail(Errorf("browser: authorize answered %d: %s", first->status, first->body.c_str()));
  std::string location = first->headers.Get("Location");
  auto page = client.Get(Context(), location);
  if (!page) return Fail(Wrap("browser: callback", page.error()));
  return page->body;
}

Error FakeOAuthServer::OpenInBackground(const std::string& auth_url) {
  std::lock_guard lock(state_->mu);
  state_->browsers.emplace_back([this, auth_url] {
    auto page = PlayBrowser(auth_url);
    std::lock_guard inner(state_->mu);
    state_->pages.push_back(page ? *page : "browser failed: " + page.error().Message());
  });
  return {};
}

std::vector<std::string> FakeOAuthServer::CallbackPages() const {
  std::lock_guard lock(state_->mu);
  return state_->pages;
}

void FakeOAuthServer::JoinBrowsers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    threads.swap(state_->browsers);
  }
  for (auto& t : threads) t.join();
}

}  // namespace kestiva::testing
