/*
 * Stores per-sender bundle rules and works out the totals shown on bundle rows. A rule write
 * normalises the sender, reads the previous mode, changes the table, then queues sync records for
 * the difference and emits page events, in that order. A totals request is reduced to a scope key,
 * joined with its bundle keys and the database write generation, and then starts or joins one
 * detached computation. Successful results go into a cache from which a listing with the same
 * scope key and generation completes its pending rows.
 */
#include "core/services/tabs/bundles/bundles.h"

#include <cstdio>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/services/detached/detached.h"
#include "core/services/outbox/resend.h"

namespace kestiva::services::tabs {

namespace {

std::string NormSender(const std::string& s) { return ToLowerASCII(TrimUnicodeSpace(s)); }

// Null for the empty mode, which stands for "no rule", and for unknown modes;
// enqueueBundleModeChange then sends nothing for that side of the change.
const char* RecordKind(const std::string& mode) {
  if (mode == db::kBundleModeSender) return kBundleSenderRecord;
  if (mode == db::kBundleModeSenderSubject) return kBundleSenderSubjectRecord;
  return nullptr;
}

// The separators keep neighbouring parts from running together: sender "ab" with subject "c"
// differs from "a" with "bc". The NUL is part of the key, since std::string counts length instead
// of stopping there.
std::string EntryKey(const std::string& scope, const std::string& sender, const std::string& subject_key) {
  std::string k = scope;
  k.push_back('\0');
  k += sender;
  k.push_back('\x1f');
  k += subject_key;
  return k;
}

// Keeps the argument's type visible in the scope key: integer 3 is written as 3, text "3" as "3"
// in quotes.
Json ArgJSON(const db::Value& v) {
  const auto& s = v.storage();
  if (std::holds_alternative<std::monostate>(s)) return nullptr;
  if (auto i = std::get_if<int64_t>(&s)) return *i;
  if (auto d = std::get_if<double>(&s)) return *d;
  return v.AsText();
}

}  // namespace

// ---- Rules.

Error BundlesService::SetBundleRule(const SetBundleRuleRequest* req) {
  if (!req) return Errorf("bundles: nil request");
  std::string sender = NormSender(req->SenderEmail);
  if (req->AccountID == 0 || sender.empty()) return Errorf("bundles: missing accountId or senderEmail");
  // Must be read before the write, which replaces it; without the old mode no deletion could be
  // queued for the old kind.
  auto old_mode = db::BundleRuleMode(*DB, req->AccountID, sender);
  // Modes are checked in here: "thread" comes back as an error, and returning now leaves it
  // without a record or an event.
  if (Error err = db::UpsertBundleRule(*DB, req->AccountID, sender, req->Mode)) return Wrap("bundles: upsert", err);
  enqueueBundleModeChange(req->AccountID, sender, old_mode ? *old_mode : "", req->Mode);
  std::printf("bundles[%lld]: %s -> %s\n", static_cast<long long>(req->AccountID), sender.c_str(), req->Mode.c_str());
  std::fflush(stdout);
  notifyChanged(req->AccountID, sender);
  return {};
}

Error BundlesService::RemoveBundleRule(const RemoveBundleRuleRequest* req) {
  if (!req) return Errorf("bundles: nil request");
  std::string sender = NormSender(req->SenderEmail);
  if (req->AccountID == 0 || sender.empty()) return Errorf("bundles: missing accountId or senderEmail");
  auto old_mode = db::BundleRuleMode(*DB, req->AccountID, sender);
  if (Error err = db::RemoveBundleRule(*DB, req->AccountID, sender)) return Wrap("bundles: remove", err);
  // With no rule stored, both modes are empty and nothing is queued, yet the events below still go
  // out.
  enqueueBundleModeChange(req->AccountID, sender, old_mode ? *old_mode : "", "");
  std::printf("bundles[%lld]: %s -> unbundled\n", static_cast<long long>(req->AccountID), sender.c_str());
  std::fflush(stdout);
  notifyChanged(req->AccountID, sender);
  return {};
}

Result<std::vector<db::BundleRule>> BundlesService::ListBundleRules(const ListBundleRulesRequest* req) {
  if (!req) return std::vector<db::BundleRule>{};
  return db::ListBundleRules(*DB, req->AccountIDs);
}

Error BundlesService::BackfillSync() {
  if (!Metasync || !DB) return {};
  auto rules = db::ListBundleRules(*DB, {});
  if (!rules) return rules.error();
  // An empty old mode makes each rule look newly set, so only records are queued and no deletions.
  // With sync off, every call returns early and the backfill still succeeds.
  for (const auto& r : *rules) enqueueBundleModeChange(r.AccountID, ToLowerASCII(TrimSpace(r.SenderEmail)), "", r.Mode);
  return {};
}

Result<bool> BundlesService::ResendBundleRulesOnce() {
  if (!Metasync || !DB) return false;
  return outbox::ResendOnce(DB.get(), Metasync->SyncEnabled(), kBundleResendSetting, [this] { return BackfillSync(); });
}

void BundlesService::enqueueBundleModeChange(int64_t account_id, const std::string& sender, const std::string& old_mode,
                                             const std::string& new_mode) {
  if (old_mode == new_mode || !Metasync || !Metasync->SyncEnabled()) return;
  auto key = Metasync->AccountRecordKey(account_id, sender);
  if (!key) return;
  // The mode travels as the record kind, so the payload stays "{}". Going from sender to
  // sender_subject queues a deletion under the first kind, then a record under the second, both
  // with the same key.
  if (const char* kind = RecordKind(old_mode)) Metasync->EnqueueChange(kind, *key, "{}", true);
  if (const char* kind = RecordKind(new_mode)) Metasync->EnqueueChange(kind, *key, "{}", false);
}

void BundlesService::notifyChanged(int64_t account_id, const std::string& sender) {
  if (!Events) return;
  Events->Emit("emails:new", Json{{"reason", "bundle"}, {"accountId", account_id}, {"senderEmail", sender}});
  Events->Emit("bundles:changed", Json{{"accountId", account_id}, {"senderEmail", sender}});
}

// ---- Totals.

std::string bundleTotalsScope(const std::vector<int64_t>& account_ids, const std::string& condition,
                              const db::Args& args) {
  // Account order counts: {1, 2} and {2, 1} give different scopes, so whoever fills from the cache
  // must pass the ids in the order used for storing.
  std::string s = "[";
  for (size_t i = 0; i < account_ids.size(); ++i) {
    if (i) s += " ";
    s += std::to_string(account_ids[i]);
  }
  Json a = Json::array();
  for (const db::Value& v : args) a.push_back(ArgJSON(v));
  return s + "]|" + condition + "|" + DumpJSON(a);
}

void bundleTotalsCache::store(uint64_t gen, const std::string& scope, const std::vector<db::BundleTotals>& totals) {
  std::lock_guard lk(mu_);
  // Starts over on first use, on a generation change or when full. The size is checked before
  // inserting, so one store may pass the limit: 4095 entries plus 10 new ones make 4105, and the
  // next store empties the map.
  if (!m_ || gen != gen_ || m_->size() >= kMaxEntries) {
    // A result computed before a later write must not replace newer ones.
    if (m_ && gen < gen_) return;
    m_.emplace();
    gen_ = gen;
  }
  for (const db::BundleTotals& t : totals) (*m_)[EntryKey(scope, t.Sender, t.SubjectKey)] = t;
}

void bundleTotalsCache::fill(uint64_t gen, const std::string& scope, std::vector<db::Email>& rows) {
  std::lock_guard lk(mu_);
  if (!m_ || gen != gen_) return;
  for (db::Email& e : rows) {
    if (!e.IsBundle || !e.BundleTotalsPending) continue;
    auto it = m_->find(EntryKey(scope, e.BundleSender, e.BundleSubjectKey));
    // A bundle without an entry stays pending rather than being shown with zero counts.
    if (it == m_->end()) continue;
    e.BundleCount = it->second.Count;
    e.BundleThreads = it->second.Threads;
    e.BundleUnread = it->second.UnreadThreads;
    e.IsRead = !it->second.Unread;
    e.BundleTotalsPending = false;
  }
}

Result<AccountScope> scopeAccountIDs(db::Database& db, const db::EmailFilter* f) {
  AccountScope out;
  // A positive account id wins over the group; zero or a negative id counts as not set.
  if (f && f->AccountID && *f->AccountID > 0) {
    out.ids = std::vector<int64_t>{*f->AccountID};
  } else if (f && f->GroupID && *f->GroupID > 0) {
    auto ids = db::ListShownAccountIDsByGroup(db, *f->GroupID);
    if (!ids) return Fail(ids.error());
    out.ids = *ids;
    out.empty = ids->empty();
  } else {
    // Leaves ids unset, meaning every account. The exclusion list is not applied on this path.
    return out;
  }
  if (!f->ExcludeAccountIDs.empty()) {
    std::vector<int64_t> kept;
    for (int64_t id : *out.ids) {
      if (std::find(f->ExcludeAccountIDs.begin(), f->ExcludeAccountIDs.end(), id) == f->ExcludeAccountIDs.end()) {
        kept.push_back(id);
      }
    }
    out.ids = kept;
    // ids is now an empty list, not nullopt, so "no account" cannot be mistaken for "every
    // account".
    if (kept.empty()) out.empty = true;
  }
  return out;
}

int64_t BundleTotals::Computations() const {
  std::lock_guard lk(shared_->mu);
  return shared_->computations;
}

Result<std::vector<db::BundleTotals>> BundleTotals::GetBundleTotals(const Context& ctx, const db::EmailFilter* filter,
                                                                    const std::vector<db::BundleKey>& keys) {
  std::vector<db::BundleTotals> none;
  if (!filter || !filter->SplitInboxID || filter->SplitInboxID->empty() || keys.empty()) return none;
  auto scope = scopeAccountIDs(*DB, filter);
  if (!scope) return Fail(scope.error());
  // A filter naming neither account nor group leaves ids unset and also ends here, without a
  // computation.
  if (scope->empty || !scope->ids || scope->ids->empty()) return none;
  // The same condition text as the threaded listing, so both meet in the
  // cache under one scope key.
  db::SqlCond cond = db::TabScope(*filter->SplitInboxID, filter->IsRead && !*filter->IsRead);
  std::string scope_key = bundleTotalsScope(*scope->ids, cond.sql, cond.args);
  // Taken before the computation starts. If a write lands meanwhile, the result is filed under the
  // older generation and is not served for the newer one.
  uint64_t gen = DB->WriteGeneration();
  Json key_list = Json::array();
  for (const db::BundleKey& k : keys) key_list.push_back(Json{{"sender", k.Sender}, {"subjectKey", k.SubjectKey}});
  // Including the generation keeps a request made after a write from joining a computation begun
  // before it.
  std::string flight_key = scope_key + "|" + DumpJSON(key_list) + "|wgen=" + std::to_string(gen);

  std::shared_ptr<Shared> sh = shared_;
  std::shared_ptr<Flight> flight;
  bool lead = false;
  {
    std::lock_guard lk(sh->mu);
    // Looking up and filling the slot under one lock makes exactly one caller the leader; later
    // ones find the flight and share it.
    auto& slot = sh->flights[flight_key];
    if (!slot) {
      slot = std::make_shared<Flight>();
      lead = true;
      ++sh->computations;
    }
    flight = slot;
  }
  if (lead) {
    std::shared_ptr<db::Database> dbp = DB;
    Duration limit = FlightLimit;
    std::vector<int64_t> ids = *scope->ids;
    // Captures copies and shared pointers, never `this` or the caller's references, because the
    // work can outlive a caller that stopped waiting.
    GoDetached("global", "bundle totals",
               [sh, flight, flight_key, dbp, limit, cond, ids, keys, gen, scope_key](const Context& root) {
                 auto [fctx, cancel] = WithTimeout(root, limit);
                 auto r = db::BundleTotalsCtx(fctx, *dbp, cond.sql, cond.args, ids, keys);
                 cancel();
                 // Errors reach the current waiters but are not cached, so a later request tries
                 // again.
                 if (r) sh->cache.store(gen, scope_key, *r);
                 {
                   std::lock_guard lk(sh->mu);
                   // Result, done flag and removal change under one lock: a caller either joins a
                   // flight it will see finish or finds none and starts its own. Waiters keep the
                   // erased flight alive through their own pointer.
                   flight->result = std::move(r);
                   flight->done = true;
                   sh->flights.erase(flight_key);
                 }
                 sh->cv.notify_all();
               });
  }
  // Taking and releasing mu before notifying closes the gap between a waiter's check and its
  // sleep, where a wake-up would be lost. Registered before lk is taken, so this thread does not
  // hold mu if the callback runs at once, and lk is released first on return.
  CancelRegistration wake = ctx.OnCancel([sh] {
    { std::lock_guard lk(sh->mu); }
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  sh->cv.wait(lk, [&] { return flight->done || ctx.Done(); });
  // A finished result wins even if the caller's context has ended too.
  if (!flight->done) return Fail(ctx.Err());
  return flight->result;
}

}  // namespace kestiva::services::tabs
