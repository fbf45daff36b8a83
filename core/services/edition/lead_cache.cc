// The process-wide cache of built leads and the shared fetch of a body that
// is not stored yet; see lead.h.
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>

#include "core/services/detached/detached.h"
#include "core/services/edition/lead.h"

namespace kestiva::services::edition {

int clampLeadChars(int budget) {
  if (budget <= 0) return 900;
  if (budget < 300) return 300;
  if (budget > 1400) return 1400;
  return budget;
}

uint64_t leadBodySum(std::string_view html, std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (unsigned char c : html) mix(c);
  mix(0);
  for (unsigned char c : text) mix(c);
  return h;
}

namespace {

struct LeadCache {
  std::mutex mu;  // guards entries, bytes
  // Most recent first; at most kLeadCacheSize, so a walk is cheap.
  std::list<std::pair<LeadCacheKey, EditionLeadBody>> entries;
  size_t bytes = 0;
};

size_t Bytes(const LeadCacheKey& k, const EditionLeadBody& b) {
  size_t n = sizeof(LeadCacheKey) + sizeof(EditionLeadBody) + k.id.size() + b.EmailID.size() + b.ImageKey.size() +
             b.ImageDataURL.size() + b.Status.size();
  for (const auto& p : b.Paragraphs) n += p.size() + sizeof(std::string);
  return n;
}

// Inline pictures are large: the cache is bounded by bytes as well.
void Trim(LeadCache& c) {
  while (c.entries.size() > kLeadCacheSize || (c.bytes > kLeadCacheBytes && c.entries.size() > 1)) {
    c.bytes -= Bytes(c.entries.back().first, c.entries.back().second);
    c.entries.pop_back();
  }
}

LeadCache& Cache() {
  static LeadCache* c = new LeadCache();
  return *c;
}

}  // namespace

std::optional<EditionLeadBody> leadCacheGet(const LeadCacheKey& key) {
  LeadCache& c = Cache();
  std::lock_guard lk(c.mu);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->first == key) {
      c.entries.splice(c.entries.begin(), c.entries, it);
      return c.entries.front().second;
    }
  }
  return std::nullopt;
}

void leadCachePut(const LeadCacheKey& key, const EditionLeadBody& body) {
  LeadCache& c = Cache();
  std::lock_guard lk(c.mu);
  for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
    if (it->first == key) {
      c.bytes = c.bytes - Bytes(it->first, it->second) + Bytes(key, body);
      it->second = body;
      c.entries.splice(c.entries.begin(), c.entries, it);
      Trim(c);
      return;
    }
  }
  c.entries.emplace_front(key, body);
  c.bytes += Bytes(key, body);
  Trim(c);
}

size_t leadCacheBytes() {
  LeadCache& c = Cache();
  std::lock_guard lk(c.mu);
  return c.bytes;
}

void leadCacheClear() {
  LeadCache& c = Cache();
  std::lock_guard lk(c.mu);
  c.entries.clear();
  c.bytes = 0;
}

namespace {

struct Flight {
  Context job;       // ends when the job is cancelled or runs out of time
  CancelFunc cancel;
  Context done;      // ends when the job has returned
  CancelFunc finish;
  int waiters = 0;
};

struct Flights {
  std::mutex mu;  // guards by_key
  std::map<std::string, std::shared_ptr<Flight>> by_key;
};

Flights& Table() {
  static Flights* f = new Flights();
  return *f;
}

void Forget(Flights& t, const std::string& key, const std::shared_ptr<Flight>& f) {
  auto it = t.by_key.find(key);
  if (it != t.by_key.end() && it->second == f) t.by_key.erase(it);
}

}  // namespace

Result<bool> leadWarm(const Context& ctx, const std::string& key, const std::function<void(const Context&)>& job,
                      const LeadWarmLimits& limits) {
  Clock& clk = limits.clock ? *limits.clock : RealClock();
  Flights& t = Table();
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lk(t.mu);
    auto& slot = t.by_key[key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      // The fetch outlives the caller that started it, up to its own limit.
      auto [base, cancel] = WithCancel(WithClock(BackgroundContext(), clk));
      auto [job_ctx, stop] = WithTimeout(base, limits.job_limit);
      slot->job = job_ctx;
      slot->cancel = [cancel, stop] {
        stop();
        cancel();
      };
      std::tie(slot->done, slot->finish) = WithCancel(Context::Background());
      std::shared_ptr<Flight> mine = slot;
      GoDetached("global", "edition lead body", [mine, key, job](const Context&) {
        job(mine->job);
        mine->cancel();
        {
          Flights& table = Table();
          std::lock_guard inner(table.mu);
          Forget(table, key, mine);
        }
        mine->finish();
      });
    }
    f = slot;
    f->waiters++;
  }
  // Wait for the job, the wait limit or the caller, whichever ends first.
  auto [wait_ctx, stop_wait] = WithTimeout(WithClock(ctx, clk), limits.wait);
  struct Wake {
    std::mutex mu;  // guards woken
    std::condition_variable cv;
    bool woken = false;
  };
  // Shared with the callbacks, which may still run on another thread while
  // this call returns.
  auto w = std::make_shared<Wake>();
  auto wake = [w] {
    std::lock_guard lk(w->mu);
    w->woken = true;
    w->cv.notify_all();
  };
  {
    CancelRegistration on_done = f->done.OnCancel(wake);
    CancelRegistration on_wait = wait_ctx.OnCancel(wake);
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->woken; });
  }
  stop_wait();
  const bool done = f->done.Done();
  {
    std::lock_guard lk(t.mu);
    f->waiters--;
    if (!done && f->waiters == 0 && ctx.Done()) {
      f->cancel();
      Forget(t, key, f);
    }
  }
  if (!done && ctx.Done()) return Fail(ctx.Err());
  return done;
}

}  // namespace kestiva::services::edition
