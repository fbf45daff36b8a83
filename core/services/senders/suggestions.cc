// The service side of the tidy-up suggestions: the evidence about one
// sender gathered from the store, the rules, the model's improvement of the
// winning offer, its copy; the user's answers, stops and resumes with their
// records for other devices and learning signals.
#include <algorithm>
#include <map>
#include <mutex>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/agent/agent.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/inbox_suggestions.h"
#include "core/db/senders/profiles.h"
#include "core/db/senders/sender_stats.h"
#include "core/db/senders/suggestion_answers.h"
#include "core/db/tabs/tabs.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/profile.h"
#include "core/services/tabs/resolve/security.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::senders {

namespace {

// Used twice: how long a dismissed tidy-up silences the others, and how far back mail is counted
// when a tab is weighed for a sender. Changing it moves both.
constexpr Duration kQuiet = std::chrono::hours(24 * 90);
constexpr Duration kDomainThrottle = std::chrono::hours(6);

// When each database, group and domain last had its senders' features
// refreshed for the company-tab rule.
class DomainThrottle {
 public:
  // True (and now recorded) when the last attempt is 6 hours old or more.
  bool Try(const std::string& key, TimePoint now) {
    // The lock covers the look-up and the write together, so of two threads asking with the same
    // key only one gets true.
    std::lock_guard lk(mu_);
    auto it = last_.find(key);
    // A refused try leaves the stored time alone, so asking often does not lengthen the wait.
    if (it != last_.end() && now - it->second < kDomainThrottle) return false;
    last_[key] = now;
    return true;
  }

 private:
  std::mutex mu_;  // guards last_
  std::map<std::string, TimePoint> last_;
};

// One throttle serves the whole process, whatever the number of service objects. That is why the
// caller puts the database's key in front of the group and domain.
DomainThrottle& domainThrottle() {
  static DomainThrottle t;
  return t;
}

// Merges the stored answers into one state per kind, in the order sender, domain, then "*", so a
// later layer overwrites an earlier one. Example: bundle_sender dismissed for the sender ten days
// ago gives bundle_sender "dismissed", and a kind such as unsubscribe without an answer of its own
// becomes "quiet".
std::map<SuggestionKind, std::string> decidedFromAnswers(
    const std::map<std::string, std::map<std::string, db::SenderSuggestionState>>& answers, const std::string& sender,
    const std::string& domain, TimePoint now) {
  std::map<SuggestionKind, std::string> out;
  const TimePoint cutoff = now - kQuiet;
  bool quiet = false;
  auto recent_dismissal = [&](const db::SenderSuggestionState& a) {
    if (a.State != "dismissed") return false;
    auto t = parseActionTime(a.DecidedAt);
    // A time that cannot be parsed counts as recent, so a damaged date keeps the quiet rather than
    // ending it.
    return !t || *t > cutoff;
  };
  if (auto it = answers.find(sender); it != answers.end()) {
    for (const auto& [kind, a] : it->second) {
      out[kind] = a.State;
      // Only a tidy-up kind starts the quiet. Another dismissed kind is recorded in out but
      // silences nothing else.
      if (IsTidyUpKind(kind) && recent_dismissal(a)) quiet = true;
    }
  }
  // Under the domain only split_domain is looked up. Its dismissal quiets every sender of that
  // domain, not just the one at hand.
  if (!domain.empty()) {
    if (auto it = answers.find(domain); it != answers.end()) {
      if (auto k = it->second.find("split_domain"); k != it->second.end()) {
        out["split_domain"] = k->second.State;
        if (recent_dismissal(k->second)) quiet = true;
      }
    }
  }
  // Only a stop counts here, and it overrides even an "accepted" for the sender. It does not set
  // quiet, so stopping one kind leaves the others on offer.
  if (auto it = answers.find("*"); it != answers.end()) {
    for (const auto& [kind, a] : it->second) {
      if (a.State == "dismissed") out[kind] = "dismissed";
    }
  }
  if (quiet) {
    for (const char* k : {"unsubscribe", "move_to_feed", "move_to_tab", "bundle_subject", "bundle_sender",
                          "split_domain"}) {
      // try_emplace fills only the kinds without an entry, so a real "accepted" or "dismissed" is
      // never replaced by "quiet". make_vip and remove_vip are not in the list and stay open.
      out.try_emplace(k, "quiet");
    }
  }
  return out;
}

// Decides whether the recent subjects are worth a query. The limits are inclusive: 20 messages, 6
// reply samples and a reply rate of exactly 0.1 still pass.
bool subjectEvidenceWanted(const SuggestionInput& in) {
  const auto& f = in.Features;
  return !in.decided("bundle_subject") && in.BundleMode.empty() && !in.VIP && in.Machine && f.MessageCount >= 20 &&
         f.ReplyRateSamples >= 6 && f.ReplyRate <= 0.1 && bundleVolume(in.Mail);
}

// Both limits must hold: three senders with 10, 10 and 20 messages are enough, two senders with
// 500 each are not.
bool BusyDomain(const std::vector<db::SenderFeatures>& rows) {
  int64_t messages = 0;
  for (const auto& r : rows) messages += r.MessageCount;
  return rows.size() >= 3 && messages >= 40;
}

// Asked only after the domain's rows are final, since BusyDomain counts them. It saves reading
// rules and tabs for a domain too small for a tab.
bool domainEvidenceWanted(const SuggestionInput& in) {
  return !in.decided("split_domain") && !in.VIP && BusyDomain(in.DomainFeatures);
}

// The query returns the sender's row among those of its domain; this picks it out by normalised
// address. An empty map means the sender has no features yet, which ends GetSenderSuggestion
// without an offer.
StoredFeatures OwnRows(const std::vector<db::SenderFeatures>& rows, const std::string& sender) {
  StoredFeatures out;
  for (const auto& r : rows) {
    if (normalizeAddr(r.SenderEmail) == sender) out[sender] = r;
  }
  return out;
}

}  // namespace

