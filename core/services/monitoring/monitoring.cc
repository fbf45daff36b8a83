/*
 * Carries a sync action from start to stored row. Begin stamps the time, the acting code fills the
 * Recorder, and Commit turns it into an event for Record, which derives the error code, inserts
 * the row and only then offers it to the page. The page's copy passes a token bucket and may be
 * dropped, while the row stays, so the table is the full record. The view's queries read the store
 * directly and return an error without one. A separate thread runs Prune at intervals and uses the
 * service's members, so it has to be stopped before the service or its store goes away.
 */
#include "core/services/monitoring/monitoring.h"

#include <re2/re2.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/bodies.h"
#include "core/db/triage/triage.h"
#include "core/events/emitter.h"
#include "core/wire/accounts.h"

namespace kestiva::services::monitoring {

namespace {

constexpr double kBurst = 16;
constexpr double kPerSecond = 8;
constexpr auto kHousekeepingEvery = std::chrono::hours(6);

}  // namespace

// A bracketed code wins over the phrases: "NO [AUTHENTICATIONFAILED] Invalid credentials" gives
// AUTHENTICATIONFAILED, and AUTH is left for texts without brackets. The pattern takes capitals,
// digits and hyphens after a first capital, so "[alert]" does not match.
std::optional<std::string> classifySyncError(const Error& err) {
  if (!err) return std::nullopt;
  const std::string& text = err.Message();
  static const RE2 kResponseCode(R"(\[([A-Z][A-Z0-9-]*)\])");
  std::string code;
  if (RE2::PartialMatch(text, kResponseCode, &code)) return code;
  // Checked in this order; the first phrase found names the code.
  static const std::pair<const char*, const char*> kPhrases[] = {
      {"Server Busy", "BUSY"},
      {"Too many simultaneous", "CONN_LIMIT"},
      {"context canceled", "CANCELED"},
      {"context deadline", "TIMEOUT"},
      {"connection refused", "NET_REFUSED"},
      {"connection reset", "NET_RESET"},
      {"no such host", "DNS"},
      {"i/o timeout", "TIMEOUT"},
      {"EOF", "NET_EOF"},
      {"AUTHENTICATIONFAILED", "AUTH"},
      {"Invalid credentials", "AUTH"},
  };
  // The search is case-sensitive and looks anywhere in the text. "connection reset: EOF" gives
  // NET_RESET, because that phrase stands before "EOF" in the table.
  for (const auto& [phrase, c] : kPhrases) {
    if (text.find(phrase) != std::string::npos) return std::string(c);
  }
  return std::nullopt;
}

OrderedJson ToJSON(const FolderHealth& h) {
  OrderedJson folder = h.Folder;
  return {{"folder", folder}, {"local_count", h.LocalCount}};
}
OrderedJson ToJSON(const LogsLocation& l) { return {{"logsDir", l.LogsDir}, {"logPath", l.LogPath}}; }
OrderedJson ToJSON(const BuildInfo& b) {
  return {{"buildTime", b.BuildTime}, {"mode", b.Mode}, {"version", b.Version}};
}

// Nothing marks a recorder as committed, so a second call would write a second row. Call it once,
// when the counts and the error are final.
void Recorder::Commit() {
  if (!Service || !Service->DB) return;
  MonitoringService& svc = *Service;
  TimePoint now = svc.Now().Now();
  db::SyncEvent ev;
  ev.AccountID = AccountID;
  ev.FolderID = FolderID;
  ev.OpType = OpType;
  // The stored start is cut to whole seconds, but the duration uses the full times: from
  // 08:00:00.750 to 08:00:01.000 is stored as 08:00:00 with 250 ms.
  ev.StartedAt = FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Start));
  ev.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - Start).count();
  ev.CountAdded = Added;
  ev.CountFlagsChanged = FlagsChanged;
  ev.CountDeleted = Deleted;
  ev.CountRecovered = Recovered;
  ev.CountSkipped = Skipped;
  ev.Attempts = Attempts;
  ev.SnapshotLastUID = LastUID;
  ev.SnapshotUIDValidity = UIDValidity;
  ev.SnapshotLastModSeq = LastModSeq;
  if (Err) {
    ev.Status = "failed";
    ev.ErrorMessage = Err.Message();
  } else {
    ev.Status = "success";
  }
  svc.Record(std::move(ev));
}

