// Cutting a large HTML document into pieces that are each a document of
// their own.
//
// A reader that lays out a message of megabytes at once holds its window
// for seconds; shown a piece at a time, each piece is laid out within a
// frame or two. The pieces follow the document's order and are cut only
// between tokens, and never inside a raw-text element (style, script,
// textarea, title, ...), a template, a select or foreign content (svg,
// math): nothing the sender wrote inside a tag, a comment or one of those
// elements comes out as markup of its own. Cuts fall after the end of a
// block (a table row, a paragraph, a list item...) where one comes soon
// enough, else between any two tokens, and only inside a long text when
// nothing else comes (at a character boundary, never inside a character
// reference).
//
// Each piece after the first starts again the elements that the cut left
// open, with their start tags as the sender wrote them, and carries the
// style elements that came before it, so that a table's later rows are
// rows of a table styled as the first ones were. A piece is then parsed by
// the HTML parser of dom.h and written out again (serialize.h): whatever it
// opens is closed, so no piece leaves a tag open for whatever follows it.
//
// Where elements are open at a cut is read from the tokens with the common
// implied end tags applied (a row ends the row before it, a list item the
// item before it, a block the paragraph it is in); for sloppy markup the
// guess can be off, which changes how a later piece looks, never what it
// may do: every piece goes through the reader's sanitiser on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace kestiva::html {

struct PieceBounds {
  size_t begin = 0, end = 0;  // bytes of the document
  // Start tags, outermost first, of the elements open at `begin`.
  std::string reopen;
  // How many bytes of DocumentCut::styles come before `begin`.
  size_t styles = 0;
  // More elements are open at `begin` than the parser allows.
  bool too_deep = false;
};

struct DocumentCut {
  std::vector<PieceBounds> pieces;
  // The document's style elements as written, in order, up to
  // css::kMaxStyleBytes in all.
  std::string styles;
  // False when the cut stopped at max_pieces before the document's end.
  bool complete = true;
};

// Cuts `html` into pieces of about `budget` bytes each (a piece may run
// past it to reach a cut point, at most to four times it unless a single
// token or a raw-text element is longer). What shows nothing (a head, its
// style sheets, blanks, empty elements) counts towards no piece until
// something shows after it, up to eight times the budget: a piece always
// shows something where the document does. A document of at most `budget`
// bytes is one piece. Stops after `max_pieces` pieces: with 1, only the
// first piece's end is found and the rest of the document is not read.
// Costs one pass of the tokenizer over what it reads.
DocumentCut CutDocument(std::string_view html, size_t budget, size_t max_pieces = SIZE_MAX);

// Piece `i` of `cut` (made of this same `html`) as a document: its style
// elements and reopened elements, its bytes, all parsed and written again.
// Fails with kErrTooDeep when the piece nests deeper than the parser
// allows, and with kErrParserFault when the parser gives up on it.
Result<std::string> RenderPiece(std::string_view html, const DocumentCut& cut, size_t i);

}  // namespace kestiva::html
