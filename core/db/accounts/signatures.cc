/*
 * Reads and writes two small tables, one row per account for signatures and one row per group for
 * the default sender. Both setters first read the current state through the matching getter and
 * return false without writing when nothing would change. A missing row is an ordinary answer,
 * given as default values or 0, while other database errors are passed on. Resolving a sender
 * combines the stored default with the group's active accounts at the time of the call and writes
 * nothing back.
 */
#include "core/db/accounts/signatures.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"

namespace kestiva::db {
namespace {

std::string NowRFC3339() { return FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace

Result<SignatureLookup> GetAccountSignature(Database& db, int64_t account_id) {
  SignatureLookup out;
  out.signature.AccountID = account_id;
  Row r = db.QueryRow(
      "SELECT text, html, on_new, on_reply, updated_at FROM account_signatures WHERE account_id = ?",
      {account_id});
  // This test has to precede the general one, because a query without a row is also not ok. At
  // this point out still carries the defaults, with both flags on and found false.
  if (Is(r.Err(), kErrNoRows)) return out;
  if (!r.ok()) return Fail(r.Err());
  out.signature.Text = r.Text(0);
  out.signature.HTML = r.Text(1);
  out.signature.OnNew = r.Int64(2) != 0;
  out.signature.OnReply = r.Int64(3) != 0;
  out.signature.UpdatedAt = r.IsNull(4) ? "" : r.Text(4);
  out.found = true;
  return out;
}

Result<bool> UpsertAccountSignature(Database& db, const AccountSignature& sig) {
  auto cur = GetAccountSignature(db, sig.AccountID);
  if (!cur) return Fail(cur.error());
  const AccountSignature& s = cur->signature;
  // Without the found test, a first save of the default signature (empty, both flags on) would
  // equal the defaults returned for a missing row and would never be stored.
  if (cur->found && s.Text == sig.Text && s.HTML == sig.HTML && s.OnNew == sig.OnNew &&
      s.OnReply == sig.OnReply) {
    return false;
  }
  auto r = db.Exec(
      "INSERT INTO account_signatures (account_id, text, html, on_new, on_reply, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET text = excluded.text, "
      "html = excluded.html, on_new = excluded.on_new, on_reply = excluded.on_reply, "
      "updated_at = excluded.updated_at",
      {sig.AccountID, sig.Text, sig.HTML, sig.OnNew, sig.OnReply, NowRFC3339()});
  if (!r) return Fail(r.error());
  return true;
}

Result<bool> DeleteAccountSignature(Database& db, int64_t account_id) {
  auto r = db.Exec("DELETE FROM account_signatures WHERE account_id = ?", {account_id});
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

Result<std::vector<AccountSignature>> ListAccountSignatures(Database& db) {
  auto rows = db.Query(
      "SELECT account_id, text, html, on_new, on_reply, updated_at FROM account_signatures "
      "ORDER BY account_id");
  if (!rows) return Fail(rows.error());
  std::vector<AccountSignature> out;
  while (rows->Next()) {
    AccountSignature s;
    s.AccountID = rows->Int64(0);
    s.Text = rows->Text(1);
    s.HTML = rows->Text(2);
    s.OnNew = rows->Int64(3) != 0;
    s.OnReply = rows->Int64(4) != 0;
    s.UpdatedAt = rows->IsNull(5) ? "" : rows->Text(5);
    out.push_back(std::move(s));
  }
  // Next returns false both at the end and on a failure. Only Err tells them apart, so a list cut
  // short is not returned as complete.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> GroupDefaultFrom(Database& db, int64_t group_id) {
  Row r = db.QueryRow("SELECT account_id FROM group_default_from WHERE group_id = ?", {group_id});
  if (Is(r.Err(), kErrNoRows)) return int64_t{0};
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<bool> SetGroupDefaultFrom(Database& db, int64_t group_id, int64_t account_id) {
  auto cur = GroupDefaultFrom(db, group_id);
  if (!cur) return Fail(cur.error());
  // GroupDefaultFrom gives 0 for a missing row, so clearing a group that has no default compares 0
  // with 0 and stops here.
  if (*cur == account_id) return false;
  Result<ExecResult> r;
  // No default is represented by the absence of a row; this function does not store a 0.
  if (account_id == 0) {
    r = db.Exec("DELETE FROM group_default_from WHERE group_id = ?", {group_id});
  } else {
    r = db.Exec(
        "INSERT INTO group_default_from (group_id, account_id, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(group_id) DO UPDATE SET account_id = excluded.account_id, "
        "updated_at = excluded.updated_at",
        {group_id, account_id, NowRFC3339()});
  }
  if (!r) return Fail(r.error());
  return true;
}

Result<std::map<int64_t, int64_t>> ListGroupDefaultFrom(Database& db) {
  auto rows = db.Query("SELECT group_id, account_id FROM group_default_from");
  if (!rows) return Fail(rows.error());
  std::map<int64_t, int64_t> out;
  while (rows->Next()) out[rows->Int64(0)] = rows->Int64(1);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> ResolveDefaultFrom(Database& db, int64_t group_id) {
  auto active = ListActiveAccountIDsByGroup(db, group_id);
  if (!active) return Fail(active.error());
  // Also guards the front() call below, which is undefined on an empty vector.
  if (active->empty()) return int64_t{0};
  auto stored = GroupDefaultFrom(db, group_id);
  if (!stored) return Fail(stored.error());
  // A stored account that is no longer active is passed over but stays stored, so it takes effect
  // again once reactivated. With 1 stored and 2 and 3 active the answer is 2; the fallback relies
  // on the active ids arriving in ascending order.
  if (*stored != 0 && std::find(active->begin(), active->end(), *stored) != active->end()) return *stored;
  return active->front();
}

}  // namespace kestiva::db
