// The receipts store's write path: receipt keys, the collapse of a key's
// extracts into one row, the change counter and PutReceiptExtracts.
#include <date/date.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/db/receipts/internal.h"
#include "core/db/receipts/receipts.h"

namespace kestiva::db {

using namespace receipts_internal;

// ---- Keys and times.

std::string ReceiptKey(const std::string& message_id, const std::string& email_id, const receipts::Result& r) {
  // The key decides which emails make up one receipt, and the first usable identity wins: order
  // number with vendor domain, then message id, then the email's own id. Order 77 from domain Shop
  // gives "n:shop:77", so its confirmation and its shipping mail meet in one row. The prefixes
  // keep the three kinds apart even when the text after them is equal. Changing the format would
  // leave stored rows under keys that new writes no longer produce.
  std::string order(TrimSpace(r.OrderNumber));
  if (!order.empty() && !TrimSpace(r.VendorDomain).empty()) {
    return "n:" + ToLowerASCII(r.VendorDomain) + ":" + order;
  }
  std::string mid(TrimSpace(message_id));
  if (!mid.empty()) return "m:" + mid;
  return "e:" + email_id;
}

namespace {

// "YYYY-MM-DD" + sep + "HH:MM:SS" with an optional fraction, no zone, read
// as UTC; or a date alone when sep is 0.
std::optional<TimePoint> ParseZoneless(std::string_view s, char sep) {
  // Reads exactly len digits at pos. It checks the length itself, so it may be called on a text of
  // any size, and it writes out only on success.
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The order of the tests matters: the size check stands before s[4] and s[7] are read, so a
  // short text fails without an index past its end.
  if (!num(0, 4, &y) || s.size() < 10 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' || !num(8, 2, &d)) {
    return std::nullopt;
  }
  size_t p = 10;
  if (sep != 0) {
    if (s.size() < 19 || s[10] != sep || !num(11, 2, &h) || s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' ||
        !num(17, 2, &se)) {
      return std::nullopt;
    }
    p = 19;
    if (p < s.size() && s[p] == '.') {
      // A fraction needs at least one digit and is then dropped: "12:00:00.75" reads as 12:00:00,
      // while "12:00:00." is refused.
      size_t start = ++p;
      while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
      if (p == start) return std::nullopt;
    }
  }
  // The whole text must be used up, so a trailing zone or other text fails here. A leap second
  // written as 60 is refused as well.
  if (p != s.size() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)), date::day(static_cast<unsigned>(d))};
  // Catches days the calendar lacks, such as 2023-02-29, which the digit checks let through.
  if (!ymd.ok()) return std::nullopt;
  auto t = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
  return std::chrono::time_point_cast<TimePoint::duration>(t);
}

std::optional<TimePoint> ParseTimeForms(std::string_view text, bool date_only) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  // The form with a zone is tried first. The zoneless readers accept nothing after the seconds and
  // fraction, so they cannot take a text with an offset and silently read it as UTC.
  if (auto t = ParseRFC3339(s)) return std::chrono::time_point_cast<std::chrono::seconds>(*t);
  if (auto t = ParseZoneless(s, 'T')) return t;
  if (auto t = ParseZoneless(s, ' ')) return t;
  if (date_only) return ParseZoneless(s, 0);
  return std::nullopt;
}

}  // namespace

// The two readers differ only in a bare date: "2024-05-03" is midnight UTC for parseMailTime and
// no time at all for parseReceiptTime.
std::optional<TimePoint> parseMailTime(std::string_view text) { return ParseTimeForms(text, true); }
std::optional<TimePoint> parseReceiptTime(std::string_view text) { return ParseTimeForms(text, false); }

