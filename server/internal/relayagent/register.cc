// The hub's identity at the relay: self-registration and its credentials
// file, the public hub URL and hub-info.json, the ownership certificate and
// the reclaim that restores a registration the relay lost; and the helpers
// every relay request shares (URLs, authorisation, redaction, the client).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "server/internal/relayagent/internal.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::relayagent {

const Error ErrEmptyRelayURL = Error::New("relayagent: empty RelayURL");
const Error ErrEmptyTunnelID = Error::New("relayagent: empty TunnelID");
const Error ErrRelayNotAbsolute = Error::New("relayagent: RelayURL must be absolute (scheme + host)");
const Error ErrUnauthorized = Error::New("relayagent: relay refused the hub credentials (401)");
const Error ErrNoReclaim = Error::New("relay does not support hub reclaim");

namespace {

std::string ReadAll(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  return *ok ? std::string((std::istreambuf_iterator<char>(f)), {}) : std::string();
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

const char* Reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace

std::string StatusLine(int code) {
  std::string r = Reason(code);
  return std::to_string(code) + (r.empty() ? "" : " " + r);
}

Result<RelayParts> SplitRelayURL(const std::string& url_in) {
  std::string url = Trimmed(url_in);
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Fail(ErrRelayNotAbsolute);
  RelayParts p;
  p.scheme = ToLowerASCII(url.substr(0, sep));
  for (char c : p.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return Fail(ErrRelayNotAbsolute);
    }
  }
  std::string rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  size_t end = rest.find_first_of("/?");
  p.host = rest.substr(0, end);
  if (size_t at = p.host.rfind('@'); at != std::string::npos) p.host = p.host.substr(at + 1);
  if (p.host.empty()) return Fail(ErrRelayNotAbsolute);
  if (end != std::string::npos) {
    std::string tail = rest.substr(end);
    size_t q = tail.find('?');
    p.path = tail.substr(0, q);
    if (q != std::string::npos) p.query = tail.substr(q + 1);
  }
  while (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
  return p;
}

std::string EndpointURL(const RelayParts& p, const std::string& endpoint, bool keep_query) {
  std::string u = p.scheme + "://" + p.host + p.path + endpoint;
  if (keep_query && !p.query.empty()) u += "?" + p.query;
  return u;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void RelayAuth::Apply(net::Request& req) const {
  if (token_.empty()) return;
  if (!legacy_.load()) {
    req.headers.Set("Authorization", "Bearer " + token_);
    return;
  }
  // The tunnel URLs carry only "id"; "token" sorts after it.
  req.url += (req.url.find('?') == std::string::npos ? "?" : "&") + std::string("token=") + QueryEscape(token_);
}

bool RelayAuth::NoteUnauthorized() {
  if (token_.empty() || !allow_legacy_) return false;
  bool now = !legacy_.load();
  legacy_.store(now);
  return now;
}

net::Client RelayClient(const std::string& ca_file) {
  net::ClientOptions co;
  co.control = {};  // a relay the user chose, often on the same network
  co.timeout = Duration::zero();
  co.connect_timeout = std::chrono::seconds(15);
  co.tls_handshake_timeout = std::chrono::seconds(15);
  co.keep_alive = std::chrono::seconds(30);
  co.max_body_bytes = 1024 * 1024;
  co.ca_file = ca_file;
  co.max_idle_conns_per_host = 16;
  co.max_idle_conns = 32;
  return net::Client(co);
}

Result<net::Response> PostHub(const Context& ctx, const net::Client& client, const std::string& url,
                              const std::string& body, const Config& cfg) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + cfg.Token);
  req.headers.Set("X-Hub-Id", cfg.TunnelID);
  return client.Do(ctx, req);
}

std::string RedactSecrets(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    out += c;
    ++i;
    if (c != '?' && c != '&') continue;
    size_t name_len = 0;
    if (text.substr(i, 6) == "token=") name_len = 6;
    else if (text.substr(i, 2) == "t=") name_len = 2;
    if (name_len == 0) continue;
    out += text.substr(i, name_len);
    i += name_len;
    while (i < text.size() && text[i] != '&' && text[i] != '"' && text[i] != '\'' &&
           !std::isspace(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    out += "[redacted]";
  }
  return out;
}

namespace {

// A URL inside an error text loses its query: relay URLs may carry the
// token in older relays' form.
std::string StripURLQueries(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find("://", i);
    if (at == std::string::npos) {
      out += text.substr(i);
      break;
    }
    size_t end = at + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'' && text[end] != '?') {
      ++end;
    }
    out += text.substr(i, end - i);
    i = end;
    if (i < text.size() && text[i] == '?') {
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '"' &&
             text[i] != '\'') {
        ++i;
      }
      // A URL error's text goes on after the URL with ": cause".
      if (i > 0 && text[i - 1] == ':') out += ':';
    }
  }
  return out;
}

}  // namespace

