// Sender pictures: an e-mail-hash avatar service first and, for senders on
// their own domain, a site-icon service, cached per address in the data
// directory with a marker of which one served it; and the data URL of a
// cached picture, which the page shows without file access.
//
// The services are chosen by us, but the favicon asked for is of a domain
// the sender chose: every connection passes the public-address guard, the
// body is cut at 512 KiB and only bytes that sniff as a raster image are
// kept. Failures of any kind end with no picture and no error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::net {
class Client;
}

namespace kestiva::services::content {

struct AvatarOptions {
  // "<data dir>/avatars"; made (mode 0700) on first use.
  std::string CacheDir;
  // Scheme and host of the two services (settings; tests point them at a
  // loopback server).
  std::string AvatarBase = "https://www.gravatar.com";
  std::string FaviconBase = "https://www.google.com";
  // Consumer webmail domains get no site icon. Unset: the built-in list of
  // public mail providers.
  std::function<bool(std::string_view domain)> IsConsumerDomain;
  // The shared client; unset: one made with the caps above.
  std::shared_ptr<net::Client> Client;
  Clock* clock = &RealClock();  // the freshness of cached pictures
};

struct AvatarResult {
  std::string Source;  // "gravatar", "favicon" or empty
  std::string Path;    // the cached image file; empty with no picture
};

// A cached picture younger than 30 days is served without a request.
AvatarResult fetchSenderAvatar(const Context& ctx, const std::string& address, const AvatarOptions& opts);
// "data:image/...;base64,..." for a raster image file; empty otherwise.
std::string AvatarDataURL(const std::string& path);
// The cache directory under the data directory, made when missing.
Result<std::string> avatarCacheDir(const std::string& cache_dir);
// GET url and store the body (at most 512 KiB) at dest when it is a raster
// image; true when stored.
bool downloadTo(const Context& ctx, net::Client& client, const std::string& url, const std::string& dest);
void writeSourceMarker(const std::string& dir, const std::string& key, const std::string& source);
// The marker's text, or "favicon" when it cannot be read.
std::string cachedSource(const std::string& dir, const std::string& key);
// The MD5 of the trimmed, lower-cased address, as 32 hex digits.
std::string avatarKey(std::string_view address);
// The media type of a picture by its first bytes ("image/png", ...); the
// WHATWG image patterns, so nothing scriptable (SVG, HTML) is an image.
std::string sniffImageType(std::string_view bytes);
// The client the avatar fetches share: 8 s per request, the address guard,
// 512 KiB bodies and "Kestiva/1.0".
std::shared_ptr<net::Client> NewAvatarClient();

}  // namespace kestiva::services::content
