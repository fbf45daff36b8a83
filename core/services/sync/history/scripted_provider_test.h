// A scripted mail provider for the history tests: folders with UIDs and
// dates, listings and fetches recorded, errors queued per operation, and a
// gate that holds fetches until the test opens it (or the call's context
// ends, as a closed connection would).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/mailprovider/unsupported_provider_test.h"

namespace kestiva::services::sync::history::testing {

// Answers mail provider calls from folders held in memory, so a test decides what the server holds
// and when it fails. Id listings, counts and range fetches record themselves, then return a queued
// error if there is one, and only then read the folders; counts and fetches by id also pass the
// gate first. Ids have the form "7:" plus the UID throughout, so an id from a listing can go
// straight into a fetch. The base class keeps its changing state under one non-recursive mutex, so
// a call releases it before taking a queued error. The derived classes put range fetches on top
// and reuse the same records.
struct ScriptedFolder {
  std::string name;
  // UID -> the message's time.
  std::map<int64_t, TimePoint> mail;
};

struct ListCall {
  std::string folder;
  TimePoint since;
  int limit = 0;      // 0: the unlimited listing; -1: a date range
  TimePoint until{};  // end of a date range (excluded); zero: none
};

class ScriptedProvider : public mailprovider::testing::UnsupportedProvider {
 public:
  explicit ScriptedProvider(std::vector<ScriptedFolder> folders) : folders_(std::move(folders)) {}