// Looks for the term "domain:corp.example" first in the group's own rules, then in the tabs'
// queries. If the rules cannot be read the tabs are still searched.
bool SenderProfileService::domainAlreadySplit(int64_t group_id, const std::string& domain) {
  std::string d = lowerTrim(domain);
  if (!DB || d.empty()) return false;
  const std::string needle = "domain:" + d;
  if (auto rules = db::ListSplitInboxRules(*DB, group_id)) {
    for (const auto& [id, rule] : *rules) {
      if (RuleHasTerm(rule, needle)) return true;
    }
  }
  // This list is not narrowed to the group, so a query that already splits the domain counts even
  // when the tab is used by another group.
  auto all = db::ListSplitInboxes(*DB);
  if (!all) return false;
  for (const auto& t : *all) {
    if (t.Query && RuleHasTerm(*t.Query, needle)) return true;
  }
  return false;
}

// Finds the custom tab that takes most of the domain's mail while this sender's mail mostly goes
// elsewhere. The tab needs at least 10 messages and 60% of the total: 12 of 18 passes (the bar is
// 10.8), 12 of 25 does not (15). A failed count, list or share gives an empty candidate. DB must
// be set; the caller checks it.
TabCandidate SenderProfileService::moveTabCandidate(int64_t group_id, const std::string& sender,
                                                    const std::string& domain, TimePoint t_now) {
  TabCandidate none;
  const std::string since = Stamp(t_now - kQuiet);
  db::TabCounts counts = db::DomainTabCounts(*DB, group_id, domain, sender, since);
  if (counts.err || counts.counts.empty()) return none;
  auto tabs_list = db::ListActiveSplitInboxesForGroup(*DB, group_id);
  if (!tabs_list) return none;
  int64_t total = 0;
  // Built-in tabs are part of the total although they can never win, so a domain whose mail mostly
  // sits in them yields no candidate.
  for (const auto& [id, n] : counts.counts) total += n;
  // best points into tabs_list, which must not change until the candidate is filled. With best_n
  // starting at 0, a tab without mail is never chosen.
  const db::SplitInbox* best = nullptr;
  int64_t best_n = 0;
  // Ties go to the smaller tab id, so the same mail always proposes the
  // same tab.
  for (const auto& t : *tabs_list) {
    if (tabs::IsBuiltinID(t.ID)) continue;
    auto it = counts.counts.find(t.ID);
    int64_t n = it == counts.counts.end() ? 0 : it->second;
    if (n > best_n || (n == best_n && n > 0 && best && t.ID < best->ID)) {
      best = &t;
      best_n = n;
    }
  }
  if (!best || best_n < 10 || static_cast<double>(best_n) < 0.6 * static_cast<double>(total)) return none;
  auto share = db::SenderTabCount(*DB, group_id, sender, best->ID, since);
  // Goes on only when less than half of the sender's own mail is in the tab: 4 of 10 continues (8
  // < 10), 5 of 10 stops. Doubling keeps the test in whole numbers.
  if (!share || share->All == 0 || 2 * share->InTab >= share->All) return none;
  if (auto rule = db::GetSplitInboxRule(*DB, group_id, best->ID); rule && RuleHasTerm(*rule, sender)) return none;
  TabCandidate c;
  c.TabID = best->ID;
  c.TabName = best->Name;
  c.Domain = domain;
  c.Hits = best_n;
  c.Total = total;
  return c;
}

