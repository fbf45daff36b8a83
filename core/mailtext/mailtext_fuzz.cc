// libFuzzer target for the canonical text of a body and the uuencode
// decoder.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/mailtext/markdown.h"
#include "core/mailtext/uudecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string md = kestiva::mailtext::Canonical(in, in);
  if (!kestiva::IsValidUTF8(md)) abort();
  auto uu = kestiva::mailtext::DecodeUUEncoded(in, 2 * size + 4096);
  if (uu && uu->bytes.size() > 2 * size + 4096) abort();
  return 0;
}
