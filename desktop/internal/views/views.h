// Cached message lists: for each registered list (a tab or a mail folder of
// one account group) the rows the page shows first, with a version that
// grows when the rows change. The page paints from the cache, asks for
// versions to learn whether its copy is current, and pages further as the
// user scrolls. Services that change mail only mark views dirty; a flusher
// rebuilds dirty views once their marks have paused for a second — the
// lists the user opened first, then the main tabs — and raises
// "view:invalidated" for a view whose rows really changed. A list nobody
// opened is only marked stale and rebuilt when the page first touches it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/sync.h"
#include "core/db/records/records.h"
#include "core/db/views/lists.h"

namespace kestiva::views {

using ViewKey = std::string;
using BuildFn = std::function<Result<std::vector<db::Email>>(const Context& ctx, int offset, int limit)>;

struct View {
  ViewKey Key;
  int64_t GroupID = 0;    // 0: every account's changes mark it dirty
  bool Priority = false;  // rebuilt when dirty even if never opened
  BuildFn Build;
};

// "<tab>||<group>||||" and "|<folder type>|<group>||||".
ViewKey SplitInboxViewKey(const std::string& tab_id, int64_t group_id);
ViewKey MailboxViewKey(const std::string& folder_type, int64_t group_id);
// The six tab views of a group, in registration order.
std::vector<ViewKey> SplitInboxViewKeysForGroup(int64_t group_id);

// The group id a view key names (its third field); none when it names none.
std::optional<int64_t> GroupOfKey(const ViewKey& key);

// {"views":[{"key":…,"version":…}]}
Json InvalidationPayload(const ViewKey& key, uint64_t version);

class Service {
 public:
  using Emit = std::function<void(const std::string& name, const Json& payload)>;
  explicit Service(Emit emit, Clock* clock = nullptr);
  // Stops the flusher and waits for every rebuild this service started.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void Register(View v);
  // Account id → group id; nullopt when unknown.
  void SetGroupResolver(std::function<std::optional<int64_t>(int64_t account_id)> resolver);
  // Optional: called with a key before an on-touch rebuild, which then runs
  // on the calling thread (tests).
  void SetVisitBuild(std::function<void(const ViewKey&)> hook);
  // Optional: called when the page touches a key nobody registered (a
  // group made after the start); it may register the key's views.
  void SetUnknownKeyHook(std::function<void(const ViewKey&)> hook);

  void Start(const Context& ctx);
  // Stops the flusher; a second call does nothing.
  void Stop();
  // Stop, then waits for the flusher and every rebuild this service
  // started, so that nothing it calls may go away before them.
  void Shutdown();

  void MarkAllDirty();
  void MarkDirtyForAccount(int64_t account_id);
  void OnWindowFocus();

  // Rebuilds one view now; true when its stored rows changed.
  bool Refresh(const Context& ctx, const ViewKey& key);
  void RefreshAll(const Context& ctx);
  void Bootstrap(const Context& ctx) { RefreshAll(ctx); }
  void BootstrapPrioritized(const Context& ctx, const std::vector<ViewKey>& keys);

  std::vector<db::Email> GetCachedView(const ViewKey& key);
  uint64_t Version(const ViewKey& key);
  Result<std::vector<db::Email>> LoadMore(const ViewKey& key);

  // One pass of the flusher (the flusher's thread calls it every second).
  void Flush(const Context& ctx);

 private:
  struct cachedView {
    std::vector<db::Email> rows;
    uint64_t version = 0;
    uint64_t hash = 0;
  };
  TimePoint now() const { return clock_->Now(); }
  void touch(const ViewKey& key);
  bool refresh(const Context& ctx, const ViewKey& key);
  bool storeAndMaybeEmit(const ViewKey& key, std::vector<db::Email> rows);
  void rebuildMany(const Context& ctx, const std::vector<ViewKey>& keys);
  void spawn(std::function<void()> fn);

  Emit emit_;
  Clock* clock_;
  std::mutex mu_;
  std::map<ViewKey, View> views_;
  std::map<ViewKey, cachedView> results_;
  std::map<ViewKey, TimePoint> dirty_;
  bool closed_ = false;
  std::map<ViewKey, TimePoint> visited_;
  std::map<ViewKey, TimePoint> stale_;
  std::set<ViewKey> building_;
  std::function<void(const ViewKey&)> visit_build_;
  std::function<void(const ViewKey&)> unknown_key_;
  std::function<std::optional<int64_t>(int64_t)> group_for_account_;

  std::mutex focus_mu_;
  std::optional<TimePoint> last_focus_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
  std::thread flusher_;

  WaitGroup rebuilds_;  // rebuilds on threads of their own
};

// The e-mail list query the default views run (the mail service's list on a
// background context).
using EmailQuery = std::function<Result<std::vector<db::Email>>(const db::EmailFilter& filter)>;

// The eleven default views of a group: six tabs (the first three priority)
// and five folders. Does nothing without a service or query, or for a group
// id of 0 or less.
void RegisterDefaultsForGroup(Service* svc, EmailQuery query, int64_t group_id);

}  // namespace kestiva::views
