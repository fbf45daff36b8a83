// Re-sorting a group's stored mail after its tabs changed: the recent pass
// in the background, older 90-day chunks on the page's call, and the
// per-message pass both share.
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/accounts/settings.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/decisions.h"
#include "core/db/tabs/tabs.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/services/detached/detached.h"
#include "core/services/tabs/manage/split_inbox_service.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::tabs {

namespace {

constexpr auto kWindow = std::chrono::hours(24 * 90);
// Cancellation and progress are looked at every this many rows.
constexpr int64_t kCheckEvery = 1000;
// Lists shorter than this neither report progress nor pause.
constexpr int64_t kProgressFloor = 1500;
// The page's first screenful of a new tab, in conversations.
constexpr size_t kScreenful = 50;
// Changed rows are written this many to a transaction.
constexpr size_t kWriteBatch = 256;

std::string WatermarkKey(int64_t group_id) { return "recat_covered_since:" + std::to_string(group_id); }

// "" counts as no tab.
std::optional<std::string> TabOf(const std::optional<std::string>& t) {
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// Runs fn once when the scope ends unless it already ran.
class Once {
 public:
  explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Once() { Fire(); }
  void Fire() {
    if (fn_) {
      auto fn = std::move(fn_);
      fn_ = nullptr;
      fn();
    }
  }
  bool Fired() const { return !fn_; }

 private:
  std::function<void()> fn_;
};

}  // namespace

void SplitInboxService::RecategorizeForGroup(int64_t group_id, const std::string& reason) {
  recategorizeForGroupAsyncInto(group_id, reason, "");
}

std::function<void(int64_t)> SplitInboxService::LearningHook() {
  std::weak_ptr<SplitInboxService> weak = weak_from_this();
  return [weak](int64_t group_id) {
    if (auto self = weak.lock()) self->recategorizeForGroupAsyncInto(group_id, "learning approved", "");
  };
}

bool SplitInboxService::WaitForPasses(Duration limit) {
  return passes_.WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

void SplitInboxService::recategorizeForGroupAsyncInto(int64_t group_id, const std::string& reason,
                                                      const std::string& target) {
  if (group_id == 0) return;
  // The pass outlives the call; it keeps the service alive when it can.
  std::shared_ptr<SplitInboxService> keep = weak_from_this().lock();
  SplitInboxService* self = this;
  passes_.Add(1);
  auto fn = [keep, self, group_id, reason, target](const Context& ctx) {
    struct Done {
      SplitInboxService* s;
      ~Done() { s->passes_.Done(); }
    } done{self};
    self->RunRecentPass(ctx, group_id, reason, target);
  };
  if (RunDetached) {
    RunDetached(GroupScope(group_id), "recategorize group", fn);
  } else {
    GoDetached(GroupScope(group_id), "recategorize group", fn);
  }
}

void SplitInboxService::RunRecentPass(const Context& ctx, int64_t group_id, const std::string& reason,
                                      const std::string& target) {
  std::shared_ptr<std::mutex> mu = fanoutMutex(group_id);
  waiting_passes_.fetch_add(1);
  std::lock_guard lk(*mu);
  waiting_passes_.fetch_sub(1);
  Emit("sync:active", Json{{"running", true}, {"label", "Re-categorizing emails…"}});
  // However the pass ends, the page learns that it did (before the lock
  // goes, so a waiting pass's start follows this end).
  Once closing([this] { Emit("sync:active", Json{{"running", false}, {"label", ""}}); });
  auto start = std::chrono::steady_clock::now();

  std::function<void()> ready;
  if (!target.empty()) {
    ready = [this, group_id, target] {
      Emit("emails:new", Json{{"reason", "split_inbox_recategorize"}, {"groupId", group_id}});
      Emit("split_inbox:screen_ready", Json{{"groupId", group_id}, {"splitInboxId", target}});
    };
  }
  RecatProgress progress = [this, &ctx](int64_t done, int64_t total, int64_t) {
    if (total < kProgressFloor) return;
    char label[96];
    std::snprintf(label, sizeof label, "Sorting emails… %lld/%lld", static_cast<long long>(done),
                  static_cast<long long>(total));
    Emit("sync:active", Json{{"running", true}, {"label", label}});
    // Other writers and the page get the database between report steps.
    (void)SleepFor(ctx, ProgressPause);
  };

  auto out = recategorizeForGroup(ctx, group_id, target, ready, progress);
  if (!out) {
    Logf("warn: split_inbox: async recategorize after %s for group %lld: %s", reason.c_str(),
         static_cast<long long>(group_id), out.error().Message().c_str());
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  Logf("split_inbox[%lld]: async recategorize after %s done in %lldms", static_cast<long long>(group_id),
       reason.c_str(), static_cast<long long>(ms));
  Emit("emails:new", Json{{"reason", "split_inbox_recategorize"}, {"groupId", group_id}});
  Emit("split_inbox:recategorized", Json{{"groupId", group_id}, {"reason", reason}, {"count", out->changed}});
}

Result<RecatOutcome> SplitInboxService::recategorizeForGroup(const Context& ctx, int64_t group_id,
                                                             const std::string& target,
                                                             const std::function<void()>& target_ready,
                                                             const RecatProgress& progress) {
  if (group_id == 0) return RecatOutcome{};
  std::string since = FormatRFC3339(Now() - kWindow);
  auto emails = db::ListEmailDBsByGroupSince(*DB, group_id, since);
  if (!emails) return Fail(Wrap("list emails by group", emails.error()));
  auto out = recategorizeEmailList(ctx, group_id, *emails, progress, target, target_ready);
  if (!out) return out;
  // A pass cut short has not covered the window, so the older chunks keep
  // their place until a pass finishes.
  if (!out->stopped) {
    if (Error err = db::SetAppSetting(*DB, WatermarkKey(group_id), since, false)) {
      Logf("warn: split_inbox[%lld]: set recat watermark: %s", static_cast<long long>(group_id), err.Message().c_str());
    }
  }
  return out;
}

Result<bool> SplitInboxService::RecategorizeOlderChunk(int64_t group_id) {
  if (group_id == 0) return false;
  {
    std::lock_guard lk(older_mu_);
    if (!older_in_flight_.insert(group_id).second) return true;
  }
  Once leave([this, group_id] {
    std::lock_guard lk(older_mu_);
    older_in_flight_.erase(group_id);
  });
  auto [ctx, cancel] = WithTimeout(Background ? Background() : BackgroundContext(), OlderChunkLimit);
  Once end_ctx(cancel);

  TimePoint w = Now() - kWindow;
  if (auto stored = db::GetAppSetting(*DB, WatermarkKey(group_id)); stored) {
    if (auto t = ParseRFC3339(TrimUnicodeSpace(stored->value)); t) w = *t;
  }
  std::string from = FormatRFC3339(w - kWindow);
  std::string to = FormatRFC3339(w);
  auto emails = db::ListEmailDBsByGroupBetween(*DB, group_id, from, to);
  if (!emails) return Fail(Wrap("split_inbox: list older window [" + from + "," + to + ")", emails.error()));
  auto out = recategorizeEmailList(ctx, group_id, *emails, nullptr, "", nullptr);
  if (!out) return Fail(Wrap("split_inbox: recategorize older window", out.error()));
  if (out->stopped) {
    // The window is not done: the next call takes it again.
    Logf("split_inbox[%lld]: older-chunk re-sort of [%s,%s) stopped; the window stays pending",
         static_cast<long long>(group_id), from.c_str(), to.c_str());
    return true;
  }
  if (Error err = db::SetAppSetting(*DB, WatermarkKey(group_id), from, false)) {
    return Fail(Wrap("split_inbox: advance watermark", err));
  }
  auto older = db::CountEmailDBsByGroupOlderThan(*DB, group_id, from);
  if (!older) return Fail(Wrap("split_inbox: count older than " + from, older.error()));
  Logf("split_inbox[%lld]: older-chunk re-sort covered [%s,%s), %lld older remain", static_cast<long long>(group_id),
       from.c_str(), to.c_str(), static_cast<long long>(*older));
  return *older > 0;
}

Result<RecatOutcome> SplitInboxService::recategorizeEmailList(const Context& ctx, int64_t group_id,
                                                              const std::vector<db::EmailDB>& emails,
                                                              const RecatProgress& progress, const std::string& target,
                                                              const std::function<void()>& target_ready) {
  if (group_id == 0) return RecatOutcome{};
  Once ready(!target.empty() && target_ready ? target_ready : std::function<void()>());

  auto accounts = db::ListAccountIDsByGroup(*DB, group_id);
  if (!accounts) return Fail(Wrap("list accounts", accounts.error()));
  std::unordered_map<int64_t, db::SelfIdentity> self;
  std::unordered_map<int64_t, db::Folder> folders;
  for (int64_t acc : *accounts) {
    self[acc] = db::AccountSelfIdentity(*DB, acc);
    auto list = db::ListFoldersByAccount(*DB, acc);
    if (!list) {
      Logf("warn: split_inbox[%lld]: load folders for account %lld: %s", static_cast<long long>(group_id),
           static_cast<long long>(acc), list.error().Message().c_str());
      continue;
    }
    for (db::Folder& f : *list) folders.emplace(f.ID, std::move(f));
  }
  firstContactCtx first_contact = stickyFirstContact(DB.get(), *accounts);
  auto stored = db::ListActiveSplitInboxesForGroup(*DB, group_id);
  if (!stored) return Fail(Wrap("list active customs", stored.error()));
  std::vector<SplitInbox> customs;
  for (const db::SplitInbox& s : *stored) customs.push_back(fromDBSplitInbox(s));
  prepareCustomQueries(customs);
  std::vector<SplitInbox> inboxes = loadDefaultsWithRules(DB.get(), group_id);
  SenderSet allowed, vip;
  if (auto r = db::ListAllowedSendersForGroup(*DB, group_id)) {
    allowed = std::move(*r);
  } else {
    Logf("warn: split_inbox: list allowed senders: %s", r.error().Message().c_str());
  }
  if (auto r = db::ListVIPSendersForGroup(*DB, group_id)) {
    vip = std::move(*r);
  } else {
    Logf("warn: split_inbox: list vip senders: %s", r.error().Message().c_str());
  }

  RecatOutcome out;
  const int64_t total = static_cast<int64_t>(emails.size());
  if (total == 0) return out;

  std::unordered_map<int64_t, std::unordered_set<std::string>> touched;  // account -> thread ids
  std::unordered_set<std::string> target_convs;
  auto note_target = [&](const db::EmailDB& e, const std::optional<std::string>& tab) {
    if (ready.Fired() || target.empty() || !tab || *tab != target) return;
    target_convs.insert(e.ThreadID && !e.ThreadID->empty() ? *e.ThreadID : e.ID);
    if (target_convs.size() >= kScreenful) ready.Fire();
  };

  // Changed rows wait here for their batch; one statement each, guarded so
  // that a row some other writer already moved is left alone.
  struct Pending {
    const db::EmailDB* e;
    std::optional<std::string> tab;
  };
  std::vector<Pending> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    std::vector<bool> ok(pending.size(), false);
    Error tx_err = DB->WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (size_t i = 0; i < pending.size(); ++i) {
        const Pending& p = pending[i];
        auto r = tx.Exec("UPDATE emails SET split_inbox_id = ? WHERE id = ? AND split_inbox_id IS NOT ?",
                         {p.tab, p.e->ID, p.tab});
        if (!r) {
          Logf("warn: split_inbox: update %s: %s", p.e->ID.c_str(), r.error().Message().c_str());
          continue;
        }
        ok[i] = true;
      }
      return Error();
    });
    if (tx_err) Logf("warn: split_inbox: write batch of %zu: %s", pending.size(), tx_err.Message().c_str());
    for (size_t i = 0; i < pending.size(); ++i) {
      if (tx_err || !ok[i]) continue;
      const Pending& p = pending[i];
      ++out.changed;
      if (p.e->ThreadID && !p.e->ThreadID->empty()) touched[p.e->AccountID].insert(*p.e->ThreadID);
      note_target(*p.e, p.tab);
    }
    pending.clear();
  };