  // Errors handed out by the next calls of an operation ("list", "fetch",
  // "count", "range", "range-list"), one per call.
  void Queue(const std::string& op, Error err) {
    std::lock_guard lk(mu_);
    errors_[op].push_back(std::move(err));
  }
  // Fetches wait while the gate is held.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  // Unlocks before notifying, so a woken call can take the mutex at once.
  void Open() {
    {
      std::lock_guard lk(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (real time) until `n` fetches are waiting at the gate.
  bool WaitHeld(int n) {
    std::unique_lock lk(mu_);
    // False means 20 seconds passed without n calls waiting. With the gate open, a call raises and
    // lowers waiting_ under one unbroken lock, so calls passing through are not counted here.
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }
  std::vector<ListCall> Lists() {
    std::lock_guard lk(mu_);
    return lists_;
  }
  std::vector<std::string> Fetched() {
    std::lock_guard lk(mu_);
    return fetched_;
  }
  int Counts() {
    std::lock_guard lk(mu_);
    return counts_;
  }
  std::vector<size_t> FetchSizes() {
    std::lock_guard lk(mu_);
    return fetchSizes_;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Ranges() {
    std::lock_guard lk(mu_);
    return ranges_;
  }
  // The most fetches that ever ran at once (one connection allows one).
  int MaxInFlight() {
    std::lock_guard lk(mu_);
    return maxInflight_;
  }
  // Atomic because it is counted and read without the mutex.
  std::atomic<int> connects{0};

  kestiva::Error Connect(const Context&) override {
    ++connects;
    std::lock_guard lk(mu_);
    // Only the dropped state is cleared. The poisoned ids stay, so fetching one again drops the
    // connection again until Poison is given another set.
    dead_ = false;
    return {};
  }
  // Fetching any of these ids drops the connection until the next Connect.
  void Poison(std::set<std::string> ids) {
    std::lock_guard lk(mu_);
    poison_ = std::move(ids);
  }
  // Changes no state: a held call ends through Open or its context, not through this.
  kestiva::Error Close() override { return {}; }

  Result<std::vector<mailprovider::ProviderFolder>> ListFolders(const Context&) override {
    std::vector<mailprovider::ProviderFolder> out;
    for (const auto& f : folders_) {
      mailprovider::ProviderFolder pf;
      pf.Name = f.name;
      pf.State.Identity = "7";
      // The cursor is one past the highest UID, which the ordered map keeps last: UIDs 3 and 9
      // give "7:10", an empty folder "7:1".
      pf.State.NextCursor = "7:" + std::to_string(f.mail.empty() ? 1 : f.mail.rbegin()->first + 1);
      pf.State.MessageCount = static_cast<int64_t>(f.mail.size());
      out.push_back(pf);
    }
    return out;
  }

  Result<std::vector<std::string>> ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                       TimePoint since) override {
    return list(ctx, folder, since, 0);
  }

  Result<std::vector<std::string>> ListMessageIDsRange(const Context&, const std::string& folder, TimePoint from,
                                                       TimePoint to) override {
    {
      std::lock_guard lk(mu_);
      // Recorded before the error is taken, so failed listings show up in Lists as well.
      lists_.push_back({folder, from, -1, to});
    }
    if (Error e = take("range-list")) return Fail(e);
    std::vector<std::string> out;
    for (const auto& [uid, t] : find(folder).mail) {
      // The start is included and the end is not: from day 10 to day 20, mail of day 10 is listed
      // and mail of day 20 is left out. A zero end leaves the range open.
      if (t >= from && (to == TimePoint{} || t < to)) out.push_back("7:" + std::to_string(uid));
    }
    return out;
  }

  Result<int64_t> CountMessagesSince(const Context& ctx, const std::string& folder, TimePoint since) override {
    {
      std::unique_lock lk(mu_);
      // Counts share the gate and this counter with fetches, so WaitHeld sees them too.
      ++waiting_;
      ++counts_;
      // Wakes WaitHeld. The wait below runs in 5 ms steps because the end of a context does not
      // signal cv_.
      cv_.notify_all();
      while (held_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(5));
      --waiting_;
    }
    if (ctx.Done()) return Fail(ctx.Err());
    // An error queued as "count:INBOX" hits that folder only and goes before a general "count"
    // error, which then stays queued for a later call.
    if (Error e = take("count:" + folder)) return Fail(e);
    if (Error e = take("count")) return Fail(e);
    int64_t n = 0;
    for (const auto& [uid, t] : find(folder).mail) n += t >= since;
    return n;
  }

  std::vector<mailprovider::ProviderMessage> FetchByMessageIDs(const Context& ctx, const std::string& folder,
                                                               const std::vector<std::string>& ids,
                                                               kestiva::Error* err) override {
    // Lowers inflight_ on whichever return path is taken. The destructor locks mu_ itself, so this
    // object must outlive the locked block below; returning from inside that block releases the
    // lock first.
    struct InFlight {
      ScriptedProvider* p;
      ~InFlight() {
        std::lock_guard lk(p->mu_);
        --p->inflight_;
      }
    } inflight{this};
    {
      std::unique_lock lk(mu_);
      // Raised before the gate, so a held fetch counts as running: two overlapping fetches give a
      // maximum of 2.
      maxInflight_ = std::max(maxInflight_, ++inflight_);
      ++waiting_;
      cv_.notify_all();
      // A closed connection ends a held call: the test's context ending
      // stands in for it.
      while (held_ && !ctx.Done()) cv_.wait_for(lk, std::chrono::milliseconds(5));
      --waiting_;
      // Recorded after the gate, so the ids of a fetch still held are not in Fetched yet. What is
      // recorded is what was asked for, even if the call then fails.
      fetched_.insert(fetched_.end(), ids.begin(), ids.end());
      fetchSizes_.push_back(ids.size());
      bool drops = dead_;
      // One poisoned id fails the whole batch: with "7:2" poisoned, asking for "7:1" and "7:2"
      // returns neither. dead_ then fails later fetches by id until Connect, while listings,
      // counts and range fetches do not look at it.
      for (const auto& id : ids) drops = drops || poison_.count(id) > 0;
      if (drops) {
        dead_ = true;
        if (err) *err = Error::New("imap: read: connection reset by peer");
        return {};
      }
    }
    // Checked before take, so a cancelled fetch leaves the queued errors for later calls.
    if (ctx.Done()) {
      if (err) *err = ctx.Err();
      return {};
    }
    if (Error e = take("fetch")) {
      if (err) *err = e;
      return {};
    }
    std::vector<mailprovider::ProviderMessage> out;
    const ScriptedFolder& f = find(folder);
    for (const auto& id : ids) {
      // Reads the number after the colon, 12 from "7:12"; without a colon the whole id is read.
      // Text that does not start with a number makes stoll throw.
      int64_t uid = std::stoll(id.substr(id.find(':') + 1));
      auto it = f.mail.find(uid);
      // A UID the folder lacks is skipped without an error, so the result can be shorter than ids.
      if (it != f.mail.end()) out.push_back(message(folder, uid, it->second));
    }
    return out;
  }

  // Runs past neither the gate nor the poison check, and is not counted in MaxInFlight. Both ends
  // are included: 5 to 7 returns UIDs 5, 6 and 7 where they exist.
  Result<std::vector<mailprovider::ProviderMessage>> FetchRange(const std::string& folder, uint32_t low,
                                                                uint32_t high) {
    {
      std::lock_guard lk(mu_);
      ranges_.emplace_back(low, high);
    }
    if (Error e = take("range")) return Fail(e);
    std::vector<mailprovider::ProviderMessage> out;
    for (const auto& [uid, t] : find(folder).mail) {
      if (uid >= low && uid <= high) out.push_back(message(folder, uid, t));
    }
    return out;
  }

  // Builds the message from folder, UID and time alone, so repeated fetches give equal content.
  // Sender numbers repeat every seven UIDs: 2 and 9 both come from sender2.
  static mailprovider::ProviderMessage message(const std::string& folder, int64_t uid, TimePoint t) {
    mailprovider::ProviderMessage m;
    m.MessageID = "7:" + std::to_string(uid);
    m.RFCMessageID = folder + "-" + std::to_string(uid) + "@example.com";
    m.Subject = folder + " message " + std::to_string(uid);
    m.FromEmail = "sender" + std::to_string(uid % 7) + "@example.com";
    m.Date = FormatRFC3339(t);
    m.ReceivedAt = m.Date;
    return m;
  }

 private:
  Result<std::vector<std::string>> list(const Context&, const std::string& folder, TimePoint since, int limit) {
    {
      std::lock_guard lk(mu_);
      // The limit is recorded but does not shorten the result; until keeps its zero default.
      lists_.push_back({folder, since, limit});
    }
    if (Error e = take("list")) return Fail(e);
    std::vector<std::string> out;
    for (const auto& [uid, t] : find(folder).mail) {
      if (t >= since) out.push_back("7:" + std::to_string(uid));
    }
    return out;
  }
  // Hands out errors in the order they were queued; an empty Error means the call goes on. It
  // locks mu_ itself, so callers must not hold it.
  Error take(const std::string& op) {
    std::lock_guard lk(mu_);
    auto& q = errors_[op];
    if (q.empty()) return {};
    Error e = q.front();
    q.pop_front();
    return e;
  }
  const ScriptedFolder& find(const std::string& name) const {
    // An unknown folder reads as an empty one rather than an error. It is static so that the
    // returned reference outlives the call.
    static const ScriptedFolder none;
    for (const auto& f : folders_) {
      if (f.name == name) return f;
    }
    return none;
  }

  // Set by the constructor and not changed afterwards, which is why it is read without the mutex.
  std::vector<ScriptedFolder> folders_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, std::deque<Error>> errors_;
  std::vector<ListCall> lists_;
  std::vector<std::string> fetched_;
  std::vector<size_t> fetchSizes_;
  std::vector<std::pair<uint32_t, uint32_t>> ranges_;
  bool held_ = false;
  int counts_ = 0;
  bool dead_ = false;
  std::set<std::string> poison_;
  int waiting_ = 0;
  int inflight_ = 0;
  int maxInflight_ = 0;
};

// The same with UID-range fetches (as the IMAP provider has).
class RangedProvider : public ScriptedProvider, public mailprovider::rangeFetcher {
 public:
  using ScriptedProvider::ScriptedProvider;
  Result<std::vector<mailprovider::ProviderMessage>> ListNewMessagesRange(const Context&, const std::string& folder,
                                                                          uint32_t low, uint32_t high) override {
    return FetchRange(folder, low, high);
  }
};

// The same that also takes the range its caller means to ask for next (as
// the IMAP provider does, sending it ahead on the connection).
class PipelinedProvider : public RangedProvider, public mailprovider::pipelinedRangeFetcher {
 public:
  using RangedProvider::RangedProvider;
  Result<std::vector<mailprovider::ProviderMessage>> ListNewMessagesRange(const Context& ctx, const std::string& folder,
                                                                          uint32_t low, uint32_t high) override {
    // The zero pair is recorded as well, so Announced gets an entry for plain range fetches too.
    return ListNewMessagesRangeThen(ctx, folder, low, high, 0, 0);
  }
  Result<std::vector<mailprovider::ProviderMessage>> ListNewMessagesRangeThen(const Context&, const std::string& folder,
                                                                              uint32_t low, uint32_t high,
                                                                              uint32_t next_low,
                                                                              uint32_t next_high) override {
    {
      std::lock_guard lk(announcedMu_);
      announced_.emplace_back(next_low, next_high);
    }
    // Only the current range is fetched; the next one is just noted and must still be asked for in
    // its own call.
    return FetchRange(folder, low, high);
  }
  // The next range announced with each range fetch; (0, 0) for none.
  std::vector<std::pair<uint32_t, uint32_t>> Announced() {
    std::lock_guard lk(announcedMu_);
    return announced_;
  }

 private:
  // The base class's mutex is private, so this list has its own. It is released before FetchRange
  // takes the other, and the two are never held together.
  std::mutex announcedMu_;
  // When calls come one after another, entry i belongs to entry i of Ranges.
  std::vector<std::pair<uint32_t, uint32_t>> announced_;
};

}  // namespace kestiva::services::sync::history::testing