void MonitoringService::Record(db::SyncEvent ev) {
  if (!DB) return;
  // Replaces whatever code the caller had set, so the error column holds one vocabulary; without
  // an error text the code is cleared.
  ev.ErrorCode = ev.ErrorMessage ? classifySyncError(Error::New(*ev.ErrorMessage)) : std::nullopt;
  auto id = db::InsertSyncEvent(*DB, ev);
  if (!id) {
    Logf("monitoring: insert sync event (%s): %s", ev.OpType.c_str(), id.error().Message().c_str());
    return;
  }
  // Set before the event is emitted, so the page receives the id of the stored row. An event whose
  // insert failed has returned above and is not shown live.
  ev.ID = *id;
  emitEvent(ev);
}

MonitoringService::~MonitoringService() {
  housekeeping_.request_stop();
  // A thread that was never started, or that StopHousekeeping has already joined, is not joinable,
  // and joining it would throw.
  if (housekeeping_.joinable()) housekeeping_.join();
}

// The recorder keeps a plain pointer to this service and must be committed while the service is
// alive.
Recorder MonitoringService::Begin(int64_t account_id, std::optional<int64_t> folder_id, std::string op_type) {
  Recorder r;
  r.Service = this;
  r.Start = Now().Now();
  r.AccountID = account_id;
  r.FolderID = folder_id;
  r.OpType = std::move(op_type);
  return r;
}

// The first call fills the bucket to 16; later calls add 8 tokens per second, so 125 ms earn one.
// The mutex covers the whole sequence because refill, test and spending have to act on the same
// count.
bool MonitoringService::allowEmit() {
  std::lock_guard lk(emit_mu_);
  TimePoint now = Now().Now();
  if (!emit_last_fill_) {
    emit_tokens_ = kBurst;
  } else {
    double secs = std::chrono::duration<double>(now - *emit_last_fill_).count();
    // A clock that stepped back adds nothing. Ten quiet seconds would earn 80 tokens, but the cap
    // holds the bucket at 16.
    if (secs > 0) emit_tokens_ = std::min(kBurst, emit_tokens_ + secs * kPerSecond);
  }
  // Moved on refused calls too. Nothing is lost by that, since the fraction earned so far stays in
  // emit_tokens_.
  emit_last_fill_ = now;
  if (emit_tokens_ < 1) {
    ++emit_dropped_;
    // Logs the 1st, 100th, 200th and so on, so that the log is not flooded in turn. The count runs
    // for the life of the service.
    if (emit_dropped_ == 1 || emit_dropped_ % 100 == 0) {
      Logf("monitoring: throttled %lld live sync:event emit(s) during an op spiral (still recorded in sync_events)",
           static_cast<long long>(emit_dropped_));
    }
    return false;
  }
  emit_tokens_ -= 1;
  return true;
}

void MonitoringService::emitEvent(const db::SyncEvent& ev) {
  // Without an emitter the test stops before allowEmit, so no token is spent.
  if (!Events || !allowEmit()) return;
  OrderedJson j = ev;
  Events->Emit("sync:event", Json(j));
}

Result<std::vector<db::SyncEvent>> MonitoringService::ListRecentEvents(int64_t account_id, int64_t folder_id,
                                                                       int64_t limit) {
  if (!DB) return Fail(Error::New("monitoring: no database"));
  return db::ListSyncEventsByAccount(*DB, account_id, folder_id, limit);
}

