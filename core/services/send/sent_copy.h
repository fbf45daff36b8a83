// The local copy of a queued message in the account's Sent folder: a
// placeholder row (negative uid derived from the Message-ID) that shows the
// message at once and that the Sent folder's next sync converges with the
// server's copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/sqlite/database.h"
#include "core/services/send/send.h"
#include "core/smtp/message_builder.h"

namespace kestiva::services::send {

// The new row's id, or empty when no copy was made (no Sent folder, an
// unreadable account, a failed write); failures are logged, never returned,
// since the send is already queued.
std::string insertLocalSentCopy(db::Database& db, const LocalSentCopy& copy, TimePoint now);

// Words of the text joined by single blanks, cut to 400 bytes.
std::string previewFromBody(std::string_view text);
// The list as a JSON array; none for an empty list.
std::optional<std::string> encodeAddrList(const std::vector<std::string>& list);
// The store's attachment list for the copy (no server parts) and its size.
std::pair<std::string, int64_t> sentAttachmentMetadata(const std::vector<smtp::Attachment>& atts);
// The HTML with "cid:" pictures embedded as data URLs, so the copy shows
// them without the server; pictures over 15 MiB stay references.
std::string sentCopyHTML(const std::string& html, const std::vector<smtp::Attachment>& atts);

}  // namespace kestiva::services::send
