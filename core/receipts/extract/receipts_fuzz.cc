// libFuzzer target for the receipt extractor: the input's first bytes are
// split into subject, sender name and address, the rest is the HTML body
// (and, with the first byte odd, the plain text instead). Build with clang
// -fsanitize=fuzzer,address,undefined.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/receipts/extract/extract.h"
#include "core/receipts/extract/internal.h"

namespace {

// The next field up to a line feed (or the end).
std::string_view Field(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view f = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva;
  using namespace kestiva::receipts;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool plain = !in.empty() && (static_cast<unsigned char>(in[0]) & 1);
  std::string_view subject = Field(in), name = Field(in), address = Field(in);
  (void)Precheck(subject);
  auto r = Extract(subject, name, address, plain ? "" : in, plain ? in : "", TimePoint{});
  if (r) {
    if (r->Kind != "invoice" && r->Kind != "receipt" && r->Kind != "order") abort();
    if (r->AmountMinor < 0 || (!r->HasAmount && (r->AmountMinor != 0 || !r->Currency.empty()))) abort();
    for (const std::string* t : {&r->Vendor, &r->VendorDomain, &r->OrderNumber, &r->Currency, &r->TrackURL}) {
      if (!IsValidUTF8(*t)) abort();
    }
    if (r->Vendor.size() > 60 * 4) abort();
    if (!r->TrackURL.empty() && ToLowerASCII(r->TrackURL).rfind("https:", 0) != 0) abort();
    auto back = DecodeResult(EncodeResult(*r));
    if (!back || !(*back == *r)) abort();
  }
  // The money reader and the bounded JSON reader on their own.
  for (const auto& hit : internal::findMoney(in)) {
    if (hit.pos > hit.end || hit.end > in.size()) abort();
  }
  (void)internal::parseJSONBounded(in);
  return 0;
}
