// libFuzzer target: header decoding and address reading must never crash or
// read out of bounds on arbitrary bytes. Build with clang
// -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mailheader/address.h"
#include "core/mailheader/decode.h"
#include "core/mailheader/message_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kestiva::mailheader::DecodeHeader(in);
  (void)kestiva::mailheader::DecodeWord(in);
  (void)kestiva::mailheader::DecodeAddressName(in);
  (void)kestiva::mailheader::ParseMailbox(in);
  for (auto how : {kestiva::mailheader::Brackets::kOnePair, kestiva::mailheader::Brackets::kOnePairTrimmed,
                   kestiva::mailheader::Brackets::kAll}) {
    (void)kestiva::mailheader::StripAngles(in, how);
  }
  return 0;
}