std::string ReceiptMonthOf(TimePoint t, const tz::Zone& z) {
  // The month is that of the local calendar, not of UTC: 23:30 UTC on 31 March in a zone two hours
  // ahead gives "2024-04" for the year 2024. Floor, unlike a truncating cast, also picks the right
  // day for times before 1970.
  auto local = z.ToLocal(t);
  date::year_month_day ymd{std::chrono::floor<date::days>(local)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
  return buf;
}

// ---- The collapse.

namespace {

// Breaks ties between extracts with equal times, so that the further stage is read last and wins.
// It does not outweigh time: a later "paid" still replaces an earlier "delivered". An unknown or
// empty status ranks 0 and so comes first in a tie.
int StatusRank(const std::string& status) {
  static const std::map<std::string, int> kRank = {
      {"due", 1},     {"ordered", 1},          {"paid", 2},      {"shipped", 3},
      {"out_for_delivery", 4}, {"delivered", 5}, {"refunded", 6}, {"cancelled", 6},
  };
  auto it = kRank.find(status);
  return it == kRank.end() ? 0 : it->second;
}

}  // namespace

// Folds the extracts of one key into one row. They are sorted from oldest to newest, then walked
// once: identity fields keep the first value found, progress fields keep the last. The result does
// not depend on the order of the input as long as the email ids differ, which lets sameReceipt
// detect real changes. An empty list gives a row with just the account and key set.
ReceiptRow CollapseReceipt(int64_t account_id, const std::string& key, std::vector<ReceiptExtract> extracts,
                           const tz::Zone& zone) {
  ReceiptRow row;
  row.AccountID = account_id;
  row.Key = key;
  if (extracts.empty()) return row;
  struct Sorted {
    std::optional<TimePoint> at;
    int rank;
    // Points into the extracts parameter, which must not grow or be moved from while order is in
    // use.
    const ReceiptExtract* x;
  };
  std::vector<Sorted> order;
  order.reserve(extracts.size());
  for (const ReceiptExtract& x : extracts) order.push_back({parseMailTime(x.Timestamp), StatusRank(x.Result.Status), &x});
  std::stable_sort(order.begin(), order.end(), [](const Sorted& a, const Sorted& b) {
    if (a.at != b.at) return !a.at || (b.at && *a.at < *b.at);  // an unreadable time first
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.x->EmailID < b.x->EmailID;
  });

  // Time and month come from the front entry alone; if its time could not be read, neither is set
  // here.
  const ReceiptExtract& first = *order.front().x;
  row.MessageCount = static_cast<int64_t>(order.size());
  row.Kind = first.Result.Kind;
  row.FirstMessageID = first.MessageID;
  row.MessageID = order.back().x->MessageID;
  if (order.front().at) {
    row.OccurredAt = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*order.front().at));
    row.Month = ReceiptMonthOf(*order.front().at, zone);
  }
  std::string structured_vendor;
  bool have_amount = false;
  for (const Sorted& s : order) {
    const receipts::Result& r = s.x->Result;
    // One invoice among the extracts makes the whole receipt an invoice, wherever it falls in the
    // order. Otherwise the kind of the first extract stands.
    if (r.Kind == "invoice") row.Kind = "invoice";
    if (row.Vendor.empty()) row.Vendor = r.Vendor;
    // Remembers the first vendor name that did not come from plain text. It replaces the first
    // name of any source after the loop, so a text guess in the oldest mail loses to a structured
    // name in a later one.
    if (structured_vendor.empty() && r.Source != "text") structured_vendor = r.Vendor;
    if (row.VendorDomain.empty()) row.VendorDomain = r.VendorDomain;
    // Amount and currency are taken together from the first extract that has an amount, so they
    // cannot be mixed from two mails. The flag is needed because zero can be a real amount.
    if (!have_amount && r.HasAmount) {
      have_amount = true;
      row.AmountMinor = r.AmountMinor;
      row.Currency = r.Currency;
    }
    // From here the newest non-empty value wins: statuses "ordered", "" and "shipped" in time
    // order end as "shipped".
    if (!r.Status.empty()) row.Status = r.Status;
    if (!r.TrackURL.empty()) row.TrackURL = r.TrackURL;
    if (!r.DueAt.empty()) row.DueAt = r.DueAt;
    if (!r.ExpectedAt.empty()) row.ExpectedAt = r.ExpectedAt;
    if (row.OrderNumber.empty()) row.OrderNumber = r.OrderNumber;
  }
  if (!structured_vendor.empty()) row.Vendor = structured_vendor;
  // These two steps must follow the loop, since only then is the status final. A due date read
  // from an early mail is dropped once a later one says "paid", and an expected date once the
  // status is "delivered".
  if (row.Status != "due") row.DueAt.clear();
  if (row.Status != "ordered" && row.Status != "shipped" && row.Status != "out_for_delivery") row.ExpectedAt.clear();
  return row;
}

// Compares what CollapseReceipt derives, leaving out account, key, seq and the deleted flag. A new
// derived field must be added here too, or a change in that field alone is taken for no change and
// never stored.
bool sameReceipt(const ReceiptRow& a, const ReceiptRow& b) {
  return a.Month == b.Month && a.OccurredAt == b.OccurredAt && a.Kind == b.Kind && a.Vendor == b.Vendor &&
         a.VendorDomain == b.VendorDomain && a.AmountMinor == b.AmountMinor && a.Currency == b.Currency &&
         a.Status == b.Status && a.DueAt == b.DueAt && a.ExpectedAt == b.ExpectedAt &&
         a.OrderNumber == b.OrderNumber && a.TrackURL == b.TrackURL && a.MessageID == b.MessageID &&
         a.FirstMessageID == b.FirstMessageID && a.MessageCount == b.MessageCount;
}

