// The hub's remote image fetcher: loads an image that a mail references on
// a user's behalf, so that the sender's server sees the hub and never a
// device, and so that only bytes that really are an image, of bounded size
// and (for SVG) free of active content, reach a device.
//
// Every connection goes through the public-address guard (redirects
// included); no request carries anything that identifies the user (no
// cookie, referrer or credentials, the agent "Mozilla/5.0"). Hub-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/net/http_client.h"

namespace kestiva::imageprivacy {

inline constexpr int64_t kDefaultMaxImageBytes = 5 * 1024 * 1024;
// Decoded size beyond which a raster image would swamp every device.
inline constexpr int64_t kMaxImagePixels = 40'000'000;

// An image as fetched: the bytes and the type established from them.
struct Fetched {
  std::string Data;
  std::string ContentType;
};

// The payload of a refusal: "bad_url", "not_public", "too_many_redirects",
// "too_large", "bad_type" or "unsafe_svg". A refusal is always returned
// bare (the top of the error chain), never wrapped.
struct RefusedError {
  std::string Reason;
};
// "image refused: <reason>"
Error Refused(std::string reason);
// The refusal when err is one, else nullptr.
const RefusedError* AsRefused(const Error& err);

// The payload of an answer outside 200-299: "image upstream status <n>".
struct HTTPStatusError {
  int Status = 0;
};
const HTTPStatusError* AsHTTPStatus(const Error& err);

// The largest number of pixels the bytes of an image of this type declare,
// or none when the header cannot be read (the decoder then fails on its
// own). PNG, GIF, WebP, JPEG and BMP are read.
std::optional<int64_t> DeclaredPixels(std::string_view data, std::string_view type);

class Fetcher {
 public:
  // Largest body accepted; 0 or less means kDefaultMaxImageBytes.
  int64_t MaxBytes = 0;
  // Connecting and the TLS handshake; 0 or less means 5 s.
  Duration ConnectTimeout{0};
  // One whole Fetch or Ping, redirects and the http fallback included;
  // 0 or less means 15 s.
  Duration TotalTimeout{0};
  // 0 or less means 3.
  int MaxRedirects = 0;
  // Not consulted: every request carries the fixed agent.
  std::string UserAgent;
  // Built on first use when absent (from ClientOptions()), then kept.
  std::shared_ptr<const net::Client> Client;

  Fetcher() = default;
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // The image at raw, or a refusal, an HTTPStatusError, ctx's error or the
  // transport's error as it came. An http URL is first tried over https.
  Result<Fetched> Fetch(const Context& ctx, std::string_view raw) const;
  // Loads raw once as written and throws the answer away: the upstream
  // status whatever it is, or a refusal or the transport's error.
  Result<int> Ping(const Context& ctx, std::string_view raw) const;

  // The options of the client Fetch builds: the guard on every dialled
  // address, the redirect policy, the caps and limits. A test that trusts
  // its own CA starts from these.
  net::ClientOptions ClientOptions() const;

 private:
  const net::Client& client() const;
  Result<Fetched> FetchOnce(const Context& ctx, const std::string& url) const;
  int64_t Limit() const { return MaxBytes > 0 ? MaxBytes : kDefaultMaxImageBytes; }
  Duration Total() const { return TotalTimeout > Duration::zero() ? TotalTimeout : std::chrono::seconds(15); }

  mutable std::once_flag built_;
  mutable std::shared_ptr<const net::Client> built_client_;
};

// A fetcher with MaxBytes max_bytes, the other fields at their defaults and
// its client already built.
std::unique_ptr<Fetcher> NewFetcher(int64_t max_bytes);

}  // namespace kestiva::imageprivacy
