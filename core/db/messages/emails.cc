// The emails write path (insert, upsert, bulk upsert with its filters and
// side rows) and the plain row readers. See emails.h.
#include "core/db/messages/emails.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/ingest_tx.h"
#include "core/db/messages/internal.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/sqlite/scan_util.h"
#include "core/mailheader/address.h"
#include "core/mailheader/message_id.h"

namespace kestiva::db {
namespace {

using namespace scan;

constexpr const char* kEmailColumnList =
    "emails.id, emails.account_id, emails.folder_id, emails.uid, emails.message_id, emails.sender_name, "
    "emails.sender_email, emails.sender_avatar, emails.subject, emails.preview, '', emails.timestamp, "
    "emails.is_read, md.email_id IS NOT NULL, emails.is_important, emails.has_attachment, "
    "nsd.email_id IS NOT NULL, emails.labels, emails.split_inbox_id, COALESCE(emails.folder_name, ''), "
    "COALESCE(emails.attachment_count, 0), emails.attachment_metadata, NULL, COALESCE(emails.is_deleted, 0), "
    "COALESCE(emails.provider_message_id, ''), emails.in_reply_to, emails.thread_id, emails.to_addrs, "
    "emails.email_references, emails.cc_addrs, emails.list_unsubscribe, emails.precedence, msi.split_inbox_id, "
    "sa.email_id IS NOT NULL, sa.set_aside_at, sz.email_id IS NOT NULL, sz.snooze_until, sz.created_at, "
    "sz.kind, sz.condition, sz.fired_at";

constexpr const char* kEmailJoins =
    " FROM emails"
    " LEFT JOIN email_marks_done md ON md.email_id = emails.id"
    " LEFT JOIN email_set_aside sa ON sa.email_id = emails.id"
    " LEFT JOIN email_snooze sz ON sz.email_id = emails.id"
    " LEFT JOIN email_manual_split_inbox msi ON msi.email_id = emails.id"
    " LEFT JOIN email_needs_sender_decision nsd ON nsd.email_id = emails.id";

constexpr const char* kInsertColumns =
    "id, account_id, folder_id, uid, message_id, sender_name, sender_email, sender_avatar, subject, preview, "
    "timestamp, is_read, is_important, has_attachment, labels, split_inbox_id, folder_name, attachment_count, "
    "attachment_metadata, is_deleted, provider_message_id, in_reply_to, thread_id, gmail_thread_id, to_addrs, "
    "email_references, cc_addrs, list_unsubscribe, precedence, list_unsubscribe_post, effective_ts";
constexpr int kInsertColumnCount = 31;

// What a re-sync does to a stored row, column by column. The row id and the
// slot never change, so everything keyed by the id survives.
struct ConflictRule {
  const char* columns;
  const char* set;  // "%s" is the column
};
constexpr ConflictRule kConflictRules[] = {
    // The server's truth wins, including reviving a soft-deleted row.
    {"sender_name sender_email subject preview timestamp is_read is_important has_attachment folder_name "
     "is_deleted",
     "%s = excluded.%s"},
    // Never cleared by a sync that does not carry the value.
    {"message_id sender_avatar labels provider_message_id in_reply_to to_addrs email_references cc_addrs "
     "list_unsubscribe precedence list_unsubscribe_post gmail_thread_id attachment_metadata",
     "%s = COALESCE(excluded.%s, emails.%s)"},
};
constexpr const char* kConflictSpecial =
    // The count goes with the metadata it describes.
    "attachment_count = CASE WHEN excluded.attachment_metadata IS NOT NULL THEN excluded.attachment_count "
    "ELSE emails.attachment_count END, "
    // A thread inherited from another conversation (neither the row's id nor
    // its own Message-ID) was chosen by threading; a re-sync keeps it.
    "thread_id = CASE WHEN excluded.thread_id IS NULL THEN emails.thread_id "
    "WHEN emails.thread_id IS NOT NULL AND emails.thread_id <> emails.id "
    "AND (emails.message_id IS NULL OR emails.thread_id <> emails.message_id) THEN emails.thread_id "
    "ELSE excluded.thread_id END, "
    // A tab once given stays; a done message outside the inbox gets none.
    "split_inbox_id = CASE WHEN emails.split_inbox_id IS NOT NULL THEN emails.split_inbox_id "
    "WHEN EXISTS (SELECT 1 FROM email_marks_done d WHERE d.email_id = emails.id) "
    "AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = emails.folder_id AND f.folder_type = 'inbox') "
    "THEN NULL ELSE excluded.split_inbox_id END, "
    // A fired snooze keeps the message sorted at its wake time.
    "effective_ts = COALESCE((SELECT s.snooze_until FROM email_snooze s WHERE s.email_id = emails.id "
    "AND s.fired_at IS NOT NULL), excluded.timestamp)";

constexpr const char* kInsertNeedsDecision =
    "INSERT OR IGNORE INTO email_needs_sender_decision (email_id, detected_at) "
    "SELECT id, datetime('now') FROM emails WHERE account_id = ? AND folder_id = ? AND uid = ?";
constexpr const char* kInsertFirstContact =
    "INSERT OR IGNORE INTO email_first_contact_prompt (email_id, prompted_at) "
    "SELECT id, datetime('now') FROM emails WHERE account_id = ? AND folder_id = ? AND uid = ? "
    "AND split_inbox_id = 'imbox'";
constexpr const char* kSeedProfile =
    "INSERT INTO sender_profiles (group_id, email, name, avatar, title, company, location, bio, social_links, "
    "recent_interactions, notifications) VALUES (?, ?, ?, '', '', '', '', '', '{}', '[]', '[]') "
    "ON CONFLICT (group_id, email) DO UPDATE SET name = excluded.name "
    "WHERE sender_profiles.name = '' OR sender_profiles.name = sender_profiles.email";

// A chunk's rows are staged here and upserted by one statement (see
// UpsertStagedChunk). Untyped columns keep every value exactly as bound.
constexpr const char* kCreateStage =
    "CREATE TEMP TABLE IF NOT EXISTS bulk_upsert_stage (seq INTEGER PRIMARY KEY, "
    "id, account_id, folder_id, uid, message_id, sender_name, sender_email, sender_avatar, subject, preview, "
    "timestamp, is_read, is_important, has_attachment, labels, split_inbox_id, folder_name, attachment_count, "
    "attachment_metadata, is_deleted, provider_message_id, in_reply_to, thread_id, gmail_thread_id, to_addrs, "
    "email_references, cc_addrs, list_unsubscribe, precedence, list_unsubscribe_post, effective_ts)";
constexpr const char* kClearStage = "DELETE FROM temp.bulk_upsert_stage";
constexpr const char* kInsertStage =
    "INSERT INTO temp.bulk_upsert_stage VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::string InList(size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// The conflict clause shared by the one-row and the staged upsert.
std::string UpsertConflictSQL() {
  std::string s = " ON CONFLICT (account_id, folder_id, uid) DO UPDATE SET ";
  for (const ConflictRule& rule : kConflictRules) {
    std::string_view cols = rule.columns;
    while (!cols.empty()) {
      size_t sp = cols.find(' ');
      std::string col(cols.substr(0, sp));
      cols = sp == std::string_view::npos ? std::string_view() : cols.substr(sp + 1);
      std::string set = rule.set;
      for (size_t p; (p = set.find("%s")) != std::string::npos;) set.replace(p, 2, col);
      s += set + ", ";
    }
  }
  return s + kConflictSpecial;
}

// The upsert of every staged row in stage order. "WHERE true" keeps the
// parser from reading ON CONFLICT as a join constraint.
const std::string& stagedUpsertSQL() {
  static const std::string sql = std::string("INSERT INTO emails (") + kInsertColumns + ") SELECT " + kInsertColumns +
                                 " FROM temp.bulk_upsert_stage WHERE true ORDER BY seq" + UpsertConflictSQL();
  return sql;
}

// Whether any staged slot is already stored.
constexpr const char* kStagedSlotStored =
    "SELECT EXISTS (SELECT 1 FROM temp.bulk_upsert_stage s JOIN emails e "
    "ON e.account_id = s.account_id AND e.folder_id = s.folder_id AND e.uid = s.uid)";

// A chunk of new messages only: each row takes the feed position that the
// insert trigger would give it (the counter plus its place in the chunk,
// stage seq counting from 0), written with the row instead of by a second
// update of it; the trigger leaves rows that come with a position alone.
// A missing counter row gives NULL, and then the trigger runs as usual.
const std::string& stagedInsertSQL() {
  static const std::string sql = std::string("INSERT INTO emails (") + kInsertColumns + ", feed_seq) SELECT " +
                                 kInsertColumns +
                                 ", (SELECT next_seq FROM email_feed_state WHERE id = 1) + seq + 1 "
                                 "FROM temp.bulk_upsert_stage ORDER BY seq";
  return sql;
}
constexpr const char* kAdvanceFeed = "UPDATE email_feed_state SET next_seq = next_seq + ? WHERE id = 1";

// The guard of a chunk of new messages (see the emails_bulk_chunk table):
// its row holds the highest rowid before the chunk, which every row of
// the chunk lies above. A file whose rowids have come near the top of
// their range (where SQLite picks free ones at random) takes no guard, and
// its rows go through the per-row triggers.
constexpr const char* kLastRowid = "SELECT COALESCE(MAX(rowid), 0) FROM emails";
constexpr int64_t kGuardedRowidBelow = int64_t{1} << 62;
constexpr const char* kOpenBulkChunk = "INSERT INTO emails_bulk_chunk (after_rowid) VALUES (?)";
constexpr const char* kCloseBulkChunk = "DELETE FROM emails_bulk_chunk";

Error ExecErr(const Result<ExecResult>& r) { return r ? Error() : r.error(); }

template <class R>
Result<EmailDB> scanEmailDBImpl(const R& r) {
  for (int i : {12, 14, 15}) {
    if (r.IsNull(i)) return Fail(Errorf("scan email: NULL in boolean column %d", i + 1));
  }
  EmailDB e;
  e.ID = r.Text(0);
  e.AccountID = r.Int64(1);
  e.FolderID = r.Int64(2);
  e.UID = r.Int64(3);
  e.MessageID = OptText(r, 4);
  e.SenderName = r.Text(5);
  e.SenderEmail = r.Text(6);
  e.SenderAvatar = OptText(r, 7);
  e.Subject = r.Text(8);
  e.Preview = r.Text(9);
  e.Content = r.Text(10);
  e.Timestamp = r.Text(11);
  e.IsRead = r.Bool(12);
  e.IsDone = r.Bool(13);
  e.IsImportant = r.Bool(14);
  e.HasAttachment = r.Bool(15);
  e.NeedsSenderDecision = r.Bool(16);
  e.Labels = OptText(r, 17);
  e.SplitInboxID = OptText(r, 18);
  e.FolderName = r.Text(19);
  e.AttachmentCount = r.Int64(20);
  e.AttachmentMetadata = OptText(r, 21);
  e.ContentHTML = OptText(r, 22);
  e.IsDeleted = r.Bool(23);
  e.ProviderMessageID = r.Text(24);
  e.InReplyTo = OptText(r, 25);
  e.ThreadID = OptText(r, 26);
  e.ToAddrs = OptText(r, 27);
  e.References = OptText(r, 28);
  e.CcAddrs = OptText(r, 29);
  e.ListUnsubscribe = OptText(r, 30);
  e.Precedence = OptText(r, 31);
  e.ManualSplitInboxID = OptText(r, 32);
  e.IsSetAside = r.Bool(33);
  e.SetAsideAt = OptText(r, 34);
  e.IsSnoozed = r.Bool(35);
  e.SnoozeUntil = OptText(r, 36);
  e.SnoozedAt = OptText(r, 37);
  e.SnoozeKind = OptText(r, 38);
  e.SnoozeCondition = OptText(r, 39);
  e.SnoozeFiredAt = OptText(r, 40);
  return e;
}

// Every row of a query, or the error; never a shortened list.
Result<std::vector<EmailDB>> ReadEmails(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<EmailDB> out;
  while (rows->Next()) {
    auto e = scanEmailDB(*rows);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// ---- Join notices.

}  // namespace

bool InSent(const std::string& folder_type, const std::string& remote_name, const EmailDB& e) {
  if (EqualFoldASCII(folder_type, "sent")) return true;
  if (folder_type.empty()) {
    if (ToLowerASCII(remote_name).find("sent") != std::string::npos) return true;
    if (ToLowerASCII(e.FolderName).find("sent") != std::string::npos) return true;
  }
  if (e.Labels && !e.Labels->empty()) {
    // Anything but a list of texts names no label.
    for (const std::string& label : ParseJSONTexts(*e.Labels).value_or(std::vector<std::string>())) {
      if (EqualFoldASCII(label, "SENT") || EqualFoldASCII(label, "\\Sent")) return true;
    }
  }
  return false;
}

namespace {

struct NoticeContext {
  bool read_ok = false;
  std::string account_email, folder_type, remote_name;
};

NoticeContext LoadNoticeContext(Database& db, int64_t account_id, int64_t folder_id) {
  NoticeContext c;
  Row r = db.QueryRow(
      "SELECT a.email, COALESCE(f.folder_type, ''), COALESCE(f.remote_name, '') FROM accounts a "
      "LEFT JOIN folders f ON f.id = ? AND f.account_id = a.id WHERE a.id = ?",
      {folder_id, account_id});
  if (!r.ok()) return c;
  c.read_ok = true;
  c.account_email = r.Text(0);
  c.folder_type = r.Text(1);
  c.remote_name = r.Text(2);
  return c;
}

bool IsNoticeGiven(const NoticeContext& c, const EmailDB& e) {
  // An unreadable account cannot vouch for the row: treat it as a notice.
  if (!c.read_ok) return true;
  size_t at = c.account_email.rfind('@');
  if (at == std::string::npos) return false;
  std::string own_domain = ToLowerASCII(TrimSpace(std::string_view(c.account_email).substr(at + 1)));
  std::string_view id = mailheader::StripAngles(*e.MessageID);
  std::string domain = ToLowerASCII(id.substr(37));
  return domain == own_domain && InSent(c.folder_type, c.remote_name, e);
}

std::vector<EmailDB> dropJoinNotices(Database& db, const std::vector<EmailDB>& rows, bool* dropped) {
  *dropped = false;
  std::map<std::pair<int64_t, int64_t>, NoticeContext> cache;
  std::vector<bool> notice(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const EmailDB& e = rows[i];
    if (!e.MessageID || !IsJoinNoticeMessageID(*e.MessageID)) continue;
    auto key = std::make_pair(e.AccountID, e.FolderID);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, LoadNoticeContext(db, e.AccountID, e.FolderID)).first;
    if (IsNoticeGiven(it->second, e)) notice[i] = *dropped = true;
  }
  if (!*dropped) return {};
  std::vector<EmailDB> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!notice[i]) out.push_back(rows[i]);
  }
  return out;
}

// ---- Sender profiles.

// The seeds one chunk has already applied. Applying a seed a second time
// changes nothing: it only ever fills in an empty or address-only name, and
// once it has run the stored name is either its own or a real one that no
// seed replaces. A chunk's recipients repeat a lot (the user's own address
// is on nearly every message), so each is written once per chunk.
struct SeedMemo {
  std::unordered_set<std::string> seeds;       // group, address and name
  std::unordered_set<std::string> recipients;  // group and the whole To list
};

std::string MemoKey(int64_t group_id, std::string_view a, std::string_view b = {}) {
  std::string key = std::to_string(group_id);
  key += '\x1f';
  key += a;
  key += '\x1f';
  key += b;
  return key;
}

// False when the seed failed (and was reported).
bool SeedSenderProfile(Stmt& stmt, SeedMemo& memo, int64_t group_id, std::string_view address,
                       std::string_view raw_name) {
  std::string addr = ToLowerASCII(TrimSpace(address));
  std::string name(TrimSpace(raw_name));
  if (addr.empty() || group_id == 0) return true;
  if (addr.find_first_of("<>\", ") != std::string::npos) return true;
  size_t at = addr.find('@');
  if (at == std::string::npos || addr.find('@', at + 1) != std::string::npos) return true;
  if (at == 0 || at + 1 == addr.size()) return true;
  if (EqualFoldASCII(name, addr)) name.clear();
  if (isJunkPersonName(name)) return true;
  std::string key = MemoKey(group_id, addr, name);
  if (memo.seeds.count(key)) return true;
  auto r = stmt.Exec({group_id, addr, name});
  if (!r) {
    Logf("warn: BulkUpsertEmails: sender_profile upsert failed for %s: %s\n", addr.c_str(),
         r.error().Message().c_str());
    return false;
  }
  memo.seeds.insert(std::move(key));
  return true;
}

void SeedProfilesOf(Stmt& stmt, SeedMemo& memo, int64_t group_id, const EmailDB& e) {
  SeedSenderProfile(stmt, memo, group_id, e.SenderEmail, e.SenderName);
  if (!e.ToAddrs || e.ToAddrs->empty()) return;
  std::string list_key = MemoKey(group_id, *e.ToAddrs);
  if (memo.recipients.count(list_key)) return;
  auto entries = ParseJSONTexts(*e.ToAddrs);
  if (!entries) return;
  bool all_applied = true;
  for (const std::string& entry : *entries) {
    if (entry.empty()) continue;
    auto mailbox = mailheader::ParseMailbox(TrimSpace(entry));
    if (!mailbox) continue;
    all_applied &= SeedSenderProfile(stmt, memo, group_id, mailbox->address, mailbox->name);
  }
  if (all_applied) memo.recipients.insert(std::move(list_key));
}

// ---- The pending-metadata drain hook.

std::mutex g_drain_mu;
PendingMetadataDrain g_drain;  // guarded by g_drain_mu

void RunPendingMetadataDrain(const Context& ctx, Database& db) {
  PendingMetadataDrain drain;
  {
    std::lock_guard<std::mutex> lock(g_drain_mu);
    drain = g_drain;
  }
  if (!drain) return;
  auto r = drain(ctx, db);
  if (!r) Logf("pending_metadata drain after bulk upsert: %s", r.error().Message().c_str());
}

// ---- One chunk.

std::string OutboundKeyText(int64_t account_id, const std::string& provider_id) {
  return std::to_string(account_id) + ":" + provider_id;
}

Result<std::map<int64_t, int64_t>> LoadAccountGroups(Database& db, const std::vector<EmailDB>& chunk) {
  std::set<int64_t> ids;
  for (const auto& e : chunk) ids.insert(e.AccountID);
  auto rows = db.Query("SELECT id, group_id FROM accounts WHERE id IN (SELECT value FROM json_each(?))",
                       {JSONList(std::vector<int64_t>(ids.begin(), ids.end()))});
  if (!rows) return Fail(Wrap("bulk upsert: load account groups", rows.error()));
  std::map<int64_t, int64_t> groups;
  while (rows->Next()) groups[rows->Int64(0)] = rows->Int64(1);
  if (Error err = rows->Err()) return Fail(err);
  return groups;
}

std::string MsgIDText(const EmailDB& e) { return e.MessageID.value_or(""); }

bool HasRepeatedSlot(const std::vector<EmailDB>& rows) {
  std::vector<std::tuple<int64_t, int64_t, int64_t>> slots;
  slots.reserve(rows.size());
  for (const auto& e : rows) slots.emplace_back(e.AccountID, e.FolderID, e.UID);
  std::sort(slots.begin(), slots.end());
  return std::adjacent_find(slots.begin(), slots.end()) != slots.end();
}

// The needs-decision and first-contact rows of one upserted message.
Error InsertSideRows(Stmt& needs, Stmt& first, const EmailDB& e) {
  if (!e.NeedsSenderDecision.value_or(false) && !e.FirstContactPrompt.value_or(false)) return {};
  Args slot{e.AccountID, e.FolderID, e.UID};
  if (e.NeedsSenderDecision.value_or(false)) {
    if (auto r = needs.Exec(slot); !r) return r.error();
  }
  if (e.FirstContactPrompt.value_or(false)) {
    if (auto r = first.Exec(slot); !r) return r.error();
  }
  return {};
}

// Binds straight from the row: the texts outlive the step, so SQLite need
// not copy them.
// Mail text reaches the store from every provider and from peers; what is
// shown must be valid UTF-8 for the page's JSON and for search, so bytes of
// no character become U+FFFD. Ids and addresses are keys that lookups bind
// as they came, and stay so.
bool hasInvalidText(const EmailDB& e) {
  auto bad = [](const std::string& v) { return !IsValidUTF8(v); };
  auto bad_opt = [](const std::optional<std::string>& v) { return v && !IsValidUTF8(*v); };
  return bad(e.SenderName) || bad(e.Subject) || bad(e.Preview) || bad(e.FolderName) || bad_opt(e.Labels) ||
         bad_opt(e.ListUnsubscribe) || bad_opt(e.Precedence) || bad_opt(e.ListUnsubscribePost);
}

EmailDB withValidTexts(EmailDB e) {
  auto fix = [](std::string& v) {
    if (!IsValidUTF8(v)) v = ToValidUTF8(v);
  };
  auto fix_opt = [&fix](std::optional<std::string>& v) {
    if (v) fix(*v);
  };
  fix(e.SenderName);
  fix(e.Subject);
  fix(e.Preview);
  fix(e.FolderName);
  fix_opt(e.Labels);
  fix_opt(e.ListUnsubscribe);
  fix_opt(e.Precedence);
  fix_opt(e.ListUnsubscribePost);
  return e;
}

int BindText(sqlite3_stmt* s, int i, const std::string& v) {
  return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}
int BindOptText(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  return v ? BindText(s, i, *v) : sqlite3_bind_null(s, i);
}

Error StageRow(Conn& conn, sqlite3_stmt* s, int64_t seq, const EmailDB& e) {
  if (hasInvalidText(e)) return StageRow(conn, s, seq, withValidTexts(e));
  sqlite3_reset(s);
  int rc = sqlite3_bind_int64(s, 1, seq);
  int i = 2;
  auto text = [&](const std::string& v) { rc |= BindText(s, i++, v); };
  auto opt = [&](const std::optional<std::string>& v) { rc |= BindOptText(s, i++, v); };
  auto num = [&](int64_t v) { rc |= sqlite3_bind_int64(s, i++, v); };
  text(e.ID);
  num(e.AccountID);
  num(e.FolderID);
  num(e.UID);
  opt(e.MessageID);
  text(e.SenderName);
  text(e.SenderEmail);
  opt(e.SenderAvatar);
  text(e.Subject);
  text(e.Preview);
  text(e.Timestamp);
  num(e.IsRead);
  num(e.IsImportant);
  num(e.HasAttachment);
  opt(e.Labels);
  opt(e.SplitInboxID);
  text(e.FolderName);
  num(e.AttachmentCount);
  opt(e.AttachmentMetadata);
  num(e.IsDeleted);
  text(e.ProviderMessageID);
  opt(e.InReplyTo);
  opt(e.ThreadID);
  opt(e.GmailThreadID);
  opt(e.ToAddrs);
  opt(e.References);
  opt(e.CcAddrs);
  opt(e.ListUnsubscribe);
  opt(e.Precedence);
  opt(e.ListUnsubscribePost);
  text(e.Timestamp);
  if (rc != SQLITE_OK) return conn.LastError();
  rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return conn.LastError();
  return {};
}

// Upserts a chunk with one statement instead of one per row. The index
// triggers then run inside a single statement: the full-text index only
// writes its pending terms out at statement boundaries (its savepoint and
// release both flush), so one upsert per row would cost one new index
// segment per message plus the merging of all of them.
//
// Rows all new (the common case of fetched mail) also get their feed
// positions in the insert itself. A chunk that re-syncs any stored row
// keeps the per-row triggers: its updates move rows along the feed in
// between the inserts, and the numbering must come out the same as it
// would one row at a time.
Error UpsertStagedChunk(Tx& tx, const std::vector<EmailDB>& rows) {
  if (auto r = tx.Exec(kCreateStage); !r) return r.error();
  if (auto r = tx.Exec(kClearStage); !r) return r.error();
  {
    auto stage = tx.Cached(kInsertStage);
    if (!stage) return stage.error();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (Error err = StageRow(tx.conn(), stage->raw(), static_cast<int64_t>(i), rows[i])) return err;
    }
  }
  Row stored = tx.QueryRow(kStagedSlotStored);
  if (!stored.ok()) return stored.Err();
  if (stored.Int64(0) == 0) {
    // The derived tables (the full-text index, the tab summary) take the
    // chunk as a whole when the guard goes, instead of one row at a time:
    // the same entries, written by one statement each. Both steps are in
    // this transaction, so a reader sees the chunk with its entries or
    // neither, and a crash leaves neither.
    Row last = tx.QueryRow(kLastRowid);
    if (!last.ok()) return last.Err();
    bool guarded = false;
    if (last.Int64(0) < kGuardedRowidBelow) {
      if (auto r = tx.Exec(kOpenBulkChunk, {last.Int64(0)})) {
        guarded = true;
      } else if (r.error().Message().find("no such table") == std::string::npos) {
        return r.error();  // a file without the guard (an older schema) goes row by row
      }
    }
    if (auto r = tx.Exec(stagedInsertSQL()); !r) return r.error();
    if (auto r = tx.Exec(kAdvanceFeed, {static_cast<int64_t>(rows.size())}); !r) return r.error();
    if (guarded) {
      auto r = tx.Exec(kCloseBulkChunk);
      if (!r) return r.error();
      if (r->rows_affected != 1) return Errorf("bulk upsert: the chunk's guard row was not there to remove");
    }
  } else if (auto r = tx.Exec(stagedUpsertSQL()); !r) {
    return r.error();
  }
  // Empty again at once, so the stage never holds a chunk's texts between
  // chunks.
  if (auto r = tx.Exec(kClearStage); !r) return r.error();
  return {};
}

