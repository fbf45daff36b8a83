// The learning distiller; see distiller.h.
#include "core/services/learning/distiller.h"

#include <openssl/sha.h>

#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/decisions.h"

namespace kestiva::services::learning {

namespace {

// 24 * 60 hours is 60 days; older signals are not counted.
constexpr auto kWindow = std::chrono::hours(24 * 60);
// Caps what one run may store. Candidates beyond the cap are not lost: a later run finds them
// again while their signals are still in the window.
constexpr size_t kPerRun = 2;
constexpr auto kFirstRun = std::chrono::minutes(2);
constexpr auto kEvery = std::chrono::hours(1);

std::string TrimmedText(const std::string& s) { return std::string(TrimSpace(s)); }

// The ordered object keeps the pairs in the order given, so the stored text is predictable, such
// as {"kind":"distilled","key":"summary_wrong"}.
std::string ActionJSON(const std::vector<std::pair<std::string, std::string>>& action) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : action) j[k] = v;
  return DumpJSON(j);
}

// The key is written into the action as well, because distillNew reads it back from stored
// learnings to tell what was already proposed.
DistilledProposal Distilled(const std::string& key, const std::string& text) {
  return {key, text, {{"kind", "distilled"}, {"key", key}}};
}

// Text that is not a JSON object becomes a null value, from which Field reads every key as empty.
// A malformed detail thus counts as one with missing fields and raises no error.
Json Detail(const std::string& text) {
  auto j = ParseJSON(text);
  return j && j->is_object() ? *j : Json();
}

// A value that is not a string also reads as empty: {"watch":7} names no watch, while
// {"watch":"7"} does.
std::string Field(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? TrimmedText(it->get<std::string>()) : "";
}

}  // namespace

