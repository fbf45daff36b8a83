/*
 * Keeps a cached result per view and moves views through a cycle: a change puts the key in dirty_,
 * Flush takes it out and either rebuilds it or leaves it in stale_, and touch turns a stale key
 * into a rebuild. Rebuilds go through refresh and storeAndMaybeEmit, which raises the version only
 * when the rows' hash differs. mu_ guards the maps and hooks but is released before a build, hook,
 * resolver or emitter runs, so these can call back into the service without deadlocking on it.
 * Spawned rebuilds are counted, and Shutdown waits for them after the flusher has ended.
 */
#include "desktop/internal/views/views.h"

#include <algorithm>

#include "core/base/log.h"
#include "core/wire/records.h"

namespace kestiva::views {

namespace {

constexpr int kMinRebuildRows = 50;
constexpr int kPageRows = 100;
constexpr int kParallelRebuilds = 3;
constexpr auto kFlushEvery = std::chrono::seconds(1);
constexpr auto kQuietFor = std::chrono::seconds(1);
constexpr auto kFocusEvery = std::chrono::seconds(30);

uint64_t FNV1a64(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

ViewKey SplitInboxViewKey(const std::string& tab_id, int64_t group_id) {
  return tab_id + "||" + std::to_string(group_id) + "||||";
}
ViewKey MailboxViewKey(const std::string& folder_type, int64_t group_id) {
  return "|" + folder_type + "|" + std::to_string(group_id) + "||||";
}

namespace {
const char* const kTabs[] = {"imbox", "vip", "paper_trail", "feed", "calendar", "other"};
const char* const kFolders[] = {"sent", "trash", "spam", "drafts", "archive"};
}  // namespace

std::vector<ViewKey> SplitInboxViewKeysForGroup(int64_t group_id) {
  std::vector<ViewKey> keys;
  for (const char* t : kTabs) keys.push_back(SplitInboxViewKey(t, group_id));
  return keys;
}

Json InvalidationPayload(const ViewKey& key, uint64_t version) {
  return Json{{"views", Json::array({Json{{"key", key}, {"version", version}}})}};
}

Service::Service(Emit emit, Clock* clock) : emit_(std::move(emit)), clock_(clock ? clock : &RealClock()) {}

Service::~Service() { Shutdown(); }

void Service::Shutdown() {
  Stop();
  // Must not run on the flusher's own thread, so a build or emitter called from Flush can't call
  // Shutdown. A second call finds nothing to join and passes.
  if (flusher_.joinable()) flusher_.join();
  rebuilds_.Wait();
}

void Service::Register(View v) {
  std::lock_guard lk(mu_);
  ViewKey key = v.Key;
  views_[key] = std::move(v);
}

void Service::SetGroupResolver(std::function<std::optional<int64_t>(int64_t)> resolver) {
  std::lock_guard lk(mu_);
  group_for_account_ = std::move(resolver);
}

void Service::SetVisitBuild(std::function<void(const ViewKey&)> hook) {
  std::lock_guard lk(mu_);
  visit_build_ = std::move(hook);
}

void Service::spawn(std::function<void()> fn) {
  // Counted before the thread exists: if the thread did it, a Wait just after spawn could return
  // with the rebuild still to come.
  rebuilds_.Add();
  std::thread([this, fn = std::move(fn)] {
    fn();
    rebuilds_.Done();
  }).detach();
}

void Service::Start(const Context& ctx) {
  if (flusher_.joinable()) return;
  flusher_ = std::thread([this, ctx] {
    for (;;) {
      {
        std::unique_lock lk(stop_mu_);
        // True as soon as stopped_ is set, false after a second without it, which leads to a pass.
        // The lock is gone before Flush, so Stop need not wait for a running build.
        if (stop_cv_.wait_for(lk, kFlushEvery, [this] { return stopped_; })) return;
      }
      if (ctx.Done()) return;
      Flush(ctx);
    }
  });
}

void Service::Stop() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  std::lock_guard lk(stop_mu_);
  // Set under stop_mu_, or the flusher could test stopped_, miss this notify and sleep out its
  // second.
  stopped_ = true;
  stop_cv_.notify_all();
}

void Service::MarkAllDirty() {
  std::lock_guard lk(mu_);
  TimePoint t = now();
  // Overwrites an earlier mark, so each new change starts the quiet second again.
  for (const auto& [key, v] : views_) dirty_[key] = t;
}

void Service::MarkDirtyForAccount(int64_t account_id) {
  std::function<std::optional<int64_t>(int64_t)> resolver;
  {
    std::lock_guard lk(mu_);
    resolver = group_for_account_;
  }
  std::optional<int64_t> group = resolver ? resolver(account_id) : std::nullopt;
  if (!group || *group <= 0) {
    MarkAllDirty();
    return;
  }
  std::lock_guard lk(mu_);
  TimePoint t = now();
  bool matched = false;
  for (const auto& [key, v] : views_) {
    if (v.GroupID == 0 || v.GroupID == *group) {
      dirty_[key] = t;
      matched = true;
    }
  }
  // A known group without views, say 9 when the views are all of groups 1 and 2, marks everything
  // rather than lose the change.
  if (!matched) {
    for (const auto& [key, v] : views_) dirty_[key] = t;
  }
}

void Service::OnWindowFocus() {
  bool mark = false;
  {
    std::lock_guard lk(focus_mu_);
    TimePoint t = now();
    std::optional<TimePoint> prev = last_focus_;
    // Moved on every focus, even one that marks nothing: focuses at 0, 20 and 40 s mark only at 0,
    // as each gap is under 30 s.
    last_focus_ = t;
    mark = !prev || t - *prev >= kFocusEvery;
  }
  if (mark) MarkAllDirty();
}

void Service::SetUnknownKeyHook(std::function<void(const ViewKey&)> hook) {
  std::lock_guard lk(mu_);
  unknown_key_ = std::move(hook);
}

void Service::touch(const ViewKey& key) {
  std::function<void(const ViewKey&)> unknown;
  {
    std::lock_guard lk(mu_);
    if (!views_.count(key)) unknown = unknown_key_;
  }
  if (unknown) unknown(key);
  bool rebuild = false;
  std::function<void(const ViewKey&)> hook;
  {
    std::lock_guard lk(mu_);
    if (!views_.count(key)) return;
    visited_[key] = now();
    // building_ allows one on-touch rebuild per key at a time. The stale mark stays until a build
    // succeeds, so after a failure the next touch tries again.
    if (stale_.count(key) && !building_.count(key)) {
      building_.insert(key);
      rebuild = true;
    }
    hook = visit_build_;
  }
  if (!rebuild) return;
  auto run = [this, key] {
    refresh(Context::Background(), key);
    std::lock_guard lk(mu_);
    building_.erase(key);
  };
  if (hook) {
    hook(key);
    run();
  } else {
    spawn(run);
  }
}

bool Service::refresh(const Context& ctx, const ViewKey& key) {
  BuildFn build;
  int limit = kMinRebuildRows;
  {
    std::lock_guard lk(mu_);
    auto v = views_.find(key);
    if (v == views_.end()) return false;
    build = v->second.Build;
    if (auto r = results_.find(key); r != results_.end()) {
      // Asks for at least the rows already cached, so pages added by LoadMore survive a rebuild:
      // 150 cached rows give a limit of 150, 20 give 50.
      limit = std::max<int>(kMinRebuildRows, static_cast<int>(r->second.rows.size()));
    }
  }
  // Taken before the build: a stale mark later than this may stand for a change the query missed,
  // so it is kept.
  TimePoint started = now();
  auto rows = build ? build(ctx, 0, limit) : Result<std::vector<db::Email>>(Fail(Error::New("no build")));
  if (!rows) {
    Logf("views: refresh %s: %s", key.c_str(), rows.error().Message().c_str());
    return false;
  }
  {
    std::lock_guard lk(mu_);
    if (auto s = stale_.find(key); s != stale_.end() && s->second <= started) stale_.erase(s);
  }
  return storeAndMaybeEmit(key, std::move(*rows));
}

bool Service::storeAndMaybeEmit(const ViewKey& key, std::vector<db::Email> rows) {
  // Mail text may hold bytes of no character: they must not cost the list.
  std::string text = wire::JSONText(rows);
  uint64_t hash = FNV1a64(text);
  uint64_t version = 0;
  {
    std::lock_guard lk(mu_);
    auto it = results_.find(key);
    if (it != results_.end() && it->second.hash == hash) return false;
    // Stored versions start at 1, which leaves 0 free for Version to mean stale or not built.
    version = it == results_.end() ? 1 : it->second.version + 1;
    results_[key] = cachedView{std::move(rows), version, hash};
  }
  if (emit_) emit_("view:invalidated", InvalidationPayload(key, version));
  return true;
}

bool Service::Refresh(const Context& ctx, const ViewKey& key) { return refresh(ctx, key); }

std::optional<int64_t> GroupOfKey(const ViewKey& key) {
  // "<tab>|<folder type>|<group>|…": the third field.
  size_t a = key.find('|');
  if (a == std::string::npos) return std::nullopt;
  size_t b = key.find('|', a + 1);
  if (b == std::string::npos) return std::nullopt;
  size_t c = key.find('|', b + 1);
  // For "imbox||12||||" a is 5, b is 6 and c is 9, so two characters from position 7 give "12".
  std::string g = key.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  // Eighteen digits fit in an int64_t, so stoll can't throw for range, and the digit test keeps
  // signs and blanks out.
  if (g.empty() || g.size() > 18 || g.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int64_t v = std::stoll(g);
  if (v <= 0) return std::nullopt;
  return v;
}

// Returns when all keys are done: with five keys the fourth starts once one of the first three
// ends. The lambdas use ctx, mu, cv and running by reference, so the last wait must stay.
void Service::rebuildMany(const Context& ctx, const std::vector<ViewKey>& keys) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  for (const auto& key : keys) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return running < kParallelRebuilds; });
      ++running;
    }
    spawn([&, key] {
      refresh(ctx, key);
      std::lock_guard lk(mu);
      --running;
      // Notified with mu held, since the caller may see zero and destroy cv once mu is free.
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return running == 0; });
}

