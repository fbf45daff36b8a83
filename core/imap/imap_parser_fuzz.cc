// libFuzzer target for the response parser and the FETCH data on top of it.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/imap/fetch_item.h"
#include "core/imap/internal.h"
#include "core/imap/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::imap;
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  ParserLimits limits;
  limits.max_literal_bytes = 1 << 20;
  while (!buf.empty()) {
    Response r;
    size_t used = 0, need = 0;
    std::string err;
    if (ParseResponse(buf, limits, &r, &used, &need, &err) != ParseStatus::kOk) break;
    if (r.has_number && r.name == "FETCH") {
      auto item = ParseFetchItem(r);
      if (item) (void)buildFetchedMessage(*item);
    }
    buf.remove_prefix(used);
  }
  return 0;
}
