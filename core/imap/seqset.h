// Sequence and UID sets ("1:3,5") in both directions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::imap {

// The compact form of a set of numbers: sorted, duplicates dropped, runs of
// consecutive numbers merged into ranges. {5, 1, 2, 3} gives "1:3,5". The
// empty list gives the empty text, which is not a valid set: callers send
// nothing for it.
std::string FormatSeqSet(std::vector<uint32_t> nums);

// "first:*" when last is 0, else "first:last".
std::string FormatRange(uint32_t first, uint32_t last);

// Expands a set the server sent ("304,319:320"); "*" is not accepted since a
// server reporting UIDs names them all. Empty on any syntax error or when the
// set would expand beyond `max_items` numbers.
std::vector<uint32_t> ParseSeqSet(std::string_view text, size_t max_items = 1u << 20);

}  // namespace kestiva::imap
