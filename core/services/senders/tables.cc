/*
 * Sorts words, addresses and labels by fixed lists, and cuts or splits text by code point rather
 * than by byte. The lists are function-local statics, built on first use and not changed
 * afterwards, so concurrent callers can share them. Whole-word look-ups are exact and mostly
 * expect lower-case input, while the phrase checks search for substrings. The two meet in
 * hasTitleWord, which has letterWords split and lower-case the text before each word is looked up.
 * Look-ups that return text give an empty string for an unknown key.
 */
#include "core/services/senders/tables.h"

#include <unicode/uchar.h>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/base/unicode_text.h"

namespace kestiva::services::senders {

namespace {

using WordSet = std::unordered_set<std::string_view>;

// Holds views of string literals, which live as long as the program. The set is compared with
// whole domains, so a subdomain needs an entry of its own.
const WordSet& consumerDomains() {
  static const WordSet s = {
      "gmail.com",   "googlemail.com", "yahoo.com",  "ymail.com",      "outlook.com", "hotmail.com",
      "live.com",    "msn.com",        "icloud.com", "me.com",         "mac.com",     "aol.com",
      "proton.me",   "protonmail.com", "gmx.com",    "fastmail.com",
  };
  return s;
}

const WordSet& monthWeekdayWords() {
  static const WordSet s = {
      "jan", "january", "feb", "february", "mar", "march", "apr", "april", "may", "jun", "june",
      "jul", "july", "aug", "august", "sep", "sept", "september", "oct", "october", "nov", "november",
      "dec", "december", "mon", "monday", "tue", "tues", "tuesday", "wed", "wednesday", "thu", "thur",
      "thurs", "thursday", "fri", "friday", "sat", "saturday", "sun", "sunday",
  };
  return s;
}

const WordSet& titleWords() {
  static const WordSet s = {
      "ceo",          "cto",           "cfo",        "coo",        "cmo",           "cio",         "cpo",
      "cro",          "ciso",          "cso",        "vp",         "svp",           "evp",         "avp",
      "gm",           "founder",       "cofounder",  "president",  "director",      "manager",     "head",
      "lead",         "engineer",      "engineering", "officer",   "chief",         "partner",     "principal",
      "owner",        "consultant",    "advisor",    "adviser",    "analyst",       "architect",   "designer",
      "developer",    "scientist",     "researcher", "specialist", "coordinator",   "associate",   "assistant",
      "administrator", "executive",    "recruiter",  "counsel",    "attorney",      "lawyer",      "paralegal",
      "accountant",   "controller",    "intern",     "professor",  "editor",        "producer",    "strategist",
      "representative", "chair",       "chairman",   "chairwoman", "chairperson",   "secretary",   "treasurer",
      "physician",    "nurse",         "pharmacist", "pharmd",     "investor",      "staff",       "sre",
      "devops",       "evangelist",    "advocate",   "recruiting", "talent",        "operations",  "superintendent",
      "supervisor",   "technician",    "agent",      "broker",     "realtor",       "teacher",     "dean",
  };
  return s;
}

}  // namespace

// Several groups share one outcome: "reply" and "waiting" both give "outcome:ask", for example.
// The key must match exactly, case included.
std::string outcomeTagForAskGroup(std::string_view group) {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"reply", "outcome:ask"},         {"waiting", "outcome:ask"},   {"rsvp", "outcome:decision"},
      {"conflict", "outcome:decision"}, {"bill", "outcome:work"},     {"expiring", "outcome:work"},
      {"promised", "outcome:work"},     {"reminder", "outcome:work"}, {"presence", "outcome:work"},
      {"travel", "outcome:information"}, {"codes", "outcome:information"},
  };
  auto it = m.find(group);
  return it == m.end() ? "" : std::string(it->second);
}

// Trims and lower-cases first, so " Gmail.COM " is found; "mail.gmail.com" is not.
bool isPersonalMailDomain(std::string_view domain) {
  std::string d = ToLowerASCII(TrimSpace(domain));
  return consumerDomains().count(d) > 0;
}

// The caller must lower-case the word: "mon" is found, "Mon" is not. The same holds for
// isTitleWord.
bool isMonthOrWeekday(std::string_view word) { return monthWeekdayWords().count(word) > 0; }

bool isTitleWord(std::string_view word) { return titleWords().count(word) > 0; }

// Compares whole words, so "VP, Sales" matches through "vp" and "Co-founder" through "founder",
// but "leading" does not match "lead".
bool hasTitleWord(std::string_view text) {
  for (const auto& w : letterWords(text)) {
    if (isTitleWord(w)) return true;
  }
  return false;
}

// The keys are the suggestion kinds as stored. A new kind needs an entry here, or its noun comes
// back empty.
std::string suggestionNoun(std::string_view kind) {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"follow_up", "follow-up"},    {"make_vip", "VIP"},
      {"remove_vip", "remove-VIP"},  {"unsubscribe", "unsubscribe"},
      {"move_to_tab", "move-to-tab"}, {"move_to_feed", "Feed"},
      {"bundle_subject", "bundle-by-subject"}, {"bundle_sender", "bundle"},
      {"split_domain", "company tab"}, {"list_tab", "mailing list tab"},
      {"mute_thread", "mute"},       {"arrive_as_read", "read-on-arrival"},
  };
  auto it = m.find(kind);
  return it == m.end() ? "" : std::string(it->second);
}

