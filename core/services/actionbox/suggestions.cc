/*
 * Five producers each read one kind of evidence from the store, drop what fails their thresholds,
 * and ask answered() before proposing anything. GetInboxSuggestions runs them all for a group with
 * a null scope, which lets everything through. GetEmailSuggestion builds an emailScope from one
 * message, runs them in priority order and stops at the first that yields something, with the
 * sender's own offer competing in between. In the producers a failed read mostly means no
 * suggestion rather than an error. The state shared between calls is the list-candidate memo,
 * guarded by its mutex.
 */
#include "core/services/actionbox/suggestions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/base/text.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/senders/features.h"
#include "core/db/senders/profiles.h"
#include "core/db/senders/sender_stats.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/tabs/tabs.h"
#include "core/services/actionbox/internal.h"
#include "core/services/patterns/patterns.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/features.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::actionbox {

using senders::decodeAddrList;
using senders::normalizeAddr;
using senders::parseActionTime;

namespace {

// The arguments go straight to snprintf, so callers pass C types that match the format: c_str()
// for %s, a cast to long long for %lld. Text beyond 511 characters is cut, which a long display
// name or tab name could reach.
std::string Printf(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Cuts to whole seconds before formatting, so the window bounds sent to the queries carry no
// fraction.
std::string Stamp(TimePoint t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

// The part before the first '@', or "" when there is no '@' or nothing stands before it. Callers
// test for the empty result before they compare or show it.
std::string LocalOf(const std::string& address) {
  size_t at = address.find('@');
  return at == std::string::npos || at == 0 ? "" : address.substr(0, at);
}

}  // namespace

// Lowers only the argument, so the scope's from must already be lower-case to match. A null scope
// accepts every sender.
bool emailScope::fromOK(const emailScope* s, const std::string& a) { return !s || ToLowerASCII(a) == s->from; }

TimePoint InboxSuggestions::now() const { return clock ? clock->Now() : RealClock().Now(); }

// Lower-cased so that lookups with normalized addresses can match. A failed read gives an empty
// set, the same as a group without accounts.
std::set<std::string> InboxSuggestions::ownAddresses(int64_t group) {
  std::set<std::string> out;
  auto got = db::GroupAccountEmails(*DB, group);
  if (!got) return out;
  for (const std::string& a : *got) out.insert(ToLowerASCII(a));
  return out;
}

// Looks up the target and "*" in one read. Under "*" only the value "dismissed" silences the kind,
// while under the target itself any non-blank state counts as an answer.
bool InboxSuggestions::answered(int64_t account_id, const std::string& target, const std::string& kind) {
  auto got = db::SenderSuggestionStates(*DB, account_id, {target, "*"});
  // When the answers can't be read the suggestion is withheld, so that one the user already turned
  // down does not come back.
  if (got.err) return true;
  if (auto star = got.states.find("*"); star != got.states.end()) {
    auto k = star->second.find(kind);
    if (k != star->second.end() && k->second == "dismissed") return true;
  }
  // The state may be filed under the lower-cased target or under the target as written, so both
  // spellings are tried.
  auto t = got.states.find(ToLowerASCII(target));
  if (t == got.states.end()) t = got.states.find(target);
  if (t == got.states.end()) return false;
  auto k = t->second.find(kind);
  return k != t->second.end() && !TrimSpace(k->second).empty();
}

bool followUpSubjectAsks(std::string_view subject) {
  // Compared with a trimmed, lower-cased subject, so new entries must be lower-case too. Those
  // without a colon also match longer openings, such as "Canceled event: Standup". "re:" is not
  // among them, so a question asked inside a reply still qualifies.
  static const std::vector<std::string> kPrefixes = {
      "fwd:", "fw:", "accepted:", "declined:", "tentative:", "tentatively accepted:", "canceled event",
      "cancelled event", "canceled:", "cancelled:", "invitation:", "updated invitation", "new event:",
      "event canceled", "appointment booked", "appointment canceled", "appointment cancelled",
      "appointment rescheduled"};
  std::string s = ToLowerASCII(TrimSpace(subject));
  for (const std::string& p : kPrefixes) {
    if (s.compare(0, p.size(), p) == 0) return false;
  }
  return true;
}

std::vector<std::string> followUpPeers(const std::set<std::string>& own, const db::UnansweredSent& m) {
  std::vector<std::string> out;
  for (const std::string* list : {&m.ToAddrs, &m.CcAddrs}) {
    bool decoded = false;
    // The decoded flag is only there to satisfy the call; whatever entries come back are used.
    for (const std::string& entry : decodeAddrList(*list, &decoded)) {
      std::string a = normalizeAddr(entry);
      if (!a.empty() && !own.count(a)) out.push_back(a);
    }
  }
  return out;
}

// Finds questions the user sent between 14 and 3 days ago that drew no answer. The tests on data
// already in hand come first, and answered(), which reads the store, runs only for mail that
// passed them. The result holds at most max entries, none when max is 0.
std::vector<InboxSuggestionDTO> InboxSuggestions::followUps(int64_t group, const std::set<std::string>& own,
                                                            const emailScope* scope, size_t max) {
  std::vector<InboxSuggestionDTO> out;
  const TimePoint t = now();
  auto sent = db::UnansweredSentMail(*DB, group, Stamp(t - std::chrono::days(14)), Stamp(t - std::chrono::days(3)), 60);
  if (!sent) return out;
  for (const db::UnansweredSent& m : *sent) {
    if (out.size() >= max) break;
    if (!emailScope::threadOK(scope, m.ThreadID)) continue;
    auto peers = followUpPeers(own, m);
    // Repeats count towards the limit of three: Bob in To and again in Cc makes two. The first
    // peer stands for the rest, being the one tested for a machine address and named in the
    // evidence.
    if (peers.empty() || peers.size() > 3 || senders::isMachineAddress(peers[0])) continue;
    if (!patterns::asksAQuestion(m.Subject + " " + m.Preview) || !followUpSubjectAsks(m.Subject)) continue;
    if (answered(m.AccountID, m.ThreadID, "follow_up")) continue;
    const TimePoint at = parseActionTime(m.Timestamp).value_or(t);
    // Whole days, rounded down: mail sent 4 days and 1 hour ago is 97 hours, and 97 / 24 gives 4.
    const int64_t days = std::chrono::duration_cast<std::chrono::hours>(t - at).count() / 24;
    std::string name = db::SenderDisplayName(*DB, group, peers[0]);
    if (name.empty()) name = peers[0];
    InboxSuggestionDTO s;
    s.Kind = "follow_up";
    s.Target = m.ThreadID;
    s.AccountID = m.AccountID;
    s.Title = Trimmed(m.Subject);
    s.EmailID = m.EmailID;
    s.Evidence = Printf("You asked %s %lld days ago. No reply yet.", name.c_str(), static_cast<long long>(days));
    out.push_back(std::move(s));
  }
  return out;
}

// Proposes at most one VIP whom the user rarely answers and often archives unread. Features are
// fetched for all remaining VIPs in one read, then each is judged in the order the store listed
// them.
std::vector<InboxSuggestionDTO> InboxSuggestions::removeVIPs(int64_t group, const emailScope* scope) {
  std::vector<InboxSuggestionDTO> out;
  auto vips = db::VIPsInGroup(*DB, group);
  if (!vips) return out;
  std::vector<db::GroupVIP> kept;
  std::vector<std::string> addresses;
  for (const db::GroupVIP& v : *vips) {
    if (!emailScope::fromOK(scope, v.SenderEmail)) continue;
    kept.push_back(v);
    addresses.push_back(v.SenderEmail);
  }
  if (kept.empty()) return out;
  // Must run before the read below, which picks up what it refreshed. Its result is dropped
  // because the stored features serve when the refresh fails.
  if (Features) (void)Features->EnsureSenderFeatures(group, addresses);
  auto features = db::SenderFeaturesFor(*DB, group, addresses);
  if (!features) return out;
  const TimePoint t = now();
  for (const db::GroupVIP& v : kept) {
    // A VIP decision made within the last 720 hours (30 days) is left alone. A DecidedAt that does
    // not parse does not hold the suggestion back.
    if (auto decided = parseActionTime(v.DecidedAt); decided && *decided > t - std::chrono::hours(720)) continue;
    auto f = features->find(ToLowerASCII(v.SenderEmail));
    if (f == features->end() || !senders::recentEnough(f->second.LastSeen, t)) continue;
    const db::SenderFeatures& x = f->second;
    // Both habits need enough samples as well as a clear rate: at least 5 for replies with a rate
    // of 0.2 or less, and at least 6 for unread archiving with a rate of 0.5 or more.
    if (x.ReplyRateSamples < 5 || x.ReplyRate > 0.2 || x.ArchiveUnreadSamples < 6 || x.ArchiveUnreadRate < 0.5) continue;
    if (answered(v.AccountID, v.SenderEmail, "remove_vip")) continue;
    std::string name = db::SenderDisplayName(*DB, group, v.SenderEmail);
    InboxSuggestionDTO s;
    s.Kind = "remove_vip";
    s.Target = v.SenderEmail;
    s.SenderEmail = v.SenderEmail;
    s.AccountID = v.AccountID;
    s.Title = name.empty() ? v.SenderEmail : name;
    // Turns the rate back into a count, rounded to the nearest: 6 samples at 0.1 give 0.6, plus
    // 0.5 is 1.1, floored to 1, hence "1 of their last 6".
    const long long answered_threads =
        static_cast<long long>(std::floor(static_cast<double>(x.ReplyRateSamples) * x.ReplyRate + 0.5));
    s.Evidence = Printf("A VIP, but you answered %lld of their last %lld threads.", answered_threads,
                        static_cast<long long>(x.ReplyRateSamples));
    out.push_back(std::move(s));
    break;
  }
  return out;
}

// Proposes at most one conversation from the last two weeks, the first that passes. A thread the
// user has replied in, or that is muted already, is never offered.
std::vector<InboxSuggestionDTO> InboxSuggestions::muteThreads(int64_t group, const emailScope* scope) {
  std::vector<InboxSuggestionDTO> out;
  auto busy = db::BusyInboxThreads(*DB, group, Stamp(now() - std::chrono::days(14)), 6, 20);
  if (!busy) return out;
  for (const db::BusyThread& b : *busy) {
    if (!emailScope::threadOK(scope, b.ThreadID) || b.Muted || b.UserReplied || b.Senders < 3 || b.NewestID.empty())
      continue;
    // At least three quarters must be unread, kept in whole numbers to avoid a division. Of 10
    // messages, 8 unread pass (32 against 30) and 7 do not (28 against 30).
    if (b.Unread * 4 < b.Messages * 3) continue;
    if (answered(b.AccountID, b.ThreadID, "mute_thread")) continue;
    InboxSuggestionDTO s;
    s.Kind = "mute_thread";
    s.Target = b.ThreadID;
    s.AccountID = b.AccountID;
    s.Title = Trimmed(b.Subject);
    s.EmailID = b.NewestID;
    s.Evidence = Printf("%lld messages from %lld people in 2 weeks. You opened %lld.", static_cast<long long>(b.Messages),
                        static_cast<long long>(b.Senders), static_cast<long long>(b.Messages - b.Unread));
    out.push_back(std::move(s));
    break;
  }
  return out;
}

bool InboxSuggestions::queryAlreadySplit(int64_t group, const std::string& address) {
  // Whole terms only: a rule for devops@x.com does not split ops@x.com.
  const std::string a = ToLowerASCII(address);
  // The group's rules are tried first, then the tab definitions. A failed read of the rules just
  // moves on to the definitions, and a failed read of those answers false.
  if (auto rules = db::ListSplitInboxRules(*DB, group)) {
    for (const auto& [tab, query] : *rules) {
      if (senders::RuleHasTerm(query, a)) return true;
    }
  }
  auto defs = db::ListSplitInboxes(*DB);
  if (!defs) return false;
  for (const auto& d : *defs) {
    if (d.Query && senders::RuleHasTerm(*d.Query, a)) return true;
  }
  return false;
}

Result<std::vector<db::ListAddress>> InboxSuggestions::listCandidates(int64_t group) {
  constexpr auto kKeep = std::chrono::minutes(1);
  const TimePoint t = now();
  const auto key = std::make_pair(DB->path(), group);
  {
    // The lock covers only the lookup and is released before the query, so a slow scan does not
    // block other callers. Two callers that miss together both run the query, and the later one
    // overwrites the entry.
    std::lock_guard lock(list_memo_->mu);
    auto it = list_memo_->by_group.find(key);
    // An entry stamped later than now, after the clock was set back, is not used; without that
    // test it could outlive its minute. At exactly 60 seconds the entry is already stale.
    if (it != list_memo_->by_group.end() && t >= it->second.first && t - it->second.first < kKeep) {
      return it->second.second;
    }
  }
  auto got = db::ListAddressCandidates(*DB, group, Stamp(t - std::chrono::days(60)), 10, 3, 10);
  // Only a successful read is remembered, so after a failure the next call tries again.
  if (got) {
    std::lock_guard lock(list_memo_->mu);
    list_memo_->by_group[key] = {t, *got};
  }
  return got;
}

std::vector<InboxSuggestionDTO> InboxSuggestions::listTabs(int64_t group, const std::set<std::string>& own,
                                                           const emailScope* scope) {
  std::vector<InboxSuggestionDTO> out;
  auto candidates = listCandidates(group);
  if (!candidates) return out;
  std::set<std::string> own_locals;
  for (const std::string& a : own) {
    if (std::string l = LocalOf(a); !l.empty()) own_locals.insert(l);
  }
  auto aliases = db::DomainAliasMap(*DB, group);
  const std::unordered_map<std::string, std::string> alias_map = aliases ? *aliases : decltype(alias_map){};
  for (const db::ListAddress& c : *candidates) {
    const std::string addr = normalizeAddr(c.Address);
    // Where domain aliases give the address another canonical form, that form is checked as well:
    // it must not be the user's own, have a tab already, or show more than 2 in its mail evidence.
    // A failed evidence read also drops the candidate.
    if (!alias_map.empty()) {
      const std::string canonical = db::CanonicalAddress(addr, alias_map);
      if (canonical != addr) {
        if (own.count(canonical) || queryAlreadySplit(group, canonical)) continue;
        auto ev = db::SenderMailEvidenceFor(*DB, group, canonical, 3);
        if (!ev || ev->Total > 2) continue;
      }
    }
    if (addr.empty() || !emailScope::addrOK(scope, addr) || own.count(addr)) continue;
    // At least half of the messages must count as InMainInbox: of 10, 5 are enough and 4 are not.
    if (c.AsSender > 2 || c.InMainInbox * 2 < c.Messages) continue;
    if (std::string l = LocalOf(addr); !l.empty() && own_locals.count(l)) continue;
    if (queryAlreadySplit(group, addr) || answered(c.AccountID, addr, "list_tab")) continue;
    InboxSuggestionDTO s;
    s.Kind = "list_tab";
    s.Target = addr;
    s.Title = addr;
    s.AccountID = c.AccountID;
    s.SplitQuery = "to:" + addr;
    // Falls back to the whole address when it has no local part, so the tab never gets an empty
    // name.
    s.SplitName = LocalOf(addr).empty() ? addr : LocalOf(addr);
    s.Evidence = Printf("%lld emails from %lld people reached you through this list in 2 months.",
                        static_cast<long long>(c.Messages), static_cast<long long>(c.Senders));
    out.push_back(std::move(s));
    break;
  }
  return out;
}

// Proposes at most one tab whose mail stays unread. The window ends 2 days ago, so mail that has
// only just arrived does not count against the tab.
std::vector<InboxSuggestionDTO> InboxSuggestions::arriveAsRead(int64_t group, const emailScope* scope) {
  std::vector<InboxSuggestionDTO> out;
  const TimePoint t = now();
  auto stats = db::TabReadStats(*DB, group, Stamp(t - std::chrono::days(30)), Stamp(t - std::chrono::days(2)));
  if (!stats) return out;
  auto arrive = db::ListSplitInboxArriveRead(*DB, group);
  std::set<std::string> already = arrive ? *arrive : std::set<std::string>{};
  std::map<std::string, std::string> active;
  if (auto tabs = db::ListActiveSplitInboxesForGroup(*DB, group)) {
    for (const auto& tab : *tabs) active[tab.ID] = tab.Name;
  }
  // Answers are filed by account but a tab belongs to the group, so the group's first account
  // stands in for both the check and the suggestion. Without one there is nothing to file an
  // answer under.
  auto first = db::FirstAccountInGroup(*DB, group);
  if (!first || *first == 0) return out;
  std::vector<db::TabReadStat> sorted = *stats;
  // Ties fall by tab id, so the same store always proposes the same tab.
  std::sort(sorted.begin(), sorted.end(), [](const db::TabReadStat& a, const db::TabReadStat& b) {
    return a.Settled != b.Settled ? a.Settled > b.Settled : a.TabID < b.TabID;
  });
  for (const db::TabReadStat& s : sorted) {
    auto tab = active.find(s.TabID);
    if (tab == active.end() || !emailScope::tabOK(scope, s.TabID) || s.TabID == "imbox" || s.TabID == "vip") continue;
    if (already.count(s.TabID) || s.Settled < 20) continue;
    // Needs at least 20 settled emails with nine tenths of them unread: at 20 the bar is 18, so 19
    // unread pass and the evidence reads "You opened 1 of 20".
    if (static_cast<double>(s.SettledUnread) < 0.9 * static_cast<double>(s.Settled)) continue;
    if (answered(*first, "tab:" + s.TabID, "arrive_as_read")) continue;
    InboxSuggestionDTO d;
    d.Kind = "arrive_as_read";
    d.Target = "tab:" + s.TabID;
    d.AccountID = *first;
    d.Title = tab->second;
    d.TabID = s.TabID;
    d.Evidence = Printf("You opened %lld of %lld %s emails this month.",
                        static_cast<long long>(s.Settled - s.SettledUnread), static_cast<long long>(s.Settled),
                        tab->second.c_str());
    out.push_back(std::move(d));
    break;
  }
  return out;
}

Result<std::vector<InboxSuggestionDTO>> InboxSuggestions::GetInboxSuggestions(int64_t group_id) {
  std::vector<InboxSuggestionDTO> out;
  if (!DB || group_id <= 0) return out;
  const std::set<std::string> own = ownAddresses(group_id);
  // The braces run the producers left to right, and that is the order of the result. The lists in
  // them are const, hence the copy of each suggestion before decorate() changes it.
  for (auto& list : {followUps(group_id, own, nullptr, 2), removeVIPs(group_id, nullptr), muteThreads(group_id, nullptr),
                     listTabs(group_id, own, nullptr), arriveAsRead(group_id, nullptr)}) {
    for (auto s : list) {
      s.decorate();
      out.push_back(std::move(s));
    }
  }
  return out;
}

// A blank id or an unknown message gives no suggestion; only a failed read of the message's
// context is an error. Each producer is asked only when those before it had nothing to offer.
Result<std::optional<InboxSuggestionDTO>> InboxSuggestions::GetEmailSuggestion(int64_t group_id,
                                                                              const std::string& email_id) {
  using Out = std::optional<InboxSuggestionDTO>;
  if (!DB || TrimSpace(email_id).empty()) return Out();
  auto ctx = db::EmailSuggestionContextFor(*DB, email_id);
  if (!ctx) return Fail(ctx.error());
  if (!*ctx) return Out();
  const db::EmailSuggestionContext& c = **ctx;
  // The caller's group wins; without one the message's own group is used.
  const int64_t group = group_id > 0 ? group_id : c.GroupID;
  const std::set<std::string> own = ownAddresses(group);
  emailScope scope;
  scope.thread = c.ThreadID;
  scope.from = normalizeAddr(c.SenderEmail);
  scope.tab = c.SplitInboxID;
  for (const std::string* list : {&c.ToAddrs, &c.CcAddrs}) {
    bool decoded = false;
    for (const std::string& e : decodeAddrList(*list, &decoded)) {
      // Normalized the same way as the list addresses in listTabs, since addrOK compares them
      // exactly.
      if (std::string a = normalizeAddr(e); !a.empty()) scope.recipients.insert(a);
    }
  }
  // Every return with a suggestion goes through here, so decorate() sees the final fields,
  // including a tab name changed by the model.
  auto finish = [](InboxSuggestionDTO s) -> Out {
    s.decorate();
    return s;
  };
  if (auto f = followUps(group, own, &scope, 1); !f.empty()) return finish(f[0]);
  std::optional<InboxSuggestionDTO> held;
  // Mail from the user's own address gets no VIP or sender offer.
  if (!scope.from.empty() && !own.count(scope.from)) {
    if (auto v = removeVIPs(group, &scope); !v.empty()) return finish(v[0]);
    if (SenderSuggestion || Profiles) {
      auto got = SenderSuggestion ? SenderSuggestion(group, c.AccountID, scope.from)
                                  : Profiles->GetSenderSuggestion(group, c.AccountID, scope.from);
      if (got && *got) {
        const senders::SenderSuggestionDTO& x = **got;
        InboxSuggestionDTO s;
        s.Kind = x.Kind;
        s.Target = x.Target;
        s.Evidence = x.Evidence;
        s.Subject = x.Subject;
        s.EmailID = x.EmailID;
        s.SplitQuery = x.SplitQuery;
        s.SplitName = x.SplitName;
        s.TabID = x.TabID;
        s.TabName = x.TabName;
        s.AI = x.AI;
        s.AccountID = c.AccountID;
        s.Title = Trimmed(c.SenderName).empty() ? scope.from : Trimmed(c.SenderName);
        s.SenderEmail = scope.from;
        // These three kinds wait: they are returned only if neither the mute nor the list-tab
        // offer applies, but still ahead of arriveAsRead. Other kinds from the sender's service
        // win at once.
        if (s.Kind == "split_domain" || s.Kind == "bundle_sender" || s.Kind == "bundle_subject") {
          held = std::move(s);
        } else {
          return finish(std::move(s));
        }
      }
    }
  }
  if (auto m = muteThreads(group, &scope); !m.empty()) return finish(m[0]);
  if (auto l = listTabs(group, own, &scope); !l.empty()) {
    InboxSuggestionDTO s = l[0];
    if (Profiles) {
      auto subjects = db::RecentSubjectsFromSender(*DB, group, scope.from, 8);
      auto [name, ai] = Profiles->aiTabName(group, "list:" + s.Target, "mail sent to the mailing list " + s.Target,
                                            subjects ? *subjects : std::vector<std::string>{}, s.SplitName);
      if (ai && !name.empty()) {
        s.SplitName = name;
        s.AI = true;
      }
    }
    return finish(std::move(s));
  }
  if (held) return finish(std::move(*held));
  if (auto a = arriveAsRead(group, &scope); !a.empty()) return finish(a[0]);
  return Out();
}

}  // namespace kestiva::services::actionbox
