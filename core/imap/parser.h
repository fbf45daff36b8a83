// IMAP response parser.
//
// Turns the bytes a server sends into Response records: tagged and untagged
// status responses with their optional response code, untagged data (FETCH,
// LIST, SEARCH, CAPABILITY, ...) as a tree of arguments, and continuation
// requests. Literals ({N} and ~{N}) may appear wherever a string may:
// inside ENVELOPE, BODYSTRUCTURE, body sections and mailbox names.
//
// The parser works on a buffer that holds the start of the next response. It
// never blocks and keeps no state between calls: when the buffer ends before
// the response does, it says how much more it needs and the caller calls
// again with more bytes from the same starting point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::imap {

enum class ArgType {
  kAtom,     // unquoted text, e.g. OK, \Seen, 42, BODY[HEADER.FIELDS (A B)]<0>
  kString,   // quoted string, unescaped
  kLiteral,  // {N} or ~{N} literal, exact bytes
  kNil,      // NIL
  kList,     // parenthesised list
};

struct Arg {
  ArgType type = ArgType::kNil;
  std::string value;      // atom text or string bytes
  std::vector<Arg> list;  // kList only
  // A list nested deeper than ParserLimits::max_depth: read past, left
  // empty. What it held is unknown; the rest of the response is intact.
  bool truncated = false;

  bool IsString() const { return type == ArgType::kString || type == ArgType::kLiteral; }
  // Atom, quoted string or literal: anything with text.
  bool IsText() const { return type == ArgType::kAtom || IsString(); }
  // The text of an nstring: empty for NIL.
  const std::string& Text() const { return value; }
};

enum class ResponseKind { kTagged, kUntagged, kContinuation };

struct Response {
  ResponseKind kind = ResponseKind::kUntagged;
  std::string tag;  // tagged responses only

  // Status responses (OK, NO, BAD, PREAUTH, BYE), upper-cased; empty for data.
  std::string status;
  std::string code;            // response code name, upper-cased ("UIDVALIDITY")
  std::vector<Arg> code_args;  // its arguments
  std::string text;            // human-readable text (continuation: its text)

  // Data responses: "* 3 FETCH (...)" has number 3 and name "FETCH";
  // "* LIST (...) ..." has no number and name "LIST". Upper-cased.
  bool has_number = false;
  uint32_t number = 0;
  std::string name;
  std::vector<Arg> args;

  bool IsStatus() const { return !status.empty(); }
};

struct ParserLimits {
  // Longest run of bytes outside literals in one FETCH response or one
  // answer that lists message numbers (SEARCH, ESEARCH, SORT, THREAD,
  // VANISHED), which grow with the mailbox; a server that sends more is
  // broken or hostile.
  size_t max_line_bytes = 64u << 20;
  // The same for every other response (status lines, LIST, STATUS, FLAGS,
  // CAPABILITY, continuation requests): those are short, and a long one
  // only costs memory. The smaller of the two limits applies.
  size_t max_short_line_bytes = 256u << 10;
  // Most arguments (atoms, strings, literals, NILs and lists, at any depth)
  // one response may hold. Each costs tens of bytes of parsed structure, so
  // without a bound a line of short atoms costs dozens of times its size;
  // a UID SEARCH of a mailbox of a million messages still fits.
  size_t max_elements = 1u << 20;
  // Largest single literal.
  size_t max_literal_bytes = 1u << 30;
  // Largest whole response, literals included. A message fetched whole is
  // one literal, and providers accept messages up to 150 MB, so the bound
  // sits well above that; what it stops is a response that never ends.
  size_t max_response_bytes = 256u << 20;
  // Deepest list nesting kept; a deeper list is skipped (Arg::truncated).
  int max_depth = 100;
};

enum class ParseStatus {
  kOk,        // *out holds one response; *consumed bytes were used
  kNeedMore,  // the buffer ends inside the response; see *need
  kError,     // the bytes are not an IMAP response; *error says why
};

// Parses one response from the start of `buf`.
// kOk: *out is filled and *consumed is the response's length, CRLF included.
// kNeedMore: the buffer must grow; *need is the total buffer length that
//   must be reached before calling again (inside a literal), or 0 when the
//   next line end is what is missing.
// kError: *error describes the fault ("response line too long", "too many
//   elements in one response", ...); the connection cannot be trusted to be
//   in step any more.
// Lines may end in CRLF or a bare LF.
ParseStatus ParseResponse(std::string_view buf, const ParserLimits& limits, Response* out, size_t* consumed,
                          size_t* need, std::string* error);

// Finds where one response ends while its bytes arrive, so that the parser
// runs once on a whole response instead of once per read or per literal.
//
// The framer looks at each byte once: it searches only the bytes added since
// the last call for a line end, and skips a literal announced at a line's
// end ("{N}", "{N+}", "~{N}") without looking inside it. Call Scan() with
// the buffer from the response's first byte, grown by whatever was read;
// call Reset() before the next response.
enum class FrameStatus {
  kNeedMore,  // the response goes on: have at least need() bytes, then call again
  kComplete,  // *length is the response's length, its last line end included
  // The first line ends in what looks like a literal. Only the parser can
  // tell a literal from a status text that happens to end in "{N}": ask it,
  // and call Scan() again only when it too wants more.
  kFirstLineLiteral,
  kError,  // a limit was passed; *error says which
};

class ResponseFramer {
 public:
  FrameStatus Scan(std::string_view buf, const ParserLimits& limits, size_t* length, std::string* error);
  void Reset() { *this = ResponseFramer(); }
  // The buffer length the next Scan() needs to make progress.
  size_t need() const { return literal_end_ > pos_ ? literal_end_ : pos_ + 1; }
  // Bytes searched for line ends since Reset(); literal bytes are never
  // searched. Lets tests check that nothing is looked at twice.
  size_t examined() const { return examined_; }

 private:
  size_t pos_ = 0;          // next byte to examine
  size_t line_start_ = 0;   // first byte of the current line
  size_t literal_end_ = 0;  // end of the literal being skipped, or 0
  size_t outside_ = 0;      // bytes of finished lines outside literals
  size_t examined_ = 0;
  bool first_line_ = true;
  // Whether the response may have long lines (see ParserLimits), judged
  // from its first bytes once they show its name.
  enum class LineClass { kUnknown, kLong, kShort } class_ = LineClass::kUnknown;
  size_t LineLimit(std::string_view buf, const ParserLimits& limits);
};

// Reads an unsigned decimal number (no sign, no blanks). False on overflow
// or any other character.
bool ParseNumber(std::string_view s, uint64_t* out);
bool ParseNumber32(std::string_view s, uint32_t* out);

}  // namespace kestiva::imap
