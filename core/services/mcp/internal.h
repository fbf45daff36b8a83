// Helpers the two halves of the connector service share; private to this
// folder and its tests.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/base/text.h"
#include "core/db/mcp/mcp_servers.h"
#include "core/mcp/oauth.h"

namespace kestiva::services::mcp::internal {

// "mcp: service is not available"
extern const Error kErrNoService;

inline std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

// token_enc: the token's stored form, sealed; empty text means none.
Result<std::string> SealToken(const ::kestiva::mcp::OAuthToken& t);
Result<::kestiva::mcp::OAuthToken> OpenToken(const std::string& token_enc);
// env_enc: a JSON object of texts, sealed; an empty environment is "".
Result<std::string> EncodeEnv(const std::map<std::string, std::string>& env);
Result<std::map<std::string, std::string>> DecodeEnv(const std::string& env_enc);
// The client secret in the clear; "" when none or when it does not open.
std::string DecSecret(const std::string& enc);

bool IsStdio(const db::MCPServerRow& row);
// The allow list as a set of trimmed, non-empty names, and whether it has
// any: a list of blanks counts as none.
std::pair<std::set<std::string>, bool> AllowedSet(const db::MCPServerRow& row);
// What the user approves for a local server: its command and arguments.
std::string CommandFingerprint(const db::MCPServerRow& row);

}  // namespace kestiva::services::mcp::internal
