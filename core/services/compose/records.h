// The records that the compose steps pass between themselves and the send
// pipeline: attachment references as a request names them, the parts a
// forward carries, and the files offered by the picker.
#pragma once

#include <cstdint>
#include <string>

namespace kestiva::services::compose {

// One attachment of an outgoing message, by reference: a local file the
// user picked (Path), or a part of a stored message (SourceEmailID and
// PartNum).
struct SendAttachmentRef {
  std::string Path{};
  std::string SourceEmailID{};  // row id of the stored message
  std::string PartNum{};
  std::string Filename{};   // may be empty: the file's or part's own name is used
  std::string ContentID{};  // as the request wrote it; see BareContentID
  bool Inline = false;
};

// One part of a stored message to carry into a forward or reply.
struct ForwardExtra {
  SendAttachmentRef ref;
  int64_t size = 0;  // as the stored attachment entry records it; <= 0 when unknown
};

// An attachment of the structured form of a send (the form a cloud-mode
// desktop hands the hub, which rebuilds the message itself).
struct StructuredAttachment {
  std::string LocalPath{};
  std::string SourceMessageID{};  // Message-ID of the stored message carrying the part
  std::string PartNum{};
  std::string Filename{};
  std::string ContentID{};
  bool Inline = false;
};

// A file offered for attaching.
struct PickedFile {
  std::string Path{};
  std::string Name{};
  int64_t Size = 0;
};

}  // namespace kestiva::services::compose
