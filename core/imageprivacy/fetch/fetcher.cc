/*
 * Downloads a remote image under limits on size, time, redirects and address, and returns the
 * bytes with the type they were recognised as. Fetch normalises the URL, tries https before plain
 * http and leaves each attempt to FetchOnce, whose callbacks judge the head and the chunks as they
 * arrive; type, SVG and pixel checks follow on the complete body. Ping uses the same client and
 * headers but reports only the status. Failures carry a payload, RefusedError for a broken rule or
 * HTTPStatusError for a status outside 2xx, which AsRefused and AsHTTPStatus read back. The client
 * is built once, so connection settings must be in place before its first use.
 */
#include "core/imageprivacy/fetch/fetcher.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

#include "core/imageprivacy/fetch/svgsafe.h"
#include "core/imageprivacy/imageprivacy.h"
#include "core/imageprivacy/sniff.h"
#include "core/netguard/netguard.h"

namespace kestiva::imageprivacy {

namespace {

constexpr std::string_view kAccept = "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8";
// Limit on reading a body that will be thrown away, shared by FetchOnce and Ping. Reading a short
// one to its end can leave the connection reusable; a longer one is cut off with kDrained.
constexpr size_t kDrainBytes = 64 * 1024;

// Ends the read of a failed answer once enough of it was drained.
const Error kDrained = Error::New("image: failed answer drained");

void StripIdentity(net::Headers& h) {
  for (const char* name : {"Referer", "Cookie", "Authorization", "Proxy-Authorization"}) h.Del(name);
  h.Set("User-Agent", "Mozilla/5.0");
}

bool IsOK(int status) { return status >= 200 && status <= 299; }

// A send failure as the fetcher reports it.
Error MapSendError(const Error& err) {
  if (const auto* r = FindPayload<RefusedError>(err)) return Refused(r->Reason);
  if (Is(err, netguard::ErrPrivateAddress)) return Refused("not_public");
  return err;
}

// These readers check no bounds; the caller must know that the bytes exist. Going through uint8_t
// first keeps a byte of 0x80 or more from being sign-extended.
uint32_t BE32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
uint32_t BE16(std::string_view b, size_t at) { return (uint32_t(uint8_t(b[at])) << 8) | uint32_t(uint8_t(b[at + 1])); }
uint32_t LE16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8); }
uint32_t LE24(std::string_view b, size_t at) { return LE16(b, at) | (uint32_t(uint8_t(b[at + 2])) << 16); }
uint32_t LE32(std::string_view b, size_t at) { return LE24(b, at) | (uint32_t(uint8_t(b[at + 3])) << 24); }

// Walks the marker segments after the two-byte start marker until a frame header gives height and
// width. For FF C0 00 11 08 04 38 07 80 that is 0x0438 = 1080 by 0x0780 = 1920, or 2073600 pixels.
// Data that ends early or loses marker alignment gives nullopt.
std::optional<int64_t> JPEGPixels(std::string_view b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (uint8_t(b[at]) != 0xFF) return std::nullopt;
    uint8_t marker = uint8_t(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      // Moves one byte only, since the second 0xFF may itself begin the marker.
      ++at;
      continue;
    }
    // These markers stand alone; reading a length after them would misplace every later segment.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    uint32_t len = BE16(b, at + 2);
    // C4, C8 and CC fall inside the range but are not frame headers.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (at + 9 > b.size()) return std::nullopt;
      return int64_t(BE16(b, at + 5)) * int64_t(BE16(b, at + 7));
    }
    // The length includes its own two bytes, so less than 2 is malformed. A length of 67 moves on
    // by 69, the marker included.
    if (len < 2) return std::nullopt;
    at += 2 + len;
  }
  return std::nullopt;
}

}  // namespace

Error Refused(std::string reason) {
  // Built before the reason is moved into the payload.
  std::string msg = "image refused: " + reason;
  return Error::WithPayload(std::move(msg), RefusedError{std::move(reason)});
}

// Null when there is no payload or it has another type. The pointer leads into the error's
// payload, so keep the error alive while using it.
const RefusedError* AsRefused(const Error& err) {
  const std::any* p = err.RawPayload();
  return p ? std::any_cast<RefusedError>(p) : nullptr;
}

const HTTPStatusError* AsHTTPStatus(const Error& err) {
  const std::any* p = err.RawPayload();
  return p ? std::any_cast<HTTPStatusError>(p) : nullptr;
}

