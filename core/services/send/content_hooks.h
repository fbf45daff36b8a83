// The send pipeline's hooks over the message content service (bodies of
// quoted messages, carried attachment parts, fresh part lists).
//
// A template over the content service's type, so that the send package
// needs neither its header nor its library: the program that has both
// instantiates it where it wires them together.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/services/send/send.h"

namespace kestiva::services::send {

// `content` must have FetchFullBody, ResolveAttachmentPath,
// FetchAttachmentBytes and refreshAttachmentMetadata as the message content
// service does. With a local file store (the desktop) carried parts come
// from the store's files; without one (the hub) from the server's bytes.
template <class Content>
ContentHooks ContentHooksFrom(std::shared_ptr<Content> content, bool local_file_store = true) {
  ContentHooks h;
  h.load_body = [content](const std::string& id) -> Result<std::optional<compose::LoadedBody>> {
    auto body = content->FetchFullBody(id);
    if (!body) return Fail(body.error());
    return std::optional<compose::LoadedBody>(compose::LoadedBody{body->Plain, body->HTML});
  };
  if (local_file_store) {
    h.attachment_sources.resolve_path = [content](const std::string& id, const std::string& part) {
      return content->ResolveAttachmentPath(id, part);
    };
  } else {
    h.attachment_sources.fetch_bytes = [content](const std::string& id,
                                                 const std::string& part) -> Result<compose::FetchedPart> {
      auto got = content->FetchAttachmentBytes(id, part);
      if (!got) return Fail(got.error());
      return compose::FetchedPart{got->Bytes, got->Filename, got->Found};
    };
  }
  h.relist_parts = [content](const db::EmailDB& row) { return content->refreshAttachmentMetadata(row); };
  return h;
}

}  // namespace kestiva::services::send
