#include "core/e2e/transport.h"

#include <zlib.h>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/e2e/envelope.h"
#include "core/e2e/internal.h"
#include "core/net/http_handler.h"
#include "core/net/transient.h"

namespace kestiva::e2e {

const Error ErrNoPinnedKey = Error::New("e2e: no pinned key for this hub (pair with a link or QR code)");
const Error ErrSealedChannelUnsupported =
    Error::New("e2e: this sync server does not support the sealed channel — update it");
const Error ErrLegacySessionRefused = Error::New("e2e: the sync server refused a legacy session");

namespace {

constexpr size_t kMaxConfigDoc = 65536;
constexpr size_t kMaxOuterAnswer = 68157440;
constexpr size_t kMaxDecompressed = 268435456;
constexpr auto kConfigReuse = std::chrono::hours(12);

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}


Result<std::string> Gunzip(std::string_view in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(Wrap("e2e: inner gzip", Error::New("init failed")));
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return Fail(Wrap("e2e: inner gzip", Error::New(rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid stream")));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (out.size() > kMaxDecompressed) {
      inflateEnd(&zs);
      return Fail(ErrMessageTooLarge);
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

Error MakeOuterError(int status) {
  // The outer status is the front's or the hub's own answer to the sealed
  // request (a relay with no hub behind it answers 502).
  return WithOutcome(Error::WithPayload(Errorf("e2e: transport status %d", status).Message(), OuterError{status}),
                     net::HTTPAnswerOutcome(status, Duration(0), AttemptOutcome::Protocol::kHub));
}

int OuterStatus(const Error& err) {
  const OuterError* o = FindPayload<OuterError>(err);
  return o ? o->Status : 0;
}

TimePoint Transport::NowTime() const { return Now != nullptr ? Now->Now() : RealClock().Now(); }

std::string Transport::Base_() const { return TrimSlashes(Endpoint); }

Duration Transport::Skew() const {
  std::lock_guard lock(mu_);
  return skew_;
}

Result<net::Response> Transport::Outer(const Context& ctx, net::Request req) {
  for (const auto& [name, value] : OuterHeader.fields()) req.headers.Add(name, value);
  if (Base) return Base->RoundTrip(ctx, std::move(req));
  std::call_once(base_once_, [this] {
    net::ClientOptions o = net::Transport();
    o.control = {};  // the hub is the program's own peer, often on loopback
    o.timeout = std::chrono::minutes(10);
    o.max_body_bytes = kMaxOuterAnswer;
    default_base_ = std::make_shared<net::ClientRoundTripper>(net::Client(o));
  });
  return default_base_->RoundTrip(ctx, std::move(req));
}

Result<Verified> Transport::Config(const Context& ctx, bool force) {
  const TimePoint now = NowTime();
  {
    std::lock_guard lock(mu_);
    if (!force && cached_ && now - fetched_ < kConfigReuse && cached_->key.NotAfter > UnixSeconds(now)) {
      return *cached_;
    }
  }
  if (!Pins) return Fail(ErrNoPinnedKey);
  auto pin = Pins->Pin(HubID);
  if (!pin || pin->size() != 32) return Fail(ErrNoPinnedKey);
  net::Request req;
  req.method = "GET";
  req.url = Base_() + std::string(kConfigPath);
  auto resp = Outer(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status == 404) return Fail(ErrSealedChannelUnsupported);
  if (resp->status != 200) return Fail(Errorf("e2e: config fetch: status %d", resp->status));
  auto cfg = Config::UnmarshalJSON(std::string_view(resp->body).substr(0, kMaxConfigDoc));
  if (!cfg) return Fail(Wrap("e2e: config decode", cfg.error()));
  auto verified = VerifyConfig(&*cfg, *pin, HubID, now);
  if (!verified) return Fail(verified.error());
  if (!verified->NewPin.empty()) {
    if (Error err = Pins->UpdatePin(HubID, verified->NewPin)) return Fail(err);
  }
  std::lock_guard lock(mu_);
  cached_ = *verified;
  fetched_ = NowTime();
  return *verified;
}

std::string Transport::InnerPath(const std::string& request_path) const {
  const std::string base = Base_();
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return request_path;
  size_t slash = base.find('/', scheme + 3);
  if (slash == std::string::npos) return request_path;
  const std::string prefix = base.substr(slash);
  if (request_path.size() > prefix.size() && request_path.compare(0, prefix.size(), prefix) == 0 &&
      request_path[prefix.size()] == '/') {
    return request_path.substr(prefix.size());
  }
  return request_path;
}

Result<net::Response> Transport::RoundTrip(const Context& ctx, net::Request req) {
  if (req.body.size() > kMaxPlaintext) return Fail(ErrMessageTooLarge);
  Head head = HeadFromRequest(req, NowTime());
  head.P = InnerPath(head.P);
  bool asked_gzip = false;
  if (!req.headers.Has("Accept-Encoding") && !req.headers.Has("Range")) {
    head.H["Accept-Encoding"] = {"gzip"};
    asked_gzip = true;
  }
  const std::string body = std::move(req.body);
  bool refetched = false, corrected = false;
  ClientContext::Opened opened;
  for (;;) {
    auto cfg = Config(ctx, false);
    if (!cfg) return Fail(cfg.error());
    {
      std::lock_guard lock(mu_);
      head.TS = UnixMillis(NowTime() + skew_);
    }
    auto sealed = SealRequestBody(HubID, cfg->key, head, body);
    if (!sealed) return Fail(sealed.error());
    net::Request outer;
    outer.method = "POST";
    outer.url = Base_() + std::string(kSealedPath);
    outer.headers.Set("Content-Type", std::string(kMediaType));
    outer.body = std::move(sealed->envelope);
    outer.timeout = req.timeout;  // the sealed exchange keeps the inner request's own limit
    auto resp = Outer(ctx, std::move(outer));
    if (!resp) return Fail(resp.error());
    if (resp->body.size() > kMaxOuterAnswer) resp->body.resize(kMaxOuterAnswer);
    if (resp->status == 200) {
      auto o = sealed->ctx.OpenResponse(resp->body);
      if (!o) return Fail(o.error());
      if (o->head.S == 425 && !corrected) {
        auto j = ParseJSON(o->body);
        int64_t t = 0;
        if (j && j->is_object() && j->contains("time") && j->at("time").is_number_integer()) {
          t = j->at("time").get<int64_t>();
        }
        if (t >= 1) {
          std::lock_guard lock(mu_);
          skew_ = FromUnixMillis(t) - NowTime();
          corrected = true;
          continue;
        }
      }
      opened = std::move(*o);
      break;
    }
    if (resp->status == 404) return Fail(ErrSealedChannelUnsupported);
    if (resp->status == 421) {
      if (refetched) return Fail(Error::New("e2e: hub refused the current epoch key twice"));
      auto again = Config(ctx, true);
      if (!again) return Fail(again.error());
      refetched = true;
      continue;
    }
    return Fail(MakeOuterError(resp->status));
  }

  net::Response out;
  out.status = opened.head.S;
  out.url = req.url;
  for (const auto& [name, values] : opened.head.H) {
    for (const auto& v : values) out.headers.Add(net::CanonicalHeaderName(name), v);
  }
  out.body = std::move(opened.body);
  if (asked_gzip && EqualFoldASCII(TrimSpace(out.headers.Get("Content-Encoding")), "gzip")) {
    auto plain = Gunzip(out.body);
    if (!plain) return Fail(plain.error());
    out.body = std::move(*plain);
    out.headers.Del("Content-Encoding");
    out.headers.Del("Content-Length");
  }
  return out;
}

}  // namespace kestiva::e2e