Error bulkUpsertEmailsChunk(const Context& ctx, Database& db, std::vector<EmailDB> rows) {
  if (rows.empty()) return {};
  auto groups = LoadAccountGroups(db, rows);
  if (!groups) return groups.error();

  auto tx = db.BeginTx(ctx);
  if (!tx) return tx.error();

  // Outbox mask: a fetched copy must not undo a local move or delete that
  // the server has not applied yet.
  std::vector<OutboundKey> keys;
  for (const auto& e : rows) {
    if (!e.ProviderMessageID.empty()) keys.push_back({e.AccountID, e.ProviderMessageID});
  }
  if (auto open = OpenOutboundKeysTx(*tx, keys); open && !open->empty()) {
    size_t before = rows.size();
    std::erase_if(rows, [&](const EmailDB& e) {
      return !e.ProviderMessageID.empty() && open->count(OutboundKeyText(e.AccountID, e.ProviderMessageID));
    });
    if (rows.size() < before) {
      Logf("BulkUpsertEmails: %zu row(s) skipped via outbox membership mask", before - rows.size());
    }
    if (rows.empty()) return tx->Rollback();
  }

  // Rows whose account or folder has gone (an account removed mid-sync, a
  // pruned folder) are skipped; the rest of the chunk is stored.
  std::set<int64_t> account_ids, folder_ids;
  for (const auto& e : rows) {
    account_ids.insert(e.AccountID);
    folder_ids.insert(e.FolderID);
  }
  auto accounts = lookupExistingIDsTx(*tx, "accounts", account_ids);
  if (!accounts) return Wrap("bulk upsert: validate accounts", accounts.error());
  auto folders = lookupExistingIDsTx(*tx, "folders", folder_ids);
  if (!folders) return Wrap("bulk upsert: validate folders", folders.error());
  size_t skipped = 0;
  std::erase_if(rows, [&](const EmailDB& e) {
    if (!accounts->count(e.AccountID)) {
      Logf("BulkUpsertEmails: skipping email (id=%s msgid=%s subj=%s) — account_id=%lld not in accounts table",
           e.ID.c_str(), MsgIDText(e).c_str(), Quote(e.Subject).c_str(), static_cast<long long>(e.AccountID));
      ++skipped;
      return true;
    }
    if (!folders->count(e.FolderID)) {
      Logf(
          "BulkUpsertEmails: skipping email (id=%s msgid=%s subj=%s acct=%lld) — folder_id=%lld not in folders "
          "table",
          e.ID.c_str(), MsgIDText(e).c_str(), Quote(e.Subject).c_str(), static_cast<long long>(e.AccountID),
          static_cast<long long>(e.FolderID));
      ++skipped;
      return true;
    }
    return false;
  });
  if (skipped > 0) {
    Logf("BulkUpsertEmails: skipped %zu row(s) due to missing FK targets (see prior lines for details)", skipped);
  }
  if (rows.empty()) return tx->Rollback();

  auto placeholders = batchPlaceholdersTx(*tx, rows);
  if (!placeholders) return placeholders.error();
  if (!placeholders->empty()) {
    if (Error e = repointPlaceholdersTx(*tx, rows, *placeholders)) return e;
  }

  auto needs = tx->Cached(kInsertNeedsDecision);
  if (!needs) return needs.error();
  auto first = tx->Cached(kInsertFirstContact);
  if (!first) return first.error();
  auto seed = tx->Cached(kSeedProfile);
  if (!seed) return seed.error();

  SeedMemo memo;
  if (HasRepeatedSlot(rows)) {
    // A slot that comes twice must see its side rows between its two
    // upserts (the first-contact prompt reads the tab the first one left),
    // so such a chunk goes row by row.
    auto upsert = tx->Cached(emailUpsertSQL());
    if (!upsert) return upsert.error();
    for (const auto& e : rows) {
      if (auto r = upsert->Exec(emailInsertValues(e)); !r) return r.error();
      if (Error err = InsertSideRows(*needs, *first, e)) return err;
      if (auto g = groups->find(e.AccountID); g != groups->end()) SeedProfilesOf(*seed, memo, g->second, e);
    }
  } else {
    if (Error err = UpsertStagedChunk(*tx, rows)) return err;
    for (const auto& e : rows) {
      if (Error err = InsertSideRows(*needs, *first, e)) return err;
      if (auto g = groups->find(e.AccountID); g != groups->end()) SeedProfilesOf(*seed, memo, g->second, e);
    }
  }

  if (!placeholders->empty()) {
    if (Error e = collapsePlaceholdersTx(*tx, rows)) return Wrap("bulk upsert", e);
  }
  if (Error e = tx->Commit()) return e;
  RunPendingMetadataDrain(ctx, db);
  return {};
}

