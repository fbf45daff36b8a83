// A relay service for tests, in-process or as the program
// kestiva-fake-relay: hub registration, reclaim and leave, the tunnel
// (/agent/stream, /agent/response), mailbox reports, change notifications,
// joining by mailbox (requests forwarded to the hubs that serve the address,
// answers held for the device), and the hubs' public addresses
// ("<hub id>.<relay host>", or POST /e2e/v1 with "X-Kestiva-Hub") carried
// through the tunnel.
//
// Forwards the relay makes itself carry "relayHeaders" in the tunnel event
// ({"X-Kestiva-Relay-Join": "1"} for a join); a client's own
// "X-Kestiva-*" headers are stripped unless `pass_client_headers` says
// otherwise (to test that the hub drops them anyway).
//
// Fault switches make it misbehave on purpose: drop every open stream, stay
// silent (no byte, no comment), refuse the hubs' credentials, lose answer
// posts, delay forwards, refuse reclaims, answer join requests busy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/net/http_server.h"

namespace kestiva::testing {

struct FakeRelayOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // With both set the relay serves https; its URL then names
  // "relay.localhost", which resolves to loopback, and the hubs' public
  // hosts "<id>.relay.localhost".
  std::string tls_cert_file, tls_key_file;
  std::chrono::milliseconds comment_every{15000};
  // A phone's change stream with no news hears a comment this often.
  std::chrono::milliseconds notify_comment_every{10000};
  std::chrono::milliseconds answer_timeout{55000};
};

struct RelayHubRecord {
  std::string id, token;
  std::vector<std::string> mailboxes;
  std::string label_json;
};

class FakeRelay {
 public:
  static Result<std::unique_ptr<FakeRelay>> Start(FakeRelayOptions options = {});
  ~FakeRelay();

  std::string url() const;
  uint16_t port() const;
  // Registers a hub as /hub/register would and returns (id, token).
  std::pair<std::string, std::string> AddHub(const std::string& id = "");
  // The relay loses every registration (the reclaim brings one back).
  void ForgetHubs();

  // Fault switches.
  std::atomic<bool> silent{false};
  std::atomic<bool> refuse_credentials{false};
  std::atomic<int> lose_answers{0};  // the next n answer posts are dropped
  std::atomic<int> delay_ms{0};      // before each forward
  std::atomic<bool> refuse_reclaim{false};
  std::atomic<bool> join_busy{false};
  std::atomic<bool> pass_client_headers{false};
  std::atomic<bool> legacy_only{false};  // an old relay: the token only in the query
  // Ends every open stream now.
  void DropStreams();

  // What the relay saw.
  std::atomic<int> stream_connects{0}, answers{0}, reports{0}, notifies{0}, leaves{0}, reclaims{0}, registers{0};
  std::vector<std::string> Mailboxes(const std::string& hub_id);
  std::vector<std::string> NotifyKeys();
  // Whether a hub asked the relay to free the slot of this join request.
  bool JoinReleased(const std::string& request_id);
  std::vector<std::string> AuthForms();  // "header" or "query" per stream attempt
  bool Connected(const std::string& hub_id);
  // How many streams of the hub are open now (a hub served by several
  // processes should hold one).
  size_t OpenStreams(const std::string& hub_id);
  // Waits (bounded by `limit`) until the hub's stream is open.
  bool WaitConnected(const std::string& hub_id, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Sends a request through the hub's tunnel as the relay would for a
  // public client, and returns the hub's answer (status 504 after the
  // answer timeout). relay_headers are the relay's own marks.
  struct Answer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  Answer Forward(const std::string& hub_id, const std::string& method, const std::string& path,
                 const std::string& query, const std::vector<std::pair<std::string, std::string>>& headers,
                 const std::string& body, const std::map<std::string, std::string>& relay_headers = {});
  // A raw event to every open stream of the hub (fault tests).
  void SendRaw(const std::string& hub_id, const std::string& text);

  struct State;

 private:
  FakeRelay() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace kestiva::testing
