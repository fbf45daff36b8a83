// The phone's receipts: one month of an account group's receipts as a
// list with its summary, or as a CSV file, read from the user's hub mail
// database. The zone a device reports is kept once, since it decides how
// receipt times fall into months.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"
#include "core/services/receipts/receipts.h"
#include "core/tz/tz.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"

namespace kestiva::server::cloudsync {

class LumbetExec;

inline constexpr std::string_view kReceiptZoneReported = "receipts.zone_reported";

// Stores the first loadable zone a device reports ("Local" and unknown
// names never); true when this call stored it.
bool NoteReceiptZone(db::Database* db, const std::string& zone);

// The group's active accounts (none for a group id of 0 or less), then the
// month's receipts of those accounts; `kind` "" for every kind.
Result<std::vector<services::receipts::ReceiptItem>> ReceiptsForMonth(const Context& ctx, db::Database* db,
                                                                      int64_t group_id, const std::string& month,
                                                                      const std::string& kind);
Result<services::receipts::ReceiptMonthSummary> ReceiptsMonthSummary(const Context& ctx, db::Database* db,
                                                                    int64_t group_id, const std::string& month,
                                                                    const tz::Zone& zone, TimePoint now);

// The answer keys of "receipts_month" or "receipts_csv" (without "ok"); the
// error's text is the phone's sentence.
Result<OrderedJson> runReceiptsCommand(db::Database* db, const std::string& kind, int64_t group_id,
                                       const std::string& month, const std::string& receipt_kind,
                                       const std::string& zone, TimePoint now);

// The stage: claims the two receipt kinds (matched exactly) and answers
// them; nullopt for every other command.
std::optional<std::string> execReceiptsCommand(const LumbetUser& user, std::string_view plain, TimePoint now);
// Whether that stage takes the command, read as it reads it.
bool claimsReceiptsCommand(std::string_view plain);

// Installs the stage in its slot of the executor.
void installLumbetReceipts(LumbetExec& exec, Lumbet& lumbet);

}  // namespace kestiva::server::cloudsync
