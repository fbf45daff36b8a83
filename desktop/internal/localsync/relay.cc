#include "desktop/internal/localsync/relay.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/net/http_client.h"
#include "desktop/internal/localsync/config.h"

namespace kestiva::localsync {

const Error ErrLeaveUnsupported =
    Error::New("relay does not support withdrawing mailbox claims yet (POST /hub/leave)");

namespace {

Duration OrDefault(Duration d) { return d > Duration::zero() ? d : std::chrono::seconds(15); }

std::string Base(const std::string& relay_url) {
  std::string u(TrimSpace(relay_url));
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

Result<net::Response> Post(const std::string& url, const net::Headers& headers, std::string body, Duration timeout) {
  static const net::Client client(net::Transport());
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  req.timeout = OrDefault(timeout);
  auto r = client.Do(Context::Background(), std::move(req));
  if (!r) return Fail(Errorf("POST %s: %s", url.c_str(), r.error().Message().c_str()));
  return r;
}

Result<HubCreds> registerHub(const std::string& relay_url, const std::string& env, Duration timeout) {
  const std::string url = Base(relay_url) + "/hub/register";
  auto r = Post(url, {}, nlohmann::json{{"env", normalizeRelayEnv(env)}}.dump(), timeout);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(Errorf("relay /hub/register returned %d", r->status));
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error::New("decode /hub/register response: invalid JSON"));
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  HubCreds c{std::string(TrimSpace(text("id"))), std::string(TrimSpace(text("token"))), text("env")};
  if (c.id.empty() || c.token.empty()) return Fail(Error::New("relay /hub/register returned an empty id or token"));
  if (!ValidRelayID(c.id) || !ValidRelayToken(c.token)) {
    return Fail(Error::New("relay /hub/register returned an id or token of a form this hub does not accept"));
  }
  return c;
}

}  // namespace

std::string normalizeRelayEnv(const std::string& env) {
  std::string e(TrimSpace(env));
  if (e == "dev" || e == "push") return e;
  return "prod";
}

bool ValidRelayID(const std::string& id) {
  if (id.empty() || id.size() > 63) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool ValidRelayToken(const std::string& token) {
  if (token.empty()) return false;
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

bool readHubCreds(const std::string& path, HubCreds* out) {
  auto text = ReadFileText(path);
  if (!text) return false;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto field = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  HubCreds c{std::string(TrimSpace(field("id"))), std::string(TrimSpace(field("token"))), field("env")};
  if (!ValidRelayID(c.id) || !ValidRelayToken(c.token)) return false;
  if (out) *out = c;
  return true;
}

Error writeHubCreds(const std::string& path, const HubCreds& creds) {
  nlohmann::ordered_json j;
  j["id"] = creds.id;
  j["token"] = creds.token;
  if (!creds.env.empty()) j["env"] = creds.env;
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::New(ec.message());
  }
  return WriteFileAtomic(path, j.dump(), 0600);
}

Result<HubRegistration> EnsureHubRegistration(const std::string& relay_url, const std::string& creds_path,
                                              const std::string& env, Duration timeout) {
  if (TrimSpace(relay_url).empty()) return Fail(Error::New("localsync: relay URL is empty"));
  const std::string path(TrimSpace(creds_path));
  if (path.empty()) return Fail(Error::New("localsync: creds path is empty"));
  const std::string want = normalizeRelayEnv(env);
  HubCreds stored;
  if (readHubCreds(path, &stored) && normalizeRelayEnv(stored.env) == want) return HubRegistration{stored.id, stored.token};
  auto fresh = registerHub(relay_url, want, timeout);
  if (!fresh) return Fail(fresh.error());
  if (Error err = writeHubCreds(path, HubCreds{fresh->id, fresh->token, want})) {
    return Fail(Wrap("persist relay hub creds", err));
  }
  return HubRegistration{fresh->id, fresh->token};
}

bool CachedHubRegistration(const std::string& creds_path, const std::string& env, HubRegistration* out) {
  HubCreds c;
  if (!readHubCreds(creds_path, &c) || normalizeRelayEnv(c.env) != normalizeRelayEnv(env)) return false;
  if (out) *out = HubRegistration{c.id, c.token};
  return true;
}

Result<bool> WithdrawHubMailboxes(const std::string& relay_url, const std::string& creds_path, Duration timeout) {
  HubCreds c;
  if (!readHubCreds(creds_path, &c)) return false;
  if (TrimSpace(relay_url).empty()) return Fail(Error::New("localsync: relay URL is empty"));
  net::Headers h;
  h.Set("X-Hub-Id", c.id);
  h.Set("Authorization", "Bearer " + c.token);
  auto r = Post(Base(relay_url) + "/hub/leave", h, "{}", timeout);
  if (!r) return Fail(r.error());
  if (r->status == 200 || r->status == 204) return true;
  if (r->status == 404 || r->status == 405) return Fail(ErrLeaveUnsupported);
  return Fail(Errorf("relay POST /hub/leave returned %d", r->status));
}

}  // namespace kestiva::localsync