std::string shortHash(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes give twelve digits, high half first: the byte 0xa9 is written as "a9". These digits
  // are part of stored keys, so changing their number or case would make known work notes look
  // new.
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Works in two passes: the rows are first tallied by action, watch and sender, then the tallies
// that reach their threshold become proposals. The order of the output is a priority, since
// distillNew takes the first new ones and stops at its cap. Maps make that order independent of
// the row order, except where work notes share a key.
std::vector<DistilledProposal> distillCandidates(const std::vector<db::AgentSignalCount>& counts,
                                                 const std::set<std::string>& vip_senders) {
  struct SenderTally {
    int64_t act = 0, engage = 0, dismiss = 0;
  };
  struct WatchMiss {
    std::string title;
    std::vector<std::string> subjects;
    int64_t n = 0;
  };
  std::map<std::string, int64_t> totals;
  std::map<std::string, WatchMiss> watches;
  std::map<std::string, SenderTally> senders;
  std::vector<DistilledProposal> work;
  for (const auto& row : counts) {
    totals[row.Action] += row.Count;
    if (row.Action == "watch_miss") {
      Json d = Detail(row.Detail);
      std::string watch = Field(d, "watch");
      if (watch.empty()) continue;
      WatchMiss& w = watches[watch];
      w.n += row.Count;
      // The last title that is not empty wins, so a renamed watch is proposed under the name in
      // its latest row. A row without a title or subject still adds to the count.
      if (std::string title = Field(d, "title"); !title.empty()) w.title = title;
      if (std::string subject = Field(d, "subject");
          !subject.empty() && std::find(w.subjects.begin(), w.subjects.end(), subject) == w.subjects.end()) {
        w.subjects.push_back(subject);
      }
    } else if (row.Action == "work_not_useful") {
      Json d = Detail(row.Detail);
      std::string note = Field(d, "note"), title = Field(d, "title"), job = Field(d, "job");
      if (note.empty() || title.empty() || job.empty()) continue;
      // The hash is taken from the lower-cased note, so "Too Long" and "too long" for one job
      // share a key. The job is part of the key, so the same note on another job is a separate
      // proposal. A single such signal is enough, unlike the other patterns.
      std::string key = "work_note:" + job + ":" + shortHash(ToLowerASCII(note));
      work.push_back(Distilled(key, "For the Work job \"" + title + "\": " + note));
    }
    // Rows without a sender end here; otherwise four dismissals with no sender would add up to a
    // proposal about an empty name.
    if (row.Sender.empty()) continue;
    SenderTally& s = senders[row.Sender];
    if (row.Action == "done" || row.Action == "reply") {
      // A done or a reply counts as both acting and engaging, an open only as engaging. Five opens
      // therefore never suggest a VIP, but a single one rules out the "seldom important" proposal.
      s.act += row.Count;
      s.engage += row.Count;
    } else if (row.Action == "open") {
      s.engage += row.Count;
    } else if (row.Action == "dismiss") {
      s.dismiss += row.Count;
    }
  }

  std::vector<DistilledProposal> out;
  auto total = [&](const char* action) { return totals.count(action) ? totals.at(action) : 0; };
  if (total("summary_too_long") >= 2) {
    out.push_back(Distilled("summary_too_long", "Keep summaries short: two sentences and at most three points."));
  }
  if (total("summary_missed") >= 2) {
    out.push_back(
        Distilled("summary_missed", "In summaries, always give the amounts, the dates and who must act next."));
  }
  if (total("summary_wrong") >= 2) {
    out.push_back(
        Distilled("summary_wrong", "In summaries, state only what the messages say. If you are not sure, leave it out."));
  }
  for (const auto& [id, w] : watches) {
    // Two misses are needed, and they may be of the same subject. The sentence must also have a
    // title and at least one subject to quote.
    if (w.n < 2 || w.title.empty() || w.subjects.empty()) continue;
    std::string like = "\"" + w.subjects[0] + "\"";
    if (w.subjects.size() >= 2) like += " and \"" + w.subjects[1] + "\"";
    out.push_back(Distilled("watch_miss:" + id, "For the watch \"" + w.title + "\", mail like " + like +
                                                    " is not a match."));
  }
  // A stable sort keeps notes with equal keys in row order, so the first spelling is the one
  // distillNew keeps.
  std::stable_sort(work.begin(), work.end(),
                   [](const DistilledProposal& a, const DistilledProposal& b) { return a.Key < b.Key; });
  for (auto& w : work) out.push_back(std::move(w));
  for (const auto& [sender, s] : senders) {
    // Signals can carry a display name where an address belongs; only an
    // address can become a VIP.
    if (s.act >= 5 && !vip_senders.count(sender) && IsAddress(sender)) {
      std::string key = "vip:" + sender;
      out.push_back({key,
                     "Mail from " + sender + " is important to me.",
                     {{"kind", "vip_sender"}, {"value", sender}, {"key", key}}});
    }
  }
  for (const auto& [sender, s] : senders) {
    // No address is required here, because the proposal is only a sentence and adds nobody to a
    // list. A sender cannot get both proposals, since five actions also make engage at least five.
    if (s.dismiss >= 4 && s.engage == 0 && !vip_senders.count(sender)) {
      out.push_back(Distilled("low:" + sender,
                              "Mail from " + sender + " is seldom important. Do not show it in Worth a look."));
    }
  }
  return out;
}

Result<std::vector<DistilledProposal>> distillNew(db::Database& db, int64_t group_id, TimePoint now,
                                                  const std::vector<db::Learning>& existing) {
  std::vector<DistilledProposal> out;
  auto counts = db::AgentSignalCountsSince(db, group_id, now - kWindow);
  if (!counts) return Fail(counts.error());
  if (counts->empty()) return out;
  std::set<std::string> keys, texts;
  for (const auto& l : existing) {
    // A learning whose action holds no key, such as one with an empty action, is still recognized
    // by its text below.
    if (auto a = ParseJSON(l.Action); a && a->is_object()) {
      if (std::string key = Field(*a, "key"); !key.empty()) keys.insert(key);
    }
    texts.insert(db::LearningContentHash(l.Text));
  }
  std::set<std::string> vips;
  if (auto v = db::ListVIPSendersForGroup(db, group_id)) vips.insert(v->begin(), v->end());
  for (auto& c : distillCandidates(*counts, vips)) {
    // Known candidates are skipped without using up the cap, so a run can reach far down the list
    // to find two new ones.
    if (out.size() == kPerRun) break;
    if (keys.count(c.Key) || texts.count(db::LearningContentHash(c.Text))) continue;
    // Two candidates of one batch can share a key, as equal work notes do; recording it here keeps
    // the second out.
    keys.insert(c.Key);
    out.push_back(std::move(c));
  }
  return out;
}

// Timers hold only a weak pointer, so a waiting one does not keep the distiller alive and has to
// be stopped here. A run in progress holds a shared pointer, so destruction waits for it to end.
LearningDistiller::~LearningDistiller() {
  std::lock_guard lk(mu_);
  for (auto& [g, t] : timers_) t->Stop();
}

void LearningDistiller::nudge(int64_t group_id) {
  if (!DB || group_id <= 0) return;
  Clock& clock = Timers ? *Timers : RealClock();
  std::weak_ptr<LearningDistiller> weak = weak_from_this();
  std::lock_guard lk(mu_);
  if (auto it = timers_.find(group_id); it != timers_.end()) {
    // Stop returning true means the callback will not run, so its count is released here. On false
    // it has already fired, and its own run calls Done; releasing it here as well would count it
    // twice.
    if (it->second->Stop()) pending_.Done();
    timers_.erase(it);
  }
  pending_.Add(1);
  // The callback needs to know its own timer, which exists only once AfterFunc returns, so it gets
  // a cell that is filled afterwards. mu_ is held until the timer is also in the map, and the
  // callback takes mu_ before it reads the cell.
  auto cell = std::make_shared<std::shared_ptr<Timer>>();
  *cell = clock.AfterFunc(Debounce, [weak, group_id, cell] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->timers_.find(group_id);
      // If a nudge came just as this timer fired, the map already holds a newer timer for the
      // group. Erasing without the comparison would drop that one, and later nudges could no
      // longer stop it.
      if (it != self->timers_.end() && it->second == *cell) self->timers_.erase(it);
    }
    // Off the timer's thread: a run reads and writes the database.
    std::thread([self, group_id] {
      auto stored = self->runGroup(group_id);
      if (!stored) {
        Logf("learning distiller: group %lld: %s", static_cast<long long>(group_id),
             stored.error().Message().c_str());
      }
      self->pending_.Done();
    }).detach();
  });
  timers_[group_id] = *cell;
}

