#include "testing/mcp_peers/peers.h"

#include <chrono>
#include <thread>

#include "testing/loopback.h"

namespace kestiva::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// Waits until every port accepts connections, the peer dies, or the limit
// passes.
Error WaitListening(const Process& p, const std::vector<uint16_t>& ports) {
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    bool all = true;
    for (uint16_t port : ports) all = all && CanConnect(port);
    if (all) return {};
    if (p.Exited()) return Error::New("the peer exited during start-up");
    if (std::chrono::steady_clock::now() > until) return Error::New("the peer did not listen in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::string NodeProgram() { return KESTIVA_NODE; }
std::string MCPPeersDir() { return KESTIVA_MCP_PEERS_DIR; }

PeerCommand EverythingStdio() {
  return {NodeProgram(), {MCPPeersDir() + "/@modelcontextprotocol/server-everything/dist/index.js", "stdio"}};
}

PeerCommand ConformanceRunner() {
  return {NodeProgram(), {MCPPeersDir() + "/@modelcontextprotocol/conformance/dist/index.js"}};
}

PeerCommand SDKClientScript() {
  return {NodeProgram(), {std::string(KESTIVA_MCP_PEERS_SCRIPTS) + "/sdk_client.mjs"}};
}

Result<std::unique_ptr<NodePeer>> NodePeer::Start(const std::vector<std::string>& env,
                                                  const std::vector<std::string>& script, uint16_t port,
                                                  uint16_t auth_port) {
  std::unique_ptr<NodePeer> peer(new NodePeer());
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(NodeProgram());
  argv.insert(argv.end(), script.begin(), script.end());
  ProcessIO io;
  io.output_file = peer->dir_.path() + "/peer.log";
  auto p = Process::Start(argv, io);
  if (!p) return Fail(Wrap("mcp peer: start", p.error()));
  peer->process_ = std::move(*p);
  peer->port_ = port;
  peer->auth_port_ = auth_port;
  std::vector<uint16_t> ports = {port};
  if (auth_port) ports.push_back(auth_port);
  if (Error e = WaitListening(*peer->process_, ports)) {
    return Fail(Error::New("mcp peer: " + e.Message() + ": " + peer->LogTail()));
  }
  return peer;
}

Result<std::unique_ptr<NodePeer>> NodePeer::StartEverythingHTTP() {
  auto ports = PickFreePorts(1);
  if (!ports) return Fail(ports.error());
  uint16_t port = (*ports)[0];
  auto peer = Start({"PORT=" + std::to_string(port)},
                    {MCPPeersDir() + "/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"}, port,
                    0);
  if (!peer) return peer;
  (*peer)->url_ = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  return peer;
}

Result<std::unique_ptr<NodePeer>> NodePeer::StartSDKOAuthExample() {
  auto ports = PickFreePorts(2);
  if (!ports) return Fail(ports.error());
  uint16_t port = (*ports)[0], auth = (*ports)[1];
  auto peer = Start({"MCP_PORT=" + std::to_string(port), "MCP_AUTH_PORT=" + std::to_string(auth)},
                    {MCPPeersDir() + "/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js",
                     "--oauth"},
                    port, auth);
  if (!peer) return peer;
  // The example names itself "localhost" in its metadata; the resource
  // check compares with the address asked.
  (*peer)->url_ = "http://localhost:" + std::to_string(port) + "/mcp";
  return peer;
}

NodePeer::~NodePeer() {
  if (process_) process_->Stop(std::chrono::seconds(2));
}

std::string NodePeer::LogTail() const { return ReadFileTail(dir_.path() + "/peer.log", 4096); }

}  // namespace kestiva::testing