Error RedactErr(const Error& err, const std::string& secret) {
  if (!err) return err;
  std::string text = RedactSecrets(StripURLQueries(err.Message()));
  if (!secret.empty()) {
    for (size_t at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "[redacted]");
  }
  if (text == err.Message()) return err;
  return Error::New(text);
}

std::string NormalizeEnv(const std::string& env) { return TrimSpace(env) == "dev" ? "dev" : "prod"; }

bool ValidHubID(std::string_view id) {
  if (id.empty() || id.size() > 63) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool ValidToken(std::string_view token) {
  if (token.empty() || token.size() > 4096) return false;
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::optional<HubCreds> ReadHubCreds(const std::string& path) {
  bool ok = false;
  std::string text = ReadAll(path, &ok);
  if (!ok) return std::nullopt;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  HubCreds c;
  c.ID = Trimmed(j->value("id", ""));
  c.Token = Trimmed(j->value("token", ""));
  c.Env = j->value("env", "");
  if (c.ID.empty() || c.Token.empty()) return std::nullopt;
  return c;
}

namespace {

Error WriteHubCreds(const std::string& path, const HubCreds& c) {
  OrderedJson j;
  j["id"] = c.ID;
  j["token"] = c.Token;
  if (!c.Env.empty()) j["env"] = c.Env;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  return WriteFileAtomic(path, DumpJSON(j), 0600);
}

struct Registered {
  HubCreds creds;
  std::string cert;
};

Result<Registered> RegisterHub(const std::string& relay_url, const std::string& env, Duration timeout,
                               const std::string& ca_file) {
  if (timeout <= Duration::zero()) timeout = std::chrono::seconds(15);
  std::string base = Trimmed(relay_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/hub/register";
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = DumpJSON(Json{{"env", NormalizeEnv(env)}});
  req.headers.Set("Content-Type", "application/json");
  req.timeout = timeout;
  auto resp = RelayClient(ca_file).Do(Context::Background(), req);
  if (!resp) return Fail(Wrap("POST " + RedactSecrets(StripURLQueries(url)), resp.error()));
  if (resp->status != 200) return Fail(Errorf("relay /hub/register returned %d", resp->status));
  auto j = ParseJSON(resp->body);
  if (!j || !j->is_object()) {
    return Fail(Wrap("decode /hub/register response", j ? Error::New("not a JSON object") : j.error()));
  }
  auto str = [&](const char* k) { return (*j)[k].is_string() ? (*j)[k].get<std::string>() : std::string(); };
  Registered r;
  r.creds.ID = Trimmed(str("id"));
  r.creds.Token = Trimmed(str("token"));
  r.creds.Env = str("env");
  r.cert = Trimmed(str("cert"));
  if (r.creds.ID.empty() || r.creds.Token.empty()) {
    return Fail(Error::New("relay /hub/register returned an empty id or token"));
  }
  // The id becomes a host name and the token a header value: a relay, or
  // anyone in the middle of a plain-http relay URL, must not be able to
  // hand out something that changes what the hub URL or a request means.
  if (!ValidHubID(r.creds.ID)) return Fail(Error::New("relay /hub/register returned an invalid hub id"));
  if (!ValidToken(r.creds.Token)) return Fail(Error::New("relay /hub/register returned an invalid token"));
  return r;
}

}  // namespace

Result<std::pair<std::string, std::string>> EnsureHubRegistration(const std::string& relay_url,
                                                                  const std::string& creds_path,
                                                                  const std::string& env, Duration timeout,
                                                                  const std::string& ca_file) {
  if (TrimSpace(relay_url).empty()) return Fail(Error::New("relayagent: relay URL is empty"));
  const std::string path = Trimmed(creds_path);
  if (path.empty()) return Fail(Error::New("relayagent: creds path is empty"));
  const std::string want = NormalizeEnv(env);
  if (auto c = ReadHubCreds(path); c && NormalizeEnv(c->Env) == want && ValidHubID(c->ID) && ValidToken(c->Token)) {
    return std::make_pair(c->ID, c->Token);
  }
  auto reg = RegisterHub(relay_url, want, timeout, ca_file);
  if (!reg) return Fail(reg.error());
  reg->creds.Env = want;
  if (Error e = WriteHubCreds(path, reg->creds)) return Fail(Wrap("persist relay hub creds", e));
  if (!reg->cert.empty()) {
    const std::string cert_path = std::filesystem::path(path).parent_path().string() + "/relay-hub-cert.json";
    if (Error e = SaveCert(cert_path, reg->creds.ID, reg->creds.Token, reg->cert)) {
      Logf("relayagent: store hub certificate: %s", e.Message().c_str());
    }
  }
  return std::make_pair(reg->creds.ID, reg->creds.Token);
}

std::string RelayHost(const std::string& relay_url) {
  std::string t = Trimmed(relay_url);
  if (t.empty()) return "";
  if (auto p = SplitRelayURL(t)) return p->host;
  if (size_t sep = t.find("://"); sep != std::string::npos) t = t.substr(sep + 3);
  if (size_t cut = t.find_first_of("/?"); cut != std::string::npos) t.resize(cut);
  return Trimmed(t);
}

std::string HubURL(const std::string& id, const std::string& relay_url) {
  return "https://" + Trimmed(id) + "." + RelayHost(relay_url);
}

Error WriteHubInfo(const std::string& data_dir, const std::string& id, const std::string& relay_url) {
  if (TrimSpace(data_dir).empty()) return Error::New("relayagent: data dir is empty");
  OrderedJson j;
  j["hubID"] = Trimmed(id);
  j["hubURL"] = HubURL(id, relay_url);
  return WriteFileAtomic(data_dir + "/hub-info.json", j.dump(2), 0600);
}

Result<std::pair<std::string, std::string>> ReadHubInfo(const std::string& data_dir) {
  if (TrimSpace(data_dir).empty()) return Fail(Error::New("relayagent: data dir is empty"));
  const std::string path = data_dir + "/hub-info.json";
  bool ok = false;
  std::string text = ReadAll(path, &ok);
  if (!ok) return Fail(Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("relayagent: hub-info.json is not an object"));
  std::string id = Trimmed(j->value("hubID", "")), url = Trimmed(j->value("hubURL", ""));
  if (url.empty()) return Fail(Error::New("relayagent: hub-info.json has no hubURL"));
  return std::make_pair(id, url);
}

HubLabel DefaultLabel(const std::string& app_version) {
  HubLabel l;
  l.Platform = "linux";
  const char* kind = std::getenv("KESTIVA_HUB_KIND");
  std::string k = Trimmed(kind ? kind : "");
  if (k == "desktop-local" || k == "self-hosted") {
    l.Kind = k;
  } else {
    const char* id = std::getenv("KESTIVA_RELAY_ID");
    l.Kind = TrimSpace(id ? id : "").empty() ? "self-hosted" : "desktop-local";
  }
  l.AppVersion = Trimmed(app_version);
  return l;
}

std::string TokenSHA256(const std::string& token) { return keys::Hex(keys::SHA256({token})); }

namespace {

bool CertBinding(const std::string& c, std::string& hub_id, std::string& digest) {
  if (!c.starts_with("rhc1.")) return false;
  std::string rest = c.substr(5);
  size_t dot = rest.find('.');
  if (dot == std::string::npos || rest.find('.', dot + 1) != std::string::npos) return false;
  auto payload = keys::DecodeBase64URL(rest.substr(0, dot));
  if (!payload) return false;
  auto j = ParseJSON(*payload);
  if (!j || !j->is_object()) return false;
  hub_id = (*j)["hub_id"].is_string() ? (*j)["hub_id"].get<std::string>() : "";
  digest = (*j)["token_sha256"].is_string() ? (*j)["token_sha256"].get<std::string>() : "";
  return !hub_id.empty() && !digest.empty();
}

}  // namespace

bool CertMatches(const std::string& cert, const std::string& id, const std::string& token) {
  std::string hub_id, digest;
  if (id.empty() || token.empty() || !CertBinding(cert, hub_id, digest)) return false;
  return hub_id == id && digest == TokenSHA256(token);
}

std::string ReadCert(const std::string& path, const std::string& id, const std::string& token) {
  if (TrimSpace(path).empty()) return "";
  bool ok = false;
  std::string text = ReadAll(path, &ok);
  if (!ok) return "";
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return "";
  std::string stored_id = j->value("id", ""), cert = j->value("cert", "");
  if (stored_id != id || !CertMatches(cert, id, token)) return "";
  return cert;
}

Error SaveCert(const std::string& path, const std::string& id, const std::string& token, const std::string& cert) {
  if (TrimSpace(path).empty()) return {};
  if (!CertMatches(cert, id, token)) return Error::New("certificate does not bind this hub id and token");
  if (!ReadCert(path, id, token).empty()) return {};
  OrderedJson j;
  j["id"] = id;
  j["cert"] = cert;
  return WriteFileAtomic(path, DumpJSON(j), 0600);
}

Error ReclaimHub(const Context& ctx, const std::string& cert, const std::string& relay_url, const std::string& id,
                 const std::string& token, const std::string& ca_file) {
  auto p = SplitRelayURL(relay_url);
  if (!p) return p.error();
  auto [rctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  Config cfg;
  cfg.TunnelID = id;
  cfg.Token = token;
  auto resp = PostHub(rctx, RelayClient(ca_file), EndpointURL(*p, "/hub/reclaim", false),
                      DumpJSON(Json{{"cert", cert}}), cfg);
  cancel();
  if (!resp) return resp.error();
  if (resp->status == 200) return {};
  if (resp->status == 400 || resp->status == 404 || resp->status == 405 || resp->status == 503) return ErrNoReclaim;
  std::string body(CutUTF8(resp->body, 512));
  return Errorf("relay /hub/reclaim status %d: %s", resp->status, Trimmed(body).c_str());
}

}  // namespace kestiva::server::relayagent
