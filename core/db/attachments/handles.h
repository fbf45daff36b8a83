// The handle index: typed references that messages make to rows of other
// systems (an issue key, a pull request, an e-signature envelope), stored
// per message with a record of which scanner version read each message, so
// that the sweep is resumable and a message that references nothing is told
// apart from one never read. Also the reads of canonical bodies that the
// sweep and the AI features share.
//
// Handles carry no foreign key to their message: the sweep runs over an
// archive that prunes, and a handle outliving its message is harmless.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct EmailHandle {
  std::string EmailID;
  std::string Kind;
  std::string Value;
  std::string URL;
  bool operator==(const EmailHandle&) const = default;
};

struct HandleRef {
  std::string Kind;
  std::string Value;
  int64_t Count = 0;
  bool operator==(const HandleRef&) const = default;
};

struct HandleWithCount {
  std::string Kind;
  std::string Value;
  std::string URL;
  int64_t Count = 0;
  bool operator==(const HandleWithCount&) const = default;
};

struct HandleMessage {
  std::string ID;
  std::string Subject;
  std::string SenderName;
  std::string Timestamp;
};

// Replaces the message's whole handle set and records the scan; an empty
// list records "scanned, references nothing". A blank id does nothing.
Error PutEmailHandles(Database& db, const std::string& email_id, int scanner_version,
                      const std::vector<EmailHandle>& handles);
Result<std::vector<EmailHandle>> EmailHandles(Database& db, const std::string& email_id);
// Each with the number of live messages holding the same reference.
Result<std::vector<HandleWithCount>> EmailHandlesWithCounts(Database& db, const std::string& email_id);
// Newest first, deleted messages included; limit 1..500, else 100.
Result<std::vector<std::string>> EmailsForHandle(Database& db, const std::string& kind, const std::string& value,
                                                 int limit);
// Live messages only, newest first; limit 1..200, else 50.
Result<std::vector<HandleMessage>> MessagesForHandle(Database& db, const std::string& kind, const std::string& value,
                                                     int limit);
// The group's most referenced things; limit 1..200, else 50.
Result<std::vector<HandleRef>> TopHandleRefs(Database& db, int64_t group_id, int limit);
// Canonical bodies of messages never scanned by this scanner version;
// limit 1..2000, else 200.
Result<std::map<std::string, std::string>> UnscannedEmailsWithBodies(Database& db, int scanner_version, int limit);
// 0 when never scanned.
Result<int64_t> EmailHandleScanVersion(Database& db, const std::string& email_id);

// Bodies with HTML but no derived text yet: id → (plain, HTML); limit
// 1..2000, else 200.
Result<std::map<std::string, std::pair<std::string, std::string>>> BodiesNeedingMarkdown(Database& db, int limit);
// A missing body row is no error.
Error SetCanonicalBody(Database& db, const std::string& email_id, const std::string& text);
// Of the ids that exist, those with an empty canonical body, newest first.
Result<std::vector<std::string>> EmailsMissingBodies(Database& db, const std::vector<std::string>& ids);
// One id per message of the conversation (the preferred copy), newest first.
Result<std::vector<std::string>> EmailIDsInThread(Database& db, const std::string& thread_id);
// Live messages of the group, optionally of one sender and within a window
// of days; limit 1..5000, else 500.
Result<std::vector<std::string>> EmailIDsForExport(Database& db, int64_t group_id, const std::string& sender,
                                                   int window_days, int limit);

}  // namespace kestiva::db
