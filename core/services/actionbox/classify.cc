/*
 * Turns a listing's message rows into the ordered list of asks shown to the user.
 * classifyActionBox drives it: calendar asks claim their conversations first, then each run of
 * adjacent rows with the same thread key is checked against the user's earlier answers and passed
 * to classifyThread. That condenses the run into threadFacts and tries the groups in a fixed
 * order, where the first match wins. Accepted asks go to a per-group shortlist or, for groups
 * without one, through a budget shared by the whole walk. The shortlists are emptied only after
 * the last row, and orderAsks then settles the final order.
 */
#include "core/services/actionbox/classify.h"

#include <algorithm>
#include <chrono>

#include "core/base/text.h"
#include "core/services/senders/addresses.h"

namespace kestiva::services::actionbox {

using senders::normalizeAddr;
using senders::parseActionTime;
using senders::quoteReason;

// ---- Ask states.

bool askStateIndex::silences(const std::string& key, const db::EmailDB& e) const {
  if (states.empty()) return false;
  auto acct = states.find(e.AccountID);
  if (acct == states.end()) return false;
  auto st = acct->second.find(key);
  if (st == acct->second.end()) return false;
  auto decided = parseActionTime(st->second.DecidedAt);
  auto at = parseActionTime(e.Timestamp);
  // If either time cannot be read, nothing is silenced. Equal times count as silenced: an answer
  // at 10:00 covers a message from 10:00, while one from 10:01 brings the conversation back.
  return decided && at && *at <= *decided;
}

// Rows must be newest first. The user's own messages are passed over, so writing again after
// answering does not reopen the conversation; a newer message from someone else does.
bool askStateIndex::silencesRun(const std::vector<db::EmailDB>& rows, const OwnSet& own,
                                const std::string& key) const {
  if (states.empty() || rows.empty()) return false;
  for (const db::EmailDB& e : rows) {
    if (!own.count(normalizeAddr(e.SenderEmail))) return silences(key, e);
  }
  // Reached when all rows are the user's own, so there is no incoming time to compare and a
  // readable decision time is enough.
  auto acct = states.find(rows.front().AccountID);
  if (acct == states.end()) return false;
  auto st = acct->second.find(key);
  return st != acct->second.end() && parseActionTime(st->second.DecidedAt).has_value();
}

// Fills just the two fields that silences reads. If silences comes to read another field of the
// message, it has to be copied here as well.
bool askStateIndex::silencesAsk(const std::string& key, const ActionAsk& ask) const {
  db::EmailDB e;
  e.AccountID = ask.Email.AccountID;
  e.Timestamp = ask.Email.Timestamp;
  return silences(key, e);
}

// ---- One conversation.

std::string threadKeyOf(const db::EmailDB& e) {
  // A message without a thread id is a conversation of its own under its row id. classifyActionBox
  // makes the same choice for calendar asks, and the two must agree for a claimed conversation to
  // be recognised.
  return e.ThreadID && !e.ThreadID->empty() ? *e.ThreadID : e.ID;
}

std::vector<db::EmailDB> dedupThreadMessages(std::vector<db::EmailDB> rows) {
  if (rows.size() < 2) return rows;
  std::vector<db::EmailDB> out;
  std::map<std::string, size_t> seen;
  auto has_tab = [](const db::EmailDB& e) { return e.SplitInboxID && !e.SplitInboxID->empty(); };
  for (db::EmailDB& e : rows) {
    // The prefixes keep a message id from matching the row id of a message that has none.
    std::string id = e.MessageID && !e.MessageID->empty() ? "m:" + *e.MessageID : "i:" + e.ID;
    auto it = seen.find(id);
    if (it == seen.end()) {
      seen.emplace(id, out.size());
      out.push_back(std::move(e));
    } else if (!has_tab(out[it->second]) && has_tab(e)) {
      // The better copy takes over the slot of the first one, so the newest-first order is kept.
      out[it->second] = std::move(e);
    }
  }
  return out;
}

// Relies on the first row being the newest. An empty run, or a newest message with an unreadable
// time, gives no facts and so no ask.
std::optional<threadFacts> gatherThread(const std::vector<db::EmailDB>& raw, const OwnSet& own,
                                        const FeatureMap& features) {
  std::vector<db::EmailDB> rows = dedupThreadMessages(raw);
  if (rows.empty()) return std::nullopt;
  auto t = parseActionTime(rows.front().Timestamp);
  if (!t) return std::nullopt;
  threadFacts f;
  f.newest = rows.front();
  f.newestTime = *t;
  f.newestIsUser = own.count(normalizeAddr(f.newest.SenderEmail)) > 0;
  f.count = static_cast<int>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string from = normalizeAddr(rows[i].SenderEmail);
    bool mine = own.count(from) > 0;
    // Picks the sender of the newest message not written by the user.
    if (!mine && f.counterpart.empty()) f.counterpart = from;
    if (mine && i > 0) f.userWroteEarlier = true;
  }
  // When the user wrote last, the person addressed matters more than whoever wrote earlier, so the
  // first other recipient replaces that sender. With no such recipient the sender found above
  // stays.
  if (f.newestIsUser) {
    std::string other = firstOtherRecipient(own, f.newest);
    if (!other.empty()) f.counterpart = other;
  } else {
    f.counterpart = normalizeAddr(f.newest.SenderEmail);
  }
  if (!f.counterpart.empty()) {
    auto it = features.find(f.counterpart);
    if (it != features.end()) {
      f.features = it->second;
      f.hasFeatures = true;
    }
  }
  return f;
}

