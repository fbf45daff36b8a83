/*
 * Turns the parser's argument trees into Envelope and BodyStructure records, and rewrites mail
 * dates as RFC 3339 text. The tree helpers check shape by position and return false on a mismatch,
 * possibly with their output half filled; the parse functions then return an error and drop the
 * record, so no partial one gets out. Both date functions split the text with Fields, fill a
 * DateParts through the small number, clock and zone parsers, and format it only after Valid has
 * passed.
 */
#include "core/imap/envelope.h"

#include <chrono>
#include <cstdio>

#include "core/base/text.h"

namespace kestiva::imap {
namespace {

const Error kBadEnvelope = Error::New("imap: malformed ENVELOPE");
const Error kBadBodyStructure = Error::New("imap: malformed BODYSTRUCTURE");

// The text of an nstring; false when the argument is a list.
bool NString(const Arg& a, std::string* out) {
  if (a.type == ArgType::kList) return false;
  *out = a.value;
  return true;
}

// NIL leaves the vector empty and counts as success. Every entry must be a list of exactly four
// strings, in the order name, adl, mailbox, host; a single bad entry fails the whole list.
bool AddressList(const Arg& a, std::vector<Address>* out) {
  if (a.type == ArgType::kNil) return true;
  if (a.type != ArgType::kList) return false;
  for (const Arg& item : a.list) {
    if (item.type != ArgType::kList || item.list.size() != 4) return false;
    Address addr;
    if (!NString(item.list[0], &addr.name) || !NString(item.list[1], &addr.adl) ||
        !NString(item.list[2], &addr.mailbox) || !NString(item.list[3], &addr.host)) {
      return false;
    }
    out->push_back(std::move(addr));
  }
  return true;
}

// Reads a flat list of alternating names and values: ("CHARSET" "UTF-8") becomes the pair charset,
// UTF-8. The even-count check is what makes reading element i + 1 valid. Values keep their case,
// and repeated names are all kept in order.
bool ParamList(const Arg& a, Params* out) {
  if (a.type == ArgType::kNil) return true;
  if (a.type != ArgType::kList || a.list.size() % 2 != 0) return false;
  for (size_t i = 0; i < a.list.size(); i += 2) {
    if (!a.list[i].IsText() || a.list[i + 1].type == ArgType::kList) return false;
    out->emplace_back(ToLowerASCII(a.list[i].value), a.list[i + 1].value);
  }
  return true;
}

// Expects a list such as ("attachment" ("filename" "a.txt")), where the parameter list may be left
// out. NIL is accepted and leaves both disposition fields empty.
bool Disposition(const Arg& a, BodyStructure* b) {
  if (a.type == ArgType::kNil) return true;
  if (a.type != ArgType::kList || a.list.empty() || !a.list[0].IsText()) return false;
  b->disposition = a.list[0].value;
  if (a.list.size() > 1 && !ParamList(a.list[1], &b->disposition_params)) return false;
  return true;
}

// Deepest part of a structure that is read; Dovecot describes messages
// nested a hundred levels deep and more.
constexpr int kMaxBodyDepth = 50;

Result<BodyStructure> ParseBody(const Arg& arg, int depth) {
  BodyStructure b;
  // Must come before the empty-list check below, since a truncated list without items would
  // otherwise fail the whole structure. The root has depth 0, so lists at depth 50 are still read
  // and those at 51 are replaced.
  if (arg.type == ArgType::kList && (arg.truncated || depth > kMaxBodyDepth)) {
    // Too deep to read: the subtree stands as an empty container, so the
    // message keeps the parts above it and loses only what lies below.
    b.type = "multipart";
    b.subtype = "mixed";
    return b;
  }
  if (arg.type != ArgType::kList || arg.list.empty()) return Fail(kBadBodyStructure);
  const auto& l = arg.list;
  // A multipart starts with its children, each a list, while a single part starts with its type as
  // text; the first element therefore decides the form.
  if (l[0].type == ArgType::kList) {
    b.type = "multipart";
    size_t i = 0;
    for (; i < l.size() && l[i].type == ArgType::kList; i++) {
      auto child = ParseBody(l[i], depth + 1);
      if (!child) return child;
      b.children.push_back(std::move(*child));
    }
    // The first element that is not a list ends the children and must be the subtype. A list made
    // up of children alone is rejected.
    if (i >= l.size() || !l[i].IsText()) return Fail(kBadBodyStructure);
    b.subtype = ToLowerASCII(l[i].value);
    i++;
    // Extension data: parameters, disposition, language, location.
    if (i < l.size() && !ParamList(l[i], &b.params)) return Fail(kBadBodyStructure);
    // May step past the end when the extension data is absent; the bounds check that follows each
    // step makes that harmless.
    i++;
    if (i < l.size() && !Disposition(l[i], &b)) return Fail(kBadBodyStructure);
    return b;
  }
  // The seven fields common to single parts are type, subtype, parameters, id, description,
  // encoding and size, at indexes 0 to 6.
  if (l.size() < 7 || !l[0].IsText() || !l[1].IsText()) return Fail(kBadBodyStructure);
  b.type = ToLowerASCII(l[0].value);
  b.subtype = ToLowerASCII(l[1].value);
  if (!ParamList(l[2], &b.params) || !NString(l[3], &b.id) || !NString(l[4], &b.description) ||
      !NString(l[5], &b.encoding) || l[6].type != ArgType::kAtom) {
    return Fail(kBadBodyStructure);
  }
  uint64_t size = 0;
  if (!ParseNumber(l[6].value, &size)) return Fail(kBadBodyStructure);
  b.size = static_cast<int64_t>(size);
  // Index of the md5 field, which moves with the type: 7 for most parts, 8 for text because of its
  // line count, and 10 for an embedded message. Disposition sits one further on, at 8, 9 or 11.
  size_t i = 7;
  if (b.type == "message" && (b.subtype == "rfc822" || b.subtype == "global")) {
    // envelope, body, lines: present but not descended into.
    if (l.size() < 10 || l[7].type != ArgType::kList || l[8].type != ArgType::kList) {
      return Fail(kBadBodyStructure);
    }
    i = 10;
  } else if (b.type == "text") {
    if (l.size() < 8) return Fail(kBadBodyStructure);
    i = 8;
  }
  // Extension data: md5, disposition, language, location.
  i++;
  if (i < l.size() && !Disposition(l[i], &b)) return Fail(kBadBodyStructure);
  return b;
}

// Only the argument is lowered here, so this relies on ParamList having stored lower-case names.
// The first match wins, and an absent parameter looks the same as an empty one.
std::string FindParam(const Params& ps, std::string_view name) {
  std::string n = ToLowerASCII(name);
  for (const auto& [k, v] : ps) {
    if (k == n) return v;
  }
  return "";
}

// Compares only the first three letters, so "July" gives 7 just as "Jul" does. Returns 0 for an
// unknown name, which Valid later rejects and which DateHeaderToRFC3339 uses to spot a weekday.
int MonthIndex(std::string_view m) {
  static const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string lm = ToLowerASCII(m.substr(0, 3));
  for (int i = 0; i < 12; i++) {
    if (lm == kMonths[i]) return i + 1;
  }
  return 0;
}

// The sign is split off first so that division and remainder work on a positive number: -420 gives
// "-07:00".
std::string FormatOffset(int minutes) {
  if (minutes == 0) return "Z";
  char buf[24];  // room for any int, though real offsets stay within ±99:59
  int a = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

bool ParseZone(std::string_view z, int* minutes) {
  if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
    for (size_t i = 1; i < 5; i++) {
      if (z[i] < '0' || z[i] > '9') return false;
    }
    // Converts the four digits to minutes in one step: "+0530" gives 0 + 300 + 30 + 0 = 330.
    int v = (z[1] - '0') * 600 + (z[2] - '0') * 60 + (z[3] - '0') * 10 + (z[4] - '0');
    *minutes = z[0] == '-' ? -v : v;
    return true;
  }
  static const std::pair<const char*, int> kZones[] = {
      {"ut", 0},       {"utc", 0},      {"gmt", 0},      {"z", 0},        {"est", -300}, {"edt", -240},
      {"cst", -360},   {"cdt", -300},   {"mst", -420},   {"mdt", -360},   {"pst", -480}, {"pdt", -420},
  };
  std::string lz = ToLowerASCII(z);
  for (const auto& [name, off] : kZones) {
    if (lz == name) {
      *minutes = off;
      return true;
    }
  }
  return false;
}

// The returned views point into the caller's text, which must outlive them. Runs of blanks count
// as one separator, so no field is empty.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '\n') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The upper limit keeps the value well inside int; calendar and clock ranges are left to
// DateParts::Valid.
bool ParseInt(std::string_view s, int* out) {
  uint32_t v = 0;
  if (!ParseNumber32(s, &v) || v > 100000) return false;
  *out = static_cast<int>(v);
  return true;
}

// The offset is in minutes east of UTC. Second 60 is allowed for leap seconds, and month 0, the
// result of an unknown month name, is invalid.
struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
  bool Valid() const {
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second <= 60;
  }
};

// Seconds are optional: "10:52" leaves them at their default of 0.
bool ParseClock(std::string_view t, DateParts* d) {
  size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = t.find(':', c1 + 1);
  if (!ParseInt(t.substr(0, c1), &d->hour)) return false;
  if (c2 == std::string_view::npos) return ParseInt(t.substr(c1 + 1), &d->minute);
  return ParseInt(t.substr(c1 + 1, c2 - c1 - 1), &d->minute) && ParseInt(t.substr(c2 + 1), &d->second);
}

// Prints the fields as they stand without shifting the time, so the clock values must already be
// local to the offset.
std::string FormatParts(const DateParts& d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.minute,
                d.second);
  return buf + FormatOffset(d.offset);
}

}  // namespace

