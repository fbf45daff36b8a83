/*
 * Finds a picture for a mail sender and keeps it on disk. fetchSenderAvatar turns the address into
 * a key, answers from the key's .img file while that is fresh, and otherwise asks the hash service
 * and then, for a non-consumer domain, the icon service. Both requests go through downloadTo,
 * which writes the file only after the status and the leading bytes have passed. A .src file
 * beside the picture remembers the service, and AvatarDataURL reads the picture back by path and
 * sniffs it again.
 */
#include "core/services/content/avatars.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/base/files.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/net/http_client.h"
#include "core/services/content/asset_route.h"
#include "core/services/tabs/resolve/security.h"

namespace kestiva::services::content {
namespace {

constexpr size_t kMostAvatarBytes = 512 * 1024;
constexpr Duration kFresh = std::chrono::hours(24 * 30);
constexpr Duration kRequestLimit = std::chrono::seconds(8);

// Ends a streamed read once enough bytes are in; not a failure.
const Error errEnough = Error::New("avatar: enough bytes read");

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The age comes from the file's modification time, so rewriting the picture renews it. An empty
// file is not fresh, nor is one exactly 30 days old.
bool Fresh(const std::string& path, const Clock& clock) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0 || !S_ISREG(st.st_mode)) return false;
  TimePoint mtime =
      std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return clock.Now() - mtime < kFresh;
}

}  // namespace

// Normalizing twice changes nothing, so an address already normalized by fetchSenderAvatar gives
// the same key. A failed digest gives an empty string, on which the caller must stop, or senders
// would share one file.
std::string avatarKey(std::string_view address) {
  std::string norm = ToLowerASCII(TrimSpace(address));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(norm.data(), norm.size(), md, &len, EVP_md5(), nullptr) != 1) return "";
  static const char* hex = "0123456789abcdef";
  std::string out;
  // High nibble first: byte 0x3a becomes "3a", and MD5's 16 bytes become 32 digits.
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string sniffImageType(std::string_view b) {
  // The explicit length 4 matters: built from a plain literal, the view would end at the leading
  // zero byte, be empty and match any input.
  if (StartsWith(b, std::string_view("\x00\x00\x01\x00", 4)) || StartsWith(b, std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (StartsWith(b, "BM")) return "image/bmp";
  if (StartsWith(b, "GIF87a") || StartsWith(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr(8,
  // 6) throws on input shorter than 8 bytes.
  if (b.size() >= 14 && StartsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  if (StartsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (StartsWith(b, "\xff\xd8\xff")) return "image/jpeg";
  return "application/octet-stream";
}

std::shared_ptr<net::Client> NewAvatarClient() {
  net::ClientOptions o = net::Transport();
  o.timeout = kRequestLimit;
  o.connect_timeout = std::chrono::seconds(15);
  o.keep_alive = std::chrono::seconds(30);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.max_idle_conns = 10;
  o.max_idle_conns_per_host = 4;
  o.idle_conn_timeout = std::chrono::seconds(90);
  o.control = net::PublicAddressesOnly();
  o.max_body_bytes = 0;  // the reader below cuts at 512 KiB itself
  o.user_agent = "Kestiva/1.0";
  return std::make_shared<net::Client>(o);
}

Result<std::string> avatarCacheDir(const std::string& dir) {
  if (dir.empty()) return Fail(Error::New("avatars: no cache directory"));
  // mkdir makes only the last path level. EEXIST is also reported for a plain file of that name,
  // hence the stat below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("avatars: make %s: %s", dir.c_str(), std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("avatars: %s is not a directory", dir.c_str()));
  }
  return dir;
}

bool downloadTo(const Context& ctx, net::Client& client, const std::string& url, const std::string& dest) {
  net::Request req;
  req.url = url;
  req.headers.Set("User-Agent", "Kestiva/1.0");
  std::string body;
  int status = 0;
  req.on_head = [&status](const net::Response& head) -> Error {
    status = head.status;
    return status == 200 ? Error() : Errorf("avatar: status %d", status);
  };
  req.on_chunk = [&body](std::string_view chunk) -> Error {
    // body never grows past the cap, so the subtraction cannot wrap. With 500 KiB held and a 20
    // KiB chunk, room is 12 KiB; the append fills the cap and errEnough ends the read.
    size_t room = kMostAvatarBytes - body.size();
    body.append(chunk.substr(0, room));
    return body.size() >= kMostAvatarBytes ? errEnough : Error();
  };
  auto resp = client.Do(ctx, std::move(req));
  // Reaching the cap ends the request with errEnough, which still leaves a usable body; any other
  // error discards what arrived.
  if (!resp && !Is(resp.error(), errEnough)) return false;
  if (status != 200 || body.empty()) return false;
  if (!StartsWith(sniffImageType(body), "image/")) return false;
  return !WriteFileAtomic(dest, body, 0600);
}

// A failed write is ignored: the marker only names the source, and the picture is usable without
// it.
void writeSourceMarker(const std::string& dir, const std::string& key, const std::string& source) {
  Ignore(WriteFileAtomic(dir + "/" + key + ".src", source, 0600));
}

std::string cachedSource(const std::string& dir, const std::string& key) {
  auto text = ReadWhole(dir + "/" + key + ".src");
  if (!text) return "favicon";
  return std::string(TrimSpace(*text));
}

AvatarResult fetchSenderAvatar(const Context& ctx, const std::string& address, const AvatarOptions& opts) {
  std::string norm = ToLowerASCII(TrimSpace(address));
  if (norm.empty() || std::count(norm.begin(), norm.end(), '@') != 1) return {};
  auto dir = avatarCacheDir(opts.CacheDir);
  if (!dir) return {};
  std::string key = avatarKey(norm);
  if (key.empty()) return {};
  std::string path = *dir + "/" + key + ".img";
  if (Fresh(path, *opts.clock)) return {cachedSource(*dir, key), path};

  std::shared_ptr<net::Client> client = opts.Client ? opts.Client : NewAvatarClient();
  // d=404 makes the service answer 404 instead of sending a default picture, which is what gives
  // the site icon its turn.
  if (downloadTo(ctx, *client, opts.AvatarBase + "/avatar/" + key + "?d=404&s=160", path)) {
    writeSourceMarker(*dir, key, "gravatar");
    return {"gravatar", path};
  }
  std::string domain = tabs::domainOf(norm);
  bool consumer = opts.IsConsumerDomain ? opts.IsConsumerDomain(domain) : tabs::isPublicMailProviderDomain(domain);
  // When this fails too, the result is empty even if an outdated picture is still on disk.
  if (!domain.empty() && !consumer &&
      downloadTo(ctx, *client, opts.FaviconBase + "/s2/favicons?domain=" + PercentEncode(domain) + "&sz=128", path)) {
    writeSourceMarker(*dir, key, "favicon");
    return {"favicon", path};
  }
  return {};
}

std::string AvatarDataURL(const std::string& path) {
  if (path.empty()) return "";
  auto data = ReadWhole(path);
  if (!data || data->empty()) return "";
  std::string type = sniffImageType(*data);
  if (!StartsWith(type, "image/")) return "";
  return "data:" + type + ";base64," + encryption::Base64Encode(*data);
}

}  // namespace kestiva::services::content
