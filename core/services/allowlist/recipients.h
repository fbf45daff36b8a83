// The people the user writes to, gathered from recipient lists: bare
// lower-case addresses and the longest display name seen for each. Every
// way of growing the allow-list (stored Sent mail, a scan of the provider's
// Sent folders, each Sent batch, the background Sent walk) reads addresses
// through these two functions, so they all agree on what one recipient is.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestiva::services::allowlist {

// Bare lower-case addresses.
using RecipientSet = std::set<std::string>;
// Bare address -> the longest display name seen for it (in bytes; the first
// of equal length stays).
using RecipientNames = std::map<std::string, std::string>;
// Trimmed From display name of Sent mail -> how often it was seen.
using OwnNameTally = std::unordered_map<std::string, int64_t>;

// The bare lower-case address of one address text: the address part when
// the text reads as one RFC 5322 mailbox (encoded-word names decoded),
// otherwise the whole trimmed text lower-cased. Empty stays empty.
std::string extractBareEmail(std::string_view text);

// Adds each text's bare address to `set` and its display name (when it has
// one that is not just the address again) to `names`.
void collectRecipients(RecipientSet& set, RecipientNames& names, const std::vector<std::string>& texts);

}  // namespace kestiva::services::allowlist
