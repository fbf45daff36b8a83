/*
 * Picks the counterparts whose stored reply features are missing or too old, recomputes them from
 * message and thread rows, and writes them back. The background kick and the synchronous form both
 * select stale addresses first, then claim a key for the database and group, and only then run the
 * same chunked refresh. That refresh reads rows, folds them in memory without touching the store,
 * and upserts the result. The key has to be released when a refresh ends, or later requests for
 * that group are dropped for the life of the process.
 */
#include "core/services/senders/features.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "core/base/log.h"
#include "core/db/senders/profiles.h"
#include "core/services/detached/detached.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/internal.h"

namespace kestiva::services::senders {

namespace {

constexpr Duration kFreshFor = std::chrono::hours(6);
constexpr size_t kBackgroundLimit = 600;
constexpr size_t kForegroundLimit = 16;
constexpr size_t kChunk = 60;
// The two row limits apply to each chunk's query, not to a whole refresh.
constexpr int kMessageLimit = 20000;
constexpr int kThreadLimit = 40000;
constexpr Duration kSyncBound = std::chrono::seconds(20);

// At most one refresh per database and group, across every thread.
RunningKeys& inFlight() {
  // Built on first use, which C++ makes thread-safe for a local static. All service objects share
  // it, copies included, so the key has to name the database as well as the group.
  static RunningKeys f;
  return f;
}

std::string FlightKey(const db::Database& db, int64_t group_id) {
  return DatabaseKey(db) + "|sender-features:" + std::to_string(group_id);
}

// An empty denominator gives 0, the same value as a true rate of zero. Readers tell the two apart
// by the sample count stored beside each rate.
double Rate(int64_t num, int64_t den) { return den > 0 ? static_cast<double>(num) / static_cast<double>(den) : 0; }

// Raw counts for one counterpart. Sums and sample counts stay separate until the end of the fold,
// so that each rate is divided once and its sample count can be stored with it.
struct senderAccumulator {
  int64_t messages = 0;
  std::string firstSeen, lastSeen;
  int64_t toHits = 0, toSamples = 0, unreadSettled = 0, settled = 0, threads = 0, repliedThread = 0,
          initiatedByThem = 0, outreach = 0, outreachAnswered = 0, engagementSum = 0, engagementSamples = 0;
  // Gaps in fractional minutes and above zero; one entry per thread at most goes to either list
  // for a given thread row.
  std::vector<double> senderGaps, userGaps;
};

double Minutes(Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }

}  // namespace

TimePoint SenderFeatureService::now() const { return clock ? clock->Now() : RealClock().Now(); }

std::vector<std::string> staleSenderFeatures(const std::vector<std::string>& addresses, const StoredFeatures& stored,
                                             TimePoint now, size_t limit) {
  struct candidate {
    std::string email;
    Duration age;
  };
  std::vector<candidate> out;
  std::set<std::string> seen;
  // About 146 years in nanoseconds, longer than any real age, so addresses without a usable
  // computation time sort ahead of all others.
  const Duration never = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(int64_t{1} << 62));
  for (const auto& a : addresses) {
    std::string n = normalizeAddr(a);
    // Duplicates are dropped after normalising, so two spellings of one address take a single
    // place under the limit.
    if (n.empty() || !seen.insert(n).second) continue;
    auto it = stored.find(n);
    std::optional<TimePoint> at = it == stored.end() ? std::nullopt : parseActionTime(it->second.ComputedAt);
    if (!at) {
      out.push_back({n, never});
      continue;
    }
    Duration age = now - *at;
    // Exactly six hours already counts as stale. A computation time in the future gives a negative
    // age and counts as fresh.
    if (age >= kFreshFor) out.push_back({n, age});
  }
  std::sort(out.begin(), out.end(), [](const candidate& a, const candidate& b) {
    if (a.age != b.age) return a.age > b.age;
    return a.email < b.email;
  });
  std::vector<std::string> emails;
  // The limit is applied after sorting, so what is cut off is the most recently computed part; a
  // later call can pick it up.
  for (size_t i = 0; i < out.size() && i < limit; ++i) emails.push_back(out[i].email);
  return emails;
}

