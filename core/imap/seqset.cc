/*
 * Turns lists of message numbers into compact IMAP set text and back; the two directions share no
 * state. Formatting sorts and merges, while parsing keeps the order and duplicates of the text, so
 * "5,1" gives {5, 1}.
 */
#include "core/imap/seqset.h"

#include <algorithm>

#include "core/imap/parser.h"

namespace kestiva::imap {

std::string FormatSeqSet(std::vector<uint32_t> nums) {
  std::sort(nums.begin(), nums.end());
  nums.erase(std::unique(nums.begin(), nums.end()), nums.end());
  std::string out;
  size_t i = 0;
  while (i < nums.size()) {
    size_t j = i;
    while (j + 1 < nums.size() && nums[j + 1] == nums[j] + 1) j++;
    if (!out.empty()) out.push_back(',');
    out += std::to_string(nums[i]);
    if (j > i) {
      out.push_back(':');
      out += std::to_string(nums[j]);
    }
    i = j + 1;
  }
  return out;
}

std::string FormatRange(uint32_t first, uint32_t last) {
  return std::to_string(first) + ":" + (last == 0 ? std::string("*") : std::to_string(last));
}

std::vector<uint32_t> ParseSeqSet(std::string_view text, size_t max_items) {
  std::vector<uint32_t> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return {};
    size_t colon = piece.find(':');
    uint32_t a = 0, b = 0;
    if (!ParseNumber32(piece.substr(0, colon), &a)) return {};
    b = a;
    if (colon != std::string_view::npos && !ParseNumber32(piece.substr(colon + 1), &b)) return {};
    if (a > b) std::swap(a, b);
    // Tested before expanding, so "1:4294967295" is refused under the default limit without
    // growing the list.
    if (out.size() + (static_cast<size_t>(b) - a + 1) > max_items) return {};
    // The 64-bit counter can step past 4294967295; a 32-bit one would wrap to 0 and loop forever.
    for (uint64_t n = a; n <= b; n++) out.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

}  // namespace kestiva::imap
