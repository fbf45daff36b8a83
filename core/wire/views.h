// The JSON forms of the list views (core/db/views): tab statistics, bundle
// keys and totals, and the list request that the page sends.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/lists.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::TabStat& s);
void to_json(OrderedJson& j, const db::BundleKey& k);
void to_json(OrderedJson& j, const db::BundleTotals& t);
void to_json(OrderedJson& j, const db::EmailFilter& f);

// The page's list request. Absent keys and nulls leave the defaults; a
// value of the wrong type fails; unknown keys are ignored. The conditions
// list is kept as its JSON text.
Result<db::EmailFilter> ParseEmailFilter(const std::string& text);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::db::TabStat)
KESTIVA_WIRE_TO_JSON(kestiva::db::BundleKey)
KESTIVA_WIRE_TO_JSON(kestiva::db::BundleTotals)
KESTIVA_WIRE_TO_JSON(kestiva::db::EmailFilter)
