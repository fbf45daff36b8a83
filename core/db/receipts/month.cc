// Month reads of the receipts store: a month's rows with the message each
// opens, the nearest months that hold receipts, a month's spend, and the
// whole month view from one read transaction.
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/receipts/internal.h"
#include "core/db/receipts/receipts.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

using namespace receipts_internal;

namespace {

// The best copy of a receipt's latest message in its own account: one the
// server holds, then one in an ordinary folder (or a fired reminder), then
// the newest, then the latest stored. Copies in spam, trash or blocked,
// deleted rows and rows without a uid never open a receipt.
constexpr const char* kChosenMessage =
    "(SELECT e.id FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
    "WHERE e.account_id = r.account_id AND e.message_id = r.message_id AND COALESCE(e.is_deleted, 0) = 0 "
    "AND e.uid != 0 AND COALESCE(f.folder_type, '') NOT IN ('spam', 'trash', 'blocked') "
    "ORDER BY (e.uid > 0) DESC, "
    "(COALESCE(f.folder_type, '') NOT IN ('spam', 'trash', 'sent', 'drafts', 'archive', 'blocked') OR EXISTS "
    "(SELECT 1 FROM email_snooze z WHERE z.email_id = e.id AND z.kind = 'reminder' AND z.fired_at IS NOT NULL)) DESC, "
    "e.timestamp DESC, e.rowid DESC LIMIT 1)";

}  // namespace

