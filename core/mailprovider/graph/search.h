// The query texts of Graph search: KQL for $search, OData for $filter.
#pragma once

#include <string>
#include <string_view>

#include "core/mailprovider/mailprovider.h"

namespace kestiva::mailprovider::graph {

// value alone when it has no blank or tab, else in double quotes with its
// own quotes dropped; "property:" in front when a property is named.
std::string kqlTerm(std::string_view property, std::string_view value);
// The criteria's terms joined by " AND ": from, to, cc, bcc, subject,
// body, then free text; "" when none is usable.
std::string buildGraphSearch(const SearchCriteria& c);
// Dates, read state and flag joined by " and "; "" when none is set.
std::string buildGraphFilter(const SearchCriteria& c);

}  // namespace kestiva::mailprovider::graph