Result<db::AccountSyncSummary> MonitoringService::GetAccountSummary(int64_t account_id) {
  if (!DB) return Fail(Error::New("monitoring: no database"));
  return db::GetAccountSyncSummary(*DB, account_id);
}

Result<std::vector<FolderHealth>> MonitoringService::ListFolderHealth(int64_t account_id) {
  if (!DB) return Fail(Error::New("monitoring: no database"));
  auto folders = db::GetWatchedFolders(*DB, account_id);
  if (!folders) return Fail(folders.error());
  std::vector<FolderHealth> out;
  for (auto& f : *folders) {
    auto n = db::CountEmailsInFolder(*DB, f.ID);
    // The folder is moved only after its ID has served the count above. A count that fails is
    // shown as 0, so one folder does not cost the whole list.
    out.push_back({std::move(f), n ? *n : 0});
  }
  return out;
}

Error MonitoringService::PruneOldEvents(int64_t days) {
  if (!DB) return Error::New("monitoring: no database");
  return db::PruneSyncEvents(*DB, days <= 0 ? 90 : days);
}

Json MonitoringService::GetConnPoolSnapshot() { return PoolSnapshot ? PoolSnapshot() : Json::array(); }

Error MonitoringService::RevealLogsFolder() {
  if (LogsDir.empty()) return Error::New("reveal logs: no logs directory configured");
  if (!OpenPath) return Error::New("reveal logs: no opener");
  return Wrap("reveal logs", OpenPath(LogsDir));
}

// The steps do not depend on each other: a failure is logged and the next step still runs.
void MonitoringService::Prune(const Context& ctx, const std::string& label) {
  if (!DB) return;
  const char* l = label.c_str();
  if (Error err = db::PruneSyncEvents(*DB, 90)) Logf("monitoring: %s prune: %s", l, err.Message().c_str());
  std::string cutoff =
      FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(Now().Now()) - std::chrono::hours(24 * 30));
  if (auto n = db::ReapFiredSnoozes(*DB, cutoff); !n) {
    Logf("monitoring: %s reap fired snoozes: %s", l, n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("monitoring: %s reaped %lld fired snooze row(s)", l, static_cast<long long>(*n));
  }
  if (auto n = db::PruneCloudBodies(*DB, 45); !n) {
    Logf("monitoring: %s prune cloud bodies: %s", l, n.error().Message().c_str());
  } else if (*n > 0) {
    Logf("monitoring: %s evicted %lld cloud body row(s)", l, static_cast<long long>(*n));
  }
  if (PruneExpiredAgentOutputs) {
    // Bounded twice, by 30 seconds and by 1000 rows a pass; what remains is left to the next pass.
    auto [c, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    auto n = PruneExpiredAgentOutputs(c, Now().Now(), 1000);
    cancel();
    if (!n) {
      Logf("monitoring: %s prune edition ai rows: %s", l, n.error().Message().c_str());
    } else if (*n > 0) {
      Logf("monitoring: %s pruned %lld expired edition ai row(s)", l, static_cast<long long>(*n));
    }
  }
}

void MonitoringService::RunHousekeeping(const Context& ctx) {
  // The first pass runs on the housekeeping task too: it reads and deletes
  // across large tables, and the start must not wait for it.
  housekeeping_ = std::jthread([this, ctx](std::stop_token st) {
    // Gives the loop one context that ends in either case: when ctx ends, or when the thread is
    // asked to stop, which the callback below turns into a cancel. That also cuts the six-hour
    // wait short.
    auto [c, cancel] = WithCancel(ctx);
    std::stop_callback on_stop(st, [cancel = cancel] { cancel(); });
    Prune(c, "initial");
    while (!c.WaitFor(kHousekeepingEvery)) Prune(c, "scheduled");
  });
}

void MonitoringService::StopHousekeeping() {
  if (!housekeeping_.joinable()) return;
  housekeeping_.request_stop();
  housekeeping_.join();
}

}  // namespace kestiva::services::monitoring
