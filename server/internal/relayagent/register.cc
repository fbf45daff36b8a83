// The hub's identity at the relay: the shared registration with the
// ownership certificate kept beside it, the public hub URL and
// hub-info.json, and the reclaim that restores a registration the relay
// lost.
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

// The outcome comes back through ok, apart from the text, so an empty file (true and "") can be
// told from one that could not be opened (false and "").
std::string ReadAll(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  return *ok ? std::string((std::istreambuf_iterator<char>(f)), {}) : std::string();
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

// Turns the shared client's ErrNotAbsolute into this module's own error, so callers compare with
// ErrRelayNotAbsolute. Any other error passes through unchanged.
Result<RelayParts> SplitRelayURL(const std::string& url) {
  auto p = relaytunnel::SplitRelayURL(url);
  if (!p && Is(p.error(), relaytunnel::ErrNotAbsolute)) return Fail(ErrRelayNotAbsolute);
  return p;
}

// Reads only TunnelID and Token from cfg, which is why ReclaimHub can pass a Config with just
// those two set.
Result<net::Response> PostHub(const Context& ctx, const net::Client& client, const std::string& url,
                              const std::string& body, const Config& cfg) {
  return relaytunnel::PostAsIdentity(ctx, client, url, body, cfg.TunnelID, cfg.Token);
}

Result<std::pair<std::string, std::string>> EnsureHubRegistration(const std::string& relay_url,
                                                                  const std::string& creds_path,
                                                                  const std::string& env, Duration timeout,
                                                                  const std::string& ca_file) {
  auto reg = relaytunnel::EnsureRegistration(relay_url, creds_path, env, timeout, ca_file);
  if (!reg) return Fail(reg.error());
  const auto& id = reg->identity;
  // Only a registration marked fresh that came with a certificate touches the certificate file; an
  // identity reused from the credentials file leaves it as it is.
  if (reg->fresh && !reg->cert.empty()) {
    const std::string cert_path =
        std::filesystem::path(std::string(TrimSpace(creds_path))).parent_path().string() + "/relay-hub-cert.json";
    // A failed write is logged and not returned: the id and token work without the certificate,
    // and only a later reclaim needs it.
    if (Error e = SaveCert(cert_path, id.ID, id.Token, reg->cert)) {
      Logf("relayagent: store hub certificate: %s", e.Message().c_str());
    }
  }
  return std::make_pair(id.ID, id.Token);
}

std::string HubURL(const std::string& id, const std::string& relay_url) {
  return "https://" + Trimmed(id) + "." + RelayHost(relay_url);
}

Error WriteHubInfo(const std::string& data_dir, const std::string& id, const std::string& relay_url) {
  if (TrimSpace(data_dir).empty()) return Error::New("relayagent: data dir is empty");
  OrderedJson j;
  // Stored trimmed, the form HubURL puts into the host, so the two fields agree.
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
  // Only hubURL is required. A file without hubID still succeeds and returns an empty id, so
  // callers must be ready for that.
  if (url.empty()) return Fail(Error::New("relayagent: hub-info.json has no hubURL"));
  return std::make_pair(id, url);
}

HubLabel DefaultLabel(const std::string& app_version) {
  HubLabel l;
  l.Platform = "linux";
  const char* kind = std::getenv("KESTIVA_HUB_KIND");
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  std::string k = Trimmed(kind ? kind : "");
  if (k == "desktop-local" || k == "self-hosted") {
    l.Kind = k;
  } else {
    // Reached when KESTIVA_HUB_KIND is unset or is not one of the two known kinds. The kind then
    // follows from whether a relay id was handed in: KESTIVA_HUB_KIND=other with
    // KESTIVA_RELAY_ID=h1 gives "desktop-local", and without the id "self-hosted".
    const char* id = std::getenv("KESTIVA_RELAY_ID");
    l.Kind = TrimSpace(id ? id : "").empty() ? "self-hosted" : "desktop-local";
  }
  l.AppVersion = Trimmed(app_version);
  return l;
}

std::string TokenSHA256(const std::string& token) { return keys::Hex(keys::SHA256({token})); }

namespace {

// Reads the claims out of "rhc1.<payload>.<signature>", the payload being base64url JSON. The
// signature part must be present but is not read here.
bool CertBinding(const std::string& c, std::string& hub_id, std::string& digest) {
  if (!c.starts_with("rhc1.")) return false;
  std::string rest = c.substr(5);
  size_t dot = rest.find('.');
  // Exactly one dot may follow the prefix: "rhc1.a.b" passes this step, while "rhc1.a" and
  // "rhc1.a.b.c" are refused.
  if (dot == std::string::npos || rest.find('.', dot + 1) != std::string::npos) return false;
  auto payload = keys::DecodeBase64URL(rest.substr(0, dot));
  if (!payload) return false;
  auto j = ParseJSON(*payload);
  if (!j || !j->is_object()) return false;
  // A missing or non-string field becomes "", which the last line then refuses, so success means
  // both claims are filled in.
  hub_id = (*j)["hub_id"].is_string() ? (*j)["hub_id"].get<std::string>() : "";
  digest = (*j)["token_sha256"].is_string() ? (*j)["token_sha256"].get<std::string>() : "";
  return !hub_id.empty() && !digest.empty();
}

}  // namespace

bool CertMatches(const std::string& cert, const std::string& id, const std::string& token) {
  std::string hub_id, digest;
  if (id.empty() || token.empty() || !CertBinding(cert, hub_id, digest)) return false;
  // The digest is compared as text, so the same hash in upper-case hex does not match.
  return hub_id == id && digest == TokenSHA256(token);
}

// Every failure gives "": blank path, unreadable file, broken JSON, another hub's id, or a
// certificate for an older token. SaveCert relies on this to see that nothing usable is stored.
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
  // A blank path means storage is switched off, which counts as success.
  if (TrimSpace(path).empty()) return {};
  if (!CertMatches(cert, id, token)) return Error::New("certificate does not bind this hub id and token");
  // A stored certificate that still binds this id and token is kept, even when the new one
  // differs. Anything else in the file is overwritten.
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
  // The reclaim gets at most 30 seconds, and less if ctx ends sooner.
  auto [rctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  Config cfg;
  cfg.TunnelID = id;
  cfg.Token = token;
  auto resp = PostHub(rctx, RelayClient(ca_file), EndpointURL(*p, "/hub/reclaim", false),
                      DumpJSON(Json{{"cert", cert}}), cfg);
  cancel();
  if (!resp) return resp.error();
  if (resp->status == 200) return {};
  // These statuses are all reported as a relay that offers no reclaim. Others, such as 401 or 500,
  // become an error with the status and the shortened body.
  if (resp->status == 400 || resp->status == 404 || resp->status == 405 || resp->status == 503) return ErrNoReclaim;
  std::string body(CutUTF8(resp->body, 512));
  return Errorf("relay /hub/reclaim status %d: %s", resp->status, Trimmed(body).c_str());
}

}  // namespace kestiva::server::relayagent
