// libFuzzer target for the tokenizer, the document parser and the cut of a
// document into pieces.
// Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/html/dom.h"
#include "core/html/pieces.h"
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
    // Pieces tile the input in order, and each is a document or refused as
    // nesting too deep or as markup the parser gives up on.
    const DocumentCut cut = CutDocument(in, 16 + size % 512);
    size_t at = 0;
    for (size_t i = 0; i < cut.pieces.size(); ++i) {
      const PieceBounds& b = cut.pieces[i];
      if (b.begin != at || (b.end <= b.begin && cut.pieces.size() > 1)) abort();
      at = b.end;
      auto piece = RenderPiece(in, cut, i);
      if (!piece && !Is(piece.error(), kErrTooDeep) && !Is(piece.error(), kErrParserFault)) abort();
    }
    if (!cut.complete || at != size) abort();
  }
  return 0;
}