// Runs on the caller's connection, so ReadReceiptMonth can call it inside its transaction.
// ListReceiptsMonth wraps it for a single read.
Result<std::vector<ReceiptListRow>> listReceiptsMonth(Conn& conn, const std::vector<int64_t>& account_ids,
                                                      const std::string& month, const std::string& kind) {
  std::vector<ReceiptListRow> out;
  if (account_ids.empty() || month.empty()) return out;
  auto [marks, ids] = int64Placeholders(account_ids);
  // Arguments bind by position: the month, then the account ids, then the kind if there is one.
  // Any new placeholder in the SQL must keep to this order.
  Args args{month};
  args.insert(args.end(), ids.begin(), ids.end());
  // SQLite refuses a statement whose INDEXED BY index is missing or unusable, so changing
  // idx_receipts_month can make this read fail, not just slow down. The test for an empty
  // message_id keeps receipts without a Message-ID from joining mails that have none either. The
  // LEFT JOIN keeps receipts that find no message.
  std::string sql = "SELECT " + ReceiptColsAs("r") +
                    ", COALESCE(m.id, ''), COALESCE(m.is_read, 1), COALESCE(m.sender_name, ''), "
                    "COALESCE(m.sender_email, '') FROM receipts r INDEXED BY idx_receipts_month "
                    "LEFT JOIN emails m ON r.message_id != '' AND m.id = " +
                    std::string(kChosenMessage) + " WHERE r.deleted = 0 AND r.month = ? AND r.account_id IN (" +
                    marks + ")";
  if (!kind.empty()) {
    sql += " AND r.kind = ?";
    args.emplace_back(kind);
  }
  // The index walks the month newest first, so the LIMIT ends the walk and
  // only the listed rows look for their message.
  sql += " ORDER BY r.occurred_at DESC LIMIT 2000";
  auto rows = conn.Query(sql, args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    ReceiptListRow row;
    static_cast<ReceiptRow&>(row) = scanReceipt(*rows);
    row.Deleted = false;
    // The message columns follow the 19 receipt columns, so the email id sits at index 19 and the
    // sender's address at 22. A column added to kReceiptCols must raise kReceiptColCount too, or
    // these reads shift.
    row.EmailID = rows->Text(kReceiptColCount);
    // A receipt without a message is never unread; the flag belongs to the chosen copy alone.
    row.EmailUnread = !row.EmailID.empty() && rows->Int64(kReceiptColCount + 1) == 0;
    row.SenderName = rows->Text(kReceiptColCount + 2);
    row.SenderEmail = rows->Text(kReceiptColCount + 3);
    out.push_back(std::move(row));
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Months are compared as text, which is also time order for "YYYY-MM". Live rows without a month
// sort before every real one, so they surface as the earlier neighbour only when no real month is
// left, and their empty text then reads the same as no neighbour.
Result<std::pair<std::string, std::string>> receiptMonthNeighbors(Conn& conn, const std::vector<int64_t>& account_ids,
                                                                   const std::string& month) {
  std::pair<std::string, std::string> out;
  if (account_ids.empty() || month.empty()) return out;
  auto [marks, ids] = int64Placeholders(account_ids);
  Args args{month};
  args.insert(args.end(), ids.begin(), ids.end());
  // Both directions share `args`, since each statement binds the month first and the accounts
  // after it. The order must match the comparison: "<" with DESC gives the closest earlier month,
  // where ASC would give the oldest.
  auto side = [&](const char* cmp, const char* order) -> Result<std::string> {
    Row r = conn.QueryRow(std::string("SELECT month FROM receipts INDEXED BY idx_receipts_month WHERE deleted = 0 "
                                      "AND month ") +
                              cmp + " ? AND account_id IN (" + marks + ") ORDER BY month " + order + " LIMIT 1",
                          args);
    if (Is(r.Err(), kErrNoRows)) return std::string();
    if (!r.ok()) return Fail(r.Err());
    return r.Text(0);
  };
  auto prev = side("<", "DESC");
  if (!prev) return Fail(prev.error());
  out.first = *prev;
  auto next = side(">", "ASC");
  if (!next) return Fail(next.error());
  out.second = *next;
  return out;
}

// The status and currency tests sit in the CASE and not in the WHERE, so a row that adds no money
// is still counted. EUR rows of 1250 paid, 750 without status and 5000 due give a sum of 2000 and
// a count of 3.
Result<ReceiptMonthSpend> receiptMonthSpent(Conn& conn, const std::vector<int64_t>& account_ids,
                                            const std::string& month) {
  ReceiptMonthSpend out;
  if (account_ids.empty() || month.empty()) return out;
  auto [marks, ids] = int64Placeholders(account_ids);
  Args args{month};
  args.insert(args.end(), ids.begin(), ids.end());
  auto rows = conn.Query(
      "SELECT currency, COALESCE(SUM(CASE WHEN amount_minor IS NOT NULL AND currency != '' AND status NOT IN "
      "('due', 'refunded', 'cancelled') THEN amount_minor ELSE 0 END), 0), COUNT(*) "
      "FROM receipts INDEXED BY idx_receipts_month WHERE deleted = 0 AND month = ? AND account_id IN (" +
          marks + ") GROUP BY currency",
      args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string currency = rows->Text(0);
    int64_t sum = rows->Int64(1);
    // Currencies that sum to zero get no entry, so a reader of the map must take a missing code as
    // nothing spent. Their rows still go into the total below.
    if (!currency.empty() && sum != 0) out.ByCurrency[currency] = sum;
    out.Rows += rows->Int64(2);
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

namespace {

// Runs fn on a read connection of the pool.
template <class T, class Fn>
Result<T> OnReadConn(const Context& ctx, Database& db, Fn fn) {
  // fn's result leaves the callback through `out`, while its error is also returned so that
  // WithReadConn reports it.
  Result<T> out = T{};
  Error err = db.WithReadConn(ctx, [&](Conn& c) -> Error {
    out = fn(c);
    return out ? Error() : out.error();
  });
  // This check also covers a failure before fn ran, when `out` still holds the empty T and would
  // pass for a successful read.
  if (err) return Fail(err);
  return out;
}

}  // namespace

Result<std::vector<ReceiptListRow>> ListReceiptsMonth(const Context& ctx, Database& db,
                                                      const std::vector<int64_t>& account_ids, const std::string& month,
                                                      const std::string& kind) {
  // Answered before a connection is taken from the pool; the inner function repeats the test for
  // callers that come with their own connection.
  if (account_ids.empty() || month.empty()) return std::vector<ReceiptListRow>{};
  return OnReadConn<std::vector<ReceiptListRow>>(
      ctx, db, [&](Conn& c) { return listReceiptsMonth(c, account_ids, month, kind); });
}

Result<std::pair<std::string, std::string>> ReceiptMonthNeighbors(const Context& ctx, Database& db,
                                                                   const std::vector<int64_t>& account_ids,
                                                                   const std::string& month) {
  if (account_ids.empty() || month.empty()) return std::pair<std::string, std::string>{};
  return OnReadConn<std::pair<std::string, std::string>>(
      ctx, db, [&](Conn& c) { return receiptMonthNeighbors(c, account_ids, month); });
}

Result<ReceiptMonthSpend> ReceiptMonthSpent(const Context& ctx, Database& db, const std::vector<int64_t>& account_ids,
                                            const std::string& month) {
  if (account_ids.empty() || month.empty()) return ReceiptMonthSpend{};
  return OnReadConn<ReceiptMonthSpend>(ctx, db, [&](Conn& c) { return receiptMonthSpent(c, account_ids, month); });
}

Result<ReceiptMonthRead> ReadReceiptMonth(const Context& ctx, Database& db, const std::vector<int64_t>& account_ids,
                                          const std::string& month, const std::string& last_month) {
  if (account_ids.empty() || month.empty()) return ReceiptMonthRead{};
  return OnReadConn<ReceiptMonthRead>(ctx, db, [&](Conn& c) -> Result<ReceiptMonthRead> {
    // One snapshot: the rows, the spend, the neighbours and the coverage
    // agree with each other while the receipts pass writes.
    auto tx = Tx::Begin(c, Tx::Mode::kDeferred);
    if (!tx) return Fail(tx.error());
    ReceiptMonthRead out;
    // A deferred SQLite transaction takes its snapshot at the first read, which is this one. The
    // reads below must stay on `c`: the variants that take the Database would fetch a connection
    // of their own and could see later writes.
    auto rows = listReceiptsMonth(c, account_ids, month, "");
    if (!rows) return Fail(rows.error());
    out.Rows = std::move(*rows);
    // Without a last month the spend stays at its default: no currencies and 0 rows.
    if (!last_month.empty()) {
      auto spend = receiptMonthSpent(c, account_ids, last_month);
      if (!spend) return Fail(spend.error());
      out.LastMonth = std::move(*spend);
    }
    auto near = receiptMonthNeighbors(c, account_ids, month);
    if (!near) return Fail(near.error());
    out.Prev = near->first;
    out.Next = near->second;
    auto cov = receiptCoverageFor(c, account_ids);
    if (!cov) return Fail(cov.error());
    out.Coverage = std::move(*cov);
    // Nothing was written, so rolling back loses nothing, and a failure here cannot spoil results
    // already copied into `out`.
    Ignore(tx->Rollback());
    return out;
  });
}

// First is the user's value, second the app's. A missing and an unreadable setting both come back
// empty, and which of the two wins is left to the caller.
std::pair<std::string, std::string> ReceiptZoneSettings(Database& db, const std::string& scope,
                                                        const std::string& user_key, const std::string& app_key) {
  std::pair<std::string, std::string> out;
  if (auto u = GetUserSetting(db, scope, user_key)) out.first = u->value;
  if (auto a = GetAppSetting(db, app_key)) out.second = a->value;
  return out;
}

}  // namespace kestiva::db
