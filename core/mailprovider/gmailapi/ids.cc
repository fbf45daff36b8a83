// Message identifiers and the system label table.
#include "core/mailprovider/gmailapi/ids.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "core/base/text.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

// One row serves both lookups below. No label and no folder name occurs twice, so the two
// directions undo each other.
struct SystemFolder {
  std::string_view label;
  std::string_view folder;
};

constexpr SystemFolder kSystemFolders[] = {
    {"INBOX", "INBOX"},
    {"SENT", "[Gmail]/Sent Mail"},
    {"DRAFT", "[Gmail]/Drafts"},
    {"TRASH", "[Gmail]/Trash"},
    {"SPAM", "[Gmail]/Spam"},
    {"IMPORTANT", "[Gmail]/Important"},
    {"STARRED", "[Gmail]/Starred"},
};

// Parses an unsigned 64-bit number in base 10 or 16; the reason text on
// failure ("invalid syntax", "value out of range").
const char* ParseUint64(std::string_view s, int base, uint64_t* out) {
  // On failure *out keeps its old value.
  if (s.empty()) return "invalid syntax";
  uint64_t v = 0;
  bool range = false;
  for (char c : s) {
    int d = base == 16 ? HexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return "invalid syntax";
    // Checked before the multiplication, which could wrap. The loop goes on after an overflow so
    // that a bad character further on is still reported as invalid syntax. In base 16,
    // "10000000000000000" reaches v = 2^60 before its last digit, one more than UINT64_MAX / 16,
    // and sets range.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) range = true;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (range) return "value out of range";
  *out = v;
  return nullptr;
}

}  // namespace

Result<std::string> encodeMessageID(std::string_view gmail_id) {
  const std::string quoted = Quote(gmail_id);
  uint64_t v = 0;
  if (const char* why = ParseUint64(TrimSpace(gmail_id), 16, &v)) {
    return Fail(Wrap("gmailapi: message id " + quoted + " is not hex", Error::New(why)));
  }
  if (v == 0) return Fail(Errorf("gmailapi: message id %s decodes to 0", quoted.c_str()));
  if (v >= (uint64_t{1} << 63)) {
    return Fail(Errorf("gmailapi: message id %s (%" PRIu64 ") exceeds int64", quoted.c_str(), v));
  }
  // For "abc" the parser goes 10, 10 * 16 + 11 = 171, 171 * 16 + 12 = 2748.
  return std::string(kIdentity) + ":" + std::to_string(v);
}

Result<std::string> decodeMessageID(std::string_view identifier) {
  // Cuts at the last colon, so "a:b:26" yields 26; text without a colon is taken whole. Trimming
  // comes after the cut, which allows spaces behind the colon.
  size_t colon = identifier.rfind(':');
  std::string_view s = TrimSpace(colon == std::string_view::npos ? identifier : identifier.substr(colon + 1));
  uint64_t v = 0;
  if (const char* why = ParseUint64(s, 10, &v)) {
    return Fail(Wrap("gmailapi: " + Quote(identifier) + " has no decimal message id", Error::New(why)));
  }
  // A 64-bit value needs at most 16 hex digits and the terminator. The digits are lower case
  // without leading zeros, so an id first written as "00ABC" comes back as "abc".
  char buf[24];
  snprintf(buf, sizeof buf, "%" PRIx64, v);
  return std::string(buf);
}

std::optional<std::string> SystemLabelFolder(std::string_view label_id) {
  for (const auto& f : kSystemFolders) {
    if (f.label == label_id) return std::string(f.folder);
  }
  return std::nullopt;
}

std::optional<std::string> SystemLabelForFolder(std::string_view folder) {
  for (const auto& f : kSystemFolders) {
    if (f.folder == folder) return std::string(f.label);
  }
  return std::nullopt;
}

bool IsUnmodifiableLabel(std::string_view label_id) {
  // SENT and DRAFT are also in the folder table, so having a folder does not mean that a label can
  // be changed.
  return label_id == "SENT" || label_id == "DRAFT" || label_id == "CHAT";
}

}  // namespace kestiva::mailprovider::gmailapi
