// The hub's receipts pass over one user's mail database: finds the
// messages the receipt extractor has not yet read at its current version,
// reads them in paced batches and hands the results and per-message scan
// marks to the receipts store, which collapses them into receipts by month.
//
// Between passes the job remembers where it stopped, so an idle pass costs
// two small reads, new mail and late bodies are read incrementally, and all
// mail is walked again at most once a day or when MarkDirty asks. It keeps
// the receipt months in the user's time zone, drops extracts of mail that
// was deleted or moved where receipts are held back, reads parked mail
// again once it is back in an ordinary folder, and records per account how
// far back the mail has been scanned.
//
// One pass at a time per job (the caller's loop sees to it); MarkDirty may
// be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/receipts/receipts.h"

namespace kestiva::services::receiptpass {

// What one pass did.
struct TagPassReport {
  int64_t Scanned = 0;  // messages read
  int64_t Changed = 0;  // store rows changed: months re-keyed, extracts reconciled and stored, coverage
  int64_t Batches = 0;  // batches of the walk
  bool Yielded = false;  // stopped because the context ended or the busy check said so
  bool Capped = false;   // stopped at MaxBatches with more to read
  Duration Elapsed{0};
};

class ReceiptJob {
 public:
  std::shared_ptr<db::Database> DB;
  // Asked before each batch; true stops the pass.
  std::function<bool()> Busy;
  int Batch = 0;         // messages per batch; 0 or less: 500
  Duration Pause{0};     // after a full batch; 0 or less: 150 ms
  int MaxBatches = 0;    // per pass; 0 or less: 40
  Clock* clock = nullptr;  // the real clock when unset
  // The oldest mail time held for an account; the store's when unset.
  std::function<Result<std::string>(int64_t account_id)> oldestHook;
  // The extractor; receipts::Extract when unset.
  using Extractor = std::function<std::optional<::kestiva::receipts::Result>(
      std::string_view subject, std::string_view sender_name, std::string_view sender_address, std::string_view html,
      std::string_view text, TimePoint sent)>;
  Extractor extract;

  Result<TagPassReport> RunPass(const Context& ctx);
  void MarkDirty() { dirty_.store(true); }

  // Passes that went past the idle check, and full walks started.
  int64_t walks() const { return walks_; }
  int64_t fullWalks() const { return full_walks_; }

 private:
  struct Fingerprint {
    int64_t mail = 0, bodies = 0;
    bool operator==(const Fingerprint&) const = default;
  };
  struct Pass;
  std::optional<Fingerprint> fingerprint();
  // Batches of `next` until a short one (true), or until the pass stops
  // (false: cancelled, busy or capped).
  Result<bool> walk(const Context& ctx, Pass& p, const std::function<Result<std::vector<std::string>>()>& next);
  Error incrementalPass(const Context& ctx, Pass& p);
  int64_t storeCoverage(Pass& p, bool complete, const std::string& cursor_ts, bool refresh);
  Result<int64_t> receiptBatch(Pass& p, const std::vector<std::string>& ids);
  std::optional<::kestiva::receipts::Result> safeExtract(std::string_view subject, std::string_view name, std::string_view address,
                                              std::string_view html, std::string_view text, TimePoint sent);
  bool pauseAfterFullBatch(const Context& ctx, Pass& p);

  TimePoint last_reconcile_{};
  Fingerprint last_fp_;
  bool last_finished_ = false;
  std::atomic<bool> dirty_{false};
  std::map<int64_t, std::string> held_;
  int64_t walks_ = 0;
  int64_t full_walks_ = 0;
  bool full_pending_ = false;
};

}  // namespace kestiva::services::receiptpass
