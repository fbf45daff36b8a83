// The connector service: the user's MCP servers (connectors) per mailbox
// group, and their tools for the assistant. Both programs build it; the
// desktop binds the exported operations to the page, the hub uses the tool
// half through its `servers` and `grants` hooks.
//
// Servers and connections. A connector is an HTTP server (OAuth through the
// browser, an API key, or none) or a local server started as a child
// process. Its row lives in the group's mcp_servers table with its secrets
// sealed under the master key; its configuration (never a secret) goes to
// the user's other devices as an "mcp_server" record, and an OAuth token of
// a cloud-synced group is copied to the sync server as a user secret.
//
// Tools. Every tool call opens a session (an HTTP session is made per use;
// a local server's session is kept for a while so that a call does not pay
// for a process start), checks the user's permission, calls, and reports
// plain text. A tool counts as writing unless its server marks it
// read-only, and writing tools need the user's explicit permission.
//
// A local connector that arrived from another device runs only once the
// user has approved its command on this device.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/db/mcp/mcp_servers.h"
#include "core/mcp/mcp.h"
#include "core/mcp/oauth.h"
#include "core/mcp/stdio.h"
#include "core/net/http_client.h"
#include "core/services/ai/hub_secrets.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::mcp {

// The cross-device engine's record outbox, with its gates and the group
// identifiers that every device shares.
using RecordOutbox = services::outbox::RecordOutbox;

// The sync server's secret store, reached through the desktop's hub client.
using HubSecrets = services::ai::HubSecrets;

// Where a connector's OAuth token comes from: the device's own rows by
// default; the hub's user secrets through a hook.
class GrantStore {
 public:
  virtual ~GrantStore() = default;
  struct Grant {
    ::kestiva::mcp::OAuthToken token;
    std::string client_secret;
  };
  virtual Result<Grant> Load(int64_t group_id, const db::MCPServerRow& row) = 0;
  virtual Error Save(int64_t group_id, const std::string& name, const ::kestiva::mcp::OAuthToken& token) = 0;
};

struct MCPServerInfo {
  std::string Name;
  std::string Endpoint;
  bool Enabled = false;
  bool Connected = false;
  std::string Transport;
  bool Local = false;
  std::vector<int64_t> GroupIDs;
  // A local server whose command this device has not approved yet; it
  // stays off until ApproveLocalServer. Command and Args are shown then.
  bool NeedsApproval = false;
  std::string Command;
  std::vector<std::string> Args;
  std::string AuthType;
};

struct MCPCatalogEntry {
  std::string Name;
  std::string Endpoint;
  std::string Description;
  std::string Category;
};

struct MCPToolInfo {
  std::string Name;
  std::string Description;
  bool Allowed = false;
  bool Writes = false;
};

// The 18 public connectors offered in the catalogue.
const std::vector<MCPCatalogEntry>& Catalogue();

// The sync record namespace and the hub's secret name of a grant.
inline constexpr char kRecordNamespace[] = "mcp_server";
std::string GrantSecretName(const std::string& group_uuid, const std::string& name);

// The record payload of a connector (no secret ever), keys in a fixed
// order; and its reading, for rows that arrive from another device.
std::string ConfigPayload(const db::MCPServerRow& row);
Result<db::MCPServerRow> RowFromPayload(const std::string& payload);

class StdioPool;

class MCPService {
 public:
  MCPService();
  ~MCPService();
  MCPService(const MCPService&) = delete;
  MCPService& operator=(const MCPService&) = delete;

  // ---- Wiring.
  std::shared_ptr<db::Database> DB;
  // Every network step's client; absent: a guarded client per step.
  std::optional<net::Client> HTTP;
  std::shared_ptr<RecordOutbox> Metasync;
  std::shared_ptr<HubSecrets> CrossDevice;
  // The hub's source of a group's enabled connectors (from synced records)
  // and of their tokens (from user secrets); absent on the desktop.
  std::function<Result<std::vector<db::MCPServerRow>>(int64_t group_id)> servers;
  std::shared_ptr<GrantStore> grants;
  // On the hub: local connectors are never started.
  bool ServerSide = false;
  // Opens the user's browser for a sign-in.
  std::function<Error(const std::string& url)> OpenBrowser;
  // The root of the deadlines of bound operations (the detached-task
  // registry's root); absent: the process's background context.
  std::function<Context()> Root;
  Clock* clock = nullptr;  // default: the real clock
  // Limits, replaced by tests.
  Duration ConnectLimit = std::chrono::seconds(240);
  Duration AuthorizationWait = std::chrono::seconds(180);
  Duration CatalogLimit = std::chrono::seconds(30);
  Duration ListingLimitPerConnector = std::chrono::seconds(10);
  Duration StdioIdle = std::chrono::minutes(5);
  ::kestiva::mcp::StdioOptions StdioCallOptions;

