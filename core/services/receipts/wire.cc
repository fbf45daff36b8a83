// See wire.h.
#include "core/services/receipts/wire.h"

namespace kestiva::services::receipts {

namespace {

// Turns receipt records into JSON and reads the feed's records back. The page's forms write every
// key, even for empty values, while the feed's forms leave most empty fields out and the readers
// turn a missing key back into the same empty value. The two feed directions share their key names
// only by spelling, so a renamed or added key has to change in both. The small typed getters carry
// the leniency: a value of the wrong type reads as absent.
OrderedJson MapJSON(const std::map<std::string, int64_t>& m) {
  // Starting from an object makes an empty map come out as {} and not null.
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps "absent" apart from zero, leaving the default to the caller. A number with a fraction
// part, even 12.0, is not an integer here and gives nullopt.
std::optional<int64_t> Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would wrap when converted: 9223372036854775808 would turn
  // negative. It is treated as absent instead.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

// Only a JSON true counts. The number 1, the text "true" and a missing key all read as false.
bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

OrderedJson ToJSON(const ReceiptItem& it) {
  // Each pair with a text first element becomes a member, in the order written. An unknown amount
  // goes through OrNull, so the page can tell it from a real zero.
  return {{"key", it.Key},
          {"accountId", it.AccountID},
          {"kind", it.Kind},
          {"vendor", it.Vendor},
          {"vendorDomain", it.VendorDomain},
          {"date", it.Date},
          {"month", it.Month},
          {"amountMinor", OrNull(it.AmountMinor)},
          {"currency", it.Currency},
          {"status", it.Status},
          {"dueAt", it.DueAt},
          {"expectedAt", it.ExpectedAt},
          {"orderNumber", it.OrderNumber},
          {"trackUrl", it.TrackURL},
          {"emailId", it.EmailID},
          {"messageId", it.MessageID},
          {"messageCount", it.MessageCount},
          {"emailUnread", it.EmailUnread},
          {"senderName", it.SenderName},
          {"senderEmail", it.SenderEmail}};
}

OrderedJson ItemsJSON(const std::vector<ReceiptItem>& items) {
  // Starts as an array so that no items gives [] and not null.
  OrderedJson out = OrderedJson::array();
  for (const auto& it : items) out.push_back(ToJSON(it));
  return out;
}

OrderedJson ToJSON(const ReceiptMonthSummary& s) {
  OrderedJson vendors = OrderedJson::array();
  for (const auto& v : s.TopVendors) {
    vendors.push_back({{"vendor", v.Vendor},
                       {"vendorDomain", v.VendorDomain},
                       {"currency", v.Currency},
                       {"amountMinor", v.AmountMinor},
                       {"byCurrency", MapJSON(v.ByCurrency)},
                       {"count", v.Count},
                       {"receipts", v.Receipts},
                       {"invoices", v.Invoices},
                       {"orders", v.Orders}});
  }
  return {{"groupId", s.GroupID},
          {"month", s.Month},
          {"spentByCurrency", MapJSON(s.SpentByCurrency)},
          {"refundedByCurrency", MapJSON(s.RefundedByCurrency)},
          {"dueByCurrency", MapJSON(s.DueByCurrency)},
          {"receiptCount", s.ReceiptCount},
          {"unknownAmountCount", s.UnknownAmountCount},
          {"invoicesDue", s.InvoicesDue},
          {"nextDue", s.NextDue},
          {"nextDueVendor", s.NextDueVendor},
          {"ordersInTransit", s.OrdersInTransit},
          {"nextDelivery", s.NextDelivery},
          {"nextDeliveryVendor", s.NextDeliveryVendor},
          {"prevMonth", s.PrevMonth},
          {"nextMonth", s.NextMonth},
          {"coverage",
           {{"state", s.Coverage.State},
            {"earliestCompleteMonth", s.Coverage.EarliestCompleteMonth},
            {"reason", s.Coverage.Reason},
            {"heldFrom", s.Coverage.HeldFrom}}},
          {"lastMonth", s.LastMonth},
          {"lastMonthSpentByCurrency", MapJSON(s.LastMonthSpentByCurrency)},
          {"lastMonthCount", s.LastMonthCount},
          {"topVendors", vendors}};
}

OrderedJson ToJSON(const db::ReceiptRow& r) {
  OrderedJson j = OrderedJson::object();
  // Writes a text field only when it has content. Str on the reading side gives "" for a missing
  // key, so nothing is lost in the round trip.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["key"] = r.Key;
  j["seq"] = r.Seq;
  // Left out when false, which Bool reads back as false.
  if (r.Deleted) j["deleted"] = true;
  text("month", r.Month);
  text("occurredAt", r.OccurredAt);
  text("kind", r.Kind);
  text("vendor", r.Vendor);
  text("vendorDomain", r.VendorDomain);
  // Tests whether an amount is present, not its value, so a known zero is still sent and only an
  // unknown amount is omitted.
  if (r.AmountMinor) j["amountMinor"] = *r.AmountMinor;
  text("currency", r.Currency);
  text("status", r.Status);
  text("dueAt", r.DueAt);
  text("expectedAt", r.ExpectedAt);
  text("orderNumber", r.OrderNumber);
  text("trackUrl", r.TrackURL);
  text("messageId", r.MessageID);
  text("firstMessageId", r.FirstMessageID);
  // Zero is left out because the reader falls back to zero.
  if (r.MessageCount != 0) j["messageCount"] = r.MessageCount;
  return j;
}

OrderedJson ToJSON(const db::ReceiptCoverage& c) {
  OrderedJson j = OrderedJson::object();
  j["seq"] = c.Seq;
  if (!c.ScannedFrom.empty()) j["scannedFrom"] = c.ScannedFrom;
  if (!c.HeldFrom.empty()) j["heldFrom"] = c.HeldFrom;
  // Written even when false, so the feed states an unfinished scan outright.
  j["complete"] = c.Complete;
  if (!c.UpdatedAt.empty()) j["updatedAt"] = c.UpdatedAt;
  return j;
}

// A result says only that the value was an object: {} gives a row with an empty Key and Seq 0.
// Required fields are for the caller to check.
std::optional<db::ReceiptRow> ReceiptRowFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  db::ReceiptRow r;
  r.Key = Str(j, "key");
  r.Seq = Int(j, "seq").value_or(0);
  r.Deleted = Bool(j, "deleted");
  r.Month = Str(j, "month");
  r.OccurredAt = Str(j, "occurredAt");
  r.Kind = Str(j, "kind");
  r.Vendor = Str(j, "vendor");
  r.VendorDomain = Str(j, "vendorDomain");
  // Has no fallback, unlike seq and messageCount, so a missing amount stays unknown and does not
  // enter the sums as zero.
  r.AmountMinor = Int(j, "amountMinor");
  r.Currency = Str(j, "currency");
  r.Status = Str(j, "status");
  r.DueAt = Str(j, "dueAt");
  r.ExpectedAt = Str(j, "expectedAt");
  r.OrderNumber = Str(j, "orderNumber");
  r.TrackURL = Str(j, "trackUrl");
  r.MessageID = Str(j, "messageId");
  r.FirstMessageID = Str(j, "firstMessageId");
  r.MessageCount = Int(j, "messageCount").value_or(0);
  return r;
}

std::optional<db::ReceiptCoverage> ReceiptCoverageFromJSON(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  db::ReceiptCoverage c;
  c.Seq = Int(j, "seq").value_or(0);
  c.ScannedFrom = Str(j, "scannedFrom");
  c.HeldFrom = Str(j, "heldFrom");
  // A missing flag reads as false, the cautious side: receiptCoverageInfo then treats the
  // account's scan as unfinished.
  c.Complete = Bool(j, "complete");
  c.UpdatedAt = Str(j, "updatedAt");
  return c;
}

}  // namespace kestiva::services::receipts
