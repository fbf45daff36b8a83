#include "core/mailheader/decode.h"

#include <algorithm>
#include <optional>

#include "core/base/text.h"
#include "core/mailheader/address.h"
#include "core/mailheader/charset.h"

namespace kestiva::mailheader {
namespace {

// Standard base64 with padding required, as RFC 2047 asks.
std::optional<std::string> DecodeBase64Strict(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = in[i + k];
      if (c == '=') {
        // Padding only at the very end, and at most two.
        if (i + 4 != in.size() || k < 2) return std::nullopt;
        v[k] = 0;
        pad++;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// The Q encoding: "_" is a blank, "=XX" a byte, printable ASCII as is.
std::optional<std::string> DecodeQ(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= in.size()) return std::nullopt;
      int h = HexDigitValue(in[i + 1]), l = HexDigitValue(in[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if ((c >= ' ' && c <= '~') || c == '\n' || c == '\r' || c == '\t') {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Converts a decoded word's bytes to UTF-8 (a language suffix as in
// "utf-8*de" is ignored). UTF-8, ISO-8859-1 and US-ASCII are handled here;
// other names go through the IANA registry. An unknown name appends the raw
// bytes and returns false.
bool ConvertWord(std::string& out, std::string_view charset, std::string_view content) {
  if (size_t star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
  if (EqualFoldASCII(charset, "utf-8")) {
    out.append(content);
  } else if (EqualFoldASCII(charset, "iso-8859-1")) {
    for (unsigned char c : content) AppendRune(out, c);
  } else if (EqualFoldASCII(charset, "us-ascii")) {
    for (unsigned char c : content) {
      if (c >= 0x80) {
        AppendRune(out, 0xFFFD);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  } else if (auto converted = ConvertToUTF8(charset, content, CharsetLookup::kIANA)) {
    out.append(*converted);
  } else {
    out.append(content);
    return false;
  }
  return true;
}

// The bytes of an encoded word's text in its encoding ("B" or "Q", either
// case); nullopt for another encoding or text that does not decode.
std::optional<std::string> DecodePayload(char encoding, std::string_view text) {
  if (encoding == 'B' || encoding == 'b') return DecodeBase64Strict(text);
  if (encoding == 'Q' || encoding == 'q') return DecodeQ(text);
  return std::nullopt;
}

bool HasNonWhitespace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

}  // namespace

std::string DecodeHeader(std::string_view value) {
  if (value.empty() || value.find("=?") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  std::string_view rest = value;
  bool between_words = false;
  while (true) {
    size_t start = rest.find("=?");
    if (start == std::string_view::npos) break;
    size_t cur = start + 2;
    size_t q = rest.find('?', cur);
    if (q == std::string_view::npos) break;
    std::string_view charset = rest.substr(cur, q - cur);
    cur = q + 1;
    if (rest.size() < cur + 4) break;  // room for "Q??="
    char encoding = rest[cur++];
    if (rest[cur] != '?') break;
    cur++;
    size_t j = rest.find("?=", cur);
    if (j == std::string_view::npos) break;
    std::string_view text = rest.substr(cur, j - cur);
    size_t end = j + 2;

    std::optional<std::string> content = DecodePayload(encoding, text);
    if (!content) {
      // A broken word is kept as written; scanning resumes inside it.
      between_words = false;
      out.append(rest.substr(0, start + 2));
      rest.remove_prefix(start + 2);
      continue;
    }
    // White space between two encoded words is not part of the text.
    if (start > 0 && (!between_words || HasNonWhitespace(rest.substr(0, start)))) {
      out.append(rest.substr(0, start));
    }
    (void)ConvertWord(out, charset, *content);  // an unknown set keeps its raw bytes
    rest.remove_prefix(end);
    between_words = true;
  }
  out.append(rest);
  return StripLineBreaks(out);
}

std::optional<std::string> DecodeWord(std::string_view word) {
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return std::nullopt;
  std::string_view inner = word.substr(2, word.size() - 4);
  size_t q = inner.find('?');
  if (q == std::string_view::npos || q + 2 >= inner.size() || inner[q + 2] != '?') return std::nullopt;
  std::string_view charset = inner.substr(0, q);
  auto content = DecodePayload(inner[q + 1], inner.substr(q + 3));
  if (!content) return std::nullopt;
  std::string out;
  if (!ConvertWord(out, charset, *content)) return std::nullopt;
  return out;
}

std::string StripLineBreaks(std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\0') continue;
    if (c == '\r') {
      // CR LF is one break even with NULs removed between them.
      size_t k = i + 1;
      while (k < text.size() && text[k] == '\0') k++;
      if (k < text.size() && text[k] == '\n') i = k;
      out.push_back(' ');
    } else if (c == '\n') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string CleanHeaderText(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (size_t i = 0; i < text.size() && out.size() < max_bytes;) {
    size_t len;
    char32_t r = DecodeRune(text, i, &len);
    if (r == '\t' || r == '\r' || r == '\n') {
      out.push_back(' ');
    } else if (r >= 0x20 && r != 0x7F && !(r >= 0x80 && r <= 0x9F)) {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return std::string(CutUTF8(out, max_bytes));
}

std::string FormatAddress(std::string_view display_name, std::string_view address) {
  std::string_view name = TrimSpace(display_name);
  if (name.empty()) return std::string(address);
  std::string out = "\"";
  for (char c : name) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\" <";
  out.append(address);
  out.push_back('>');
  return out;
}

std::string DecodeAddressName(std::string_view entry) {
  std::string_view e = TrimSpace(entry);
  if (e.empty()) return "";
  if (auto mb = ParseMailbox(e)) return FormatAddress(DecodeHeader(mb->name), mb->address);
  return DecodeHeader(e);
}

}  // namespace kestiva::mailheader