// Refreshes the features of the domain's other senders when split_domain could still be offered
// but too few rows are stored. True tells the caller to read the rows again. The checks that need
// no query come before the throttle, so a sender ruled out by its own answers, VIP state or reply
// rate does not use up the domain's turn.
bool SenderProfileService::ensureDomainFeatures(int64_t group_id, const std::string& domain,
                                                const SuggestionInput& in) {
  const auto& f = in.Features;
  if (!DB || in.decided("split_domain") || in.VIP || in.Decision == "vip" ||
      (f.ReplyRateSamples > 0 && f.ReplyRate > 0.1)) {
    return false;
  }
  if (BusyDomain(in.DomainFeatures)) return false;
  const TimePoint t_now = now();
  // The turn is taken before the query, so a failed read or a domain that proves too small also
  // waits six hours.
  if (!domainThrottle().Try(DatabaseKey(*DB) + "|" + std::to_string(group_id) + "|" + domain, t_now)) return false;
  auto top = db::TopSendersAtDomain(*DB, group_id, domain, Stamp(t_now - std::chrono::hours(24 * 180)), 16);
  if (!top) return false;
  int64_t messages = 0;
  std::vector<std::string> addresses;
  for (const auto& s : *top) {
    messages += s.Messages;
    addresses.push_back(s.SenderEmail);
  }
  // The same limits as BusyDomain, here on counts taken from the mail. Keep the two in step, or
  // senders get refreshed for a domain that BusyDomain then rejects.
  if (top->size() < 3 || messages < 40) return false;
  StoredFeatures stored;
  for (const auto& r : in.DomainFeatures) stored[normalizeAddr(r.SenderEmail)] = r;
  return features().refreshStaleSenderFeatures(group_id, addresses, stored);
}

// Lists the group's custom tabs as the model sees them, and as its answer is later checked. The
// group's rule wins over the tab's own query. A tab described as "Shops and deals" with the rule
// domain:shop.example becomes "Shops and deals (rule: domain:shop.example)".
std::vector<SuggestTabOption> SenderProfileService::ownTabs(int64_t group_id) {
  std::vector<SuggestTabOption> out;
  auto list = db::ListActiveSplitInboxesForGroup(*DB, group_id);
  if (!list) return out;
  std::map<std::string, std::string> rules;
  if (auto r = db::ListSplitInboxRules(*DB, group_id)) rules = std::move(*r);
  for (const auto& t : *list) {
    if (tabs::IsBuiltinID(t.ID)) continue;
    std::string about(TrimSpace(t.Description.value_or("")));
    std::string rule;
    if (auto it = rules.find(t.ID); it != rules.end() && !TrimSpace(it->second).empty()) {
      rule = std::string(TrimSpace(it->second));
    } else if (t.Query && !TrimSpace(*t.Query).empty()) {
      rule = *t.Query;
    }
    // The outer trim drops the leading space when there is no description. The cut at 120 code
    // points keeps a long rule from swelling the text handed to the model.
    if (!rule.empty()) about = std::string(TrimSpace(about + " (rule: " + cutRunesEllipsis(rule, 120) + ")"));
    out.push_back({t.ID, t.Name, about});
  }
  return out;
}

