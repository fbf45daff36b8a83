// The hub's tag pass over one user's mail database: gives every message
// its rule-derived tags (the tabs it belongs to, the tab rules that matched
// it, a due date found in its text) as classification rows, which feed the
// devices in cloud mode through the account's tag feed.
//
// The pass is incremental: it reads only messages without a "rules" scan
// mark at the current version, or with a partial mark (read before the
// body came) whose body has since arrived. A rule change in a group resets
// that group's marks (RequestRetag). Only changed family sets are written,
// so a re-run over unchanged mail writes marks and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/records/records.h"
#include "core/db/senders/classifications.h"
#include "core/db/sqlite/database.h"
#include "core/services/dates/dates.h"
#include "core/services/receiptpass/receiptpass.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::tagpass {

using receiptpass::TagPassReport;

inline constexpr const char* kPass = "rules";
inline constexpr int64_t kPassVersion = 1;

class TagJob {
 public:
  std::shared_ptr<db::Database> DB;
  // Asked before each batch; true stops the pass.
  std::function<bool()> Busy;
  int Batch = 0;       // messages per batch; 0 or less: 500
  Duration Pause{0};   // between full batches; 0 or less: 150 ms
  int MaxBatches = 0;  // per pass; 0 or less: 40
  Clock* clock = nullptr;  // the real clock when unset

  Result<TagPassReport> RunPass(const Context& ctx);

 private:
  struct accountCtx {
    tabs::catContext cat;
    std::set<std::string> own;
  };
  Result<int64_t> tagBatch(const std::vector<db::TagScanCandidate>& batch, const std::map<int64_t, db::Account>& accounts,
                           std::map<int64_t, std::unique_ptr<accountCtx>>& contexts,
                           std::map<int64_t, std::optional<db::Folder>>& folders, const dates::ZonedTime& now);
};

struct FamilyTags {
  std::vector<db::Classification> tab, rule;
};
// The walk's hits as tags: full confidence only for the first hit of a
// message in a primary folder; tabs and rules de-duplicated apart.
FamilyTags walkTags(const std::vector<tabs::catHit>& hits, bool primary);
// The "tab" and "rule" tags of a message.
FamilyTags tagFamiliesFor(const tabs::catContext& cat, const db::EmailDB& e, const std::optional<db::Folder>& folder,
                          const std::vector<std::string>& labels);
// Person-to-person mail that may carry a due date.
bool tagPersonMail(const db::EmailDB& e, const std::set<std::string>& own, const std::string& first_tab);
struct DueTag {
  std::string date;  // YYYY-MM-DD
  bool noBody = false;
  bool found = false;
};
DueTag dueTagFor(db::Database& db, const db::EmailDB& e, const dates::ZonedTime& now);

// Both passes read the group's mail again: its "rules" marks go, then its
// "receipts" marks. The number of "rules" marks removed; group 0 or less
// touches nothing.
Result<int64_t> RequestRetag(db::Database* db, int64_t group_id);

}  // namespace kestiva::services::tagpass
