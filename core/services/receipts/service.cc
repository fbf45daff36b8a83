// The mail service's receipt operations as the page calls them.
#include <chrono>
#include <cstdlib>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/resolve.h"
#include "core/db/views/lists.h"
#include "core/services/receipts/receipts.h"
#include "core/services/edition/edition.h"

namespace kestiva::services::receipts {

// Answers the page's receipt calls: a month's rows, the month summary, opening a receipt's email,
// and CSV export or save. The month reads first turn the group, account and exclusions into
// account ids, then query under a timed context that is cancelled once the result is in. Export
// uses the same read as the list, and save builds on export, so the file holds the rows the page
// would list for the same arguments. Failures travel back as Result errors and are not logged
// here.
const Error kErrNotHereYet = Error::New("not here yet: this email is not on this device and the sync server cannot send it");

namespace {

constexpr Duration kMonthReadLimit = std::chrono::seconds(5);
constexpr Duration kHubFetchLimit = std::chrono::seconds(30);

// Stands in when no DownloadsDir callback is set. An empty HOME fails like an unset one, since
// joining it would give "/Downloads" at the filesystem root.
Result<std::string> HomeDownloads() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail(Error::New("the home directory is unknown"));
  return std::string(home) + "/Downloads";
}

}  // namespace

TimePoint ReceiptsService::Now() const { return (clock ? *clock : RealClock()).Now(); }

// Without a database or a positive group id the scope is an empty list, not an error. The callers
// then return an empty result, though a malformed month still fails.
Result<std::vector<int64_t>> ReceiptsService::receiptsScope(int64_t group_id, int64_t account_id,
                                                            const std::vector<int64_t>& excluded) {
  if (!DB || group_id <= 0) return std::vector<int64_t>{};
  return edition::editionScope(*DB, group_id, account_id, excluded);
}

Result<std::vector<ReceiptItem>> ReceiptsService::monthItems(int64_t group_id, int64_t account_id,
                                                             const std::vector<int64_t>& excluded,
                                                             const std::string& month, const std::string& kind) {
  auto ids = receiptsScope(group_id, account_id, excluded);
  if (!ids) return Fail(ids.error());
  auto [ctx, cancel] = WithTimeout(Context::Background(), kMonthReadLimit);
  auto out = ReceiptsForAccounts(ctx, DB.get(), *ids, month, kind, Now());
  cancel();
  return out;
}

Result<std::vector<ReceiptItem>> ReceiptsService::ListReceiptsForMonth(int64_t group_id, int64_t account_id,
                                                                       const std::vector<int64_t>& excluded,
                                                                       const std::string& month,
                                                                       const std::string& kind) {
  return monthItems(group_id, account_id, excluded, month, kind);
}

Result<services::receipts::ReceiptMonthSummary> ReceiptsService::ReceiptMonthSummary(
    int64_t group_id, int64_t account_id, const std::vector<int64_t>& excluded, const std::string& month) {
  auto ids = receiptsScope(group_id, account_id, excluded);
  if (!ids) return Fail(ids.error());
  auto [ctx, cancel] = WithTimeout(Context::Background(), kMonthReadLimit);
  // The nullopt zone makes the summary look up the receipt zone itself, so the default month is
  // worked out as it is for the list.
  auto out = ReceiptsMonthSummaryFor(ctx, DB.get(), group_id, *ids, month, Syncing, std::nullopt, Now());
  cancel();
  return out;
}

Result<std::string> ReceiptsService::OpenReceiptEmail(int64_t account_id, const std::string& message_id) {
  std::string mid(TrimSpace(message_id));
  if (!DB || account_id <= 0 || mid.empty()) return Fail(Error::New("receipts: this receipt has no email to open"));
  auto account = db::GetAccount(*DB, account_id);
  if (!account) return Fail(Errorf("receipts: unknown account %lld", static_cast<long long>(account_id)));
  // Three outcomes are kept apart: a failed lookup is an error, a found id is returned at once,
  // and a clean lookup with no match goes on to the hub.
  auto found = db::ResolveEmailIDByMessage(*DB, account->Email, mid);
  if (!found) return Fail(Wrap("receipts: could not look up the email", found.error()));
  if (*found) return **found;
  if (!FetchFromHub) return Fail(kErrNotHereYet);
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHubFetchLimit);
  auto fetched = FetchFromHub(ctx, mid, account_id);
  cancel();
  return fetched;
}

Result<std::string> ReceiptsService::ExportReceiptsCSV(int64_t group_id, int64_t account_id,
                                                       const std::vector<int64_t>& excluded, const std::string& month,
                                                       const std::string& kind) {
  auto items = monthItems(group_id, account_id, excluded, month, kind);
  if (!items) return Fail(items.error());
  return ReceiptsCSV(*items);
}

Result<std::string> ReceiptsService::SaveReceiptsCSV(int64_t group_id, int64_t account_id,
                                                     const std::vector<int64_t>& excluded, const std::string& month,
                                                     const std::string& kind) {
  // Month and kind are settled once, before the export, so the file name and the rows agree. An
  // empty month would otherwise be resolved again further down and could differ if the month
  // turned in between.
  auto m = normalizeReceiptMonth(month, ReceiptZone(DB.get(), ""), Now());
  if (!m) return Fail(m.error());
  auto k = normalizeReceiptKind(kind);
  if (!k) return Fail(k.error());
  auto text = ExportReceiptsCSV(group_id, account_id, excluded, *m, *k);
  if (!text) return Fail(text.error());
  std::string name = ReceiptsCSVFileName(*m, *k);
  // The CSV text is ready before the dialog opens, so a bad month or a failed read is reported
  // without asking for a path.
  if (PickSavePath) {
    auto path = PickSavePath("Export receipts", name);
    if (!path) return Fail(Wrap("could not open the save dialog", path.error()));
    // An empty path from the picker ends the call as a success with an empty string, and nothing
    // is written. Callers must tell that apart from a saved path.
    if (path->empty()) return std::string();
    auto written = writeReceiptsCSVAt(*path, *text);
    if (!written) return Fail(Wrap("could not save the CSV file", written.error()));
    return written;
  }
  auto dir = DownloadsDir ? DownloadsDir() : HomeDownloads();
  if (!dir) return Fail(Wrap("downloads dir", dir.error()));
  return writeReceiptsCSV(*dir, name, *text);
}

}  // namespace kestiva::services::receipts