  // ---- Bound to the page.
  Error ConnectServer(const std::vector<int64_t>& group_ids, const std::string& name, const std::string& endpoint,
                      const std::string& client_id, const std::string& client_secret);
  // An HTTP connector with an API key (sent as a bearer token) or none.
  Error AddHTTPServer(int64_t group_id, const std::string& name, const std::string& endpoint,
                      const std::string& api_key);
  Error DisconnectServer(int64_t group_id, const std::string& name);
  Error AddLocalServer(int64_t group_id, const std::string& name, const std::string& command,
                       const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  Error ApproveLocalServer(int64_t group_id, const std::string& name);
  Error SetServerGroups(const std::string& name, const std::vector<int64_t>& group_ids);
  Result<std::vector<MCPServerInfo>> ConfiguredServers(int64_t group_id);
  std::vector<MCPCatalogEntry> RegistryServers();
  Result<std::vector<MCPToolInfo>> ServerToolCatalog(int64_t group_id, const std::string& name);
  Error SetAllowedTools(int64_t group_id, const std::string& name, const std::vector<std::string>& tools);

  // ---- The assistant's tools.
  bool Enabled(int64_t group_id);
  Result<std::string> ServerTools(const Context& ctx, int64_t group_id);
  Result<std::string> CallServerTool(const Context& ctx, int64_t group_id, const std::string& server,
                                     const std::string& tool, const std::string& args_json);

  // ---- Records from other devices (the cross-device receiver calls it):
  // key "<group uuid>|<name>", the payload of ConfigPayload or a deletion.
  // A command connector that arrives this way needs approval here.
  Error ApplyServerRecord(int64_t group_id, const std::string& name, const std::string& payload, bool deleted);
  // Every connector, by name, of each group whose sync the user switched
  // on (never a secret, token or environment); a failed listing ends it.
  Error BackfillSync();

  // ---- Internals, public for the other half and the tests.
  Result<db::MCPServerRow> connectRow(const Context& ctx, const std::vector<int64_t>& group_ids,
                                      const std::string& name, const std::string& endpoint,
                                      const std::string& client_id, const std::string& client_secret);
  Error Connect(const Context& ctx, const std::vector<int64_t>& group_ids, const std::string& name,
                const std::function<Error(const std::string&)>& open_browser, const std::string& endpoint,
                const std::string& client_id, const std::string& client_secret);
  Result<std::vector<db::MCPServerRow>> enabledServers(int64_t group_id);
  Result<std::optional<db::MCPServerRow>> serverRow(int64_t group_id, const std::string& name);
  // A session to one connector, open and initialised; the lease closes it
  // (or hands a local server's session back to the pool) when dropped.
  class Lease;
  Result<std::unique_ptr<Lease>> clientFor(const Context& ctx, int64_t group_id, const std::string& name);
  // Blocks until n callers wait on the refresh of that connector's token
  // (tests hold the token endpoint meanwhile).
  void BlockRefreshUntilWaiting(int64_t group_id, const std::string& name, int n);
  // Local server sessions kept now.
  size_t PooledSessions() const;

 private:
  Context root() const;
  TimePoint now() const;
  net::Client httpClient() const;
  GrantStore& grantStore();
  void recordChange(int64_t group_id, bool deleted, const db::MCPServerRow& row);
  void uploadGrant(int64_t group_id, const std::string& name, const ::kestiva::mcp::OAuthToken& token);
  void deleteGrant(int64_t group_id, const std::string& name);
  bool commandApproved(int64_t group_id, const db::MCPServerRow& row);
  Error approveCommand(int64_t group_id, const db::MCPServerRow& row);
  Result<std::string> bearerFor(const Context& ctx, int64_t group_id, const db::MCPServerRow& row);

  friend class DeviceGrants;
  std::shared_ptr<GrantStore> device_grants_;
  SingleFlight<Result<::kestiva::mcp::OAuthToken>> refreshes_;
  std::unique_ptr<StdioPool> pool_;
};

class MCPService::Lease {
 public:
  Lease(std::shared_ptr<::kestiva::mcp::Session> s, std::function<void(bool healthy)> done)
      : session_(std::move(s)), done_(std::move(done)) {}
  ~Lease() {
    if (done_) done_(healthy_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ::kestiva::mcp::Session& session() { return *session_; }
  // The session failed in a way that may have broken it.
  void MarkBroken() { healthy_ = false; }

 private:
  std::shared_ptr<::kestiva::mcp::Session> session_;
  std::function<void(bool healthy)> done_;
  bool healthy_ = true;
};

// The description of a tool as the prompt shows it: one line, at most 140
// bytes (cut on a character boundary) and then "…".
std::string trimDesc(std::string_view text);

}  // namespace kestiva::services::mcp
