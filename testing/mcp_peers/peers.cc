#include "testing/mcp_peers/peers.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "testing/loopback.h"

namespace kestiva::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(30);

// The inodes of the sockets listening on `port` (IPv4 or IPv6, any
// address), from the kernel's tables.
std::set<std::string> ListeningInodes(uint16_t port) {
  std::set<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) out.insert(inode);
    }
  }
  return out;
}

// Whether the process itself holds a socket listening on `port`: a port
// picked free can be taken by another test's server before the peer binds
// it, and that server answers connections in the peer's place.
bool ListensOn(const Process& p, uint16_t port) {
  auto inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  const std::string fds = "/proc/" + std::to_string(p.pid()) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (!d) return false;
  bool found = false;
  while (auto* e = ::readdir(d)) {
    char target[128];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string t(target, static_cast<size_t>(n));
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Waits until the peer listens on every port, the peer dies (a port taken
// meanwhile ends it too), or the limit passes.
Error WaitListening(const Process& p, const std::vector<uint16_t>& ports) {
  auto until = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    bool all = true;
    for (uint16_t port : ports) all = all && ListensOn(p, port);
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

namespace {

// Starts a peer on freshly picked ports, again on new ones when another
// process took a port before the peer could bind it (the peer then exits).
template <typename StartOn>
Result<std::unique_ptr<NodePeer>> OnFreePorts(size_t n, StartOn start_on) {
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto ports = PickFreePorts(n);
    if (!ports) return Fail(ports.error());
    auto peer = start_on(*ports);
    if (peer) return peer;
    last = peer.error();
  }
  return Fail(last);
}

}  // namespace

Result<std::unique_ptr<NodePeer>> NodePeer::StartEverythingHTTP() {
  return OnFreePorts(1, [](const std::vector<uint16_t>& ports) -> Result<std::unique_ptr<NodePeer>> {
    uint16_t port = ports[0];
    auto peer = Start({"PORT=" + std::to_string(port)},
                      {MCPPeersDir() + "/@modelcontextprotocol/server-everything/dist/index.js", "streamableHttp"},
                      port, 0);
    if (!peer) return peer;
    (*peer)->url_ = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    return peer;
  });
}

Result<std::unique_ptr<NodePeer>> NodePeer::StartSDKOAuthExample() {
  return OnFreePorts(2, [](const std::vector<uint16_t>& ports) -> Result<std::unique_ptr<NodePeer>> {
    uint16_t port = ports[0], auth = ports[1];
    auto peer = Start({"MCP_PORT=" + std::to_string(port), "MCP_AUTH_PORT=" + std::to_string(auth)},
                      {MCPPeersDir() + "/@modelcontextprotocol/sdk/dist/esm/examples/server/simpleStreamableHttp.js",
                       "--oauth"},
                      port, auth);
    if (!peer) return peer;
    // The example names itself "localhost" in its metadata; the resource
    // check compares with the address asked.
    (*peer)->url_ = "http://localhost:" + std::to_string(port) + "/mcp";
    return peer;
  });
}

NodePeer::~NodePeer() {
  if (process_) process_->Stop(std::chrono::seconds(2));
}

std::string NodePeer::LogTail() const { return ReadFileTail(dir_.path() + "/peer.log", 4096); }

}  // namespace kestiva::testing
