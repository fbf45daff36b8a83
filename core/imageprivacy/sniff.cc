/*
 * Decides an image's type by putting the body through tests in a fixed order: the signature table,
 * then the AVIF box check, then a text search for SVG. The first test that succeeds names the
 * type, and a body that passes none has no type. The declared type reaches just the SVG test,
 * where it can excuse an unusual beginning but not a missing svg tag.
 */
#include "core/imageprivacy/sniff.h"

#include <cstdint>

#include "core/base/text.h"

namespace kestiva::imageprivacy {

namespace {

// The image signatures of the web's MIME sniffing rules: the bytes under a
// mask must equal the pattern, from the first byte on.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

// Cut to the pattern's length for each row. Matches indexes the mask by the pattern's size, so a
// mask shorter than its pattern would be read past its end.
constexpr std::string_view kFull = "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF";

const Signature kSignatures[] = {
    {std::string_view("\x00\x00\x01\x00", 4), kFull.substr(0, 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), kFull.substr(0, 4), "image/x-icon"},  // a cursor
    {"BM", kFull.substr(0, 2), "image/bmp"},
    {"GIF87a", kFull.substr(0, 6), "image/gif"},
    {"GIF89a", kFull.substr(0, 6), "image/gif"},
    {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
     std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14), "image/webp"},
    {"\x89PNG\r\n\x1A\n", kFull.substr(0, 8), "image/png"},
    {"\xFF\xD8\xFF", kFull.substr(0, 3), "image/jpeg"},
};

bool Matches(std::string_view b, const Signature& s) {
  if (b.size() < s.pattern.size()) return false;
  for (size_t i = 0; i < s.pattern.size(); ++i) {
    // A zero mask byte over a zero pattern byte accepts any value; the WebP row skips the four
    // size bytes after RIFF this way.
    if ((static_cast<uint8_t>(b[i]) & static_cast<uint8_t>(s.mask[i])) != static_cast<uint8_t>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

bool IsAVIF(std::string_view b) {
  // The 16-byte minimum also keeps the substr at 16 below in range; at exactly 16 bytes it is
  // empty and finds nothing.
  if (b.size() < 16 || b.substr(4, 4) != "ftyp") return false;
  std::string_view major = b.substr(8, 4);
  if (major == "avif" || major == "avis") return true;
  return b.substr(16, 48).find("avif") != std::string_view::npos;
}

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool LooksLikeSVG(std::string_view b, std::string_view declared) {
  // The cut comes before the search, so an svg tag that starts or ends past byte 4096 is not seen.
  std::string head = ToLowerASCII(b.substr(0, 4096));
  if (head.find("<svg") == std::string::npos) return false;
  if (ToLowerASCII(declared).find("svg") != std::string::npos) return true;
  std::string_view t = head;
  while (!t.empty() && IsSpaceByte(t.front())) t.remove_prefix(1);
  return t.starts_with("<svg") || t.starts_with("<?xml");
}

}  // namespace

std::optional<std::string> SniffImageType(std::string_view body, std::string_view declared_type) {
  if (body.empty()) return std::nullopt;
  for (const Signature& s : kSignatures) {
    if (Matches(body, s)) return std::string(s.type);
  }
  if (IsAVIF(body)) return "image/avif";
  if (LooksLikeSVG(body, declared_type)) return "image/svg+xml";
  return std::nullopt;
}

}  // namespace kestiva::imageprivacy
