// The attachment store: one `attachments` row per attachment part, mirrored
// from the per-message JSON list in `emails.attachment_metadata`, for the
// questions asked across messages (the browser, background downloads,
// thumbnails, the clean-up of cached files of quarantined mail).
//
// Cached files: a row's `local_path` and `preview_path` are set only by this
// machine's own resolver and thumbnail maker, never from metadata that came
// from elsewhere, and the store deletes or hands out a path only when its
// real location lies inside the attachment cache directory of the handle.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct AttachmentRow {
  int64_t ID = 0;
  std::string EmailID;
  int64_t AccountID = 0;
  std::string PartNum;
  std::string Filename;
  std::string MimeType;
  int64_t SizeBytes = 0;
  std::optional<std::string> ContentID;
  std::optional<std::string> Encoding;
  std::optional<std::string> LocalPath;
  std::optional<std::string> FetchedAt;  // RFC 3339, UTC
  std::optional<std::string> PreviewPath;
  std::optional<std::string> ExtractedText;
  std::string CreatedAt;  // RFC 3339, UTC
};

struct AttachmentBrowserRow {
  AttachmentRow Row;
  std::string SenderName;
  std::string SenderEmail;
  std::string Subject;
  std::string Timestamp;
};

struct AttachmentListFilter {
  std::vector<int64_t> AccountIDs;
  std::string MimeTypePrefix;
  std::string Category;
  std::string SenderEmail;
  std::string FilenameQuery;
  std::string DateFrom;
  std::string DateTo;
  std::string Sort;
  int Limit = 0;
  int Offset = 0;
  bool IncludeDecorativeImages = false;
};

// ---- The cache directory.

// Sets the directory whose files the store may delete and hand out; until
// it is set, the directory of the database file serves.
void SetAttachmentCacheDir(Database& db, const std::string& dir);
// The real path of `path` when it lies inside the cache directory; nullopt
// otherwise (outside it, missing, or a link leading out of it).
std::optional<std::string> AttachmentPathInCache(Database& db, const std::string& path);

// ---- Rows.

// Insert, or on the same (email, part) update name, type, size, content id
// and encoding only; the id of the row that holds the part.
Result<int64_t> UpsertAttachment(Database& db, const AttachmentRow& a);
// The same inside a write transaction the caller holds.
Result<int64_t> UpsertAttachmentTx(Tx& tx, const AttachmentRow& a);
// One row per file of the JSON list, in order (an inline calendar body is
// no file: it has no row); undecodable JSON upserts nothing. A local path
// in the JSON is ignored: it names a file on the machine that wrote the
// list.
Result<int> MirrorAttachmentMetadata(Database& db, const std::string& email_id, int64_t account_id,
                                     const std::string& metadata_json);
// Provider id → message id of live messages of the account whose
// attachment flag is unset.
Result<std::map<std::string, std::string>> EmailsNeedingAttachmentIndex(Database& db, int64_t account_id,
                                                                       const std::vector<std::string>& provider_ids);
Result<std::map<std::string, std::string>> EmailsWithInlineRefsNeedingIndex(Database& db, int64_t account_id,
                                                                           int limit);
Error MarkAttachmentIndexEmpty(Database& db, const std::string& email_id);
Result<std::vector<std::string>> SiblingEmailIDsWithoutAttachmentIndex(Database& db, const std::string& email_id);
// Stores a message's list and its number of files; a list with files sets
// the attachment flag, one without leaves the flag as it was.
Error SetEmailAttachmentIndex(Database& db, const std::string& email_id, const std::string& metadata_json,
                              int count);
// Records the cached file of a part; with size_bytes >= 0 (the file's
// size, which is exact where the listed size was worked out) that too.
Error SetAttachmentLocalPath(Database& db, const std::string& email_id, const std::string& part_num,
                             const std::string& local_path, int64_t size_bytes = -1);
Error SetAttachmentPreviewPath(Database& db, int64_t attachment_id, const std::string& preview_path);
// Paths outside the cache directory come back absent.
Result<AttachmentRow> GetAttachmentByID(Database& db, int64_t attachment_id);
Result<std::vector<AttachmentBrowserRow>> ListAttachmentsForBrowser(Database& db, const AttachmentListFilter& f);
Result<std::vector<AttachmentRow>> ListAttachmentsToPrefetch(Database& db, const std::vector<int64_t>& account_ids,
                                                             int limit);
Result<std::vector<AttachmentRow>> ListAttachmentsNeedingPreview(Database& db,
                                                                 const std::vector<int64_t>& account_ids, int limit);

// ---- Start-up.

// Rows for messages whose JSON lists attachments but that have none; the
// number of messages handled.
Result<int> BackfillAttachmentsFromMetadata(Database& db);
// Removes cached files of messages in quarantine folders and clears their
// paths; the number of files removed (also with a clear-paths error).
struct PurgeResult {
  int removed = 0;
  Error err;
};
PurgeResult PurgeExcludedFolderAttachmentCache(Database& db);

}  // namespace kestiva::db