std::string BodyStructure::Param(std::string_view name) const { return FindParam(params, name); }
std::string BodyStructure::DispositionParam(std::string_view name) const {
  return FindParam(disposition_params, name);
}

Result<Envelope> ParseEnvelope(const Arg& arg) {
  if (arg.type != ArgType::kList || arg.list.size() < 10) return Fail(kBadEnvelope);
  const auto& l = arg.list;
  Envelope e;
  if (!NString(l[0], &e.date) || !NString(l[1], &e.subject) || !AddressList(l[2], &e.from) ||
      !AddressList(l[3], &e.sender) || !AddressList(l[4], &e.reply_to) || !AddressList(l[5], &e.to) ||
      !AddressList(l[6], &e.cc) || !AddressList(l[7], &e.bcc) || !NString(l[8], &e.in_reply_to) ||
      !NString(l[9], &e.message_id)) {
    return Fail(kBadEnvelope);
  }
  return e;
}

Result<BodyStructure> ParseBodyStructure(const Arg& arg) { return ParseBody(arg, 0); }

std::optional<std::string> DateHeaderToRFC3339(std::string_view text) {
  // Drop a trailing comment such as "(PDT)".
  size_t paren = text.find('(');
  if (paren != std::string_view::npos) text = text.substr(0, paren);
  auto f = Fields(text);
  size_t i = 0;
  // Skips a leading word that ends in a comma or is no month name, so both "Tue," and "Tue" are
  // passed over. The digit test keeps a bare day number such as "1", which is no month name
  // either.
  if (i < f.size() && !f[i].empty() && (f[i].back() == ',' || MonthIndex(f[i]) == 0) &&
      !(f[i][0] >= '0' && f[i][0] <= '9')) {
    i++;  // day of week
  }
  if (f.size() < i + 4) return std::nullopt;
  DateParts d;
  if (!ParseInt(f[i], &d.day)) return std::nullopt;
  d.month = MonthIndex(f[i + 1]);
  if (!ParseInt(f[i + 2], &d.year)) return std::nullopt;
  // Goes by the length of the text, not its value: "03" becomes 2003 and "97" becomes 1997, with
  // 50 as the first year placed in the 1900s.
  if (f[i + 2].size() == 2) d.year += d.year < 50 ? 2000 : 1900;
  if (!ParseClock(f[i + 3], &d)) return std::nullopt;
  // A date without a zone keeps offset 0 and is printed with Z, but a zone that is present and
  // unknown rejects the date.
  if (f.size() > i + 4 && !ParseZone(f[i + 4], &d.offset)) return std::nullopt;
  if (!d.Valid()) return std::nullopt;
  return FormatParts(d);
}

