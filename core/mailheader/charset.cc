/*
 * Turns bytes in a named character set into UTF-8 with ICU. The name is trimmed and lower-cased,
 * names that need no conversion return at once, and others are resolved to an ICU converter
 * through the IANA names and, if the caller allows it, a table of WHATWG labels. The bytes then
 * pass through a UTF-16 buffer on their way to UTF-8. Each call opens and closes its own
 * converter; the label table is the only shared state and is not changed once built.
 */
#include "core/mailheader/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>
#include <unordered_map>

#include "core/base/text.h"

namespace kestiva::mailheader {
namespace {

// WHATWG labels that the IANA registry does not know, mapped to the ICU
// converter that implements the encoding the label stands for.
const std::unordered_map<std::string, const char*>& WhatwgLabels() {
  // Built on first use, which C++ makes thread-safe for a static local, and never freed, so it
  // stays valid during program exit. Keys must be in lower case, because the name is lower-cased
  // before the lookup.
  static const auto* m = new std::unordered_map<std::string, const char*>{
      {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"},
      {"x-unicode20utf8", "UTF-8"},   {"cp1250", "windows-1250"}, {"x-cp1250", "windows-1250"},
      {"cp1251", "windows-1251"},     {"x-cp1251", "windows-1251"}, {"cp1252", "windows-1252"},
      {"x-cp1252", "windows-1252"},   {"cp1253", "windows-1253"}, {"x-cp1253", "windows-1253"},
      {"cp1254", "windows-1254"},     {"x-cp1254", "windows-1254"}, {"cp1255", "windows-1255"},
      {"x-cp1255", "windows-1255"},   {"cp1256", "windows-1256"}, {"x-cp1256", "windows-1256"},
      {"cp1257", "windows-1257"},     {"x-cp1257", "windows-1257"}, {"cp1258", "windows-1258"},
      {"x-cp1258", "windows-1258"},   {"dos-874", "windows-874"}, {"iso-8859-11", "windows-874"},
      {"iso8859-11", "windows-874"},  {"iso885911", "windows-874"}, {"tis-620", "windows-874"},
      {"sjis", "Shift_JIS"},          {"x-sjis", "Shift_JIS"},    {"ms932", "Shift_JIS"},
      {"windows-31j", "Shift_JIS"},   {"ms_kanji", "Shift_JIS"},  {"x-euc-jp", "EUC-JP"},
      {"x-gbk", "GBK"},               {"gbk", "GBK"},             {"chinese", "GBK"},
      {"csgb2312", "GBK"},            {"iso-ir-58", "GBK"},       {"gb_2312", "GBK"},
      {"gb_2312-80", "GBK"},          {"gb2312", "GBK"},          {"big5-hkscs", "Big5-HKSCS"},
      {"cn-big5", "Big5"},            {"x-x-big5", "Big5"},       {"csbig5", "Big5"},
      {"cseuckr", "windows-949"},     {"korean", "windows-949"},  {"ks_c_5601-1989", "windows-949"},
      {"windows-949", "windows-949"}, {"koi", "KOI8-R"},          {"koi8", "KOI8-R"},
      {"koi8_r", "KOI8-R"},           {"koi8-ru", "KOI8-U"},      {"x-mac-cyrillic", "x-mac-cyrillic"},
      {"x-mac-ukrainian", "x-mac-cyrillic"}, {"mac", "macintosh"}, {"x-mac-roman", "macintosh"},
      {"csmacintosh", "macintosh"},   {"866", "ibm866"},          {"cp866", "ibm866"},
      {"utf-16", "UTF-16LE"},         {"unicode", "UTF-16LE"},    {"csunicode", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},          {"unicodefeff", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"},
      {"unicodefffe", "UTF-16BE"},
  };
  return *m;
}

// Expects a trimmed, lower-case name. The IANA answer wins, so a table entry counts only for a
// name ICU does not list under IANA: "cp1252" falls through to the table and gives "windows-1252".
// The returned pointer belongs to ICU or is a literal and must not be freed.
const char* LookupConverter(const std::string& name, CharsetLookup lookup) {
  UErrorCode err = U_ZERO_ERROR;
  const char* canon = ucnv_getCanonicalName(name.c_str(), "IANA", &err);
  if (U_SUCCESS(err) && canon != nullptr) return canon;
  if (lookup == CharsetLookup::kIANAThenWHATWG) {
    const auto& labels = WhatwgLabels();
    if (auto it = labels.find(name); it != labels.end()) return it->second;
  }
  return nullptr;
}

// Lets unique_ptr close the converter on every return path.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

}  // namespace

bool IsUTF8Compatible(std::string_view charset) {
  std::string n = ToLowerASCII(TrimSpace(charset));
  return n.empty() || n == "utf-8" || n == "utf8" || n == "us-ascii" || n == "ascii";
}

std::optional<std::string> ConvertToUTF8(std::string_view charset, std::string_view bytes, CharsetLookup lookup) {
  if (IsUTF8Compatible(charset)) return std::string(bytes);
  std::string name = ToLowerASCII(TrimSpace(charset));
  // ICU reads the name as a C string and would stop at a NUL, so "latin1" followed by a NUL and
  // other text would pass as "latin1".
  if (name.find('\0') != std::string::npos) return std::nullopt;
  const char* conv_name = LookupConverter(name, lookup);
  if (conv_name == nullptr) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(conv_name, &err));
  if (U_FAILURE(err) || !conv) return std::nullopt;
  // Comes after the converter is opened, so an unknown name gives nullopt even when there are no
  // bytes to convert.
  if (bytes.empty()) return std::string();

  // UTF-16 first: no encoding ICU knows needs more than one UChar per byte
  // plus a surrogate for a 4-byte sequence.
  std::u16string wide(bytes.size() * 2 + 2, u'\0');
  UChar* target = reinterpret_cast<UChar*>(wide.data());
  UChar* target_start = target;
  const char* source = bytes.data();
  err = U_ZERO_ERROR;
  // Moves target past the last unit written. The flush argument is true because this is the whole
  // input: a sequence cut off at the end is then treated as malformed, not held back for another
  // call.
  ucnv_toUnicode(conv.get(), &target, target + wide.size(), &source, bytes.data() + bytes.size(), nullptr, true,
                 &err);
  if (U_FAILURE(err)) return std::nullopt;
  int32_t wide_len = static_cast<int32_t>(target - target_start);

  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  // A measuring pass: with no destination ICU only reports the length needed, and the overflow
  // error it sets for that is expected. For the latin1 byte 0xE9, wide_len is 1 and out_len
  // becomes 2.
  u_strToUTF8WithSub(nullptr, 0, &out_len, target_start, wide_len, 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::string out(static_cast<size_t>(out_len), '\0');
  // ICU functions do nothing when entered with a failure code, so the overflow left by the
  // measuring pass must be cleared.
  err = U_ZERO_ERROR;
  // The buffer has exactly out_len bytes, with no room for a terminator; ICU reports that as a
  // warning, which U_FAILURE does not count.
  u_strToUTF8WithSub(out.data(), out_len, &out_len, target_start, wide_len, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

}  // namespace kestiva::mailheader
