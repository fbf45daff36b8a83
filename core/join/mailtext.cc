// Encodings of the notice and the code mail.
#include <date/tz.h>

#include <cstdio>

#include "core/base/text.h"
#include "core/join/internal.h"

namespace kestiva::join {

// Works line by line, so the text's own CR LF breaks stay real breaks while a lone CR or LF
// becomes =0D or =0A. A blank or tab that ends a line is escaped, since mail systems may strip it.
// Text ending in CR LF gets one last pass with an empty line, hence the <= below.
std::string QuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\r\n", start);
    const bool has_break = end != std::string_view::npos;
    std::string_view line = text.substr(start, has_break ? end - start : std::string_view::npos);
    size_t col = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.assign(1, static_cast<char>(c));
      } else {
        piece = {'=', kHex[c >> 4], kHex[c & 15]};
      }
      // 75 leaves room for the "=" of a soft break, which makes 76. The piece is measured whole,
      // so an escape such as =C3 is not split.
      if (col + piece.size() > 75) {
        out += "=\r\n";
        col = 0;
      }
      out += piece;
      col += piece.size();
    }
    if (!has_break) break;
    out += "\r\n";
    start = end + 2;
  }
  return out;
}

// A literal "=?" counts too, as a reader could take it for the start of an encoded word.
bool NeedsEncoding(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return true;
  }
  return text.find("=?") != std::string_view::npos;
}

std::string QEncodeWords(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string open = "=?utf-8?q?", close = "?=";
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    // Decoders drop the blank between two encoded words, so blanks of the text itself travel as
    // "_".
    if (!out.empty()) out += ' ';
    out += open + word + close;
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    DecodeRune(text, i, &len);
    std::string enc;
    for (size_t k = i; k < i + len; ++k) {
      unsigned char c = static_cast<unsigned char>(text[k]);
      if (c == ' ') {
        enc += '_';
      } else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_') {
        enc += static_cast<char>(c);
      } else {
        enc += {'=', kHex[c >> 4], kHex[c & 15]};
      }
    }
    // The wrapper takes 12 of the 75 characters and leaves 63. Runes move whole, so no word ends
    // inside one. The notice subject with a six-digit code needs 60 and fits one word.
    if (open.size() + word.size() + enc.size() + close.size() > 75) flush();
    word += enc;
    i += len;
  }
  flush();
  return out;
}

std::string RFC5322DateUTC(TimePoint t) {
  // Flooring to whole seconds keeps %S from printing a fraction.
  return date::format("%a, %d %b %Y %H:%M:%S +0000", std::chrono::floor<std::chrono::seconds>(t));
}

std::string FormatInZone(TimePoint t, const std::string& zone, const char* layout) {
  const date::time_zone* tz = nullptr;
  if (!zone.empty()) {
    try {
      tz = date::locate_zone(zone);
    } catch (const std::exception&) {
      tz = nullptr;
    }
  }
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (tz == nullptr) {
    std::string l(layout);
    for (size_t p; (p = l.find("%Z")) != std::string::npos;) l.replace(p, 2, "UTC");
    return date::format(l, secs);
  }
  return date::format(layout, date::make_zoned(tz, secs));
}

// Rejects what could end a header line or add a second address. A display name fails too.
bool ValidMailAddress(std::string_view address) {
  return address.find('@') != std::string_view::npos &&
         address.find_first_of("\r\n<>,; \t\"") == std::string_view::npos;
}

std::string DomainOf(std::string_view address) {
  address = TrimSpace(address);
  size_t at = address.rfind('@');
  return ToLowerASCII(at == std::string_view::npos ? address : address.substr(at + 1));
}

}  // namespace kestiva::join
