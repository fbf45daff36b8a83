// The page's forms of the assistant's records (camelCase keys in the
// records' order). Include only where JSON is used.
#pragma once

#include "core/base/json.h"
#include "core/db/highlights/highlights.h"
#include "core/db/topics/topics.h"
#include "core/services/triage/highlights.h"

namespace kestiva::services::assistant {

OrderedJson ToJSON(const db::TopicList& t);
OrderedJson ToJSON(const db::HighlightItem& h);
OrderedJson ToJSON(const triage::InboxHighlight& h);
// Absent lists are null.
OrderedJson ToJSON(const triage::InboxHighlightsResult& r);
// "due" and "amount" only when not empty.
OrderedJson ToJSON(const triage::ExtractedTask& t);

}  // namespace kestiva::services::assistant
