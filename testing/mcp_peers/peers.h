// The real MCP peers that npm installed for the build (see package.json):
// where they are, and starting the HTTP ones on free loopback ports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "testing/process.h"
#include "testing/tempdir.h"

namespace kestiva::testing {

// The node program and the installed packages' folder.
std::string NodeProgram();
std::string MCPPeersDir();

struct PeerCommand {
  std::string program;
  std::vector<std::string> args;
};

// @modelcontextprotocol/server-everything over standard streams.
PeerCommand EverythingStdio();
// The conformance runner's command line ("node …/conformance/dist/index.js").
PeerCommand ConformanceRunner();
// The SDK's own client for the benchmark round trips (sdk_client.mjs).
PeerCommand SDKClientScript();

// A node server on loopback, stopped with its process group when dropped.
class NodePeer {
 public:
  // server-everything over streamable HTTP at http://127.0.0.1:<port>/mcp.
  static Result<std::unique_ptr<NodePeer>> StartEverythingHTTP();
  // The SDK's example server with --oauth: MCP at
  // http://localhost:<port>/mcp and its authorization server at
  // http://localhost:<auth port>/.
  static Result<std::unique_ptr<NodePeer>> StartSDKOAuthExample();
  ~NodePeer();

  std::string URL() const { return url_; }
  uint16_t port() const { return port_; }
  uint16_t auth_port() const { return auth_port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The end of the peer's log, for failure messages.
  std::string LogTail() const;

 private:
  NodePeer() = default;
  static Result<std::unique_ptr<NodePeer>> Start(const std::vector<std::string>& env,
                                                 const std::vector<std::string>& script, uint16_t port,
                                                 uint16_t auth_port);
  TempDir dir_{"mcp-peer"};
  std::unique_ptr<Process> process_;
  std::string url_;
  uint16_t port_ = 0;
  uint16_t auth_port_ = 0;
};

}  // namespace kestiva::testing
