// The receipt record's stored form; see receipts.h.
#include "core/receipts/receipts.h"

#include "core/base/json.h"

namespace kestiva::receipts {

// The order of the statements is the order of the stored keys, so moving one changes the bytes
// stored for an unchanged result.
std::string EncodeResult(const Result& r) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = r.Kind;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("vendor", r.Vendor);
  text("vendorDomain", r.VendorDomain);
  // Kept apart from the amount: a known total of 0 stores hasAmount alone, and DecodeResult
  // restores the 0 from the field's default.
  if (r.HasAmount) j["hasAmount"] = true;
  if (r.AmountMinor != 0) j["amountMinor"] = r.AmountMinor;
  text("currency", r.Currency);
  text("status", r.Status);
  text("dueAt", r.DueAt);
  text("expectedAt", r.ExpectedAt);
  text("orderNumber", r.OrderNumber);
  text("trackUrl", r.TrackURL);
  text("source", r.Source);
  return DumpJSON(j);
}

// Starts from a default Result and fills in what it finds, so fields that EncodeResult left out
// come back empty, false or zero.
std::optional<Result> DecodeResult(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  Result r;
  auto str = [&](const char* key, std::string& out) {
    auto it = j->find(key);
    if (it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  str("kind", r.Kind);
  str("vendor", r.Vendor);
  str("vendorDomain", r.VendorDomain);
  if (auto it = j->find("hasAmount"); it != j->end() && it->is_boolean()) r.HasAmount = it->get<bool>();
  // A number written with a fraction is no integer here and leaves the amount at 0.
  if (auto it = j->find("amountMinor"); it != j->end() && it->is_number_integer()) {
    r.AmountMinor = it->get<int64_t>();
  }
  str("currency", r.Currency);
  str("status", r.Status);
  str("dueAt", r.DueAt);
  str("expectedAt", r.ExpectedAt);
  str("orderNumber", r.OrderNumber);
  str("trackUrl", r.TrackURL);
  str("source", r.Source);
  return r;
}

int CurrencyExponent(std::string_view currency) { return currency == "JPY" || currency == "KRW" ? 0 : 2; }

}  // namespace kestiva::receipts