std::optional<std::string> InternalDateToRFC3339(std::string_view text) {
  auto f = Fields(text);
  if (f.size() != 3) return std::nullopt;
  std::string_view date = f[0];
  // Looks for the first and last dash; if they are the same one, the date lacks a part.
  size_t d1 = date.find('-'), d2 = date.rfind('-');
  if (d1 == std::string_view::npos || d1 == d2) return std::nullopt;
  DateParts d;
  if (!ParseInt(date.substr(0, d1), &d.day)) return std::nullopt;
  d.month = MonthIndex(date.substr(d1 + 1, d2 - d1 - 1));
  if (!ParseInt(date.substr(d2 + 1), &d.year)) return std::nullopt;
  if (!ParseClock(f[1], &d) || !ParseZone(f[2], &d.offset) || !d.Valid()) return std::nullopt;
  using namespace std::chrono;
  sys_days days = year_month_day(year(d.year), month(static_cast<unsigned>(d.month)),
                                 day(static_cast<unsigned>(d.day)));
  // Subtracting the offset gives UTC: 02:44:25 at -0700 is 02:44:25 plus 420 minutes, or 09:44:25.
  // The sum may cross midnight, so the date is taken apart again from the result.
  sys_seconds t = days + hours(d.hour) + minutes(d.minute) + seconds(d.second) - minutes(d.offset);
  // Rounds down rather than toward zero, so the time of day stays non-negative before 1970 too.
  // The full name is needed because the local variable days hides the duration type.
  auto dp = floor<std::chrono::days>(t);
  year_month_day ymd(dp);
  hh_mm_ss hms(t - dp);
  // Its offset stays 0, which makes FormatParts end the text in Z.
  DateParts u;
  u.year = static_cast<int>(ymd.year());
  u.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  u.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  u.hour = static_cast<int>(hms.hours().count());
  u.minute = static_cast<int>(hms.minutes().count());
  u.second = static_cast<int>(hms.seconds().count());
  return FormatParts(u);
}

}  // namespace kestiva::imap
