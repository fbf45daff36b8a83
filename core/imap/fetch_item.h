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
#include "core/mailheader/records.h"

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
// The same, moving the section bytes out of `r` instead of copying them.
Result<FetchItem> ParseFetchItem(Response&& r);

// What a FETCH response carries, read without parsing it: its UID (0 when
// it has none) and whether one of its item names starts with `item`
// (case-insensitive: "ENVELOPE", "BODY[1.2]"). False for other responses.
bool PeekFetch(const Response& r, std::string_view item, uint32_t* uid);

// One fetched message: the headers, flags, preview and list headers that
// every provider reports (MessageSummary, where HasAttachments means a
// non-empty Attachments), and what only IMAP knows.
struct FetchedMessage : mailheader::MessageSummary {
  uint32_t UID = 0;
  std::optional<std::string> MessageID;  // without angle brackets; absent when empty
  std::optional<std::string> Date;       // RFC 3339 with the date's own offset; absent without a Date
  std::string InternalDate;              // RFC 3339 in UTC; empty when not fetched
  std::string Body;                      // not filled by the list fetches
  std::string FolderName;
  std::optional<std::vector<AttachmentInfo>> Attachments;  // absent when no body structure was fetched
};

struct SyncRange {
  std::string FolderName;
  int64_t MessagesFetched = 0;
  std::optional<uint32_t> HighestUID;
  std::optional<uint32_t> LowestUID;
  uint32_t HighestSeq = 0;
  uint32_t LowestSeq = 0;
};

}  // namespace kestiva::imap
