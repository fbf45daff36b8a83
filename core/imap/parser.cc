/*
 * Splits a buffered IMAP byte stream into responses and turns one response into a Response record.
 * ResponseFramer::Scan() finds a response's end as bytes arrive and remembers its offsets between
 * calls, while ParseResponse() starts again from the first byte on each call with a fresh Reader.
 * Inside Reader the methods share one cursor and two failure states, "more bytes needed" and
 * "broken input"; each returns false on either, and callers unwind until finish() turns the state
 * into a ParseStatus. Both halves use MayHaveLongLines() to choose between the short and the long
 * line limit.
 */
#include "core/imap/parser.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kestiva::imap {
namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string UpperString(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// A recursive-descent reader over one buffer. Running out of bytes is not an
// error: it sets need_more and unwinds, and the caller tries again later.
class Reader {
 public:
  Reader(std::string_view buf, const ParserLimits& limits) : buf_(buf), limits_(limits) {}

  // Once need_more or error is set the read is over: callers test Failed() and unwind. need is
  // nonzero only when a literal's announced length tells how long the buffer must become.
  bool need_more = false;
  size_t need = 0;
  std::string error;

  bool Failed() const { return need_more || !error.empty(); }
  // Lines start out held to the short limit; a response whose name allows
  // long ones lifts it once the name is read.
  void AllowLongLines() { line_limit_ = limits_.max_line_bytes; }
  size_t pos() const { return pos_; }

  // Not a plain query: at the end of the buffer it marks the whole read as incomplete. Peek() and
  // AtEol() inherit this, so a false from them means either "something else is here" or "not known
  // yet", and Failed() tells the two apart.
  bool AtEnd() {
    if (pos_ >= buf_.size()) {
      NeedLine();
      return true;
    }
    return false;
  }
  // True at CRLF or LF (without consuming).
  bool AtEol() {
    if (AtEnd()) return false;
    char c = buf_[pos_];
    if (c == '\n') return true;
    if (c == '\r') {
      // A CR as the last buffered byte may be half of a CRLF, so the answer has to wait for the
      // next byte.
      if (pos_ + 1 >= buf_.size()) {
        NeedLine();
        return false;
      }
      return buf_[pos_ + 1] == '\n';
    }
    return false;
  }
  bool ConsumeEol() {
    if (!AtEol()) {
      if (!Failed()) Fail("expected end of line");
      return false;
    }
    pos_ += buf_[pos_] == '\r' ? 2 : 1;
    return true;
  }
  bool Peek(char c) { return !AtEnd() && buf_[pos_] == c; }
  // Accepts zero blanks too. If Failed() is false afterwards, pos_ is inside the buffer, which is
  // why callers index buf_[pos_] directly after that check.
  void SkipSpaces() {
    while (pos_ < buf_.size() && buf_[pos_] == ' ') Advance(1);
    if (pos_ >= buf_.size()) NeedLine();
  }

  // Atom characters up to a delimiter. In a response code a "]" ends the
  // atom; elsewhere a "[" opens a section ("BODY[HEADER.FIELDS (A B)]")
  // whose blanks and parentheses belong to the atom.
  bool ReadAtom(std::string* out, bool in_code) {
    size_t start = pos_;
    while (true) {
      if (pos_ >= buf_.size()) {
        NeedLine();
        return false;
      }
      char c = buf_[pos_];
      if (c == ' ' || c == '(' || c == ')' || c == '\r' || c == '\n' || c == '"' || c == '{') break;
      if (in_code && c == ']') break;
      if (!in_code && c == '[') {
        // Searching for the line feed as well keeps a section from running into the next line. In
        // "BODY[HEADER.FIELDS (A B)]<0>" the "[" is at 4 and the "]" at 24, so the cursor jumps 21
        // bytes to 25 and the loop then adds "<0>" to the same atom.
        size_t close = buf_.find_first_of("]\n", pos_);
        if (close == std::string_view::npos) {
          NeedLine();
          return false;
        }
        if (buf_[close] != ']') return Fail("unterminated section");
        Advance(close + 1 - pos_);
        continue;
      }
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
      // negative and be taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail("control character in atom");
      Advance(1);
    }
    // Every successful atom consumes at least one byte. The list and argument loops rely on this
    // to make progress when they meet a delimiter that starts no argument, such as a ")" directly
    // inside a response code.
    if (pos_ == start) return Fail("empty atom");
    out->assign(buf_.substr(start, pos_ - start));
    return true;
  }

  // The cursor must be on the opening quote. Runs of plain bytes are appended whole, and a
  // backslash adds whatever byte follows it, so "J\"o" between quotes yields J"o.
  bool ReadQuoted(std::string* out) {
    Advance(1);  // opening quote
    out->clear();
    while (true) {
      size_t k = pos_;
      while (k < buf_.size() && buf_[k] != '"' && buf_[k] != '\\' && buf_[k] != '\n' && buf_[k] != '\r') k++;
      out->append(buf_.substr(pos_, k - pos_));
      if (!Advance(k - pos_)) return false;
      if (pos_ >= buf_.size()) {
        NeedLine();
        return false;
      }
      char c = buf_[pos_];
      if (c == '"') {
        Advance(1);
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= buf_.size()) {
          NeedLine();
          return false;
        }
        out->push_back(buf_[pos_ + 1]);
        Advance(2);
        continue;
      }
      return Fail("line end inside quoted string");
    }
  }

  // The cursor must be on "{" or on the "~" of "~{"; ReadArg() and SkipList() check this before
  // calling.
  bool ReadLiteral(std::string* out) {
    if (buf_[pos_] == '~') Advance(1);
    Advance(1);  // "{"
    size_t start = pos_;
    uint64_t n = 0;
    while (true) {
      if (pos_ >= buf_.size()) {
        NeedLine();
        return false;
      }
      char c = buf_[pos_];
      if (c < '0' || c > '9') break;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      // Testing after each digit stops an endless digit run early and, with limits of ordinary
      // size, keeps the next multiplication by ten from wrapping.
      if (n > limits_.max_literal_bytes) return Fail("literal too large");
      if (n > limits_.max_response_bytes) return Fail("response too large");
      Advance(1);
    }
    if (pos_ == start) return Fail("literal without length");
    if (Peek('+')) Advance(1);
    if (Failed()) return false;
    // Peek() also returns false when the buffer ends after the "+", and that must stay a request
    // for more bytes instead of becoming an error.
    if (!Peek('}')) return Failed() ? false : Fail("bad literal");
    Advance(1);
    if (!ConsumeEol()) return false;
    if (pos_ + n > limits_.max_response_bytes) return Fail("response too large");
    // need is set here and not through NeedLine(), which would report 0. For "* 1 FETCH (BODY[]
    // {10}" plus CRLF the data starts at 24, so need becomes 34.
    if (buf_.size() - pos_ < n) {
      need_more = true;
      need = pos_ + n;
      return false;
    }
    out->assign(buf_.substr(pos_, n));
    // Literal bytes do not count against the line limit.
    pos_ += n;
    // Raising both counters by the same amount leaves their difference, which Advance() compares
    // with the line limit, unchanged.
    literal_bytes_ += n;
    return true;
  }

  bool ReadArg(Arg* arg, int depth, bool in_code) {
    // Counts every argument at every level, a list as well as its items, before it is read. Items
    // inside a list that SkipList() passes over are not counted.
    if (++elements_ > limits_.max_elements) return Fail("too many elements in one response");
    if (AtEnd()) return false;
    char c = buf_[pos_];
    if (c == '(') {
      arg->type = ArgType::kList;
      // Depth starts at 0 for top-level arguments. With max_depth 2, in "(X (A ((x))))" the lists
      // starting at X and A are kept and the one after A is skipped.
      if (depth >= limits_.max_depth) {
        // Too deep to keep, but still in step: the list is read past and
        // left empty, so only what it held is lost, never the connection.
        arg->truncated = true;
        return SkipList();
      }
      Advance(1);
      return ReadList(&arg->list, depth + 1, in_code);
    }
    if (c == '"') {
      arg->type = ArgType::kString;
      return ReadQuoted(&arg->value);
    }
    if (c == '{' || (c == '~' && pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '{')) {
      arg->type = ArgType::kLiteral;
      return ReadLiteral(&arg->value);
    }
    // A "~" at the very end of the buffer could begin a literal or an atom; the next byte decides.
    if (c == '~' && pos_ + 1 >= buf_.size()) {
      NeedLine();
      return false;
    }
    if (!ReadAtom(&arg->value, in_code)) return false;
    // Only an unquoted NIL, in any letter case, becomes kNil. A quoted "NIL" has already returned
    // above as a string.
    if (arg->value.size() == 3 && Upper(arg->value[0]) == 'N' && Upper(arg->value[1]) == 'I' &&
        Upper(arg->value[2]) == 'L') {
      arg->type = ArgType::kNil;
      arg->value.clear();
    } else {
      arg->type = ArgType::kAtom;
    }
    return true;
  }

  // Reads past the list at pos_ up to and including its ")", at any depth,
  // without recursion: strings and literals are read so that their bytes
  // are never taken for parentheses.
  bool SkipList() {
    // Open parentheses not yet closed. The cursor starts on the list's own "(", so level is 1
    // before any ")" can lower it: "(((x)))" counts up to 3 and returns on the third ")".
    size_t level = 0;
    std::string scratch;
    while (true) {
      if (Failed() || AtEnd()) return false;
      char c = buf_[pos_];
      if (c == '(') {
        Advance(1);
        level++;
      } else if (c == ')') {
        Advance(1);
        if (--level == 0) return true;
      } else if (c == '"') {
        if (!ReadQuoted(&scratch)) return false;
      } else if (c == '{' || (c == '~' && pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '{')) {
        if (!ReadLiteral(&scratch)) return false;
      } else if (AtEol()) {
        return Fail("line ends inside a list");
      } else if (Failed()) {
        return false;
      } else {
        Advance(1);
      }
    }
  }

  // Items of a list up to and including ")".
  bool ReadList(std::vector<Arg>* items, int depth, bool in_code) {
    while (true) {
      // Because blanks are optional, adjacent lists such as "(a)(b)" are read as two items, a form
      // BODYSTRUCTURE uses for its parts.
      SkipSpaces();
      if (Failed()) return false;
      if (buf_[pos_] == ')') {
        Advance(1);
        return true;
      }
      if (AtEol()) return Fail("line ends inside a list");
      // AtEol() may just have found a CR at the end of the buffer. Without this check ReadArg()
      // would fail on that CR with "empty atom", and an incomplete response would be reported as
      // broken. The other argument loops check for the same reason.
      if (Failed()) return false;
      // The new element is filled in place. Deeper reads grow only that element's own list, so the
      // pointer passed to ReadArg() stays valid.
      items->emplace_back();
      if (!ReadArg(&items->back(), depth, in_code)) return false;
    }
  }

  // Arguments to the end of the line.
  bool ReadArgsToEol(std::vector<Arg>* args) {
    while (true) {
      SkipSpaces();
      if (Failed()) return false;
      if (AtEol()) return ConsumeEol();
      if (Failed()) return false;
      if (buf_[pos_] == ')') return Fail("unbalanced )");
      args->emplace_back();
      if (!ReadArg(&args->back(), 0, false)) return false;
    }
  }

  // Free text to the end of the line (not consumed).
  bool ReadText(std::string* out) {
    size_t eol = buf_.find('\n', pos_);
    if (eol == std::string_view::npos) {
      NeedLine();
      return false;
    }
    // The first test keeps the look back from going before the text. For "+" and CRLF, pos_ is 1
    // and eol is 2, so end is 1 and the text is empty.
    size_t end = (eol > pos_ && buf_[eol - 1] == '\r') ? eol - 1 : eol;
    out->assign(buf_.substr(pos_, end - pos_));
    return Advance(end - pos_);
  }

  // "[CODE args]" at the current position.
  bool ReadCode(Response* r) {
    Advance(1);
    std::string name;
    if (!ReadAtom(&name, true)) return false;
    r->code = UpperString(name);
    while (true) {
      SkipSpaces();
      if (Failed()) return false;
      if (buf_[pos_] == ']') {
        Advance(1);
        return true;
      }
      if (AtEol()) return Fail("line ends inside response code");
      if (Failed()) return false;
      r->code_args.emplace_back();
      if (!ReadArg(&r->code_args.back(), 0, true)) return false;
    }
  }

  // Blank, code and text are all optional: a bare "* OK" line succeeds with empty text.
  bool ReadStatusRest(Response* r) {
    if (Peek(' ')) Advance(1);
    if (Failed()) return false;
    if (Peek('[')) {
      if (!ReadCode(r)) return false;
      if (Peek(' ')) Advance(1);
      if (Failed()) return false;
    }
    if (!ReadText(&r->text)) return false;
    return ConsumeEol();
  }

  // Keeps the first reason and returns false, so callers can write "return Fail(...)".
  bool Fail(const char* why) {
    if (error.empty()) error = why;
    return false;
  }

  // Limits the bytes outside literals over the whole response, not per physical line: a response
  // split by literals shares one allowance.
  bool Advance(size_t n) {
    pos_ += n;
    if (pos_ - literal_bytes_ > line_limit_) return Fail("response line too long");
    return true;
  }

 private:
  void NeedLine() {
    // The first shortage wins, so a length set by ReadLiteral() is not reset to 0.
    if (!need_more) {
      need_more = true;
      need = 0;
    }
  }

  std::string_view buf_;
  // Held by reference, as buf_ is held by view, so both must outlive the Reader. It must also stay
  // declared above line_limit_, whose initializer reads it.
  const ParserLimits& limits_;
  size_t line_limit_ = std::min(limits_.max_line_bytes, limits_.max_short_line_bytes);
  size_t pos_ = 0;
  size_t literal_bytes_ = 0;
  size_t elements_ = 0;
};

