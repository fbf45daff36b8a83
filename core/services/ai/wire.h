// The page's JSON forms of the AI settings' records (camel-case keys, every
// key written).
#pragma once

#include <vector>

#include "core/base/json.h"
#include "core/db/assistant/directives.h"
#include "core/services/ai/ai_service.h"

namespace kestiva::services::ai {

OrderedJson ToJSON(const AIConfig& c);
OrderedJson ToJSON(const AIGroupAssignment& a);
OrderedJson ToJSON(const AITestResult& r);
OrderedJson ToJSON(const RankerScore& s);
OrderedJson ToJSON(const AIRankStatus& s);
OrderedJson ToJSON(const db::Directive& d);

template <class T>
OrderedJson ListJSON(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(ToJSON(item));
  return out;
}

}  // namespace kestiva::services::ai
