// Body storage, backfill selection and privacy summaries. See bodies.h.
#include "core/db/messages/bodies.h"

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "core/db/attachments/drive_links.h"
#include "core/db/messages/ingest_tx.h"
#include "core/db/messages/internal.h"
#include "core/db/sqlite/scan_util.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {
namespace {

// The relevance gate's fixed values.
constexpr int kOverallCap = 15000;
constexpr int kPerSenderCap = 20;

constexpr const char* kInboxFolder =
    "e.folder_id IN (SELECT id FROM folders WHERE folder_type = 'inbox' OR upper(remote_name) = 'INBOX')";

std::string RFC3339Seconds(TimePoint t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// The candidate rows of a body fetch with the gate's extra columns, and the
// gate itself, as one WITH clause ending in `gated`.
struct GateSpec {
  const std::vector<int64_t>* account_ids = nullptr;
  bool unread_only = false;
  bool unread_always = false;
  bool window_for_all = false;
  int window_days = 0;
  // Copies mirrored from the hub (placeholder uids below 0, with a
  // Message-ID to fetch the body by) instead of server messages.
  bool cloud_copies = false;
};

std::string GatedCTE(Database& db, const GateSpec& g, Args* args) {
  std::string pred =
      "NOT EXISTS (SELECT 1 FROM email_bodies b WHERE b.email_id = e.id AND (b.content <> '' OR "
      "b.content_html IS NOT NULL)) AND e.is_deleted = 0 AND e.folder_id NOT IN (SELECT id FROM "
      "folders WHERE folder_type IN ('trash', 'spam', 'drafts', 'sent', 'all_mail'))";
  pred += g.cloud_copies ? " AND e.uid < 0 AND COALESCE(e.message_id, '') <> ''" : " AND e.uid > 0";
  if (g.unread_only) pred += " AND e.is_read = 0";
  Args pred_args;
  if (!g.account_ids->empty()) {
    pred += " AND e.account_id IN (SELECT value FROM json_each(?))";
    pred_args.push_back(JSONList(*g.account_ids));
  }
  const bool hf = !g.account_ids->empty();
  std::string sql = "WITH ";
  if (hf) {
    sql +=
        "hf AS (SELECT sender_email FROM sender_features WHERE group_id = (SELECT group_id FROM accounts WHERE id = "
        "?) AND message_count >= 20 AND message_count * 7.0 / (julianday(last_seen) - julianday(first_seen) + 1.0) "
        ">= 7), ";
    args->push_back(g.account_ids->front());
  }
  std::string always = g.unread_always ? std::string("(") + kInboxFolder + " OR e.is_read = 0)" : kInboxFolder;
  sql += "cand AS (SELECT e.id, e.account_id, e.folder_id, e.is_read, e.timestamp, e.split_inbox_id, "
         "ROW_NUMBER() OVER (PARTITION BY e.sender_email ORDER BY e.timestamp DESC) AS srn, "
         "ROW_NUMBER() OVER (ORDER BY e.timestamp DESC) AS arn, "
         "CASE WHEN " +
         always + " THEN 1 ELSE 0 END AS always_include, CASE WHEN " + kInboxFolder +
         " THEN 1 ELSE 0 END AS is_inbox, " +
         (hf ? "CASE WHEN e.sender_email IN (SELECT sender_email FROM hf) THEN 1 ELSE 0 END" : "0") +
         " AS is_hf FROM emails e WHERE " + pred + "), ";
  args->insert(args->end(), pred_args.begin(), pred_args.end());

  std::string window = "1";
  if (g.window_days > 0) {
    window = "timestamp >= ?";
  }
  std::string conds = "arn <= " + std::to_string(kOverallCap) + " AND (is_hf = 0 OR srn <= " +
                      std::to_string(kPerSenderCap) + ")";
  std::string bound = RFC3339Seconds(db.clock().Now() - std::chrono::hours(24) * g.window_days);
  if (g.window_for_all) {
    sql += "gated AS (SELECT * FROM cand WHERE (" + window + ") AND (always_include = 1 OR (" + conds + ")))";
  } else {
    sql += "gated AS (SELECT * FROM cand WHERE always_include = 1 OR (" + window + " AND " + conds + "))";
  }
  if (g.window_days > 0) args->push_back(bound);
  return sql;
}

Result<std::vector<BodyBackfillRef>> ReadRefs(Result<Rows> rows, const char* wrap) {
  if (!rows) return Fail(Wrap(wrap, rows.error()));
  std::vector<BodyBackfillRef> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> CountGated(Database& db, const GateSpec& g, const char* wrap) {
  Args args;
  std::string sql = GatedCTE(db, g, &args) + " SELECT COUNT(*) FROM gated";
  Row r = db.QueryRow(sql, args);
  if (!r.ok()) return Fail(Wrap(wrap, r.Err()));
  return r.Int64(0);
}

}  // namespace

// ---------------------------------------------------------------- writes

namespace {

std::atomic<std::shared_ptr<const BodyDeriver>>& Deriver() {
  static std::atomic<std::shared_ptr<const BodyDeriver>> deriver;
  return deriver;
}

}  // namespace

void SetBodyDeriver(BodyDeriver deriver) {
  Deriver().store(deriver ? std::make_shared<const BodyDeriver>(std::move(deriver)) : nullptr);
}

namespace {

// The body row with its derived values, its privacy summary and the
// drive-links column, inside tx.
Error writeEmailBodyTx(Tx& tx, const std::string& email_id, const std::string& plain, const std::string& html,
                       const BodyDerivations& d) {
  auto up = tx.Exec(
      "INSERT INTO email_bodies (email_id, content, content_html, content_md, updated_at) "
      "VALUES (?, ?, ?, ?, datetime('now')) ON CONFLICT(email_id) DO UPDATE SET content = excluded.content, "
      "content_html = excluded.content_html, content_md = excluded.content_md, updated_at = excluded.updated_at",
      {email_id, plain, html, d.Canonical});
  if (!up) return up.error();
  const auto& s = d.Analysis.Summary;
  if (Error err = putEmailPrivacyTx(tx, email_id, s.Trackers, s.Services, s.Images, s.Version, "local")) return err;
  if (auto r = tx.Exec("UPDATE emails SET drive_links = ? WHERE id = ? AND drive_links IS NOT ?",
                       {d.DriveLinks, email_id, d.DriveLinks});
      !r) {
    return r.error();
  }
  return {};
}

Result<BodyDerivations> deriveBody(const std::string& plain, const std::string& html,
                                   const std::function<std::string()>& subject) {
  auto derive = Deriver().load();
  if (!derive) return Fail(Error::New("store: update body: no body deriver installed"));
  return (*derive)(plain, html, subject);
}

template <class Q>
bool bodyEqualsOn(Q& q, const std::string& email_id, const std::string& plain, const std::string& html) {
  Row r = q.QueryRow("SELECT 1 FROM email_bodies WHERE email_id = ? AND content = ? AND content_html IS ?",
                     {email_id, plain, html});
  return r.ok();
}

}  // namespace

Error UpdateEmailBody(Database& db, const std::string& email_id, const std::string& plain, const std::string& html) {
  // Bodies are shown and searched: bytes of no character become U+FFFD.
  if (!IsValidUTF8(plain) || !IsValidUTF8(html)) {
    return UpdateEmailBody(db, email_id, ToValidUTF8(plain), ToValidUTF8(html));
  }
  // Derivations first, outside the write connection.
  auto d = deriveBody(plain, html, [&] { return emailSubject(db, email_id); });
  if (!d) return d.error();
  auto tx = db.Begin();
  if (!tx) return tx.error();
  if (Error err = writeEmailBodyTx(*tx, email_id, plain, html, *d)) return err;
  if (Error err = tx->Commit()) return err;
  fireBodyWritten(db, email_id, d->Analysis);
  return {};
}

Result<imageprivacy::Analysis> UpdateEmailBodyTx(Tx& tx, const std::string& email_id, const std::string& subject,
                                                 const std::string& plain, const std::string& html) {
  if (!IsValidUTF8(plain) || !IsValidUTF8(html)) {
    return UpdateEmailBodyTx(tx, email_id, subject, ToValidUTF8(plain), ToValidUTF8(html));
  }
  auto d = deriveBody(plain, html, [&] { return subject; });
  if (!d) return Fail(d.error());
  if (Error err = writeEmailBodyTx(tx, email_id, plain, html, *d)) return Fail(err);
  return std::move(d->Analysis);
}

void FireBodyWritten(Database& db, const std::string& email_id, const imageprivacy::Analysis& analysis) {
  fireBodyWritten(db, email_id, analysis);
}

bool EmailBodyEquals(Database& db, const std::string& email_id, const std::string& plain, const std::string& html) {
  PointReads point{db};
  return bodyEqualsOn(point, email_id, plain, html);
}

bool EmailBodyEqualsTx(Tx& tx, const std::string& email_id, const std::string& plain, const std::string& html) {
  return bodyEqualsOn(tx, email_id, plain, html);
}

Error UpdateEmailPreview(Database& db, const std::string& email_id, const std::string& preview) {
  if (preview.empty()) return {};
  if (!IsValidUTF8(preview)) return UpdateEmailPreview(db, email_id, ToValidUTF8(preview));
  return ExecError(db.Exec("UPDATE emails SET preview = ? WHERE id = ?", {preview, email_id}));
}

Result<int64_t> EnrichEmailEnvelopeMetadata(Database& db, const std::string& email_id,
                                            const std::optional<std::string>& cc,
                                            const std::optional<std::string>& references) {
  auto r = db.Exec(
      "UPDATE emails SET cc_addrs = COALESCE(cc_addrs, ?), email_references = COALESCE(email_references, ?) "
      "WHERE id = ? AND (cc_addrs IS NULL OR email_references IS NULL)",
      {cc, references, email_id});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Error UpdateEmailAttachmentMetadata(Database& db, const std::string& email_id, const std::string& metadata_json) {
  return ExecError(db.Exec("UPDATE emails SET attachment_metadata = ? WHERE id = ?", {metadata_json, email_id}));
}

// ---------------------------------------------------------------- selection

Result<int64_t> CountEmailsNeedingBodyBackfill(Database& db, const std::vector<int64_t>& account_ids, int window_days) {
  GateSpec g{&account_ids, /*unread_only=*/true, /*unread_always=*/false, /*window_for_all=*/false, window_days};
  return CountGated(db, g, "count emails needing body backfill");
}

Result<std::vector<BodyBackfillRef>> ListEmailsNeedingBodyBackfill(Database& db, const std::vector<int64_t>& account_ids,
                                                                   int window_days, int limit) {
  if (limit <= 0) limit = 100;
  GateSpec g{&account_ids, true, false, false, window_days};
  Args args;
  std::string sql = GatedCTE(db, g, &args) +
                    " SELECT id, account_id FROM gated ORDER BY CASE WHEN split_inbox_id IN ('imbox', 'vip') THEN 0 "
                    "WHEN split_inbox_id IN ('paper_trail', 'calendar', 'feed', 'other') OR split_inbox_id IN "
                    "(SELECT id FROM split_inboxes WHERE preload = 1) THEN 1 ELSE 2 END, is_read ASC, "
                    "datetime(timestamp) DESC LIMIT ?";
  args.push_back(limit);
  return ReadRefs(db.Query(sql, args), "list emails needing body backfill");
}

Result<int64_t> CountCloudEmailsNeedingBodyBackfill(Database& db, int64_t account_id, int window_days) {
  std::vector<int64_t> ids{account_id};
  GateSpec g{&ids, /*unread_only=*/false, /*unread_always=*/true, /*window_for_all=*/true, window_days, true};
  return CountGated(db, g, "count cloud emails needing body backfill");
}

Result<std::vector<CloudBodyBackfillRef>> ListCloudEmailsNeedingBodyBackfill(Database& db, int64_t account_id,
                                                                            int window_days, int limit) {
  if (limit < 1) limit = 100;
  std::vector<int64_t> ids{account_id};
  GateSpec g{&ids, false, true, true, window_days, true};
  Args args;
  std::string sql = GatedCTE(db, g, &args) +
                    " SELECT g.id, e.message_id, datetime(g.timestamp) >= datetime('now', '-48 hours') FROM gated g "
                    "JOIN emails e ON e.id = g.id ORDER BY g.is_read ASC, datetime(g.timestamp) DESC LIMIT ?";
  args.push_back(limit);
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(Wrap("list cloud emails needing body backfill", rows.error()));
  std::vector<CloudBodyBackfillRef> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Int64(2) != 0});
  if (Error err = rows->Err()) return Fail(Wrap("list cloud emails needing body backfill", err));
  return out;
}

Result<int64_t> CountEmailsNeedingBodyWarm(Database& db, int64_t account_id, int window_days) {
  std::vector<int64_t> ids{account_id};
  GateSpec g{&ids, /*unread_only=*/false, /*unread_always=*/true, /*window_for_all=*/false, window_days};
  return CountGated(db, g, "count emails needing body warm");
}

Result<std::vector<BodyBackfillRef>> ListEmailsNeedingBodyWarm(Database& db, int64_t account_id, int window_days,
                                                               int per_folder, int limit) {
  if (per_folder <= 0) per_folder = 20;
  if (limit <= 0) limit = 100;
  std::vector<int64_t> ids{account_id};
  GateSpec g{&ids, false, true, false, window_days};
  Args args;
  std::string sql = GatedCTE(db, g, &args) +
                    ", ranked AS (SELECT id, account_id, folder_id, is_inbox, ROW_NUMBER() OVER (PARTITION BY "
                    "folder_id ORDER BY is_read ASC, timestamp DESC) AS rn FROM gated) "
                    "SELECT id, account_id FROM ranked WHERE rn <= ? ORDER BY CASE WHEN is_inbox = 1 THEN 0 ELSE 1 "
                    "END, rn, folder_id LIMIT ?";
  args.push_back(per_folder);
  args.push_back(limit);
  return ReadRefs(db.Query(sql, args), "list emails needing body warm");
}

Result<int64_t> PruneCloudBodies(Database& db, int days) {
  if (days <= 0) days = 45;
  // Accounts first (CROSS JOIN keeps that order), then each cloud-mode
  // account's own messages (the unary plus keeps the planner off the
  // live-message index): otherwise it walks every live message of every
  // account, a whole-mailbox read at every start.
  auto r = db.Exec(
      "DELETE FROM email_bodies WHERE email_id IN (SELECT e.id FROM accounts a CROSS JOIN emails e ON a.id = e.account_id "
      "WHERE a.cloud_mode = 1 AND e.uid > 0 AND COALESCE(e.message_id, '') <> '' AND +e.is_deleted = 0 AND "
      "datetime(e.timestamp) < datetime('now', ?))",
      {"-" + std::to_string(days) + " days"});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// ---------------------------------------------------------------- privacy

void SetBodyWrittenHook(Database& db, BodyWrittenHook hook) {
  if (!hook) {
    db.bodyWrittenHook.store(nullptr);
    return;
  }
  db.bodyWrittenHook.store(std::make_shared<const BodyWrittenHookCell>(BodyWrittenHookCell{std::move(hook)}));
}

void fireBodyWritten(Database& db, const std::string& email_id, const imageprivacy::Analysis& analysis) {
  auto cell = db.bodyWrittenHook.load();
  if (cell && cell->fn) cell->fn(email_id, analysis);
}

Error putEmailPrivacyTx(Tx& tx, const std::string& email_id, int64_t trackers, const std::vector<std::string>& services,
                        int64_t images, int64_t version, const std::string& source) {
  std::string list = DumpJSONTexts(services);
  std::string now = RFC3339Seconds(std::chrono::system_clock::now());
  const char* guard = source == "hub" ? "" : " WHERE email_privacy.source <> 'hub' OR email_privacy.version < excluded.version";
  return ExecError(tx.Exec(std::string("INSERT INTO email_privacy (email_id, trackers, services, images, version, "
                                       "source, computed_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(email_id) DO "
                                       "UPDATE SET trackers = excluded.trackers, services = excluded.services, "
                                       "images = excluded.images, version = excluded.version, source = "
                                       "excluded.source, computed_at = excluded.computed_at") +
                               guard,
                           {email_id, trackers, list, images, version, source, now}));
}

Error PutEmailPrivacy(Database& db, const std::string& email_id, int64_t trackers,
                      const std::vector<std::string>& services, int64_t images, int64_t version,
                      const std::string& source) {
  auto tx = db.Begin();
  if (!tx) return tx.error();
  if (Error err = putEmailPrivacyTx(*tx, email_id, trackers, services, images, version, source)) return err;
  return tx->Commit();
}

Error PutEmailPrivacyTx(Tx& tx, const std::string& email_id, int64_t trackers, const std::vector<std::string>& services,
                        int64_t images, int64_t version, const std::string& source) {
  return putEmailPrivacyTx(tx, email_id, trackers, services, images, version, source);
}

std::vector<std::string> decodeServices(const std::string& text) {
  std::vector<std::string> out;
  for (auto& v : ParseJSONList(text).value_or(std::vector<JsonScalar>())) {
    if (v.kind == JsonKind::kText) out.push_back(std::move(v.text));
  }
  return out;
}

Result<std::optional<imageprivacy::Summary>> GetEmailPrivacy(Database& db, const std::string& email_id) {
  Row r = db.pointQueryRow("SELECT trackers, services, images, version FROM email_privacy WHERE email_id = ?",
                           {email_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<imageprivacy::Summary>();
  if (!r.ok()) return Fail(r.Err());
  imageprivacy::Summary s;
  s.Trackers = r.Int64(0);
  s.Services = decodeServices(r.Text(1));
  s.Images = r.Int64(2);
  s.Version = r.Int64(3);
  return std::optional<imageprivacy::Summary>(std::move(s));
}

Result<std::optional<std::string>> GetEmailBodyHTML(Database& db, const std::string& email_id) {
  Row r = db.pointQueryRow("SELECT COALESCE(content_html, '') FROM email_bodies WHERE email_id = ?", {email_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<std::string>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<std::string>(r.Text(0));
}

Result<std::vector<EmailWithHTML>> ListRecentEmailsWithHTML(Database& db, TimePoint since, int limit) {
  if (limit <= 0) limit = 500;
  auto rows = db.Query(
      "SELECT e.id, e.timestamp FROM emails e JOIN email_bodies b ON b.email_id = e.id WHERE e.is_deleted = 0 AND "
      "e.timestamp >= ? AND COALESCE(b.content_html, '') <> '' ORDER BY e.timestamp DESC LIMIT ?",
      {RFC3339Seconds(since), limit});
  if (!rows) return Fail(rows.error());
  std::vector<EmailWithHTML> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::optional<std::string>> EmailTimestamp(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT timestamp FROM emails WHERE id = ? AND is_deleted = 0", {email_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<std::string>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<std::string>(r.Text(0));
}

Result<std::unordered_set<std::string>> LiveEmailIDs(Database& db, const std::vector<std::string>& ids) {
  std::unordered_set<std::string> out;
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    size_t n = std::min(kChunk, ids.size() - at);
    std::vector<std::string> chunk(ids.begin() + at, ids.begin() + at + n);
    // The unary plus keeps the lookup on the ids: an index led by is_deleted
    // would read every live message.
    auto rows = db.Query("SELECT id FROM emails WHERE +is_deleted = 0 AND id IN (SELECT value FROM json_each(?))",
                         {JSONList(chunk)});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) out.insert(rows->Text(0));
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

Result<bool> AnyEmailWithoutBody(Database& db, const std::vector<int64_t>& account_ids) {
  std::string sql =
      "SELECT EXISTS (SELECT 1 FROM emails e WHERE e.is_deleted = 0 AND NOT EXISTS (SELECT 1 FROM email_bodies b "
      "WHERE b.email_id = e.id AND (b.content <> '' OR b.content_html IS NOT NULL))";
  Args args;
  if (!account_ids.empty()) {
    sql += " AND e.account_id IN (SELECT value FROM json_each(?))";
    args.push_back(JSONList(account_ids));
  }
  sql += ")";
  Row r = db.QueryRow(sql, args);
  if (!r.ok()) return Fail(Wrap("any email without body", r.Err()));
  return r.Int64(0) != 0;
}

}  // namespace kestiva::db