Result<std::unordered_set<std::string>> ProviderIDsAnyFolder(Database& db, int64_t account_id,
                                                             const std::vector<std::string>& ids, bool live_only) {
  std::unordered_set<std::string> found;
  constexpr size_t kSlice = 800;
  for (size_t i = 0; i < ids.size(); i += kSlice) {
    size_t n = std::min(kSlice, ids.size() - i);
    Args args{account_id, JSONList(std::vector<std::string>(ids.begin() + i, ids.begin() + i + n))};
    std::string sql =
        "SELECT DISTINCT provider_message_id FROM emails WHERE account_id = ? AND provider_message_id IN (SELECT value "
        "FROM json_each(?))";
    if (live_only) sql += " AND is_deleted = 0";
    auto rows = db.Query(sql, args);
    if (!rows) return Fail(Wrap("existing provider message ids", rows.error()));
    while (rows->Next()) found.insert(rows->Text(0));
    if (Error err = rows->Err()) return Fail(err);
  }
  return found;
}

constexpr const char* kGroupScope =
    "emails.account_id IN (SELECT id FROM accounts WHERE group_id = ?) "
    "AND COALESCE(emails.is_deleted, 0) = 0";

}  // namespace

// ---------------------------------------------------------------- columns

const std::string& emailSelectSQL() {
  static const std::string sql = std::string("SELECT ") + kEmailColumnList + kEmailJoins;
  return sql;
}