// Asks the model, through the cache, which existing tab suits the sender, then applies checks like
// those of moveTabCandidate. No model, no custom tab or an unusable answer gives nullopt, and the
// rule's own offer stands.
std::optional<SenderProfileService::FoundTab> SenderProfileService::aiExistingTab(int64_t group_id,
                                                                                   const std::string& sender) {
  if (!AI) return std::nullopt;
  auto tabs_list = ownTabs(group_id);
  if (tabs_list.empty()) return std::nullopt;
  std::shared_ptr<SuggestionAI> ai = AI;
  std::shared_ptr<db::Database> db = DB;
  Clock& c = clock ? *clock : RealClock();
  // The key holds database, group and sender but not the tabs, so a cached answer may name a tab
  // that has since gone. The callable captures copies and shared pointers instead of this, so it
  // does not depend on the service object's lifetime.
  std::string answer = aiAnswerCache().cachedAI(
      DatabaseKey(*DB) + "|tab|" + std::to_string(group_id) + "|" + sender,
      [ai, db, group_id, sender, tabs_list](const Context& ctx) -> Result<std::string> {
        std::vector<std::string> subjects;
        if (auto s = db::RecentSubjectsFromSender(*db, group_id, sender, 8)) subjects = std::move(*s);
        std::string name = db::SenderDisplayName(*db, group_id, sender);
        return ai->PickExistingTab(ctx, group_id, sender, name, subjects, tabs_list);
      },
      c);
  const SuggestTabOption* found = nullptr;
  for (const auto& t : tabs_list) {
    // Only an exact id from the current list is accepted. An empty or invented answer matches
    // nothing and ends as no tab.
    if (t.ID == answer) found = &t;
  }
  if (!found) return std::nullopt;
  auto share = db::SenderTabCount(*DB, group_id, sender, found->ID, Stamp(now() - kQuiet));
  // Unlike moveTabCandidate, a sender with no mail in the window passes, because the pick rests on
  // the model and not on counts.
  if (!share || (share->All > 0 && 2 * share->InTab >= share->All)) return std::nullopt;
  if (auto rule = db::GetSplitInboxRule(*DB, group_id, found->ID); rule && RuleHasTerm(*rule, sender)) {
    return std::nullopt;
  }
  return FoundTab{found->ID, found->Name, found->About};
}

// Returns the name and whether the model gave it, so the caller can mark the offer. The "|name|"
// part keeps these entries apart from the "|tab|" answers in the same cache.
std::pair<std::string, bool> SenderProfileService::aiTabName(int64_t group_id, const std::string& key,
                                                             const std::string& what,
                                                             const std::vector<std::string>& subjects,
                                                             const std::string& fallback) {
  if (!AI) return {fallback, false};
  std::shared_ptr<SuggestionAI> ai = AI;
  Clock& c = clock ? *clock : RealClock();
  std::string name = aiAnswerCache().cachedAI(
      DatabaseKey(*DB) + "|name|" + std::to_string(group_id) + "|" + key,
      [ai, group_id, what, subjects](const Context& ctx) { return ai->NameTab(ctx, group_id, what, subjects); }, c);
  if (name.empty()) return {fallback, false};
  return {name, true};
}

// Changes the offer in place: either the model's tab pick replaces it whole, or a split_domain
// offer gets a better name. Kinds outside the list below, such as unsubscribe and make_vip, stay
// as the rules made them.
void SenderProfileService::enhanceWithAI(int64_t group_id, const std::string& sender, SenderSuggestionDTO& offer,
                                         const SuggestionInput& in) {
  if (!AI) return;
  // k refers into offer and changes once offer is replaced, so the branch that replaces it must
  // return at once.
  const std::string& k = offer.Kind;
  if ((k == "move_to_feed" || k == "split_domain" || k == "bundle_sender" || k == "bundle_subject") &&
      !in.decided("move_to_tab")) {
    if (auto tab = aiExistingTab(group_id, sender)) {
      // Built fresh rather than edited, so no subject, signals or split query of the replaced
      // offer is left in it.
      SenderSuggestionDTO o;
      o.Kind = "move_to_tab";
      o.Target = sender;
      o.Evidence = "This looks like " + tab->Name + " mail.";
      o.TabID = tab->ID;
      o.TabName = tab->Name;
      o.AI = true;
      offer = std::move(o);
      return;
    }
  }
  if (k == "split_domain") {
    std::vector<std::string> subjects;
    if (auto s = db::RecentSubjectsFromSender(*DB, group_id, sender, 8)) subjects = std::move(*s);
    auto [name, from_model] =
        aiTabName(group_id, "domain:" + offer.Target, "mail from the domain " + offer.Target, subjects, offer.SplitName);
    if (from_model) {
      // Only the label comes from the model; SplitQuery keeps the exact domain term.
      offer.SplitName = name;
      offer.AI = true;
    }
  }
}

