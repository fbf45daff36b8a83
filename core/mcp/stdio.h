// The standard-streams transport: a local MCP server started as a child
// process, spoken to in JSON-RPC with one message per line on its standard
// input and output.
//
// The child runs in a process group of its own, with the program's
// environment less every KESTIVA_* variable (those describe this program,
// not the server) and then the connector's own variables; it inherits no
// other descriptor. What it writes on standard error is kept, the first
// 16 KiB, so a caller can show why it died.
//
// Calls may run from several threads at once and are matched to answers by
// id, so the child may answer in any order. Each call waits at most its
// context and the client's call limit (60 s). A child that exits or closes
// its output fails every waiting and every later call with an error whose
// text contains "connection closed". Close ends the child's input, waits
// 2 s for it to exit, then kills its whole group, and returns once the child
// is reaped.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mcp/mcp.h"

namespace kestiva::mcp {

inline constexpr size_t kMaxStderrBytes = 16 * 1024;

struct StdioOptions {
  // The longest any one call waits for its answer.
  Duration call_timeout = kExchangeTimeout;
  // How long Close waits for the child to exit after its input ends.
  Duration close_grace = std::chrono::seconds(2);
};

class StdioClient final : public Session {
 public:
  // Starts the child; nothing is sent yet. `ctx` is consulted only here: the
  // child is not tied to it. Errors: "mcp: stdio command is empty",
  // "mcp: start %q: <cause>" (for instance a program that is not found),
  // and the pipe failures.
  static Result<std::shared_ptr<StdioClient>> Spawn(const Context& ctx, const std::string& command,
                                                    const std::vector<std::string>& args,
                                                    const std::map<std::string, std::string>& env,
                                                    StdioOptions options = {});
  // Kills what is left of the child's group at once and reaps it.
  ~StdioClient() override;
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  Result<ToolResult> CallTool(const Context& ctx, const std::string& name, std::string_view args) override;
  // Always succeeds; see the file comment.
  Error Close(const Context& ctx) override;
  Result<ServerInfo> Initialize(const Context& ctx) override;
  Result<std::vector<Tool>> ListTools(const Context& ctx) override;

  // What the child wrote on its standard error so far (the first 16 KiB).
  std::string StderrLog() const;
  // True once the child's output has ended: no later call can succeed.
  bool Dead() const;
  pid_t pid() const;
  // Messages written to the child so far (tests wait on it).
  uint64_t MessagesWritten() const;

  struct State;

 private:
  explicit StdioClient(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<nlohmann::json> roundTrip(const Context& ctx, const std::string& method, nlohmann::json params);
  Error notify(const Context& ctx, const std::string& method, nlohmann::json params);

  std::shared_ptr<State> s_;
};

}  // namespace kestiva::mcp