void Service::RefreshAll(const Context& ctx) {
  std::vector<ViewKey> keys;
  {
    std::lock_guard lk(mu_);
    for (const auto& [key, v] : views_) keys.push_back(key);
  }
  rebuildMany(ctx, keys);
}

void Service::BootstrapPrioritized(const Context& ctx, const std::vector<ViewKey>& wanted) {
  std::vector<ViewKey> first, rest;
  {
    std::lock_guard lk(mu_);
    std::set<ViewKey> seen;
    TimePoint t = now();
    for (const auto& key : wanted) {
      // Skips unknown and repeated keys; the ones kept count as opened, so later flushes rebuild
      // them instead of marking them stale.
      if (!views_.count(key) || !seen.insert(key).second) continue;
      first.push_back(key);
      visited_[key] = t;
    }
    for (const auto& [key, v] : views_) {
      if (!seen.count(key)) rest.push_back(key);
    }
  }
  rebuildMany(ctx, first);
  rebuildMany(ctx, rest);
}

std::vector<db::Email> Service::GetCachedView(const ViewKey& key) {
  touch(key);
  std::lock_guard lk(mu_);
  auto it = results_.find(key);
  return it == results_.end() ? std::vector<db::Email>{} : it->second.rows;
}

uint64_t Service::Version(const ViewKey& key) {
  touch(key);
  std::lock_guard lk(mu_);
  if (stale_.count(key)) return 0;
  auto it = results_.find(key);
  return it == results_.end() ? 0 : it->second.version;
}

