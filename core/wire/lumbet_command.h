// The two records of the phone's command queue: the command a phone sealed
// for whatever answers it (a desktop holding the lease, or the hub), and
// the answer sealed back. Both sides read and write the same JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

struct LumbetAttachmentRef {
  std::string UploadID, SourceEmailID, PartNum, Filename, ContentID;
  bool Inline = false;
};

// Every key optional: missing or null reads as empty, zero or false;
// unknown keys are ignored.
struct LumbetCommand {
  std::string Type;
  int64_t GroupID = 0;
  std::string Question, EmailID, FocusEmailID;
  std::vector<std::string> To, Cc;
  std::string Subject, Body;
  int64_t AccountID = 0;
  std::string Action, TabID;
  int64_t Offset = 0, Limit = 0;
  bool UnreadFirst = false;
  std::string BundleSender, BundleSubject, Mailbox, Query;
  bool Deep = false;
  std::vector<LumbetAttachmentRef> Attachments;
  std::string MessageID, TimeZone, Day;
};
// Fails (with the parser's text) on text that is not a JSON object or on a
// key of the wrong type.
Result<LumbetCommand> ParseLumbetCommand(std::string_view text);

// "ok" is always written; every other key only when not empty, zero or
// false.
struct LumbetResult {
  bool OK = false;
  std::string Error, Answer, Model, Status, Body, HTML, From, Subject;
  int64_t Date = 0;
};
void to_json(OrderedJson& j, const LumbetResult& v);
// A failed command, its error said as the phone's user reads it: the sync
// server's bare statuses ("sync server returned 401") become what they
// mean; any other text passes as it is.
LumbetResult LumbetFailure(std::string text);
std::string LumbetErrorWords(std::string text);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetResult)
