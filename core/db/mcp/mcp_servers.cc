#include "core/db/mcp/mcp_servers.h"

#include "core/base/json_text.h"
#include "core/base/text.h"

namespace kestiva::db {

namespace {

constexpr char kColumns[] =
    "id, group_id, name, endpoint, resource, token_endpoint, client_id, client_secret_enc, token_enc, auth_type, "
    "allowed_tools, transport, command, args, env_enc, enabled";

std::string Now(Database& db) { return FormatRFC3339(db.clock().Now()); }

std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

template <class R>
MCPServerRow RowFrom(const R& r) {
  MCPServerRow row;
  row.ID = r.Int64(0);
  row.GroupID = r.Int64(1);
  row.Name = r.Text(2);
  row.Endpoint = r.Text(3);
  row.Resource = r.Text(4);
  row.TokenEndpoint = r.Text(5);
  row.ClientID = r.Text(6);
  row.ClientSecretEnc = r.Text(7);
  row.TokenEnc = r.Text(8);
  row.AuthType = r.Text(9);
  row.AllowedTools = DecodeMCPList(r.Text(10));
  row.Transport = Trimmed(r.Text(11)).empty() ? "http" : r.Text(11);
  row.Command = r.Text(12);
  row.Args = DecodeMCPList(r.Text(13));
  row.EnvEnc = r.Text(14);
  row.Enabled = r.Int64(15) != 0;
  return row;
}

Result<std::vector<MCPServerRow>> Query(Database& db, const std::string& sql, const Args& args) {
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<MCPServerRow> out;
  while (rows->Next()) out.push_back(RowFrom(*rows));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error Upsert(Database& db, const MCPServerRow& in, bool with_secrets) {
  std::string name = Trimmed(in.Name);
  if (name.empty()) return {};
  std::string auth = Trimmed(in.AuthType);
  if (auth.empty()) auth = "oauth";
  std::string transport = Trimmed(in.Transport);
  if (transport.empty()) transport = "http";
  std::string now = Now(db);
  Args args = {in.GroupID,
               name,
               Trimmed(in.Endpoint),
               in.Resource,
               in.TokenEndpoint,
               in.ClientID,
               auth,
               EncodeMCPList(in.AllowedTools),
               transport,
               Trimmed(in.Command),
               EncodeMCPList(in.Args),
               int64_t{in.Enabled ? 1 : 0},
               now,
               now};
  std::string sql;
  if (with_secrets) {
    args.insert(args.end(), {in.ClientSecretEnc, in.TokenEnc, in.EnvEnc});
    sql =
        "INSERT INTO mcp_servers (group_id, name, endpoint, resource, token_endpoint, client_id, auth_type, "
        "allowed_tools, transport, command, args, enabled, created_at, updated_at, client_secret_enc, token_enc, "
        "env_enc) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(group_id, name) DO UPDATE SET endpoint = excluded.endpoint, resource = excluded.resource, "
        "token_endpoint = excluded.token_endpoint, client_id = excluded.client_id, "
        "client_secret_enc = excluded.client_secret_enc, token_enc = excluded.token_enc, "
        "auth_type = excluded.auth_type, allowed_tools = excluded.allowed_tools, transport = excluded.transport, "
        "command = excluded.command, args = excluded.args, env_enc = excluded.env_enc, enabled = excluded.enabled, "
        "updated_at = excluded.updated_at";
  } else {
    sql =
        "INSERT INTO mcp_servers (group_id, name, endpoint, resource, token_endpoint, client_id, auth_type, "
        "allowed_tools, transport, command, args, enabled, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(group_id, name) DO UPDATE SET endpoint = excluded.endpoint, resource = excluded.resource, "
        "token_endpoint = excluded.token_endpoint, client_id = excluded.client_id, "
        "auth_type = excluded.auth_type, allowed_tools = excluded.allowed_tools, transport = excluded.transport, "
        "command = excluded.command, args = excluded.args, enabled = excluded.enabled, "
        "updated_at = excluded.updated_at";
  }
  auto r = db.Exec(sql, args);
  if (!r) return r.error();
  return {};
}

Error Set(Database& db, const std::string& column, int64_t group_id, const std::string& name, Value v) {
  // `column` is one of the fixed names below, never outside input.
  auto r = db.Exec("UPDATE mcp_servers SET " + column + " = ?, updated_at = ? WHERE group_id = ? AND name = ?",
                   {std::move(v), Now(db), group_id, Trimmed(name)});
  if (!r) return r.error();
  return {};
}

}  // namespace

std::string EncodeMCPList(const std::vector<std::string>& list) {
  if (list.empty()) return "";
  return DumpJSONTexts(list);
}

std::vector<std::string> DecodeMCPList(const std::string& text) {
  if (TrimSpace(text).empty()) return {};
  auto list = ParseJSONTexts(text);
  return list ? *list : std::vector<std::string>{};
}

Error UpsertMCPServer(Database& db, const MCPServerRow& row) { return Upsert(db, row, true); }
Error UpsertMCPServerConfig(Database& db, const MCPServerRow& row) { return Upsert(db, row, false); }

Result<std::vector<MCPServerRow>> ListMCPServers(Database& db, int64_t group_id) {
  return Query(db, std::string("SELECT ") + kColumns + " FROM mcp_servers WHERE group_id = ? ORDER BY name",
               {group_id});
}

Result<std::vector<MCPServerRow>> ListEnabledMCPServers(Database& db, int64_t group_id) {
  return Query(db,
               std::string("SELECT ") + kColumns +
                   " FROM mcp_servers WHERE group_id = ? AND enabled = 1 ORDER BY name",
               {group_id});
}

Result<std::optional<MCPServerRow>> GetMCPServer(Database& db, int64_t group_id, const std::string& name) {
  auto rows = Query(db, std::string("SELECT ") + kColumns + " FROM mcp_servers WHERE group_id = ? AND name = ?",
                    {group_id, Trimmed(name)});
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<MCPServerRow>();
  return std::optional<MCPServerRow>(std::move(rows->front()));
}

Error SetMCPServerToken(Database& db, int64_t group_id, const std::string& name, const std::string& token_enc) {
  return Set(db, "token_enc", group_id, name, token_enc);
}

Error SetMCPServerEnabled(Database& db, int64_t group_id, const std::string& name, bool enabled) {
  return Set(db, "enabled", group_id, name, int64_t{enabled ? 1 : 0});
}

Error SetMCPServerAllowedTools(Database& db, int64_t group_id, const std::string& name, const std::string& text) {
  return Set(db, "allowed_tools", group_id, name, Trimmed(text));
}

Result<std::vector<int64_t>> MCPServerGroupIDs(Database& db, const std::string& name) {
  auto rows = db.Query("SELECT group_id FROM mcp_servers WHERE name = ? ORDER BY group_id", {Trimmed(name)});
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) out.push_back(rows->Int64(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Error DeleteMCPServer(Database& db, int64_t group_id, const std::string& name) {
  auto r = db.Exec("DELETE FROM mcp_servers WHERE group_id = ? AND name = ?", {group_id, Trimmed(name)});
  if (!r) return r.error();
  return {};
}

}  // namespace kestiva::db
