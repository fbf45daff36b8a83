// libFuzzer target for the tokenizer and the document parser.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/html/dom.h"
#include "core/html/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::html;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Tokenizer z(in);
  size_t covered = 0;
  for (TokenType t; (t = z.Next()) != TokenType::kEnd;) {
    // Tokens tile the input: each starts where the previous one ended.
    if (z.Offset() != covered || z.Raw().empty()) abort();
    covered += z.Raw().size();
    (void)RenderToken(z.token());
  }
  if (size <= 64 * 1024) {
    auto doc = ParseDocument(in);
    if (doc) (void)TextContent(**doc);
  }
  return 0;
}
