// The page's JSON forms of the search records: the requests it sends
// (camelCase keys; absent keys keep the defaults, a wrongly typed value
// fails) and the answers it reads (keys omitted where the form says so; the
// result list of a local search is always present, possibly empty).
#pragma once

#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/search/search.h"

namespace kestiva::services::search {

// nullopt for a JSON null (the page sent no request).
Result<std::optional<SearchRequest>> ReadSearchRequest(const Json& j);
Result<std::optional<ServerSearchRequest>> ReadServerSearchRequest(const Json& j);

OrderedJson SearchResultJSON(const SearchResultDTO& r);
OrderedJson SearchResponseJSON(const SearchResponse& r);
OrderedJson GroupSearchCountsJSON(const std::vector<GroupSearchCount>& counts);
OrderedJson ServerSearchResponseJSON(const ServerSearchResponse& r);

}  // namespace kestiva::services::search
