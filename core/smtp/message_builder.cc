// Writes outgoing messages byte for byte: header order, transfer encodings,
// boundaries and wrapping widths are all fixed here because the same bytes
// are compared with what the server stores (Sent copies, drafts).
#include "core/smtp/message_builder.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/base/text.h"
#include "core/mailheader/address.h"
#include "core/mailheader/message_id.h"
#include "core/smtp/internal.h"

namespace kestiva::smtp {

const Error ErrEmptyFrom = Error::New("smtp/envelope: empty From");
const Error ErrNoRecipients = Error::New("smtp/envelope: no To or Cc recipients");

namespace {

constexpr size_t kMaxHeaderLine = 998;  // RFC 5322 hard limit, CRLF excluded
constexpr size_t kFoldWidth = 78;       // where folded lines are cut
// The longest display name written as a quoted string, and the longest
// Message-ID written: either must fit on a header line with its field name.
constexpr size_t kMaxQuotedName = 900;
constexpr size_t kMaxMessageID = 900;
constexpr char kFallbackDomain[] = "kestiva.local";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool IsWSP(char c) { return c == ' ' || c == '\t'; }

void EnsureCRLF(std::string& out) {
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
}

// Length of the UTF-8 sequence starting at s[i]; an invalid byte counts as
// one so that every byte is still carried.
size_t RuneLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

bool HasHighByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Base64Append(std::string& out, std::string_view in) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// Characters that may stand for themselves in a Q-encoded word anywhere a
// word may appear (RFC 2047 section 5, rule 3).
bool QSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

size_t QLen(std::string_view s, size_t i, size_t n) {
  size_t len = 0;
  for (size_t k = i; k < i + n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    len += (c == ' ' || QSafe(c)) ? 1 : 3;
  }
  return len;
}

void QAppend(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c == ' ') {
      out += '_';
    } else if (QSafe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// RFC 2047 encoded words with charset utf-8, each at most 75 characters,
// never splitting a character, separated by single spaces.
std::string EncodeWords(std::string_view s, char enc) {
  constexpr size_t kMaxPayload = 75 - 12;  // minus "=?utf-8?q?" and "?="
  std::string out;
  size_t i = 0;
  while (i < s.size() || out.empty()) {
    size_t j = i, used = 0;
    while (j < s.size()) {
      size_t n = RuneLen(s, j);
      size_t next = enc == 'b' ? ((j + n - i) + 2) / 3 * 4 : used + QLen(s, j, n);
      if (next > kMaxPayload && j > i) break;
      used = next;
      j += n;
    }
    if (!out.empty()) out += ' ';
    out += enc == 'b' ? "=?utf-8?b?" : "=?utf-8?q?";
    if (enc == 'b') {
      Base64Append(out, s.substr(i, j - i));
    } else {
      QAppend(out, s.substr(i, j - i));
    }
    out += "?=";
    i = j;
    if (i >= s.size()) break;
  }
  return out;
}

std::string encodeHeader(std::string_view s) {
  if (!HasHighByte(s)) return std::string(s);
  return EncodeWords(s, 'q');
}

std::string quoteParam(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string QuotedString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// RFC 5322 name-addr (or a bare angle-addr when the name is empty).
std::string FormatMailbox(std::string_view name, std::string_view address) {
  size_t at = address.rfind('@');
  std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  std::string_view domain = at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
  std::string bracketed = "<";
  bracketed += mailheader::IsDotAtom(local) ? std::string(local) : QuotedString(local);
  bracketed += '@';
  bracketed += domain;
  bracketed += '>';
  if (name.empty()) return bracketed;
  bool plain = true, special = false;
  for (unsigned char c : name) {
    if (!((c >= 0x21 && c <= 0x7e) || c == ' ' || c == '\t')) plain = false;
    if (std::string_view("\"#$%&'(),.:;<>@[]^`{|}~").find(static_cast<char>(c)) != std::string_view::npos) {
      special = true;
    }
  }
  // A quoted name is one token of its header line; one too long for a line
  // goes in encoded words, which fold between them.
  if (plain) {
    if (std::string quoted = QuotedString(name); quoted.size() <= kMaxQuotedName) return quoted + " " + bracketed;
  }
  if (plain) return EncodeWords(name, special ? 'b' : 'q') + " " + bracketed;
  return EncodeWords(name, special ? 'b' : 'q') + " " + bracketed;
}

std::string joinAddresses(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& entry : list) {
    std::string clean(TrimSpace(headerSafe(entry)));
    if (clean.empty()) continue;
    if (!out.empty()) out += ", ";
    if (auto mb = mailheader::ParseMailbox(clean)) {
      out += FormatMailbox(mb->name, mb->address);
    } else {
      out += FormatMailbox("", clean);
    }
  }
  return out;
}

std::string joinReferences(const std::vector<std::string>& refs) {
  std::string out;
  for (const std::string& r : refs) {
    std::string id = headerSafe(mailheader::StripAngles(r));
    // An id no header line can hold is no id a server keeps: left out
    // rather than cut.
    if (id.empty() || id.size() > kMaxMessageID) continue;
    if (!out.empty()) out += ' ';
    out += '<' + id + '>';
  }
  return out;
}

bool FillRandom(const BuildOptions& opts, std::span<unsigned char> buf) {
  if (opts.Random) return opts.Random(buf);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = getrandom(buf.data() + got, buf.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::string> RandomHex12(const BuildOptions& opts) {
  unsigned char b[12];
  if (!FillRandom(opts, b)) return std::nullopt;
  std::string out;
  for (unsigned char c : b) {
    out += kLowerHex[c >> 4];
    out += kLowerHex[c & 15];
  }
  return out;
}

TimePoint Now(const BuildOptions& opts) { return opts.Now ? opts.Now() : std::chrono::system_clock::now(); }

std::string generateMessageID(const BuildOptions& opts, std::string_view from) {
  size_t at = from.find('@');
  std::string domain = at != std::string_view::npos && at > 0 ? std::string(from.substr(at + 1)) : kFallbackDomain;
  TimePoint now = Now(opts);
  char buf[64];
  if (auto hex = RandomHex12(opts)) {
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::snprintf(buf, sizeof buf, "%lld.", secs);
    return buf + *hex + ".kestiva@" + domain;
  }
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::snprintf(buf, sizeof buf, "%lld", nanos);
  return buf + std::string(".kestiva@") + domain;
}

std::string generateBoundary(const BuildOptions& opts) {
  if (auto hex = RandomHex12(opts)) return "kestiva-mp-" + *hex;
  long long nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Now(opts).time_since_epoch()).count();
  return "kestiva-mp-" + std::to_string(nanos);
}

std::string FormatDate(const BuildOptions& opts) {
  time_t t = std::chrono::system_clock::to_time_t(Now(opts));
  long offset;
  if (opts.UTCOffset) {
    offset = static_cast<long>(opts.UTCOffset->count()) * 60;
  } else {
    struct tm local{};
    localtime_r(&t, &local);
    offset = local.tm_gmtoff;
  }
  time_t shifted = t + offset;
  struct tm tm{};
  gmtime_r(&shifted, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long abs_min = (offset < 0 ? -offset : offset) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                abs_min / 60, abs_min % 60);
  return buf;
}

std::string normaliseEOL(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool needsQuotedPrintable(std::string_view s) {
  if (HasHighByte(s)) return true;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    if (end - start > 990) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

bool hasLongLine(std::string_view s, size_t limit) {
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    size_t len = end - start;
    while (len > 0 && s[start + len - 1] == '\r') --len;
    if (len > limit) return true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return false;
}

// RFC 2045 quoted-printable of CRLF text: hard breaks stay CRLF, encoded
// lines stay within 76 characters, blanks before a break are encoded.
void quotedPrintableEncode(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + s.size() / 8);
  size_t col = 0;
  auto token = [&](const char* t, size_t n) {
    if (col + n > 75) {
      out += "=\r\n";
      col = 0;
    }
    out.append(t, n);
    col += n;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\r\n";
      col = 0;
      ++i;
      continue;
    }
    bool at_break = i + 1 == s.size() || (s[i + 1] == '\r' && i + 2 < s.size() && s[i + 2] == '\n');
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_break)) {
      char ch = static_cast<char>(c);
      token(&ch, 1);
    } else {
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      token(enc, 3);
    }
  }
}

void base64Wrap(std::string& out, std::string_view s) {
  // Attachments dominate the size of a message: write the lines straight
  // into the output rather than a character at a time.
  size_t full = s.size() / 57, rest = s.size() % 57;
  size_t at = out.size();
  out.resize(at + full * 78 + (rest ? (rest + 2) / 3 * 4 + 2 : 0));
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t line = 0; line < full; ++line, p += 57) {
    for (size_t k = 0; k < 57; k += 3) {
      uint32_t v = (p[k] << 16) | (p[k + 1] << 8) | p[k + 2];
      *o++ = kB64[v >> 18];
      *o++ = kB64[(v >> 12) & 63];
      *o++ = kB64[(v >> 6) & 63];
      *o++ = kB64[v & 63];
    }
    *o++ = '\r';
    *o++ = '\n';
  }
  if (rest) {
    std::string tail;
    Base64Append(tail, std::string_view(reinterpret_cast<const char*>(p), rest));
    tail += "\r\n";
    std::memcpy(o, tail.data(), tail.size());
  }
}

// Break points of a header line: before the last blank of each run of
// blanks, so that no folded line is blank-only. In a structured field
// (addresses, MIME parameters, message ids) a break never falls inside a
// quoted string or an angle-bracketed address: a folded display name, file
// name or address is read back differently, or not at all, by many readers.
std::vector<size_t> FoldPoints(std::string_view line, bool structured) {
  std::vector<size_t> pts;
  size_t colon = line.find(':');
  bool quoted = false, angle = false;
  size_t from = colon == std::string_view::npos ? 1 : colon + 2;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    char c = line[i];
    if (structured && i > colon) {
      if (quoted) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
        continue;
      }
      if (angle) {
        if (c == '>') angle = false;
        continue;
      }
      if (c == '"') quoted = true;
      if (c == '<') angle = true;
    }
    if (i >= from && IsWSP(c) && !IsWSP(line[i + 1])) pts.push_back(i);
  }
  return pts;
}

