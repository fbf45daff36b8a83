/*
 * Builds the page's JSON one key at a time; OrderedJson keeps insertion order, so moving a
 * statement moves its key.
 */
#include "core/services/mcp/wire.h"

namespace kestiva::services::mcp {

OrderedJson ToJSON(const MCPServerInfo& s) {
  OrderedJson j;
  j["name"] = s.Name;
  j["endpoint"] = s.Endpoint;
  j["enabled"] = s.Enabled;
  j["connected"] = s.Connected;
  j["transport"] = s.Transport;
  j["local"] = s.Local;
  j["groupIds"] = s.GroupIDs;
  j["needsApproval"] = s.NeedsApproval;
  j["command"] = s.Command;
  j["args"] = s.Args;
  j["authType"] = s.AuthType;
  return j;
}

OrderedJson ToJSON(const MCPCatalogEntry& e) {
  OrderedJson j;
  j["name"] = e.Name;
  j["endpoint"] = e.Endpoint;
  j["description"] = e.Description;
  j["category"] = e.Category;
  return j;
}

OrderedJson ToJSON(const MCPToolInfo& t) {
  OrderedJson j;
  j["name"] = t.Name;
  j["description"] = t.Description;
  // Independent of "writes": a tool that writes is still allowed when the connector's allow list
  // names it.
  j["allowed"] = t.Allowed;
  j["writes"] = t.Writes;
  return j;
}

}  // namespace kestiva::services::mcp