bool IsStatusWord(const std::string& w) {
  return w == "OK" || w == "NO" || w == "BAD" || w == "PREAUTH" || w == "BYE";
}

// Data whose size grows with the mailbox: a message's FETCH data, and the
// answers that list message numbers. `numbered` says a message number came
// before the name.
bool MayHaveLongLines(std::string_view upper_name, bool numbered) {
  if (numbered) return upper_name == "FETCH";
  return upper_name == "SEARCH" || upper_name == "ESEARCH" || upper_name == "SORT" || upper_name == "THREAD" ||
         upper_name == "VANISHED";
}

// The class of a response from its first bytes: "* [number ]NAME". nullopt
// while the bytes end before the name does.
std::optional<bool> LongLinesFromStart(std::string_view buf) {
  if (buf.size() < 2) return std::nullopt;
  if (buf[0] != '*' || buf[1] != ' ') return false;  // tagged, continuation or broken
  size_t pos = 2;
  auto word = [&]() -> std::optional<std::string_view> {
    size_t start = pos;
    while (pos < buf.size() && buf[pos] != ' ' && buf[pos] != '\r' && buf[pos] != '\n' && buf[pos] != '(') {
      // Cutting the word at 17 bytes bounds the work repeated while the class is still undecided.
      // A number cut this way is followed by another digit, not a blank, and so falls into the
      // short class.
      if (pos - start > 16) return std::string_view(buf.substr(start, pos - start));  // no name is this long
      ++pos;
    }
    // A word touching the end of the buffer may be unfinished: "* SEA" could still become SEARCH.
    if (pos == buf.size()) return std::nullopt;
    return buf.substr(start, pos - start);
  };
  auto first = word();
  if (!first) return std::nullopt;
  bool numbered = !first->empty() && first->find_first_not_of("0123456789") == std::string_view::npos;
  std::string_view name = *first;
  if (numbered) {
    if (pos >= buf.size() || buf[pos] != ' ') return false;
    ++pos;
    auto second = word();
    if (!second) return std::nullopt;
    name = *second;
  }
  return MayHaveLongLines(UpperString(name), numbered);
}