std::vector<std::string> distinctCounterparts(const std::vector<db::EmailDB>& rows, const std::set<std::string>& own) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& a) {
    if (seen.insert(a).second) out.push_back(a);
  };
  for (const auto& e : rows) {
    std::string sender = normalizeAddr(e.SenderEmail);
    if (sender.empty()) continue;
    if (!own.count(sender)) {
      add(sender);
      continue;
    }
    // Mail from an own address names its counterparts in To. A list that can't be decoded is
    // treated as empty, so the row adds nothing.
    for (const auto& to : decodeAddrList(e.ToAddrs).value_or(std::vector<std::string>{})) {
      std::string n = normalizeAddr(to);
      if (!n.empty() && !own.count(n)) add(n);
    }
  }
  return out;
}

int64_t medianMinutes(const std::vector<double>& minutes) {
  if (minutes.empty()) return 0;
  std::vector<double> v = minutes;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 3 and 10 give index 1, so 10.
  double m = v[v.size() / 2];
  // Lifts gaps under a minute to 1, which keeps 0 free to mean that there were no samples.
  if (m < 1) m = 1;
  return static_cast<int64_t>(m);
}

Addressed addressedToUserRaw(const std::string& to_json, const std::string& cc_json, const std::set<std::string>& own) {
  Addressed a;
  bool to_ok = false, cc_ok = false;
  auto to = decodeAddrList(to_json, &to_ok);
  auto cc = decodeAddrList(cc_json, &cc_ok);
  // One readable list is enough. If only Cc decodes, the message still counts as a sample in which
  // the user is not in To.
  a.decodable = to_ok || cc_ok;
  for (const auto& x : to) a.inTo = a.inTo || own.count(normalizeAddr(x)) > 0;
  for (const auto& x : cc) a.inCc = a.inCc || own.count(normalizeAddr(x)) > 0;
  return a;
}

