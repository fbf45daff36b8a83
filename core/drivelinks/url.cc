// Document link recognition. Links are parsed the way a lenient web URL
// parser does (percent-decoded path, query pairs split at "&"), then held to
// strict rules: https only, no user information, no port, exact hosts.
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/drivelinks/drivelinks.h"

namespace kestiva::drivelinks {
namespace {

// Applies to the address as given and again to the target unpacked from a redirect.
constexpr size_t kMaxURLBytes = 4096;

// The pieces of a split address. Matching uses the decoded path; the raw parts are kept so that
// the link can be written out in its original spelling. A port is not split off but stays in host,
// where CleanHost finds it by the colon.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // as written
  std::string path;    // decoded
  std::string raw_path;
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // decoded
  std::string raw_fragment;
  bool has_fragment = false;
  bool opaque = false;
  bool has_user = false;
};

// Percent-decoding; a "%" without two hex digits fails. In query
// components "+" means a space.
std::optional<std::string> Unescape(std::string_view s, bool query_component) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the string: "%41" gives "A", while "%4" at the end fails the
      // whole text.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+' && query_component) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Bytes that may stand unescaped in a written-out path (or fragment).
bool KeptRaw(unsigned char c, bool fragment) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    // The percent sign may stand because Unescape has already accepted every escape in the raw
    // text by the time Written asks.
    case ';': case '=': case ':': case '@': case '[': case ']': case '%': case '/':
      return true;
    case '?':
      return fragment;
    default:
      return false;
  }
}

// Bytes that escaping a decoded path (or fragment) leaves as they are.
bool KeptByEscape(unsigned char c, bool fragment) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    case '?': case '!': case '(': case ')': case '*':
      return fragment;
    default:
      return false;
  }
}

// The written form: the original spelling when that is a valid encoding,
// else the decoded text escaped again.
std::string Written(const std::string& raw, const std::string& decoded, bool fragment) {
  bool valid = true;
  // One byte outside the set, such as a space or a non-ASCII byte, makes the raw form unusable,
  // and the whole text is then built from the decoded one: "/a b" comes out as "/a%20b".
  for (unsigned char c : raw) valid = valid && KeptRaw(c, fragment);
  if (valid) return raw;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (KeptByEscape(c, fragment)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Splits an address from the outside in: fragment, scheme, query, authority, path. It fails on
// control characters, bad escapes in path or fragment, and an escaped host. Whether the link is
// acceptable is decided later, in CleanHost and ParseDirect.
std::optional<URL> Parse(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // Goes first because a "?" or "/" after the "#" belongs to the fragment.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.raw_fragment = s.substr(hash + 1);
    auto f = Unescape(u.raw_fragment, false);
    if (!f) return std::nullopt;
    u.fragment = *f;
    s = s.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    // The colon ends the scheme, and a leading one has no scheme before it. Text such as "docs/x"
    // stops at the slash instead and is left without a scheme, which CleanHost refuses.
    if (c == ':') {
      if (i == 0) return std::nullopt;
      u.scheme = ToLowerASCII(s.substr(0, i));
      s.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.raw_query = s.substr(q + 1);
    u.force_query = u.raw_query.empty();
    s = s.substr(0, q);
  }
  // A scheme without a slash after it, as in "mailto:x", has no host or path to split.
  if (!s.starts_with('/') && !u.scheme.empty()) {
    u.opaque = true;
    return u;
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t slash = s.find('/');
    std::string_view authority = s.substr(0, slash);
    s = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
    // The last "@" ends the user part, so "a@b@c" has the host "c".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_user = true;
      authority.remove_prefix(at + 1);
    }
    // Escaped host names are refused rather than decoded.
    if (authority.find('%') != std::string_view::npos) return std::nullopt;
    u.host = authority;
  }
  u.raw_path = s;
  auto p = Unescape(s, false);
  if (!p) return std::nullopt;
  u.path = *p;
  return u;
}

// The first value of `key` among the query's pairs; pairs that are not
// well formed are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Without "=" the whole pair is the key, and its value is empty.
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k) continue;
    auto v = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    // Escapes are resolved before the comparison, and a bad pair doesn't hide a later one: for
    // "id=%zz&id=abc" the answer is "abc".
    if (*k == key) return v;
  }
  return std::nullopt;
}

// The lower-cased host of an acceptable link, or empty.
std::string CleanHost(const URL& u) {
  if (u.scheme != "https" || u.opaque || u.has_user) return {};
  if (u.host.empty() || u.host.find(':') != std::string::npos) return {};
  return ToLowerASCII(u.host);
}

