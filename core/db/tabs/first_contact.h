// First-contact prompts (a per-message mark that shows a decision prompt on
// the list row of a sender the user has not decided about yet) and the
// security-code hook through which store code asks the services' test
// without including them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// (subject, List-Unsubscribe or none, Precedence or none) -> whether the
// message is security-code mail. Set once at start-up by the services
// layer, before any service runs; while unset, no message counts as
// security-code mail.
using SecurityCodeHook = std::function<bool(const std::string& subject, const std::optional<std::string>& list_unsub,
                                            const std::optional<std::string>& precedence)>;
void SetSecurityCodeHook(SecurityCodeHook hook);
// The hook's answer, or false while none is set.
bool AskSecurityCodeHook(const std::string& subject, const std::optional<std::string>& list_unsub,
                         const std::optional<std::string>& precedence);
bool SecurityCodeHookSet();

// Ids of live messages of those accounts that carry a prompt and sit in
// "imbox". No accounts: empty, without a query.
Result<std::vector<std::string>> ListFirstContactPromptIDs(Database& db, const std::vector<int64_t>& account_ids);
// Deletes the prompts of the account's messages from that sender (compared
// trimmed and lower-cased); the number deleted. A non-positive account or
// an empty sender deletes nothing.
Result<int64_t> ClearFirstContactPromptsForSender(Database& db, int64_t account_id, const std::string& sender);
Result<bool> HasFirstContactPrompt(Database& db, const std::string& email_id);

}  // namespace kestiva::db
