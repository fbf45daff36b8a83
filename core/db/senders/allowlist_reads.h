// The reads that seed the sender allow-list and the feed list from mail
// already stored: who the user wrote to from Sent folders, and who wrote to
// the user in the other typed folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The distinct non-empty `to_addrs` texts (JSON lists of address texts) of
// the account's messages in folders of type "sent". Errors "query sent
// to_addrs: %w" and "scan sent to_addrs: %w"; nothing is returned with
// either.
Result<std::vector<std::string>> SentRecipientLists(Database& db, int64_t account_id);

// The distinct non-empty `sender_email` values of the account's messages in
// folders whose type is set and is none of "trash", "spam", "drafts",
// "sent" (untyped folders are not read). Errors "query inbox sender_email:
// %w" and "scan inbox from_addrs: %w".
Result<std::vector<std::string>> ReceivedSenderEmails(Database& db, int64_t account_id);

}  // namespace kestiva::db
