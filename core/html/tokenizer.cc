// The tokenizer follows the HTML tokenization states closely enough that
// every byte lands in exactly one token and no tag boundary is misread, and
// stays simple where only error recovery differs (script escapes, CDATA).
#include "core/html/tokenizer.h"

#include <algorithm>
#include <array>

#include "core/html/entities.h"

namespace kestiva::html {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII only, whatever the locale; the bytes of longer UTF-8 characters pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// `prefix` must already be lower case, since only `s` is folded, and `at` must not exceed
// s.size(), or the unsigned subtraction would wrap.
bool StartsWithFold(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Elements whose content is not markup. The first two are RCDATA: their
// character references are still decoded.
constexpr std::array<std::string_view, 10> kRawTextElements = {
    "title", "textarea", "script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext",
};

// Appends in runs between carriage returns, not a character at a time:
// attribute values (long links among them) all come through here.
void AppendNormalisingNewlines(std::string& out, std::string_view s) {
  for (size_t i = 0;;) {
    size_t cr = s.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    // For "x\r\ny" this appends "x", then one LF, and moves `i` past the LF of the pair to "y", so
    // CR LF does not become two line ends.
    out.append(s.substr(i, cr - i));
    out += '\n';
    i = cr + 1;
    if (i < s.size() && s[i] == '\n') ++i;
  }
}

void AppendLower(std::string& out, std::string_view s) {
  // Only the part appended here is folded; what `out` held before keeps its case.
  const size_t from = out.size();
  out.append(s);
  for (size_t i = from; i < out.size(); ++i) out[i] = Lower(out[i]);
}

}  // namespace

// Unlike StartsWithFold, both sides are folded, so callers may ask for "Href". Comparing the sizes
// first keeps the index within both strings.
const Attribute* FindAttr(const std::vector<Attribute>& attrs, std::string_view key) {
  for (const Attribute& a : attrs) {
    if (a.key.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = Lower(a.key[i]) == Lower(key[i]);
    if (same) return &a;
  }
  return nullptr;
}

// Fills the token but leaves the positions alone: the caller sets pos_ and raw_end_. Newlines are
// normalised before references are decoded, so a carriage return written as a numeric reference is
// not turned into LF here.
void Tokenizer::SetText(std::string_view raw, bool decode) {
  tok_.type = TokenType::kText;
  tok_.attrs.clear();
  tok_.data.clear();
  if (raw.find('\r') != std::string_view::npos) {
    AppendNormalisingNewlines(tok_.data, raw);
  } else {
    tok_.data.assign(raw);
  }
  if (decode && tok_.data.find('&') != std::string::npos) tok_.data = UnescapeString(tok_.data, false);
}

// Dispatches on the bytes at pos_. Every reader must leave pos_ and raw_end_ equal, just past the
// token, because the next call takes raw_begin_ from pos_; that is what makes the Raw() pieces
// adjoin without gaps or overlaps.
TokenType Tokenizer::Next() {
  for (;;) {
    raw_begin_ = pos_;
    if (pos_ >= in_.size()) {
      raw_end_ = pos_;
      // Clears what a cut-off tag may have left behind, so token() is empty at the end, as Raw()
      // is.
      tok_ = Token{};
      return TokenType::kEnd;
    }
    if (!raw_tag_.empty()) {
      // False means the element is empty, as in "<script></script>". raw_tag_ is cleared by then,
      // so the next round reads the end tag as ordinary markup.
      if (ReadRawText()) return tok_.type;
      continue;
    }
    if (in_[pos_] == '<' && pos_ + 1 < in_.size()) {
      char c = in_[pos_ + 1];
      if (IsLetter(c)) {
        if (!ReadTag(false)) return Next();  // cut off: pos_ is at the end now
        return tok_.type;
      }
      if (c == '/') {
        if (pos_ + 2 >= in_.size()) {  // "</" at the very end is text
          SetText(in_.substr(pos_), false);
          pos_ = raw_end_ = in_.size();
          return tok_.type;
        }
        char d = in_[pos_ + 2];
        if (IsLetter(d)) {
          if (!ReadTag(true)) return Next();
          return tok_.type;
        }
        if (d == '>') {
          // "</>" means nothing; an empty comment keeps its bytes visible to
          // callers that copy Raw() through.
          tok_.type = TokenType::kComment;
          tok_.data.clear();
          tok_.attrs.clear();
          pos_ = raw_end_ = pos_ + 3;
          return tok_.type;
        }
        ReadBogusComment(pos_ + 2);
        return tok_.type;
      }
      if (c == '!') {
        if (in_.compare(pos_ + 2, 2, "--") == 0) {
          ReadComment();
        } else if (StartsWithFold(in_, pos_ + 2, "doctype")) {
          ReadDoctype();
        } else {
          ReadBogusComment(pos_ + 2);
        }
        return tok_.type;
      }
      if (c == '?') {
        // Starts one byte after "<", not two, so the "?" stays in the data: "<?xml x?>" gives
        // "?xml x?", while "</3>" gives "3".
        ReadBogusComment(pos_ + 1);
        return tok_.type;
      }
    }
    // Text up to the next "<" that opens a token.
    size_t i = pos_ + 1;
    // The search starts after pos_, so a "<" that opened nothing is consumed as text and the loop
    // makes progress. "a < b and 1<2" stays one token because a space and a digit open nothing; a
    // "<" as the last byte joins the text too.
    for (;;) {
      i = in_.find('<', i);
      if (i == std::string_view::npos || i + 1 >= in_.size()) {
        i = in_.size();
        break;
      }
      char c = in_[i + 1];
      if (IsLetter(c) || c == '/' || c == '!' || c == '?') break;
      ++i;
    }
    SetText(in_.substr(pos_, i - pos_), true);
    pos_ = raw_end_ = i;
    return tok_.type;
  }
}

// Returns false when the input ends before the closing ">", with pos_ at the end of the input, so
// the caller's next round yields kEnd. Otherwise the token is complete and pos_ is just past the
// ">".
bool Tokenizer::ReadTag(bool end_tag) {
  size_t i = pos_ + (end_tag ? 2 : 1);
  size_t name_begin = i;
  while (i < in_.size() && !IsSpace(in_[i]) && in_[i] != '/' && in_[i] != '>') ++i;
  tok_.data.clear();
  AppendLower(tok_.data, in_.substr(name_begin, i - name_begin));
  size_t nattrs = 0;
  bool self_closing = false;
  for (;;) {
    while (i < in_.size() && IsSpace(in_[i])) ++i;
    if (i >= in_.size()) {
      pos_ = raw_end_ = in_.size();
      return false;
    }
    if (in_[i] == '>') {
      ++i;
      break;
    }
    if (in_[i] == '/') {
      ++i;
      if (i < in_.size() && in_[i] == '>') {
        self_closing = true;
        ++i;
        break;
      }
      // A slash not directly before ">" only separates attributes.
      continue;
    }
    // An attribute name may begin with "="; it ends at space, "/", ">" or "=".
    size_t key_begin = i++;
    while (i < in_.size() && !IsSpace(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '=') ++i;
    std::string_view key = in_.substr(key_begin, i - key_begin);
    std::string_view value;
    // Looks ahead for "=" with a second index, so "c = d" is one attribute. Without an "=", `i`
    // stays right after the name, and in "checked >" the value is empty.
    size_t j = i;
    while (j < in_.size() && IsSpace(in_[j])) ++j;
    if (j < in_.size() && in_[j] == '=') {
      ++j;
      while (j < in_.size() && IsSpace(in_[j])) ++j;
      if (j >= in_.size()) {
        pos_ = raw_end_ = in_.size();
        return false;
      }
      if (in_[j] == '"' || in_[j] == '\'') {
        size_t close = in_.find(in_[j], j + 1);
        if (close == std::string_view::npos) {
          pos_ = raw_end_ = in_.size();
          return false;
        }
        value = in_.substr(j + 1, close - j - 1);
        i = close + 1;
      } else {
        // An unquoted value runs through slashes: "href=x/y" gives "x/y", and in "href=x/>" the
        // slash belongs to the value, so the tag is not self-closing.
        size_t v = j;
        while (j < in_.size() && !IsSpace(in_[j]) && in_[j] != '>') ++j;
        value = in_.substr(v, j - v);
        i = j;
      }
    }
    // End tags go through the same attribute parsing so that a quoted ">" does not close them:
    // "</a class=\"q>\">x" leaves just "x" as text.
    if (end_tag) continue;
    // Slots from the previous tag are overwritten in place, which reuses their string buffers; the
    // resize below drops the leftovers.
    if (nattrs == tok_.attrs.size()) tok_.attrs.emplace_back();
    Attribute& a = tok_.attrs[nattrs++];
    a.key.clear();
    AppendLower(a.key, key);
    a.value.clear();
    AppendNormalisingNewlines(a.value, value);
    if (a.value.find('&') != std::string::npos) a.value = UnescapeString(a.value, true);
  }
  // For an end tag nattrs is still 0, so this also removes attributes left from an earlier start
  // tag.
  tok_.attrs.resize(nattrs);
  raw_end_ = i;
  pos_ = i;
  if (end_tag) {
    tok_.type = TokenType::kEndTag;
  } else if (self_closing) {
    tok_.type = TokenType::kSelfClosingTag;
  } else {
    tok_.type = TokenType::kStartTag;
    auto it = std::find(kRawTextElements.begin(), kRawTextElements.end(), tok_.data);
    if (it != kRawTextElements.end()) raw_tag_ = *it;
  }
  return true;
}

// Reads the content of the element named by raw_tag_, up to its matching end tag or the end of the
// input; plaintext has no end tag and takes everything. raw_tag_ is cleared first, so this mode
// covers one token at most.
bool Tokenizer::ReadRawText() {
  std::string tag = std::move(raw_tag_);
  raw_tag_.clear();
  bool rcdata = tag == "title" || tag == "textarea";
  size_t end = in_.size();
  if (tag != "plaintext") {
    for (size_t i = pos_; (i = in_.find("</", i)) != std::string_view::npos; i += 2) {
      if (!StartsWithFold(in_, i + 2, tag)) continue;
      size_t after = i + 2 + tag.size();
      // The name must end here: "</scripts>" does not close a script. The end of the input counts
      // as a boundary as well.
      if (after >= in_.size() || IsSpace(in_[after]) || in_[after] == '/' || in_[after] == '>') {
        end = i;
        break;
      }
    }
  }
  // Returning an empty text token would give callers a token with no bytes, so nothing is
  // produced.
  if (end == pos_) return false;
  SetText(in_.substr(pos_, end - pos_), rcdata);
  pos_ = raw_end_ = end;
  return true;
}

void Tokenizer::ReadComment() {
  tok_.type = TokenType::kComment;
  tok_.attrs.clear();
  size_t body = pos_ + 4;
  // "<!-->" and "<!--->" are complete, empty comments.
  for (std::string_view abrupt : {std::string_view(">"), std::string_view("->")}) {
    if (in_.compare(body, abrupt.size(), abrupt) == 0) {
      tok_.data.clear();
      pos_ = raw_end_ = body + abrupt.size();
      return;
    }
  }
  size_t end = body, close = in_.size();
  // Advances by one, not two, because dashes may overlap: in " a --->" the first "--" is followed
  // by "-", the second by ">", so the data is " a -". Without a terminator the comment takes the
  // rest of the input.
  for (;; ++end) {
    end = in_.find("--", end);
    if (end == std::string_view::npos) {
      end = close = in_.size();
      break;
    }
    if (in_.compare(end + 2, 1, ">") == 0) {
      close = end + 3;
      break;
    }
    if (in_.compare(end + 2, 2, "!>") == 0) {
      close = end + 4;
      break;
    }
  }
  tok_.data.clear();
  AppendNormalisingNewlines(tok_.data, in_.substr(body, end - body));
  pos_ = raw_end_ = close;
}

void Tokenizer::ReadBogusComment(size_t data_begin) {
  tok_.type = TokenType::kComment;
  tok_.attrs.clear();
  size_t gt = in_.find('>', data_begin);
  size_t end = gt == std::string_view::npos ? in_.size() : gt;
  tok_.data.clear();
  AppendNormalisingNewlines(tok_.data, in_.substr(data_begin, end - data_begin));
  pos_ = raw_end_ = gt == std::string_view::npos ? in_.size() : gt + 1;
}

void Tokenizer::ReadDoctype() {
  tok_.type = TokenType::kDoctype;
  tok_.attrs.clear();
  size_t body = pos_ + 9;  // after "<!doctype"
  size_t gt = in_.find('>', body);
  size_t end = gt == std::string_view::npos ? in_.size() : gt;
  // For "<!DOCTYPE html>" this is " html", trimmed to "html" below; a bare "<!doctype>" gives
  // empty data.
  std::string_view inside = in_.substr(body, end - body);
  while (!inside.empty() && IsSpace(inside.front())) inside.remove_prefix(1);
  while (!inside.empty() && IsSpace(inside.back())) inside.remove_suffix(1);
  tok_.data.assign(inside);
  pos_ = raw_end_ = gt == std::string_view::npos ? in_.size() : gt + 1;
}

// Knows nothing of the enclosing element, so text is escaped even if it was the content of a
// script; Raw() gives such bytes unchanged.
std::string RenderToken(const Token& t) {
  std::string out;
  switch (t.type) {
    case TokenType::kText:
      return EscapeString(t.data);
    case TokenType::kComment:
      return "<!--" + t.data + "-->";
    case TokenType::kDoctype:
      return "<!DOCTYPE " + t.data + ">";
    case TokenType::kEndTag:
      return "</" + t.data + ">";
    case TokenType::kStartTag:
    case TokenType::kSelfClosingTag:
      out = "<" + t.data;
      for (const Attribute& a : t.attrs) {
        out += ' ';
        out += a.key;
        out += "=\"";
        // Escaping turns quotes into references, so a value cannot end its own quoted string. An
        // attribute without a value comes out as key="".
        out += EscapeString(a.value);
        out += '"';
      }
      out += t.type == TokenType::kSelfClosingTag ? "/>" : ">";
      return out;
    case TokenType::kEnd:
      break;
  }
  return out;
}

}  // namespace kestiva::html
