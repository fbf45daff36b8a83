/*
 * Stores, removes and looks up the bundling mode of a sender within an account. Each function that
 * takes a sender first passes it through one normaliser, so writes and look-ups meet on the same
 * key. Look-ups answer an empty string when no rule applies and keep real database failures as
 * errors. For the functions that take a list of accounts, an empty list means no filter.
 */
#include "core/db/bundles/bundle_rules.h"

#include "core/base/text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

std::string NormSender(const std::string& s) { return ToLowerASCII(TrimUnicodeSpace(s)); }

}  // namespace

Error UpsertBundleRule(Database& db, int64_t account_id, const std::string& sender, const std::string& mode) {
  std::string s = NormSender(sender);
  if (s.empty()) return Errorf("bundle_rules: empty sender_email");
  // The comparison is exact, so 'Sender' is refused. Quote makes an empty mode visible in the
  // message as "".
  if (mode != kBundleModeSender && mode != kBundleModeSenderSubject) {
    return Errorf("bundle_rules: invalid mode %s", Quote(mode).c_str());
  }
  return ExecError(
      db.Exec("INSERT OR REPLACE INTO bundle_rules (account_id, sender_email, mode, created_at) "
              "VALUES (?, ?, ?, ?)",
              {account_id, s, mode, FormatRFC3339(db.clock().Now())}));
}

Error RemoveBundleRule(Database& db, int64_t account_id, const std::string& sender) {
  // A blank sender normalises to '', which UpsertBundleRule never stores, so nothing is removed
  // for it.
  return ExecError(
      db.Exec("DELETE FROM bundle_rules WHERE account_id = ? AND sender_email = ?", {account_id, NormSender(sender)}));
}

Result<std::vector<BundleRule>> ListBundleRules(Database& db, const std::vector<int64_t>& account_ids) {
  // The empty list needs its own statement, because IN over an empty JSON array would match no
  // row.
  auto rows = account_ids.empty()
                  ? db.Query("SELECT account_id, sender_email, mode, COALESCE(created_at, '') FROM bundle_rules")
                  : db.Query(
                        "SELECT account_id, sender_email, mode, COALESCE(created_at, '') FROM bundle_rules "
                        "WHERE account_id IN (SELECT value FROM json_each(?))",
                        {JSONList(account_ids)});
  if (!rows) return Fail(rows.error());
  std::vector<BundleRule> out;
  while (rows->Next()) out.push_back({rows->Int64(0), rows->Text(1), rows->Text(2), rows->Text(3)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::string> BundleRuleMode(Database& db, int64_t account_id, const std::string& sender) {
  std::string s = NormSender(sender);
  if (account_id == 0 || s.empty()) return std::string();
  Row r = db.QueryRow("SELECT mode FROM bundle_rules WHERE account_id = ? AND sender_email = ?", {account_id, s});
  // No rule is an ordinary answer here, so it is split off before the general error check.
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

Result<std::string> BundleRuleModeInGroup(Database& db, int64_t group_id, const std::string& sender) {
  std::string s = NormSender(sender);
  if (group_id == 0 || s.empty()) return std::string();
  // Accounts of the group may hold different modes for one sender; LIMIT 1 without an order leaves
  // open which is returned.
  Row r = db.QueryRow(
      "SELECT mode FROM bundle_rules WHERE sender_email = ? "
      "AND account_id IN (SELECT id FROM accounts WHERE group_id = ?) LIMIT 1",
      {s, group_id});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

Result<bool> HasBundleRules(Database& db, const std::vector<int64_t>& account_ids) {
  // SELECT EXISTS yields one row holding 0 or 1 even for an empty table, so there is no case for
  // missing rows.
  Row r = account_ids.empty()
              ? db.QueryRow("SELECT EXISTS (SELECT 1 FROM bundle_rules)")
              : db.QueryRow(
                    "SELECT EXISTS (SELECT 1 FROM bundle_rules WHERE account_id IN (SELECT value FROM json_each(?)))",
                    {JSONList(account_ids)});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

}  // namespace kestiva::db
