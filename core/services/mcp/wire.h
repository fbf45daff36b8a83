// The page's forms of the connector service's records (camelCase keys in
// the records' order). Include only where JSON is used.
#pragma once

#include "core/base/json.h"
#include "core/services/mcp/mcp_service.h"

namespace kestiva::services::mcp {

OrderedJson ToJSON(const MCPServerInfo& s);
OrderedJson ToJSON(const MCPCatalogEntry& e);
OrderedJson ToJSON(const MCPToolInfo& t);

}  // namespace kestiva::services::mcp
