// libFuzzer target for the mail-client configuration documents that a
// domain's host or the public database answers: outside XML, read without
// network access or entity expansion.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/autoconfig/autoconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = kestiva::services::autoconfig::ParseClientConfig(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) r.error().Message();
  return 0;
}