// Runs the groups one after another without the debounce; a group that fails is logged and the
// rest still get their turn.
void LearningDistiller::runAll() {
  if (!DB) return;
  auto groups = db::ListAccountGroups(*DB);
  if (!groups) {
    Logf("learning distiller: list groups: %s", groups.error().Message().c_str());
    return;
  }
  for (const auto& g : *groups) {
    auto stored = runGroup(g.ID);
    if (!stored) Logf("learning distiller: group %lld: %s", static_cast<long long>(g.ID), stored.error().Message().c_str());
  }
}

Result<std::vector<DistilledProposal>> LearningDistiller::runGroup(int64_t group_id) {
  std::vector<DistilledProposal> stored;
  if (!DB || group_id <= 0) return stored;
  // Held from reading the known learnings until the new ones are stored, so a second run sees what
  // the first one added.
  std::lock_guard lk(run_mu_);
  runs_.fetch_add(1);
  // The empty status asks for learnings of every status, so a dismissed proposal counts as known
  // and is not offered again.
  auto existing = db::ListLearnings(*DB, group_id, "");
  if (!existing) return Fail(existing.error());
  auto proposals = distillNew(*DB, group_id, Now ? Now() : std::chrono::system_clock::now(), *existing);
  if (!proposals) return Fail(proposals.error());
  for (auto& p : *proposals) {
    const std::string action = ActionJSON(p.Action);
    auto id = db::AddLearning(*DB, group_id, p.Text, "agent", "proposed", action);
    // Proposals stored before a failure stay in the database though the caller gets only the
    // error; the next run finds their keys and goes on with the others.
    if (!id) return Fail(id.error());
    if (Learning) Learning->enqueueLearningSync(group_id, p.Text, "agent", "proposed", false, action);
    stored.push_back(std::move(p));
  }
  return stored;
}

// A nudge counts as pending from its call until its run ends, so the wait covers the debounce too.
// Passes of runAll are not counted.
bool LearningDistiller::WaitIdle(Duration limit) {
  return pending_.WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

std::jthread StartLearningDistiller(const Context& ctx, std::shared_ptr<LearningDistiller> d) {
  if (!d || !d->DB) return {};
  return std::jthread([ctx, d](std::stop_token stop) {
    // Dropping the thread ends it too.
    auto [c, cancel] = WithCancel(ctx);
    // Ties the thread's stop request to the context, so that dropping the thread wakes a sleep
    // that may have an hour left. It is declared after cancel and so destroyed before it, and
    // cannot call a cancel that is gone.
    std::stop_callback on_stop(stop, [&cancel] { cancel(); });
    if (!SleepFor(c, kFirstRun)) return;
    d->runAll();
    while (SleepFor(c, kEvery)) d->runAll();
  });
}

}  // namespace kestiva::services::learning
