// The client end of the sealed channel: an HTTP round-tripper whose user
// builds ordinary requests to the hub's base URL and gets ordinary answers,
// while on the network each request is one sealed POST to "/e2e/v1".
//
// Before sealing, the transport fetches the hub's signed key configuration
// and checks it against the identity key the device pinned when it paired.
// It keeps a checked configuration for less than 12 hours and never past
// its key's not-after, adopts a proven identity rotation (UpdatePin before
// anything is sent), fetches again once when the hub no longer knows the
// epoch key (outer 421), and corrects its clock once per request from a
// sealed 425. Without a pin nothing goes to the network.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/e2e/config.h"
#include "core/net/round_tripper.h"

namespace kestiva::e2e {

// "e2e: no pinned key for this hub (pair with a link or QR code)"
extern const Error ErrNoPinnedKey;
// "e2e: this sync server does not support the sealed channel — update it"
extern const Error ErrSealedChannelUnsupported;
// "e2e: the sync server refused a legacy session"
extern const Error ErrLegacySessionRefused;

// An outer answer the transport could not use: "e2e: transport status %d".
struct OuterError {
  int Status = 0;
};
Error MakeOuterError(int status);
// The status of an OuterError along err's chain, or 0.
int OuterStatus(const Error& err);

// The pinned identity key per hub id; must be safe for concurrent use.
class PinStore {
 public:
  virtual ~PinStore() = default;
  virtual Result<std::string> Pin(const std::string& hub_id) = 0;
  virtual Error UpdatePin(const std::string& hub_id, const std::string& key) = 0;
};

class Transport : public net::RoundTripper {
 public:
  // The outer requests' round-tripper; when null a plain client without
  // the public-address guard (a hub is often on loopback or the LAN) and a
  // 65 MiB answer cap.
  std::shared_ptr<net::RoundTripper> Base;
  // The hub's base URL; trailing "/" are ignored.
  std::string Endpoint;
  // Bound into every sealed request and compared with the configuration.
  std::string HubID;
  // Required.
  std::shared_ptr<PinStore> Pins;
  // Put on every outer request.
  net::Headers OuterHeader;
  // The system clock when null.
  Clock* Now = nullptr;

  Result<net::Response> RoundTrip(const Context& ctx, net::Request req) override;
  // The verified configuration, from the cache unless `force` or stale.
  Result<Verified> Config(const Context& ctx, bool force);

  // The clock correction learnt from the hub (for tests and diagnostics).
  Duration Skew() const;

 private:
  TimePoint NowTime() const;
  std::string Base_() const;
  Result<net::Response> Outer(const Context& ctx, net::Request req);
  std::string InnerPath(const std::string& request_path) const;

  mutable std::mutex mu_;  // guards cached_, fetched_, skew_
  std::optional<Verified> cached_;
  TimePoint fetched_;
  Duration skew_{0};
  std::once_flag base_once_;
  std::shared_ptr<net::RoundTripper> default_base_;
};

}  // namespace kestiva::e2e
