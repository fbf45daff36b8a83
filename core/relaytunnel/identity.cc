// Relay addresses, the token's two forms, redaction, the relay client, and
// the identity: its credentials file and the registration that makes one.
#include <filesystem>
#include <fstream>

#include "core/base/files.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/relaytunnel/relaytunnel.h"

namespace kestiva::relaytunnel {

const Error ErrNotAbsolute = Error::New("RelayURL must be absolute (scheme + host)");

namespace {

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
  std::string url(TrimSpace(url_in));
  size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return Fail(ErrNotAbsolute);
  RelayParts p;
  p.scheme = ToLowerASCII(url.substr(0, sep));
  for (char c : p.scheme) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return Fail(ErrNotAbsolute);
    }
  }
  std::string rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  size_t end = rest.find_first_of("/?");
  p.host = rest.substr(0, end);
  if (size_t at = p.host.rfind('@'); at != std::string::npos) p.host = p.host.substr(at + 1);
  if (p.host.empty()) return Fail(ErrNotAbsolute);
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

std::string QueryEscape(std::string_view s) { return net::PercentEncode(s, true); }

void RelayAuth::Apply(net::Request& req) const {
  if (token_.empty()) return;
  if (!legacy_.load()) {
    req.headers.Set("Authorization", "Bearer " + token_);
    return;
  }
  // The tunnel URLs carry "id" (and an answer's "rid"); "token" sorts after them.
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

Result<net::Response> PostAsIdentity(const Context& ctx, const net::Client& client, const std::string& url,
                                     const std::string& body, const std::string& id, const std::string& token,
                                     Duration timeout) {
  net::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("X-Hub-Id", id);
  if (timeout > Duration::zero()) req.timeout = timeout;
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

std::string RelayHost(std::string_view address) {
  std::string t(TrimSpace(address));
  if (t.empty()) return "";
  if (auto p = SplitRelayURL(t)) return p->host;
  if (size_t sep = t.find("://"); sep != std::string::npos) t = t.substr(sep + 3);
  if (size_t cut = t.find_first_of("/?"); cut != std::string::npos) t.resize(cut);
  return std::string(TrimSpace(t));
}

std::string NormalizeEnv(const std::string& env) {
  std::string e(TrimSpace(env));
  if (e == "dev" || e == "push") return e;
  return "prod";
}

bool ValidID(std::string_view id) {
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

std::optional<Identity> ReadIdentity(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  auto j = ParseJSON(std::string((std::istreambuf_iterator<char>(f)), {}));
  if (!j || !j->is_object()) return std::nullopt;
  auto field = [&](const char* k) { return (*j)[k].is_string() ? (*j)[k].get<std::string>() : std::string(); };
  Identity c{std::string(TrimSpace(field("id"))), std::string(TrimSpace(field("token"))), field("env")};
  // The id and the token end up in host names, URLs and headers.
  if (!ValidID(c.ID) || !ValidToken(c.Token)) return std::nullopt;
  return c;
}

Error WriteIdentity(const std::string& path, const Identity& c) {
  OrderedJson j;
  j["id"] = c.ID;
  j["token"] = c.Token;
  if (!c.Env.empty()) j["env"] = c.Env;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return Error::New(ec.message());
  }
  return WriteFileAtomic(path, DumpJSON(j), 0600);
}

namespace {

Result<Registration> Register(const std::string& relay_url, const std::string& env, Duration timeout,
                              const std::string& ca_file) {
  if (timeout <= Duration::zero()) timeout = std::chrono::seconds(15);
  std::string base(TrimSpace(relay_url));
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
  Registration r;
  r.identity.ID = std::string(TrimSpace(str("id")));
  r.identity.Token = std::string(TrimSpace(str("token")));
  r.cert = std::string(TrimSpace(str("cert")));
  r.fresh = true;
  if (r.identity.ID.empty() || r.identity.Token.empty()) {
    return Fail(Error::New("relay /hub/register returned an empty id or token"));
  }
  // The id becomes a host name and the token a header value: a relay, or
  // anyone in the middle of a plain-http relay URL, must not be able to
  // hand out something that changes what a URL or a request means.
  if (!ValidID(r.identity.ID) || !ValidToken(r.identity.Token)) {
    return Fail(Error::New("relay /hub/register returned an id or token of a form this hub does not accept"));
  }
  return r;
}

}  // namespace

Result<Registration> EnsureRegistration(const std::string& relay_url, const std::string& creds_path,
                                        const std::string& env, Duration timeout, const std::string& ca_file) {
  if (TrimSpace(relay_url).empty()) return Fail(Error::New("relay URL is empty"));
  const std::string path(TrimSpace(creds_path));
  if (path.empty()) return Fail(Error::New("relay creds path is empty"));
  const std::string want = NormalizeEnv(env);
  if (auto c = ReadIdentity(path); c && NormalizeEnv(c->Env) == want) return Registration{*c, "", false};
  auto reg = Register(relay_url, want, timeout, ca_file);
  if (!reg) return Fail(reg.error());
  reg->identity.Env = want;
  if (Error e = WriteIdentity(path, reg->identity)) return Fail(Wrap("persist relay hub creds", e));
  return reg;
}

void ReportTrigger::Fire() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    wake = wake_;
  }
  if (wake) wake();
}

void ReportTrigger::Bind(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

void TaskGroup::Start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

void TaskGroup::JoinAll() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) t.thread.join();
}

}  // namespace kestiva::relaytunnel