// Reads the size from the header without decoding the image. The type must already be established,
// as most branches do not check the signature again. nullopt means unknown, not zero.
std::optional<int64_t> DeclaredPixels(std::string_view b, std::string_view type) {
  if (type == "image/png") {
    if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
    return int64_t(BE32(b, 16)) * int64_t(BE32(b, 20));
  }
  if (type == "image/gif") {
    if (b.size() < 10) return std::nullopt;
    return int64_t(LE16(b, 6)) * int64_t(LE16(b, 8));
  }
  if (type == "image/bmp") {
    if (b.size() < 26) return std::nullopt;
    // Height is signed because a negative one marks rows stored top-down: 800 by -600 counts as
    // 480000. Widening to 64 bits first lets llabs take the smallest 32-bit value.
    int64_t w = int32_t(LE32(b, 18)), h = int32_t(LE32(b, 22));
    return std::llabs(w) * std::llabs(h);
  }
  if (type == "image/webp") {
    if (b.size() < 30) return std::nullopt;
    std::string_view chunk = b.substr(12, 4);
    // Stored as 24-bit values one less than the size: bytes FF 03 00 are 1023, so 1024 pixels.
    if (chunk == "VP8X") return (int64_t(LE24(b, 24)) + 1) * (int64_t(LE24(b, 27)) + 1);
    // The low 14 bits hold the size; the two above them are a scaling hint and are masked off.
    if (chunk == "VP8 ") return int64_t(LE16(b, 26) & 0x3FFF) * int64_t(LE16(b, 28) & 0x3FFF);
    if (chunk == "VP8L") {
      // Width and height, each less one, are packed as consecutive 14-bit fields after a signature
      // byte.
      uint32_t bits = LE32(b, 21);
      return (int64_t(bits & 0x3FFF) + 1) * (int64_t((bits >> 14) & 0x3FFF) + 1);
    }
    return std::nullopt;
  }
  if (type == "image/jpeg") return JPEGPixels(b);
  return std::nullopt;
}

net::ClientOptions Fetcher::ClientOptions() const {
  const Duration connect = ConnectTimeout > Duration::zero() ? ConnectTimeout : std::chrono::seconds(5);
  // Zero or less selects the default of 3; it does not turn redirects off.
  const int max_redirects = MaxRedirects > 0 ? MaxRedirects : 3;
  net::ClientOptions o = net::Transport();
  o.timeout = Total();
  o.connect_timeout = connect;
  o.tls_handshake_timeout = connect;
  o.keep_alive = std::chrono::seconds(30);
  o.max_idle_conns = 32;
  o.max_idle_conns_per_host = 2;
  o.idle_conn_timeout = std::chrono::seconds(60);
  o.response_header_timeout = std::chrono::seconds(10);
  o.control = net::PublicAddressesOnly();
  // One byte over the limit tells a body at the limit from a larger one.
  o.max_body_bytes = static_cast<size_t>(Limit()) + 1;
  o.user_agent = "Mozilla/5.0";
  // Captures the limit by value, so the policy does not depend on this Fetcher staying alive.
  o.redirect_policy = [max_redirects](const net::Request& next, const std::vector<std::string>& via) -> Error {
    // With a limit of 3, three entries in via still pass and four are refused.
    if (static_cast<int>(via.size()) > max_redirects) return Refused("too_many_redirects");
    auto u = boost::urls::parse_uri(next.url);
    if (!u) return Refused("bad_url");
    std::string scheme(u->scheme());
    // Schemes ignore case, so "HTTPS" must pass. The cast is needed because tolower is undefined
    // for negative values.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((scheme != "http" && scheme != "https") || u->has_userinfo()) return Refused("bad_url");
    // The next request is a copy of the first, whose identifying headers
    // were already removed; nothing on the way adds them back.
    return {};
  };
  return o;
}

// call_once lets concurrent first callers share one client. A Client that was set beforehand is
// used as it is; replacing it later has no effect here.
const net::Client& Fetcher::client() const {
  std::call_once(built_, [this] {
    built_client_ = Client ? Client : std::make_shared<const net::Client>(ClientOptions());
  });
  return *built_client_;
}

