// Size limits and small helpers of the Graph send path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::mailprovider::graph {

// Largest base64 text of a message created from MIME in one request.
inline constexpr size_t kMaxMIMEBase64 = 3800000;
// Attachments from this size on go through an upload session...
inline constexpr size_t kUploadSessionFrom = 2900000;
// ...in chunks of this size (a multiple of 320 KiB, as Graph asks).
inline constexpr size_t kUploadChunk = 3276800;
// The largest attachment Graph takes.
inline constexpr size_t kMaxAttachment = 157286400;

// 4 * ceil(n / 3).
size_t Base64Len(size_t n);
// 413, ErrorMessageSizeExceeded, or a message saying so.
bool isTooLarge(const Error& err);
// The server's Message-ID without brackets when it differs from id
// (brackets and case aside), else "".
std::string serverIDIfDifferent(std::string_view id, std::string_view server_id);

}  // namespace kestiva::mailprovider::graph