namespace {

std::string EngagementBand(const threadFacts& f, const std::string& group) {
  if (!isShortlistedGroup(group)) return "";
  std::string band = "normal";
  if (f.hasFeatures && f.features.ReplyRateSamples >= 5) {
    if (f.features.ReplyRate >= 2.0 / 3.0) band = "high";
    else if (f.features.ReplyRate <= 0.2) band = "low";
  }
  if (group == "waiting" && f.hasFeatures && f.features.SenderResponseSamples >= 5 &&
      f.features.SenderResponseRate <= 0.25) {
    band = band == "high" ? "normal" : "low";
  }
  return band;
}

// The trim removes the leading space left when the hit has no marker.
std::string HitReason(const dates::DateHit& hit) {
  return std::string(TrimSpace(hit.Marker + " " + quoteReason(hit.Text)));
}

bool RecentEnoughToAsk(TimePoint newest, TimePoint now) { return businessDaysSince(newest, now) <= 7; }

}  // namespace

ActionAsk threadFacts::ask(const std::string& group, std::vector<std::string> reasons) const {
  ActionAsk a;
  a.Email = db::ToEmail(newest);
  // Replaces the count with the number of messages left after duplicates were removed.
  a.Email.ThreadCount = count;
  a.Group = group;
  a.Reasons = std::move(reasons);
  a.Engagement = EngagementBand(*this, group);
  return a;
}

// Decides whether the newest message waits for the user's answer. It needs a human sender and an
// envelope that addresses the user, then either a detected question or request or a thread the
// user already wrote in.
std::optional<ActionAsk> threadFacts::replyAsk(const OwnSet& own, Duration age,
                                               const std::vector<std::string>& names) const {
  if (!isHumanSender(newest)) return std::nullopt;
  ReplyEnvelope env = replyEnvelopeOf(own, newest);
  if (!env.known) return std::nullopt;
  // Being in Cc is enough only when nobody else is in To or Cc.
  if (!(env.userInTo || (env.userInCc && env.othersInTo == 0 && env.othersInCc == 0))) return std::nullopt;
  auto found = askDetected(newest.Subject, newest.Preview);
  std::vector<std::string> reasons;
  // With two or more other people in To, the message must contain an ask and must mention the user
  // by name. The name test is skipped when no name is known.
  if (env.othersInTo >= 2) {
    if (!found) return std::nullopt;
    auto candidates = userNameCandidates({names, env.names});
    if (!candidates.empty()) {
      if (!mentionsUserName(newest.Subject, newest.Preview, candidates)) return std::nullopt;
      reasons.push_back("names you");
    }
  }
  bool thread_reason = false;
  if (userWroteEarlier && env.othersInTo == 0) {
    reasons.push_back("thread has your replies");
    thread_reason = true;
  }
  if (found) {
    reasons.push_back((found->kind == "request" ? "requests " : "asks ") + quoteReason(found->quote));
  } else if (!thread_reason) {
    return std::nullopt;
  }
  if (count > 1) reasons.push_back(std::to_string(count) + " messages");
  reasons.push_back("no reply in " + humanizeWait(age));
  return ask("reply", std::move(reasons));
}

