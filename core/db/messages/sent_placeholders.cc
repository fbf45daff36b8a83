// Sent placeholders, their folding into server copies, slot absorption and
// the Message-ID alias table. See sent_placeholders.h.
#include "core/db/messages/sent_placeholders.h"

#include <set>
#include <tuple>
#include <utility>

#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/ingest_tx.h"
#include "core/db/messages/internal.h"
#include "core/db/messages/message_state.h"

namespace kestiva::db {
namespace {

// Reconciles locally stored copies of sent mail, which carry negative uids, with the rows a server
// delivers under the same Message-ID. For a batch, matching negative rows are gathered, those
// whose folder slot is free take the server uid, and the collapse moves the dependants of the
// others to a stored server row and deletes them. The collapse reads the table afresh, so rows
// that were repointed, now with positive uids, drop out of it. A changed Message-ID goes another
// way: the alias is written first, then the placeholder's id, uid and thread. The lookups are
// templates, so handle and transaction run the same SQL.
constexpr size_t kMessageIDSlice = 400;

// Identifiers cannot be bound as parameters, so table and column names read from the schema are
// quoted before they are joined into SQL. An embedded quote is doubled: a"b becomes "a""b".
std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// The sign of the uid tells the two kinds of row apart: above zero the server numbered it, below
// zero it is local. The MessageID test comes before any dereference, so callers may use
// *e.MessageID once this holds.
bool IsServerRowWithID(const EmailDB& e) { return e.UID > 0 && e.MessageID && !e.MessageID->empty(); }

// The lookups below, through the handle or through a transaction the caller
// holds.
template <class Q>
Result<std::optional<SentPlaceholderRow>> sentPlaceholderOn(Q& q, int64_t account_id, const std::string& message_id) {
  if (message_id.empty()) return std::optional<SentPlaceholderRow>();
  Row r = q.QueryRow(
      "SELECT e.id, e.folder_id, e.uid FROM emails e JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id = ? AND e.message_id = ? AND e.uid < 0 AND e.is_deleted = 0 AND f.folder_type = 'sent' "
      "ORDER BY e.rowid LIMIT 1",
      {account_id, message_id});
  // Finding no row is an ordinary answer and gives nullopt; any other error goes to the caller, so
  // a failed read is not mistaken for a missing placeholder.
  if (Is(r.Err(), kErrNoRows)) return std::optional<SentPlaceholderRow>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<SentPlaceholderRow>(SentPlaceholderRow{r.Text(0), r.Int64(1), r.Int64(2)});
}

// Looks across all folders of the account. There is no ORDER BY, so when several live copies exist
// the caller must not rely on which id comes back.
template <class Q>
Result<std::string> liveServerRowOn(Q& q, int64_t account_id, const std::string& message_id) {
  if (message_id.empty()) return std::string();
  Row r = q.QueryRow(
      "SELECT id FROM emails WHERE account_id = ? AND message_id = ? AND uid > 0 AND is_deleted = 0 LIMIT 1",
      {account_id, message_id});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

// Narrowed to one folder and ordered by id, so the answer is repeatable: of "z-live" and "a-live"
// it gives "a-live", whichever was inserted first.
template <class Q>
Result<std::string> liveServerRowInFolderOn(Q& q, int64_t account_id, int64_t folder_id,
                                            const std::string& message_id) {
  if (message_id.empty()) return std::string();
  Row r = q.QueryRow(
      "SELECT id FROM emails WHERE account_id = ? AND folder_id = ? AND message_id = ? AND uid > 0 "
      "AND is_deleted = 0 ORDER BY id LIMIT 1",
      {account_id, folder_id, message_id});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

}  // namespace

// Hashes the bytes with 32-bit FNV-1a, keeps the low 31 bits and maps 0..2147483647 onto
// -1..-2147483648, so the result cannot meet a server uid. For "abc" the low bits are 440920331
// and the uid is -440920332. Two Message-IDs can share a value, so an equal uid does not prove an
// equal message.
int64_t PlaceholderUID(std::string_view message_id) {
  uint32_t h = 2166136261u;
  // The bytes must be read as unsigned: a signed char of 0x80 or above would be sign-extended and
  // flip the upper bits of h, giving another uid for the same id.
  for (unsigned char c : message_id) {
    h ^= c;
    h *= 16777619u;
  }
  int64_t low31 = h & 0x7fffffffu;
  return -low31 - 1;
}

// Collects every negative-uid row whose account and Message-ID match a server row of the batch.
// Neither folder type nor is_deleted is tested, so the result is wider than that of
// sentPlaceholderOn. An account gets an entry only when a row was found, which is why callers can
// take an empty map to mean there is nothing to fold.
Result<PlaceholderMap> batchPlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows) {
  // The set drops Message-IDs repeated within the batch, as when one message arrives in two
  // folders; otherwise an id falling into two slices would list its placeholder twice.
  std::map<int64_t, std::set<std::string>> ids_by_account;
  for (const auto& e : rows) {
    if (IsServerRowWithID(e)) ids_by_account[e.AccountID].insert(*e.MessageID);
  }
  PlaceholderMap found;
  for (const auto& [account_id, ids] : ids_by_account) {
    std::vector<std::string> list(ids.begin(), ids.end());
    // Each query takes at most 400 ids, passed as one JSON array, so the statement text and its
    // two parameters stay the same for any slice size. With 950 ids the slices hold 400, 400 and
    // 150.
    for (size_t i = 0; i < list.size(); i += kMessageIDSlice) {
      size_t n = std::min(kMessageIDSlice, list.size() - i);
      auto q = tx.Query(
          "SELECT id, folder_id, message_id FROM emails WHERE account_id = ? AND uid < 0 AND message_id IN (SELECT "
          "value FROM json_each(?))",
          {account_id, JSONList(std::vector<std::string>(list.begin() + i, list.begin() + i + n))});
      if (!q) return Fail(Wrap("scan placeholders", q.error()));
      while (q->Next()) found[account_id].push_back(SentPlaceholder{q->Text(0), q->Int64(1), q->Text(2)});
      if (Error err = q->Err()) return Fail(Wrap("scan placeholders", err));
    }
  }
  return found;
}

// Gives a placeholder the uid of the incoming server row when account, folder and Message-ID all
// agree. It must run before the batch is stored, since a slot that is already filled rules the
// placeholder out. Placeholders in other folders are left untouched for collapsePlaceholdersTx.
Error repointPlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows, const PlaceholderMap& found) {
  if (found.empty()) return {};
  // One placeholder per (account, folder, Message-ID), the first listed;
  // a key is dropped once used, so a placeholder is repointed at most once.
  std::map<std::tuple<int64_t, int64_t, std::string>, std::string> index;
  for (const auto& [account_id, list] : found) {
    // emplace does not overwrite, so a second placeholder with the same key is ignored here and
    // keeps its negative uid.
    for (const SentPlaceholder& p : list) index.emplace(std::make_tuple(account_id, p.folder_id, p.message_id), p.id);
  }
  for (const auto& e : rows) {
    if (!IsServerRowWithID(e)) continue;
    auto it = index.find(std::make_tuple(e.AccountID, e.FolderID, *e.MessageID));
    if (it == index.end()) continue;
    // Any row counts as holding the slot, a deleted one too, because the update below would
    // collide with it just the same.
    Row slot = tx.QueryRow("SELECT 1 FROM emails WHERE account_id = ? AND folder_id = ? AND uid = ?",
                           {e.AccountID, e.FolderID, e.UID});
    if (slot.ok()) continue;  // the server row is already stored: the collapse folds the placeholder
    if (!Is(slot.Err(), kErrNoRows)) return Wrap("repoint: read target slot", slot.Err());
    auto r = tx.Exec("UPDATE emails SET uid = ?, provider_message_id = ? WHERE id = ?",
                     {e.UID, e.ProviderMessageID, it->second});
    if (!r) return Wrap("repoint placeholder " + it->second, r.error());
    // Without this, a second incoming row with the same key but another uid would move the
    // placeholder again, off the uid it has just been given.
    index.erase(it);
  }
  return {};
}

// Folds what is left once server rows are stored. The survivor is looked up in the whole account,
// so a placeholder in Sent can fold into a copy that exists only in another folder.
Error collapsePlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows) {
  auto found = batchPlaceholdersTx(tx, rows);
  if (!found) return found.error();
  if (found->empty()) return {};
  // The schema scan costs a query per table, so it is done once for the batch, and only after some
  // placeholder was found.
  auto refs = emailDependentRefsTx(tx);
  if (!refs) return refs.error();
  for (const auto& [account_id, list] : *found) {
    for (const SentPlaceholder& p : list) {
      Row survivor = tx.QueryRow(
          "SELECT id FROM emails WHERE account_id = ? AND message_id = ? AND uid > 0 ORDER BY rowid LIMIT 1",
          {account_id, p.message_id});
      // No server row is stored for this Message-ID, so the placeholder is still the only copy and
      // stays.
      if (Is(survivor.Err(), kErrNoRows)) continue;
      if (!survivor.ok()) return Wrap("collapse: find survivor", survivor.Err());
      // Dependants must move before the delete: a table declared with ON DELETE CASCADE would
      // otherwise lose its rows together with the placeholder.
      if (Error e = moveEmailDependentsTx(tx, *refs, p.id, survivor.Text(0))) {
        return Wrap("collapse placeholder " + p.id, e);
      }
      if (auto r = tx.Exec("DELETE FROM emails WHERE id = ?", {p.id}); !r) {
        return Wrap("collapse placeholder " + p.id, r.error());
      }
    }
  }
  return {};
}