Result<EmailDB> scanEmailDB(const Rows& r) { return scanEmailDBImpl(r); }
Result<EmailDB> scanEmailDB(const Row& r) { return scanEmailDBImpl(r); }

Args emailInsertValues(const EmailDB& e) {
  if (hasInvalidText(e)) return emailInsertValues(withValidTexts(e));
  return Args{e.ID,
              e.AccountID,
              e.FolderID,
              e.UID,
              e.MessageID,
              e.SenderName,
              e.SenderEmail,
              e.SenderAvatar,
              e.Subject,
              e.Preview,
              e.Timestamp,
              e.IsRead,
              e.IsImportant,
              e.HasAttachment,
              e.Labels,
              e.SplitInboxID,
              e.FolderName,
              e.AttachmentCount,
              e.AttachmentMetadata,
              e.IsDeleted,
              e.ProviderMessageID,
              e.InReplyTo,
              e.ThreadID,
              e.GmailThreadID,
              e.ToAddrs,
              e.References,
              e.CcAddrs,
              e.ListUnsubscribe,
              e.Precedence,
              e.ListUnsubscribePost,
              e.Timestamp};
}

const std::string& emailUpsertSQL() {
  static const std::string sql = std::string("INSERT INTO emails (") + kInsertColumns + ") VALUES (" +
                                 InList(kInsertColumnCount) + ")" + UpsertConflictSQL();
  return sql;
}

