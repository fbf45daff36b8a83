// The Model Context Protocol client (protocol revision 2025-06-18): one
// session with one of the user's MCP servers, over HTTP (Client, here) or
// over a child process's standard streams (StdioClient, stdio.h). A session
// performs the initialisation handshake, lists the server's tools and calls
// them; OAuth discovery, registration and tokens are in oauth.h.
//
// Messages are JSON-RPC 2.0. Values that the protocol leaves open (a tool's
// input schema, a server's capabilities, a call's arguments) travel here as
// raw JSON text, so this header needs no JSON library.
//
// Errors. "mcp: unauthorized" and "mcp: session expired" are fixed values
// (compare with Is). A JSON-RPC error answer is an Error whose payload is
// the RPCError (FindPayload<RPCError>), not wrapped in anything else. A tool
// that fails inside a successful answer is no error: the result has IsError
// set. Every other failure is an Error whose text begins with "mcp: ".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::mcp {

inline constexpr char kProtocolVersion[] = "2025-06-18";
inline constexpr char kDefaultClientName[] = "Kestiva";
inline constexpr char kDefaultClientVersion[] = "0.0.0";

// Bounds on what one server may send.
inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;    // a JSON body, a whole event stream, one line
inline constexpr size_t kMaxErrorBodyBytes = 512;           // of a status error's body
inline constexpr int kMaxToolPages = 20;
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(60);

// "mcp: unauthorized": the server answered 401 or 403.
extern const Error ErrUnauthorized;
// "mcp: session expired": the server answered 404 while a session id was
// held; initialise again or make a new client.
extern const Error ErrSessionExpired;

struct ServerInfo {
  std::string Name;
  std::string Version;
  std::string Capabilities;  // raw JSON, as received
};

struct ToolAnnotations {
  std::string Title;
  bool ReadOnlyHint = false;
  std::optional<bool> DestructiveHint;
  bool IdempotentHint = false;
  bool OpenWorldHint = false;
};

struct Tool {
  std::string Name;
  std::string Description;
  std::string InputSchema;  // raw JSON; empty when absent
  std::optional<ToolAnnotations> Annotations;

  // Whether the tool may change data: true unless the server marks it
  // read-only. A tool without annotations says nothing about itself, so it
  // counts as writing and needs the user's explicit permission.
  bool Writes() const;
};

struct ContentBlock {
  std::string Type;
  std::string Text;
};

struct ToolResult {
  std::vector<ContentBlock> Content;
  bool IsError = false;

  // The text of every "text" block, in order, joined with "\n".
  std::string Text() const;
};

// A JSON-RPC error object; carried as the payload of the Error it is
// returned as.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // raw JSON; empty when absent

  // "mcp: rpc error %d: %s (%s)" with Data, else "mcp: rpc error %d: %s".
  std::string Text() const;
  Error AsError() const;
};

// Both transports. A session is safe to use from several threads at once.
class Session {
 public:
  virtual ~Session() = default;
  // args: the raw JSON object of the arguments; empty means none ({}).
  virtual Result<ToolResult> CallTool(const Context& ctx, const std::string& name, std::string_view args) = 0;
  virtual Error Close(const Context& ctx) = 0;
  virtual Result<ServerInfo> Initialize(const Context& ctx) = 0;
  // Pages through "tools/list" (at most kMaxToolPages). When the last page
  // still names a cursor, the error "mcp: tools/list exceeded 20 pages"
  // carries the tools read so far as its payload (std::vector<Tool>).
  virtual Result<std::vector<Tool>> ListTools(const Context& ctx) = 0;
};

// ---- Transport security.

// Whether the package may send a token or a secret to `url`: https with a
// host, or, while netguard's test switch is on, http to a loopback host
// (127.0.0.0/8, ::1, localhost). Error texts name what is wrong.
Error CheckSecureURL(std::string_view url, std::string_view what);

// The HTTP client this package and the connector service use for servers
// the user names: every connection through the address guard, no redirect
// followed (a 3xx comes back as the answer, which callers treat as a
// failure), no proxy, and `timeout` for each whole exchange.
net::Client GuardedHTTPClient(Duration timeout);

// ---- HTTP transport.

struct ClientConfig {
  // Used for every request; absent: GuardedHTTPClient(kExchangeTimeout).
  std::optional<net::Client> http;
  std::string token;           // bearer token, trimmed; empty: none
  std::string client_name;     // empty: "Kestiva"
  std::string client_version;  // empty: "0.0.0"
};

// JSON-RPC over POST to one endpoint; answers are JSON bodies or event
// streams. Holds the session id the server gave in answer to "initialize".
class Client final : public Session {
 public:
  Client(std::string endpoint, ClientConfig config = {});

  Result<ToolResult> CallTool(const Context& ctx, const std::string& name, std::string_view args) override;
  // DELETE with the session id, when one is held; 2xx, 404 and 405 count as
  // closed.
  Error Close(const Context& ctx) override;
  Result<ServerInfo> Initialize(const Context& ctx) override;
  Result<std::vector<Tool>> ListTools(const Context& ctx) override;

  const std::string& endpoint() const { return endpoint_; }
  std::string SessionID() const;

 private:
  // One exchange: a request (answer awaited; nullopt when the server
  // answered 202, which no decoder accepts) or a notification.
  Result<std::optional<nlohmann::json>> rpc(const Context& ctx, const std::string& method, nlohmann::json params,
                                            bool notification);
  void applyHeaders(net::Headers& h, bool initialize_request) const;

  const std::string endpoint_;
  const net::Client http_;
  const std::string token_;
  const std::string client_name_;
  const std::string client_version_;
  std::atomic<int64_t> next_id_{0};
  mutable std::mutex mu_;  // guards session_id_, initialized_
  std::string session_id_;
  bool initialized_ = false;
};

}  // namespace kestiva::mcp