// Gathers the evidence, lets TopSuggestion choose, then completes the winner. An empty optional is
// the normal "nothing to offer"; an error comes only from reading the feature rows. The steps
// build on each other through in: the answers must be there before the first decided() call, and
// the domain's rows before the split check.
Result<std::optional<SenderSuggestionDTO>> SenderProfileService::GetSenderSuggestion(int64_t group_id,
                                                                                     int64_t account_id,
                                                                                     const std::string& raw) {
  using Out = std::optional<SenderSuggestionDTO>;
  const std::string sender = normalizeAddr(raw);
  if (!DB || group_id <= 0 || account_id <= 0 || sender.empty()) return Out();
  db::Database& db = *DB;
  const std::string full_domain = addressDomain(sender);
  // People at a public mail provider share no company, so domain is emptied and the domain steps
  // are skipped. full_domain is kept for looking up answers.
  const std::string domain = full_domain.empty() || tabs::isPublicMailProviderDomain(full_domain) ? "" : full_domain;
  db::SenderFeaturesList rows = db::SenderFeaturesForSuggestion(db, group_id, sender, domain);
  if (rows.err) return Fail(rows.err);
  // The refresh writes to the store, so the rows read above are out of date and must be read
  // again.
  if (features().refreshStaleSenderFeatures(group_id, {sender}, OwnRows(rows.rows, sender))) {
    rows = db::SenderFeaturesForSuggestion(db, group_id, sender, domain);
    if (rows.err) return Fail(rows.err);
  }
  SuggestionInput in;
  in.Now = now();
  in.Sender = sender;
  StoredFeatures own = OwnRows(rows.rows, sender);
  if (own.empty()) return Out();
  in.Features = own.begin()->second;
  if (!domain.empty()) in.DomainFeatures = rows.rows;
  // A failed read of VIP, preference or bundle mode keeps the default and the search goes on.
  if (auto vip = db::IsSenderVIPInGroup(db, group_id, sender)) in.VIP = *vip;
  if (auto p = db::GetSenderPreference(db, account_id, sender); p && *p) in.Decision = (*p)->Decision;
  if (auto mode = db::BundleRuleModeInGroup(db, group_id, sender)) in.BundleMode = *mode;
  if (auto mail = db::SenderMailEvidenceFor(db, group_id, sender, 30)) {
    in.Mail = *mail;
    in.Machine = isMachineSender(sender, &in.Mail);
  } else {
    in.Machine = isMachineAddress(sender);
  }
  // Behaviour can only add to the verdict; it never clears a sender already taken for a machine.
  if (!in.Machine) in.Machine = machineByBehavior(in.Features);
  std::vector<std::string> targets = {sender, "*"};
  if (!full_domain.empty()) targets.push_back(full_domain);
  db::SuggestionAnswerMap answers = db::SenderSuggestionAnswers(db, account_id, targets);
  // Without the answers an offer the user turned down for good could come
  // back: show none until they can be read.
  if (answers.err) return Out();
  // Has to precede everything that calls decided(), and needs in.Now for the 90-day cutoff.
  in.Answers = decidedFromAnswers(answers.answers, sender, full_domain, in.Now);
  if (in.Machine && !domain.empty() && !in.decided("move_to_tab")) {
    in.Candidate = moveTabCandidate(group_id, sender, domain, in.Now);
  }
  // Comes after VIP, Decision and Answers are set, since ensureDomainFeatures tests them. If the
  // second read fails the earlier rows stay.
  if (!domain.empty() && ensureDomainFeatures(group_id, domain, in)) {
    db::SenderFeaturesList again = db::SenderFeaturesForSuggestion(db, group_id, sender, domain);
    if (!again.err) in.DomainFeatures = again.rows;
  }
  if (subjectEvidenceWanted(in)) {
    if (auto s = db::RecentSubjectsFromSender(db, group_id, sender, 30)) in.RecentSubjects = std::move(*s);
  }
  if (domainEvidenceWanted(in)) in.DomainSplit = domainAlreadySplit(group_id, full_domain);
  auto top = TopSuggestion(in);
  if (!top) return Out();
  SenderSuggestionDTO offer;
  offer.Kind = top->Kind;
  offer.Target = top->Target;
  offer.Evidence = top->Evidence;
  offer.Subject = top->Subject;
  offer.Signals = top->Signals;
  if (offer.Kind == "move_to_tab") {
    offer.TabID = in.Candidate.TabID;
    offer.TabName = in.Candidate.TabName;
  } else if (offer.Kind == "split_domain") {
    offer.SplitQuery = "domain:" + offer.Target;
    offer.SplitName = offer.Target;
  } else if (offer.Kind == "unsubscribe") {
    offer.EmailID = in.Mail.UnsubEmailID;
  }
  enhanceWithAI(group_id, sender, offer, in);
  // Last on purpose: the texts shown to the user depend on the kind and tab name, which
  // enhanceWithAI may have replaced.
  offer.decorate(sender);
  return Out(std::move(offer));
}

