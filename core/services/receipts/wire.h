// The JSON forms of the receipts records: the page's (ReceiptItem, the
// month summary) and the feed's between the hub and devices (ReceiptRow,
// ReceiptCoverage), with keys in their fixed order.
#pragma once

#include <optional>

#include "core/base/json.h"
#include "core/db/receipts/receipts.h"
#include "core/services/receipts/receipts.h"

namespace kestiva::services::receipts {

OrderedJson ToJSON(const ReceiptItem& it);
OrderedJson ToJSON(const ReceiptMonthSummary& s);
OrderedJson ItemsJSON(const std::vector<ReceiptItem>& items);

// The feed's forms. The account id never travels.
OrderedJson ToJSON(const db::ReceiptRow& r);
OrderedJson ToJSON(const db::ReceiptCoverage& c);
// Lenient readers of a peer's JSON: a field of another type is left empty;
// nullopt when the value is not an object.
std::optional<db::ReceiptRow> ReceiptRowFromJSON(const Json& j);
std::optional<db::ReceiptCoverage> ReceiptCoverageFromJSON(const Json& j);

}  // namespace kestiva::services::receipts