// ---------------------------------------------------------------- writes

Error CreateEmail(Database& db, const EmailDB& e) {
  if (isJoinNotice(db, e)) return {};
  return ExecErr(
      db.Exec(std::string("INSERT INTO emails (") + kInsertColumns + ") VALUES (" + InList(kInsertColumnCount) + ")",
              emailInsertValues(e)));
}

namespace {

template <class Q>
Error upsertEmailOn(Q& q, const EmailDB& e) {
  if (Error err = ExecErr(q.Exec(emailUpsertSQL(), emailInsertValues(e)))) return err;
  Args slot{e.AccountID, e.FolderID, e.UID};
  if (e.FirstContactPrompt.value_or(false)) {
    if (Error err = ExecErr(q.Exec(kInsertFirstContact, slot))) return err;
  }
  if (e.NeedsSenderDecision.value_or(false)) {
    if (Error err = ExecErr(q.Exec(kInsertNeedsDecision, slot))) return err;
  }
  return {};
}

}  // namespace

Error UpsertEmail(Database& db, const EmailDB& e) {
  if (isJoinNotice(db, e)) return {};
  return upsertEmailOn(db, e);
}

Error UpsertEmailTx(Tx& tx, const EmailDB& e) { return upsertEmailOn(tx, e); }

Result<bool> UpsertEmailIfPlacedTx(Tx& tx, const EmailDB& e) {
  Row here = tx.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM accounts WHERE id = ?1) AND EXISTS (SELECT 1 FROM folders WHERE id = ?2 AND "
      "account_id = ?1)",
      {e.AccountID, e.FolderID});
  if (!here.ok()) return Fail(here.Err());
  if (!here.Bool(0)) return false;
  if (Error err = upsertEmailOn(tx, e)) return Fail(err);
  return true;
}