// The length announced by a literal marker at the end of `line` (line end
// excluded): "{N}", "{N+}" or "~{N}". False when the line ends otherwise or N
// does not fit.
bool LiteralAtLineEnd(std::string_view line, uint64_t* n) {
  // Peels the line from its end: for "BODY[2] {2+}" it drops "}" and "+", finds "{" as the last
  // non-digit and parses "2". An empty "{}" is refused by ParseNumber().
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return false;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  size_t open = line.find_last_not_of("0123456789");
  if (open == std::string_view::npos || line[open] != '{') return false;
  return ParseNumber(line.substr(open + 1), n);
}

}  // namespace

size_t ResponseFramer::LineLimit(std::string_view buf, const ParserLimits& limits) {
  const size_t short_limit = std::min(limits.max_line_bytes, limits.max_short_line_bytes);
  // The class is decided once and kept until Reset(). While it is unknown the short limit applies.
  if (class_ == LineClass::kUnknown) {
    std::optional<bool> long_lines = LongLinesFromStart(buf.substr(0, std::min(buf.size(), short_limit)));
    // A start that shows no name within the short limit is no response
    // that may be long.
    if (long_lines || buf.size() >= short_limit) {
      class_ = long_lines.value_or(false) ? LineClass::kLong : LineClass::kShort;
    }
  }
  return class_ == LineClass::kLong ? limits.max_line_bytes : short_limit;
}