// ---- Shared transaction steps.

namespace receipts_internal {

// Puts the alias before each column for use in joins: "a, b" with alias "r" gives "r.a, r.b". It
// splits at every comma, so kReceiptCols has to stay a list of plain names without expressions.
std::string ReceiptColsAs(const std::string& alias) {
  std::string out;
  std::string_view cols = kReceiptCols;
  size_t at = 0;
  while (at < cols.size()) {
    size_t end = cols.find(',', at);
    if (end == std::string_view::npos) end = cols.size();
    std::string_view col = TrimSpace(cols.substr(at, end - at));
    if (!out.empty()) out += ", ";
    out += alias + "." + std::string(col);
    at = end + 1;
  }
  return out;
}

std::string NowText(Database& db) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now())); }

// Takes the next change number: on an empty table the first call gives 1, the next 2. The bump and
// the read need the same transaction as the row that carries the number, so that a rollback undoes
// both together.
Result<int64_t> mintReceiptSeqTx(Tx& tx) {
  auto up = tx.Exec(
      "INSERT INTO receipt_feed_state (id, next_seq) VALUES (1, 1) "
      "ON CONFLICT(id) DO UPDATE SET next_seq = next_seq + 1");
  if (!up) return Fail(up.error());
  Row r = tx.QueryRow("SELECT next_seq FROM receipt_feed_state WHERE id = 1");
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

// The values are bound by position, so their order must match kReceiptCols, with updated_at last.
// On conflict the deleted flag is overwritten as well, which is how a receipt marked deleted comes
// back when an extract for its key returns.
Error upsertReceiptTx(Tx& tx, const std::string& now, const ReceiptRow& row) {
  auto r = tx.Exec(std::string("INSERT INTO receipts (") + kReceiptCols +
                       ", updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT(account_id, rkey) DO UPDATE SET seq = excluded.seq, deleted = excluded.deleted, "
                       "month = excluded.month, occurred_at = excluded.occurred_at, kind = excluded.kind, "
                       "vendor = excluded.vendor, vendor_domain = excluded.vendor_domain, "
                       "amount_minor = excluded.amount_minor, currency = excluded.currency, status = excluded.status, "
                       "due_at = excluded.due_at, expected_at = excluded.expected_at, "
                       "order_number = excluded.order_number, track_url = excluded.track_url, "
                       "message_id = excluded.message_id, first_message_id = excluded.first_message_id, "
                       "message_count = excluded.message_count, updated_at = excluded.updated_at",
                   {row.AccountID, row.Key, row.Seq, row.Deleted, row.Month, row.OccurredAt, row.Kind, row.Vendor,
                    row.VendorDomain, row.AmountMinor, row.Currency, row.Status, row.DueAt, row.ExpectedAt,
                    row.OrderNumber, row.TrackURL, row.MessageID, row.FirstMessageID, row.MessageCount, now});
  return ExecError(r);
}

// The rows come in no set order; CollapseReceipt does the sorting. If no payload can be decoded
// the list is empty, and recomputeReceiptsTx then treats the key as having no extracts.
Result<std::vector<ReceiptExtract>> extractsForKeyTx(Tx& tx, int64_t account_id, const std::string& key) {
  auto rows = tx.Query("SELECT email_id, message_id, ts, payload FROM receipt_extracts WHERE account_id = ? AND rkey = ?",
                       {account_id, key});
  if (!rows) return Fail(rows.error());
  std::vector<ReceiptExtract> out;
  while (rows->Next()) {
    auto result = receipts::DecodeResult(rows->Text(3));
    if (!result) continue;  // unreadable payloads count for nothing
    out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), std::move(*result)});
  }
  // Next also ends the loop on an error. Without this check a partial list would be collapsed as
  // if it were complete.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// The bool tells whether a row exists. Rows marked deleted are returned too, so the caller has to
// test Deleted itself.
Result<std::pair<ReceiptRow, bool>> receiptRowTx(Tx& tx, int64_t account_id, const std::string& key) {
  Row r = tx.QueryRow(std::string("SELECT ") + kReceiptCols + " FROM receipts WHERE account_id = ? AND rkey = ?",
                      {account_id, key});
  if (Is(r.Err(), kErrNoRows)) return std::pair<ReceiptRow, bool>{ReceiptRow{}, false};
  if (!r.ok()) return Fail(r.Err());
  return std::pair<ReceiptRow, bool>{scanReceipt(r), true};
}