// Folds a header line (without its CRLF) that exceeds 998 octets at its
// break points, aiming at 78 octets a line. The values written here are
// shaped so that every token fits on a line of its own (long subjects and
// names become encoded words, long file names parameter continuations, ids
// that cannot fit are left out); only a token that no line can hold, an
// address or Content-ID of a thousand octets, is cut as a last resort,
// since an unfolded line is refused or mangled by servers.
std::string FoldLine(std::string_view line, bool structured) {
  if (line.size() <= kMaxHeaderLine) return std::string(line);
  std::vector<size_t> pts = FoldPoints(line, structured);
  std::vector<std::string_view> lines;
  size_t start = 0, p = 0;
  while (line.size() - start > kFoldWidth) {
    while (p < pts.size() && pts[p] <= start) ++p;
    size_t cut = std::string::npos;
    for (size_t q = p; q < pts.size() && pts[q] - start <= kFoldWidth; ++q) cut = pts[q];
    if (cut == std::string::npos && p < pts.size()) cut = pts[p];
    if (cut == std::string::npos) break;
    lines.push_back(line.substr(start, cut - start));
    start = cut;
  }
  lines.push_back(line.substr(start));
  std::string out;
  out.reserve(line.size() + line.size() / 32);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view seg = lines[i];
    if (i > 0) out += "\r\n";
    // A hard cut's continuation carries the blank that marks it as one,
    // so it holds one octet less.
    size_t room = kMaxHeaderLine;
    while (seg.size() > room) {
      out.append(seg.substr(0, room));
      out += "\r\n ";
      seg.remove_prefix(room);
      room = kMaxHeaderLine - 1;
    }
    out.append(seg);
  }
  return out;
}