std::optional<ActionAsk> classifyThread(const std::vector<db::EmailDB>& rows, const OwnSet& own, TimePoint now,
                                        actionBudget* budget, const FeatureMap& features,
                                        const std::vector<std::string>& names) {
  auto facts = gatherThread(rows, own, features);
  if (!facts) return std::nullopt;
  const threadFacts& f = *facts;
  if (isCalendarMail(f.newest)) return std::nullopt;
  Duration age = now - f.newestTime;
  // A message dated in the future would give a negative age, so it is treated as just arrived.
  if (age < Duration::zero()) age = Duration::zero();
  const std::string silence = humanizeSilence(age);

  if (f.newestIsUser) {
    // Promises are tried before the silence rule, so a recent message with a promise is not listed
    // as waiting.
    if (age <= std::chrono::days(14)) {
      if (auto p = promisePhrase(f.newest.Preview, budget, f.newestTime, now)) {
        return f.ask("promised", {"you said " + quoteReason(p->text), HitReason(p->hit), "sent " + silence + " ago"});
      }
    }
    bool personal = f.hasFeatures && f.features.SenderReplyLatencySamples >= 5 &&
                    f.features.SenderReplyLatencyMinutes > 0;
    Duration threshold = std::chrono::days(2);
    if (personal) {
      int64_t m = f.features.SenderReplyLatencyMinutes;
      // The wait adapts to the counterpart's usual delay in minutes: 200 gives one day, 300 two,
      // 3000 three and 5000 four. Without enough samples it stays at two days.
      threshold = std::chrono::days(m <= 240 ? 1 : m <= 1440 ? 2 : m <= 4320 ? 3 : 4);
    }
    // The lower bound is elapsed time, the upper one seven business days. This branch returns in
    // every case, so the rules further down see only messages from others.
    if (age < threshold || !RecentEnoughToAsk(f.newestTime, now)) return std::nullopt;
    std::string recipient = firstOtherRecipient(own, f.newest);
    if (recipient.empty()) return std::nullopt;
    std::vector<std::string> reasons = {silence + " silence"};
    if (std::string r = rarelyAnswersReason(f.hasFeatures, f.features); !r.empty()) reasons.push_back(r);
    if (personal) reasons.push_back("usually answers in " + humanizeLatency(f.features.SenderReplyLatencyMinutes));
    ActionAsk a = f.ask("waiting", std::move(reasons));
    a.Recipient = recipient;
    a.Threshold = personal ? "personal" : "default";
    return a;
  }

  // After an hour the message is no longer a code, but the rules below can still match it.
  if (isOTPSubject(f.newest.Subject) && !isHumanSender(f.newest) && age <= std::chrono::hours(1)) {
    return f.ask("codes", {"one-time code", "no-reply sender", "arrived " + humanizeMinutes(age)});
  }
  const std::string text = f.newest.Subject + "\n" + f.newest.Preview;
  const std::string lower = ToLowerASCII(text);
  if (auto b = billAsk(text, lower, budget, f.newestTime, now)) {
    return f.ask("bill", {"amount " + quoteReason(b->text), HitReason(b->hit)});
  }
  if (auto x = expiringAsk(text, lower, budget, f.newestTime, now)) {
    std::vector<std::string> reasons = {HitReason(x->hit)};
    // The phrase is left out when it just repeats the marker already quoted.
    if (!EqualFoldASCII(x->text, TrimSpace(x->hit.Marker))) reasons.push_back(quoteReason(x->text));
    return f.ask("expiring", std::move(reasons));
  }
  if (auto t = travelAsk(text, lower, budget, f.newestTime, now)) {
    return f.ask("travel", {"booking " + quoteReason(t->text), "travel " + quoteReason(t->hit.Text)});
  }
  // Bill, expiring and travel asks are not bound by this age limit; reply asks are.
  if (!RecentEnoughToAsk(f.newestTime, now)) return std::nullopt;
  return f.replyAsk(own, age, names);
}

// ---- Acceptance and order.

int engagementRank(const std::string& engagement) {
  if (engagement == "high") return 0;
  if (engagement == "low") return 2;
  return 1;
}

// Better engagement comes first, then the newer message. Equal asks are not before each other, as
// the sorted insert requires.
bool asksBefore(const rankedAsk& a, const rankedAsk& b) {
  int ra = engagementRank(a.ask.Engagement), rb = engagementRank(b.ask.Engagement);
  if (ra != rb) return ra < rb;
  return a.at > b.at;
}

