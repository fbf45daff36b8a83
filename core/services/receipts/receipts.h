// The receipts views of an account group: one calendar month of receipts
// with the message each opens, the month's totals and top vendors, whether
// the month is fully scanned yet, and its CSV export. The rows come from
// the receipts store, which on a desktop mirrors the hub's (pull.h).
//
// Months are calendar months in the receipts zone: the zone of the user's
// working hours, else the zone a device reported to the hub, else the
// caller's hint, else the system's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/receipts/receipts.h"
#include "core/db/sqlite/database.h"
#include "core/tz/tz.h"

namespace kestiva::services::receipts {

// One receipt of the month as the page and the CSV see it.
struct ReceiptItem {
  std::string Key;
  int64_t AccountID = 0;
  std::string Kind;
  std::string Vendor;
  std::string VendorDomain;
  std::string Date;  // the stored occurred-at text
  std::string Month;
  std::optional<int64_t> AmountMinor;
  std::string Currency;
  std::string Status;
  std::string DueAt;
  std::string ExpectedAt;
  std::string OrderNumber;
  std::string TrackURL;
  std::string EmailID;  // "" when no copy is on this device
  std::string MessageID;
  int64_t MessageCount = 0;
  bool EmailUnread = false;
  std::string SenderName;
  std::string SenderEmail;
};

struct ReceiptCoverageInfo {
  std::string State = "partial";  // "complete" or "partial"
  std::string EarliestCompleteMonth;
  std::string Reason = "scanning";  // "" when complete, else "scanning", "history" or "syncing"
  std::string HeldFrom;
};

struct ReceiptVendorSpend {
  std::string Vendor;
  std::string VendorDomain;
  std::string Currency;  // of the vendor's largest per-currency sum
  int64_t AmountMinor = 0;
  std::map<std::string, int64_t> ByCurrency;
  int64_t Count = 0, Receipts = 0, Invoices = 0, Orders = 0;
};

struct ReceiptMonthSummary {
  int64_t GroupID = 0;
  std::string Month;
  std::map<std::string, int64_t> SpentByCurrency, RefundedByCurrency, DueByCurrency;
  int64_t ReceiptCount = 0, UnknownAmountCount = 0, InvoicesDue = 0;
  std::string NextDue, NextDueVendor;
  int64_t OrdersInTransit = 0;
  std::string NextDelivery, NextDeliveryVendor;
  std::string PrevMonth, NextMonth;
  ReceiptCoverageInfo Coverage;
  std::string LastMonth;
  std::map<std::string, int64_t> LastMonthSpentByCurrency;
  int64_t LastMonthCount = 0;
  std::vector<ReceiptVendorSpend> TopVendors;
};

// Whether an account's receipts are still arriving from the hub.
using SyncingTest = std::function<bool(int64_t account_id)>;

// ---- The receipts zone, months and kinds.

tz::Zone ReceiptZone(db::Database* db, const std::string& hint);
// A trimmed "YYYY-MM", or the current month in `zone` for a blank one.
Result<std::string> normalizeReceiptMonth(const std::string& month, const tz::Zone& zone, TimePoint now);
// "" (every kind) for a blank text or "all"; "receipt", "invoice", "order".
Result<std::string> normalizeReceiptKind(const std::string& kind);
// The month before ("2025-01" gives "2024-12"); "" when it does not parse.
std::string lastCalendarMonth(const std::string& month);

// ---- Views.

ReceiptItem receiptItemOf(const db::ReceiptListRow& row);
Result<std::vector<ReceiptItem>> ReceiptsForAccounts(const Context& ctx, db::Database* db,
                                                     const std::vector<int64_t>& account_ids, const std::string& month,
                                                     const std::string& kind, TimePoint now);
Result<ReceiptMonthSummary> ReceiptsMonthSummaryFor(const Context& ctx, db::Database* db, int64_t group_id,
                                                    const std::vector<int64_t>& account_ids, const std::string& month,
                                                    const SyncingTest& syncing, const std::optional<tz::Zone>& zone,
                                                    TimePoint now);
// The month's five vendors with the most spending. Amounts in different
// currencies cannot be compared, so vendors are ranked within their
// currency, and the month's main currency (the one most spending receipts
// were paid in) comes first.
std::vector<ReceiptVendorSpend> foldTopVendors(const std::vector<db::ReceiptListRow>& rows);
ReceiptCoverageInfo receiptCoverageInfo(const std::string& month, const std::vector<int64_t>& account_ids,
                                        const std::map<int64_t, db::ReceiptCoverage>& coverage,
                                        const SyncingTest& syncing, const tz::Zone& zone);

// ---- CSV.

// Minor units as a decimal number of the currency's units: 5 cents "0.05",
// 1200 yen "1200", -1999 cents "-19.99".
std::string FormatMinor(int64_t amount, const std::string& currency);
// A cell a spreadsheet would run as a formula gets a leading "'"; numbers
// (-12.50 included) stay as they are.
std::string csvSafe(const std::string& cell);
Result<std::string> ReceiptsCSV(const std::vector<ReceiptItem>& items);
std::string ReceiptsCSVFileName(const std::string& month, const std::string& kind);
// The file is readable by the user only (it lists what they bought) and is
// written through a temporary name, so a crash never leaves half a file.
Result<std::string> writeReceiptsCSVAt(const std::string& path, const std::string& text);
// Into `dir` (made when missing) under the name, or "name (2).csv" and on
// when it is taken.
Result<std::string> writeReceiptsCSV(const std::string& dir, const std::string& name, const std::string& text);

// "not here yet: this email is not on this device and the sync server cannot send it"
extern const Error kErrNotHereYet;

// ---- The mail service's receipt operations, bound to the page.

class ReceiptsService {
 public:
  std::shared_ptr<db::Database> DB;
  // The hub client's receipts syncing test; absent without a hub.
  SyncingTest Syncing;
  // Fetches one message from the hub and stores it, answering its local
  // id; absent without a hub.
  std::function<Result<std::string>(const Context& ctx, const std::string& message_id, int64_t account_id)>
      FetchFromHub;
  // The native save dialog: (title, suggested name) → path, "" when the
  // user cancelled. Absent: files go to the Downloads folder.
  std::function<Result<std::string>(const std::string& title, const std::string& suggested)> PickSavePath;
  // The Downloads folder; absent: $HOME/Downloads.
  std::function<Result<std::string>()> DownloadsDir;
  Clock* clock = nullptr;  // null: the real clock

