// libFuzzer target for the compose steps that read mail HTML: the quoted
// fragment of a forward (style sheet inlining, balancing, script removal),
// the cid image rewrites and the data-URL reader.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/compose/cid.h"
#include "core/services/compose/data_images.h"
#include "core/services/compose/quoted_html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::services::compose;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size <= 64 * 1024) (void)QuotedHTMLForForward(in);
  (void)HTMLCIDRefs(in);
  (void)FinalizeForwardCIDs(in, {{.cid = "a", .inline_part = true}}, {{"b", "a"}}, false);
  (void)ParseImageDataURL(in);
  (void)BareContentID(in);
  return 0;
}