// The callbacks write to locals by reference, so they are valid only until Do returns. Afterwards
// a failed status is reported first, then send errors, then faults in the body.
Result<Fetched> Fetcher::FetchOnce(const Context& ctx, const std::string& url) const {
  const int64_t limit = Limit();
  net::Request req;
  req.url = url;
  req.headers.Set("Accept", std::string(kAccept));
  StripIdentity(req.headers);
  int status = 0;
  std::string declared, body;
  size_t drained = 0;
  req.on_head = [&](const net::Response& head) -> Error {
    status = head.status;
    declared = head.headers.Get("Content-Type");
    // A failed answer is drained rather than kept, so its declared length does not matter.
    if (!IsOK(status)) return {};
    std::string cl = head.headers.Get("Content-Length");
    int64_t n = 0;
    // Only an early exit: a missing or malformed length such as "12abc" is ignored, and the chunk
    // check still counts the real bytes.
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (!cl.empty() && ec == std::errc() && end == cl.data() + cl.size() && n > limit) return Refused("too_large");
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    if (!IsOK(status)) {
      drained += chunk.size();
      return drained >= kDrainBytes ? kDrained : Error();
    }
    // Tested before appending, so the body never grows past the limit.
    if (static_cast<int64_t>(body.size() + chunk.size()) > limit) return Refused("too_large");
    body.append(chunk);
    return {};
  };
  auto resp = client().Do(ctx, std::move(req));
  // A drained answer counts as complete. If the read failed for another reason, such as a timeout,
  // that error is reported below instead of the status.
  if (status != 0 && !IsOK(status) && (resp || Is(resp.error(), kDrained))) {
    return Fail(Error::WithPayload("image upstream status " + std::to_string(status), HTTPStatusError{status}));
  }
  if (!resp) {
    if (Is(resp.error(), net::ErrBodyTooLarge)) return Fail(Refused("too_large"));
    return Fail(MapSendError(resp.error()));
  }
  auto type = SniffImageType(body, declared);
  if (!type) return Fail(Refused("bad_type"));
  if (*type == "image/svg+xml") {
    if (!SVGSafe(body)) return Fail(Refused("unsafe_svg"));
  } else if (auto px = DeclaredPixels(body, *type); px && *px > kMaxImagePixels) {
    // A file small in bytes can still unpack to a huge picture, hence a limit on pixels besides
    // the one on bytes.
    return Fail(Refused("too_large"));
  }
  return Fetched{std::move(body), std::move(*type)};
}

Result<Fetched> Fetcher::Fetch(const Context& ctx, std::string_view raw) const {
  auto norm = NormalizeURL(raw);
  if (!norm) return Fail(Refused("bad_url"));
  // One deadline covers both attempts, so a slow https try leaves less time for http.
  auto [tctx, cancel] = WithTimeout(ctx, Total());
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } on_exit{cancel};
  if (norm->starts_with("http://")) {
    auto secure = FetchOnce(tctx, "https://" + norm->substr(7));
    if (secure) return secure;
    // A refusal over https is final, except for too many redirects, where the plain address may
    // still answer. Connection failures and bad statuses also fall through to http.
    if (const RefusedError* r = AsRefused(secure.error()); r && r->Reason != "too_many_redirects") return secure;
    if (tctx.Done()) return Fail(tctx.Err());
  }
  return FetchOnce(tctx, *norm);
}

// Asks the normalised address once, without trying https first. Any status, 404 included, is a
// result and not an error.
Result<int> Fetcher::Ping(const Context& ctx, std::string_view raw) const {
  auto norm = NormalizeURL(raw);
  if (!norm) return Fail(Refused("bad_url"));
  auto [tctx, cancel] = WithTimeout(ctx, Total());
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } on_exit{cancel};
  net::Request req;
  req.url = *norm;
  req.headers.Set("Accept", std::string(kAccept));
  StripIdentity(req.headers);
  int status = 0;
  size_t drained = 0;
  req.on_head = [&](const net::Response& head) -> Error {
    status = head.status;
    return {};
  };
  req.on_chunk = [&](std::string_view chunk) -> Error {
    drained += chunk.size();
    return drained >= kDrainBytes ? kDrained : Error();
  };
  auto resp = client().Do(tctx, std::move(req));
  if (resp) return resp->status;
  // A body cut off by either limit still means that the server answered, so the status saved by
  // on_head is returned.
  if (status != 0 && (Is(resp.error(), kDrained) || Is(resp.error(), net::ErrBodyTooLarge))) return status;
  return Fail(MapSendError(resp.error()));
}

std::unique_ptr<Fetcher> NewFetcher(int64_t max_bytes) {
  auto f = std::make_unique<Fetcher>();
  // Set before ClientOptions() runs, because that call fixes the client's body limit.
  f->MaxBytes = max_bytes;
  f->Client = std::make_shared<const net::Client>(f->ClientOptions());
  return f;
}

}  // namespace kestiva::imageprivacy
