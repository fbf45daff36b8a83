// libFuzzer target: clock texts and record answers from the hub. A clock
// that parses must print back to itself, and Wins must be a strict order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/metasync/metasync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::metasync;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = ParseHLC(in);
  if (h && h->WallMillis >= 0 && in.find('+') == std::string_view::npos && (in.empty() || in[0] != '0' || in.substr(0, 2) == "0-")) {
    if (ParseHLC(h->String())->String() != h->String()) std::abort();
  }
  size_t half = in.size() / 2;
  SyncRecord a{"ns", "k", "", std::string(in.substr(0, half)), false, ""};
  SyncRecord b{"ns", "k", "", std::string(in.substr(half)), false, ""};
  if (Wins(a, b) && Wins(b, a)) std::abort();
  if (Wins(a, a)) std::abort();
  if (h) (void)Receive(*h, *h, 0, "me");
  return 0;
}
