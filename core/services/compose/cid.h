// Content ids and the "cid:" image references of outgoing HTML.
//
// HTML mail shows inline images as <img src="cid:ID">, ID being the
// Content-ID of a part of the same message. When a reply or forward quotes
// other messages, every such reference must end up pointing at an inline
// part of the outgoing message, or be removed: a recipient never gets an
// image that points at nothing. References and parts are compared by key
// (the bare id in lower case), never as written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/mailheader/records.h"
#include "core/services/compose/records.h"

namespace kestiva::services::compose {

// The id without "cid:" (any case), blanks, one pair of angle brackets,
// NUL, CR and LF.
std::string BareContentID(std::string_view id);
// BareContentID in lower case: the form references and parts are compared in.
std::string CIDKey(std::string_view id);

// The answer of a replacement function: the new src ("" for no change) and
// whether the image stays.
struct CIDReplacement {
  std::string src;
  bool keep = true;
};

// Calls `replace` with the bare id of every <img> whose first src is a cid
// reference, and rewrites or drops the tag as it answers. Every other byte
// is copied exactly; html without "cid:" is returned untouched.
std::string MapCIDImageSrc(std::string_view html, const std::function<CIDReplacement(const std::string&)>& replace);

// The same walk for a mapping from a bare id to a new bare id (or the same
// one); keep=false drops the image.
struct CIDMapping {
  std::string id;
  bool keep = true;
};
std::string MapCIDImages(std::string_view html, const std::function<CIDMapping(const std::string&)>& map);

// The keys that the html's images reference.
std::unordered_set<std::string> HTMLCIDRefs(std::string_view html);

// The stored entries that the html shows inline, in their order, the first
// per key; entries without content id or part number never count.
std::vector<mailheader::AttachmentInfo> InlinePartsFor(std::string_view html,
                                                       const std::vector<mailheader::AttachmentInfo>& entries);

// Whether any entry has a content id.
bool HasContentIDs(const std::vector<mailheader::AttachmentInfo>& entries);

// One outgoing attachment as the final pass sees it.
struct InlineCarried {
  std::string cid;
  bool inline_part = false;
};

// key -> bare content id: references with that key must point at the id.
using RenameMap = std::unordered_map<std::string, std::string>;

// The final pass over outgoing HTML: references are repointed through
// `renames` at the inline parts in `carried`; a reference with no part is
// dropped, or, with keep_unresolved, left for a later builder to resolve.
std::string FinalizeForwardCIDs(std::string_view html, const std::vector<InlineCarried>& carried,
                                const RenameMap& renames, bool keep_unresolved);

// Settles ContentID and Inline of each reference: a reference without a
// content id takes it from its source part (`source_entries` reads a
// source message's stored entries, once per message; may be empty), and a
// reference is inline exactly when the html shows it.
std::vector<SendAttachmentRef> AnnotateInlineRefs(
    const std::vector<SendAttachmentRef>& refs, std::string_view html,
    const std::function<std::vector<mailheader::AttachmentInfo>(const std::string& email_id)>& source_entries);

}  // namespace kestiva::services::compose
