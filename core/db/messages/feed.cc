#include "core/db/messages/feed.h"

#include <algorithm>

#include "core/base/json_text.h"

namespace kestiva::db {

std::string JoinNoticeInSentSQL(std::string_view e, std::string_view a, std::string_view f) {
  const std::string mid = "ltrim(lower(" + std::string(e) + ".message_id), '<')";
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "[0-9a-f]";
  const std::string type = "COALESCE(" + std::string(f) + ".folder_type, '')";
  return "(" + mid + " GLOB 'ksj." + hex + "@?*' AND rtrim(substr(" + mid + ", 38), '>') = lower(trim(substr(" +
         std::string(a) + ".email, instr(" + std::string(a) + ".email, '@') + 1))) AND (" + type +
         " = 'sent' OR (" + type + " = '' AND instr(lower(COALESCE(" + std::string(f) +
         ".remote_name, '')), 'sent') > 0)))";
}

}  // namespace kestiva::db

// ---- Feed rows.

namespace kestiva::db {

namespace {

// Columns of a feed row; `b` is the body (LEFT JOIN), `pv` the privacy row.
const char* kRowColumns =
    "e.feed_seq, COALESCE(e.message_id, ''), COALESCE(f.remote_name, ''), COALESCE(f.folder_type, ''), e.uid, "
    "COALESCE(e.sender_name, ''), COALESCE(e.sender_email, ''), COALESCE(e.subject, ''), COALESCE(e.preview, ''), "
    "COALESCE(e.timestamp, ''), COALESCE(e.is_read, 0), COALESCE(e.is_important, 0), COALESCE(e.has_attachment, 0), "
    "COALESCE(e.to_addrs, ''), COALESCE(e.cc_addrs, ''), COALESCE(e.in_reply_to, ''), COALESCE(e.thread_id, ''), "
    "COALESCE(e.email_references, ''), COALESCE(e.split_inbox_id, ''), COALESCE(e.labels, ''), "
    "COALESCE(e.list_unsubscribe, ''), COALESCE(e.precedence, ''), COALESCE(e.attachment_metadata, ''), "
    "COALESCE(e.attachment_count, 0), "
    "EXISTS(SELECT 1 FROM email_first_contact_prompt fp WHERE fp.email_id = e.id), "
    "EXISTS(SELECT 1 FROM email_needs_sender_decision nd WHERE nd.email_id = e.id), "
    "COALESCE(b.content, ''), COALESCE(b.content_html, ''), COALESCE(b.body_seq, 0), b.email_id IS NOT NULL, "
    "COALESCE(e.is_deleted, 0), "
    "COALESCE((SELECT m.old_message_id FROM message_id_aliases m WHERE m.account_id = e.account_id "
    " AND m.new_message_id = e.message_id ORDER BY m.created_at DESC LIMIT 1), ''), "
    "pv.email_id IS NOT NULL, COALESCE(pv.trackers, 0), COALESCE(pv.services, ''), COALESCE(pv.images, 0), "
    "COALESCE(pv.version, 0)";

std::string RowsFrom() {
  return std::string(" FROM emails e JOIN accounts a ON a.id = e.account_id LEFT JOIN folders f ON f.id = e.folder_id"
                     " LEFT JOIN email_bodies b ON b.email_id = e.id LEFT JOIN email_privacy pv ON pv.email_id = e.id"
                     " WHERE e.account_id = ? AND e.uid > 0 AND e.message_id IS NOT NULL AND e.message_id <> ''"
                     " AND NOT ") +
         JoinNoticeInSentSQL("e", "a", "f");
}

// Bodies at or below `threshold` are left out (-1: every body is sent).
CloudMailRow ReadRow(Rows& r, int64_t threshold) {
  CloudMailRow row;
  int i = 0;
  row.Seq = r.Int64(i++);
  row.MessageID = r.Text(i++);
  row.Folder = r.Text(i++);
  row.FolderType = r.Text(i++);
  row.UID = r.Int64(i++);
  row.SenderName = r.Text(i++);
  row.SenderEmail = r.Text(i++);
  row.Subject = r.Text(i++);
  row.Preview = r.Text(i++);
  row.Timestamp = r.Text(i++);
  row.IsRead = r.Int64(i++) != 0;
  row.IsImportant = r.Int64(i++) != 0;
  row.HasAttach = r.Int64(i++) != 0;
  row.ToAddrs = r.Text(i++);
  row.CcAddrs = r.Text(i++);
  row.InReplyTo = r.Text(i++);
  row.ThreadID = r.Text(i++);
  row.References = r.Text(i++);
  row.SplitInboxID = r.Text(i++);
  row.Labels = r.Text(i++);
  row.ListUnsubscribe = r.Text(i++);
  row.Precedence = r.Text(i++);
  row.AttachmentMetadata = r.Text(i++);
  row.AttachmentCount = r.Int64(i++);
  row.FirstContactPrompt = r.Int64(i++) != 0;
  row.NeedsSenderDecision = r.Int64(i++) != 0;
  std::string plain = r.Text(i++);
  std::string html = r.Text(i++);
  const int64_t body_seq = r.Int64(i++);
  const bool has_body = r.Int64(i++) != 0;
  row.Deleted = r.Int64(i++) != 0;
  row.PrevMessageID = r.Text(i++);
  if (r.Int64(i++) != 0) {
    CloudPrivacy p;
    p.Trackers = r.Int64(i++);
    p.Services = ParseJSONTexts(r.Text(i++)).value_or(std::vector<std::string>{});
    p.Images = r.Int64(i++);
    p.Version = r.Int64(i++);
    row.Privacy = std::move(p);
  }
  if (!row.Deleted && body_seq > threshold) {
    row.BodyPlain = std::move(plain);
    row.BodyHTML = std::move(html);
  }
  row.BodyOmitted = !row.Deleted && has_body && body_seq <= threshold;
  return row;
}

Result<std::vector<CloudMailRow>> ReadRows(Result<Rows> rows, int64_t threshold) {
  if (!rows) return Fail(rows.error());
  std::vector<CloudMailRow> out;
  while (rows->Next()) out.push_back(ReadRow(*rows, threshold));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

int Limit(int limit, int fallback) { return limit < 1 ? fallback : limit; }

const char* kTombstoneSQL =
    "SELECT t.feed_seq, t.message_id, t.folder_name, t.folder_type FROM email_feed_tombstones t "
    "WHERE t.account_id = ? AND t.feed_seq > ? AND NOT EXISTS (SELECT 1 FROM emails x JOIN folders xf ON xf.id = "
    "x.folder_id WHERE x.account_id = t.account_id AND x.message_id = t.message_id AND x.is_deleted = 0 "
    "AND xf.remote_name = t.folder_name) ORDER BY t.feed_seq LIMIT ?";

Result<std::vector<CloudMailRow>> ReadTombstones(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<CloudMailRow> out;
  while (rows->Next()) {
    CloudMailRow t;
    t.Seq = rows->Int64(0);
    t.MessageID = rows->Text(1);
    t.Folder = rows->Text(2);
    t.FolderType = rows->Text(3);
    t.Deleted = true;
    out.push_back(std::move(t));
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace

Result<CloudPage> ListEmailsForCloudPullOpts(Database& db, int64_t account_id, int64_t since, int limit,
                                             const CloudPullOptions& opts) {
  limit = Limit(limit, 200);
  std::string mode = " AND e.is_deleted = 0";
  const std::string orphan =
      "(e.is_deleted = 1 AND NOT EXISTS (SELECT 1 FROM emails x WHERE x.account_id = e.account_id AND "
      "x.message_id = e.message_id AND x.folder_id IS e.folder_id AND x.is_deleted = 0))";
  if (opts.OnlyDeleted) {
    mode = " AND " + orphan;
  } else if (opts.Tombstones) {
    mode = " AND (e.is_deleted = 0 OR " + orphan + ")";
  }
  const int64_t threshold = opts.OmitSeenBodies && since > 0 ? since : -1;
  const std::string sql = std::string("SELECT ") + kRowColumns + RowsFrom() + mode +
                          " AND e.feed_seq > ? ORDER BY e.feed_seq LIMIT ?";
  const bool with_tombstones = opts.Tombstones || opts.OnlyDeleted;
  CloudPage page;
  page.cursor = since;
  std::vector<CloudMailRow> rows, tombstones;
  // One snapshot for both reads: a row committed between them would carry
  // a sequence below a tombstone the second read returns, and the cursor
  // would pass over it.
  Error err = db.WithReadConn(Context(), [&](Conn& c) -> Error {
    if (with_tombstones) {
      if (auto r = c.Exec("BEGIN"); !r) return r.error();
    }
    auto got = ReadRows(c.Query(sql, {account_id, since, limit}), threshold);
    Error e = got ? Error() : got.error();
    if (!e) rows = std::move(*got);
    if (!e && with_tombstones) {
      auto t = ReadTombstones(c.Query(kTombstoneSQL, {account_id, since, limit}));
      if (t) {
        tombstones = std::move(*t);
      } else {
        e = t.error();
      }
    }
    if (with_tombstones) Ignore(c.Exec("COMMIT"));
    return e;
  });
  if (err) return Fail(err);
  page.rows = mergeCloudRows(std::move(rows), std::move(tombstones), limit);
  if (!page.rows.empty()) page.cursor = page.rows.back().Seq;
  return page;
}

Result<CloudPage> ListEmailsForCloudPull(Database& db, int64_t account_id, int64_t since, int limit) {
  return ListEmailsForCloudPullOpts(db, account_id, since, limit, {});
}

Result<CloudPage> ListEmailsOlderThanSeq(Database& db, int64_t account_id, int64_t before, int limit) {
  limit = Limit(limit, 200);
  const std::string sql = std::string("SELECT ") + kRowColumns + RowsFrom() +
                          " AND e.is_deleted = 0 AND e.feed_seq < ? ORDER BY e.feed_seq DESC LIMIT ?";
  auto rows = ReadRows(db.Query(sql, {account_id, before, limit}), -1);
  if (!rows) return Fail(rows.error());
  CloudPage page;
  page.cursor = before;
  if (!rows->empty()) page.cursor = rows->back().Seq;
  page.rows = std::move(*rows);
  return page;
}

Result<std::optional<CloudMailRow>> GetCloudMailRowByMessageID(Database& db, int64_t account_id,
                                                               const std::string& message_id) {
  if (account_id <= 0 || message_id.empty()) return std::optional<CloudMailRow>();
  const std::string sql = std::string("SELECT ") + kRowColumns + RowsFrom() +
                          " AND e.is_deleted = 0 AND e.message_id = ? ORDER BY (COALESCE(b.content, '') <> '' OR "
                          "COALESCE(b.content_html, '') <> '') DESC, e.feed_seq DESC LIMIT 1";
  auto rows = ReadRows(db.Query(sql, {account_id, message_id}), -1);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<CloudMailRow>();
  return std::optional<CloudMailRow>(std::move(rows->front()));
}

Result<std::vector<CloudMailRow>> ListCloudRowsByProviderIDs(Database& db, int64_t account_id, int64_t folder_id,
                                                             const std::vector<std::string>& ids, int limit) {
  if (ids.empty()) return std::vector<CloudMailRow>{};
  limit = Limit(limit, 200);
  const size_t n = std::min<size_t>(ids.size(), 900);
  std::string marks;
  Args args{account_id};
  for (size_t i = 0; i < n; ++i) {
    marks += i ? ", ?" : "?";
    args.push_back(ids[i]);
  }
  std::string sql = std::string("SELECT ") + kRowColumns + RowsFrom() + " AND e.is_deleted = 0 AND " +
                    "e.provider_message_id IN (" + marks + ")";
  if (folder_id > 0) {
    sql += " AND e.folder_id = ?";
    args.push_back(folder_id);
  }
  sql += " ORDER BY e.feed_seq DESC LIMIT ?";
  args.push_back(limit);
  return ReadRows(db.Query(sql, args), -1);
}

Result<CloudMailStats> CloudMailStatsForAccount(Database& db, int64_t account_id) {
  CloudMailStats s;
  Row folders = db.QueryRow("SELECT COUNT(*) FROM folders WHERE account_id = ?", {account_id});
  if (!folders.ok()) return Fail(folders.Err());
  s.Folders = folders.Int64(0);
  Row r = db.QueryRow(
      "SELECT COUNT(*), COALESCE(MAX(timestamp), ''), COALESCE(MAX(feed_seq), 0), "
      "COALESCE(SUM(CASE WHEN is_read = 0 AND folder_name = 'INBOX' THEN 1 ELSE 0 END), 0) "
      "FROM emails WHERE account_id = ? AND is_deleted = 0",
      {account_id});
  if (!r.ok()) return Fail(r.Err());
  s.Messages = r.Int64(0);
  s.NewestAt = r.Text(1);
  s.FeedMaxSeq = r.Int64(2);
  s.Unread = r.Int64(3);
  return s;
}

Result<int64_t> SentRowCount(Database& db, int64_t account_id) {
  Row r = db.QueryRow(
      "SELECT COUNT(*) FROM emails e JOIN folders f ON f.id = e.folder_id WHERE e.account_id = ? AND "
      "e.is_deleted = 0 AND f.folder_type = 'sent'",
      {account_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<int64_t> EmailFeedHead(Database& db) {
  // A one-row read that rides on every feed page: it must not queue behind
  // the page reads themselves.
  Row r = db.pointQueryRow("SELECT next_seq FROM email_feed_state WHERE id = 1");
  if (!r.ok()) {
    if (Is(r.Err(), kErrNoRows)) return int64_t{0};
    return Fail(r.Err());
  }
  return r.Int64(0);
}

Result<bool> HasAnyEmail(Database& db) {
  Row r = db.QueryRow("SELECT EXISTS(SELECT 1 FROM emails)");
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0) != 0;
}

bool HasEmailBody(Database& db, const std::string& email_id) {
  Row r = db.pointQueryRow(
      "SELECT 1 FROM email_bodies WHERE email_id = ? AND (content <> '' OR content_html IS NOT NULL)", {email_id});
  return r.ok() && r.size() > 0;
}

Result<std::vector<CloudMailRow>> listFeedTombstones(Database& db, int64_t account_id, int64_t since, int limit) {
  return ReadTombstones(db.Query(kTombstoneSQL, {account_id, since, limit}));
}

std::vector<CloudMailRow> mergeCloudRows(std::vector<CloudMailRow> rows, std::vector<CloudMailRow> tombstones,
                                         int limit) {
  if (tombstones.empty()) return rows;
  std::vector<CloudMailRow> out;
  size_t i = 0, j = 0;
  while (static_cast<int>(out.size()) < limit && (i < rows.size() || j < tombstones.size())) {
    if (j >= tombstones.size() || (i < rows.size() && rows[i].Seq < tombstones[j].Seq)) {
      out.push_back(std::move(rows[i++]));
    } else {
      out.push_back(std::move(tombstones[j++]));
    }
  }
  return out;
}

Result<std::vector<FeedTombstonePrune>> FeedTombstonePrunesAfter(Database& db, int64_t account_id, int64_t since) {
  auto rows = db.Query(
      "SELECT folder_name, through_seq FROM email_feed_tombstone_prunes WHERE account_id = ? AND through_seq > ? "
      "ORDER BY folder_name",
      {account_id, since});
  if (!rows) return Fail(rows.error());
  std::vector<FeedTombstonePrune> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1)});
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

namespace {

// The folder's side: every live row of the folder, sorted by Message-ID
// (CROSS JOIN keeps the folder first, the unary "+" keeps the account's
// Message-ID index out). Costs the whole folder, whatever the page.
Result<std::vector<std::string>> FolderMembersByFolder(Database& db, int64_t account_id,
                                                       const std::string& folder_name, const std::string& after,
                                                       int limit) {
  auto rows = db.Query(
      "SELECT DISTINCT e.message_id FROM folders f CROSS JOIN emails e ON e.folder_id = f.id AND e.is_deleted = 0 "
      "WHERE f.account_id = ? AND f.remote_name = ? AND +e.account_id = f.account_id AND e.uid > 0 AND "
      "e.message_id IS NOT NULL AND +e.message_id > ? ORDER BY e.message_id LIMIT ?",
      {account_id, folder_name, after, limit});
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace

Result<std::vector<std::string>> ListLiveFolderMessageIDs(Database& db, int64_t account_id,
                                                          const std::string& folder_name, const std::string& after,
                                                          int limit) {
  limit = Limit(limit, 5000);
  // Two ways to one page. Reading the folder's rows and sorting them costs
  // the whole folder for every page: a large folder's pages cost it
  // quadratically. Walking the account's Message-ID index from `after` and
  // keeping the folder's rows stops once the page is full, but passes the
  // rows of every other folder on the way: for a folder holding little of
  // the account that is most of the mailbox. So a small folder is read
  // from its side; a large one is walked, and when the walk passes
  // `walk_cap` rows without filling the page the folder holds too little
  // of what follows `after` and its side is read after all.
  const int64_t small_folder = int64_t{limit} * 2;
  Row size = db.QueryRow(
      "SELECT count(*) FROM (SELECT 1 FROM folders f CROSS JOIN emails e ON e.folder_id = f.id AND e.is_deleted = 0 "
      "WHERE f.account_id = ? AND f.remote_name = ? LIMIT ?)",
      {account_id, folder_name, small_folder + 1});
  if (!size.ok()) return Fail(size.Err());
  if (size.Int64(0) <= small_folder) return FolderMembersByFolder(db, account_id, folder_name, after, limit);

  const int64_t walk_cap = int64_t{limit} * 4;
  std::vector<std::string> out;
  int64_t walked = 0;
  {
    auto rows = db.Query(
        "SELECT e.message_id, e.folder_id IN (SELECT f.id FROM folders f WHERE f.account_id = ? AND "
        "f.remote_name = ?) AND e.is_deleted = 0 AND e.uid > 0 FROM emails e WHERE e.account_id = ? AND "
        "e.message_id > ? ORDER BY e.message_id LIMIT ?",
        {account_id, folder_name, account_id, after, walk_cap});
    if (!rows) return Fail(rows.error());
    while (static_cast<int>(out.size()) < limit && rows->Next()) {
      ++walked;
      if (rows->Int64(1) == 0) continue;
      std::string id = rows->Text(0);
      if (out.empty() || out.back() != id) out.push_back(std::move(id));
    }
    if (static_cast<int>(out.size()) < limit) {
      if (Error e = rows->Err()) return Fail(e);
    }
  }
  if (static_cast<int>(out.size()) < limit && walked == walk_cap) {
    return FolderMembersByFolder(db, account_id, folder_name, after, limit);
  }
  return out;
}

Result<std::vector<CloudCopyRef>> ListCloudCopies(Database& db, int64_t account_id, int64_t folder_id) {
  auto rows = db.Query(
      "SELECT id, message_id FROM emails WHERE account_id = ? AND folder_id = ? AND message_id IS NOT NULL AND "
      "message_id <> ''",
      {account_id, folder_id});
  if (!rows) return Fail(rows.error());
  std::vector<CloudCopyRef> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace kestiva::db