// Brings the receipts of the affected keys in line with the extracts now stored, and returns how
// many rows it changed. The extract writes must therefore be done before this runs, in the same
// transaction.
Result<int64_t> recomputeReceiptsTx(Tx& tx, const std::set<extractKey>& affected, const tz::Zone& zone,
                                    const std::string& now) {
  int64_t changed = 0;
  // A std::set walks (account, key) in byte order: seqs are taken in a
  // fixed order whatever order the writes came in.
  for (const auto& [account, key] : affected) {
    auto extracts = extractsForKeyTx(tx, account, key);
    if (!extracts) return Fail(extracts.error());
    auto stored = receiptRowTx(tx, account, key);
    if (!stored) return Fail(stored.error());
    bool live = stored->second && !stored->first.Deleted;
    if (!extracts->empty()) {
      ReceiptRow row = CollapseReceipt(account, key, std::move(*extracts), zone);
      // An unchanged live receipt takes no seq and no write, so storing the same extracts again
      // leaves the counter alone. A deleted row skips this test and is always written anew.
      if (live && sameReceipt(stored->first, row)) continue;
      auto seq = mintReceiptSeqTx(tx);
      if (!seq) return Fail(seq.error());
      row.Seq = *seq;
      if (Error e = upsertReceiptTx(tx, now, row)) return Fail(e);
      ++changed;
    } else if (live) {
      // The last extract is gone: the row stays, marked deleted and with a new seq, so the removal
      // counts as a change like any other. A key that was never stored, or is already deleted,
      // needs nothing.
      auto seq = mintReceiptSeqTx(tx);
      if (!seq) return Fail(seq.error());
      auto r = tx.Exec("UPDATE receipts SET deleted = 1, seq = ?, updated_at = ? WHERE account_id = ? AND rkey = ?",
                       {*seq, now, account, key});
      if (!r) return Fail(r.error());
      ++changed;
    }
  }
  return changed;
}

// Stores the value as plain text and clears the encrypted flag on conflict too, so the flag
// matches the new value. The time is the database's own, not the one NowText gives.
Error setAppSettingTx(Tx& tx, const std::string& key, const std::string& value) {
  return ExecError(tx.Exec(
      "INSERT INTO app_settings (key, value, encrypted, updated_at) VALUES (?, ?, 0, CURRENT_TIMESTAMP) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, encrypted = 0, updated_at = CURRENT_TIMESTAMP",
      {key, value}));
}

}  // namespace receipts_internal

// ---- PutReceiptExtracts.

namespace {

// Emails per write transaction: 300 ids are written as 125, 125 and 50.
constexpr size_t kReceiptChunk = 125;
constexpr size_t kKeyLookupChunk = 500;

// email id -> (account, key) of its stored extract.
Result<std::unordered_map<std::string, extractKey>> receiptExtractKeys(Database& db,
                                                                       const std::vector<std::string>& ids) {
  std::unordered_map<std::string, extractKey> out;
  // The ids travel as one JSON parameter, so the SQL text is the same for a full part and a short
  // last one.
  for (size_t at = 0; at < ids.size(); at += kKeyLookupChunk) {
    std::vector<std::string> part(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kKeyLookupChunk));
    auto rows = db.Query(
        "SELECT email_id, account_id, rkey FROM receipt_extracts WHERE email_id IN (SELECT value FROM json_each(?))",
        {JSONList(part)});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) out[rows->Text(0)] = {rows->Int64(1), rows->Text(2)};
    if (Error e = rows->Err()) return Fail(e);
  }
  return out;
}

}  // namespace

