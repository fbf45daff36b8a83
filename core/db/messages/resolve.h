// Finding the local copy of a message named by its account's address and
// its Message-ID, the way other devices and the hub name messages.
#pragma once

#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The id of a live message of the account (address compared ignoring case)
// whose Message-ID is exactly `message_id`, preferring one with a stored
// body, then the lowest id; a device-join notice kept in Sent never counts.
// When none matches, a recorded rewrite of that Message-ID is followed
// once. nullopt (no error) when nothing is found.
Result<std::optional<std::string>> ResolveEmailIDByMessage(Database& db, const std::string& account_email,
                                                           const std::string& message_id);
// The same read through a write transaction the caller holds.
Result<std::optional<std::string>> ResolveEmailIDByMessageTx(Tx& tx, const std::string& account_email,
                                                             const std::string& message_id);

}  // namespace kestiva::db
