#include "core/services/actionbox/rules.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "core/base/text.h"
#include "core/services/actionbox/internal.h"
#include "core/base/unicode_text.h"
#include "core/services/patterns/patterns.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/profile.h"
#include "core/services/tabs/resolve/security.h"

namespace kestiva::services::actionbox {

namespace pt = services::patterns;
using senders::decodeAddrList;
using senders::normalizeAddr;
using senders::parseActionTime;
using senders::quoteReason;

namespace {

const std::vector<std::string> kQuestionWords = {
    "what", "when", "where", "which", "who",  "whom", "whose", "why",  "how",  "can",
    "could", "would", "will", "shall", "should", "may", "might", "do",  "does", "did",
    "is",   "are",  "was",  "were", "have", "has",  "had",  "any"};

const std::vector<std::string> kRequestAnchors = {
    "please",         "can you",        "could you",       "would you",       "will you",
    "can u",          "any chance",     "let me know",     "let us know",     "get back to",
    "come back to",   "revert to",      "need you",        "need your",       "require you",
    "require your",   "await",          "waiting on your", "waiting for your", "action required",
    "response required", "reply required", "rsvp",          "your reply",      "your response",
    "your approval",  "your confirmation", "your sign",     "your signature",  "your input",
    "your thoughts",  "your feedback",  "are you able",    "were you able"};

const std::vector<std::string> kPromisePhrases = {
    "i'll",          "i will",         "we'll",          "we will",          "i shall",        "i am going to",
    "i'm going to",  "we are going to", "we're going to", "let me",          "i can send",     "i can get",
    "i'll get",      "i'll send",      "will send",      "will get you",     "will follow up", "will circle back",
    "will have",     "will put together", "i plan to",   "i intend to"};

const std::vector<std::string> kBillAnchors = {"due",     "invoice",     "bill",       "payment", "balance",
                                               "statement", "premium",   "rent",       "installment",
                                               "instalment", "autopay",  "auto pay",   "remittance",
                                               "overdue", "pay "};

const std::vector<std::string> kExpiryAnchors = {"expir",    "renew",  "lapse",           "valid until",
                                                 "term ends", "ends on", "will be charged", "trial",
                                                 "licen",    "cancel before"};

const std::vector<std::string> kTravelAnchors = {
    "flight",   "airline",  "boarding",  "depart",   "arriv",      "terminal", "gate",
    "check-in", "check in", "checkin",   "checkout", "check-out",  "itinerar", "hotel",
    "reservation", "train", "rail",      "eurostar", "ferry",      "cruise",   "car hire",
    "rental car", "baggage", "layover",  "trip to",  "seat assignment"};

const std::vector<std::string> kCalendarSubjects = {
    "invitation:",          "invitation with note:",      "updated invitation:",        "updated invitation with note:",
    "accepted:",            "tentatively accepted:",      "tentative:",                 "declined:",
    "canceled:",            "cancelled:",                 "canceled event:",            "cancelled event:",
    "canceled event with note:", "cancelled event with note:", "appointment booked:", "appointment canceled:",
    "appointment cancelled:", "appointment rescheduled:", "proposed new time:",         "new time proposed:"};

const std::vector<std::string> kCalendarNotes = {
    "updated invitation:",   "updated invitation with note:", "updated event:",           "accepted:",
    "tentatively accepted:", "tentative:",                    "declined:",                "canceled:",
    "cancelled:",            "canceled event:",               "cancelled event:",         "canceled event with note:",
    "cancelled event with note:", "appointment canceled:",   "appointment cancelled:",   "appointment rescheduled:",
    "proposed new time:",    "new time proposed:"};

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string TrimQuotesAndBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  auto strip = [](char c) { return c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (b < e && strip(s[b])) ++b;
  while (e > b && strip(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// The blank-separated words of a text.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view w : UnicodeFields(s)) out.emplace_back(w);
  return out;
}

std::string JoinWords(std::string_view s) {
  std::string out;
  for (const std::string& w : Words(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Cut at `max` bytes on a character boundary, trimmed, with an ellipsis.
std::string Ellipsize(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return Trimmed(CutUTF8(s, max)) + "\xE2\x80\xA6";
}

bool IsLetter(char32_t r) { return u_isalpha(static_cast<UChar32>(r)); }

// Strips characters that fail `keep` from both ends (by code point).
std::string TrimRunes(std::string_view s, bool (*keep)(char32_t)) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 1;
    char32_t r = DecodeRune(s, b, &len);
    if (keep(r)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 1;
    char32_t r = DecodeRune(s, start, &len);
    if (keep(r)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len ? len : 1;
    ++n;
  }
  return n;
}

dates::ZonedTime Zoned(TimePoint t) { return dates::ZonedTime{t, tz::Zone::UTC()}; }

std::string SubjectForPrefixes(std::string_view subject) {
  return ToLowerUnicode(pt::StripCalendarSubjectPrefixes(TrimSpace(subject)));
}

bool HasPrefix(std::string_view subject, const std::vector<std::string>& prefixes) {
  std::string s = SubjectForPrefixes(subject);
  for (const std::string& p : prefixes) {
    if (StartsWith(s, p)) return true;
  }
  return false;
}

}  // namespace

// ---- Addresses and names.

ReplyEnvelope replyEnvelopeOf(const OwnSet& own, const db::EmailDB& e) {
  ReplyEnvelope env;
  auto to = decodeAddrList(e.ToAddrs);
  auto cc = decodeAddrList(e.CcAddrs);
  env.known = to.has_value() || cc.has_value();
  const std::string sender = normalizeAddr(e.SenderEmail);
  std::set<std::string> counted;
  auto tally = [&](const std::optional<std::vector<std::string>>& list, bool* user, int* others) {
    if (!list) return;
    for (const std::string& entry : *list) {
      std::string addr = normalizeAddr(entry);
      if (addr.empty()) continue;
      if (own.count(addr)) {
        *user = true;
        std::string name = senders::addrDisplayName(entry);
        if (!name.empty()) env.names.push_back(name);
      } else if (addr != sender && counted.insert(addr).second) {
        ++*others;
      }
    }
  };
  tally(to, &env.userInTo, &env.othersInTo);
  tally(cc, &env.userInCc, &env.othersInCc);
  return env;
}

std::string firstOtherRecipient(const OwnSet& own, const db::EmailDB& e) {
  auto to = decodeAddrList(e.ToAddrs);
  if (!to) return "";
  for (const std::string& entry : *to) {
    std::string addr = normalizeAddr(entry);
    if (!addr.empty() && !own.count(addr)) return addr;
  }
  return "";
}

std::vector<std::string> userNameCandidates(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const auto& list : lists) {
    for (const std::string& raw : list) {
      std::string name = TrimQuotesAndBlanks(raw);
      if (name.empty() || name.find('@') != std::string::npos) continue;
      if (size_t comma = name.find(','); comma != std::string::npos) name = Trimmed(name.substr(comma + 1));
      auto words = Words(name);
      if (words.empty()) continue;
      std::string first = ToLowerUnicode(TrimRunes(words[0], &IsLetter));
      if (RuneCount(first) < 2) continue;
      if (std::find(out.begin(), out.end(), first) == out.end()) out.push_back(first);
    }
  }
  return out;
}

bool isWordRune(char32_t r) {
  return r == U'_' || u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}

bool mentionsUserName(std::string_view subject, std::string_view preview, const std::vector<std::string>& names) {
  std::string hay = ToLowerUnicode(dates::MaskForProse(std::string(subject) + "\n" + std::string(preview)));
  for (const std::string& name : names) {
    if (name.empty()) continue;
    for (size_t at = hay.find(name); at != std::string::npos; at = hay.find(name, at + 1)) {
      bool before_ok = true, after_ok = true;
      if (at > 0) {
        size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(hay[start]) & 0xC0) == 0x80) --start;
        size_t len = 1;
        before_ok = !isWordRune(DecodeRune(hay, start, &len));
      }
      size_t end = at + name.size();
      if (end < hay.size()) {
        size_t len = 1;
        after_ok = !isWordRune(DecodeRune(hay, end, &len));
      }
      if (before_ok && after_ok) return true;
    }
  }
  return false;
}

bool isHumanSender(const db::EmailDB& e) {
  return !tabs::isBulkMail(e) && !senders::looksNoReply(e.SenderEmail);
}

// ---- Questions and requests.

std::vector<std::string> askClauses(std::string_view raw) {
  std::string text = pt::Repair(raw);
  std::vector<std::string> out;
  auto push = [&](std::string_view piece, bool question) {
    std::string c = Trimmed(piece);
    if (question) c = Trimmed(c + "?");
    if (!c.empty()) out.push_back(c);
  };
  re2::StringPiece input(text);
  size_t prev = 0;
  re2::StringPiece m;
  while (pt::T().askClauseSplit->Match(text, prev, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = m.data() - text.data();
    size_t end = start + m.size();
    push(std::string_view(text).substr(prev, start - prev), m.size() > 0 && m[0] == '?');
    if (end == prev && m.empty()) break;
    prev = end;
  }
  push(std::string_view(text).substr(prev), false);
  return out;
}

std::optional<std::string> askQualifies(std::string_view clause) {
  std::string t = Trimmed(clause);
  std::string test = t;
  while (!test.empty() && (test.back() == '?' || test.back() == '!' || test.back() == '.' || test.back() == ' ' ||
                           test.back() == '\t' || test.back() == '\n' || test.back() == '\r')) {
    test.pop_back();
  }
  auto words = Words(test);
  if (words.size() < 3) return std::nullopt;
  if (RE2::PartialMatch(ToLowerUnicode(test), *pt::T().askSmallTalk)) return std::nullopt;
  std::string first = words[0];
  for (const char* strip : {"\"", "'", "\xE2\x80\x9C", "\xE2\x80\x98", "(", ","}) {
    std::string_view s(strip);
    bool changed = true;
    while (changed) {
      changed = false;
      if (first.size() >= s.size() && first.compare(0, s.size(), s) == 0) {
        first.erase(0, s.size());
        changed = true;
      }
      if (first.size() >= s.size() && first.compare(first.size() - s.size(), s.size(), s) == 0) {
        first.erase(first.size() - s.size());
        changed = true;
      }
    }
  }
  first = ToLowerUnicode(first);
  bool question_word = std::find(kQuestionWords.begin(), kQuestionWords.end(), first) != kQuestionWords.end();
  if (!question_word && !RE2::PartialMatch(test, *pt::T().askYouWords)) return std::nullopt;
  return askQuote(t);
}

std::string askQuote(std::string_view text) { return Ellipsize(JoinWords(text), 64); }

std::optional<AskFound> askDetected(std::string_view subject_in, std::string_view preview_in) {
  std::string subject = Trimmed(pt::Repair(subject_in));
  if (!subject.empty() && subject.back() == '?') {
    if (auto q = askQualifies(subject)) return AskFound{*q, "question"};
  }
  std::string preview = pt::Repair(preview_in);
  const bool has_mark = preview.find('?') != std::string::npos;
  if (!has_mark && !gateAnchored(ToLowerASCII(preview), kRequestAnchors)) return std::nullopt;
  std::string masked = dates::MaskForProse(preview);
  if (has_mark) {
    for (const std::string& clause : askClauses(masked)) {
      if (clause.empty() || clause.back() != '?') continue;
      if (auto q = askQualifies(clause)) return AskFound{*q, "question"};
    }
  }
  if (auto r = pt::askDetected(masked)) return AskFound{askQuote(*r), "request"};
  return std::nullopt;
}

// ---- Subjects and attachments.

bool isOTPSubject(std::string_view subject) {
  return !TrimSpace(subject).empty() && pt::isOTPSubject(TrimSpace(subject));
}

std::optional<std::string> invitationSubject(std::string_view subject) {
  std::string s = pt::Repair(subject);
  if (!RE2::PartialMatch(s, *pt::T().invitationSubject)) return std::nullopt;
  auto m = pt::FindFirst(*pt::T().invitationClock, s);
  if (!m) return std::nullopt;
  return ToLowerASCII(TrimSpace(*m));
}

std::vector<db::AttachmentInfo> calendarParts(const db::EmailDB& e) {
  std::vector<db::AttachmentInfo> out;
  if (!e.AttachmentMetadata) return out;
  std::string meta = Trimmed(*e.AttachmentMetadata);
  if (meta.empty() || meta == "null") return out;
  for (const db::AttachmentInfo& a : db::DecodeAttachmentMetadata(meta)) {
    std::string name = ToLowerASCII(TrimSpace(a.Filename));
    if (ToLowerASCII(a.MimeType).find("text/calendar") != std::string::npos ||
        (name.size() >= 4 && name.compare(name.size() - 4, 4, ".ics") == 0)) {
      out.push_back(a);
    }
  }
  return out;
}

// ---- Dated rules.

bool gateAnchored(std::string_view lower, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::pair<size_t, size_t> promiseSentenceAround(std::string_view text, size_t pos) {
  auto stop = [](char c) { return c == '.' || c == '!' || c == '?' || c == '\n' || c == '\r' || c == ';'; };
  size_t start = 0;
  for (size_t i = std::min(pos, text.size()); i > 0; --i) {
    if (stop(text[i - 1])) {
      start = i;
      break;
    }
  }
  size_t end = text.size();
  for (size_t i = pos; i < text.size(); ++i) {
    if (stop(text[i])) {
      end = i;
      break;
    }
  }
  return {start, end};
}

std::optional<DatedFound> promisePhrase(std::string_view text_in, actionBudget* budget, TimePoint msg_time,
                                        TimePoint now) {
  std::string text = pt::Repair(text_in);
  // ASCII lower-casing keeps every byte offset of the text.
  std::string lower = ToLowerASCII(text);
  if (lower.empty()) return std::nullopt;
  if (budget && !budget->wants("promised")) return std::nullopt;
  std::vector<size_t> positions;
  for (const std::string& p : kPromisePhrases) {
    size_t at = lower.find(p);
    if (at != std::string::npos) positions.push_back(at);
  }
  if (positions.empty()) return std::nullopt;
  if (budget && !budget->spend()) return std::nullopt;
  dates::DateFindOptions opts;
  opts.Now = Zoned(msg_time);
  for (const dates::DateHit& hit : dates::FindDates(text, opts)) {
    if (hit.When.At < now - std::chrono::hours(24)) continue;
    for (size_t pos : positions) {
      auto [s, e] = promiseSentenceAround(text, pos);
      if (static_cast<size_t>(hit.Start) < s || static_cast<size_t>(hit.Start) >= e) continue;
      std::string longest;
      for (const std::string& p : kPromisePhrases) {
        if (lower.compare(pos, p.size(), p) == 0 && p.size() > longest.size()) longest = p;
      }
      return DatedFound{longest, hit};
    }
  }
  return std::nullopt;
}

std::pair<TimePoint, TimePoint> datedAskWindow(TimePoint now) {
  auto day = std::chrono::floor<std::chrono::days>(now);
  return {TimePoint(day), now + std::chrono::days(60)};
}

namespace {

std::optional<dates::DateHit> FirstInWindow(const std::vector<dates::DateHit>& hits, TimePoint now) {
  auto [from, to] = datedAskWindow(now);
  for (const dates::DateHit& h : hits) {
    if (h.When.At >= from && h.When.At <= to) return h;
  }
  return std::nullopt;
}

}  // namespace

std::optional<dates::DateHit> datedAskDeadline(std::string_view text, actionBudget* budget, TimePoint msg_time,
                                               TimePoint now) {
  if (budget && !budget->spend()) return std::nullopt;
  dates::DateFindOptions opts;
  opts.Now = Zoned(msg_time);
  opts.DeadlinesOnly = true;
  return FirstInWindow(dates::FindDates(text, opts), now);
}

std::optional<DatedFound> billAsk(std::string_view text_in, std::string_view lower, actionBudget* budget,
                                  TimePoint msg_time, TimePoint now) {
  if (budget && !budget->wants("bill")) return std::nullopt;
  if (!gateAnchored(lower, kBillAnchors)) return std::nullopt;
  std::string text = pt::Repair(text_in);
  if (!RE2::PartialMatch(text, *pt::T().billWords) || RE2::PartialMatch(text, *pt::T().billPaid)) return std::nullopt;
  auto amount = pt::FindFirst(*pt::T().billAmount, text);
  if (!amount || TrimSpace(*amount).empty()) return std::nullopt;
  auto hit = datedAskDeadline(text, budget, msg_time, now);
  if (!hit) return std::nullopt;
  return DatedFound{Trimmed(*amount), *hit};
}

std::optional<DatedFound> expiringAsk(std::string_view text_in, std::string_view lower, actionBudget* budget,
                                      TimePoint msg_time, TimePoint now) {
  if (budget && !budget->wants("expiring")) return std::nullopt;
  if (!gateAnchored(lower, kExpiryAnchors)) return std::nullopt;
  std::string text = pt::Repair(text_in);
  auto thing = pt::FindFirst(*pt::T().expiring, text);
  if (!thing) return std::nullopt;
  auto hit = datedAskDeadline(text, budget, msg_time, now);
  if (!hit) return std::nullopt;
  return DatedFound{ToLowerUnicode(TrimSpace(*thing)), *hit};
}

std::optional<DatedFound> travelAsk(std::string_view text_in, std::string_view lower, actionBudget* budget,
                                    TimePoint msg_time, TimePoint now) {
  if (budget && !budget->wants("travel")) return std::nullopt;
  if (!gateAnchored(lower, kTravelAnchors)) return std::nullopt;
  std::string text = pt::Repair(text_in);
  if (!RE2::PartialMatch(text, *pt::T().travelWords)) return std::nullopt;
  std::string code;
  re2::StringPiece input(text);
  std::string g1, g2;
  for (int i = 0; i < 4 && RE2::FindAndConsume(&input, *pt::T().travelBookingRef, &g1, &g2); ++i) {
    std::string c = Trimmed(g2);
    bool digit = std::any_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    bool letter = std::any_of(c.begin(), c.end(), [](char ch) { return (ch | 0x20) >= 'a' && (ch | 0x20) <= 'z'; });
    if (digit && (letter || c.size() >= 6)) {
      code = c;
      break;
    }
  }
  if (code.empty()) return std::nullopt;
  if (budget && !budget->spend()) return std::nullopt;
  dates::DateFindOptions opts;
  opts.Now = Zoned(msg_time);
  auto hit = FirstInWindow(dates::FindDates(text, opts), now);
  if (!hit) return std::nullopt;
  return DatedFound{code, *hit};
}

// ---- Times and labels.

std::string humanizeSilence(Duration d) {
  int64_t days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  if (days >= 7) return std::to_string(days / 7) + "w";
  return std::to_string(std::max<int64_t>(days, 1)) + "d";
}

std::string humanizeWait(Duration d) {
  if (d >= std::chrono::hours(24)) return humanizeSilence(d);
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes >= 60) return std::to_string(minutes / 60) + "h";
  return std::to_string(std::max<int64_t>(minutes, 1)) + "m";
}

std::string humanizeMinutes(Duration d) {
  int64_t m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  return m > 0 ? std::to_string(m) + "m ago" : "just now";
}

std::string humanizeLatency(int64_t minutes) {
  if (minutes <= 0) return "";
  if (minutes < 90) return "~" + std::to_string(minutes) + "m";
  if (minutes < 2160) return "~" + std::to_string((minutes + 30) / 60) + "h";
  return "~" + std::to_string((minutes + 720) / 1440) + "d";
}

std::string rarelyAnswersReason(bool has_features, const db::SenderFeatures& f) {
  if (!has_features || f.SenderResponseSamples < 5 || f.SenderResponseRate > 0.25) return "";
  int64_t n = static_cast<int64_t>(static_cast<double>(f.SenderResponseSamples) * f.SenderResponseRate + 0.5);
  return "answered " + (n == 0 ? std::string("none") : std::to_string(n)) + " of " +
         std::to_string(f.SenderResponseSamples) + " you started";
}

std::string askSourceLabel(const std::optional<std::string>& tab_id, const std::map<std::string, std::string>& labels) {
  if (!tab_id) return "";
  std::string id = Trimmed(*tab_id);
  if (id.empty() || id == "imbox") return "";
  auto it = labels.find(id);
  return it == labels.end() ? "" : Trimmed(it->second);
}

// ---- Calendar mail and events.

bool isCalendarSubject(std::string_view subject) { return HasPrefix(subject, kCalendarSubjects); }
bool isCalendarNoteSubject(std::string_view subject) { return HasPrefix(subject, kCalendarNotes); }

bool isCalendarMail(const db::EmailDB& e) {
  return isCalendarSubject(e.Subject) || !calendarParts(e).empty() || invitationSubject(e.Subject).has_value();
}

bool isCalendarHighlight(std::string_view subject, std::string_view sender) {
  if (isCalendarSubject(subject) || invitationSubject(subject).has_value()) return true;
  std::string s = ToLowerASCII(sender);
  size_t at = s.rfind('@');
  return at != std::string::npos && at > 0 && s.substr(0, at).find("calendar") != std::string::npos;
}

bool isCalendarListMail(const db::Email& e) {
  if (isCalendarHighlight(e.Subject, e.Sender.Email)) return true;
  for (const db::AttachmentInfo& a : e.Attachments) {
    std::string name = ToLowerASCII(TrimSpace(a.Filename));
    if (ToLowerASCII(a.MimeType).find("text/calendar") != std::string::npos ||
        (name.size() >= 4 && name.compare(name.size() - 4, 4, ".ics") == 0)) {
      return true;
    }
  }
  return false;
}

int businessDaysSince(TimePoint from, TimePoint to) {
  using namespace std::chrono;
  sys_days a = floor<days>(from), b = floor<days>(to);
  int n = 0;
  for (sys_days d = a + days(1); d <= b; d += days(1)) {
    unsigned wd = weekday(d).c_encoding();  // 0 = Sunday
    if (wd >= 1 && wd <= 5 && ++n > 400) break;
  }
  return n;
}

std::string eventTitle(const db::CalendarEvent& e) {
  std::string s = JoinWords(e.Summary);
  if (s.empty()) return "an untitled event";
  return Ellipsize(s, 56);
}

namespace {

const std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "YYYY-MM-DD" with an optional "T"/" " and "HH:MM[:SS]" and nothing else.
bool ReadLocal(std::string_view s, std::chrono::year_month_day* day, int* hour, int* minute, bool* timed) {
  int y, mo, d, h = 0, mi = 0, sec = 0, n = 0;
  std::string t(s);
  *timed = false;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return false;
  if (t.size() > 10) {
    char sep = t[10];
    if (sep != 'T' && sep != ' ') return false;
    int m = 0;
    if (std::sscanf(t.c_str() + 11, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return false;
    size_t rest = 16;
    if (t.size() > rest) {
      int k = 0;
      if (std::sscanf(t.c_str() + rest, ":%2d%n", &sec, &k) != 1 || k != 3 || t.size() != rest + 3) return false;
    }
    if (h > 23 || mi > 59 || sec > 60) return false;
    *timed = true;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
  if (!ymd.ok()) return false;
  *day = ymd;
  *hour = h;
  *minute = mi;
  return true;
}

}  // namespace

std::string eventClock(const db::CalendarEvent& e) {
  std::string local = Trimmed(e.StartLocal);
  if (local.empty()) return "";
  std::chrono::year_month_day ymd;
  int h = 0, mi = 0;
  bool timed = false;
  std::string out;
  if (ReadLocal(local, &ymd, &h, &mi, &timed)) {
    std::chrono::weekday wd{std::chrono::sys_days(ymd)};
    out = std::string(kWeekdays[wd.c_encoding()]) + " " + std::to_string(static_cast<unsigned>(ymd.day())) + " " +
          kMonths[static_cast<unsigned>(ymd.month()) - 1];
    if (timed && !e.AllDay) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%02d:%02d", h, mi);
      out += std::string(" ") + buf;
    }
  } else {
    out = local;
  }
  std::string zone = Trimmed(e.StartTZID);
  if (!zone.empty()) out += " (" + zone + ")";
  return out;
}

std::string humanizeUntil(Duration d) {
  if (d <= Duration::zero()) return "now";
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes < 60) return minutes == 0 ? "in under a minute" : "in " + std::to_string(minutes) + "m";
  int64_t hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (hours < 24) return "in " + std::to_string(hours) + "h";
  return "in " + std::to_string(hours / 24) + "d";
}

std::string askEventStart(const db::CalendarEvent& e) {
  if (!e.StartUTC) return "";
  auto t = parseActionTime(*e.StartUTC);
  return t ? FormatRFC3339(*t) : "";
}

bool eventCommitted(const db::CalendarEvent& e) {
  std::string s = ToLowerASCII(TrimSpace(e.MyPartStat));
  return s.empty() || s == "accepted" || s == "tentative";
}

std::string normOrganizer(std::string_view organizer) {
  std::string s = ToLowerASCII(TrimSpace(organizer));
  if (StartsWith(s, "mailto:")) s.erase(0, 7);
  return s;
}

}  // namespace kestiva::services::actionbox
