// The composer's drafts: one row per open composer, saved on every
// autosave, optionally carrying the time of a scheduled send. The row keeps
// a stable Message-ID from its first save, so the server copy and every
// attempt of a scheduled send are one message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct Draft {
  std::string ID;
  int64_t AccountID = 0;
  int64_t GroupID = 0;
  std::string Mode;  // "compose", "reply", "reply-all", "forward"
  std::string ParentEmailID;
  std::string ToAddrs, CcAddrs, BccAddrs;  // JSON arrays of recipient texts
  std::string Subject;
  std::string Body;
  std::string BodyHtml;
  std::string MessageID;
  std::string Attachments;  // JSON array of {"name", "size", "path"}
  std::string SendAt;       // "" when not scheduled
  std::string UpdatedAt;
};

// Inserts or overwrites the draft; a stored Message-ID and send time are
// kept when the new ones are empty (autosaves neither clear the stable id
// nor unschedule).
Error UpsertDraft(Database& db, const Draft& d);
// Inside the caller's transaction: adds the draft under its id, or under
// `fallback_id` when that id is taken (a draft the user started since keeps
// its place). The id it was added under.
Result<std::string> InsertDraftTx(Tx& tx, const Draft& d, const std::string& fallback_id);
// Sets (or, when empty, clears) the send time; an unknown id is no error.
Error ScheduleDraftSend(Database& db, const std::string& id, const std::string& send_at);
Result<std::optional<Draft>> GetDraft(Database& db, const std::string& id);
// Newest change first.
Result<std::vector<Draft>> ListDrafts(Database& db);
Result<std::vector<Draft>> ListDraftsForGroup(Database& db, int64_t group_id);

}  // namespace kestiva::db
