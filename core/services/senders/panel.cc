// The sender panel: what is cheap at once, and the statistics and the
// tidy-up suggestion when they are ready within 25 ms of the call. Both
// slow parts are single flights per key, shared by every caller that asks
// for the same key while one runs. Statistics follow the latest request of
// each database: opening another sender's panel cancels the previous
// sender's statistics, and one statistics computation runs at a time per
// database. A fault inside either computation is caught and reported.
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/note_watches.h"
#include "core/db/senders/sender_rules.h"
#include "core/services/detached/detached.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::senders {

namespace {

// Counted from the start of GetSenderPanel, so the direct reads use it up too: if they take 10 ms,
// 15 ms remain for waiting.
constexpr auto kPanelBudget = std::chrono::milliseconds(25);
// Longer than the panel budget, so a slow read of recent conversations can outlast it; the panel
// then takes only what is finished by that time.
constexpr auto kRecentBound = std::chrono::milliseconds(100);

// Closed once; any number of waiters.
class Latch {
 public:
  // Sets the flag under the lock and wakes the waiters after it. What a thread wrote before Close
  // is visible to whoever returns from a wait that saw the flag set.
  void Close() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_; });
  }
  // Returns the flag, not the reason for waking, so a latch closed right at the deadline still
  // counts as done.
  bool WaitUntil(std::chrono::steady_clock::time_point t) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return done_; });
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }

 private:
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
};

// One slot per database: one statistics computation at a time.
class Slot {
 public:
  // False when ctx ended first.
  bool Take(const Context& ctx) {
    // Registered before lk is taken, so a callback that runs at once does not block on this
    // thread's own lock. lk is also destroyed before reg, which means the lock is free when the
    // registration ends.
    auto reg = ctx.OnCancel([this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_ || ctx.Done(); });
    // Cancellation wins even when the slot is free, so a cancelled flight never occupies it.
    if (busy_ || ctx.Done()) return false;
    busy_ = true;
    return true;
  }
  void Give() {
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards busy_
  std::condition_variable cv_;
  bool busy_ = false;
};

// One computation and everybody who waits for it. The task fills st or err before it closes done,
// so readers must wait for done first and test err before they use st.
struct StatsFlight {
  std::string key, db;
  Latch done;
  Context ctx;
  CancelFunc cancel;
  SenderStatsDTO st;  // set before done is closed
  Error err;
};

// Has no context, unlike the statistics: once started, a suggestion runs to its end. An empty sug
// without an err is a valid answer, meaning nothing to suggest.
struct SuggestionFlight {
  Latch done;
  std::optional<SenderSuggestionDTO> sug;
  Error err;
};

struct Registries {
  std::mutex statsMu;  // guards flights, current, slots
  std::map<std::string, std::shared_ptr<StatsFlight>> flights;
  std::map<std::string, std::shared_ptr<StatsFlight>> current;  // by database
  std::map<std::string, std::shared_ptr<Slot>> slots;           // by database
  std::mutex sugMu;  // guards suggestions
  std::map<std::string, std::shared_ptr<SuggestionFlight>> suggestions;
};

Registries& registries() {
  static Registries r;
  return r;
}

// Under statsMu: the flight stops counting as the database's or its key's.
void UnregisterLocked(Registries& r, const std::shared_ptr<StatsFlight>& f) {
  // Compares the pointer as well as the key. A cancelled flight that ends late must not remove the
  // newer flight that took its place.
  if (auto it = r.flights.find(f->key); it != r.flights.end() && it->second == f) r.flights.erase(it);
  if (auto it = r.current.find(f->db); it != r.current.end() && it->second == f) r.current.erase(it);
}

std::string PanelAddress(const std::string& address) { return normalizeAddr(address); }

}  // namespace