Result<bool> UpsertEmailIfPlaced(Database& db, const EmailDB& e) {
  if (isJoinNotice(db, e)) return true;
  auto tx = db.Begin();
  if (!tx) return Fail(tx.error());
  auto placed = UpsertEmailIfPlacedTx(*tx, e);
  if (!placed) return placed;
  if (Error err = *placed ? tx->Commit() : tx->Rollback()) return Fail(err);
  return placed;
}

Error BulkUpsertEmails(Database& db, const std::vector<EmailDB>& emails) {
  return BulkUpsertEmails(Context::Background(), db, emails);
}

Error BulkUpsertEmails(const Context& ctx, Database& db, const std::vector<EmailDB>& emails) {
  bool dropped = false;
  std::vector<EmailDB> kept = dropJoinNotices(db, emails, &dropped);
  const std::vector<EmailDB>& rows = dropped ? kept : emails;
  size_t i = 0;
  while (i < rows.size()) {
    db.YieldToForegroundWrites();
    size_t n = std::min(static_cast<size_t>(db.AdaptiveChunkSize()), rows.size() - i);
    std::vector<EmailDB> chunk(rows.begin() + i, rows.begin() + i + n);
    if (Error e = bulkUpsertEmailsChunk(ctx, db, std::move(chunk))) return e;
    i += n;
  }
  return {};
}