// Queues what is already stored: the answers, then the curated profiles of groups whose marker is
// on. A failed read stops it with that error, and records queued before then stay queued.
Error SenderProfileService::BackfillSync() {
  if (!Metasync || !DB) return Error();
  auto states = db::AllSenderSuggestionStates(*DB);
  if (!states) return states.error();
  for (const auto& s : *states) {
    // Sends the stored decision time, not the present one, so an old dismissal does not begin a
    // new quiet on another device.
    enqueueSenderSuggestionSync(s.AccountID, s.Target, s.Kind, s.State, false, s.DecidedAt);
  }
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) return groups.error();
  for (const auto& g : *groups) {
    if (!Metasync->GroupMarkerOn(g.ID)) continue;
    auto curated = db::ListCuratedSenderProfiles(*DB, g.ID);
    if (!curated) return curated.error();
    for (const auto& c : *curated) {
      enqueueSenderCurationSync(g.ID, c.Email, c.UserOverrides, c.Tags, c.UserNotes, c.AIInstruction);
    }
  }
  return Error();
}

void SenderProfileService::enqueueSenderSuggestionSync(int64_t account_id, const std::string& raw_target,
                                                       const std::string& raw_kind, const std::string& state,
                                                       bool deleted, const std::string& decided_at) {
  if (!Metasync || !DB) return;
  const std::string target = lowerTrim(raw_target);
  const std::string kind(TrimSpace(raw_kind));
  if (target.empty() || kind.empty()) return;
  // Only final answers travel. A deletion carries no state and must get past this test.
  if (!deleted && state != "accepted" && state != "dismissed") return;
  auto acct = Metasync->AccountSyncKey(account_id);
  if (!acct || !acct->syncs || !Metasync->SyncEnabled()) return;
  const std::string key = lowerTrim(acct->address) + "|" + target + "|" + kind;
  if (deleted) {
    Metasync->EnqueueChange("sender_suggestion", key, "", true);
    return;
  }
  OrderedJson p;
  p["state"] = state;
  p["decided_at"] = decided_at;
  Metasync->EnqueueChange("sender_suggestion", key, DumpJSON(p), false);
}

