// The conversation a forward quotes, read from the store: the forwarded
// message and the earlier messages of its conversation, newest first,
// without copies in trash or spam and without sends that never went out.
// Replies use the same walk to find the images their quoted HTML shows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/compose/forward_body.h"
#include "core/services/compose/forward_extras.h"

namespace kestiva::services::compose {

// The header block of the forwarded message's own row.
std::vector<std::string> ForwardHeaderLines(const db::EmailDB& row);

// A local Sent placeholder whose send has not gone out (pending, in
// flight or failed): never quoted.
bool IsUnsentCopy(db::Database& db, const db::Email& m);

// The forwarded message first, then at most 49 earlier messages of its
// conversation, newest first. Lookups that fail are logged and the walk
// goes on with what it found.
std::vector<ForwardMsg> ForwardConversation(db::Database& db, const db::EmailDB& row);

// How many earlier messages a forward of message `id` would consider
// quoting before the byte budget applies (0 to 49).
Result<int> ForwardEarlierCount(db::Database& db, const std::string& id);

// Re-lists a message's parts from its server and returns the fresh entries.
using RelistParts = std::function<Result<std::vector<mailheader::AttachmentInfo>>(const db::EmailDB& row)>;

// Finds, in the conversation of `parent`, the parts that the reply or
// forward html shows but no outgoing attachment covers, and resolves them
// as ResolveForwardExtraAttachments does. `covered` holds keys already
// served by the forward's own inline parts. At most three messages whose
// stored lists lack content ids are re-listed from the server.
ResolvedExtras CarryQuotedInlineImages(db::Database& db, const std::optional<db::EmailDB>& parent,
                                       std::string_view html, const std::vector<smtp::Attachment>& attachments,
                                       const std::unordered_set<std::string>& covered, int64_t max_message_bytes,
                                       int64_t size_so_far, const ExtraFetcher& fetch, const RelistParts& relist);

}  // namespace kestiva::services::compose
