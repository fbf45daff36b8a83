// The parts a forward carries: the inline images of every quoted message
// (renamed where two messages use the same content id for different
// images) and the files of the earlier messages, fetched within a size
// budget and never attaching the same bytes twice.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/mailheader/records.h"
#include "core/services/compose/cid.h"
#include "core/services/compose/forward_body.h"
#include "core/services/compose/records.h"
#include "core/smtp/message_builder.h"

namespace kestiva::services::compose {

// Earlier messages' files over this size are not carried, and one call of
// ResolveForwardExtraAttachments adds at most this much content.
inline constexpr int64_t kMaxCarriedBytes = 10485760;

// key of a content id -> row id of the quoted message whose part goes out
// under it; one map per forward.
using UsedContentIDs = std::unordered_map<std::string, std::string>;

struct InlineExtras {
  std::string html;  // references to renamed ids rewritten
  std::vector<ForwardExtra> extras;
};

// The inline parts of one quoted message (at `position` in the quote,
// from 0). A content id already taken by another message gets a new one,
// "ks<position>.<id>" or "ks<position>-<n>.<id>", and the message's html is
// repointed at it.
InlineExtras InlineForwardExtras(std::string_view html, int position, UsedContentIDs& used,
                                 const std::string& message_id, const std::vector<mailheader::AttachmentInfo>& entries);

// The regular files of the earlier quoted messages (all but the first),
// leaving out copies of the forwarded message's own files (same name in
// any case and size) and files over kMaxCarriedBytes.
std::vector<ForwardExtra> ForwardExtraAttachmentRefs(const std::vector<ForwardMsg>& quoted);

// Fetches one reference as ResolveSendAttachments does for a single
// reference.
using ExtraFetcher = std::function<Result<std::vector<smtp::Attachment>>(const SendAttachmentRef&)>;

struct ResolvedExtras {
  std::vector<smtp::Attachment> attachments;
  std::vector<SendAttachmentRef> refs;  // one per attachment
  RenameMap renames;
};

// Fetches the extras that fit: at most kMaxCarriedBytes added, and the
// estimated message size (`size_so_far` plus four thirds of what is added)
// within `max_message_bytes`. Bytes already attached are not attached
// again; an image already attached inline under another id is renamed to
// it. Never fails: what cannot be fetched or does not fit is left out
// and logged.
ResolvedExtras ResolveForwardExtraAttachments(const std::vector<ForwardExtra>& extras, int64_t max_message_bytes,
                                              int64_t size_so_far, const std::vector<smtp::Attachment>& existing,
                                              const ExtraFetcher& fetch);

// The estimated size of the outgoing message so far, as the carry steps
// budget it: one and a half times the bodies plus four thirds of each
// attachment's content (integer arithmetic).
int64_t EstimatedMessageSize(std::string_view plain, std::string_view html,
                             const std::vector<smtp::Attachment>& attachments);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace kestiva::services::compose
