// The MCP servers (connectors) that a mailbox group has set up: table
// mcp_servers, one row per group and connector name.
//
// Plain text storage: the connector service seals the OAuth token or API
// key, the client secret and a local server's environment before they
// reach the store and opens them after reading. Every read and write is
// scoped by group; names are trimmed before use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct MCPServerRow {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Name;
  std::string Endpoint;  // empty for a local server
  std::string Resource;
  std::string TokenEndpoint;
  std::string ClientID;
  std::string ClientSecretEnc;  // never serialised
  std::string TokenEnc;         // never serialised; the API key for "apikey"
  std::string AuthType;         // "oauth", "none" or "apikey"
  std::vector<std::string> AllowedTools;
  std::string Transport;  // "http" or "stdio"
  std::string Command;
  std::vector<std::string> Args;
  std::string EnvEnc;  // never serialised
  bool Enabled = true;
};

// The column form of a list: empty text for none, else a JSON array of
// texts; text that is blank or not such an array reads as none.
std::string EncodeMCPList(const std::vector<std::string>& list);
std::vector<std::string> DecodeMCPList(const std::string& text);

// Inserts or replaces the row of (group, name), secrets included. A blank
// name writes nothing; a blank auth type is "oauth", a blank transport
// "http".
Error UpsertMCPServer(Database& db, const MCPServerRow& row);
// The same, but the row's secrets are neither written nor overwritten: for
// configurations from another device, which never carry them.
Error UpsertMCPServerConfig(Database& db, const MCPServerRow& row);
// Ordered by name.
Result<std::vector<MCPServerRow>> ListMCPServers(Database& db, int64_t group_id);
Result<std::vector<MCPServerRow>> ListEnabledMCPServers(Database& db, int64_t group_id);
// nullopt when no row matches (whatever its enabled flag).
Result<std::optional<MCPServerRow>> GetMCPServer(Database& db, int64_t group_id, const std::string& name);
// The setters change nothing for a missing row, without error.
Error SetMCPServerToken(Database& db, int64_t group_id, const std::string& name, const std::string& token_enc);
Error SetMCPServerEnabled(Database& db, int64_t group_id, const std::string& name, bool enabled);
Error SetMCPServerAllowedTools(Database& db, int64_t group_id, const std::string& name, const std::string& text);
// Every group with a connector of that name, ascending.
Result<std::vector<int64_t>> MCPServerGroupIDs(Database& db, const std::string& name);
Error DeleteMCPServer(Database& db, int64_t group_id, const std::string& name);

}  // namespace kestiva::db