// Forward of the flight steps, kept out of the header: they are the panel's.
namespace panel {

// Finds or starts the flight for one sender. With latest set, as when a panel opens, it replaces
// the database's current flight; without it, as for a follow-up request, it may join or start a
// flight but never displaces another sender's.
std::shared_ptr<StatsFlight> statsFlight(SenderProfileService& svc, int64_t group_id, const std::string& address,
                                         bool latest) {
  Registries& r = registries();
  const std::string db = DatabaseKey(*svc.DB);
  const std::string key = db + "|" + std::to_string(group_id) + "|" + PanelAddress(address);
  std::lock_guard lk(r.statsMu);
  std::shared_ptr<StatsFlight> current;
  if (auto it = r.current.find(db); it != r.current.end()) current = it->second;
  if (auto it = r.flights.find(key); it != r.flights.end()) {
    auto f = it->second;
    if (latest && current && current != f) {
      current->cancel();
      UnregisterLocked(r, current);
      r.current[db] = f;
    }
    return f;
  }
  if (!latest && current && current->key != key) {
    // A late request for a sender no longer shown gets a flight that is already closed with a
    // cancel error, so its Wait returns at once and no task starts.
    auto gone = std::make_shared<StatsFlight>();
    gone->err = kErrCanceled;
    gone->done.Close();
    return gone;
  }
  auto f = std::make_shared<StatsFlight>();
  f->key = key;
  f->db = db;
  std::tie(f->ctx, f->cancel) = WithCancel(BackgroundContext());
  if (current) {
    current->cancel();
    // Taken out of the maps at once, not when its task ends, so a later request for that sender
    // starts afresh instead of joining a cancelled flight.
    UnregisterLocked(r, current);
  }
  r.flights[key] = f;
  r.current[db] = f;
  auto& slot = r.slots[db];
  if (!slot) slot = std::make_shared<Slot>();
  std::shared_ptr<Slot> s = slot;
  const std::string addr = PanelAddress(address);
  auto compute = svc.computeStats;
  SenderProfileService* self = &svc;
  // The task copies the compute hook but holds the service by bare pointer, so without a hook the
  // service must live until the task ends.
  GoDetached(GroupScope(group_id), "sender stats", [f, s, addr, group_id, compute, self](const Context&) {
    try {
      // The cancelled predecessor may still be computing, so the new flight queues here until the
      // slot is given back or it is cancelled itself.
      if (!s->Take(f->ctx)) {
        f->err = f->ctx.Err();
      } else {
        // Gives the slot back on every way out, exceptions included; otherwise later statistics
        // for this database would wait for good.
        struct Give {
          Slot* s;
          ~Give() { s->Give(); }
        } give{s.get()};
        if (f->ctx.Done()) {
          f->err = f->ctx.Err();
        } else {
          auto got = compute ? compute(f->ctx, group_id, addr) : self->getSenderStatsCtx(f->ctx, group_id, addr);
          if (got) {
            f->st = *got;
          } else {
            f->err = got.error();
          }
        }
      }
    } catch (const std::exception& e) {
      Logf("[sender-panel] stats %s: recovered panic: %s", addr.c_str(), e.what());
      f->err = Errorf("sender stats: panic: %s", e.what());
    } catch (...) {
      Logf("[sender-panel] stats %s: recovered panic: unknown exception", addr.c_str());
      f->err = Error::New("sender stats: panic: unknown exception");
    }
    {
      Registries& r = registries();
      std::lock_guard lk(r.statsMu);
      // Comes before Close, so a caller that arrives once the waiters are released starts a new
      // computation. Results are shared only while a flight runs and are not cached.
      UnregisterLocked(r, f);
    }
    f->cancel();
    f->done.Close();
  });
  return f;
}

// Finds or starts the flight for a sender within one account. Suggestions of different senders run
// side by side, with no slot and no cancelling.
std::shared_ptr<SuggestionFlight> suggestionFlight(SenderProfileService& svc, int64_t group_id, int64_t account_id,
                                                   const std::string& address) {
  Registries& r = registries();
  const std::string addr = PanelAddress(address);
  const std::string key =
      DatabaseKey(*svc.DB) + "|" + std::to_string(group_id) + "|" + std::to_string(account_id) + "|" + addr;
  auto f = std::make_shared<SuggestionFlight>();
  {
    std::lock_guard lk(r.sugMu);
    auto [it, inserted] = r.suggestions.try_emplace(key, f);
    // Another caller holds this key already; the flight made above is dropped and theirs is
    // shared.
    if (!inserted) return it->second;
  }
  auto compute = svc.computeSuggestion;
  SenderProfileService* self = &svc;
  GoDetached(GroupScope(group_id), "sender suggestion", [f, key, addr, group_id, account_id, compute, self](const Context&) {
    try {
      auto got = compute ? compute(group_id, account_id, addr) : self->GetSenderSuggestion(group_id, account_id, addr);
      if (got) {
        f->sug = *got;
      } else {
        f->err = got.error();
      }
    } catch (const std::exception& e) {
      Logf("[sender-panel] suggestion %s: recovered panic: %s", addr.c_str(), e.what());
      // Clears a value that may have been set before the throw, so a failed flight carries only
      // its error.
      f->sug.reset();
      f->err = Errorf("sender suggestion: panic: %s", e.what());
    } catch (...) {
      Logf("[sender-panel] suggestion %s: recovered panic: unknown exception", addr.c_str());
      f->sug.reset();
      f->err = Error::New("sender suggestion: panic: unknown exception");
    }
    {
      Registries& r = registries();
      std::lock_guard lk(r.sugMu);
      if (auto it = r.suggestions.find(key); it != r.suggestions.end() && it->second == f) r.suggestions.erase(it);
    }
    f->done.Close();
  });
  return f;
}

}  // namespace panel