// Each call must pass the same response from its first byte, since all state is kept as offsets.
// That also lets the buffer move in memory between calls.
FrameStatus ResponseFramer::Scan(std::string_view buf, const ParserLimits& limits, size_t* length,
                                 std::string* error) {
  while (true) {
    // literal_end_ is not cleared after use; being no greater than pos_ marks it as done. A "{0}"
    // literal therefore needs no skip at all.
    if (literal_end_ > pos_) {
      if (buf.size() < literal_end_) return FrameStatus::kNeedMore;
      pos_ = line_start_ = literal_end_;
    }
    const void* nl = pos_ < buf.size() ? std::memchr(buf.data() + pos_, '\n', buf.size() - pos_) : nullptr;
    if (nl == nullptr) {
      examined_ += buf.size() - pos_;
      pos_ = buf.size();
      // The unfinished line is added only for this comparison. outside_ itself grows when the line
      // end arrives, so no byte is counted twice over several calls.
      if (outside_ + (pos_ - line_start_) > LineLimit(buf, limits)) {
        *error = "response line too long";
        return FrameStatus::kError;
      }
      return FrameStatus::kNeedMore;
    }
    size_t eol = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
    examined_ += eol + 1 - pos_;
    pos_ = eol + 1;
    outside_ += pos_ - line_start_;
    if (outside_ > LineLimit(buf, limits)) {
      *error = "response line too long";
      return FrameStatus::kError;
    }
    if (pos_ > limits.max_response_bytes) {
      *error = "response too large";
      return FrameStatus::kError;
    }
    uint64_t n = 0;
    std::string_view line = buf.substr(line_start_, eol - line_start_);
    bool first = first_line_;
    first_line_ = false;
    line_start_ = pos_;
    if (!LiteralAtLineEnd(line, &n)) {
      *length = pos_;
      return FrameStatus::kComplete;
    }
    if (n > limits.max_literal_bytes) {
      *error = "literal too large";
      return FrameStatus::kError;
    }
    // The check on pos_ above guarantees that this subtraction does not wrap.
    if (n > limits.max_response_bytes - pos_) {
      *error = "response too large";
      return FrameStatus::kError;
    }
    // Stored before returning kFirstLineLiteral, so that the next Scan() resumes behind the
    // literal if the parser also wants more.
    literal_end_ = pos_ + n;
    if (first) return FrameStatus::kFirstLineLiteral;
  }
}

