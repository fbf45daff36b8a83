// Reference handles: the identifiers of items in outside work tools that a
// message talks about (an issue key, a pull request, a design file, a
// meeting, an invoice, a ticket), found in stored bodies by a fixed table
// of link patterns plus bare issue keys of projects a link already named.
// Background sweeps read every stored body once per scanner version; the
// reader asks what a message refers to and which messages are about an
// item. Also the sweep that derives the canonical text of stored bodies,
// which the handle scan reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/attachments/handles.h"
#include "core/services/content/content_service.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::content {

struct Handle {
  std::string Kind;
  std::string Value;
  std::string URL;  // the whole matched link; empty for a bare key
  bool operator==(const Handle&) const = default;
};

// The version written with every scan; raising it rescans every body.
inline constexpr int kHandleScannerVersion = 1;

// The handles of a text in the order found (table order, then text order),
// at most 12, read from its first 256 KiB.
std::vector<Handle> ExtractHandles(std::string_view text);

struct HandleSweepTotals {
  int Scanned = 0;
  int Handles = 0;
  Error Err;
};

class HandleService {
 public:
  std::shared_ptr<db::Database> DB;  // absent: every read is empty
  Clock* clock = &RealClock();       // the sweep throttle's time

  // ---- Bound to the page.
  // Scans a never-scanned message first; each handle with the number of
  // live messages carrying it.
  Result<std::vector<db::HandleWithCount>> ReferencesForEmail(const std::string& id);
  // Live messages carrying the handle, newest first; limit 1..200, else 50.
  Result<std::vector<db::HandleMessage>> MessagesAbout(const std::string& kind, const std::string& value, int limit);

  Result<std::vector<db::EmailHandle>> HandlesForEmail(const std::string& id);
  Result<std::vector<std::string>> EmailsAbout(const std::string& kind, const std::string& value, int limit);
  Result<std::vector<db::HandleRef>> TopReferences(int64_t group_id, int limit);

  // One batch of at most 200 unscanned bodies; zeros at once while another
  // batch runs.
  HandleSweepTotals SweepHandles();
  // Batches until one scans nothing; `batches` outside 1..200 counts as 50.
  HandleSweepTotals SweepHandlesUntilDone(int batches);
  // Derives the canonical text of at most 200 bodies that have HTML but no
  // derived text; the number converted.
  Result<int> SweepCanonicalBodies();
  Result<int> SweepCanonicalBodiesUntilDone(int batches);

  // The silent start-up task: canonical texts, then handles, until done.
  static void SubmitCanonicalBodySweep(const std::shared_ptr<HandleService>& svc, const TaskSubmitter& runner);
  // The silent "Reading references" task, at most once per 2 minutes.
  static void SubmitHandleSweepThrottled(const std::shared_ptr<HandleService>& svc, const TaskSubmitter& runner);

 private:
  Error store(const std::string& id, const std::string& text, int* found);

  std::mutex mu_;  // guards running_
  bool running_ = false;
  std::mutex throttle_mu_;  // guards last_submit_
  std::optional<TimePoint> last_submit_;
};

// The submission of the watch sweep, which start-up and the sync hooks
// start next to the handle sweep. The sweep itself belongs to the watch
// service; it reaches this through two hooks set at wiring time.
class WatchSweeps {
 public:
  // The number of the group's active watch prompts.
  std::function<Result<int>(int64_t group_id)> CountActivePrompts;
  // Sweeps the group's watches; the number of findings.
  std::function<Result<int>(const Context& ctx, int64_t group_id, int64_t account_id, int limit)> SweepWatches;
  Clock* clock = &RealClock();  // the per-group throttle's time

  bool ready() const { return CountActivePrompts && SweepWatches; }

  // The silent "Checking what you asked to watch" task over these groups;
  // nothing without hooks, a runner or groups.
  static void SubmitWatchSweep(const std::shared_ptr<WatchSweeps>& w, const TaskSubmitter& runner,
                               const std::vector<int64_t>& group_ids);
  // The same for one group (positive id), at most once per 5 minutes.
  static void SubmitWatchSweepThrottled(const std::shared_ptr<WatchSweeps>& w, const TaskSubmitter& runner,
                                        int64_t group_id);

 private:
  std::mutex mu_;  // guards last_
  std::map<int64_t, TimePoint> last_;
};

}  // namespace kestiva::services::content
