// Account-wide wipes and display-name discovery. See wipes.h.
#include "core/db/accounts/wipes.h"

#include <map>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/internal.h"

namespace kestiva::db {

const Error ErrAccountAlreadyOnboarded = Error::New("db: account already onboarded");

namespace {

// What an account's synced mail leaves behind, in an order that satisfies
// the foreign keys; each statement takes the account id.
constexpr const char* kSyncedDataWipe[] = {
    "DELETE FROM sender_features WHERE group_id = (SELECT group_id FROM accounts WHERE id = ?)",
    "DELETE FROM operations WHERE account_id = ?",
    "DELETE FROM sync_events WHERE account_id = ?",
    "DELETE FROM attachments WHERE account_id = ?",
    "DELETE FROM emails WHERE account_id = ?",
    "DELETE FROM folders WHERE account_id = ?",
    "DELETE FROM email_feed_tombstones WHERE account_id = ?",
    "DELETE FROM email_feed_tombstone_prunes WHERE account_id = ?",
};

// Must run after kSyncedDataWipe when both are used: that list's first statement looks up group_id
// in the accounts row, which this list deletes. The accounts row goes last here because the rows
// before it refer to it by account_id.
constexpr const char* kAccountWipe[] = {
    "DELETE FROM receipt_extracts WHERE account_id = ?",
    "DELETE FROM receipts WHERE account_id = ?",
    "DELETE FROM receipt_coverage WHERE account_id = ?",
    "DELETE FROM sender_preferences WHERE account_id = ?",
    "DELETE FROM account_signatures WHERE account_id = ?",
    "DELETE FROM group_default_from WHERE account_id = ?",
    "DELETE FROM account_credentials WHERE account_id = ?",
    "DELETE FROM accounts WHERE id = ?",
};

constexpr const char* kOnboardingWipe[] = {
    "DELETE FROM sync_events WHERE account_id = ?",
    "DELETE FROM attachments WHERE account_id = ?",
    "DELETE FROM emails WHERE account_id = ?",
    "DELETE FROM folders WHERE account_id = ?",
    "DELETE FROM sender_preferences WHERE account_id = ?",
    "DELETE FROM account_credentials WHERE account_id = ?",
    "DELETE FROM accounts WHERE id = ?",
};

// Runs the statements in array order and stops at the first failure, naming the failing SQL and
// keeping the original error as the cause. N comes from the array itself, so a statement added to
// a list is picked up without further change. Each statement must have exactly one placeholder,
// for the account id. Nothing is committed here; that stays with the caller.
template <size_t N>
Error RunAll(Tx& tx, const char* const (&stmts)[N], int64_t account_id, const char* what) {
  for (const char* sql : stmts) {
    if (auto r = tx.Exec(sql, {account_id}); !r) return Error::WithCause(std::string(what) + " " + Quote(sql) +
                                                                             ": " + r.error().Message(),
                                                                         r.error());
  }
  return {};
}

}  // namespace

// Loads the account's address, reads the names its mail was sent under, and picks the most
// frequent one, with the more recently used name winning a tie. An account with a blank address
// gives an empty name; an unknown account id is an error.
Result<std::string> AutoDiscoverAccountDisplayName(Database& db, int64_t account_id) {
  Row acct = db.QueryRow("SELECT email FROM accounts WHERE id = ?", {account_id});
  if (!acct.ok()) return Fail(Wrap("load account email", acct.Err()));
  std::string address(TrimSpace(acct.Text(0)));
  if (address.empty()) return std::string();
  // The filters apply before the LIMIT, so blank names and names that merely repeat the address
  // use up none of the 50 places. datetime() brings the timestamps to one form, so they sort by
  // moment and not by spelling; a timestamp it cannot read becomes NULL and sorts last.
  auto rows = db.Query(
      "SELECT TRIM(sender_name) FROM emails WHERE lower(sender_email) = lower(?) AND TRIM(sender_name) <> '' AND "
      "lower(TRIM(sender_name)) <> lower(TRIM(sender_email)) AND COALESCE(is_deleted, 0) = 0 "
      "ORDER BY datetime(timestamp) DESC LIMIT 50",
      {address});
  if (!rows) return Fail(rows.error());
  // Rows come newest first, so the first sighting of a name is its newest.
  std::map<std::string, std::pair<int, int>> seen;  // name -> (count, rank of newest)
  int rank = 0;
  while (rows->Next()) {
    // try_emplace stores the current rank only when the name is new; later sightings just raise
    // the count. Names read as A, B, A end as A (2, 0) and B (1, 1).
    auto [it, fresh] = seen.try_emplace(rows->Text(0), 0, rank);
    ++it->second.first;
    ++rank;
  }
  if (Error err = rows->Err()) return Fail(err);
  std::string best;
  std::pair<int, int> best_score{0, 0};
  for (const auto& [name, score] : seen) {
    // Each stored count is at least 1, so the first name beats the initial {0, 0}. On equal counts
    // the lower rank wins: with (25, 1) against (25, 0) the second is taken, whatever the
    // alphabetical order of the map.
    if (score.first > best_score.first || (score.first == best_score.first && score.second < best_score.second)) {
      best = name;
      best_score = score;
    }
  }
  return best;
}

Result<bool> ClearFailedOnboarding(Database& db, const std::string& address) {
  Row acct = db.QueryRow("SELECT id, setup_completed FROM accounts WHERE email = ?", {address});
  if (Is(acct.Err(), kErrNoRows)) return false;
  if (!acct.ok()) return Fail(Wrap("lookup existing account", acct.Err()));
  // Checked before anything is deleted, so an account that finished setup is refused with its rows
  // untouched.
  if (acct.Bool(1)) return Fail(ErrAccountAlreadyOnboarded);
  int64_t id = acct.Int64(0);
  auto tx = db.Begin();
  if (!tx) return Fail(Wrap("begin cleanup tx", tx.error()));
  if (Error err = RunAll(*tx, kOnboardingWipe, id, "cleanup")) return Fail(err);
  // None of the statement lists touches settings, so they are removed separately, in the same
  // transaction as the account they belong to.
  if (Error err = deleteAccountScopedSettings(*tx, id)) return Fail(err);
  if (Error err = tx->Commit()) return Fail(Wrap("commit cleanup", err));
  return true;
}

Error DeleteAccountAndData(Database& db, int64_t account_id) {
  auto tx = db.Begin();
  if (!tx) return Wrap("begin delete-account tx", tx.error());
  if (Error err = RunAll(*tx, kSyncedDataWipe, account_id, "delete-account cleanup")) return err;
  // Second on purpose: the synced-data list still needs the accounts row to find the group.
  if (Error err = RunAll(*tx, kAccountWipe, account_id, "delete-account cleanup")) return err;
  if (Error err = deleteAccountScopedSettings(*tx, account_id)) return err;
  return tx->Commit();
}

Error ClearAccountSyncedData(Database& db, int64_t account_id) {
  auto tx = db.Begin();
  if (!tx) return Wrap("begin resync-clear tx", tx.error());
  // The sender_features statement works by group, so it clears the features of the account's whole
  // group, not just those derived from this account.
  if (Error err = RunAll(*tx, kSyncedDataWipe, account_id, "resync-clear")) return err;
  // A one-element list lets RunAll bind the id and word the error as for the deletes. Being in the
  // same transaction, last_sync cannot go on claiming a sync for mail that has been removed.
  static constexpr const char* kClearLastSync[] = {"UPDATE accounts SET last_sync = NULL WHERE id = ?"};
  if (Error err = RunAll(*tx, kClearLastSync, account_id, "resync-clear")) return err;
  return tx->Commit();
}

}  // namespace kestiva::db
