// A streaming HTML tokenizer that keeps the exact input bytes of every token.
//
// It reads a fragment the way the HTML tokenization rules do, with no
// enclosing element and no tree building: text, start tags, end tags,
// self-closing tags, comments and doctypes, one at a time. Tag and attribute
// names come lower-cased, text and attribute values with character
// references decoded and CR LF / CR turned into LF; the content of script,
// style and the other raw-text elements comes as one raw text token. Raw()
// gives the bytes the token was read from, so a caller can copy a document
// through and rewrite only the tags it cares about.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::html {

enum class TokenType {
  kEnd,  // end of input; Next() keeps returning it
  kText,
  kStartTag,
  kEndTag,
  kSelfClosingTag,
  kComment,
  kDoctype,
};

struct Attribute {
  std::string key;    // lower case
  std::string value;  // character references decoded
};

// The first attribute whose key equals `key` ignoring ASCII case; nullptr
// when there is none. Later duplicates never win.
const Attribute* FindAttr(const std::vector<Attribute>& attrs, std::string_view key);

struct Token {
  TokenType type = TokenType::kEnd;
  // Tag name (lower case) for tags; decoded text for text; the comment's
  // inside for comments (also for bogus comments such as "<?xml ...>"); the
  // text after "<!doctype" for doctypes.
  std::string data;
  std::vector<Attribute> attrs;  // tags only; end tags never carry any

  const Attribute* Attr(std::string_view key) const { return FindAttr(attrs, key); }
};

class Tokenizer {
 public:
  // `input` must outlive the tokenizer; Raw() points into it.
  explicit Tokenizer(std::string_view input) : in_(input) {}

  // Reads the next token. A tag cut off by the end of the input is dropped,
  // as browsers do, and ends the stream with kEnd.
  TokenType Next();

  // The exact input bytes of the current token.
  std::string_view Raw() const { return in_.substr(raw_begin_, raw_end_ - raw_begin_); }
  // Byte offset of Raw() in the input.
  size_t Offset() const { return raw_begin_; }
  // The current token, decoded. Valid until the next call of Next().
  const Token& token() const { return tok_; }

 private:
  bool ReadTag(bool end_tag);
  void ReadComment();
  void ReadBogusComment(size_t data_begin);
  void ReadDoctype();
  bool ReadRawText();
  void SetText(std::string_view raw, bool decode);

  std::string_view in_;
  size_t pos_ = 0;
  size_t raw_begin_ = 0;
  size_t raw_end_ = 0;
  // Set after the start tag of a raw-text element: the text up to its end
  // tag is one token.
  std::string raw_tag_;
  Token tok_;
};

// Writes a tag token back in a normal form: "<", the name, each attribute
// as name="escaped value", then "/>" for a self-closing tag or ">"; an end
// tag as "</name>". Text and comments are written escaped / wrapped.
std::string RenderToken(const Token& t);

}  // namespace kestiva::html
