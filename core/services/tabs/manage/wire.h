// The page's JSON forms of the tab service's records: the tab record it
// receives (snake-case keys, every key written, absent texts as null) and
// the requests it sends (camel-case keys; absent keys keep the defaults, a
// wrongly typed value fails).
#pragma once

#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/tabs/manage/split_inbox_service.h"

namespace kestiva::services::tabs {

OrderedJson SplitInboxJSON(const SplitInboxWithConditions& t);
OrderedJson SplitInboxListJSON(const std::vector<SplitInboxWithConditions>& list);

// nullopt for a JSON null (the page sent no request).
template <class T>
Result<std::optional<T>> ReadRequest(const Json& j);

}  // namespace kestiva::services::tabs
