/*
 * Decides which actions to offer for a sender, such as VIP, unsubscribe, moving or bundling mail,
 * and writes the text shown with them. Suggest runs a fixed list of rules over one
 * SuggestionInput; each rule checks its gates and returns either nothing or a suggestion with its
 * evidence sentence and, in most rules, the figures behind it. The results are sorted by rank, and
 * TopSuggestion takes the first. Subject folding and the sender checks supply evidence for the
 * rules, while the decorate methods turn a finished suggestion into its headline and labels. The
 * rules work on the values handed in and store nothing.
 */
#include "core/services/senders/suggest.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/base/text.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/tables.h"
#include "core/services/tabs/resolve/security.h"

namespace kestiva::services::senders {

namespace {

// Rounds halves up. It turns a rate times its sample count back into a whole count, where floating
// point may give 6.9999 instead of 7.
int64_t Rounded(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

bool Excluded(const std::string& decision, std::initializer_list<const char*> excluded) {
  for (const char* d : excluded) {
    if (decision == d) return true;
  }
  return false;
}

// The arguments go straight to snprintf, so strings need c_str() and integers a cast to long long
// to match the format. Text beyond 511 bytes is cut off.
std::string Fmt(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Offers VIP for a person the user answers often and quickly. Machine senders, existing VIPs and
// senders with an opposing decision are out, as is anyone for whom this kind was already answered.
std::optional<Suggestion> suggestMakeVIP(const std::string& s, const SuggestionInput& in) {
  const auto& f = in.Features;
  if (in.decided("make_vip") || in.VIP || Excluded(in.Decision, {"vip", "block", "feed"}) || in.Machine) return {};
  if (f.ReplyRateSamples < 8 || f.ReplyRate < 0.7) return {};
  // The sender's own response rate counts against them only from five samples on; below that it
  // says too little.
  if (!(f.SenderResponseSamples < 5 || f.SenderResponseRate >= 0.5)) return {};
  if (f.UserReplyLatencySamples < 4 || f.UserReplyLatencyMinutes < 1 || f.UserReplyLatencyMinutes > 240) return {};
  if (f.MessageCount < 12) return {};
  // With 10 samples at a rate of 0.8 and a latency of 60 minutes, the sentence reads "You've
  // answered 8 of 10 threads, usually within an hour."
  int64_t answered = Rounded(static_cast<double>(f.ReplyRateSamples) * f.ReplyRate);
  Suggestion out;
  out.Kind = "make_vip";
  out.Target = s;
  out.Evidence = Fmt("You've answered %lld of %lld threads, usually within %s.", static_cast<long long>(answered),
                     static_cast<long long>(f.ReplyRateSamples), humanMinutes(f.UserReplyLatencyMinutes).c_str());
  out.Signals.ReplyRate = f.ReplyRate;
  out.Signals.ReplyRateSamples = f.ReplyRateSamples;
  out.Signals.RepliedThreads = answered;
  out.Signals.UserReplyLatencyMinutes = f.UserReplyLatencyMinutes;
  out.Signals.UserReplyLatencySamples = f.UserReplyLatencySamples;
  out.Signals.MessageCount = f.MessageCount;
  out.Signals.ThreadCount = f.ThreadCount;
  return out;
}

std::optional<Suggestion> suggestUnsubscribe(const std::string& s, const SuggestionInput& in) {
  if (in.decided("unsubscribe") || !in.Machine || in.VIP || Excluded(in.Decision, {"vip", "block"})) return {};
  // Needs a message to unsubscribe through, five recent emails and at most one of them read. The
  // wording below relies on that last limit: it knows just "one" and "none".
  if (in.Mail.UnsubEmailID.empty() || in.Mail.Recent < 5 || in.Mail.RecentRead > 1) return {};
  Suggestion out;
  out.Kind = "unsubscribe";
  out.Target = s;
  out.Evidence = Fmt("%lld emails in the last 30 days, and %s.", static_cast<long long>(in.Mail.Recent),
                     in.Mail.RecentRead == 1 ? "you opened just one" : "you opened none of them");
  out.Signals.MessageCount = in.Features.MessageCount;
  return out;
}

// An empty TabID means there is no candidate tab. The counts in the sentence belong to the
// candidate's domain, not to this sender alone.
std::optional<Suggestion> suggestMoveToTab(const std::string& s, const SuggestionInput& in) {
  if (in.decided("move_to_tab") || in.Candidate.TabID.empty() || !in.Machine || in.VIP ||
      Excluded(in.Decision, {"vip", "block"})) {
    return {};
  }
  Suggestion out;
  out.Kind = "move_to_tab";
  out.Target = s;
  out.Evidence = Fmt("Your %s tab already gets %lld of the last %lld emails from %s.", in.Candidate.TabName.c_str(),
                     static_cast<long long>(in.Candidate.Hits), static_cast<long long>(in.Candidate.Total),
                     in.Candidate.Domain.c_str());
  return out;
}

std::optional<Suggestion> suggestMoveToFeed(const std::string& s, const SuggestionInput& in) {
  const auto& m = in.Mail;
  if (in.decided("move_to_feed") || !in.Machine || in.VIP || Excluded(in.Decision, {"vip", "feed", "block"})) return {};
  // At least half the mail must be bulk and at least 60 percent must have reached the main inbox.
  // With 8 emails that means 4 bulk and 5 in the inbox.
  if (m.Total < 8 || 2 * m.Bulk < m.Total || m.UnsubEmailID.empty() ||
      static_cast<double>(m.InImbox) < 0.6 * static_cast<double>(m.Total)) {
    return {};
  }
  Suggestion out;
  out.Kind = "move_to_feed";
  out.Target = s;
  out.Evidence = Fmt("%lld of its last %lld emails landed in your main inbox.", static_cast<long long>(m.InImbox),
                     static_cast<long long>(m.Total));
  out.Signals.MessageCount = in.Features.MessageCount;
  return out;
}

// The conditions shared by both bundle rules: a machine sender with enough mail, rarely answered,
// and with no bundle mode set. The kind is passed in because the user's answer is looked up for
// each separately.
bool bundleGates(const SuggestionInput& in, std::string_view kind) {
  const auto& f = in.Features;
  return !in.decided(kind) && in.BundleMode.empty() && !in.VIP && in.Decision != "vip" && in.Machine &&
         f.MessageCount >= 20 && f.ReplyRateSamples >= 6 && f.ReplyRate <= 0.1 && bundleVolume(in.Mail);
}

std::optional<Suggestion> suggestBundleSubject(const std::string& s, const SuggestionInput& in) {
  if (!bundleGates(in, "bundle_subject")) return {};
  SubjectShape shape = foldSubjectShape(in.RecentSubjects);
  // Without one clearly dominant subject this rule gives nothing, and suggestBundleSender may
  // still offer to bundle the sender as a whole.
  if (!shape.found) return {};
  const auto& f = in.Features;
  Suggestion out;
  out.Kind = "bundle_subject";
  out.Target = s;
  out.Evidence = Fmt("%lld of the last %lld emails repeat one subject: “%s”.", static_cast<long long>(shape.top),
                     static_cast<long long>(shape.keyed), shape.display.c_str());
  out.Subject = shape.display;
  out.Signals.ReplyRate = f.ReplyRate;
  out.Signals.ReplyRateSamples = f.ReplyRateSamples;
  out.Signals.MessageCount = f.MessageCount;
  out.Signals.ThreadCount = f.ThreadCount;
  out.Signals.SubjectKey = shape.key;
  out.Signals.SubjectGroup = shape.top;
  out.Signals.SubjectSamples = shape.keyed;
  out.Signals.SubjectKeys = shape.distinct;
  return out;
}

std::optional<Suggestion> suggestBundleSender(const std::string& s, const SuggestionInput& in) {
  if (!bundleGates(in, "bundle_sender")) return {};
  const auto& f = in.Features;
  Suggestion out;
  out.Kind = "bundle_sender";
  out.Target = s;
  out.Evidence = bundleEvidence(in.Mail.Recent, f);
  out.Signals.ReplyRate = f.ReplyRate;
  out.Signals.ReplyRateSamples = f.ReplyRateSamples;
  out.Signals.ArchiveUnreadRate = f.ArchiveUnreadRate;
  out.Signals.ArchiveUnreadSamples = f.ArchiveUnreadSamples;
  out.Signals.MessageCount = f.MessageCount;
  out.Signals.ThreadCount = f.ThreadCount;
  return out;
}

// Looks at a whole domain instead of one sender: it adds up the features of the senders there and
// targets the domain. Public mail providers are left out, since their addresses belong to
// unrelated people.
std::optional<Suggestion> suggestSplitDomain(const std::string& s, const SuggestionInput& in) {
  std::string domain = addressDomain(s);
  if (domain.empty() || in.decided("split_domain") || in.DomainSplit || in.VIP || in.Decision == "vip") return {};
  if (tabs::isPublicMailProviderDomain(domain) || in.DomainFeatures.empty()) return {};
  int64_t senders = 0, messages = 0, reply_samples = 0, unread_samples = 0;
  double replied = 0, unread = 0;
  bool recent = false;
  for (const auto& f : in.DomainFeatures) {
    // Rows from other domains, subdomains included, are left out of the sums.
    if (addressDomain(normalizeAddr(f.SenderEmail)) != domain) continue;
    ++senders;
    messages += f.MessageCount;
    reply_samples += f.ReplyRateSamples;
    // Rates are weighted by their samples: 10 samples at 0.1 and 30 at 0 give 1 reply in 40, or
    // 0.025, not the plain average of 0.05.
    replied += static_cast<double>(f.ReplyRateSamples) * f.ReplyRate;
    unread_samples += f.ArchiveUnreadSamples;
    unread += static_cast<double>(f.ArchiveUnreadSamples) * f.ArchiveUnreadRate;
    // One sender seen in the last 30 days is enough to make the domain recent.
    recent = recent || recentEnough(f.LastSeen, in.Now);
  }
  // These minimums also keep the two divisions below from dividing by zero.
  if (senders < 3 || messages < 40 || !recent || reply_samples < 10 || unread_samples < 20) return {};
  double reply_rate = static_cast<double>(Rounded(replied)) / static_cast<double>(reply_samples);
  double unread_rate = static_cast<double>(Rounded(unread)) / static_cast<double>(unread_samples);
  if (reply_rate > 0.05 || unread_rate < 0.6) return {};
  Suggestion out;
  out.Kind = "split_domain";
  out.Target = domain;
  out.Evidence = Fmt("%lld senders at %s have sent %lld emails you rarely open.", static_cast<long long>(senders),
                     domain.c_str(), static_cast<long long>(messages));
  out.Signals.ReplyRate = reply_rate;
  out.Signals.ReplyRateSamples = reply_samples;
  out.Signals.ArchiveUnreadRate = unread_rate;
  out.Signals.ArchiveUnreadSamples = unread_samples;
  out.Signals.DomainSenders = senders;
  out.Signals.DomainMessages = messages;
  return out;
}

}  // namespace

// The set is wider than what Suggest produces: it also holds kinds such as list_tab and
// mute_thread, which have copy below but no rule here.
bool ValidSuggestionKind(std::string_view kind) {
  static const std::set<std::string_view> kinds = {
      "make_vip",    "list_tab",    "follow_up",    "remove_vip",    "move_to_tab",    "mute_thread",
      "unsubscribe", "move_to_feed", "split_domain", "bundle_sender", "arrive_as_read", "bundle_subject"};
  return kinds.count(kind) > 0;
}

// suggestionNotForHint uses this group to choose the wording about a 90-day pause.
bool IsTidyUpKind(std::string_view kind) {
  return kind == "unsubscribe" || kind == "move_to_feed" || kind == "move_to_tab" || kind == "bundle_subject" ||
         kind == "bundle_sender" || kind == "split_domain";
}

// A null Answers map means that nothing was answered, and a blank entry counts the same.
bool SuggestionInput::decided(std::string_view kind) const {
  if (!Answers) return false;
  auto it = Answers->find(std::string(kind));
  return it != Answers->end() && !TrimSpace(it->second).empty();
}

// Judges by the part before the last @. It looks for a no-reply marker anywhere, then looks up the
// whole local part, then the piece before the first ".", "-", "_" or "+", so "billing+eu" is also
// tried as "billing".
bool isMachineAddress(std::string_view address) {
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string local = ToLowerASCII(address.substr(0, at));
  if (local.find("noreply") != std::string::npos || local.find("no-reply") != std::string::npos) return true;
  if (isMachineLocalPart(local)) return true;
  size_t cut = local.find_first_of(".-_+");
  if (cut == std::string::npos || cut == 0) return false;
  return isMachineLocalPart(local.substr(0, cut));
}

bool isMachineSender(std::string_view address, const db::SenderMailEvidence* mail) {
  if (isMachineAddress(address)) return true;
  // Mail evidence is optional. The check on Total matters: with no mail at all, 0 >= 0 would
  // otherwise make the sender a machine.
  return mail && mail->Total > 0 && 2 * mail->Bulk >= mail->Total;
}

// Spots automated senders by habit, from 15 samples on: they start nearly all exchanges, get
// almost no replies and give none. The last test wants 9 threads for each 10 messages, so 20
// messages need at least 18 threads.
bool machineByBehavior(const db::SenderFeatures& f) {
  return f.MessageCount >= 15 && f.InitiationSamples >= 15 && f.ReplyRateSamples >= 15 && f.InitiationRate >= 0.95 &&
         f.ReplyRate <= 0.05 && f.SenderResponseSamples <= 0 && 10 * f.ThreadCount >= 9 * f.MessageCount;
}

std::string humanMinutes(int64_t m) {
  if (m == 1) return "a minute";
  if (m < 60) return Fmt("%lld minutes", static_cast<long long>(m));
  // Days start at 48 hours and are rounded to the nearest: 3600 minutes give (3600 + 720) / 1440 =
  // 3 days.
  if (m >= 2880) {
    int64_t days = (m + 720) / 1440;
    return days == 1 ? "a day" : Fmt("%lld days", static_cast<long long>(days));
  }
  // Covers 60 to 2879 minutes, rounded to the nearest hour: 89 gives "an hour", 90 gives "2 hours"
  // and 2879 gives "48 hours".
  int64_t hours = (m + 30) / 60;
  return hours == 1 ? "an hour" : Fmt("%lld hours", static_cast<long long>(hours));
}

std::string bundleEvidence(int64_t recent, const db::SenderFeatures& f) {
  // 30 samples at a rate of 0.1 give 3, hence "you replied 3 times"; a product below one half
  // reads "you never replied".
  int64_t replied = Rounded(static_cast<double>(f.ReplyRateSamples) * f.ReplyRate);
  std::string phrase = replied == 1  ? "you replied once"
                       : replied > 1 ? Fmt("you replied %lld times", static_cast<long long>(replied))
                                     : "you never replied";
  return Fmt("%lld emails in the last 30 days, %lld in all, and %s.", static_cast<long long>(recent),
             static_cast<long long>(f.MessageCount), phrase.c_str());
}

// Cuts one prefix or bracketed tag per pass until none is left: "Re: Fwd: [List] Hello" becomes
// "Hello". A subject made up of prefixes alone gives "".
std::string stripSubjectPrefixes(std::string_view subject) {
  std::string s(TrimSpace(subject));
  while (!s.empty()) {
    std::string lower = ToLowerASCII(s);
    size_t cut = 0;
    for (const char* p : {"re:", "re :", "fw:", "fwd:", "aw:", "sv:", "vs:", "antw:"}) {
      if (lower.rfind(p, 0) == 0) {
        cut = std::string_view(p).size();
        break;
      }
    }
    if (!cut && (lower.rfind("re[", 0) == 0 || lower.rfind("fwd[", 0) == 0)) {
      // Covers counted replies. In "re[2]:" the "]:" stands at 4, so 6 bytes go. The offset fits s
      // as well, because ASCII lowering keeps byte positions.
      size_t end = lower.find("]:");
      if (end != std::string::npos && end >= 1 && end <= 7) cut = end + 2;
    }
    if (!cut && s[0] == '[') {
      size_t end = s.find(']');
      // A tag whose closing bracket lies beyond position 39 is taken as part of the subject and
      // stays.
      if (end != std::string::npos && end >= 1 && end <= 39) cut = end + 1;
    }
    if (!cut) return s;
    s = std::string(TrimSpace(std::string_view(s).substr(cut)));
  }
  return s;
}

std::string collapseHashRuns(std::string_view text) {
  std::string out;
  bool last_hash = false;
  for (auto w : UnicodeFields(text)) {
    if (w == "#" && last_hash) continue;
    last_hash = w == "#";
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

// Reduces a subject to a pattern in which numbers and dates become "#": "Your order 123-456
// shipped" gives "your order # # shipped" and, after collapsing, "your order # shipped". Just the
// letters a to z form words; any other character that is not a digit ends the current word or
// number.
std::string normalizeSubjectKey(std::string_view subject) {
  std::string t = ToLowerUnicode(stripSubjectPrefixes(subject));
  if (t.empty()) return "";
  std::string key, word;
  bool in_number = false;
  auto emit = [&](const std::string& tok) {
    if (!key.empty()) key += ' ';
    key += isMonthOrWeekday(tok) ? "#" : tok;
  };
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(t, i, &len);
    i += len;
    if (r >= 'a' && r <= 'z') {
      // A change between digits and letters also ends a token, so "q3" gives "q #" and "3rd" gives
      // "# rd".
      if (in_number) {
        emit("#");
        in_number = false;
      }
      word += static_cast<char>(r);
    } else if (r >= '0' && r <= '9') {
      if (!in_number && !word.empty()) {
        emit(word);
        word.clear();
      }
      in_number = true;
    } else {
      if (in_number) {
        emit("#");
      } else if (!word.empty()) {
        emit(word);
      }
      word.clear();
      in_number = false;
    }
  }
  // Emits the last token, since no separator follows it at the end of the text.
  if (in_number) {
    emit("#");
  } else if (!word.empty()) {
    emit(word);
  }
  key = collapseHashRuns(key);
  if (key.size() < 4) return "";
  // A key needs at least one word of three letters or more; a bare date or number says nothing
  // about the kind of mail.
  for (auto tok : UnicodeFields(key)) {
    if (tok != "#" && runeCount(tok) > 2) return key;
  }
  return "";
}

// Finds the one subject that dominates a sender's recent mail. Subjects are grouped by their full
// lower-case text, not by their key; the key decides whether a subject counts at all and is
// reported for the winner.
SubjectShape foldSubjectShape(const std::vector<std::string>& subjects) {
  SubjectShape out;
  out.total = static_cast<int64_t>(subjects.size());
  std::map<std::string, int64_t> count;
  std::map<std::string, std::string> display;
  std::map<std::string, std::string> shape_of;
  for (const auto& s : subjects) {
    std::string shape = normalizeSubjectKey(s);
    if (shape.empty()) continue;
    ++out.keyed;
    std::string group = ToLowerUnicode(TrimSpace(s));
    if (++count[group] == 1) {
      display[group] = std::string(TrimSpace(stripSubjectPrefixes(s)));
      shape_of[group] = shape;
    }
  }
  out.distinct = static_cast<int64_t>(count.size());
  // Needs 12 usable subjects that make up at least 60 percent of the total: 12 of 20 pass, 12 of
  // 21 do not. On this exit found and top keep their defaults.
  if (out.keyed < 12 || 0.6 * static_cast<double>(out.total) > static_cast<double>(out.keyed)) return out;
  std::string winner;
  for (const auto& [group, n] : count) {
    if (n > out.top) {  // the map's byte order breaks ties
      out.top = n;
      winner = group;
    }
  }
  // The winner must occur four times, and there may be few different subjects: with 12 usable ones
  // the limit is 4.08, so at most 4.
  out.found = out.top >= 4 && static_cast<double>(out.distinct) <= 0.34 * static_cast<double>(out.keyed);
  if (!out.found) {
    out.top = 0;
    return out;
  }
  out.key = shape_of[winner];
  out.display = display[winner].empty() ? winner : display[winner];
  return out;
}

bool recentEnough(std::string_view stored, TimePoint now) {
  auto t = parseActionTime(stored);
  // A time that does not parse counts as not recent. Exactly 30 days ago still passes.
  return t && !(*t < now - std::chrono::hours(24 * 30));
}

int suggestionRank(std::string_view kind) {
  static const std::map<std::string_view, int> ranks = {{"make_vip", 0},       {"unsubscribe", 1},   {"move_to_tab", 2},
                                                        {"move_to_feed", 3},   {"bundle_subject", 4}, {"bundle_sender", 5},
                                                        {"split_domain", 6}};
  auto it = ranks.find(kind);
  return it == ranks.end() ? 99 : it->second;
}

bool bundleVolume(const db::SenderMailEvidence& mail) {
  // Falls back to the email count when no thread count is known. With threads, mail must average
  // under three emails each: 8 threads with 23 emails pass, with 24 they do not. Long exchanges
  // are thus kept out of bundles.
  int64_t base = mail.RecentThreads ? mail.RecentThreads : mail.Recent;
  return base >= 8 && mail.Recent < 3 * base;
}

bool RuleHasTerm(std::string_view rule, std::string_view term) {
  std::string needle = ToLowerASCII(TrimSpace(term));
  if (needle.empty()) return false;
  std::string text = ToLowerASCII(rule);
  for (char& c : text) {
    if (c == '(' || c == ')' || c == ',' || c == '"' || c == '\'' || c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  for (auto tok : UnicodeFields(text)) {
    // A leading minus marks an exclusion, which must not count as the rule naming the term.
    if (tok.starts_with("-")) continue;
    if (tok == needle) return true;
    size_t colon = tok.rfind(':');
    if (needle.find(':') == std::string::npos && colon != std::string_view::npos && tok.substr(colon + 1) == needle) {
      return true;
    }
  }
  return false;
}

// Returns the suggestions that apply, best rank first. It gives nothing without a sender address,
// without the current time, or when the sender was not seen in the last 30 days.
std::vector<Suggestion> Suggest(const SuggestionInput& in) {
  std::vector<Suggestion> out;
  std::string s = normalizeAddr(in.Sender);
  if (s.empty() || in.Now == TimePoint{}) return out;
  if (!recentEnough(in.Features.LastSeen, in.Now)) return out;
  using Rule = std::optional<Suggestion> (*)(const std::string&, const SuggestionInput&);
  for (Rule rule : {suggestMakeVIP, suggestUnsubscribe, suggestMoveToTab, suggestMoveToFeed, suggestBundleSubject,
                    suggestBundleSender, suggestSplitDomain}) {
    if (auto got = rule(s, in)) out.push_back(std::move(*got));
  }
  std::stable_sort(out.begin(), out.end(), [](const Suggestion& a, const Suggestion& b) {
    return suggestionRank(a.Kind) < suggestionRank(b.Kind);
  });
  return out;
}

std::optional<Suggestion> TopSuggestion(const SuggestionInput& in) {
  auto all = Suggest(in);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// ---- Copy.

namespace {

std::string Who(std::string_view name) {
  std::string n(TrimSpace(name));
  return n.empty() ? "this sender" : n;
}

}  // namespace

// Builds the question shown for a kind; an unknown kind gives "". Missing names and titles fall
// back to general wording, so callers may pass empty strings for whatever does not apply.
std::string suggestionHeadline(std::string_view kind, std::string_view name, std::string_view title,
                               std::string_view subject, std::string_view tab_name, std::string_view split_name,
                               std::string_view target) {
  const std::string who = Who(name);
  const std::string t(TrimSpace(title)), subj(TrimSpace(subject)), tab(TrimSpace(tab_name)),
      split(TrimSpace(split_name)), tgt(TrimSpace(target));
  // A split name that merely repeats the target is ignored, which avoids naming the same thing
  // twice in one sentence.
  const bool named_split = !split.empty() && !EqualFoldASCII(split, tgt);
  if (kind == "list_tab") {
    return named_split ? "Make a “" + split + "” tab for mail to " + tgt + "?" : "Make a tab for mail to " + tgt + "?";
  }
  if (kind == "make_vip") return "Make " + who + " a VIP?";
  if (kind == "follow_up") return t.empty() ? "Follow up on this conversation?" : "Follow up on “" + t + "”?";
  if (kind == "remove_vip") return "Remove " + who + " from VIP?";
  if (kind == "move_to_tab") return "Move mail from " + who + " to " + (tab.empty() ? "a tab" : tab) + "?";
  if (kind == "mute_thread") return "Mute this conversation?";
  if (kind == "unsubscribe") return "Unsubscribe from " + who + "?";
  if (kind == "move_to_feed") return "Move mail from " + who + " to Feed?";
  if (kind == "split_domain") {
    return named_split ? "Make a “" + split + "” tab for mail from " + tgt + "?"
                       : "Make a tab for mail from " + tgt + "?";
  }
  if (kind == "bundle_sender") return "Bundle mail from " + who + " into one row?";
  if (kind == "arrive_as_read") {
    return t.empty() ? "Mark this tab's mail as read when it arrives?" : "Mark " + t + " mail as read when it arrives?";
  }
  if (kind == "bundle_subject") {
    return subj.empty() ? "Bundle mail from " + who + " into one row for each subject?"
                        : "Bundle “" + subj + "” emails into one row?";
  }
  return "";
}

// Takes the same parameter list as suggestionHeadline, so both can be called with the same
// arguments; the unnamed ones are not used.
std::string suggestionNotForLabel(std::string_view kind, std::string_view name, std::string_view, std::string_view,
                                  std::string_view, std::string_view, std::string_view target) {
  if (kind == "list_tab") return "Don't suggest this for this list";
  if (kind == "follow_up" || kind == "mute_thread") return "Don't suggest this for this conversation";
  if (kind == "split_domain") return "Don't suggest this for " + std::string(TrimSpace(target));
  if (kind == "arrive_as_read") return "Don't suggest this for this tab";
  return "Don't suggest this for " + Who(name);
}

std::string suggestionNotForHint(std::string_view kind) {
  if (IsTidyUpKind(kind)) return "Other tidy-up suggestions for this sender also stop for 90 days.";
  return "Kestiva does not show this suggestion again.";
}

std::string suggestionStopLabel(std::string_view kind) {
  std::string noun = suggestionNoun(kind);
  return noun.empty() ? "Turn off suggestions like this" : "Turn off " + noun + " suggestions";
}

// Call this once Kind, Target, Subject and the tab and split names are set, because the texts are
// built from them here and do not follow later changes.
void SenderSuggestionDTO::decorate(std::string_view name) {
  Headline = suggestionHeadline(Kind, name, "", Subject, TabName, SplitName, Target);
  NotForLabel = suggestionNotForLabel(Kind, name, "", Subject, TabName, SplitName, Target);
  NotForHint = suggestionNotForHint(Kind);
  StopLabel = suggestionStopLabel(Kind);
}

void InboxSuggestionDTO::decorate() {
  // For these kinds the suggestion is about a list, conversation, domain or tab, so Title is not a
  // sender's name. It is still passed on as the title, which follow_up and arrive_as_read put into
  // their headline.
  bool unnamed = Kind == "list_tab" || Kind == "follow_up" || Kind == "mute_thread" || Kind == "split_domain" ||
                 Kind == "arrive_as_read";
  std::string name = unnamed ? "" : Title;
  Headline = suggestionHeadline(Kind, name, Title, Subject, TabName, SplitName, Target);
  NotForLabel = suggestionNotForLabel(Kind, name, Title, Subject, TabName, SplitName, Target);
  NotForHint = suggestionNotForHint(Kind);
  StopLabel = suggestionStopLabel(Kind);
}

}  // namespace kestiva::services::senders
