// The page's forms of the assistant's records (camelCase keys in the
// records' order). Include only where JSON is used.
#pragma once

#include "core/base/json.h"
#include "core/db/highlights/highlights.h"
#include "core/db/topics/topics.h"

namespace kestiva::services::assistant {

OrderedJson ToJSON(const db::TopicList& t);
OrderedJson ToJSON(const db::HighlightItem& h);

}  // namespace kestiva::services::assistant