void askShortlist::offer(const ActionAsk& ask) {
  if (limit <= 0) return;
  rankedAsk r{ask, parseActionTime(ask.Email.Timestamp).value_or(TimePoint{})};
  if (static_cast<int>(rows.size()) < limit) {
    insert(std::move(r));
    return;
  }
  // A full list compares the newcomer with its last and worst row. On a tie the earlier ask stays.
  if (asksBefore(r, rows.back())) {
    rows.pop_back();
    insert(std::move(r));
  }
}

void askShortlist::insert(rankedAsk r) {
  // upper_bound places the ask after its equals, so ties keep their order of arrival.
  auto at = std::upper_bound(rows.begin(), rows.end(), r,
                             [](const rankedAsk& x, const rankedAsk& row) { return asksBefore(x, row); });
  rows.insert(at, std::move(r));
}

std::vector<ActionAsk> askShortlist::take() {
  std::vector<ActionAsk> out;
  for (rankedAsk& r : rows) out.push_back(std::move(r.ask));
  rows.clear();
  return out;
}

// Only shortlisted groups get an entry, and classifyActionBox takes a missing entry to mean that
// the group goes by budget.
std::map<std::string, askShortlist> newAskShortlists() {
  std::map<std::string, askShortlist> out;
  for (const std::string& g : askGroupOrder()) {
    if (isShortlistedGroup(g)) out[g].limit = actionCapFor(g);
  }
  return out;
}

std::vector<ActionAsk> orderAsks(const std::vector<ActionAsk>& asks) {
  std::vector<ActionAsk> out;
  for (const std::string& g : askGroupOrder()) {
    std::vector<ActionAsk> group;
    for (const ActionAsk& a : asks) {
      if (a.Group == g) group.push_back(a);
    }
    // The stable sort keeps the incoming order within a band, so the newest-first order of the
    // shortlists survives.
    std::stable_sort(group.begin(), group.end(), [](const ActionAsk& a, const ActionAsk& b) {
      return engagementRank(a.Engagement) < engagementRank(b.Engagement);
    });
    for (ActionAsk& a : group) out.push_back(std::move(a));
  }
  return out;
}

std::vector<ActionAsk> classifyActionBox(const std::vector<db::EmailDB>& rows, const OwnSet& own, TimePoint now,
                                         const askStateIndex& states, const FeatureMap& features,
                                         const std::vector<ActionAsk>& calendar_asks,
                                         const std::vector<std::string>& names) {
  actionBudget budget = newActionBudget();
  auto shortlists = newAskShortlists();
  std::set<std::string> taken;
  std::vector<ActionAsk> accepted;
  auto accept = [&](const ActionAsk& a) {
    auto sl = shortlists.find(a.Group);
    if (sl != shortlists.end()) {
      sl->second.offer(a);
    } else if (budget.wants(a.Group)) {
      budget.took(a.Group);
      accepted.push_back(a);
    }
  };
  for (const ActionAsk& a : calendar_asks) {
    std::string key = a.Email.ThreadID.empty() ? a.Email.ID : a.Email.ThreadID;
    // The conversation is claimed before the silence check, so a silenced calendar ask also keeps
    // its mail from producing another ask.
    if (!taken.insert(key).second) continue;
    if (states.silencesAsk(key, a)) continue;
    accept(a);
  }
  for (size_t i = 0; i < rows.size();) {
    const std::string key = threadKeyOf(rows[i]);
    size_t j = i + 1;
    while (j < rows.size() && threadKeyOf(rows[j]) == key) ++j;
    std::vector<db::EmailDB> run(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                 rows.begin() + static_cast<std::ptrdiff_t>(j));
    // Moves on before the skip below, which would otherwise loop on the same run.
    i = j;
    if (taken.count(key) || states.silencesRun(run, own, key)) continue;
    if (auto a = classifyThread(run, own, now, &budget, features, names)) accept(*a);
  }
  for (const std::string& g : askGroupOrder()) {
    auto sl = shortlists.find(g);
    if (sl == shortlists.end()) continue;
    for (ActionAsk& a : sl->second.take()) accepted.push_back(std::move(a));
  }
  std::vector<ActionAsk> out = orderAsks(accepted);
  // Cut after ordering, so the groups at the end of the order lose out first.
  if (out.size() > kMaxAsks) out.resize(kMaxAsks);
  return out;
}


}  // namespace kestiva::services::actionbox