// Relies on CleanHost, so a redirect that is not https or names a port or user is not recognised
// and gets refused as a direct link.
bool IsRedirect(const URL& u) {
  std::string host = CleanHost(u);
  return (host == kHosts.Redirect || host == kHosts.RedirectWWW) && u.path == "/url";
}

// Recognises a document by exact host and path shape and rebuilds its address. The path may start
// with "/a/" and a domain and may carry an account number: "/a/corp/spreadsheets/u/1/d/ID/edit"
// gives kind "sheet", given an ID of 10 to 128 allowed characters.
std::optional<DriveLink> ParseDirect(const URL& u) {
  static const re2::RE2 kEditors(
      R"(^(?:/a/[^/]+)?/(document|spreadsheets|presentation|forms|drawings)(?:/u/\d+)?/d/(?:e/)?([A-Za-z0-9_-]{10,128})(?:/.*)?$)");
  static const re2::RE2 kFiles(R"(^(?:/a/[^/]+)?/file(?:/u/\d+)?/d/([A-Za-z0-9_-]{10,128})(?:/.*)?$)");
  static const re2::RE2 kFolders(R"(^(?:/a/[^/]+)?/drive(?:/u/\d+)?/folders/([A-Za-z0-9_-]{10,128})/?$)");
  static const re2::RE2 kOpen(R"(^(?:/a/[^/]+)?/open/?$)");
  static const re2::RE2 kID(R"(^[A-Za-z0-9_-]{10,128}$)");

  std::string host = CleanHost(u);
  if (host != kHosts.Document && host != kHosts.Drive) return std::nullopt;
  // The decoded path may hold any bytes, for example from "%FF", while RE2 matches UTF-8 text.
  std::string path = ToValidUTF8(u.path);
  DriveLink link;
  std::string word;
  if (re2::RE2::FullMatch(path, kEditors, &word, &link.FileID)) {
    link.Kind = word == "document"       ? "doc"
                : word == "spreadsheets" ? "sheet"
                : word == "presentation" ? "slides"
                : word == "forms"        ? "form"
                                         : "drawing";
  } else if (re2::RE2::FullMatch(path, kFiles, &link.FileID)) {
    link.Kind = "file";
  } else if (re2::RE2::FullMatch(path, kFolders, &link.FileID)) {
    link.Kind = "folder";
  } else if (re2::RE2::FullMatch(path, kOpen)) {
    auto id = QueryValue(u.raw_query, "id");
    if (!id || !re2::RE2::FullMatch(ToValidUTF8(*id), kID)) return std::nullopt;
    link.FileID = *id;
    // This form of address doesn't reveal the type. Extraction may narrow "file" later from an
    // icon or title.
    link.Kind = "file";
  } else {
    return std::nullopt;
  }
  // Scheme and host come out in lower case, and the query is copied as written. Wrapping the path
  // and fragment in Written keeps stray bytes out of the result.
  link.URL = u.scheme + "://" + host + Written(u.raw_path, u.path, false);
  if (!u.raw_query.empty() || u.force_query) link.URL += "?" + u.raw_query;
  if (u.has_fragment) link.URL += "#" + Written(u.raw_fragment, u.fragment, true);
  return link;
}

}  // namespace

// Entry point for one address: trims it, checks its length, and looks through one redirect.
// Nothing is returned for links that are not recognised.
std::optional<DriveLink> ParseURL(std::string_view raw) {
  std::string_view s = TrimUnicodeSpace(raw);
  if (s.empty() || s.size() > kMaxURLBytes) return std::nullopt;
  auto u = Parse(s);
  if (!u) return std::nullopt;
  if (IsRedirect(*u)) {
    auto target = QueryValue(u->raw_query, "q");
    // An empty "q" counts as missing, so "url" gets its turn.
    if (!target || target->empty()) target = QueryValue(u->raw_query, "url");
    if (!target) return std::nullopt;
    std::string_view t = TrimUnicodeSpace(*target);
    if (t.empty() || t.size() > kMaxURLBytes) return std::nullopt;
    auto inner = Parse(t);
    // One level is followed and no more; a redirect that leads to another is refused, which also
    // rules out endless chains.
    if (!inner || IsRedirect(*inner)) return std::nullopt;
    return ParseDirect(*inner);
  }
  return ParseDirect(*u);
}

}  // namespace kestiva::drivelinks