std::vector<db::SenderFeatures> foldSenderFeatures(int64_t group_id, const std::vector<std::string>& addresses,
                                                   const std::vector<db::SenderFeatureMessage>& messages,
                                                   const std::set<std::string>& own,
                                                   const std::vector<db::SenderFeatureThreadPart>& threads,
                                                   TimePoint now) {
  std::map<std::string, senderAccumulator> acc;
  for (const auto& a : addresses) {
    std::string n = normalizeAddr(a);
    // Creates the entry before any mail is seen, so a counterpart without mail still yields a zero
    // row with a computation time and isn't picked as never computed on the next request.
    if (!n.empty() && !own.count(n)) acc.try_emplace(n);
  }
  if (acc.empty()) return {};
  // Mail older than 14 days counts as settled even if it was not marked done.
  const TimePoint cutoff = now - std::chrono::hours(24 * 14);
  for (const auto& m : messages) {
    auto it = acc.find(normalizeAddr(m.SenderEmail));
    if (it == acc.end()) continue;
    senderAccumulator& a = it->second;
    ++a.messages;
    // First and last are compared as text, which matches time order as long as the timestamps
    // share one format and offset.
    if (a.firstSeen.empty() || m.Timestamp < a.firstSeen) a.firstSeen = m.Timestamp;
    if (m.Timestamp > a.lastSeen) a.lastSeen = m.Timestamp;
    Addressed to = addressedToUserRaw(m.ToAddrs, m.CcAddrs, own);
    if (to.decodable) {
      ++a.toSamples;
      if (to.inTo) ++a.toHits;
    }
    auto t = parseActionTime(m.Timestamp);
    // A message with an unreadable time is settled only when it is marked done.
    if (m.Done || (t && *t < cutoff)) {
      ++a.settled;
      if (!m.IsRead) ++a.unreadSettled;
    }
  }
  // The groups hold pointers into the caller's vector, which must stay unchanged during the fold.
  std::map<std::string, std::vector<const db::SenderFeatureThreadPart*>> by_thread;
  for (const auto& p : threads) by_thread[p.ThreadKey].push_back(&p);
  for (const auto& [key, rows] : by_thread) {
    int64_t user_messages = 0;
    std::optional<TimePoint> user_first, others_first;
    std::string user_to;
    std::set<std::string> participants;
    for (const auto* r : rows) {
      std::string who = normalizeAddr(r->Participant);
      participants.insert(who);
      auto t = parseActionTime(r->FirstAt);
      if (own.count(who)) {
        user_messages += r->Messages;
        // Keeps the user's earliest message across all own addresses, with the recipients of that
        // message, since those are the people the user set out to reach.
        if (t && (!user_first || *t < *user_first)) {
          user_first = t;
          user_to = r->ToAddrs;
        }
      } else if (t && (!others_first || *t < *others_first)) {
        others_first = t;
      }
    }
    // A tie counts as started by the user. The comparison is with the earliest of all other
    // participants, including those no features were asked for.
    bool user_started = user_first && !(others_first && *others_first < *user_first);
    if (user_started) {
      bool ok = false;
      auto to = decodeAddrList(user_to, &ok);
      std::set<std::string> counted;
      for (const auto& x : to) {
        std::string n = normalizeAddr(x);
        // A recipient listed twice in To counts as one outreach; own addresses never count.
        if (n.empty() || own.count(n) || !counted.insert(n).second) continue;
        auto it = acc.find(n);
        if (it == acc.end()) continue;
        ++it->second.outreach;
        // Having written anywhere in the thread counts as an answer.
        if (participants.count(n)) ++it->second.outreachAnswered;
      }
    }
    // Second pass, because the user's first time and message total are known only after all rows
    // of the thread were read.
    for (const auto* r : rows) {
      auto it = acc.find(normalizeAddr(r->Participant));
      if (it == acc.end()) continue;
      auto t = parseActionTime(r->FirstAt);
      if (!t) continue;
      senderAccumulator& a = it->second;
      ++a.threads;
      // Measured against the user only: someone who joined a thread begun by a third person still
      // counts here if they wrote before the user, or if the user never wrote.
      if (!user_first || *t < *user_first) ++a.initiatedByThem;
      if (user_first) {
        ++a.repliedThread;
        ++a.engagementSamples;
        a.engagementSum += user_messages;
        // The sign tells who answered whom. A sender at 10:00 and the user at 10:30 give -30, a
        // user gap of 30 minutes; the reverse gives a sender gap. Equal times go to neither list.
        double d = Minutes(*t - *user_first);
        if (d > 0) {
          a.senderGaps.push_back(d);
        } else if (-d > 0) {
          a.userGaps.push_back(-d);
        }
      }
    }
  }
  const std::string computed = Stamp(now);
  std::vector<db::SenderFeatures> out;
  for (const auto& [email, a] : acc) {
    db::SenderFeatures f;
    f.GroupID = group_id;
    f.SenderEmail = email;
    f.ReplyRate = Rate(a.repliedThread, a.threads);
    f.ReplyRateSamples = a.threads;
    f.SenderResponseRate = Rate(a.outreachAnswered, a.outreach);
    f.SenderResponseSamples = a.outreach;
    f.SenderReplyLatencyMinutes = medianMinutes(a.senderGaps);
    f.SenderReplyLatencySamples = static_cast<int64_t>(a.senderGaps.size());
    f.UserReplyLatencyMinutes = medianMinutes(a.userGaps);
    f.UserReplyLatencySamples = static_cast<int64_t>(a.userGaps.size());
    f.InitiationRate = Rate(a.initiatedByThem, a.threads);
    f.InitiationSamples = a.threads;
    f.ToRate = Rate(a.toHits, a.toSamples);
    f.ToSamples = a.toSamples;
    f.ArchiveUnreadRate = Rate(a.unreadSettled, a.settled);
    f.ArchiveUnreadSamples = a.settled;
    f.EngagementDepth = Rate(a.engagementSum, a.engagementSamples);
    f.EngagementSamples = a.engagementSamples;
    f.MessageCount = a.messages;
    f.ThreadCount = a.threads;
    f.FirstSeen = a.firstSeen;
    f.LastSeen = a.lastSeen;
    f.ComputedAt = computed;
    out.push_back(std::move(f));
  }
  return out;  // std::map keeps them in address order
}

