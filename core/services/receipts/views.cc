// The receipts month views: the zone, months and kinds, the rows, the
// summary with its top vendors and the coverage note.
#include <date/date.h>

#include <algorithm>
#include <cstdio>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/receipts/receipts.h"
#include "core/services/patterns/patterns.h"
#include "core/services/receipts/receipts.h"

namespace kestiva::services::receipts {

// ---- Zone, month and kind.

namespace {

// The zone name the stored working hours carry; "" when none.
std::string WorkingHoursZone(const std::string& raw) {
  // Broken JSON, a value that is not an object, and a missing or non-text "timeZone" all give "",
  // which ReceiptZone skips as a candidate.
  auto j = ParseJSON(raw);
  if (!j || !j->is_object()) return "";
  auto it = j->find("timeZone");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<date::year_month> ParseMonth(const std::string& month) {
  // The pattern test has to come first, because substr and std::stoi throw on text that is too
  // short or not numeric. "2024-03" then splits into 2024 and 3.
  if (!patterns::Search(*patterns::T().receiptMonth, month)) return std::nullopt;
  int y = std::stoi(month.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoi(month.substr(5, 2)));
  return date::year(y) / date::month(m);
}

std::string MonthText(date::year_month ym) {
  char buf[16];
  // Zero padding makes months sort correctly as plain text, "2024-09" before "2024-10".
  // receiptCoverageInfo compares them that way.
  std::snprintf(buf, sizeof buf, "%04d-%02u", static_cast<int>(ym.year()), static_cast<unsigned>(ym.month()));
  return buf;
}

}  // namespace

tz::Zone ReceiptZone(db::Database* db, const std::string& hint) {
  // Order is priority: the working hours zone, then the reported zone, then the caller's hint. The
  // first name that loads wins.
  std::vector<std::string> candidates;
  if (db) {
    auto [hours, reported] = db::ReceiptZoneSettings(*db, "global", "calendar.working_hours", "receipts.zone_reported");
    candidates.push_back(WorkingHoursZone(hours));
    candidates.push_back(reported);
  }
  candidates.push_back(hint);
  for (const std::string& c : candidates) {
    std::string name(TrimSpace(c));
    // "Local" names no particular zone, so it is passed over to give later candidates a chance.
    // The device's own zone is used only after the loop finds nothing.
    if (name.empty() || name == "Local") continue;
    if (auto z = tz::Load(name)) return *z;
  }
  return tz::Local();
}

Result<std::string> normalizeReceiptMonth(const std::string& month, const tz::Zone& zone, TimePoint now) {
  std::string m(TrimSpace(month));
  // The zone decides which month is current: at 23:30 UTC on 31 January, a zone one hour ahead is
  // already in February.
  if (m.empty()) return db::ReceiptMonthOf(now, zone);
  if (!ParseMonth(m)) return Fail(Errorf("receipts: %s is not a YYYY-MM month", Quote(month).c_str()));
  return m;
}

// Trims and lower-cases, so " Invoice " gives "invoice". Both "" and "all" come back as the empty
// string, and an unknown kind is an error instead of an empty list.
Result<std::string> normalizeReceiptKind(const std::string& kind) {
  std::string k = ToLowerASCII(TrimSpace(kind));
  if (k.empty() || k == "all") return std::string();
  if (k == "receipt" || k == "invoice" || k == "order") return k;
  return Fail(Errorf("receipts: unknown kind %s (receipt, invoice, order)", Quote(kind).c_str()));
}

std::string lastCalendarMonth(const std::string& month) {
  auto ym = ParseMonth(month);
  if (!ym) return "";
  // Month arithmetic borrows from the year, so "2024-01" gives "2023-12".
  return MonthText(*ym - date::months(1));
}

// ---- Rows.

ReceiptItem receiptItemOf(const db::ReceiptListRow& r) {
  ReceiptItem it;
  it.Key = r.Key;
  it.AccountID = r.AccountID;
  it.Kind = r.Kind;
  it.Vendor = r.Vendor;
  it.VendorDomain = r.VendorDomain;
  it.Date = r.OccurredAt;
  it.Month = r.Month;
  it.AmountMinor = r.AmountMinor;
  it.Currency = r.Currency;
  it.Status = r.Status;
  it.DueAt = r.DueAt;
  it.ExpectedAt = r.ExpectedAt;
  it.OrderNumber = r.OrderNumber;
  it.TrackURL = r.TrackURL;
  it.EmailID = r.EmailID;
  it.MessageID = r.MessageID;
  it.MessageCount = r.MessageCount;
  it.EmailUnread = r.EmailUnread;
  it.SenderName = r.SenderName;
  it.SenderEmail = r.SenderEmail;
  return it;
}

Result<std::vector<ReceiptItem>> ReceiptsForAccounts(const Context& ctx, db::Database* db,
                                                     const std::vector<int64_t>& account_ids, const std::string& month,
                                                     const std::string& kind, TimePoint now) {
  // Month and kind are checked before the test for a missing database or no accounts, so a bad
  // argument fails even when there is nothing to read.
  auto m = normalizeReceiptMonth(month, db ? ReceiptZone(db, "") : tz::Local(), now);
  if (!m) return Fail(m.error());
  auto k = normalizeReceiptKind(kind);
  if (!k) return Fail(k.error());
  std::vector<ReceiptItem> out;
  if (!db || account_ids.empty()) return out;
  auto rows = db::ListReceiptsMonth(ctx, *db, account_ids, *m, *k);
  if (!rows) return Fail(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(receiptItemOf(r));
  return out;
}

// ---- The summary.

namespace {

// A known amount of zero passes, because the test is whether the optional holds a value. The
// status rule matches the SpentByCurrency branch in ReceiptsMonthSummaryFor; change both together
// or the vendor sums and the month total drift apart.
bool CountsAsSpend(const db::ReceiptRow& r) {
  return r.AmountMinor && !r.Currency.empty() && r.Status != "due" && r.Status != "refunded" &&
         r.Status != "cancelled";
}

}  // namespace

// Groups rows by vendor domain, or by vendor name when the domain is blank, ignoring case and
// outer spaces. The first row of a group supplies the displayed name and domain. Rows with neither
// are left out here, though the month summary still counts them.
std::vector<ReceiptVendorSpend> foldTopVendors(const std::vector<db::ReceiptListRow>& rows) {
  std::vector<ReceiptVendorSpend> entries;
  // Holds positions in entries instead of pointers, since push_back may move the elements.
  std::map<std::string, size_t> index;
  // How many spending receipts each currency has this month.
  std::map<std::string, int64_t> paid_in;
  for (const auto& r : rows) {
    std::string key = ToLowerASCII(TrimSpace(r.VendorDomain));
    if (key.empty()) key = ToLowerASCII(TrimSpace(r.Vendor));
    if (key.empty()) continue;
    auto [it, fresh] = index.emplace(key, entries.size());
    if (fresh) {
      ReceiptVendorSpend e;
      e.Vendor = r.Vendor;
      e.VendorDomain = r.VendorDomain;
      entries.push_back(std::move(e));
    }
    ReceiptVendorSpend& e = entries[it->second];
    ++e.Count;
    if (r.Kind == "order") {
      ++e.Orders;
    } else if (r.Kind == "invoice") {
      ++e.Invoices;
    } else {
      ++e.Receipts;
    }
    if (CountsAsSpend(r)) {
      e.ByCurrency[r.Currency] += *r.AmountMinor;
      ++paid_in[r.Currency];
    }
  }
  std::vector<ReceiptVendorSpend> kept;
  for (auto& e : entries) {
    // std::map walks codes in order, so of equal sums the first code wins.
    for (const auto& [currency, sum] : e.ByCurrency) {
      // The vendor's headline currency is the one with the largest sum in minor units, with no
      // conversion: EUR 500 and USD 700 give USD 700. The full split stays in ByCurrency.
      if (sum > 0 && sum > e.AmountMinor) {
        e.AmountMinor = sum;
        e.Currency = currency;
      }
    }
    // Drops vendors with no positive sum, such as those whose rows are all due, refunded or
    // without an amount.
    if (e.AmountMinor > 0) kept.push_back(std::move(e));
  }
  // Amounts are only compared within one currency, so vendors are first grouped by currency, the
  // one with more spending receipts leading. With three USD receipts and two EUR ones, the USD
  // vendors come before the EUR vendors whatever their sums.
  auto currency_rank = [&](const std::string& c) { return paid_in[c]; };
  std::stable_sort(kept.begin(), kept.end(), [&](const ReceiptVendorSpend& a, const ReceiptVendorSpend& b) {
    if (a.Currency != b.Currency) {
      int64_t ra = currency_rank(a.Currency), rb = currency_rank(b.Currency);
      if (ra != rb) return ra > rb;
      return a.Currency < b.Currency;
    }
    if (a.AmountMinor != b.AmountMinor) return a.AmountMinor > b.AmountMinor;
    return a.Vendor < b.Vendor;
  });
  if (kept.size() > 5) kept.resize(5);
  return kept;
}

// Finds the first month that all the accounts hold in full, then judges the asked month against
// it. Each account gives a lower bound, and the latest bound decides.
ReceiptCoverageInfo receiptCoverageInfo(const std::string& month, const std::vector<int64_t>& account_ids,
                                        const std::map<int64_t, db::ReceiptCoverage>& coverage,
                                        const SyncingTest& syncing, const tz::Zone& zone) {
  ReceiptCoverageInfo scanning;  // partial, "scanning", nothing known
  std::string held_from, earliest, reason;
  for (int64_t id : account_ids) {
    auto it = coverage.find(id);
    // One account without a coverage record leaves the whole answer unknown, whatever the others
    // hold.
    if (it == coverage.end()) return scanning;
    const db::ReceiptCoverage& c = it->second;
    if (!c.HeldFrom.empty() && (held_from.empty() || c.HeldFrom < held_from)) held_from = c.HeldFrom;
    auto held = db::parseReceiptTime(c.HeldFrom);
    auto scanned = db::parseReceiptTime(c.ScannedFrom);
    std::optional<TimePoint> bound = held;
    std::string why = "history";
    // While a scan is unfinished, the later of the two times is the real limit. With mail held
    // from 10 January and scanned back to 5 March, the bound falls in March, the first whole month
    // is April and the reason is "scanning".
    if (!c.Complete && scanned && (!held || *scanned > *held)) {
      bound = scanned;
      why = "scanning";
    }
    // With no readable time, a finished account sets no limit and is skipped, while an unfinished
    // one makes the result unknown.
    if (!bound) {
      if (!c.Complete) return scanning;
      continue;
    }
    // The boundary's own month is only partly held; the next one is whole.
    auto bound_month = ParseMonth(db::ReceiptMonthOf(*bound, zone));
    std::string candidate = bound_month ? MonthText(*bound_month + date::months(1)) : "";
    // The empty string sorts below any month, so the first real candidate is taken. On a tie the
    // earlier account's reason stays.
    if (candidate > earliest) {
      earliest = candidate;
      reason = why;
    }
  }
  ReceiptCoverageInfo out;
  out.EarliestCompleteMonth = earliest;
  out.HeldFrom = held_from;
  // A running sync outranks the month test, but EarliestCompleteMonth and HeldFrom are already
  // filled in and go out with it.
  if (syncing) {
    for (int64_t id : account_ids) {
      if (syncing(id)) {
        out.State = "partial";
        out.Reason = "syncing";
        return out;
      }
    }
  }
  // The earliest complete month itself counts as complete: with "2024-04", March is partial and
  // April is not.
  if (!earliest.empty() && month < earliest) {
    out.State = "partial";
    out.Reason = reason;
  } else {
    out.State = "complete";
    out.Reason = "";
  }
  return out;
}

Result<ReceiptMonthSummary> ReceiptsMonthSummaryFor(const Context& ctx, db::Database* db, int64_t group_id,
                                                    const std::vector<int64_t>& account_ids, const std::string& month,
                                                    const SyncingTest& syncing, const std::optional<tz::Zone>& zone,
                                                    TimePoint now) {
  tz::Zone z = zone ? *zone : (db ? ReceiptZone(db, "") : tz::Local());
  auto m = normalizeReceiptMonth(month, z, now);
  if (!m) return Fail(m.error());
  ReceiptMonthSummary s;
  s.GroupID = group_id;
  s.Month = *m;
  s.LastMonth = lastCalendarMonth(*m);
  // The group and both months are already set, so this early answer still names its month, with
  // the counts and sums left at their defaults.
  if (!db || group_id <= 0 || account_ids.empty()) return s;
  auto read = db::ReadReceiptMonth(ctx, *db, account_ids, *m, s.LastMonth);
  if (!read) return Fail(read.error());
  for (const auto& r : read->Rows) {
    ++s.ReceiptCount;
    // An amount without a currency counts as unknown, since the sums are keyed by currency. The
    // row still adds to ReceiptCount.
    bool known = r.AmountMinor && !r.Currency.empty();
    if (!known) ++s.UnknownAmountCount;
    if (r.Status == "due") {
      ++s.InvoicesDue;
      if (known) s.DueByCurrency[r.Currency] += *r.AmountMinor;
      // Dates are compared as text, and the strict test keeps the first row's vendor when two fall
      // due at the same time.
      if (!r.DueAt.empty() && (s.NextDue.empty() || r.DueAt < s.NextDue)) {
        s.NextDue = r.DueAt;
        s.NextDueVendor = r.Vendor;
      }
    } else if (r.Status == "refunded") {
      if (known) s.RefundedByCurrency[r.Currency] += *r.AmountMinor;
    } else if (r.Status != "cancelled") {
      if (known) s.SpentByCurrency[r.Currency] += *r.AmountMinor;
    }
    // Stands apart from the status chain above, so an order on its way adds its amount to the
    // spending and is also counted as in transit.
    if (r.Kind == "order" && (r.Status == "ordered" || r.Status == "shipped" || r.Status == "out_for_delivery")) {
      ++s.OrdersInTransit;
      if (!r.ExpectedAt.empty() && (s.NextDelivery.empty() || r.ExpectedAt < s.NextDelivery)) {
        s.NextDelivery = r.ExpectedAt;
        s.NextDeliveryVendor = r.Vendor;
      }
    }
  }
  s.TopVendors = foldTopVendors(read->Rows);
  if (!s.LastMonth.empty()) {
    s.LastMonthSpentByCurrency = read->LastMonth.ByCurrency;
    s.LastMonthCount = read->LastMonth.Rows;
  }
  s.PrevMonth = read->Prev;
  s.NextMonth = read->Next;
  s.Coverage = receiptCoverageInfo(*m, account_ids, read->Coverage, syncing, z);
  return s;
}

}  // namespace kestiva::services::receipts