// Stores, replaces or removes the extracts of the given emails, records the scan marks and
// recomputes the receipts touched. Each chunk commits by itself: after a failure the earlier
// chunks stay written, and count still reports their changes beside the error. The count is of
// receipt changes, not emails, so one receipt with emails in two chunks can count twice.
CountResult PutReceiptExtracts(Database& db, const std::vector<ReceiptExtractWrite>& writes, int64_t version,
                               const std::vector<TagScanMark>& marks, const tz::Zone& zone) {
  CountResult out;
  if (writes.empty() && marks.empty()) return out;
  std::vector<std::string> lookup;
  for (const auto& w : writes) {
    if (!w.EmailID.empty()) lookup.push_back(w.EmailID);
  }
  std::sort(lookup.begin(), lookup.end());
  // unique removes only neighbouring duplicates, hence the sort before it.
  lookup.erase(std::unique(lookup.begin(), lookup.end()), lookup.end());
  // Holds the keys from before this call's writes, needed later to find the receipt an email is
  // leaving. Each email is handled once below, so no entry is used after its own email has been
  // rewritten.
  auto stored = receiptExtractKeys(db, lookup);
  if (!stored) {
    out.err = stored.error();
    return out;
  }

  // The maps point into the caller's vectors. For writes A, B, A the ids are A, B, in order of
  // first appearance, and A uses its last write.
  std::unordered_map<std::string, const ReceiptExtractWrite*> write_of;
  std::unordered_map<std::string, const TagScanMark*> mark_of;
  std::vector<std::string> ids;
  for (const auto& w : writes) {
    if (write_of.emplace(w.EmailID, &w).second) {
      ids.push_back(w.EmailID);
    } else {
      write_of[w.EmailID] = &w;  // a later write replaces an earlier one
    }
  }
  for (const auto& m : marks) {
    if (!mark_of.emplace(m.EmailID, &m).second) mark_of[m.EmailID] = &m;
  }
  // Emails that have only a mark go after the written ones. One that has both is listed once, so
  // its extract and its mark land in the same transaction.
  std::unordered_set<std::string> listed(ids.begin(), ids.end());
  for (const auto& m : marks) {
    if (listed.insert(m.EmailID).second) ids.push_back(m.EmailID);
  }
  const std::string now = NowText(db);

  for (size_t at = 0; at < ids.size(); at += kReceiptChunk) {
    size_t end = std::min(ids.size(), at + kReceiptChunk);
    int64_t chunk_changed = 0;
    Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      std::set<extractKey> affected;
      for (size_t i = at; i < end; ++i) {
        const std::string& id = ids[i];
        auto w = write_of.find(id);
        auto had = stored->find(id);
        // Three cases: a write with a result stores it, a write without one removes the stored
        // extract, and an email with only a mark keeps its extract untouched.
        if (w != write_of.end() && w->second->Result) {
          const ReceiptExtractWrite& x = *w->second;
          std::string key = ReceiptKey(x.MessageID, x.EmailID, *x.Result);
          auto r = tx.Exec(
              "INSERT INTO receipt_extracts (email_id, account_id, rkey, message_id, ts, payload, version) "
              "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(email_id) DO UPDATE SET account_id = excluded.account_id, "
              "rkey = excluded.rkey, message_id = excluded.message_id, ts = excluded.ts, "
              "payload = excluded.payload, version = excluded.version",
              {x.EmailID, x.AccountID, key, std::string(TrimSpace(x.MessageID)), x.Timestamp,
               receipts::EncodeResult(*x.Result), version});
          if (!r) return r.error();
          affected.insert({x.AccountID, key});
          // The email has moved to another receipt, say from "m:abc" to "n:shop:77" once an order
          // number was read. The old key is recomputed as well, or its row would go on counting an
          // email it no longer has.
          if (had != stored->end() && had->second != extractKey{x.AccountID, key}) affected.insert(had->second);
        } else if (w != write_of.end() && had != stored->end()) {
          auto r = tx.Exec("DELETE FROM receipt_extracts WHERE email_id = ?", {id});
          if (!r) return r.error();
          affected.insert(had->second);
        }
        if (auto m = mark_of.find(id); m != mark_of.end()) {
          // A parked write is recorded as 2 and takes precedence over the mark's own partial flag,
          // which gives 1; a full scan gives 0. Without a mark nothing is recorded, parked or not.
          int partial = w != write_of.end() && w->second->Parked ? 2 : m->second->Partial ? 1 : 0;
          auto r = tx.Exec(
              "INSERT INTO classification_scans (email_id, pass, version, partial, scanned_at) "
              "VALUES (?, 'receipts', ?, ?, ?) ON CONFLICT(email_id, pass) DO UPDATE SET version = excluded.version, "
              "partial = excluded.partial, scanned_at = excluded.scanned_at",
              {id, version, partial, now});
          if (!r) return r.error();
        }
      }
      // Runs once all extracts of the chunk are in place, so three mails of one order cost one
      // collapse and at most one seq.
      auto n = recomputeReceiptsTx(tx, affected, zone, now);
      if (!n) return n.error();
      chunk_changed = *n;
      return Error();
    });
    if (err) {
      out.err = err;
      return out;
    }
    // Added only after WriteTx has succeeded, so a failed chunk does not count.
    out.count += chunk_changed;
  }
  return out;
}

}  // namespace kestiva::db
