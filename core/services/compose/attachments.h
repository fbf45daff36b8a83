// Outgoing attachments: turning the references of a send request into the
// bytes the message builder writes, within the account's size limit, and
// offering the composer files to attach.
//
// A reference's Path is only ever a file that the user picked on this
// machine. Requests that reach this code from another device or the phone
// (the hub's send routes) never name local paths: such a path is refused,
// and when resolving for a remote request the only local files read are
// the compose-image store's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/services/compose/records.h"
#include "core/smtp/message_builder.h"

namespace kestiva::services::compose {

// Used when the account sets no limit of its own.
inline constexpr int64_t kDefaultMaxAttachmentBytes = 26214400;

// A request from another device named a local file.
extern const Error kErrRemotePath;

// The MIME type of an attachment: the extension table for the name's
// extension, else the type sniffed from the first 512 bytes, else
// "application/octet-stream".
std::string DetectMIME(std::string_view name, std::string_view bytes);

// The content type of `bytes` by the WHATWG MIME Sniffing rules for
// unknown content (the first 512 bytes are read): images, audio, video,
// archives, PDF and PostScript by their signatures, HTML and XML by their
// openings, "text/plain; charset=utf-8" when no binary byte is seen, else
// "application/octet-stream".
std::string SniffMIME(std::string_view bytes);

// Refuses a request from another device that names a local file.
Error CheckRequestAttachments(const std::vector<SendAttachmentRef>& refs, bool remote_request);

// A part of a stored message fetched from its account's server.
struct FetchedPart {
  std::string bytes;
  std::string filename;
  bool found = false;  // false: the message has no part with that number
};

struct AttachmentSources {
  // Desktop: the local file of a stored message's part, fetched and cached
  // when not on disk yet. Set on a service with a local file store.
  std::function<Result<std::string>(const std::string& email_id, const std::string& part_num)> resolve_path;
  // Hub: the bytes of a stored message's part, fetched from the server.
  std::function<Result<FetchedPart>(const std::string& email_id, const std::string& part_num)> fetch_bytes;
};

struct ResolveOptions {
  int64_t max_attachment_bytes = 0;  // <= 0: kDefaultMaxAttachmentBytes
  // The request came from another device: a Path is read only when it is
  // a file directly inside `inline_store_dir`.
  bool remote_request = false;
  std::string inline_store_dir{};
};

// The builder's attachments for `refs`, in order; the first failure ends
// the call. Fails when the total, base64-encoded, is over the limit.
Result<std::vector<smtp::Attachment>> ResolveSendAttachments(const std::vector<SendAttachmentRef>& refs,
                                                             const AttachmentSources& sources,
                                                             const ResolveOptions& options);

// The references that can be expressed structurally, in order; a carried
// part needs its source message's Message-ID (`message_id_of` answers it,
// empty or an error when unknown).
std::vector<StructuredAttachment> StructuredAttachments(
    const std::vector<SendAttachmentRef>& refs,
    const std::function<Result<std::string>(const std::string& email_id)>& message_id_of);

// The files among `paths` that can be attached (regular files that can be
// examined), in order; blanks, missing files and directories are dropped.
std::vector<PickedFile> StatPickedFiles(const std::vector<std::string>& paths);

}  // namespace kestiva::services::compose