bool ParseNumber(std::string_view s, uint64_t* out) {
  // The largest 64-bit value has 20 digits, so longer input is refused even when it only has
  // leading zeros.
  if (s.empty() || s.size() > 20) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a final 5 gives exactly
    // UINT64_MAX and passes, while a 6 lowers the bound by one and fails.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// On failure *out is left untouched.
bool ParseNumber32(std::string_view s, uint32_t* out) {
  uint64_t n = 0;
  if (!ParseNumber(s, &n) || n > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

ParseStatus ParseResponse(std::string_view buf, const ParserLimits& limits, Response* out, size_t* consumed,
                          size_t* need, std::string* error) {
  *out = Response{};
  Reader rd(buf, limits);
  // Maps the Reader's state to a status. The error is tested before need_more because further
  // bytes cannot repair a response already found broken.
  auto finish = [&](bool ok) {
    if (ok && !rd.Failed()) {
      *consumed = rd.pos();
      return ParseStatus::kOk;
    }
    if (!rd.error.empty()) {
      *error = rd.error;
      return ParseStatus::kError;
    }
    if (rd.need_more) {
      // Even without a line end, the bytes so far may already be too many.
      if (buf.size() > limits.max_line_bytes && rd.need == 0) {
        *error = "response line too long";
        return ParseStatus::kError;
      }
      *need = rd.need;
      return ParseStatus::kNeedMore;
    }
    *error = "malformed response";
    return ParseStatus::kError;
  };

  // An empty buffer must leave here, before buf[0] is read.
  if (rd.AtEnd()) return finish(false);
  if (buf[0] == '+') {
    out->kind = ResponseKind::kContinuation;
    rd.Advance(1);
    if (rd.Peek(' ')) rd.Advance(1);
    if (rd.Failed()) return finish(false);
    bool ok = rd.ReadText(&out->text) && rd.ConsumeEol();
    return finish(ok);
  }

  std::string tag;
  if (buf[0] == '*') {
    out->kind = ResponseKind::kUntagged;
    rd.Advance(1);
  } else {
    out->kind = ResponseKind::kTagged;
    // in_code is set for tags, status words and data names so that a "[" in them does not open a
    // section.
    if (!rd.ReadAtom(&tag, true)) return finish(false);
    out->tag = tag;
  }
  if (!rd.Peek(' ')) return finish(rd.Failed() ? false : rd.Fail("expected blank after tag"));
  rd.SkipSpaces();
  if (rd.Failed()) return finish(false);

  std::string word;
  if (!rd.ReadAtom(&word, true)) return finish(false);
  std::string upper = UpperString(word);
  if (IsStatusWord(upper)) {
    out->status = upper;
    return finish(rd.ReadStatusRest(out));
  }
  if (out->kind == ResponseKind::kTagged) return finish(rd.Fail("tagged response without status"));

  uint32_t number = 0;
  // In "* 23 EXISTS" the first word is the number and the name follows. If the word is no 32-bit
  // number, it is itself the name.
  if (ParseNumber32(word, &number)) {
    out->has_number = true;
    out->number = number;
    if (!rd.Peek(' ')) return finish(rd.Failed() ? false : rd.Fail("number without data name"));
    rd.SkipSpaces();
    if (rd.Failed()) return finish(false);
    if (!rd.ReadAtom(&word, true)) return finish(false);
    upper = UpperString(word);
  }
  out->name = upper;
  // Must come after the name is known and before the arguments are read, since those are what may
  // exceed the short limit.
  if (MayHaveLongLines(upper, out->has_number)) rd.AllowLongLines();
  return finish(rd.ReadArgsToEol(&out->args));
}

}  // namespace kestiva::imap
