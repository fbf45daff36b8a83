// libFuzzer target: header decoding must never crash or read out of bounds
// on arbitrary bytes. Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mailheader/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kestiva::mailheader::DecodeHeader(in);
  (void)kestiva::mailheader::DecodeAddressName(in);
  return 0;
}
