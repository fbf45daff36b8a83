// The page's JSON forms of the mailbox actions' own records: the requests
// it sends (absent keys and nulls keep the defaults; a wrongly typed value
// fails; a JSON null request is nullopt, which the methods refuse as "nil
// request") and the results it reads (every key written, in this order).
#pragma once

#include <optional>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {

// "emailId", "splitInboxId", "scope", "alsoMoveSender".
Result<std::optional<MoveEmailRequest>> ReadMoveEmailRequest(const Json& j);
// "emailId", "on".
Result<std::optional<SetAsideRequest>> ReadSetAsideRequest(const Json& j);
// "emailId", "snoozeUntil", "condition".
Result<std::optional<SnoozeRequest>> ReadSnoozeRequest(const Json& j);

// {"category", "changed"}.
OrderedJson RecatResultJSON(const RecatResult& r);
// {"method", "url", "done"}; "url" is always present.
OrderedJson UnsubscribeResultJSON(const UnsubscribeResult& r);

}  // namespace kestiva::services::mailbox
