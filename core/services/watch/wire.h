// The watch service's records as the page sees them (JSON keys as listed
// by the service's contract).
#pragma once

#include <vector>

#include "core/base/json.h"
#include "core/services/watch/watch_service.h"

namespace kestiva::services::watch {

OrderedJson ToJSON(const db::WatchPrompt& w);
OrderedJson ToJSON(const WatchFinding& f);
OrderedJson ToJSON(const WatchDisplay& d);
OrderedJson PromptsJSON(const std::vector<db::WatchPrompt>& list);
OrderedJson FindingsJSON(const std::vector<WatchFinding>& list);
OrderedJson DisplaysJSON(const std::vector<WatchDisplay>& list);

}  // namespace kestiva::services::watch
