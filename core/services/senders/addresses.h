// Small helpers that the sender features, the action box and the inbox
// suggestions share: reading an address out of a stored address entry or
// list, the user's own-address set, reading a stored time, quoting a reason
// text, and the identity under which process-wide flights and caches keep
// one database apart from another (the hub opens one per user, and every
// user has a group 1).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::senders {

// Trimmed; the text between the last "<" and a ">" at least one character
// after it when there is one; trimmed again and lower-cased. "<>" gives "".
std::string normalizeAddr(std::string_view entry);
// A stored JSON array of address texts; not decoded for absent, blank or
// "null" text and for text that is not an array of strings.
std::optional<std::vector<std::string>> decodeAddrList(const std::optional<std::string>& text);
std::vector<std::string> decodeAddrList(std::string_view text, bool* decoded);
// The non-empty normal forms of the addresses.
std::set<std::string> ownAddressSet(const std::vector<std::string>& addresses);
// RFC 3339, else a date and a time of day joined by "T" or a blank read as
// UTC; the result is in UTC. Blank or unreadable text gives none.
std::optional<TimePoint> parseActionTime(std::string_view text);
// The words joined by single blanks between straight double quotes; ""
// for white space only.
std::string quoteReason(std::string_view text);
// The text before the last "<", trimmed of blanks and quotation marks; ""
// when there is no "<" or it comes first.
std::string addrDisplayName(std::string_view text);
// The text after the last "@", trimmed and lower-cased; "" when there is
// none or nothing follows it.
std::string addressDomain(std::string_view address);
// The text before the first "@"; the whole address when "@" is missing or
// first.
std::string localPart(std::string_view address);

// What keeps one database apart from another in process-wide state: its
// file, which stays the same for the life of the data (the address of a
// handle can be reused by the next handle opened).
std::string DatabaseKey(const db::Database& db);

// Trimmed and lower-cased (ASCII), the form every sender table stores.
std::string lowerTrim(std::string_view text);

// Times written by these features: RFC 3339 in UTC, whole seconds, "Z".
std::string Stamp(TimePoint t);

}  // namespace kestiva::services::senders
