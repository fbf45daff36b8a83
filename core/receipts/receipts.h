// What the receipt extractor finds in one message: the kind of paper (an
// invoice, a receipt, an order), who sold, how much in which currency, the
// state it reports and the dates and links that go with it. The extractor
// runs on the hub; both programs store and read this record.
//
// The stored form is a JSON object whose keys come in one fixed order and
// leave out every empty, false or zero field but "kind", so that the same
// result always stores the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestiva::receipts {

struct Result {
  std::string Kind;          // "invoice", "receipt" or "order"
  std::string Vendor{};        // display name
  std::string VendorDomain{};  // registrable domain of the sender
  bool HasAmount = false;
  int64_t AmountMinor = 0;   // minor units of Currency, signed
  std::string Currency{};
  std::string Status;  // "due", "paid", "ordered", "shipped", "out_for_delivery", "delivered", "refunded", "cancelled"
  std::string DueAt{};
  std::string ExpectedAt{};
  std::string OrderNumber{};
  std::string TrackURL{};
  std::string Source;  // "text", "jsonld" or "microdata"

  bool operator==(const Result&) const = default;
};

// The stored JSON text of r.
std::string EncodeResult(const Result& r);
// The record of a stored text; nullopt when the text is not a JSON object.
// Fields of another JSON type than their own are left empty.
std::optional<Result> DecodeResult(std::string_view text);

// Digits after the point of a currency (upper-case code): 0 for "JPY" and
// "KRW", 2 for every other code, an empty or unknown one included.
int CurrencyExponent(std::string_view currency);

}  // namespace kestiva::receipts
