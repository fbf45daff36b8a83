#include "core/services/mcp/mcp_service.h"
#include "core/services/mcp/wire.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

// Settings › Connectors: the user's MCP servers per group and their tools.
void BindMCPService(shell::Registry& r, const BoundServices& s) {
  services::mcp::MCPService* m = s.mcp;
  auto need = [m]() -> Error { return m ? Error() : NotRunning("the connector service"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "MCPService", method, fn); };
  auto list = [](const auto& items) {
    OrderedJson out = OrderedJson::array();
    for (const auto& i : items) out.push_back(services::mcp::ToJSON(i));
    return Json(out);
  };
  bind("ConnectServer", [m, need](std::vector<int64_t> group_ids, std::string name, std::string endpoint,
                                  std::string client_id, std::string client_secret) -> Error {
    if (Error e = need()) return e;
    return m->ConnectServer(group_ids, name, endpoint, client_id, client_secret);
  });
  bind("AddHTTPServer", [m, need](int64_t group_id, std::string name, std::string endpoint, std::string api_key) -> Error {
    if (Error e = need()) return e;
    return m->AddHTTPServer(group_id, name, endpoint, api_key);
  });
  bind("DisconnectServer", [m, need](int64_t group_id, std::string name) -> Error {
    if (Error e = need()) return e;
    return m->DisconnectServer(group_id, name);
  });
  bind("AddLocalServer", [m, need](int64_t group_id, std::string name, std::string command,
                                   std::vector<std::string> args, std::map<std::string, std::string> env) -> Error {
    if (Error e = need()) return e;
    return m->AddLocalServer(group_id, name, command, args, env);
  });
  bind("ApproveLocalServer", [m, need](int64_t group_id, std::string name) -> Error {
    if (Error e = need()) return e;
    return m->ApproveLocalServer(group_id, name);
  });
  bind("SetServerGroups", [m, need](std::string name, std::vector<int64_t> group_ids) -> Error {
    if (Error e = need()) return e;
    return m->SetServerGroups(name, group_ids);
  });
  bind("ConfiguredServers", [m, need, list](int64_t group_id) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = m->ConfiguredServers(group_id);
    if (!got) return Fail(got.error());
    return list(*got);
  });
  bind("RegistryServers", [m, need, list]() -> Result<Json> {
    if (Error e = need()) return Fail(e);
    return list(m->RegistryServers());
  });
  bind("ServerToolCatalog", [m, need, list](int64_t group_id, std::string name) -> Result<Json> {
    if (Error e = need()) return Fail(e);
    auto got = m->ServerToolCatalog(group_id, name);
    if (!got) return Fail(got.error());
    return list(*got);
  });
  bind("SetAllowedTools", [m, need](int64_t group_id, std::string name, std::vector<std::string> tools) -> Error {
    if (Error e = need()) return e;
    return m->SetAllowedTools(group_id, name, tools);
  });
}

}  // namespace kestiva::desktop
