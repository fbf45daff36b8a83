#include "core/imageprivacy/imageprivacy.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstring>
#include <cmath>
#include <map>
#include <memory>
#include <functional>
#include <unordered_map>

#include "core/base/text.h"
#include "core/html/tokenizer.h"
#include "core/imageprivacy/trackers.h"

namespace kestiva::imageprivacy {

namespace {

// ---------------------------------------------------------------- tables

struct CompiledHostRule {
  std::string_view service;
  std::string_view host;
  std::unique_ptr<RE2> pattern;  // null: any path
};

struct CompiledSignature {
  std::string_view service;
  std::unique_ptr<RE2> pattern;
};

struct Tables {
  RE2 comment{"(?s)/\\*.*?\\*/"};
  RE2 import_rule{"(?i)@import\\s+[^;]*;?"};
  RE2 font_face{"(?is)@font-face\\s*\\{[^}]*\\}"};
  RE2 url{"(?i)url\\(\\s*(?:\"([^\"]*)\"|'([^']*)'|([^)\\s]+))\\s*\\)"};
  RE2 long_token{"[A-Za-z0-9_\\-=%]{16,}"};
  std::vector<CompiledHostRule> hosts;
  std::vector<CompiledSignature> signatures;

  Tables() {
    for (const HostRule& r : HostRules()) {
      hosts.push_back({r.Service, r.Host, r.Pattern ? std::make_unique<RE2>(r.Pattern) : nullptr});
    }
    for (const PathSignature& s : PathSignatures()) signatures.push_back({s.Service, std::make_unique<RE2>(s.Pattern)});
  }
};

const Tables& T() {
  static const Tables* t = new Tables();
  return *t;
}

constexpr std::string_view kExclusionWords[] = {"logo", "banner", "header", "hero",
                                                "avatar", "icon", "photo", "product"};
constexpr std::string_view kOpenWords[] = {"open", "opened", "opens", "pixel", "beacon",
                                           "openrate", "trk", "emimp", "openpixel", "imp"};
constexpr std::string_view kTrackWords[] = {"track", "tracking", "tracker"};
constexpr std::string_view kViewWords[] = {"open", "view", "email", "pixel", "o", "mail"};

template <size_t N>
bool In(const std::string_view (&set)[N], std::string_view w) {
  return std::find(std::begin(set), std::end(set), w) != std::end(set);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ---------------------------------------------------------------- URLs

// Bytes that a URL parser refuses in a path but a mail's HTML still holds;
// escaping them keeps such images addressable.
bool NeedsEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
         c == '{' || c == '|' || c == '}';
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (NeedsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The parts of a normalised URL ("scheme://host[:port]/path[?query]").
struct Parts {
  std::string_view host;  // without port; IPv6 keeps its brackets
  std::string_view path;
  std::string_view query;  // without "?"
};

Parts SplitNormalized(std::string_view u) {
  Parts p;
  size_t s = u.find("://");
  if (s == std::string_view::npos) return p;
  std::string_view rest = u.substr(s + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view tail = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    p.host = authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
  } else {
    p.host = authority.substr(0, authority.find(':'));
  }
  size_t q = tail.find('?');
  p.path = tail.substr(0, q);
  if (q != std::string_view::npos) p.query = tail.substr(q + 1);
  return p;
}

std::string PathAndQuery(const Parts& p) {
  std::string out(p.path);
  if (!p.query.empty()) {
    out += '?';
    out.append(p.query);
  }
  return out;
}

std::optional<std::string_view> KnownTracker(std::string_view normalized) {
  Parts p = SplitNormalized(normalized);
  if (p.host.empty()) return std::nullopt;
  const std::string pq = PathAndQuery(p);
  for (const CompiledHostRule& r : T().hosts) {
    bool host_ok = p.host == r.host || (p.host.size() > r.host.size() && p.host.ends_with(r.host) &&
                                        p.host[p.host.size() - r.host.size() - 1] == '.');
    if (!host_ok) continue;
    if (!r.pattern || RE2::PartialMatch(pq, *r.pattern)) return r.service;
  }
  for (const CompiledSignature& s : T().signatures) {
    if (RE2::PartialMatch(pq, *s.pattern)) return s.service;
  }
  return std::nullopt;
}

bool PatternTracker(std::string_view normalized) {
  Parts p = SplitNormalized(normalized);
  if (p.host.empty()) return false;
  const std::string path = ToLowerASCII(p.path);
  for (std::string_view w : kExclusionWords) {
    if (path.find(w) != std::string::npos) return false;
  }
  const RE2& tok = T().long_token;
  if (!RE2::PartialMatch(p.path, tok) && !RE2::PartialMatch(p.query, tok)) return false;
  bool track = false, view = false;
  for (size_t i = 0; i < path.size();) {
    auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!word_char(path[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < path.size() && word_char(path[j])) ++j;
    std::string_view w(path.data() + i, j - i);
    if (In(kOpenWords, w)) return true;
    track = track || In(kTrackWords, w);
    view = view || In(kViewWords, w);
    i = j;
  }
  if (track && view) return true;
  std::string_view segs = p.path;
  while (!segs.empty() && segs.front() == '/') segs.remove_prefix(1);
  while (!segs.empty() && segs.back() == '/') segs.remove_suffix(1);
  size_t slash = segs.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view first = segs.substr(0, slash);
  std::string_view second = segs.substr(slash + 1);
  second = second.substr(0, second.find('/'));
  return first == "o" && RE2::PartialMatch(second, tok);
}

// ---------------------------------------------------------------- the scan

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Spellings whose normal form is kept for repeats: a newsletter names the
// same few links and pictures many times over, and parsing a link is most
// of the work of a reference. Only short ones, a bounded number, so that
// the memory stays small whatever the input.
constexpr size_t kMaxRemembered = 1024;
constexpr size_t kMaxRememberedBytes = 2048;

struct Collector {
  std::vector<Ref> refs;
  std::unordered_map<std::string, size_t> by_url;  // normal form -> position in refs
  std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> normal_of;
  // Style declarations (attributes repeat) -> the url() targets in them,
  // each with whether it stands in a background.
  std::unordered_map<std::string, std::vector<std::pair<std::string, bool>>, TextHash, std::equal_to<>> css_of;
  int64_t dropped_imports = 0;

  bool Full() const { return refs.size() >= kMaxRefs; }

  std::optional<std::string> Normal(std::string_view raw) {
    if (auto it = normal_of.find(raw); it != normal_of.end()) return it->second;
    std::optional<std::string> n = NormalizeURL(raw);
    if (normal_of.size() < kMaxRemembered && raw.size() <= kMaxRememberedBytes) normal_of.emplace(std::string(raw), n);
    return n;
  }

  void Add(std::string_view raw, std::string_view kind, bool tracker, std::string_view reason, bool picture) {
    auto normalized = Normal(raw);
    if (!normalized) return;
    std::string source(TrimSpace(raw));
    // One key per normal form, so a repeat is found by the form itself. A
    // collected image already failed both tracker tests for this very URL:
    // a repeat can only make it a tracker by the caller's reason, with no
    // service, and a collected tracker stays as it is.
    if (auto it = by_url.find(*normalized); it != by_url.end()) {
      Ref& r = refs[it->second];
      r.Picture = r.Picture || picture;
      if (tracker && !r.Tracker) {
        r.Tracker = true;
        r.Reason = std::string(reason);
      }
      if (r.Sources.size() < kMaxSources && std::find(r.Sources.begin(), r.Sources.end(), source) == r.Sources.end()) {
        r.Sources.push_back(std::move(source));
      }
      return;
    }
    if (Full()) return;
    std::string service;
    std::string why(reason);
    if (auto known = KnownTracker(*normalized)) {
      service = std::string(*known);
      if (!tracker) why = "known";
      tracker = true;
    } else if (!tracker && PatternTracker(*normalized)) {
      tracker = true;
      why = "pattern";
    }
    by_url.emplace(*normalized, refs.size());
    std::string key = KeyOf(*normalized);
    refs.push_back(Ref{std::move(key), std::move(*normalized), std::string(kind), tracker, std::move(service),
                       std::move(why), {std::move(source)}, picture});
  }
};

// A tag's attributes as the tokenizer gives them; lookups take the first of
// repeated names.
using Attrs = std::vector<html::Attribute>;

const std::string* Get(const Attrs& a, std::string_view name) {
  const html::Attribute* attr = html::FindAttr(a, name);
  return attr ? &attr->value : nullptr;
}

std::string_view GetOr(const Attrs& a, std::string_view name) {
  const std::string* v = Get(a, name);
  return v ? std::string_view(*v) : std::string_view();
}

std::optional<double> ParseDouble(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || std::isnan(d)) return std::nullopt;
  return d;
}

std::optional<double> Dimension(std::string_view v) {
  std::string s = ToLowerASCII(TrimSpace(v));
  if (s.empty()) return std::nullopt;
  if (s.ends_with("px")) s.resize(s.size() - 2);
  auto d = ParseDouble(s);
  if (!d || *d < 0) return std::nullopt;
  return d;
}

std::map<std::string, std::string, std::less<>> ParseStyle(std::string_view style) {
  std::map<std::string, std::string, std::less<>> out;
  while (!style.empty()) {
    size_t semi = style.find(';');
    std::string_view piece = style.substr(0, semi);
    style = semi == std::string_view::npos ? std::string_view() : style.substr(semi + 1);
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ToLowerASCII(TrimSpace(piece.substr(0, colon)));
    std::string value = ToLowerASCII(TrimSpace(piece.substr(colon + 1)));
    if (value.ends_with("!important")) value = std::string(TrimSpace(value.substr(0, value.size() - 10)));
    if (name.empty()) continue;
    out[std::move(name)] = std::move(value);
  }
  return out;
}

enum class Suspicion { kNone, kTiny, kHidden };

Suspicion ImgSuspicious(const Attrs& a) {
  auto style = ParseStyle(GetOr(a, "style"));
  auto dim = [&](std::string_view name) {
    std::optional<double> d = Dimension(GetOr(a, name));
    if (auto it = style.find(name); it != style.end()) {
      if (auto s = Dimension(it->second)) d = s;
    }
    return d;
  };
  auto w = dim("width");
  auto h = dim("height");
  if ((w && *w == 0) || (h && *h == 0) || (w && h && *w <= 2 && *h <= 2)) return Suspicion::kTiny;
  auto decl = [&](std::string_view name) -> std::string_view {
    auto it = style.find(name);
    return it == style.end() ? std::string_view() : std::string_view(it->second);
  };
  auto zero = [](std::string_view v) {
    auto d = ParseDouble(v);
    return d && *d == 0;
  };
  bool hidden = Get(a, "hidden") || decl("display") == "none" || decl("visibility") == "hidden" ||
                zero(decl("opacity"));
  if (hidden && TrimSpace(GetOr(a, "class")).empty()) return Suspicion::kHidden;
  return Suspicion::kNone;
}

std::vector<std::string_view> SrcsetURLs(std::string_view v) {
  std::vector<std::string_view> out;
  v = TrimSpace(v);
  while (true) {
    size_t comma = v.find(',');
    std::string_view piece = TrimSpace(v.substr(0, comma));
    size_t end = 0;
    while (end < piece.size() && !IsSpace(piece[end])) ++end;
    if (end > 0) out.push_back(piece.substr(0, end));
    if (comma == std::string_view::npos) break;
    v = v.substr(comma + 1);
  }
  return out;
}

// Calls fn(target, at) for every url(...) in text, `at` being where the
// match starts.
template <typename Fn>
void EachURL(std::string_view text, Fn fn) {
  std::string_view rest = text;
  const RE2& re = T().url;
  while (!rest.empty()) {
    re2::StringPiece sub[4];
    if (!re.Match(rest, 0, rest.size(), RE2::UNANCHORED, sub, 4)) break;
    std::string_view target = !sub[1].empty() ? sub[1] : !sub[2].empty() ? sub[2] : sub[3];
    fn(target, static_cast<size_t>(sub[0].data() - text.data()));
    size_t next = static_cast<size_t>(sub[0].data() + sub[0].size() - rest.data());
    if (next == 0) next = 1;
    rest.remove_prefix(std::min(next, rest.size()));
  }
}

// Follows the declarations of style text up to each url() in turn (the
// offsets only grow), telling whether the declaration that holds it is a
// background's. One pass over the text in all.
class DeclarationWalk {
 public:
  explicit DeclarationWalk(std::string_view text) : text_(text) {}
  bool Background(size_t at) {
    for (; pos_ < at && pos_ < text_.size(); ++pos_) {
      char ch = text_[pos_];
      if (ch == ';' || ch == '{' || ch == '}') {
        start_ = pos_ + 1;
        colon_ = std::string_view::npos;
      } else if (ch == ':' && colon_ == std::string_view::npos) {
        colon_ = pos_;
      }
    }
    if (colon_ == std::string_view::npos) return false;
    std::string_view name = TrimSpace(text_.substr(start_, colon_ - start_));
    return EqualFoldASCII(name, "background") || EqualFoldASCII(name, "background-image");
  }

 private:
  std::string_view text_;
  size_t pos_ = 0, start_ = 0, colon_ = std::string_view::npos;
};

void CSSDecl(Collector& c, std::string_view text) {
  // A case-blind search: style text can be megabytes, so no lower-cased copy.
  bool has_url = false;
  for (size_t i = 0; i + 4 <= text.size() && !has_url; ++i) has_url = EqualFoldASCII(text.substr(i, 4), "url(");
  if (!has_url) return;
  if (auto it = c.css_of.find(text); it != c.css_of.end()) {
    for (const auto& [target, background] : it->second) c.Add(target, "css", false, "", background);
    return;
  }
  const bool remember = c.css_of.size() < kMaxRemembered && text.size() <= kMaxRememberedBytes;
  std::vector<std::pair<std::string, bool>> targets;
  DeclarationWalk walk(text);
  EachURL(text, [&](std::string_view target, size_t at) {
    if (target.empty()) return;
    const bool background = walk.Background(at);
    if (remember) targets.emplace_back(target, background);
    c.Add(target, "css", false, "", background);
  });
  if (remember) c.css_of.emplace(std::string(text), std::move(targets));
}

// Replaces every match of re in s by one space, calling on_match for each
// first. A match is never empty and its space never longer, so the text is
// compacted in place: style text can be megabytes, and no second copy is
// made.
template <typename Fn>
void ReplaceEach(std::string& s, const RE2& re, Fn on_match) {
  size_t w = 0, r = 0;
  while (r < s.size()) {
    re2::StringPiece piece;
    std::string_view rest = std::string_view(s).substr(r);
    if (!re.Match(rest, 0, rest.size(), RE2::UNANCHORED, &piece, 1) || piece.empty()) break;
    std::string_view m = piece;
    size_t start = static_cast<size_t>(m.data() - s.data());
    on_match(m);  // before the writes below reach the match
    std::memmove(s.data() + w, s.data() + r, start - r);
    w += start - r;
    s[w++] = ' ';
    r = start + m.size();
  }
  std::memmove(s.data() + w, s.data() + r, s.size() - r);
  s.resize(w + s.size() - r);
}

void CSS(Collector& c, std::string_view text) {
  std::string s(text);
  ReplaceEach(s, T().comment, [](std::string_view) {});
  ReplaceEach(s, T().import_rule, [&](std::string_view) { ++c.dropped_imports; });
  ReplaceEach(s, T().font_face, [&](std::string_view block) {
    EachURL(block, [&](std::string_view, size_t) { ++c.dropped_imports; });
  });
  CSSDecl(c, s);
}

// Tag names compare as views: a comparison of a string with a literal is a
// call when the compiler does not inline it, and every tag makes several.
void Element(Collector& c, std::string_view tag, const Attrs& a, bool in_picture) {
  if (const std::string* style = Get(a, "style"); style && !style->empty()) CSSDecl(c, *style);
  if (std::string_view bg = GetOr(a, "background"); !TrimSpace(bg).empty()) c.Add(bg, "background", false, "", true);
  if (tag == "img") {
    Suspicion s = ImgSuspicious(a);
    std::string_view reason = s == Suspicion::kTiny ? "tiny" : s == Suspicion::kHidden ? "hidden" : "";
    bool tracker = !reason.empty();
    if (std::string_view src = GetOr(a, "src"); !src.empty()) c.Add(src, "img", tracker, reason, true);
    for (std::string_view u : SrcsetURLs(GetOr(a, "srcset"))) c.Add(u, "srcset", tracker, reason, true);
  } else if (tag == "link") {
    if (std::string_view href = GetOr(a, "href"); !href.empty() && NormalizeURL(href)) ++c.dropped_imports;
  } else if (tag == "input") {
    if (EqualFoldASCII(TrimSpace(GetOr(a, "type")), "image")) {
      if (std::string_view src = GetOr(a, "src"); !src.empty()) c.Add(src, "input", false, "", false);
    }
  } else if (tag == "video") {
    if (std::string_view poster = GetOr(a, "poster"); !poster.empty()) c.Add(poster, "poster", false, "", false);
  } else if (tag == "source") {
    // Only a picture's sources are pictures; a video's or audio's are not.
    for (std::string_view u : SrcsetURLs(GetOr(a, "srcset"))) c.Add(u, "srcset", false, "", in_picture);
    if (in_picture) {
      if (std::string_view src = GetOr(a, "src"); !src.empty()) c.Add(src, "source", false, "", true);
    }
  }
}

Summary Summarize(const Analysis& a) {
  Summary s;
  s.Trackers = static_cast<int64_t>(a.Trackers.size());
  s.Images = static_cast<int64_t>(a.Images.size());
  for (const Ref& r : a.Trackers) {
    if (!r.Service.empty()) s.Services.push_back(r.Service);
  }
  std::sort(s.Services.begin(), s.Services.end());
  s.Services.erase(std::unique(s.Services.begin(), s.Services.end()), s.Services.end());
  s.Version = kVersion;
  return s;
}

}  // namespace

// ---------------------------------------------------------------- API

std::optional<std::string> NormalizeURL(std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty()) return std::nullopt;
  std::string s;
  s.reserve(trimmed.size() + 6);
  if (trimmed.starts_with("//")) s = "https:";
  for (char ch : trimmed) {
    if (ch != '\n' && ch != '\r' && ch != '\t') s += ch;
  }
  // The fragment goes; the query stays exactly as written, so only the part
  // before it goes through the parser.
  std::string_view text = s;
  text = text.substr(0, text.find('#'));
  size_t qpos = text.find('?');
  std::string_view before = text.substr(0, qpos);
  size_t colon = before.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = ToLowerASCII(before.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  // No "//" after the scheme is an opaque URL ("http:foo").
  if (before.substr(colon + 1, 2) != "//") return std::nullopt;
  size_t path_at = before.find('/', colon + 3);
  std::string to_parse(before.substr(0, path_at));
  if (path_at != std::string_view::npos) AppendEscaped(to_parse, before.substr(path_at));
  auto parsed = boost::urls::parse_uri(to_parse);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  if (u.has_userinfo() || !u.has_authority()) return std::nullopt;
  std::string host = ToLowerASCII(std::string_view(u.encoded_host().data(), u.encoded_host().size()));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  std::string out = scheme + "://";
  if (host.find(':') != std::string::npos) {
    out += '[' + host + ']';
  } else {
    out += host;
  }
  if (u.has_port()) {
    std::string_view port(u.port().data(), u.port().size());
    bool is_default = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!port.empty() && !is_default) {
      out += ':';
      out.append(port);
    }
  }
  std::string_view path(u.encoded_path().data(), u.encoded_path().size());
  out.append(path.empty() ? std::string_view("/") : path);
  if (qpos != std::string_view::npos) {
    out += '?';
    out.append(text.substr(qpos + 1));
  }
  return out;
}

namespace {

// The digest is looked up in the provider tables once: the one-shot SHA256()
// looks it up again on every call, which costs several times the hashing of
// a URL, and an analysis hashes every image it finds.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void digestOf(std::string_view text, unsigned char out[SHA256_DIGEST_LENGTH]) {
  struct freeCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local std::unique_ptr<EVP_MD_CTX, freeCtx> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha256();
  unsigned int len = 0;
  if (md && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 &&
      len == SHA256_DIGEST_LENGTH) {
    return;
  }
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

}  // namespace

std::string KeyOf(std::string_view normalized_url) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  digestOf(normalized_url, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> KeyForURL(std::string_view raw) {
  auto n = NormalizeURL(raw);
  if (!n) return std::nullopt;
  return KeyOf(*n);
}

Analysis Analyze(std::string_view html) {
  Analysis out;
  out.Summary.Version = kVersion;
  if (TrimSpace(html).empty()) return out;
  html = CutUTF8(html, kMaxInputBytes);

  Collector c;
  html::Tokenizer tz(html);
  bool in_style = false;
  int picture_depth = 0;
  while (!c.Full()) {
    html::TokenType type = tz.Next();
    if (type == html::TokenType::kEnd) break;
    const html::Token& t = tz.token();
    const std::string_view name = t.data;
    switch (type) {
      case html::TokenType::kStartTag:
      case html::TokenType::kSelfClosingTag: {
        bool open = type == html::TokenType::kStartTag;
        if (open && name == "style") in_style = true;
        if (open && name == "picture") ++picture_depth;
        Element(c, name, t.attrs, picture_depth > 0);
        break;
      }
      case html::TokenType::kText:
        if (in_style) CSS(c, t.data);
        break;
      case html::TokenType::kEndTag:
        if (name == "style") in_style = false;
        if (name == "picture" && picture_depth > 0) --picture_depth;
        break;
      default:
        break;
    }
  }
  for (Ref& r : c.refs) (r.Tracker ? out.Trackers : out.Images).push_back(std::move(r));
  out.DroppedImports = c.dropped_imports;
  out.Summary = Summarize(out);
  return out;
}

std::optional<Ref> Analysis::Lookup(std::string_view key) const {
  for (const auto* list : {&Trackers, &Images}) {
    for (const Ref& r : *list) {
      if (r.Key == key) return r;
    }
  }
  return std::nullopt;
}

std::optional<Ref> Analysis::LookupURL(std::string_view raw) const {
  auto key = KeyForURL(raw);
  if (!key) return std::nullopt;
  return Lookup(*key);
}

std::vector<std::string> Analysis::Keys() const {
  std::vector<std::string> out;
  out.reserve(Images.size());
  for (const Ref& r : Images) out.push_back(r.Key);
  return out;
}

}  // namespace kestiva::imageprivacy
