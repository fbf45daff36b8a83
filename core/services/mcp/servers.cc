// The servers-and-connections half of the connector service: connecting
// (OAuth in the browser), adding local and API-key servers, moving and
// removing connectors, the list and the catalogue, the sealed secrets, the
// records for other devices and the grant copies at the sync server.
#include <openssl/evp.h>

#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/encryption/aes.h"
#include "core/mcp/flow.h"
#include "core/services/detached/detached.h"
#include "core/services/mcp/internal.h"
#include "core/services/mcp/mcp_service.h"
#include "core/services/mcp/pool.h"
#include "core/version/version.h"

namespace kestiva::services::mcp {

using ::kestiva::mcp::OAuthToken;

namespace {

// Positive ids, each once, in first-seen order.
std::vector<int64_t> PositiveOnce(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    // insert reports whether the id was new, so the set filters repeats while the vector keeps the
    // order: {3, 0, 3, -1, 2} becomes {3, 2}.
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, so 0x4f is written as "4f". The 32 bytes of a SHA-256 digest
    // make 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

// ---- Encodings of the sealed columns.

namespace internal {

const Error kErrNoService = Error::New("mcp: service is not available");

// Encodes the token as text and encrypts it. OpenToken undoes both steps in reverse order, so the
// two must change together.
Result<std::string> SealToken(const OAuthToken& t) {
  auto sealed = encryption::Encrypt(::kestiva::mcp::EncodeToken(t));
  if (!sealed) return Fail(Wrap("mcp: encrypt token", sealed.error()));
  return *sealed;
}

Result<OAuthToken> OpenToken(const std::string& token_enc) {
  // A blank column means that no token was stored. It yields an empty token and not an error, so a
  // row without a grant still loads.
  if (TrimSpace(token_enc).empty()) return OAuthToken{};
  auto plain = encryption::Decrypt(Trim(token_enc));
  if (!plain) return Fail(Wrap("mcp: decrypt token", plain.error()));
  auto t = ::kestiva::mcp::DecodeToken(*plain);
  if (!t) return Fail(Wrap("mcp: decode token", t.error()));
  return *t;
}

Result<std::string> EncodeEnv(const std::map<std::string, std::string>& env) {
  // No variables are stored as an empty text, not as a sealed "{}". DecodeEnv reads that blank
  // back as an empty map.
  if (env.empty()) return std::string();
  Json j = Json::object();
  for (const auto& [k, v] : env) j[k] = v;
  auto sealed = encryption::Encrypt(DumpJSON(j));
  if (!sealed) return Fail(Wrap("mcp: encrypt env", sealed.error()));
  return *sealed;
}

Result<std::map<std::string, std::string>> DecodeEnv(const std::string& env_enc) {
  std::map<std::string, std::string> out;
  if (TrimSpace(env_enc).empty()) return out;
  auto plain = encryption::Decrypt(Trim(env_enc));
  if (!plain) return Fail(Wrap("mcp: decrypt env", plain.error()));
  auto j = ParseJSON(*plain);
  // One malformed part fails the whole column: a partly filled environment is not returned,
  // because the server would then start with variables missing.
  if (!j || !j->is_object()) return Fail(Error::New("mcp: decode env: not a JSON object of texts"));
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it.value().is_string()) return Fail(Error::New("mcp: decode env: " + Quote(it.key()) + " is not a text"));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Unlike OpenToken this reports no failure: a secret that cannot be decrypted comes back as "",
// the same as one that was never stored.
std::string DecSecret(const std::string& enc) {
  if (TrimSpace(enc).empty()) return "";
  auto plain = encryption::Decrypt(Trim(enc));
  return plain ? *plain : "";
}

bool IsStdio(const db::MCPServerRow& row) { return EqualFoldASCII(TrimSpace(row.Transport), "stdio"); }

// The trimmed, non-blank tool names, and whether there are any. {" a ", "", "a"} gives {"a"} and
// true; a list of blanks only gives an empty set and false, just like no list at all.
std::pair<std::set<std::string>, bool> AllowedSet(const db::MCPServerRow& row) {
  std::set<std::string> set;
  for (const auto& t : row.AllowedTools) {
    std::string name = Trim(t);
    if (!name.empty()) set.insert(name);
  }
  // Read before the return statement moves the set away.
  bool has = !set.empty();
  return {std::move(set), has};
}

std::string CommandFingerprint(const db::MCPServerRow& row) {
  // Hashing a JSON array keeps the borders between arguments: the command run with {"a b"} becomes
  // ["run","a b"], and with {"a","b"} it becomes ["run","a","b"], so the two get different
  // fingerprints. Only the command is trimmed; arguments count exactly as stored, in their order.
  Json j = Json::array({Trim(row.Command)});
  for (const auto& a : row.Args) j.push_back(a);
  return Sha256Hex(DumpJSON(j));
}

}  // namespace internal

using namespace internal;

// ---- The device's own token store.

class DeviceGrants final : public GrantStore {
 public:
  // svc is kept as a plain pointer. The service creates this store in its constructor and passes
  // itself, so the store must not be used after the service is gone.
  explicit DeviceGrants(MCPService* svc) : svc_(svc) {}
  Result<Grant> Load(int64_t, const db::MCPServerRow& row) override {
    // A token that cannot be opened fails the load, while an unreadable client secret only turns
    // into an empty one through DecSecret.
    auto t = OpenToken(row.TokenEnc);
    if (!t) return Fail(t.error());
    return Grant{*t, DecSecret(row.ClientSecretEnc)};
  }
  Error Save(int64_t group_id, const std::string& name, const OAuthToken& token) override {
    auto enc = SealToken(token);
    if (!enc) return enc.error();
    // The local row is written first and decides the result. The copy for the sync server follows
    // only after that succeeds, and its outcome is not reported to the caller.
    if (Error e = db::SetMCPServerToken(*svc_->DB, group_id, name, *enc)) return e;
    svc_->uploadGrant(group_id, name, token);
    return {};
  }

 private:
  MCPService* svc_;
};

// ---- Records and grants.

std::string GrantSecretName(const std::string& group_uuid, const std::string& name) {
  // uploadGrant and deleteGrant both build their key here, so the copy written by one is the copy
  // removed by the other. Group uuid "u1" and name "files" give "mcp.token.u1.files".
  return "mcp.token." + group_uuid + "." + name;
}

// The settings of a connector as other devices receive them. The sealed columns (token, client
// secret, environment) are left out, so a new field that holds a secret must not be added here.
// RowFromPayload reads the same keys back.
std::string ConfigPayload(const db::MCPServerRow& row) {
  OrderedJson j;
  j["name"] = Trim(row.Name);
  j["endpoint"] = row.Endpoint;
  j["resource"] = row.Resource;
  j["token_endpoint"] = row.TokenEndpoint;
  j["client_id"] = row.ClientID;
  j["auth_type"] = row.AuthType;
  // An empty list is written as null, which RowFromPayload treats like a missing key, so it comes
  // back as an empty list.
  j["allowed_tools"] = row.AllowedTools.empty() ? OrderedJson(nullptr) : OrderedJson(row.AllowedTools);
  j["transport"] = row.Transport;
  j["command"] = row.Command;
  j["args"] = row.Args.empty() ? OrderedJson(nullptr) : OrderedJson(row.Args);
  j["enabled"] = row.Enabled;
  return DumpJSON(j);
}

// The reverse of ConfigPayload. Missing and null keys leave the row's defaults in place, so a
// record lacking some fields still loads, but a text or list of the wrong type rejects the whole
// record. GroupID is not part of the payload and has to be set by the caller.
Result<db::MCPServerRow> RowFromPayload(const std::string& payload) {
  auto j = ParseJSON(payload);
  if (!j || !j->is_object()) return Fail(Error::New("mcp: the connector record is not a JSON object"));
  db::MCPServerRow row;
  auto text = [&](const char* key, std::string& out) -> Error {
    if (!j->contains(key) || (*j)[key].is_null()) return {};
    if (!(*j)[key].is_string()) return Error::New(std::string("mcp: the connector record's ") + key + " is not a text");
    out = (*j)[key].get<std::string>();
    return {};
  };
  auto list = [&](const char* key, std::vector<std::string>& out) -> Error {
    if (!j->contains(key) || (*j)[key].is_null()) return {};
    if (!(*j)[key].is_array()) return Error::New(std::string("mcp: the connector record's ") + key + " is not a list");
    for (const auto& v : (*j)[key]) {
      if (!v.is_string()) return Error::New(std::string("mcp: the connector record's ") + key + " holds a non-text");
      out.push_back(v.get<std::string>());
    }
    return {};
  };
  // Pairs each key with the row field it fills, so a new text setting needs one entry here and one
  // line in ConfigPayload. The first wrong type ends the loop.
  for (auto [key, field] : std::vector<std::pair<const char*, std::string*>>{{"name", &row.Name},
                                                                              {"endpoint", &row.Endpoint},
                                                                              {"resource", &row.Resource},
                                                                              {"token_endpoint", &row.TokenEndpoint},
                                                                              {"client_id", &row.ClientID},
                                                                              {"auth_type", &row.AuthType},
                                                                              {"transport", &row.Transport},
                                                                              {"command", &row.Command}}) {
    if (Error e = text(key, *field)) return Fail(e);
  }
  if (Error e = list("allowed_tools", row.AllowedTools)) return Fail(e);
  if (Error e = list("args", row.Args)) return Fail(e);
  // More lenient than the texts and lists: a value that is not a boolean is ignored and the
  // default stays.
  if (j->contains("enabled") && (*j)["enabled"].is_boolean()) row.Enabled = (*j)["enabled"].get<bool>();
  return row;
}

// Queues one connector's settings, or its removal, for the other devices. It returns nothing: when
// sync is off, the group does not take part or has no uuid, the change simply stays local. For a
// removal only row.Name is used, so callers pass a row with nothing else filled in.
void MCPService::recordChange(int64_t group_id, bool deleted, const db::MCPServerRow& row) {
  std::string name = Trim(row.Name);
  if (!Metasync || !DB || name.empty()) return;
  if (!Metasync->SyncEnabled() || !Metasync->GroupConfigSyncs(group_id)) return;
  auto uuid = Metasync->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return;
  // The key joins group and connector, as in "u1|files". It uses the uuid and not group_id, so the
  // record does not depend on this database's row numbers.
  Metasync->EnqueueChange(kRecordNamespace, *uuid + "|" + name, deleted ? "" : ConfigPayload(row), deleted);
}

Error MCPService::BackfillSync() {
  if (!Metasync || !DB) return {};
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    // Only the marker is checked here; recordChange still applies its own conditions to each row,
    // so a marked group may queue nothing.
    if (!Metasync->GroupMarkerOn(g.ID)) continue;
    auto rows = db::ListMCPServers(*DB, g.ID);
    // A failed read stops the run. Rows of the groups before it are already queued and stay so.
    if (!rows) return rows.error();
    for (const auto& row : *rows) recordChange(g.ID, false, row);
  }
  return {};
}

// Sends a copy of the grant to the sync server when sync is on and the group is marked as a cloud
// group. It returns at once and reports no failure to the caller, since the grant is already
// stored locally when Connect or DeviceGrants::Save calls it.
void MCPService::uploadGrant(int64_t group_id, const std::string& name, const OAuthToken& token) {
  if (!CrossDevice || !DB || !Metasync || !Metasync->SyncEnabled()) return;
  auto uuid = Metasync->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return;
  auto cloud = db::GetUserSetting(*DB, "cloud_group", *uuid);
  // An unreadable setting counts like one that is off: without a clear "1" the grant stays on this
  // device.
  if (!cloud || cloud->value != "1") return;
  std::string secret = ::kestiva::mcp::EncodeToken(token);
  // The job may run after this call has returned, so it takes its own key and secret and does not
  // capture the service or the arguments.
  GoDetached("global", "mcp-grant-upload", [hub = CrossDevice, key = GrantSecretName(*uuid, name),
                                            secret](const Context&) {
    if (Error e = hub->Upload(key, secret)) Logf("mcp: copy of a connector grant to the sync server: %s", e.Message().c_str());
  });
}

// Does not look at the cloud_group setting, so a copy uploaded while it was "1" is still removed
// after it has changed.
void MCPService::deleteGrant(int64_t group_id, const std::string& name) {
  if (!CrossDevice || !DB || !Metasync || !Metasync->SyncEnabled()) return;
  auto uuid = Metasync->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return;
  CrossDevice->DeleteBestEffort(GrantSecretName(*uuid, name));
}

// A local command is trusted on this device only for the command line the
// user saw: the approval names its fingerprint.
namespace {
std::string ApprovalKey(int64_t group_id, const std::string& name) {
  // One approval per group and connector, for example "mcp.approved_command.7.files". Callers pass
  // the trimmed name; another spelling would miss the stored approval.
  return "mcp.approved_command." + std::to_string(group_id) + "." + name;
}
}  // namespace

// Recomputes the fingerprint from the row as it is now. When the command or an argument changes,
// the stored value no longer matches and the approval lapses without anyone deleting it. A missing
// setting, a failed read and a missing database all count as not approved.
bool MCPService::commandApproved(int64_t group_id, const db::MCPServerRow& row) {
  if (!DB) return false;
  auto v = db::GetAppSetting(*DB, ApprovalKey(group_id, Trim(row.Name)));
  return v && v->value == CommandFingerprint(row);
}

Error MCPService::approveCommand(int64_t group_id, const db::MCPServerRow& row) {
  // Replaces any earlier approval for this name, so just one command line is approved at a time.
  // DB is not checked here; callers have done so.
  return db::SetAppSetting(*DB, ApprovalKey(group_id, Trim(row.Name)), CommandFingerprint(row), false);
}

// ---- Service basics.

MCPService::MCPService() : device_grants_(std::make_shared<DeviceGrants>(this)) {}
MCPService::~MCPService() = default;

// Root, clock, HTTP and grants are optional overrides: when one is unset, the accessors here fall
// back to the process defaults or the device's own store.
Context MCPService::root() const { return Root ? Root() : BackgroundContext(); }
TimePoint MCPService::now() const { return (clock ? *clock : RealClock()).Now(); }
net::Client MCPService::httpClient() const {
  return HTTP ? *HTTP : ::kestiva::mcp::GuardedHTTPClient(::kestiva::mcp::kExchangeTimeout);
}
GrantStore& MCPService::grantStore() { return grants ? *grants : *device_grants_; }

// Zero as well while no pool has been created.
size_t MCPService::PooledSessions() const { return pool_ ? pool_->Size() : 0; }

// ---- Connecting.

Error MCPService::ConnectServer(const std::vector<int64_t>& group_ids, const std::string& name,
                                const std::string& endpoint, const std::string& client_id,
                                const std::string& client_secret) {
  if (!DB) return kErrNoService;
  if (group_ids.empty()) return Error::New("mcp: at least one group is required");
  if (TrimSpace(name).empty() || TrimSpace(endpoint).empty()) {
    return Error::New("mcp: connect needs a name and an endpoint");
  }
  // The flow outlives the page's call if it must: it is bounded by its own
  // deadline under the process's background root, not by the caller.
  auto [ctx, cancel] = WithTimeout(root(), ConnectLimit);
  auto opener = OpenBrowser ? OpenBrowser : [](const std::string&) -> Error {
    return Error::New("no browser opener is installed");
  };
  Error e = Connect(ctx, group_ids, name, opener, endpoint, client_id, client_secret);
  cancel();
  return e;
}

// Runs the browser authorization once and stores the resulting grant for every group. Nothing is
// written until the authorization has succeeded and both token and secret are sealed, so a
// cancelled or failed flow leaves existing connectors as they were.
Error MCPService::Connect(const Context& ctx, const std::vector<int64_t>& group_ids, const std::string& name_in,
                          const std::function<Error(const std::string&)>& open_browser,
                          const std::string& endpoint_in, const std::string& client_id,
                          const std::string& client_secret) {
  if (!DB) return kErrNoService;
  std::string name = Trim(name_in), endpoint = Trim(endpoint_in);
  if (name.empty() || endpoint.empty()) return Error::New("mcp: connect needs a name and an endpoint");
  // Checked after filtering: {0, -2} is not an empty list, yet it leaves no group to connect.
  std::vector<int64_t> groups = PositiveOnce(group_ids);
  if (groups.empty()) return Error::New("mcp: connect needs at least one group");

  // req keeps only a pointer to this client, so it has to stay alive until Authorize returns.
  net::Client http = httpClient();
  ::kestiva::mcp::AuthorizeRequest req;
  req.name = name;
  req.endpoint = endpoint;
  req.client_id = client_id;
  req.client_secret = client_secret;
  req.open_browser = open_browser;
  req.wait = AuthorizationWait;
  req.http = &http;
  req.clock = clock;
  auto auth = ::kestiva::mcp::Authorize(ctx, req);
  if (!auth) return auth.error();

  auto token_enc = SealToken(auth->token);
  if (!token_enc) return token_enc.error();
  std::string secret_enc;
  // An empty secret is stored as an empty text instead of a sealed one, and DecSecret reads it
  // back as "".
  if (!auth->client_secret.empty()) {
    auto sealed = encryption::Encrypt(auth->client_secret);
    if (!sealed) return Wrap("mcp: encrypt client secret", sealed.error());
    secret_enc = *sealed;
  }
  for (int64_t group : groups) {
    db::MCPServerRow row;
    row.GroupID = group;
    row.Name = name;
    row.Endpoint = endpoint;
    row.Resource = auth->resource;
    row.TokenEndpoint = auth->token_endpoint;
    row.ClientID = auth->client_id;
    row.ClientSecretEnc = secret_enc;
    // Sealed once above, so each group's row carries the same sealed text.
    row.TokenEnc = *token_enc;
    row.AuthType = "oauth";
    row.Transport = "http";
    row.Enabled = true;
    // Groups are stored one after another, not as a unit. If the second of three fails, the first
    // stays connected with its record already queued, and the third is not tried.
    if (Error e = db::UpsertMCPServer(*DB, row)) return e;
    recordChange(group, false, row);
    uploadGrant(group, name, auth->token);
  }
  return {};
}

Error MCPService::AddHTTPServer(int64_t group_id, const std::string& name_in, const std::string& endpoint_in,
                                const std::string& api_key) {
  if (!DB) return kErrNoService;
  if (group_id <= 0) return Error::New("mcp: group_id required");
  std::string name = Trim(name_in), endpoint = Trim(endpoint_in), key = Trim(api_key);
  if (name.empty()) return Error::New("mcp: a server name is required");
  if (endpoint.empty()) return Error::New("mcp: an endpoint is required");
  // Comes before the probe below, which would already send the key to this address.
  if (Error e = ::kestiva::mcp::CheckSecureURL(endpoint, "endpoint")) return e;
  db::MCPServerRow row;
  row.GroupID = group_id;
  row.Name = name;
  row.Endpoint = endpoint;
  row.Resource = endpoint;
  // The trimmed key decides: an input of only spaces counts as no key and gives "none".
  row.AuthType = key.empty() ? "none" : "apikey";
  row.Transport = "http";
  row.Enabled = true;
  if (!key.empty()) {
    auto sealed = encryption::Encrypt(key);
    if (!sealed) return Wrap("mcp: encrypt api key", sealed.error());
    // The key itself is encrypted here, without the token encoding that SealToken applies. It
    // shares the column with OAuth tokens, and AuthType tells the two apart.
    row.TokenEnc = *sealed;
  }
  // The server must answer before it is stored, so a typo shows now rather
  // than as an unreachable line in the assistant's catalogue.
  {
    ::kestiva::mcp::ClientConfig cfg;
    cfg.http = httpClient();
    cfg.token = key;
    cfg.client_version = std::string(TrimSpace(version::Version()));
    ::kestiva::mcp::Client probe(endpoint, cfg);
    auto [ctx, cancel] = WithTimeout(root(), CatalogLimit);
    auto info = probe.Initialize(ctx);
    // Closing uses the same ctx, so the handshake and the closing together stay within
    // CatalogLimit. A failed Close is ignored, because the server has already shown that it
    // answers.
    if (info) Ignore(probe.Close(ctx));
    cancel();
    // Tested only after cancel, so the context is ended on both paths. On failure nothing has been
    // stored or queued yet.
    if (!info) return info.error();
  }
  if (Error e = db::UpsertMCPServer(*DB, row)) return e;
  recordChange(group_id, false, row);
  return {};
}

Error MCPService::AddLocalServer(int64_t group_id, const std::string& name_in, const std::string& command_in,
                                 const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  if (!DB) return kErrNoService;
  if (group_id <= 0) return Error::New("mcp: group_id required");
  std::string name = Trim(name_in), command = Trim(command_in);
  if (name.empty()) return Error::New("mcp: a server name is required");
  if (command.empty()) return Error::New("mcp: a command is required for a local server");
  db::MCPServerRow row;
  for (const auto& a : args) {
    // Blank arguments are dropped and the others kept untrimmed: {"-v", " ", " x"} becomes {"-v",
    // " x"}.
    if (!TrimSpace(a).empty()) row.Args.push_back(a);
  }
  for (const auto& [k, v] : env) {
    // An environment entry has the form NAME=value and ends at a zero byte, so a name holding
    // either character would be cut in the wrong place. An empty name is refused as well.
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
      return Error::New("mcp: environment variable " + Quote(k) + " is not a valid name");
    }
  }
  auto env_enc = EncodeEnv(env);
  if (!env_enc) return env_enc.error();
  row.GroupID = group_id;
  row.Name = name;
  row.AuthType = "none";
  row.Transport = "stdio";
  row.Command = command;
  row.EnvEnc = *env_enc;
  row.Enabled = true;
  // Unlike AddHTTPServer, this does not start or contact the server before storing it, so a wrong
  // command shows only on first use.
  if (Error e = db::UpsertMCPServer(*DB, row)) return e;
  // The user typed this command here: it is approved on this device.
  if (Error e = approveCommand(group_id, row)) Logf("mcp: approve local server %s: %s", Quote(name).c_str(), e.Message().c_str());
  recordChange(group_id, false, row);
  return {};
}

// Approves the command line stored at this moment, read afresh from the database; the caller names
// only the connector.
Error MCPService::ApproveLocalServer(int64_t group_id, const std::string& name) {
  if (!DB) return kErrNoService;
  if (group_id <= 0) return Error::New("mcp: group_id required");
  auto row = db::GetMCPServer(*DB, group_id, name);
  if (!row) return row.error();
  // A failed query was handled above. Here the row does not exist, or it is a remote server, which
  // has no command to approve.
  if (!*row || !IsStdio(**row)) return Error::New("mcp: server " + Quote(Trim(name)) + " is not configured");
  return approveCommand(group_id, **row);
}

// Applies a change that came from another device. It does not call recordChange, so the change is
// not queued again and sent back. A blank name or a group id of zero or less is skipped without an
// error.
Error MCPService::ApplyServerRecord(int64_t group_id, const std::string& name_in, const std::string& payload,
                                    bool deleted) {
  if (!DB) return kErrNoService;
  std::string name = Trim(name_in);
  if (name.empty() || group_id <= 0) return {};
  // A removal carries an empty payload, as recordChange queues it, so it must be handled before
  // parsing.
  if (deleted) return db::DeleteMCPServer(*DB, group_id, name);
  auto row = RowFromPayload(payload);
  if (!row) return row.error();
  row->GroupID = group_id;
  // The name that came with the record wins over any name inside the payload.
  row->Name = name;
  // The command arrives unapproved here, whatever the other device decided.
  return db::UpsertMCPServerConfig(*DB, *row);
}

Error MCPService::DisconnectServer(int64_t group_id, const std::string& name_in) {
  if (!DB) return kErrNoService;
  if (group_id <= 0) return Error::New("mcp: group_id required");
  std::string name = Trim(name_in);
  if (name.empty()) return Error::New("mcp: disconnect needs a name");
  // The local row goes first. If that fails, the other devices are not told and the uploaded copy
  // and the approval stay in place.
  if (Error e = db::DeleteMCPServer(*DB, group_id, name)) return e;
  db::MCPServerRow gone;
  gone.Name = name;
  recordChange(group_id, true, gone);
  deleteGrant(group_id, name);
  // Without this, a later record from another device with the same name and command line would
  // count as approved here.
  Ignore(db::DeleteAppSetting(*DB, ApprovalKey(group_id, name)));
  return {};
}

// Makes the connector belong to exactly the wanted groups. With current groups {1, 2} and wanted
// {2, 3}, group 3 gets a copy, group 1 loses its row and group 2 is left untouched. Additions come
// first, so a failure halfway does not leave the connector without a group.
Error MCPService::SetServerGroups(const std::string& name_in, const std::vector<int64_t>& group_ids) {
  if (!DB) return kErrNoService;
  std::string name = Trim(name_in);
  if (name.empty()) return Error::New("mcp: a connector name is required");
  std::vector<int64_t> wanted = PositiveOnce(group_ids);
  if (wanted.empty()) {
    return Error::New("mcp: a connector must belong to at least one group — use Disconnect to remove it entirely");
  }
  auto current = db::MCPServerGroupIDs(*DB, name);
  if (!current) return current.error();
  if (current->empty()) return Error::New("mcp: " + Quote(name) + " is not connected");
  int64_t lowest = current->front();
  // The first listed group's row is the template, so new groups get its settings and sealed
  // columns even if another group's row differs.
  auto tmpl = db::GetMCPServer(*DB, lowest, name);
  if (!tmpl) return tmpl.error();
  if (!*tmpl) return Error::New("mcp: " + Quote(name) + " is not connected");
  std::set<int64_t> have(current->begin(), current->end());
  std::set<int64_t> want(wanted.begin(), wanted.end());
  // The approval is looked up under the template's group. The copies have the same command line
  // and thus the same fingerprint, so it can be carried over to them.
  bool approved = IsStdio(**tmpl) && commandApproved(lowest, **tmpl);
  for (int64_t g : wanted) {
    if (have.count(g)) continue;
    db::MCPServerRow copy = **tmpl;
    // The copy is a row of its own and must not keep the template's ID.
    copy.ID = 0;
    copy.GroupID = g;
    if (Error e = db::UpsertMCPServer(*DB, copy)) return e;
    if (approved) Ignore(approveCommand(g, copy));
    recordChange(g, false, copy);
  }
  // This list was read before the copies were made, so it holds the old groups only.
  for (int64_t g : *current) {
    if (want.count(g)) continue;
    if (Error e = db::DeleteMCPServer(*DB, g, name)) return e;
    db::MCPServerRow gone;
    gone.Name = name;
    recordChange(g, true, gone);
    Ignore(db::DeleteAppSetting(*DB, ApprovalKey(g, name)));
  }
  return {};
}

Result<std::vector<MCPServerInfo>> MCPService::ConfiguredServers(int64_t group_id) {
  if (!DB) return Fail(kErrNoService);
  auto rows = db::ListMCPServers(*DB, group_id);
  if (!rows) return Fail(rows.error());
  std::vector<MCPServerInfo> out;
  for (const auto& r : *rows) {
    MCPServerInfo info;
    info.Name = r.Name;
    info.Endpoint = r.Endpoint;
    info.Enabled = r.Enabled;
    // A row with a blank transport is shown as "http", in line with IsStdio, which treats only
    // "stdio" as local.
    info.Transport = Trim(r.Transport).empty() ? "http" : r.Transport;
    info.Local = IsStdio(r);
    // Judged from the stored row alone, without contacting the server. An "oauth" row with a blank
    // token is not connected; a local server, or one with "none", needs no token and is.
    info.Connected = info.Local || !TrimSpace(r.TokenEnc).empty() || Trim(r.AuthType) == "none";
    info.AuthType = r.AuthType;
    if (info.Local) {
      info.Command = r.Command;
      info.Args = r.Args;
      info.NeedsApproval = !commandApproved(group_id, r);
    }
    auto groups = db::MCPServerGroupIDs(*DB, r.Name);
    // If the lookup fails, the entry still lists the group that was asked for, so one failed query
    // does not empty the whole list.
    info.GroupIDs = groups ? *groups : std::vector<int64_t>{group_id};
    out.push_back(std::move(info));
  }
  return out;
}

// Returns its own copy, so callers may change it without touching the shared list.
std::vector<MCPCatalogEntry> MCPService::RegistryServers() { return Catalogue(); }

const std::vector<MCPCatalogEntry>& Catalogue() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls reuse the same list.
  static const std::vector<MCPCatalogEntry> kCatalogue = {
      {"GitHub", "https://api.githubcopilot.com/mcp/",
       "Issues, pull requests, code and repository search across your GitHub.", "Developer"},
      {"Sentry", "https://mcp.sentry.dev/mcp", "Errors, issues and performance data from your Sentry projects.",
       "Observability"},
      {"Linear", "https://mcp.linear.app/mcp", "Issues, projects and cycles from your Linear workspace.",
       "Project management"},
      {"Notion", "https://mcp.notion.com/mcp", "Pages, databases and search across your Notion workspace.",
       "Docs & knowledge"},
      {"Atlassian", "https://mcp.atlassian.com/v1/mcp",
       "Jira issues and Confluence pages across your Atlassian Cloud sites.", "Project management"},
      {"Stripe", "https://mcp.stripe.com", "Payments, customers and invoices from your Stripe account.", "Payments"},
      {"Asana", "https://mcp.asana.com/v2/mcp", "Tasks, projects and portfolios across your Asana workspace.",
       "Project management"},
      {"Monday", "https://mcp.monday.com/mcp", "Boards, items and updates from your Monday account.",
       "Project management"},
      {"Close", "https://mcp.close.com/mcp", "Leads, contacts and opportunities from your Close CRM.", "CRM"},
      {"Intercom", "https://mcp.intercom.com/mcp", "Conversations, contacts and articles from your Intercom.",
       "Support"},
      {"PayPal", "https://mcp.paypal.com/mcp", "Orders, invoices and payouts from your PayPal account.", "Payments"},
      {"Square", "https://mcp.squareup.com/mcp", "Payments, catalog and customers from your Square account.",
       "Payments"},
      {"Vercel", "https://mcp.vercel.com", "Projects, deployments and logs from your Vercel account.", "Developer"},
      {"Cloudflare", "https://bindings.mcp.cloudflare.com/mcp",
       "Workers, KV, R2 and D1 bindings across your Cloudflare account.", "Developer"},
      {"Semgrep", "https://mcp.semgrep.ai/mcp", "Code scanning results and rules from your Semgrep account.",
       "Developer"},
      {"Webflow", "https://mcp.webflow.com/mcp", "Sites, collections and CMS items from your Webflow account.",
       "Design & web"},
      {"Canva", "https://mcp.canva.com/mcp", "Designs, folders and assets from your Canva account.", "Design & web"},
      {"Wix", "https://mcp.wix.com/mcp", "Sites, stores and bookings from your Wix account.", "Design & web"},
  };
  return kCatalogue;
}

}  // namespace kestiva::services::mcp