Result<std::vector<db::Email>> Service::LoadMore(const ViewKey& key) {
  touch(key);
  BuildFn build;
  int offset = 0;
  {
    std::lock_guard lk(mu_);
    auto v = views_.find(key);
    if (v == views_.end()) return std::vector<db::Email>{};
    build = v->second.Build;
    if (auto r = results_.find(key); r != results_.end()) offset = static_cast<int>(r->second.rows.size());
  }
  if (!build) return std::vector<db::Email>{};
  // Starts where the cached rows end: with 50 cached this asks for rows 50 to 149.
  auto page = build(Context::Background(), offset, kPageRows);
  if (!page) return Fail(page.error());
  if (page->empty()) return page;
  uint64_t version = 0;
  {
    std::lock_guard lk(mu_);
    auto it = results_.find(key);
    if (it == results_.end()) {
      results_[key] = cachedView{*page, 1, 0};
      version = 1;
    } else {
      it->second.rows.insert(it->second.rows.end(), page->begin(), page->end());
      version = ++it->second.version;
    }
  }
  if (emit_) emit_("view:invalidated", InvalidationPayload(key, version));
  return page;
}

void Service::Flush(const Context& ctx) {
  std::vector<std::pair<TimePoint, ViewKey>> visited;
  std::vector<ViewKey> priority;
  bool took = false;
  {
    std::lock_guard lk(mu_);
    TimePoint cutoff = now() - kQuietFor;
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      if (it->second > cutoff) {
        ++it;
        continue;
      }
      took = true;
      // A reference into the dirty_ node, good only until the erase at the end of the loop body.
      const ViewKey& key = it->first;
      auto v = views_.find(key);
      if (auto vis = visited_.find(key); vis != visited_.end()) {
        visited.emplace_back(vis->second, key);
      } else if (v != views_.end() && v->second.Priority) {
        priority.push_back(key);
      } else if (auto s = stale_.find(key); s == stale_.end()) {
        stale_[key] = it->second;
      } else {
        s->second = std::min(s->second, it->second);
      }
      it = dirty_.erase(it);
    }
  }
  std::sort(visited.begin(), visited.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::sort(priority.begin(), priority.end());
  bool changed = false;
  // refresh stands left of ||, or the first change would stop the remaining views from being
  // rebuilt.
  for (const auto& [t, key] : visited) changed = refresh(ctx, key) || changed;
  for (const auto& key : priority) changed = refresh(ctx, key) || changed;
  // Sent when due marks led to no changed rows, including a pass that only marked views stale.
  if (took && !changed && emit_) emit_("view:flushed", Json::object());
}

void RegisterDefaultsForGroup(Service* svc, EmailQuery query, int64_t group_id) {
  if (!svc || !query || group_id <= 0) return;
  auto make = [query](db::EmailFilter f) -> BuildFn {
    return [query, f](const Context&, int offset, int limit) {
      // The captured filter is const and shared by calls on several threads, so each call fills in
      // its own copy.
      db::EmailFilter copy = f;
      copy.Offset = offset;
      copy.Limit = limit;
      return query(copy);
    };
  };
  for (const char* tab : kTabs) {
    db::EmailFilter f;
    f.SplitInboxID = tab;
    f.GroupID = group_id;
    f.Threaded = true;
    std::string t = tab;
    bool priority = t == "imbox" || t == "vip" || t == "paper_trail";
    svc->Register(View{SplitInboxViewKey(tab, group_id), group_id, priority, make(f)});
  }
  for (const char* folder : kFolders) {
    db::EmailFilter f;
    f.FolderType = folder;
    f.GroupID = group_id;
    f.Threaded = false;
    svc->Register(View{MailboxViewKey(folder, group_id), group_id, false, make(f)});
  }
}

}  // namespace kestiva::views
