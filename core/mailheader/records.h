// The parts of a message record that the protocol clients, the providers
// and the store have in common.
//
// A fetched message travels from the IMAP client (FetchedMessage) through
// the provider layer (ProviderMessage) into the store (EmailDB, Email).
// What its headers, flags and attachment parts say is the same data at
// every step, so it is declared once here, below all of them: each record
// derives from MessageSummary or holds AttachmentInfo entries, and a
// conversion moves these parts whole instead of copying them field by field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestiva::mailheader {

// One attachment part of a message. A list of these is also the text of a
// stored message's attachment metadata (a JSON array, keys "filename",
// "mime_type", "size", "part_num", "encoding", "content_id",
// "local_path", "inline"; the last four left out when empty or false).
struct AttachmentInfo {
  std::string Filename;  // may be empty
  std::string MimeType;  // "type/subtype"
  // Bytes of the file as the user saves it: the decoded size. For a part
  // the server reports in its transfer encoding this is worked out from
  // that (base64), and it is the file's exact size once the bytes have
  // been fetched.
  int64_t Size = 0;
  // The server's handle of the part: for IMAP the dotted body-structure
  // path ("1.2"), for the REST providers their attachment id. It is handed
  // back unchanged to fetch the part's bytes.
  std::string PartNum;
  std::string Encoding;   // content transfer encoding, lower-cased; may be empty
  std::string ContentID;  // without angle brackets; empty when none
  std::string LocalPath;  // where the store cached the bytes; set by the store only
  // One of the message's own bodies rather than a file it carries: an
  // iCalendar alternative beside the text (as calendar programs send an
  // invitation), or a message that is itself one. It is listed so that the
  // calendar reads it and fetches it as any part; the user is never shown
  // it, nor sent it, as a file, and it counts for no attachment flag.
  bool Inline = false;
};

// The entry is a file the user was sent (every entry but an inline body).
inline bool IsFileAttachment(const AttachmentInfo& a) { return !a.Inline; }

// What the headers and flags of one message say, whichever server reported
// it. Texts are decoded (RFC 2047) to UTF-8.
struct MessageSummary {
  std::string Subject;
  std::string FromName;   // display name of the first From address
  std::string FromEmail;  // bare address of the first From address
  // One entry per address: `"Name" <address>` (FormatAddress) or the bare
  // address.
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::string InReplyTo;                // first Message-ID, without angle brackets
  std::vector<std::string> References;  // oldest first, without angle brackets
  std::string Preview;                  // short plain text of the body
  bool IsSeen = false;
  bool IsFlagged = false;
  bool IsAnswered = false;
  bool IsDraft = false;
  bool HasAttachments = false;  // may be true while the attachment list is empty
  std::string ListUnsubscribe;  // header values, trimmed
  std::string ListUnsubscribePost;
  std::string Precedence;
};

}  // namespace kestiva::mailheader