bool IsJoinNoticeMessageID(std::string_view message_id) {
  std::string_view id = mailheader::StripAngles(message_id);
  if (id.size() < 38) return false;
  if (!EqualFoldASCII(id.substr(0, 4), "ksj.")) return false;
  if (id[36] != '@') return false;
  for (char c : id.substr(4, 32)) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool isJoinNotice(Database& db, const EmailDB& e) {
  if (!e.MessageID || !IsJoinNoticeMessageID(*e.MessageID)) return false;
  return IsNoticeGiven(LoadNoticeContext(db, e.AccountID, e.FolderID), e);
}

Result<std::unordered_set<std::string>> ExistingProviderMessageIDsAnyFolder(Database& db, int64_t account_id,
                                                                            const std::vector<std::string>& ids) {
  return ProviderIDsAnyFolder(db, account_id, ids, true);
}

Result<std::unordered_set<std::string>> HeldProviderMessageIDsAnyFolder(Database& db, int64_t account_id,
                                                                        const std::vector<std::string>& ids) {
  return ProviderIDsAnyFolder(db, account_id, ids, false);
}

Result<std::set<int64_t>> lookupExistingIDsTx(Tx& tx, std::string_view table, const std::set<int64_t>& ids) {
  std::set<int64_t> found;
  if (ids.empty()) return found;
  // Only two fixed table names ever reach the statement text.
  if (table != "accounts" && table != "folders") return Fail(Errorf("lookupExistingIDsTx: unknown table"));
  std::string name(table);
  auto rows = tx.Query("SELECT id FROM " + name + " WHERE id IN (SELECT value FROM json_each(?))",
                       {JSONList(std::vector<int64_t>(ids.begin(), ids.end()))});
  if (!rows) return Fail(Wrap("lookupExistingIDsTx(" + name + "): query", rows.error()));
  while (rows->Next()) found.insert(rows->Int64(0));
  if (Error err = rows->Err()) return Fail(Wrap("lookupExistingIDsTx(" + name + "): scan", err));
  return found;
}

Result<std::unordered_set<std::string>> OpenOutboundKeysTx(Tx& tx, const std::vector<OutboundKey>& keys) {
  std::unordered_set<std::string> open;
  std::map<int64_t, std::vector<std::string>> by_account;
  for (const auto& k : keys) {
    if (!k.provider_message_id.empty()) by_account[k.account_id].push_back(k.provider_message_id);
  }
  constexpr size_t kSlice = 400;
  for (auto& [account_id, ids] : by_account) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (size_t i = 0; i < ids.size(); i += kSlice) {
      size_t n = std::min(kSlice, ids.size() - i);
      auto rows = tx.Query(
          "SELECT DISTINCT provider_msgid FROM operations WHERE account_id = ? AND kind IN ('move', 'delete') "
          "AND state IN ('pending', 'inflight') AND provider_msgid <> '' AND provider_msgid IN (SELECT value FROM "
          "json_each(?))",
          {account_id, JSONList(std::vector<std::string>(ids.begin() + i, ids.begin() + i + n))});
      if (!rows) return Fail(rows.error());
      while (rows->Next()) open.insert(OutboundKeyText(account_id, rows->Text(0)));
      if (Error err = rows->Err()) return Fail(err);
    }
  }
  return open;
}

