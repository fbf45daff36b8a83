// libFuzzer target: a hub's answer post read as it arrives, in pieces whose
// size the first byte picks; whatever it reads, it never holds more than
// the body limit and its head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/internal/relay/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kMaxBody = 4096;
  kestiva::server::relay::AnswerReader r(kMaxBody, [](const std::string& rid) { return rid.size() % 2 == 0; });
  for (size_t at = 0; at < in.size(); at += piece) {
    if (!r.Feed(in.substr(at, piece))) break;
  }
  (void)r.Finish();
  if (r.body().size() > kMaxBody) std::abort();
  return 0;
}
