// The receipts store: one row per purchase, bill or order of an account,
// collapsed from the receipt extracts of its messages, and the change feed
// that mirrors those rows from the hub to every desktop.
//
//  - receipt_extracts: one row per message that holds a receipt, keyed by
//    the message; its receipt key joins the messages of one order.
//  - receipts: one row per (account, receipt key), the collapse of the
//    key's extracts. Every change of a row takes the next number of one
//    database-wide change counter (receipt_feed_state) as its seq; a key
//    whose extracts are all gone stays as a tombstone with a fresh seq.
//  - receipt_coverage: per account, how far back the hub's receipts pass
//    has looked; its changes take seqs from the same counter.
//
// The hub's receipts pass is the only writer of extracts and coverage
// (one pass per database at a time); a desktop only mirrors rows pulled
// from the hub (ApplyRemoteReceipts) and reads months from them.
//
// Every time the store writes is RFC 3339 in UTC with whole seconds. Months
// are "YYYY-MM" of the earliest extract's time in the receipts zone (UTC
// when none is given). Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/senders/classifications.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"
#include "core/receipts/receipts.h"
#include "core/tz/tz.h"

namespace kestiva::db {

// ---- Records.

// One message's extraction, as the receipts pass hands it in.
struct ReceiptExtractWrite {
  std::string EmailID;
  int64_t AccountID = 0;
  std::string MessageID;
  std::string Timestamp;  // the message's time as the pass read it
  // Absent: the message holds no receipt (or no longer does).
  std::optional<receipts::Result> Result;
  // The message lies where receipts are held back (trash, spam, blocked).
  bool Parked = false;
};

// One stored extract.
struct ReceiptExtract {
  std::string EmailID;
  std::string MessageID;
  std::string Timestamp;
  receipts::Result Result;
};

// One row of `receipts`.
struct ReceiptRow {
  int64_t AccountID = 0;
  std::string Key;
  int64_t Seq = 0;
  bool Deleted = false;
  std::string Month;
  std::string OccurredAt;
  std::string Kind;
  std::string Vendor;
  std::string VendorDomain;
  std::optional<int64_t> AmountMinor;
  std::string Currency;
  std::string Status;
  std::string DueAt;
  std::string ExpectedAt;
  std::string OrderNumber;
  std::string TrackURL;
  std::string MessageID;
  std::string FirstMessageID;
  int64_t MessageCount = 0;
};

// One row of `receipt_coverage`.
struct ReceiptCoverage {
  int64_t AccountID = 0;
  int64_t Seq = 0;
  std::string ScannedFrom;  // "" once the walk is complete
  std::string HeldFrom;     // the oldest live message the database holds
  bool Complete = false;
  std::string UpdatedAt;
};

// The receipts pass's progress (app setting "receipts.scan_mark").
struct ReceiptScanMark {
  int64_t Version = 0;
  int64_t MailRow = 0;
  int64_t BodyRow = 0;
  int64_t FullAt = 0;  // Unix seconds
  std::vector<int64_t> Accounts;
};

struct ReceiptLateBodyCandidate : TagScanCandidate {
  int64_t BodyRow = 0;
};

// One receipt of a month with the message it opens.
struct ReceiptListRow : ReceiptRow {
  std::string EmailID;  // "" when no copy qualifies
  bool EmailUnread = false;
  std::string SenderName;
  std::string SenderEmail;
};

// Money of a month that counts as spent: by currency code, and every live
// row of the month counted.
struct ReceiptMonthSpend {
  std::map<std::string, int64_t> ByCurrency;
  int64_t Rows = 0;
};

// One month as the month view reads it, from one snapshot.
struct ReceiptMonthRead {
  std::vector<ReceiptListRow> Rows;
  ReceiptMonthSpend LastMonth;
  std::string Prev, Next;
  std::map<int64_t, ReceiptCoverage> Coverage;
};

// ---- Keys, times and the collapse.

// "n:" + lower-case vendor domain + ":" + trimmed order number when both are
// there, else "m:" + trimmed Message-ID, else "e:" + email id. An order
// number without a vendor domain does not name an order across senders, so
// it never makes an "n:" key.
std::string ReceiptKey(const std::string& message_id, const std::string& email_id, const receipts::Result& r);

// Mail times: RFC 3339 (with or without fraction), date and time without a
// zone joined by "T" or a blank (read as UTC), and, for parseMailTime only,
// a date alone. nullopt when none fits.
std::optional<TimePoint> parseMailTime(std::string_view text);
std::optional<TimePoint> parseReceiptTime(std::string_view text);
// "YYYY-MM" of instant t in zone z.
std::string ReceiptMonthOf(TimePoint t, const tz::Zone& z);

// The row that the extracts of one key collapse to (Seq 0, live).
ReceiptRow CollapseReceipt(int64_t account_id, const std::string& key, std::vector<ReceiptExtract> extracts,
                           const tz::Zone& zone);
// Equal in every collapsed field; an absent amount differs from any amount.
bool sameReceipt(const ReceiptRow& stored, const ReceiptRow& collapsed);

// ---- The write path (the hub's receipts pass).

// Stores the writes' extracts and the marks' scan rows, 125 messages per
// transaction, and rewrites the receipts they change. Answers the number of
// receipts rows changed; on a failure, that of the chunks committed before
// it, with the error.
CountResult PutReceiptExtracts(Database& db, const std::vector<ReceiptExtractWrite>& writes, int64_t version,
                               const std::vector<TagScanMark>& marks, const tz::Zone& zone = tz::Zone::UTC());

// ---- Scan support (15.102).

std::pair<ReceiptScanMark, bool> GetReceiptScanMark(Database& db);
Error SetReceiptScanMark(Database& db, const std::optional<ReceiptScanMark>& mark);
Result<std::vector<TagScanCandidate>> ReceiptNewMailCandidates(Database& db, int64_t version, int64_t after,
                                                               int limit);
Result<std::vector<ReceiptLateBodyCandidate>> ReceiptLateBodyCandidates(Database& db, int64_t after, int limit);
Result<std::vector<TagScanCandidate>> ReceiptRestoredCandidates(Database& db, int limit);
// Drops the extracts whose message is gone, deleted or in a folder that
// holds receipts back, parking the messages that remain; one transaction.
Result<int64_t> ReconcileReceiptExtracts(Database& db, int limit, const tz::Zone& zone = tz::Zone::UTC());
std::string ReceiptZoneApplied(Database& db);
// Moves live rows whose month differs in `zone`, each with a new seq, and
// then records the zone's name as applied. On a failure, the rows moved by
// the transactions committed before it, with the error.
CountResult RekeyReceiptMonths(Database& db, const tz::Zone& zone = tz::Zone::UTC());
Result<std::string> OldestMailTimestamp(Database& db, int64_t account_id);
// Writes the account's coverage with a new seq unless its scan state is
// unchanged (then false, and no seq is taken).
Result<bool> SetReceiptCoverage(Database& db, const ReceiptCoverage& c);
Result<std::map<int64_t, ReceiptCoverage>> ReceiptCoverageFor(const Context& ctx, Database& db,
                                                              const std::vector<int64_t>& account_ids);
Result<std::map<int64_t, ReceiptCoverage>> receiptCoverageFor(Conn& conn, const std::vector<int64_t>& account_ids);

// ---- The feed (15.103).

// The hub database's receipts history id, made on first use.
Result<std::string> ReceiptFeedID(Database& db);
// The highest seq of the account's rows and coverage; 0 without either.
Result<int64_t> ReceiptFeedHead(Database& db, int64_t account_id);
// The account's rows (tombstones included) with seq above `after`, in seq
// order; a limit outside 1..2000 reads 1000.
Result<std::vector<ReceiptRow>> ReceiptFeedAfter(Database& db, int64_t account_id, int64_t after, int limit);
// A device applies one pulled page: rows (a tombstone removes the device's
// row), the coverage and the cursor setting move together, in one
// transaction that leaves cached list views valid. Answers the rows
// applied.
Result<int64_t> ApplyRemoteReceipts(const Context& ctx, Database& db, int64_t account_id,
                                    const std::vector<ReceiptRow>& rows, const std::optional<ReceiptCoverage>& coverage,
                                    const std::string& cursor_key, int64_t cursor);
// Empties the account's mirror (rows, tombstones, coverage) and the named
// settings.
Error ResetRemoteReceipts(const Context& ctx, Database& db, int64_t account_id, const std::vector<std::string>& keys);
Error SetReceiptPullSetting(const Context& ctx, Database& db, const std::string& key, const std::string& value);

// ---- Months (15.104, 15.105).

// Live rows of the month in those accounts (kind "" for all), newest first,
// at most 2000, each with the best local copy of its latest message.
Result<std::vector<ReceiptListRow>> ListReceiptsMonth(const Context& ctx, Database& db,
                                                      const std::vector<int64_t>& account_ids, const std::string& month,
                                                      const std::string& kind);
Result<std::vector<ReceiptListRow>> listReceiptsMonth(Conn& conn, const std::vector<int64_t>& account_ids,
                                                      const std::string& month, const std::string& kind);
// The nearest earlier and later months that hold live rows of the accounts.
Result<std::pair<std::string, std::string>> ReceiptMonthNeighbors(const Context& ctx, Database& db,
                                                                   const std::vector<int64_t>& account_ids,
                                                                   const std::string& month);
Result<std::pair<std::string, std::string>> receiptMonthNeighbors(Conn& conn, const std::vector<int64_t>& account_ids,
                                                                   const std::string& month);
Result<ReceiptMonthSpend> ReceiptMonthSpent(const Context& ctx, Database& db, const std::vector<int64_t>& account_ids,
                                            const std::string& month);
Result<ReceiptMonthSpend> receiptMonthSpent(Conn& conn, const std::vector<int64_t>& account_ids,
                                            const std::string& month);
// The month's rows, last month's spend (when last_month is not empty), the
// neighbours and the accounts' coverage, from one read transaction.
Result<ReceiptMonthRead> ReadReceiptMonth(const Context& ctx, Database& db, const std::vector<int64_t>& account_ids,
                                          const std::string& month, const std::string& last_month);
// The user setting (scope, user key) and the app setting (app key, opened
// when sealed); read failures give empty texts.
std::pair<std::string, std::string> ReceiptZoneSettings(Database& db, const std::string& scope,
                                                        const std::string& user_key, const std::string& app_key);

}  // namespace kestiva::db