bool FoldsCleanly(std::string_view line, bool structured) {
  if (line.size() <= kMaxHeaderLine) return true;
  size_t prev = 0;
  std::vector<size_t> pts = FoldPoints(line, structured);
  pts.push_back(line.size());
  for (size_t p : pts) {
    if (p - prev > kMaxHeaderLine) return false;
    prev = p;
  }
  return true;
}

// Address lists, MIME parameters and message ids.
void Header(std::string& out, std::string_view line) {
  out += FoldLine(line, /*structured=*/true);
  out += "\r\n";
}

// Free text (the subject): any blank may carry a fold.
void TextHeader(std::string& out, std::string_view line) {
  out += FoldLine(line, /*structured=*/false);
  out += "\r\n";
}

// RFC 2045 token characters: visible ASCII but the tspecials.
bool IsTokenChar(char c) {
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// An attachment's media type as type/subtype: parameters are the builder's
// to write, and anything that is not two tokens is no type at all.
std::string attachmentType(std::string_view mime_type) {
  std::string safe = headerSafe(mime_type);
  std::string_view t = TrimSpace(safe);
  t = TrimSpace(t.substr(0, t.find(';')));
  size_t slash = t.find('/');
  if (slash == std::string_view::npos || !IsToken(t.substr(0, slash)) || !IsToken(t.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return std::string(t);
}

// RFC 2231 attribute characters, written as themselves in an extended value.
bool IsAttributeChar(char c) { return IsTokenChar(c) && c != '*' && c != '\'' && c != '%'; }

// `param` as RFC 2231 continuations of UTF-8 (param*0*=utf-8''...;
// param*1*=...), one segment a line, never splitting a character, for a
// value too long for one header line.
std::string ContinuedParam(std::string_view param, std::string_view value) {
  constexpr size_t kSegment = 60;
  std::vector<std::string> segs(1);
  for (size_t i = 0; i < value.size();) {
    size_t n = RuneLen(value, i);
    std::string enc;
    for (size_t k = i; k < i + n; ++k) {
      unsigned char c = static_cast<unsigned char>(value[k]);
      if (IsAttributeChar(static_cast<char>(c))) {
        enc += static_cast<char>(c);
      } else {
        enc += '%';
        enc += kHex[c >> 4];
        enc += kHex[c & 15];
      }
    }
    if (!segs.back().empty() && segs.back().size() + enc.size() > kSegment) segs.emplace_back();
    segs.back() += enc;
    i += n;
  }
  std::string out;
  for (size_t i = 0; i < segs.size(); ++i) {
    out += ";\r\n ";
    out += param;
    out += '*' + std::to_string(i) + '*' + '=';
    if (i == 0) out += "utf-8''";
    out += segs[i];
  }
  return out;
}

class Writer {
 public:
  Writer(const Envelope& env, const BuildOptions& opts, std::string& out) : env_(env), opts_(opts), out_(out) {}

  void Message() {
    std::string text = normaliseEOL(env_.TextBody);
    std::string html = normaliseEOL(env_.HTMLBody);
    std::vector<const Attachment*> inline_images, regular;
    for (const Attachment& a : env_.Attachments) {
      (!html.empty() && isInline(a) ? inline_images : regular).push_back(&a);
    }
    if (!regular.empty()) {
      std::string b = generateBoundary(opts_);
      Header(out_, "Content-Type: multipart/mixed; boundary=\"" + b + "\"");
      out_ += "\r\n";
      out_ += "--" + b + "\r\n";
      ContentEntity(text, html, inline_images);
      EnsureCRLF(out_);
      for (const Attachment* a : regular) {
        out_ += "--" + b + "\r\n";
        AttachmentPart(*a, "attachment");
      }
      out_ += "--" + b + "--\r\n";
    } else {
      ContentEntity(text, html, inline_images);
    }
    EnsureCRLF(out_);
  }

 private:
  void ContentEntity(const std::string& text, const std::string& html, const std::vector<const Attachment*>& images) {
    if (images.empty()) {
      BodyEntity(text, html);
      return;
    }
    std::string b = generateBoundary(opts_);
    Header(out_, "Content-Type: multipart/related; type=\"multipart/alternative\"; boundary=\"" + b + "\"");
    out_ += "\r\n";
    out_ += "--" + b + "\r\n";
    BodyEntity(text, html);
    EnsureCRLF(out_);
    for (const Attachment* a : images) {
      out_ += "--" + b + "\r\n";
      AttachmentPart(*a, "inline");
    }
    out_ += "--" + b + "--\r\n";
  }

  void BodyEntity(const std::string& text, const std::string& html) {
    bool calendar = env_.Calendar && !env_.Calendar->Content.empty();
    if (calendar || !html.empty()) {
      std::string b = generateBoundary(opts_);
      Header(out_, "Content-Type: multipart/alternative; boundary=\"" + b + "\"");
      out_ += "\r\n";
      TextPart(b, "text/plain; charset=utf-8", text);
      if (!html.empty()) TextPart(b, "text/html; charset=utf-8", html);
      if (calendar) CalendarPartOf(b, *env_.Calendar);
      out_ += "--" + b + "--\r\n";
      return;
    }
    out_ += "Content-Type: text/plain; charset=utf-8\r\n";
    if (needsQuotedPrintable(text)) {
      out_ += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
      quotedPrintableEncode(out_, text);
    } else {
      out_ += "Content-Transfer-Encoding: 7bit\r\n\r\n";
      out_ += text;
    }
  }

  void TextPart(const std::string& boundary, std::string_view type, const std::string& body) {
    out_ += "--" + boundary + "\r\n";
    out_ += "Content-Type: ";
    out_ += type;
    out_ += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    quotedPrintableEncode(out_, body);
    EnsureCRLF(out_);
  }

  void CalendarPartOf(const std::string& boundary, const CalendarPart& cal) {
    std::string method = ToUpperASCII(TrimSpace(headerSafe(cal.Method)));
    std::string type = "text/calendar; charset=\"UTF-8\"";
    if (!method.empty()) type += "; method=" + method;
    out_ += "--" + boundary + "\r\n";
    Header(out_, "Content-Type: " + type);
    if (!HasHighByte(cal.Content) && !hasLongLine(cal.Content, 998)) {
      out_ += "Content-Transfer-Encoding: 7bit\r\n\r\n";
      out_ += normaliseEOL(cal.Content);
      if (cal.Content.back() == '\n') out_ += "\r\n";
    } else {
      out_ += "Content-Transfer-Encoding: base64\r\n\r\n";
      base64Wrap(out_, cal.Content);
    }
    EnsureCRLF(out_);
  }

  void AttachmentPart(const Attachment& a, std::string_view disposition) {
    std::string type = attachmentType(a.MIMEType);
    std::string raw_name(TrimSpace(headerSafe(a.Filename)));
    if (raw_name.empty()) raw_name = "attachment";
    std::string name = quoteParam(encodeHeader(raw_name));
    std::string type_line = "Content-Type: " + type + "; name=\"" + name + "\"";
    std::string disposition_line = "Content-Disposition: " + std::string(disposition) + "; filename=\"" + name + "\"";
    // A quoted name is one token: one too long for its line goes in
    // parameter continuations, which readers put back together.
    if (type_line.size() > kMaxHeaderLine || disposition_line.size() > kMaxHeaderLine) {
      type_line = "Content-Type: " + type + ContinuedParam("name", raw_name);
      disposition_line = "Content-Disposition: " + std::string(disposition) + ContinuedParam("filename", raw_name);
      out_ += type_line + "\r\n";
    } else {
      Header(out_, type_line);
    }
    out_ += "Content-Transfer-Encoding: base64\r\n";
    if (std::string cid = headerSafe(mailheader::StripAngles(a.ContentID)); !cid.empty()) {
      Header(out_, "Content-ID: <" + cid + ">");
    }
    if (disposition_line.find('\n') != std::string::npos) {
      out_ += disposition_line + "\r\n";
    } else {
      Header(out_, disposition_line);
    }
    out_ += "\r\n";
    base64Wrap(out_, a.Content);
    EnsureCRLF(out_);
  }

  static std::string ToUpperASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }

  const Envelope& env_;
  const BuildOptions& opts_;
  std::string& out_;
};

}  // namespace

std::string headerSafe(std::string_view s) {
  if (s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\0') continue;
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      c = ' ';
    }
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return std::string(TrimSpace(out));
}

bool isInline(const Attachment& a) { return a.Inline && !headerSafe(mailheader::StripAngles(a.ContentID)).empty(); }

Result<BuiltMessage> BuildMessage(const Envelope& env, const BuildOptions& opts) {
  if (env.From.empty()) return Fail(ErrEmptyFrom);
  if (env.To.empty() && env.Cc.empty()) return Fail(ErrNoRecipients);

  std::string id = NormalizeMessageID(env.MessageID);
  if (id.empty() || id.size() > kMaxMessageID) id = generateMessageID(opts, headerSafe(env.From));

  std::string out;
  size_t body_guess = env.TextBody.size() + env.HTMLBody.size();
  for (const Attachment& a : env.Attachments) body_guess += a.Content.size() / 57 * 78 + 512;
  out.reserve(body_guess * 11 / 10 + 4096);

  Header(out, "From: " + FormatMailbox(headerSafe(env.FromName), headerSafe(env.From)));
  if (std::string to = joinAddresses(env.To); !to.empty()) Header(out, "To: " + to);
  if (std::string cc = joinAddresses(env.Cc); !cc.empty()) Header(out, "Cc: " + cc);
  std::string subject = headerSafe(env.Subject);
  std::string subject_line = "Subject: " + encodeHeader(subject);
  // An ASCII subject with a word too long to fold is carried in encoded
  // words, which can be split anywhere without changing the text.
  if (!FoldsCleanly(subject_line, /*structured=*/false)) subject_line = "Subject: " + EncodeWords(subject, 'q');
  TextHeader(out, subject_line);
  Header(out, "Date: " + FormatDate(opts));
  Header(out, "Message-ID: <" + id + ">");
  if (std::string irt = headerSafe(mailheader::StripAngles(env.InReplyTo)); !irt.empty() && irt.size() <= kMaxMessageID) {
    Header(out, "In-Reply-To: <" + irt + ">");
  }
  if (std::string refs = joinReferences(env.References); !refs.empty()) Header(out, "References: " + refs);
  out += "MIME-Version: 1.0\r\n";

  Writer(env, opts, out).Message();
  return BuiltMessage{std::move(out), std::move(id)};
}

std::string NormalizeMessageID(std::string_view id) {
  // Blanks inside the brackets are no part of an id; keeping them would let
  // "< a@b >" and "<a@b>" pass as two messages.
  return std::string(TrimSpace(headerSafe(mailheader::StripAngles(id, mailheader::Brackets::kOnePairTrimmed))));
}

}  // namespace kestiva::smtp