// Turns an answer into a learning signal about one address; domains and "*" hold no @ and give
// none. An accepted tidy-up gives suggestion_tidied, a dismissed one suggestion_kept, and a
// dismissed make_vip nothing.
void SenderProfileService::recordSuggestionSignal(int64_t account_id, const std::string& target,
                                                  const std::string& kind, const std::string& state) {
  if (!DB || target.find('@') == std::string::npos) return;
  auto account = db::GetAccount(*DB, account_id);
  if (!account) return;
  std::string action;
  if (IsTidyUpKind(kind)) {
    action = state == "accepted" ? "suggestion_tidied" : state == "dismissed" ? "suggestion_kept" : "";
  } else if (kind == "make_vip" && state == "accepted") {
    action = "suggestion_vip";
  } else if (kind == "remove_vip" && state == "accepted") {
    action = "suggestion_tidied";
  }
  if (action.empty()) return;
  // The answer is already saved by now, so a failure here is not passed on to the user.
  Ignore(db::RecordAgentSignalDetail(*DB, account->GroupID, target, "", action, ""));
}

// Saves first, then queues the sync record and the signal, so an answer that was not stored is not
// announced elsewhere. The target is lower-cased, but the kind is only trimmed and must match in
// case.
Error SenderProfileService::AnswerSenderSuggestion(const AnswerSenderSuggestionRequest& req) {
  const std::string target = lowerTrim(req.Target);
  const std::string kind(TrimSpace(req.Kind));
  if (!DB || req.AccountID == 0 || target.empty() || !ValidSuggestionKind(kind) ||
      (req.State != "accepted" && req.State != "dismissed")) {
    return Error();
  }
  // One stamp for both the store and the sync record, so the two agree on when the answer was
  // given.
  const std::string decided = Stamp(now());
  if (Error err = db::SetSenderSuggestionState(*DB, req.AccountID, target, kind, req.State, decided)) return err;
  enqueueSenderSuggestionSync(req.AccountID, target, kind, req.State, false, decided);
  recordSuggestionSignal(req.AccountID, target, kind, req.State);
  return Error();
}

// A stop is a dismissal of the kind for the target "*", written to each active account of the
// group; resuming deletes it. An unknown kind is an error here, and group 0 gives the same
// message. After a failure partway, the accounts already done keep the change.
Error SenderProfileService::setSuggestionKindStopped(int64_t group_id, const std::string& kind, bool stopped) {
  if (!DB || group_id <= 0 || !ValidSuggestionKind(kind)) {
    return Errorf("unknown suggestion kind %s", Quote(kind).c_str());
  }
  auto accounts = db::ListActiveAccountIDsByGroup(*DB, group_id);
  if (!accounts) return accounts.error();
  const std::string decided = Stamp(now());
  for (int64_t id : *accounts) {
    if (stopped) {
      if (Error err = db::SetSenderSuggestionState(*DB, id, "*", kind, "dismissed", decided)) return err;
      enqueueSenderSuggestionSync(id, "*", kind, "dismissed", false, decided);
    } else {
      auto gone = db::ClearSenderSuggestionState(*DB, id, "*", kind);
      if (!gone) return gone.error();
      // Queued even if this account had nothing to clear, so a stop held on another device is
      // lifted as well.
      enqueueSenderSuggestionSync(id, "*", kind, "", true, decided);
    }
  }
  return Error();
}

Error SenderProfileService::StopSuggestionKind(int64_t group_id, const std::string& kind) {
  return setSuggestionKindStopped(group_id, kind, true);
}

Error SenderProfileService::ResumeSuggestionKind(int64_t group_id, const std::string& kind) {
  return setSuggestionKindStopped(group_id, kind, false);
}

// A kind stopped in just one account of the group is listed. An account whose answers cannot be
// read is skipped; the set leaves the result sorted and without duplicates.
Result<std::vector<std::string>> SenderProfileService::ListStoppedSuggestionKinds(int64_t group_id) {
  std::vector<std::string> out;
  if (!DB || group_id <= 0) return out;
  auto accounts = db::ListActiveAccountIDsByGroup(*DB, group_id);
  if (!accounts) return Fail(accounts.error());
  std::set<std::string> kinds;
  for (int64_t id : *accounts) {
    db::SuggestionStateMap states = db::SenderSuggestionStates(*DB, id, {"*"});
    if (states.err) continue;
    if (auto it = states.states.find("*"); it != states.states.end()) {
      for (const auto& [kind, state] : it->second) {
        if (state == "dismissed") kinds.insert(kind);
      }
    }
  }
  out.assign(kinds.begin(), kinds.end());
  return out;
}

}  // namespace kestiva::services::senders
