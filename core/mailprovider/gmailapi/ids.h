// Gmail's identifiers in the provider layer's terms. A Gmail message id is
// one 64-bit number (hexadecimal on the wire) for the whole mailbox; the
// provider message id is "1:" and that number in decimal, the same in every
// folder. Labels stand in for folders: the system labels that Gmail's own
// IMAP view shows as folders keep those folder names, user labels are
// folders under their own names, and "[Gmail]/All Mail" is the whole
// mailbox with no label at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::mailprovider::gmailapi {

inline constexpr std::string_view kAllMailFolder = "[Gmail]/All Mail";
// The validity half of every provider message id.
inline constexpr std::string_view kIdentity = "1";

// "abc" → "1:2748". Refuses text that is not hexadecimal, zero, and values
// of 2^63 and above (stored ids are signed 64-bit).
Result<std::string> encodeMessageID(std::string_view gmail_id);
// "1:2748", "7:2748" or "2748" → "abc"; the validity half is not examined.
Result<std::string> decodeMessageID(std::string_view identifier);

// The folder name of a system label that is shown as a folder, else none.
std::optional<std::string> SystemLabelFolder(std::string_view label_id);
// The system label id of a folder name (exact case), else none.
std::optional<std::string> SystemLabelForFolder(std::string_view folder);
// SENT, DRAFT and CHAT: label changes never add or remove them.
bool IsUnmodifiableLabel(std::string_view label_id);

}  // namespace kestiva::mailprovider::gmailapi