void SenderFeatureService::refreshSenderFeatures(const Context& ctx, int64_t group_id,
                                                 const std::vector<std::string>& addresses) {
  if (!DB || group_id <= 0 || addresses.empty()) return;
  db::Database& db = *DB;
  auto own_list = db::GroupAccountEmails(db, group_id);
  // Without own addresses every message would look like a counterpart's, so nothing is computed.
  if (!own_list || own_list->empty()) return;
  std::set<std::string> own = ownAddressSet(*own_list);
  // Read once, so all chunks share the same window, settled cutoff and computation time.
  const TimePoint t_now = now();
  const std::string start = Stamp(t_now - std::chrono::hours(24 * 180));
  for (size_t i = 0; i < addresses.size() && !ctx.Done(); i += kChunk) {
    std::vector<std::string> chunk(addresses.begin() + i, addresses.begin() + std::min(i + kChunk, addresses.size()));
    auto msgs = db::SenderFeatureMessages(db, group_id, chunk, start, kMessageLimit);
    // A failed chunk is skipped and its stored rows stay as they were; the remaining chunks still
    // run.
    if (!msgs) continue;
    auto parts = db::SenderFeatureThreadParts(db, group_id, chunk, start, kThreadLimit);
    if (!parts) continue;
    auto rows = foldSenderFeatures(group_id, chunk, *msgs, own, *parts, t_now);
    if (rows.empty()) continue;
    // Checked again after the reads, so that a refresh cancelled meanwhile doesn't write. The
    // database calls themselves don't receive the context.
    if (ctx.Done()) return;
    if (Error err = db::UpsertSenderFeatures(db, rows)) {
      Logf("sender features[%lld]: write: %s", static_cast<long long>(group_id), err.Message().c_str());
      continue;
    }
    // No pause after the last chunk. A full 600 addresses make 10 chunks and so at most 9 pauses,
    // 2.25 seconds at the default.
    if (i + kChunk < addresses.size() && ChunkPause > Duration::zero() && ctx.WaitFor(ChunkPause)) return;
  }
}

bool SenderFeatureService::refreshStaleSenderFeatures(int64_t group_id, const std::vector<std::string>& addresses,
                                                      const StoredFeatures& stored) {
  if (!DB || group_id <= 0) return false;
  auto stale = staleSenderFeatures(addresses, stored, now(), kForegroundLimit);
  if (stale.empty()) return false;
  const std::string key = FlightKey(*DB, group_id);
  // Claimed only once there is work, so a call with nothing stale never blocks another refresh.
  if (!inFlight().TryAdd(key)) return false;
  auto [ctx, cancel] = WithTimeout(BackgroundContext(), kSyncBound);
  refreshSenderFeatures(ctx, group_id, stale);
  cancel();
  inFlight().Remove(key);
  // True says that a refresh ran, not that every row was written: it may have hit the time bound
  // or a failed chunk.
  return true;
}

Error SenderFeatureService::EnsureSenderFeatures(int64_t group_id, const std::vector<std::string>& addresses) {
  if (!DB || group_id <= 0 || addresses.empty()) return Error();
  std::vector<std::string> list;
  // The limit counts raw entries, so a blank among the first 16 is not replaced by a later
  // address.
  for (size_t i = 0; i < addresses.size() && i < kForegroundLimit; ++i) {
    std::string n = normalizeAddr(addresses[i]);
    if (!n.empty()) list.push_back(std::move(n));
  }
  if (list.empty()) return Error();
  auto stored = db::SenderFeaturesFor(*DB, group_id, list);
  if (!stored) return stored.error();
  // The result is ignored: nothing stale and a refresh already running both end without an error.
  // Only a failed read of the stored rows reaches the caller.
  refreshStaleSenderFeatures(group_id, list, *stored);
  return Error();
}

void SenderFeatureService::kickSenderFeatureRefresh(int64_t group_id, const std::vector<std::string>& counterparts,
                                                    const StoredFeatures& stored, TimePoint t_now) {
  if (!DB || group_id <= 0 || counterparts.empty()) return;
  auto stale = staleSenderFeatures(counterparts, stored, t_now, kBackgroundLimit);
  if (stale.empty()) return;
  const std::string key = FlightKey(*DB, group_id);
  // Claimed here rather than inside the task, so a second kick is dropped even while the first is
  // still waiting to start.
  if (!inFlight().TryAdd(key)) return;
  auto run = RunDetached ? RunDetached : BackgroundRunner(GoDetached);
  // The task holds copies of what it needs: the service may be gone first.
  SenderFeatureService self = *this;
  // The copied service shares ownership of the database, but the clock is a plain pointer, so a
  // clock that was set must outlive the task.
  run(GroupScope(group_id), "sender features", [self, group_id, stale, key](const Context& ctx) mutable {
    // Frees the key on every way out of the task body, including early returns of the refresh.
    struct Release {
      std::string key;
      ~Release() { inFlight().Remove(key); }
    } release{key};
    self.refreshSenderFeatures(ctx, group_id, stale);
  });
}

}  // namespace kestiva::services::senders
