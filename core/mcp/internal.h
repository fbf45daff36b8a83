// What the two transports and the OAuth helpers of this folder share: the
// JSON-RPC envelope, the matching of an answer to its request, and the
// decoding of results. Private to core/mcp and its tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/mcp/mcp.h"

namespace kestiva::mcp::internal {

// One message in either direction. Params and Result are kept parsed, so an
// answer is parsed once from bytes to records.
struct Envelope {
  std::optional<int64_t> ID;
  std::string Method;
  std::optional<Json> Params;
  std::optional<Json> Result;
  std::optional<RPCError> ErrorObject;
};

// What a server sent, parsed with the outcome of ParseJSON, faster for
// large strings.
Result<Json> ParseAnswerJSON(std::string_view text);

// One line of JSON: "jsonrpc" "2.0", then id, method, params, result and
// error as far as they are set.
std::string EncodeEnvelope(const Envelope& e);
// nullopt when the text is not a JSON object or has an "id" that is not an
// integer (null counts as absent).
std::optional<Envelope> DecodeEnvelope(std::string_view text);
std::optional<Envelope> EnvelopeFromJSON(Json&& j);

// The outcome of one answer to request `id` (see mcp.h): the error object
// whatever its id, else the result (null when absent) when the id matches,
// else "mcp: <method>: response id mismatch".
Result<Json> ResultFrom(Envelope&& e, int64_t id, std::string_view method);

Json InitializeParams(const std::string& client_name, const std::string& client_version);
Result<ServerInfo> ParseInitializeResult(const Json& raw);
struct ToolsPage {
  std::vector<Tool> tools;
  std::string next_cursor;
};
Result<ToolsPage> ParseToolsListResult(const Json& raw);
Result<ToolResult> ParseToolCallResult(const Json& raw);
// {"arguments": args or {}, "name": name}; args must be a JSON object.
Result<Json> ToolCallParams(const std::string& name, std::string_view args);

// Pages through tools/list with one round trip (method, params) → result.
using RoundTrip = std::function<Result<Json>(const std::string& method, Json params)>;
Result<std::vector<Tool>> ListToolsWith(const RoundTrip& rt);

// A member of an object matched by name without regard to ASCII case (an
// exact match first); nullptr when absent.
inline const Json* Member(const Json& obj, std::string_view name) { return MemberFold(obj, name); }

// Text of a peer for an error message: valid UTF-8, at most `max` bytes.
std::string PeerText(std::string_view s, size_t max = 512);

}  // namespace kestiva::mcp::internal