  for (int64_t k = 0; k < total; ++k) {
    if (k > 0 && k % kCheckEvery == 0) {
      if (ctx.Done()) {
        flush();
        Logf("split_inbox[%lld]: recategorize stopped after %lld/%lld row(s): %s", static_cast<long long>(group_id),
             static_cast<long long>(k), static_cast<long long>(total), ctx.Err().Message().c_str());
        out.stopped = true;
        return out;
      }
      flush();
      if (progress) progress(k, total, out.changed);
    }
    const db::EmailDB& e = emails[k];
    auto folder = folders.find(e.FolderID);
    if (folder == folders.end()) continue;
    std::vector<std::string> labels = parseLabelsJSON(e.Labels);
    auto id = self.find(e.AccountID);
    ResolveResult res = resolveSplitInboxID(labels, inboxes, customs, e, folder->second, &allowed, &vip,
                                            id == self.end() ? nullptr : &id->second, first_contact);
    std::optional<std::string> answer = TabOf(res.tab);
    std::optional<std::string> current = TabOf(e.SplitInboxID);
    // A targeted pass only ever moves mail into its target.
    if (!target.empty() && answer != target) answer = current;
    if (answer == current) {
      note_target(e, answer);
      continue;
    }
    pending.push_back({&e, answer});
    if (pending.size() >= kWriteBatch) flush();
  }
  flush();

  for (auto& [acc, threads] : touched) {
    std::vector<std::string> ids(threads.begin(), threads.end());
    db::CountResult r = db::unifyThreadSplitInboxBatch(*DB, acc, ids, true);
    out.changed += r.count;
    if (r.err) {
      Logf("warn: split_inbox: keep VIP conversations whole for account %lld: %s", static_cast<long long>(acc),
           r.err.Message().c_str());
    }
  }
  if (progress) progress(total, total, out.changed);
  Logf("split_inbox[%lld]: re-categorized %lld email(s) over %lld emails / %zu folders",
       static_cast<long long>(group_id), static_cast<long long>(out.changed), static_cast<long long>(total),
       folders.size());
  return out;
}

}  // namespace kestiva::services::tabs