// Single-pair form of the move. It reads the schema on each call, so a loop over many pairs does
// better to fetch the refs once, as the collapse does. The row `from_id` itself is not deleted.
Error repointEmailRefsTx(Tx& tx, const std::string& from_id, const std::string& to_id) {
  auto refs = emailDependentRefsTx(tx);
  if (!refs) return refs.error();
  return moveEmailDependentsTx(tx, *refs, from_id, to_id);
}

Result<std::vector<emailDependentRef>> emailDependentRefsTx(Tx& tx) {
  std::vector<std::string> tables;
  {
    auto rows = tx.Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name <> 'emails' AND name NOT LIKE 'sqlite_%'");
    if (!rows) return Fail(Wrap("list tables", rows.error()));
    while (rows->Next()) tables.push_back(rows->Text(0));
    if (Error err = rows->Err()) return Fail(Wrap("list tables", err));
  }
  std::vector<emailDependentRef> out;
  for (const std::string& table : tables) {
    auto keys = tx.Query("PRAGMA foreign_key_list(" + QuoteIdent(table) + ")");
    // Columns are gathered per table and appended only when the key list was read to its end, so a
    // table that fails midway adds none of its columns.
    if (!keys) continue;  // unreadable: this table is not rewritten
    // Columns: id, seq, table, from, to, on_update, on_delete, match.
    std::vector<emailDependentRef> found;
    while (keys->Next()) {
      std::string target = keys->Text(2), from = keys->Text(3);
      // The key list gives the parent's name as the child table spelled it, so REFERENCES
      // EMAILS(id) has to match as well.
      if (EqualFoldASCII(target, "emails") && !from.empty()) found.push_back({table, from});
    }
    if (keys->Err()) continue;
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

Error moveEmailDependentsTx(Tx& tx, const std::vector<emailDependentRef>& refs, const std::string& from_id,
                            const std::string& to_id) {
  // An empty id on either side would match or write blank references, and equal ids have nothing
  // to move; both count as success.
  if (from_id.empty() || to_id.empty() || from_id == to_id) return {};
  for (const auto& ref : refs) {
    // OR IGNORE skips only the rows that conflict. If `from_id` and `to_id` each have a note in a
    // table keyed by email, the note of `from_id` stays on it while its rows in other tables still
    // move.
    auto r = tx.Exec("UPDATE OR IGNORE " + QuoteIdent(ref.table) + " SET " + QuoteIdent(ref.column) + " = ? WHERE " +
                         QuoteIdent(ref.column) + " = ?",
                     {to_id, from_id});
    if (!r) return Wrap("move " + ref.table + "." + ref.column + " " + from_id + "→" + to_id, r.error());
  }
  return {};
}

Result<std::optional<SentPlaceholderRow>> SentPlaceholderForMessageID(Database& db, int64_t account_id,
                                                                      const std::string& message_id) {
  return sentPlaceholderOn(db, account_id, message_id);
}

// Reading through the caller's transaction also sees rows it has written but not yet committed.
Result<std::optional<SentPlaceholderRow>> SentPlaceholderForMessageIDTx(Tx& tx, int64_t account_id,
                                                                        const std::string& message_id) {
  return sentPlaceholderOn(tx, account_id, message_id);
}

// ---------------------------------------------------------------- aliases

Error RepointSentPlaceholder(Database& db, int64_t account_id, const std::string& old_message_id,
                             const std::string& new_message_id) {
  if (old_message_id.empty() || new_message_id.empty() || old_message_id == new_message_id) return {};
  // The alias goes first and does not depend on a placeholder: with none stored, the call ends
  // after the scan and the old id can still be resolved.
  if (Error e = RecordMessageIDAlias(db, account_id, old_message_id, new_message_id)) {
    return Wrap("repoint sent placeholder", e);
  }
  struct Found {
    std::string id;
    int64_t folder_id;
    bool is_root;
  };
  std::vector<Found> found;
  auto rows =
      db.Query("SELECT id, folder_id, thread_id FROM emails WHERE account_id = ? AND message_id = ? AND uid < 0",
               {account_id, old_message_id});
  if (!rows) return Wrap("repoint sent placeholder: scan", rows.error());
  while (rows->Next()) {
    // A conversation is named after its root's Message-ID, so a thread_id equal to the row's own
    // old id marks it as the root. A null thread_id is not a root.
    found.push_back({rows->Text(0), rows->Int64(1), !rows->IsNull(2) && rows->Text(2) == old_message_id});
  }
  if (Error err = rows->Err()) return err;
  // Matches are copied out and the cursor closed before the updates, which change the very
  // message_id the scan selects on.
  rows->Close();
  if (found.empty()) return {};

  int64_t new_uid = PlaceholderUID(new_message_id);
  for (const Found& p : found) {
    // The new Message-ID goes on first, so that a row already holding the
    // target slot is recognised as a copy of this same message.
    if (auto r = db.Exec("UPDATE emails SET message_id = ? WHERE id = ?", {new_message_id, p.id}); !r) {
      return Wrap("repoint sent placeholder " + p.id, r.error());
    }
    // A copy of the same message in the target slot is merged into this row, which keeps its id. A
    // different message is left there, and the uid update below then fails on the uniqueness of
    // the slot.
    auto absorbed = absorbSlotOccupant(db, p.id, account_id, p.folder_id, new_uid);
    if (!absorbed) return Wrap("repoint sent placeholder", absorbed.error());
    if (auto r = db.Exec("UPDATE emails SET uid = ? WHERE id = ?", {new_uid, p.id}); !r) {
      return Wrap("repoint sent placeholder " + p.id, r.error());
    }
    // Renaming the root renames the whole conversation, replies included, or they would point to a
    // thread id that no message carries. A placeholder that is itself a reply keeps its thread.
    if (p.is_root) {
      auto r = db.Exec("UPDATE emails SET thread_id = ? WHERE account_id = ? AND thread_id = ?",
                       {new_message_id, account_id, old_message_id});
      if (!r) return Wrap("repoint sent placeholder thread " + p.id, r.error());
    }
  }
  return {};
}

Error RecordMessageIDAlias(Database& db, int64_t account_id, const std::string& old_message_id,
                           const std::string& new_message_id) {
  if (old_message_id.empty() || new_message_id.empty() || old_message_id == new_message_id) return {};
  // There is one alias per account and old id. Recording "<b>" and later "<c>" for "<a>" leaves
  // only "<c>", with the time of the later call.
  auto r = db.Exec(
      "INSERT INTO message_id_aliases (account_id, old_message_id, new_message_id, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (account_id, old_message_id) DO UPDATE SET new_message_id = excluded.new_message_id, "
      "created_at = excluded.created_at",
      {account_id, old_message_id, new_message_id, UnixMillis(db.clock().Now())});
  if (!r) return Wrap("record message-id alias", r.error());
  return {};
}

namespace {

// Follows a single step: with a→b and b→c recorded, asking for a gives b.
template <class Q>
Result<std::string> messageIDAliasOn(Q& q, int64_t account_id, const std::string& old_message_id) {
  if (old_message_id.empty()) return std::string();
  Row r = q.QueryRow("SELECT new_message_id FROM message_id_aliases WHERE account_id = ? AND old_message_id = ?",
                     {account_id, old_message_id});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

// A live server copy of the Message-ID that sits where sent mail is filed.
// A draft's own copy carries the Message-ID the message goes out with, in
// Drafts (and, deleted or moved, in Trash or Spam): it says nothing of
// whether the message went.
template <class Q>
Result<bool> deliveredCopyOf(Q& q, int64_t account_id, const std::string& message_id) {
  if (message_id.empty()) return false;
  // The LEFT JOIN keeps mail whose folder row is absent, and COALESCE turns the gaps into empty
  // strings, so InSent can still judge by folder_name and labels.
  auto rows = q.Query(
      "SELECT COALESCE(f.folder_type, ''), COALESCE(f.remote_name, ''), COALESCE(e.folder_name, ''), e.labels "
      "FROM emails e LEFT JOIN folders f ON f.id = e.folder_id "
      "WHERE e.account_id = ? AND e.message_id = ? AND e.uid > 0 AND e.is_deleted = 0",
      {account_id, message_id});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    // Only the folder name and labels are filled in; a null labels column leaves Labels unset
    // rather than empty.
    EmailDB copy;
    copy.FolderName = rows->Text(2);
    if (!rows->IsNull(3)) copy.Labels = rows->Text(3);
    if (InSent(rows->Text(0), rows->Text(1), copy)) return true;
  }
  if (Error err = rows->Err()) return Fail(err);
  return false;
}

template <class Q>
Result<bool> sentCopyDeliveredOn(Q& q, int64_t account_id, const std::string& message_id) {
  auto delivered = deliveredCopyOf(q, account_id, message_id);
  // Both an error and a yes end the search here; the alias is consulted only after a definite no.
  if (!delivered || *delivered) return delivered;
  auto alias = messageIDAliasOn(q, account_id, message_id);
  if (!alias) return Fail(alias.error());
  // Without an alias the id is empty, and deliveredCopyOf answers false for that without a query.
  return deliveredCopyOf(q, account_id, *alias);
}

}  // namespace

Result<std::string> MessageIDAlias(Database& db, int64_t account_id, const std::string& old_message_id) {
  return messageIDAliasOn(db, account_id, old_message_id);
}

Result<bool> SentCopyDelivered(Database& db, int64_t account_id, const std::string& message_id) {
  return sentCopyDeliveredOn(db, account_id, message_id);
}

Result<bool> SentCopyDeliveredTx(Tx& tx, int64_t account_id, const std::string& message_id) {
  return sentCopyDeliveredOn(tx, account_id, message_id);
}

Result<std::string> LiveServerRowIDForMessageID(Database& db, int64_t account_id, const std::string& message_id) {
  return liveServerRowOn(db, account_id, message_id);
}

Result<std::string> LiveServerRowIDForMessageIDTx(Tx& tx, int64_t account_id, const std::string& message_id) {
  return liveServerRowOn(tx, account_id, message_id);
}

Result<std::string> LiveServerRowIDInFolder(Database& db, int64_t account_id, int64_t folder_id,
                                            const std::string& message_id) {
  return liveServerRowInFolderOn(db, account_id, folder_id, message_id);
}

Result<std::string> LiveServerRowIDInFolderTx(Tx& tx, int64_t account_id, int64_t folder_id,
                                              const std::string& message_id) {
  return liveServerRowInFolderOn(tx, account_id, folder_id, message_id);
}

}  // namespace kestiva::db
