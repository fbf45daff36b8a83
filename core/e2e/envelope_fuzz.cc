// libFuzzer target: the sealed channel's openers and the key configuration
// reader on arbitrary bytes. A fuzzer cannot forge the AEAD, so the input
// also drives an envelope sealed here: its first bytes pick positions and
// values to overwrite, which reaches the record framing and the head
// decoding behind a valid tag only through our own sealing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/e2e/config.h"
#include "core/e2e/envelope.h"
#include "core/e2e/ring.h"

namespace {

struct World {
  std::unique_ptr<kestiva::e2e::Ring> ring = std::move(*kestiva::e2e::Ring::Open("", nullptr));
  kestiva::e2e::Key key = ring->Public().front();
  kestiva::e2e::SealedRequest sealed;
  std::string answer;
  World() {
    kestiva::e2e::Head h;
    h.M = "POST";
    h.P = "/x";
    h.RID = "r";
    sealed = std::move(*kestiva::e2e::SealRequest("hub", key, h, std::string(70000, 'b')));
    auto opened = kestiva::e2e::OpenRequest(sealed.envelope, "hub", *ring);
    answer = *kestiva::e2e::SealResponse(*opened, kestiva::e2e::RespHead{200, {}}, "body");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kestiva::e2e::OpenRequest(in, "hub", *w.ring);
  (void)w.sealed.ctx.OpenResponse(in);
  (void)kestiva::e2e::Config::UnmarshalJSON(in);
  if (auto cfg = kestiva::e2e::Config::UnmarshalJSON(in)) {
    (void)kestiva::e2e::VerifyConfig(&*cfg, std::string(32, 'p'), "", kestiva::TimePoint{});
  }
  (void)kestiva::e2e::ParsePin(in);
  // Edits of real envelopes: (position, byte) pairs from the input.
  std::string req = w.sealed.envelope, ans = w.answer;
  for (size_t i = 0; i + 3 <= in.size() && i < 48; i += 3) {
    size_t pos = (size_t(uint8_t(in[i])) << 8 | uint8_t(in[i + 1]));
    req[pos % req.size()] = in[i + 2];
    ans[pos % ans.size()] = in[i + 2];
  }
  if (in.size() % 7 == 3) req.resize(in.size() % req.size());
  (void)kestiva::e2e::OpenRequest(req, "hub", *w.ring);
  (void)w.sealed.ctx.OpenResponse(ans);
  return 0;
}
