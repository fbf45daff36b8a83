/*
 * Turns raw MIME parameters into readable UTF-8 text. DecodeParam looks for one extended value,
 * then for numbered sections starting at 0, then for the plain value, and the first form found
 * wins. Percent escapes are undone before the charset conversion, because they carry bytes of the
 * named charset. PartFilename runs the result through CleanFilename, and two small tests classify
 * a part by its disposition or media type.
 */
#include "core/mailheader/params.h"

#include <unicode/uchar.h>

#include <map>
#include <tuple>

#include "core/base/text.h"
#include "core/mailheader/charset.h"
#include "core/mailheader/decode.h"

namespace kestiva::mailheader {
namespace {

// Sections beyond this many are ignored: no real name needs them, and a
// hostile part cannot make us sort millions.
constexpr size_t kMaxSections = 1000;

// A "%" without two hex digits after it is copied as it stands: "100%.txt" comes out unchanged,
// while "%41" becomes "A".
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigitValue(s[i + 1]) >= 0 && HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A failed conversion returns the input bytes, so the result may still be invalid UTF-8;
// CleanFilename repairs that for file names.
std::string ToUTF8(std::string_view charset, const std::string& bytes) {
  if (IsUTF8Compatible(charset)) return bytes;
  auto conv = ConvertToUTF8(charset, bytes, CharsetLookup::kIANAThenWHATWG);
  return conv ? *conv : bytes;
}

// "charset'language'text" of an extended value: the charset and the text.
// A value without the two quotes is taken as text in no named charset.
std::pair<std::string, std::string_view> SplitExtended(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return {"", v};
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return {"", v};
  return {std::string(TrimSpace(v.substr(0, q1))), v.substr(q2 + 1)};
}

}  // namespace

std::string DecodeParam(const MIMEParams& params, std::string_view name) {
  std::string ext = std::string(name) + "*";
  // One extended value.
  for (const auto& [k, v] : params) {
    if (k != ext) continue;
    auto [charset, text] = SplitExtended(v);
    return StripLineBreaks(ToUTF8(charset, PercentDecode(text)));
  }
  // Numbered sections: name*N (as written) or name*N* (percent-encoded).
  std::map<size_t, std::pair<bool, std::string_view>> sections;
  for (const auto& [k, v] : params) {
    if (k.size() <= ext.size() || k.compare(0, ext.size(), ext) != 0) continue;
    std::string_view num(k);
    num.remove_prefix(ext.size());
    bool encoded = num.ends_with('*');
    if (encoded) num.remove_suffix(1);
    // Four characters at most keep n from overflowing, and a leading zero is refused so that "01"
    // cannot stand for section 1.
    if (num.empty() || num.size() > 4 || (num.size() > 1 && num[0] == '0')) continue;
    size_t n = 0;
    bool digits = true;
    for (char c : num) {
      if (c < '0' || c > '9') digits = false;
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (!digits || n >= kMaxSections) continue;
    // The first entry for a number is kept: "name*1" after "name*1*" is ignored.
    sections.try_emplace(n, encoded, v);
  }
  if (!sections.empty() && sections.begin()->first == 0) {
    std::string charset, bytes;
    size_t want = 0;
    for (const auto& [n, sec] : sections) {
      if (n != want) break;  // a gap ends the value
      want++;
      std::string_view text = sec.second;
      if (n == 0 && sec.first) std::tie(charset, text) = SplitExtended(text);
      // Joined as bytes and converted once at the end, since a multi-byte character may be split
      // between two sections.
      bytes += sec.first ? PercentDecode(text) : std::string(text);
    }
    return StripLineBreaks(ToUTF8(charset, bytes));
  }
  for (const auto& [k, v] : params) {
    if (k == name) return DecodeHeader(v);
  }
  return "";
}

bool IsAttachmentDisposition(std::string_view value) {
  return EqualFoldASCII(TrimSpace(value.substr(0, value.find(';'))), "attachment");
}

bool IsCalendarMediaType(std::string_view type) {
  std::string_view t = TrimSpace(type.substr(0, type.find(';')));
  return EqualFoldASCII(t, "text/calendar") || EqualFoldASCII(t, "application/ics") ||
         EqualFoldASCII(t, "text/x-vcalendar");
}

std::string PartFilename(const MIMEParams& disposition_params, const MIMEParams& type_params) {
  std::string f = CleanFilename(DecodeParam(disposition_params, "filename"));
  // A name made only of format characters is empty after cleaning and also falls through to the
  // type's name.
  if (!f.empty()) return f;
  return CleanFilename(DecodeParam(type_params, "name"));
}

std::string CleanFilename(std::string_view name) {
  std::string valid;
  if (!IsValidUTF8(name)) {
    valid = ToValidUTF8(name);
    // The view now points into valid, which is declared outside this block so that it outlives the
    // loop below.
    name = valid;
  }
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0, len = 0; i < name.size(); i += len) {
    char32_t r = DecodeRune(name, i, &len);
    // ASCII has no format characters, so the category lookup is skipped below 0x80.
    if (r >= 0x80 && u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) continue;
    out.append(name.substr(i, len));
  }
  return out;
}

}  // namespace kestiva::mailheader
