// The attachment store. See attachments.h.
#include "core/db/attachments/attachments.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/attachments/attachments_tx.h"
#include "core/db/attachments/internal.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/scan_util.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

using namespace scan;

// Mirrors the JSON attachment lists of emails rows into one attachments row per file, and answers
// the browser, download and thumbnail queries from those rows. Metadata passes through DecodeList,
// which drops foreign paths, then RowFromInfo and the upsert, which leaves the paths of a known
// part alone. The prefetch and preview lists act as work queues: a row leaves the first once
// SetAttachmentLocalPath has run and the second once SetAttachmentPreviewPath has.
// AttachmentPathInCache decides which files may be deleted and which paths GetAttachmentByID
// returns, using the directory stored on the Database handle.
constexpr const char* kRowColumns =
    "a.id, a.email_id, a.account_id, a.part_num, a.filename, a.mime_type, a.size_bytes, a.content_id, a.encoding, "
    "a.local_path, a.fetched_at, a.preview_path, a.extracted_text, a.created_at";
// Must equal the number of columns in kRowColumns: the browser query appends four columns of its
// own and reads them at indexes 14 to 17.
constexpr int kRowColumnCount = 14;

// NULL, blank text and the JSON word null all mean that no list was ever stored, while '[]' means
// the message was looked at and had nothing. The column has no alias, so this fits statements on
// emails alone.
constexpr const char* kUnindexed = "COALESCE(TRIM(attachment_metadata), '') IN ('', 'null')";

// Names that mark an image as page decoration rather than a document.
constexpr const char* kDecorativeGlobs[] = {
    "image[0-9]*.*", "logo[._ -]*",   "icon[._ -]*",  "banner[._ -]*", "header[._ -]*",
    "footer[._ -]*", "signature[._ -]*", "pixel[._ -]*", "spacer[._ -]*", "divider[._ -]*",
    "social[._ -]*", "tracking[._ -]*",  "avatar[._ -]*", "badge[._ -]*",
};

// Gives RFC 3339 text for a column that parses as a time. A value that is present but does not
// parse is passed on as its raw text, so only a NULL column becomes nullopt.
template <class R>
std::optional<std::string> TimeText(const R& r, int i) {
  auto t = r.Time(i);
  if (!t) return r.IsNull(i) ? std::nullopt : std::optional<std::string>(r.Text(i));
  return FormatRFC3339(*t, /*nanos=*/true);
}

// Reads by position, so the indexes follow the order of kRowColumns; a column added in the middle
// there shifts each later index here. It is a template because it serves both the single Row and
// the Rows cursor.
template <class R>
AttachmentRow scanRow(const R& r) {
  AttachmentRow a;
  a.ID = r.Int64(0);
  a.EmailID = r.Text(1);
  a.AccountID = r.Int64(2);
  a.PartNum = r.Text(3);
  a.Filename = r.Text(4);
  a.MimeType = r.Text(5);
  a.SizeBytes = r.Int64(6);
  a.ContentID = OptText(r, 7);
  a.Encoding = OptText(r, 8);
  a.LocalPath = OptText(r, 9);
  a.FetchedAt = TimeText(r, 10);
  a.PreviewPath = OptText(r, 11);
  a.ExtractedText = OptText(r, 12);
  a.CreatedAt = TimeText(r, 13).value_or("");
  return a;
}