  Result<std::vector<ReceiptItem>> ListReceiptsForMonth(int64_t group_id, int64_t account_id,
                                                        const std::vector<int64_t>& excluded, const std::string& month,
                                                        const std::string& kind);
  Result<services::receipts::ReceiptMonthSummary> ReceiptMonthSummary(int64_t group_id, int64_t account_id,
                                                  const std::vector<int64_t>& excluded, const std::string& month);
  Result<std::string> OpenReceiptEmail(int64_t account_id, const std::string& message_id);
  Result<std::string> ExportReceiptsCSV(int64_t group_id, int64_t account_id, const std::vector<int64_t>& excluded,
                                        const std::string& month, const std::string& kind);
  // The saved file's path; "" when the user cancelled the dialog.
  Result<std::string> SaveReceiptsCSV(int64_t group_id, int64_t account_id, const std::vector<int64_t>& excluded,
                                      const std::string& month, const std::string& kind);

  // The accounts in scope: the one account, else the group's active ones,
  // minus the excluded; empty without a group.
  Result<std::vector<int64_t>> receiptsScope(int64_t group_id, int64_t account_id,
                                             const std::vector<int64_t>& excluded);

 private:
  TimePoint Now() const;
  Result<std::vector<ReceiptItem>> monthItems(int64_t group_id, int64_t account_id,
                                              const std::vector<int64_t>& excluded, const std::string& month,
                                              const std::string& kind);
};

}  // namespace kestiva::services::receipts
