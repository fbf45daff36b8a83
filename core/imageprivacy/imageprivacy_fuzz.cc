// libFuzzer target for the image-privacy analysis and the URL key scheme.
// Build with clang -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/imageprivacy/imageprivacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::imageprivacy;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Analysis a = Analyze(in);
  if (a.Images.size() + a.Trackers.size() > kMaxRefs) abort();
  if (a.Summary.Trackers != static_cast<int64_t>(a.Trackers.size()) ||
      a.Summary.Images != static_cast<int64_t>(a.Images.size()) || a.Summary.Version != kVersion) {
    abort();
  }
  for (const auto* list : {&a.Images, &a.Trackers}) {
    for (const Ref& r : *list) {
      // Every reference is named by the key of its normal form, which its
      // first spelling gave.
      if (r.Sources.empty() || r.Sources.size() > kMaxSources) abort();
      if (KeyOf(r.URL) != r.Key) abort();
      if (KeyForURL(r.Sources.front()) != r.Key) abort();
      if (!a.Lookup(r.Key)) abort();
    }
  }
  // The input as one URL.
  auto n = NormalizeURL(in);
  if (KeyForURL(in) != (n ? std::optional(KeyOf(*n)) : std::nullopt)) abort();
  return 0;
}