void SetPendingMetadataDrain(PendingMetadataDrain drain) {
  std::lock_guard<std::mutex> lock(g_drain_mu);
  g_drain = std::move(drain);
}

bool isJunkPersonName(std::string_view name) {
  std::string letters;
  for (char c : ToLowerASCII(TrimSpace(name))) {
    if (c >= 'a' && c <= 'z') letters += c;
  }
  if (letters.empty()) return false;
  std::string_view rest = letters;
  while (!rest.empty()) {
    if (rest.starts_with("null")) {
      rest.remove_prefix(4);
    } else if (rest.starts_with("undefined")) {
      rest.remove_prefix(9);
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- reads

namespace {

template <class Q>
Result<EmailDB> getEmailOn(Q& q, const std::string& id, bool with_body = true) {
  Row r = q.QueryRow(emailSelectSQL() + " WHERE emails.id = ?", {id});
  if (!r.ok()) return Fail(r.Err());
  auto e = scanEmailDB(r);
  if (!e || !with_body) return e;
  // The body is best effort: a message without one still opens.
  Row b = q.QueryRow("SELECT content, content_html FROM email_bodies WHERE email_id = ?", {id});
  if (b.ok() && (!b.Text(0).empty() || !b.IsNull(1))) {
    e->Content = b.Text(0);
    e->ContentHTML = OptText(b, 1);
  }
  return e;
}

}  // namespace

Result<EmailDB> GetEmail(Database& db, const std::string& id) {
  PointReads point{db};
  return getEmailOn(point, id);
}

Result<EmailDB> GetEmailTx(Tx& tx, const std::string& id) { return getEmailOn(tx, id); }

Result<EmailDB> GetEmailWithoutBody(Database& db, const std::string& id) {
  PointReads point{db};
  return getEmailOn(point, id, false);
}

Result<std::optional<EmailDB>> GetEmailDBByProviderMessageID(Database& db, int64_t account_id,
                                                             const std::string& provider_message_id) {
  if (provider_message_id.empty()) return std::optional<EmailDB>();
  Row r =
      db.QueryRow(emailSelectSQL() +
                      " WHERE emails.account_id = ? AND emails.provider_message_id = ? ORDER BY emails.rowid LIMIT 1",
                  {account_id, provider_message_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<EmailDB>();
  if (!r.ok()) return Fail(r.Err());
  auto e = scanEmailDB(r);
  if (!e) return Fail(e.error());
  return std::optional<EmailDB>(std::move(*e));
}

Result<std::vector<EmailDB>> ListEmailDBsByAccount(Database& db, int64_t account_id) {
  return ReadEmails(db.Query(emailSelectSQL() + " WHERE emails.account_id = ?", {account_id}));
}

Result<std::vector<EmailDB>> ListEmailDBsByGroup(Database& db, int64_t group_id) {
  return ReadEmails(db.Query(emailSelectSQL() + " WHERE " + kGroupScope, {group_id}));
}

Result<std::vector<EmailDB>> ListEmailDBsByGroupSince(Database& db, int64_t group_id, const std::string& since) {
  if (TrimSpace(since).empty()) return ListEmailDBsByGroup(db, group_id);
  return ReadEmails(
      db.Query(emailSelectSQL() + " WHERE " + kGroupScope + " AND emails.timestamp >= ? ORDER BY emails.timestamp DESC",
               {group_id, since}));
}

Result<std::vector<EmailDB>> ListEmailDBsByGroupBetween(Database& db, int64_t group_id, const std::string& from,
                                                        const std::string& to) {
  return ReadEmails(db.Query(emailSelectSQL() + " WHERE " + kGroupScope +
                                 " AND emails.timestamp >= ? AND emails.timestamp < ? ORDER BY emails.timestamp DESC",
                             {group_id, from, to}));
}

Result<int64_t> CountEmailDBsByGroupOlderThan(Database& db, int64_t group_id, const std::string& before) {
  Row r = db.QueryRow(std::string("SELECT COUNT(*) FROM emails WHERE ") + kGroupScope + " AND emails.timestamp < ?",
                      {group_id, before});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Error UpdateEmailFolderName(Database& db, const std::string& id, const std::string& folder_name) {
  return ExecErr(db.Exec("UPDATE emails SET folder_name = ? WHERE id = ?", {folder_name, id}));
}

}  // namespace kestiva::db
