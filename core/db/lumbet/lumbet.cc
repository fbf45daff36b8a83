#include "core/db/lumbet/lumbet.h"

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/views/lists.h"
#include "core/db/views/tab_summary.h"

namespace kestiva::db {

namespace {

constexpr const char* kFolderRule =
    "(emails.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN "
    "('spam','trash','sent','drafts','archive','blocked')) OR emails.id IN (SELECT email_id FROM email_snooze WHERE "
    "kind = 'reminder' AND fired_at IS NOT NULL))";

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace

Result<std::set<std::string>> NotedEmailIDs(Database& db, const std::vector<std::string>& ids) {
  std::set<std::string> out;
  if (ids.empty()) return out;
  Args args(ids.begin(), ids.end());
  auto rows = db.Query("SELECT email_id FROM email_notes WHERE note <> '' AND email_id IN (" +
                           Placeholders(ids.size()) + ")",
                       args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::pair<std::string, bool>> GetEmailSetAsideAt(Database& db, const std::string& email_id) {
  Row r = db.pointQueryRow("SELECT COALESCE(set_aside_at, '') FROM email_set_aside WHERE email_id = ?", {email_id});
  if (Is(r.Err(), kErrNoRows)) return std::pair<std::string, bool>{"", false};
  if (!r.ok()) return Fail(r.Err());
  return std::pair<std::string, bool>{r.Text(0), true};
}

Result<int64_t> CountSetAsideByGroup(Database& db, int64_t group_id) {
  Row r = db.pointQueryRow(
      "SELECT COUNT(*) FROM emails WHERE emails.id IN (SELECT email_id FROM email_set_aside) "
      "AND COALESCE(emails.is_deleted, 0) = 0 "
      "AND emails.account_id IN (SELECT id FROM accounts WHERE group_id = ?) "
      "AND emails.folder_id NOT IN (SELECT id FROM folders WHERE folder_type IN ('trash', 'spam'))",
      {group_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<std::vector<Email>> RecentUnread(Database& db, int64_t group_id, int days, int64_t limit, TimePoint now) {
  auto accounts = ListShownAccountIDsByGroup(db, group_id);
  if (!accounts) return Fail(accounts.error());
  std::vector<Email> out;
  if (accounts->empty()) return out;
  // Stored times are UTC text, so the cut-off is written the same way: in
  // local time the text comparison would move the window by the offset.
  const std::string cutoff = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now - std::chrono::hours(24) * days));
  std::string sql = ListRowSelectSQL() +
                    " WHERE (emails.is_read = 0 AND md.email_id IS NULL AND emails.split_inbox_id IS NOT NULL "
                    "AND emails.timestamp >= ? AND (sz.email_id IS NULL OR sz.fired_at IS NOT NULL) AND " +
                    kFolderRule + ") AND (emails.account_id IN (" + Placeholders(accounts->size()) +
                    ")) AND (emails.is_deleted = 0) ORDER BY emails.effective_ts DESC, emails.uid DESC LIMIT ?";
  Args args{cutoff};
  for (int64_t id : *accounts) args.push_back(id);
  args.push_back(limit);
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    auto e = scanEmailDB(*rows);
    if (!e) return Fail(e.error());
    out.push_back(ToEmail(*e));
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<int64_t> CountUnreadByGroup(Database& db, int64_t group_id) {
  auto accounts = ListShownAccountIDsByGroup(db, group_id);
  if (!accounts) return Fail(accounts.error());
  if (accounts->empty()) return int64_t{0};
  // The tab summary keeps exactly this count per account and tab.
  return CountUnreadTabMail(db, *accounts);
}

}  // namespace kestiva::db