// Starts both slow flights first, so they run while this thread does the direct reads, then waits
// for them with what is left of the budget. Only a failed profile fails the call; other failed
// reads leave their fields at the defaults.
Result<SenderPanelDTO> SenderProfileService::GetSenderPanel(int64_t group_id, int64_t account_id,
                                                            const std::string& raw, const std::string& hint) {
  SenderPanelDTO out;
  const std::string address = PanelAddress(raw);
  if (address.empty() || !DB) return out;
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<SuggestionFlight> sug;
  // Needs both an account and a real group; otherwise the panel reports neither a suggestion nor a
  // pending one.
  if (account_id != 0 && group_id > 0) sug = panel::suggestionFlight(*this, group_id, account_id, address);
  auto st = panel::statsFlight(*this, group_id, address, true);
  auto profile = GetSenderProfileFull(group_id, address, hint);
  if (!profile) return Fail(profile.error());
  out.Profile = std::move(*profile);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kRecentBound);
    if (auto recent = db::GetRecentConversationsCtx(ctx, *DB, group_id, address, 5)) out.Recent = std::move(*recent);
    cancel();
  }
  if (group_id != 0) {
    if (auto w = db::ListSenderNoteWatches(*DB, group_id, address)) out.NoteWatches = std::move(*w);
  }
  if (account_id != 0) {
    if (auto p = db::GetSenderPreference(*DB, account_id, address); p && *p) out.Preference = **p;
    if (auto m = db::IsSenderMuted(*DB, account_id, address)) out.Muted = *m;
  }
  const auto deadline = start + kPanelBudget;
  // After a late start the wait returns at once, so this still picks up statistics that are
  // already finished.
  bool stats_done = st->done.WaitUntil(deadline) || st->done.Done();
  if (stats_done) {
    // An error is logged and leaves Stats empty without marking them pending, so the panel does
    // not announce a result that will not come.
    if (st->err) {
      Logf("[sender-panel] stats %s: %s", address.c_str(), st->err.Message().c_str());
    } else {
      out.Stats = st->st;
    }
  } else {
    out.StatsPending = true;
  }
  if (sug) {
    bool done = std::chrono::steady_clock::now() >= deadline ? sug->done.Done()
                                                             : (sug->done.WaitUntil(deadline) || sug->done.Done());
    if (!done) {
      // The flight goes on after the panel returns; SenderPanelSuggestion with the same group,
      // account and address joins it while it runs.
      out.SuggestionPending = true;
    } else if (!sug->err) {
      out.Suggestion = sug->sug;
    }
  }
  return out;
}

// Waits without a time limit, unlike the panel. It returns an error when another sender is
// current, and may do so when this flight is cancelled during the wait; no address or no database
// gives an empty result.
Result<std::optional<SenderStatsDTO>> SenderProfileService::SenderPanelStats(int64_t group_id,
                                                                             const std::string& raw) {
  const std::string address = PanelAddress(raw);
  if (address.empty() || !DB) return std::optional<SenderStatsDTO>();
  auto f = panel::statsFlight(*this, group_id, address, false);
  f->done.Wait();
  if (f->err) return Fail(f->err);
  return std::optional<SenderStatsDTO>(f->st);
}

Result<std::optional<SenderSuggestionDTO>> SenderProfileService::SenderPanelSuggestion(int64_t group_id,
                                                                                       int64_t account_id,
                                                                                       const std::string& raw) {
  const std::string address = PanelAddress(raw);
  // The same conditions under which GetSenderPanel starts a suggestion, so the two agree on when
  // there is none.
  if (address.empty() || account_id == 0 || group_id <= 0 || !DB) return std::optional<SenderSuggestionDTO>();
  auto f = panel::suggestionFlight(*this, group_id, account_id, address);
  f->done.Wait();
  if (f->err) return Fail(f->err);
  return f->sug;
}

}  // namespace kestiva::services::senders
