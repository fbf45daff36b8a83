// One FETCH response as a record, and the message record built from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/imap/envelope.h"
#include "core/imap/mime.h"
#include "core/imap/parser.h"

namespace kestiva::imap {

// The data items of one "* n FETCH (...)" response.
struct FetchItem {
  uint32_t seq = 0;
  uint32_t uid = 0;
  bool has_flags = false;
  std::vector<std::string> flags;
  std::string internal_date;
  uint64_t modseq = 0;
  std::optional<Envelope> envelope;
  std::optional<BodyStructure> body_structure;
  // Body sections by their upper-cased section text without origin: "" for
  // BODY[], "TEXT", "1.2", "HEADER.FIELDS (LIST-UNSUBSCRIBE ...)".
  std::map<std::string, std::string> sections;

  bool HasFlag(std::string_view flag) const;  // case-insensitive
  // The first section whose key starts with `prefix`; null when none.
  const std::string* Section(std::string_view prefix) const;
};

// Parses the data of a FETCH response. An ENVELOPE or BODYSTRUCTURE that
// does not have its required shape is an error: the message is
// unparseable.
Result<FetchItem> ParseFetchItem(const Response& r);

struct FetchedMessage {
  uint32_t UID = 0;
  std::optional<std::string> MessageID;
  std::string Subject;
  std::string FromName;
  std::string FromEmail;
  std::vector<std::string> To;
  std::optional<std::string> Date;
  std::string InternalDate;
  std::string Body;
  std::string Preview;
  std::string FolderName;
  bool IsSeen = false;
  bool IsFlagged = false;
  bool IsAnswered = false;
  bool IsDraft = false;
  bool HasAttachments = false;
  std::optional<std::vector<AttachmentInfo>> Attachments;
  std::string InReplyTo;
  std::vector<std::string> References;
  std::vector<std::string> Cc;
  std::string ListUnsubscribe;
  std::string ListUnsubscribePost;
  std::string Precedence;
};

struct SyncRange {
  std::string FolderName;
  int64_t MessagesFetched = 0;
  std::optional<uint32_t> HighestUID;
  std::optional<uint32_t> LowestUID;
  uint32_t HighestSeq = 0;
  uint32_t LowestSeq = 0;
};

// Flags, envelope and attachments of a fetched message; preview and list
// headers are filled by the caller.
FetchedMessage buildFetchedMessage(const FetchItem& item);

struct BulkHeaders {
  std::vector<std::string> References;
  std::string ListUnsubscribe;
  std::string ListUnsubscribePost;
  std::string Precedence;
};
// The list-management headers and References of a HEADER.FIELDS section.
BulkHeaders extractBulkHeaders(std::string_view section);

}  // namespace kestiva::imap
