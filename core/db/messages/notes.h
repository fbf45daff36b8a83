// The user's own additions to mail, kept apart from message rows so that
// re-syncing never touches them: a private note per message, a display
// title per conversation, and clips (saved text with enough of its source
// copied in to outlive the message). Also the List-Unsubscribe headers of a
// message. "No row" is never an error here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct Clip {
  std::string ID;
  int64_t GroupID = 0;
  int64_t AccountID = 0;
  std::string SourceEmailID;
  std::string SourceSubject;
  std::string SourceSender;
  std::string Text;
  std::string CreatedAt;  // "YYYY-MM-DD HH:MM:SS" UTC
};

struct EmailNoteRow {
  std::string EmailID;
  std::string Note;
};

struct ThreadTitleRow {
  std::string ThreadID;
  std::string Title;
};

struct ListUnsubscribe {
  std::string header;
  std::string post;
};

// A blank note removes it; others are stored as given.
Error SetEmailNote(Database& db, const std::string& email_id, const std::string& note);
// The same inside the caller's transaction.
Error SetEmailNoteTx(Tx& tx, const std::string& email_id, const std::string& note);
Result<std::string> GetEmailNote(Database& db, const std::string& email_id);
// Notes of the group's messages that are not marked deleted.
Result<std::vector<EmailNoteRow>> ListEmailNotesByGroup(Database& db, int64_t group_id);
Result<ListUnsubscribe> GetListUnsubscribe(Database& db, const std::string& email_id);

// A blank title removes it.
Error SetThreadTitle(Database& db, const std::string& thread_id, const std::string& title);
Result<std::string> GetThreadTitle(Database& db, const std::string& thread_id);
// Titles of threads with at least one live message in the group.
Result<std::vector<ThreadTitleRow>> ListThreadTitlesByGroup(Database& db, int64_t group_id);

// created_at is always the database's now; an existing id fails.
Error InsertClip(Database& db, const Clip& c);
// created_at is the record's when set, else now; replaces every column.
Error UpsertClip(Database& db, const Clip& c);
Result<std::optional<Clip>> GetClipByID(Database& db, const std::string& id);
// Newest first, ties by id descending.
Result<std::vector<Clip>> ListClipsForGroup(Database& db, int64_t group_id);
Error DeleteClip(Database& db, const std::string& id);
Result<int64_t> CountClipsForGroup(Database& db, int64_t group_id);

}  // namespace kestiva::db
