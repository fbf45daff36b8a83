// The relay service (the program kestiva-relay): gives every registered hub
// a public address and carries the requests that reach it through the hub's
// outbound tunnel, keeps a directory of hubs by the mail addresses they
// serve, forwards join requests to those hubs and holds their answers for
// the joining device, and wakes phones when a hub reports a change.
//
// Routing is by Host: "<hub id>.<public host>" goes to that hub's tunnel
// (except GET /relay/notify, the phones' wake-up stream); the public host
// itself serves the relay's own API, and a POST /e2e/v1 there with
// "X-Kestiva-Hub" goes to that hub's tunnel.
//
// Gmail change notices arrive from the publish-subscribe push subscription
// at POST /gmail/push on the public host, with the configured token; each
// goes as POST /gmail/push, marked by the relay, to every connected tunnel
// whose mailbox report names the address (hubs and desktop doorbells).
//
// What the relay keeps lasts in SQLite (hubs, directory, join slots and
// their queue, answers); tunnels, waiting requests and wake-up streams live
// in memory and are made again when the hubs and phones reconnect.
//
// Everything that arrives is outside input. A client never reaches another
// hub's tunnel, never sets a header the relay sets (the join mark travels
// beside the request's headers in the tunnel event, X-Forwarded-For is the
// peer the relay saw), and tokens, tickets and cancel secrets are never
// logged: no query string is.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/net/http_handler.h"

namespace kestiva::server::relay {

// Requests per source and minute, with a burst of the same size. Zero turns
// a limit off.
struct Limits {
  int register_per_hour = 10;
  int join_per_minute = 20;
  int public_per_minute = 1200;
  int notify_per_minute = 60;
};

struct Options {
  std::string public_host;  // "relay.example.org": hubs are "<id>.relay.example.org"
  std::string listen = "0.0.0.0:443";
  std::string cert_file, key_file;  // both empty: plain HTTP (behind a TLS front)
  std::string data_dir;
  std::string secret_file;     // empty: "relay-secret" in data_dir
  std::string trusted_front;   // the TLS front's address, whose X-Forwarded-For is believed
  // The secret of the Gmail push endpoint: the publish-subscribe push
  // subscription's endpoint is "https://<host>/gmail/push?token=<it>".
  // Empty: the relay takes no Gmail notices.
  std::string gmail_push_token;
  Limits limits;
  std::chrono::milliseconds relay_timeout{55000};
  std::chrono::milliseconds comment_every{30000};
  // How often a phone's change stream hears from the relay when there is
  // no news: a phone counts a stream silent for twice as long as dead.
  std::chrono::milliseconds notify_comment_every{10000};
  size_t max_body_bytes = 66 * 1024 * 1024;
  // Every request body held at once (a sixteenth kept for small ones); the
  // hubs' answers may hold half as much again.
  size_t body_budget_bytes = 512 * 1024 * 1024;
  size_t max_connections = 20000;
  // Connections one address may hold (IPv6: one /64). Behind a TLS front
  // every connection comes from the front, so the front's own address is
  // left out of it (only that one).
  size_t max_connections_per_client = 512;
  Clock* clock = nullptr;  // default RealClock()
};

// Reads the settings from flags ("--host", "--listen", "--cert", "--key",
// "--data-dir", "--secret-file", "--trusted-front", "--rate-limits R,J,P,N")
// over the environment ("KRELAY_HOST", "KRELAY_LISTEN", "KRELAY_CERT",
// "KRELAY_KEY", "KRELAY_DATA_DIR", "KRELAY_SECRET_FILE",
// "KRELAY_TRUSTED_FRONT", "KRELAY_RATE_LIMITS"); the Gmail push token only
// from "KRELAY_GMAIL_PUSH_TOKEN", so it never shows in a process list.
Result<Options> OptionsFrom(const std::vector<std::string>& args);

struct HubRow {
  std::string id, label;  // label: the hub's JSON label, "" when none
  int64_t created_ms = 0, last_seen_ms = 0;
  int64_t addresses = 0;
};

class Relay {
 public:
  // Opens the store (and the secret: made on a fresh relay only).
  static Result<std::unique_ptr<Relay>> Open(Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The whole service as one handler (the server's, or a test's).
  net::Handler Handler();
  // Listens on options.listen and serves until Stop.
  Error Listen();
  uint16_t port() const;
  void Stop();

  struct State;

 private:
  explicit Relay(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// For the command line, on the data directory of a relay that may be
// running.
Result<std::vector<HubRow>> ListHubs(const std::string& data_dir);
// Deletes the hub and its directory entries, and refuses its certificate
// from then on.
Error RevokeHub(const std::string& data_dir, const std::string& id);

}  // namespace kestiva::server::relay
