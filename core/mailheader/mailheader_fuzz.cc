// libFuzzer target: header decoding and address reading must never crash or
// read out of bounds on arbitrary bytes. Build with clang
// -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mailheader/address.h"
#include "core/mailheader/decode.h"
#include "core/mailheader/message_id.h"
#include "core/mailheader/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)kestiva::mailheader::DecodeHeader(in);
  (void)kestiva::mailheader::DecodeWord(in);
  (void)kestiva::mailheader::DecodeAddressName(in);
  (void)kestiva::mailheader::ParseMailbox(in);
  // The same bytes as a single extended value and as two sections of one.
  size_t half = in.size() / 2;
  kestiva::mailheader::MIMEParams params = {{"name*", std::string(in)},
                                            {"filename*0*", std::string(in.substr(0, half))},
                                            {"filename*1", std::string(in.substr(half))}};
  (void)kestiva::mailheader::DecodeParam(params, "name");
  (void)kestiva::mailheader::PartFilename(params, params);
  for (auto how : {kestiva::mailheader::Brackets::kOnePair, kestiva::mailheader::Brackets::kOnePairTrimmed,
                   kestiva::mailheader::Brackets::kAll}) {
    (void)kestiva::mailheader::StripAngles(in, how);
  }
  return 0;
}