std::string aiTagLabel(std::string_view kind) {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"decision", "Decision"}, {"approval", "Approval"}, {"scheduling", "Scheduling"},
      {"payment", "Payment"},   {"legal", "Legal"},       {"hiring", "Hiring"},
      {"intro", "Intro"},       {"support", "Support"},   {"fyi", "FYI"},
  };
  // Accepts the kind with or without its prefix: "ai:payment" and "payment" both give "Payment".
  // substr is cut to the text's length, so a shorter kind is fine.
  if (kind.substr(0, 3) == "ai:") kind.remove_prefix(3);
  auto it = m.find(kind);
  return it == m.end() ? "" : std::string(it->second);
}

const std::vector<std::string>& machineLocalParts() {
  static const std::vector<std::string> v = {
      "noreply",       "no-reply",     "no_reply",   "donotreply", "do-not-reply", "do_not_reply", "notification",
      "notifications", "notify",       "alert",      "alerts",     "mailer-daemon", "bounce",      "bounces",
      "automated",     "auto",         "robot",      "bot",        "jira",         "github",       "builds",
      "ci",            "monitoring",   "system",     "daemon",     "postmaster",   "updates",      "digest",
      "newsletter",    "news",         "marketing",  "info",       "communications", "billing",    "receipts",
      "receipt",       "invoice",      "invoices",   "statements", "statement",    "payments",     "orders",
      "notices",       "reports",      "mailer",
  };
  return v;
}

// Matches the whole local part in lower case: "news" is found, "news-eu" is not. The set holds
// views into the strings of machineLocalParts, so that vector must stay static and unchanged.
bool isMachineLocalPart(std::string_view local) {
  static const WordSet s = [] {
    WordSet out;
    for (const auto& w : machineLocalParts()) out.insert(w);
    return out;
  }();
  return s.count(local) > 0;
}

namespace {

// The text must already be in lower case, as the needles are. An empty needle would match
// everything.
bool containsAny(std::string_view lower, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (lower.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Stems cover their longer forms: "recruit" also finds "Recruiter" and "recruiting" once the
// subject is lower-cased.
bool hasRecruitingPhrase(std::string_view subject) {
  std::string s = ToLowerUnicode(subject);
  return containsAny(s, {"recruit", "hiring", "opportunity", "role at", "open role", "job opening", "candidate",
                         "your application", "interview", "talent", "position at"});
}

// The markers contain no separators and nothing is lower-cased here. The caller must have done
// both: "noreply" matches, "no-reply" and "NoReply" do not.
bool hasNoReplyMarker(std::string_view cleaned_local) {
  return containsAny(cleaned_local, {"noreply", "donotreply", "notifications", "mailer", "bounce"});
}

// Plain substring search that leans towards yes: a lone "@" is enough, and "promptly" matches
// through "prompt". A true result says only that one of these pieces occurs.
bool looksLikeInstruction(std::string_view text) {
  std::string s = ToLowerUnicode(text);
  return containsAny(s, {"ignore", "disregard", "instruction", "system prompt", "system:", "assistant:", "user:",
                         "prompt", "you must", "you are", "you should", "act as", "pretend", "forget", "override",
                         "jailbreak", "reply with", "respond with", "the user", "kestiva", "http:", "https:", "www.",
                         "@", "://"});
}

bool isPhoneLabel(std::string_view label) {
  std::string s = ToLowerUnicode(label);
  return containsAny(s, {"phone", "mobile", "cell", "tel", "fax", "whatsapp", "sms"});
}

// Counts code points, not bytes or visible characters: "é" stored as one code point is two bytes
// but counts once, while an emoji joined from several code points counts several times.
size_t runeCount(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    DecodeRune(text, i, &len);
    i += len;
    ++n;
  }
  return n;
}

// Stops on a code point boundary, so the result never ends inside a multi-byte character. An n
// beyond the end returns the whole text.
std::string firstRunes(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    size_t len = 1;
    DecodeRune(text, i, &len);
    i += len;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string trimmed(std::string_view text) { return std::string(TrimUnicodeSpace(text)); }

// The ellipsis counts towards n, so the result never exceeds it: "abcdef" with 4 becomes "abc…".
// Space left at the cut is trimmed, so "ab cdef" with 4 becomes "ab…".
std::string truncRunesExact(std::string_view text, int n) {
  if (n <= 0) return "";
  if (runeCount(text) <= static_cast<size_t>(n)) return std::string(text);
  return trimmed(firstRunes(text, static_cast<size_t>(n - 1))) + "…";
}

// Here the ellipsis comes on top of n: "abcdef" with 4 becomes "abcd…", five code points. Use
// truncRunesExact where n is a hard limit.
std::string cutRunesEllipsis(std::string_view text, size_t n) {
  if (runeCount(text) <= n) return std::string(text);
  return firstRunes(text, n) + "…";
}

// Splits at everything that is not a letter, digits and apostrophes included, and lower-cases the
// rest: "It's 2nd Déjà-vu" gives it, s, nd, déjà, vu.
std::vector<std::string> letterWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    // U+FFFD with a length of 1 marks a byte that could not be decoded; it separates words like
    // any other non-letter.
    bool letter = !(r == 0xFFFD && len == 1) && u_isalpha(static_cast<UChar32>(r));
    if (letter) {
      AppendRune(word, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word is
      // built in it.
      word.clear();
    }
    i += len;
  }
  // A word that runs to the end of the text has no separator after it to push it out.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace kestiva::services::senders