// Takes the still unchecked query result, so callers can pass db.Query(...) straight in. Only a
// failed query gets the wrap text; an error met while stepping through the rows is returned as it
// is, and the rows read so far are dropped.
template <class T, class F>
Result<std::vector<T>> ReadAll(Result<Rows> rows, const char* wrap, F scan_row, size_t reserve) {
  if (!rows) return Fail(Wrap(wrap, rows.error()));
  std::vector<T> out;
  out.reserve(reserve);
  while (rows->Next()) out.push_back(scan_row(*rows));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Lets an absent content id or encoding be stored as NULL instead of as an empty string.
std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A LIKE pattern that matches `s` literally (with ESCAPE '\').
std::string LikeLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The escape character itself needs escaping too, or a backslash in the input would swallow
    // the character after it. For example, 50%_a becomes 50\%\_a.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Binds the whole id list as one JSON argument, so the SQL has a single placeholder however many
// accounts there are. The argument is pushed here, so the returned text must be appended before
// any later placeholder. An empty list would match no row, which is why callers leave the filter
// out when they want all accounts.
std::string AccountFilter(const std::vector<int64_t>& ids, Args* args) {
  args->push_back(JSONList(ids));
  return "a.account_id IN (SELECT value FROM json_each(?))";
}

// Parses a metadata list; nullopt when the text is not a JSON list (null
// counts as an empty list). Local paths are dropped: they describe the
// machine that wrote the list, not this one.
std::optional<std::vector<AttachmentInfo>> DecodeList(const std::string& text) {
  // The kind is checked first so that callers can tell unreadable text, which gives nullopt, from
  // a list that is really empty.
  auto kind = JSONKindOf(text);
  if (kind != JsonKind::kList && kind != JsonKind::kNull) return std::nullopt;
  auto list = DecodeAttachmentMetadata(text);
  for (auto& a : list) a.LocalPath.clear();
  return list;
}

// Leaves the id, paths, times and extracted text unset: metadata knows nothing of them, and the
// upsert does not overwrite them on an existing row.
AttachmentRow RowFromInfo(const std::string& email_id, int64_t account_id, const AttachmentInfo& info) {
  AttachmentRow a;
  a.EmailID = email_id;
  a.AccountID = account_id;
  a.PartNum = info.PartNum;
  a.Filename = info.Filename;
  a.MimeType = info.MimeType;
  a.SizeBytes = info.Size;
  a.ContentID = NonEmpty(info.ContentID);
  a.Encoding = NonEmpty(info.Encoding);
  return a;
}

// Drops cached paths that do not lead into the cache directory.
void KeepCachedPathsOnly(Database& db, AttachmentRow& a) {
  // An absent or empty path stays as it is; any other is replaced by its resolved real path, or by
  // nullopt when it fails the check. Only the row in memory changes, not the table.
  for (auto* p : {&a.LocalPath, &a.PreviewPath}) {
    if (!*p || p->value().empty()) continue;
    *p = AttachmentPathInCache(db, **p);
  }
}

}  // namespace

// Builds a condition on the folder of the emails row known by the given alias. A folder counts by
// its type or, whatever its type, by a remote name equal to blocked in any case. The lists negate
// it and the purge uses it as it stands, so a change here moves both together. The alias is pasted
// into the SQL, so pass a fixed name.
std::string quarantineCondition(const std::string& alias) {
  return alias +
         ".folder_id IN (SELECT id FROM folders WHERE folder_type IN ('spam', 'junk', 'trash', 'blocked') "
         "OR lower(remote_name) = 'blocked')";
}

// Stores a fresh string object instead of changing the old one, so a call that has already loaded
// the pointer keeps a consistent directory to its end. An empty directory has the same effect as
// none being set.
void SetAttachmentCacheDir(Database& db, const std::string& dir) {
  db.attachmentCacheDir.store(std::make_shared<const std::string>(dir));
}

std::optional<std::string> AttachmentPathInCache(Database& db, const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Until the owner names the cache, the database's own directory bounds it.
  auto dir = db.attachmentCacheDir.load();
  std::filesystem::path base = dir && !dir->empty() ? std::filesystem::path(*dir)
                                                    : std::filesystem::path(db.path()).parent_path();
  if (base.empty()) return std::nullopt;
  std::error_code ec;
  // Both sides are resolved to real paths before they are compared, so links and dot-dot parts
  // cannot hide where a file lies. canonical also fails on a path that does not exist, which gives
  // nullopt.
  auto root = std::filesystem::canonical(base, ec);
  if (ec) return std::nullopt;
  auto real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  auto rel = real.lexically_relative(root);
  // The comparison goes by path component, not by text prefix. With root /c/att, the file
  // /c/att/7/a.pdf gives 7/a.pdf and passes, while /c/attic/a.pdf gives ../attic/a.pdf and is
  // refused. The root itself gives a single dot and is refused as well.
  if (rel.empty() || *rel.begin() == ".." || rel == ".") return std::nullopt;
  return real.string();
}

namespace {

// Through the handle or through a transaction the caller holds.
template <class Q>
Result<int64_t> upsertAttachmentOn(Q& q, const AttachmentRow& a) {
  // On a conflict the local path, fetch time, preview path and extracted text of the existing row
  // are kept, so mirroring a list again does not lose a file already downloaded. Those four values
  // count only when the row is new.
  auto r = q.Exec(
      "INSERT INTO attachments (email_id, account_id, part_num, filename, mime_type, size_bytes, content_id, "
      "encoding, local_path, fetched_at, preview_path, extracted_text) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(email_id, part_num) DO UPDATE SET filename = excluded.filename, mime_type = excluded.mime_type, "
      "size_bytes = excluded.size_bytes, content_id = excluded.content_id, encoding = excluded.encoding",
      {a.EmailID, a.AccountID, a.PartNum, a.Filename, a.MimeType, a.SizeBytes, a.ContentID, a.Encoding, a.LocalPath,
       a.FetchedAt, a.PreviewPath, a.ExtractedText});
  if (!r) return Fail(Wrap("upsert attachment", r.error()));
  // The id is looked up by its key because the last insert id does not name the row when the
  // statement took the update branch.
  Row id = q.QueryRow("SELECT id FROM attachments WHERE email_id = ? AND part_num = ?", {a.EmailID, a.PartNum});
  if (!id.ok()) return Fail(Wrap("lookup upserted attachment", id.Err()));
  return id.Int64(0);
}

template <class Q>
Result<int> mirrorAttachmentMetadataOn(Q& q, const std::string& email_id, int64_t account_id,
                                       const std::string& metadata_json) {
  // Without a message id or any metadata there is nothing to mirror, which counts as success with
  // 0 rows, just as an undecodable list does.
  if (email_id.empty() || TrimSpace(metadata_json).empty()) return 0;
  auto list = DecodeList(metadata_json);
  if (!list) return 0;
  int n = 0;
  for (const auto& info : *list) {
    if (!mailheader::IsFileAttachment(info)) continue;
    // Called with a transaction, the rows already written share the fate of that transaction;
    // called with the handle, each upsert is a statement of its own.
    auto r = upsertAttachmentOn(q, RowFromInfo(email_id, account_id, info));
    if (!r) return Fail(r.error());  // the rows before it stay
    ++n;
  }
  return n;
}

}  // namespace

Result<int64_t> UpsertAttachment(Database& db, const AttachmentRow& a) { return upsertAttachmentOn(db, a); }

Result<int64_t> UpsertAttachmentTx(Tx& tx, const AttachmentRow& a) { return upsertAttachmentOn(tx, a); }

Result<int> MirrorAttachmentMetadata(Database& db, const std::string& email_id, int64_t account_id,
                                     const std::string& metadata_json) {
  return mirrorAttachmentMetadataOn(db, email_id, account_id, metadata_json);
}

Result<int> MirrorAttachmentMetadataTx(Tx& tx, const std::string& email_id, int64_t account_id,
                                       const std::string& metadata_json) {
  return mirrorAttachmentMetadataOn(tx, email_id, account_id, metadata_json);
}

// Asks in chunks so that no single query carries an unbounded list: 900 ids make three queries of
// 400, 400 and 100. An empty list runs no query and gives an empty map. A NULL attachment flag
// counts as unset.
Result<std::map<std::string, std::string>> EmailsNeedingAttachmentIndex(Database& db, int64_t account_id,
                                                                       const std::vector<std::string>& provider_ids) {
  std::map<std::string, std::string> out;
  constexpr size_t kChunk = 400;
  for (size_t at = 0; at < provider_ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, provider_ids.size() - at);
    std::vector<std::string> chunk(provider_ids.begin() + at, provider_ids.begin() + at + n);
    auto rows = db.Query(
        "SELECT provider_message_id, id FROM emails WHERE account_id = ? AND COALESCE(is_deleted, 0) = 0 AND "
        "COALESCE(has_attachment, 0) = 0 AND provider_message_id IN (SELECT value FROM json_each(?))",
        {account_id, JSONList(chunk)});
    if (!rows) return Fail(Wrap("emails needing attachment index", rows.error()));
    while (rows->Next()) out[rows->Text(0)] = rows->Text(1);
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

// Finds messages whose HTML body mentions a cid: reference although no attachment list was ever
// stored for them. A message leaves this result once its metadata is set, even to '[]', so
// MarkAttachmentIndexEmpty keeps it from being picked again.
Result<std::map<std::string, std::string>> EmailsWithInlineRefsNeedingIndex(Database& db, int64_t account_id,
                                                                           int limit) {
  if (limit <= 0) limit = 60;
  auto rows = db.Query(std::string("SELECT e.provider_message_id, e.id FROM emails e JOIN email_bodies b ON "
                                   "b.email_id = e.id WHERE e.account_id = ? AND COALESCE(e.is_deleted, 0) = 0 AND "
                                   "e.uid > 0 AND COALESCE(e.provider_message_id, '') <> '' AND "
                                   "COALESCE(TRIM(e.attachment_metadata), '') IN ('', 'null') AND "
                                   "b.content_html LIKE '%cid:%' ORDER BY e.timestamp DESC LIMIT ?"),
                       {account_id, limit});
  if (!rows) return Fail(Wrap("emails with inline refs needing index", rows.error()));
  std::map<std::string, std::string> out;
  while (rows->Next()) out.emplace(rows->Text(0), rows->Text(1));  // the newest stands
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The extra condition makes this a no-op on a message that already has a list, so a list stored in
// the meantime is not wiped.
Error MarkAttachmentIndexEmpty(Database& db, const std::string& email_id) {
  return ExecError(db.Exec(std::string("UPDATE emails SET attachment_metadata = '[]' WHERE id = ? AND ") + kUnindexed,
                           {email_id}));
}

// Siblings are other live rows of the same account with the same provider id. The test for an
// empty provider id matters: without it, all messages lacking one would count as siblings of each
// other. Unlike kUnindexed, this also accepts '[]', so a sibling marked empty can still be given a
// list.
Result<std::vector<std::string>> SiblingEmailIDsWithoutAttachmentIndex(Database& db, const std::string& email_id) {
  auto rows = db.Query(
      "SELECT s.id FROM emails e JOIN emails s ON s.account_id = e.account_id AND "
      "s.provider_message_id = e.provider_message_id AND s.id <> e.id WHERE e.id = ? AND "
      "COALESCE(e.provider_message_id, '') <> '' AND COALESCE(s.is_deleted, 0) = 0 AND "
      "COALESCE(TRIM(s.attachment_metadata), '') IN ('', 'null', '[]')",
      {email_id});
  return ReadAll<std::string>(std::move(rows), "sibling emails without attachment index",
                              [](const Rows& r) { return r.Text(0); }, 4);
}

Error SetEmailAttachmentIndex(Database& db, const std::string& email_id, const std::string& metadata_json,
                              int count) {
  // The count is bound twice, once for the flag and once for attachment_count. With a count of 0
  // the stored count and list are still replaced; only the flag keeps its value.
  return ExecError(
      db.Exec("UPDATE emails SET has_attachment = CASE WHEN ? > 0 THEN 1 ELSE has_attachment END, "
              "attachment_count = ?, attachment_metadata = ? WHERE id = ?",
              {count, count, metadata_json, email_id}));
}

Error SetAttachmentLocalPath(Database& db, const std::string& email_id, const std::string& part_num,
                             const std::string& local_path, int64_t size_bytes) {
  // The size is bound twice, for the test and for the value: 0 is stored as a real size, while the
  // default of -1 keeps the listed one. This only updates, so the part must have been mirrored
  // before.
  return ExecError(db.Exec(
      "UPDATE attachments SET local_path = ?, fetched_at = CURRENT_TIMESTAMP, "
      "size_bytes = CASE WHEN ? >= 0 THEN ? ELSE size_bytes END WHERE email_id = ? AND part_num = ?",
      {local_path, size_bytes, size_bytes, email_id, part_num}));
}

Error SetAttachmentPreviewPath(Database& db, int64_t attachment_id, const std::string& preview_path) {
  return ExecError(db.Exec("UPDATE attachments SET preview_path = ? WHERE id = ?", {preview_path, attachment_id}));
}

Result<AttachmentRow> GetAttachmentByID(Database& db, int64_t attachment_id) {
  Row r = db.QueryRow(std::string("SELECT ") + kRowColumns + " FROM attachments a WHERE a.id = ?", {attachment_id});
  if (!r.ok()) return Fail(r.Err());
  AttachmentRow a = scanRow(r);
  KeepCachedPathsOnly(db, a);
  return a;
}

// Each filter adds its SQL text and its arguments together, and the placeholders are matched
// purely by position. A new filter must push its arguments in the same order in which its text
// joins the condition, and before the limit and offset.
Result<std::vector<AttachmentBrowserRow>> ListAttachmentsForBrowser(Database& db, const AttachmentListFilter& f) {
  Args args;
  std::string where = "e.is_deleted = 0 AND NOT " + quarantineCondition("e");
  if (!f.AccountIDs.empty()) where += " AND " + AccountFilter(f.AccountIDs, &args);
  if (!f.MimeTypePrefix.empty()) {
    where += " AND a.mime_type LIKE ? ESCAPE '\\'";
    args.push_back(LikeLiteral(f.MimeTypePrefix) + "%");
  }
  if (f.Category == "csv") {
    where +=
        " AND (lower(a.mime_type) IN ('text/csv', 'application/csv', 'text/comma-separated-values', 'text/x-csv', "
        "'application/x-csv') OR lower(a.mime_type) LIKE 'text/csv;%' OR lower(a.filename) LIKE '%.csv')";
  }
  // The address is bound twice, once for each comparison. The unary plus keeps SQLite from
  // choosing an index for the exact comparison, leaving the case-folded one to drive the lookup.
  if (!f.SenderEmail.empty()) {
    // Exactly that address; the case-folded comparison lets the sender's
    // messages be found through the case-folded address index.
    where += " AND lower(e.sender_email) = lower(?) AND +e.sender_email = ?";
    args.push_back(f.SenderEmail);
    args.push_back(f.SenderEmail);
  }
  if (!f.FilenameQuery.empty()) {
    where += " AND a.filename LIKE ? ESCAPE '\\'";
    args.push_back("%" + LikeLiteral(f.FilenameQuery) + "%");
  }
  // Both date bounds are inclusive and are bound as given, without being parsed.
  if (!f.DateFrom.empty()) {
    where += " AND e.timestamp >= ?";
    args.push_back(f.DateFrom);
  }
  if (!f.DateTo.empty()) {
    where += " AND e.timestamp <= ?";
    args.push_back(f.DateTo);
  }
  // Two groups are hidden. Images go if they are under 256000 bytes, have a content id, lack a
  // real name or match a decorative pattern, so image001.png goes at any size. Types other than
  // PDF, Office and zip go if they are at most 5120 bytes, or at most 256000 bytes and unnamed: a
  // 4000-byte notes.txt is hidden, a PDF of that size is not.
  if (!f.IncludeDecorativeImages) {
    std::string globs;
    for (const char* g : kDecorativeGlobs) {
      // GLOB is case-sensitive in SQLite, hence the lowered file name. The patterns are pushed
      // here in the order in which their placeholders appear in the text added below.
      globs += " OR lower(a.filename) GLOB ?";
      args.push_back(g);
    }
    where +=
        " AND NOT ((a.mime_type LIKE 'image/%' AND (a.size_bytes < 256000 OR COALESCE(a.content_id, '') <> '' OR "
        "a.filename = '' OR lower(trim(a.filename)) = 'noname'" +
        globs +
        ")) OR (a.mime_type NOT LIKE 'application/pdf%' AND a.mime_type NOT LIKE 'application/vnd.openxmlformats%' "
        "AND a.mime_type NOT LIKE 'application/vnd.ms-%' AND a.mime_type NOT LIKE 'application/msword%' AND "
        "a.mime_type NOT LIKE 'application/zip%' AND (a.size_bytes <= 5120 OR (a.size_bytes <= 256000 AND "
        "(a.filename = '' OR lower(trim(a.filename)) IN ('noname', 'untitled') OR "
        "lower(a.filename) GLOB 'untitled.*')))))";
  }
  // A sort order cannot be bound as an argument, so the request picks one of these fixed texts; an
  // unknown or empty value sorts newest first.
  const char* order = f.Sort == "date_asc"    ? "e.timestamp ASC"
                      : f.Sort == "name_asc"  ? "a.filename COLLATE NOCASE ASC"
                      : f.Sort == "size_asc"  ? "a.size_bytes ASC"
                      : f.Sort == "size_desc" ? "a.size_bytes DESC"
                                              : "e.timestamp DESC";
  // A limit out of range falls back to 100 and is not cut to the maximum: 500 stays 500, but 501
  // and 0 both give 100.
  args.push_back(f.Limit >= 1 && f.Limit <= 500 ? f.Limit : 100);
  args.push_back(f.Offset < 0 ? 0 : f.Offset);
  auto rows = db.Query(std::string("SELECT ") + kRowColumns +
                           ", COALESCE(e.sender_name, ''), e.sender_email, e.subject, e.timestamp FROM attachments a "
                           "JOIN emails e ON e.id = a.email_id WHERE " +
                           where + " ORDER BY " + order + " LIMIT ? OFFSET ?",
                       args);
  if (!rows) return Fail(Wrap("list attachments for browser", rows.error()));
  std::vector<AttachmentBrowserRow> out;
  out.reserve(64);
  while (rows->Next()) {
    AttachmentBrowserRow b;
    b.Row = scanRow(*rows);
    b.SenderName = rows->Text(kRowColumnCount);
    b.SenderEmail = rows->Text(kRowColumnCount + 1);
    b.Subject = rows->Text(kRowColumnCount + 2);
    b.Timestamp = rows->Text(kRowColumnCount + 3);
    out.push_back(std::move(b));
  }
  if (Error err = rows->Err()) return Fail(Wrap("scan attachment browser row", err));
  return out;
}

// Picks parts not yet downloaded, newest mail first. Images qualify from 256000 bytes up to 10
// MiB, other types except video and audio up to 1 MiB, and parts with a content id are left out.
// So a 300000-byte photo is fetched, while a 200000-byte one is not.
Result<std::vector<AttachmentRow>> ListAttachmentsToPrefetch(Database& db, const std::vector<int64_t>& account_ids,
                                                             int limit) {
  // The limit also becomes the reserve size below, where a negative value cast to size_t would ask
  // for an enormous vector.
  if (limit < 1) limit = 50;
  Args args;
  std::string where = "a.local_path IS NULL AND NOT " + quarantineCondition("e");
  if (!account_ids.empty()) where += " AND " + AccountFilter(account_ids, &args);
  where +=
      " AND ((a.mime_type LIKE 'image/%' AND a.size_bytes <= 10485760) OR (a.size_bytes <= 1048576 AND "
      "a.mime_type NOT LIKE 'video/%' AND a.mime_type NOT LIKE 'audio/%'))"
      " AND NOT (a.mime_type LIKE 'image/%' AND a.size_bytes < 256000) AND COALESCE(a.content_id, '') = ''"
      " AND e.is_deleted = 0";
  args.push_back(limit);
  return ReadAll<AttachmentRow>(db.Query(std::string("SELECT ") + kRowColumns +
                                             " FROM attachments a JOIN emails e ON e.id = a.email_id WHERE " + where +
                                             " ORDER BY e.timestamp DESC LIMIT ?",
                                         args),
                                "list attachments to prefetch", scanRow<Rows>, static_cast<size_t>(limit));
}

// Needs a downloaded file first: only images and PDFs with a local path and no preview path
// qualify. The order is left to the database.
Result<std::vector<AttachmentRow>> ListAttachmentsNeedingPreview(Database& db,
                                                                 const std::vector<int64_t>& account_ids, int limit) {
  if (limit < 1) limit = 50;
  Args args;
  std::string where =
      "a.local_path IS NOT NULL AND a.preview_path IS NULL AND (a.mime_type LIKE 'image/%' OR a.mime_type = "
      "'application/pdf') AND NOT " +
      quarantineCondition("e");
  if (!account_ids.empty()) where += " AND " + AccountFilter(account_ids, &args);
  args.push_back(limit);
  return ReadAll<AttachmentRow>(db.Query(std::string("SELECT ") + kRowColumns +
                                             " FROM attachments a JOIN emails e ON e.id = a.email_id WHERE " + where +
                                             " LIMIT ?",
                                         args),
                                "list attachments needing preview", scanRow<Rows>, static_cast<size_t>(limit));
}

Result<int> BackfillAttachmentsFromMetadata(Database& db) {
  struct Candidate {
    std::string id;
    int64_t account = 0;
    std::string json;
  };
  auto rows = db.Query(
      "SELECT e.id, e.account_id, e.attachment_metadata FROM emails e WHERE e.attachment_metadata IS NOT NULL AND "
      "e.attachment_metadata <> '' AND e.attachment_count > 0 AND NOT EXISTS (SELECT 1 FROM attachments a WHERE "
      "a.email_id = e.id)");
  // All candidates are read into memory before the first upsert, so the query is not still walking
  // the attachments table while rows are added to it.
  auto candidates = ReadAll<Candidate>(std::move(rows), "query candidate emails for backfill",
                                       [](const Rows& r) { return Candidate{r.Text(0), r.Int64(1), r.Text(2)}; }, 16);
  if (!candidates) return Fail(candidates.error());
  int handled = 0;
  for (const auto& c : *candidates) {
    auto list = DecodeList(c.json);
    if (!list) continue;  // tried again at the next start
    for (const auto& info : *list) {
      if (!mailheader::IsFileAttachment(info)) continue;
      if (auto r = UpsertAttachment(db, RowFromInfo(c.id, c.account, info)); !r) {
        return Fail(Wrap("backfill upsert", r.error()));
      }
    }
    // Counts messages, not rows: a message whose list holds only parts that are no files is
    // counted too.
    ++handled;
  }
  return handled;
}

// Works in three steps: collect the paths, remove the files, clear the columns. A failure on a
// single file is logged and does not stop the others; only database errors reach the result.
PurgeResult PurgeExcludedFolderAttachmentCache(Database& db) {
  PurgeResult out;
  // Shared by the query and the final update, so both select rows by the same rule.
  const std::string scope = "FROM attachments a JOIN emails e ON e.id = a.email_id WHERE " + quarantineCondition("e") +
                            " AND (a.local_path IS NOT NULL OR a.preview_path IS NOT NULL)";
  std::vector<std::string> paths;
  {
    auto rows = db.Query("SELECT COALESCE(a.local_path, ''), COALESCE(a.preview_path, '') " + scope);
    if (!rows) {
      out.err = Wrap("purge excluded attachment cache: query", rows.error());
      return out;
    }
    while (rows->Next()) {
      for (int i : {0, 1}) {
        if (std::string p = rows->Text(i); !p.empty()) paths.push_back(std::move(p));
      }
    }
    if (Error err = rows->Err()) {
      out.err = Wrap("purge excluded attachment cache: scan", err);
      return out;
    }
  }
  for (const auto& p : paths) {
    std::error_code ec;
    // Looks at the link itself, not at its target, so a dangling link does not count as gone and
    // goes on to the cache check. Two rows naming one file are handled here too: the second finds
    // it gone and is not counted.
    if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) continue;  // already gone
    auto real = AttachmentPathInCache(db, p);
    if (!real) {
      Logf("purge excluded attachment cache: refusing %s: not inside the attachment cache", Quote(p).c_str());
      continue;
    }
    // remove returns false without an error when the file vanished after the check, so that case
    // is neither logged nor counted.
    if (!std::filesystem::remove(*real, ec)) {
      if (ec) Logf("purge excluded attachment cache: remove %s: %s", Quote(p).c_str(), ec.message().c_str());
      continue;
    }
    ++out.removed;
  }
  // The paths are cleared only after the files are removed. If the process stops in between, the
  // rows still name the files, and the next run can finish the work. An error here leaves the
  // removed count in place.
  auto cleared = db.Exec("UPDATE attachments SET local_path = NULL, preview_path = NULL WHERE id IN (SELECT a.id " +
                         scope + ")");
  if (!cleared) out.err = Wrap("purge excluded attachment cache: clear paths", cleared.error());
  return out;
}

}  // namespace kestiva::db
