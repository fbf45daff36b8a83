// Open-operation masks over the operations table.
#include "core/db/operations/masks.h"

#include <algorithm>

#include "core/db/operations/internal.h"

namespace kestiva::db {

namespace {

constexpr const char* kOpenOutbound =
    "SELECT DISTINCT provider_msgid FROM operations WHERE account_id = ? AND kind IN ('move', 'delete') "
    "AND state IN ('pending', 'inflight') AND provider_msgid <> ''";
constexpr size_t kEmailSlice = 800;
// Lookups by message id go through the message-id index; the unary plus on
// state keeps the planner from scanning every open row through a state
// index instead (it has no statistics to tell which is smaller).

Result<std::unordered_set<std::string>> ReadIDs(Result<Rows> rows) {
  if (!rows) return Fail(rows.error());
  std::unordered_set<std::string> out;
  while (rows->Next()) out.insert(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

template <class Load>
Result<std::unordered_set<std::string>> KeysOf(const std::vector<OpKey>& keys, Load load) {
  std::unordered_set<std::string> out;
  if (keys.empty()) return out;
  std::unordered_map<int64_t, std::unordered_set<std::string>> open;
  for (const auto& k : keys) {
    if (open.count(k.AccountID)) continue;
    auto ids = load(k.AccountID);
    if (!ids) return Fail(ids.error());
    open.emplace(k.AccountID, std::move(*ids));
  }
  for (const auto& k : keys) {
    if (open[k.AccountID].count(k.ProviderMessageID)) out.insert(OutboundKey(k.AccountID, k.ProviderMessageID));
  }
  return out;
}

}  // namespace

std::string OutboundKey(int64_t account_id, const std::string& provider_message_id) {
  return std::to_string(account_id) + ":" + provider_message_id;
}

Result<std::unordered_set<std::string>> OpenOutboundProviderMsgIDs(Database& db, int64_t account_id) {
  return ReadIDs(db.Query(kOpenOutbound, {account_id}));
}

Result<std::unordered_set<std::string>> openOutboundProviderMsgIDsTx(Tx& tx, int64_t account_id) {
  return ReadIDs(tx.Query(kOpenOutbound, {account_id}));
}

Result<std::unordered_set<std::string>> OpenOutboundKeys(Database& db, const std::vector<OpKey>& keys) {
  return KeysOf(keys, [&](int64_t account) { return OpenOutboundProviderMsgIDs(db, account); });
}

Result<std::unordered_set<std::string>> OpenOutboundKeysTx(Tx& tx, const std::vector<OpKey>& keys) {
  return KeysOf(keys, [&](int64_t account) { return openOutboundProviderMsgIDsTx(tx, account); });
}

Result<std::unordered_map<std::string, std::vector<Operation>>> OpenOpsForEmails(
    Database& db, const std::vector<std::string>& email_ids) {
  std::unordered_map<std::string, std::vector<Operation>> out;
  std::string sql;
  size_t sql_ids = 0;
  for (size_t at = 0; at < email_ids.size(); at += kEmailSlice) {
    size_t n = std::min(kEmailSlice, email_ids.size() - at);
    if (n != sql_ids) {  // full slices share one statement text (and its cached statement)
      sql = std::string("SELECT ") + kOperationColumns +
            " FROM operations WHERE +state IN ('pending', 'inflight') AND email_id IN (?";
      for (size_t i = 1; i < n; ++i) sql += ",?";
      sql += ")";
      sql_ids = n;
    }
    Args args(email_ids.begin() + static_cast<std::ptrdiff_t>(at),
              email_ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    auto rows = db.Query(sql, args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      Operation op = ScanOperation(*rows);
      out[op.EmailID].push_back(std::move(op));
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

namespace {

// Whether an open operation `o` takes its message into the folder named by
// the parameters (type, name, type, type): a delete there when it is the
// Trash, a move there by name or by type. A payload that is not JSON names
// no target (json_extract of it fails the whole statement, and SQLite does
// not promise to stop at a false AND, hence the CASE).
constexpr const char* kIntoFolder =
    "((o.kind = 'delete' AND lower(?) = 'trash') OR (o.kind = 'move' AND CASE WHEN json_valid(o.payload) THEN ("
    "  (COALESCE(json_extract(o.payload, '$.target_folder'), '') != '' AND "
    "   json_extract(o.payload, '$.target_folder') = ?) OR "
    "  (COALESCE(json_extract(o.payload, '$.target_folder'), '') = '' AND ? != '' AND "
    "   lower(COALESCE(json_extract(o.payload, '$.target_folder_type'), '')) = lower(?))) ELSE 0 END))";

}  // namespace

Result<std::string> MovingCopyOutside(Database& db, int64_t account_id, const std::string& message_id,
                                      int64_t folder_id, const std::string& folder_type, const std::string& folder_name) {
  // An operation whose payload is not JSON names no target: it holds the
  // hub's row back, as any open move did before targets were read here.
  Row r = db.QueryRow(std::string("SELECT e.id FROM emails e JOIN operations o ON o.email_id = e.id LEFT JOIN folders "
                                  "f ON f.id = e.folder_id WHERE e.account_id = ? AND e.message_id = ? AND "
                                  "e.is_deleted = 0 AND e.folder_id != ? AND lower(COALESCE(f.folder_type, '')) != "
                                  "'sent' AND o.kind IN ('move', 'delete') AND o.state IN ('pending', 'inflight') AND "
                                  "NOT ") +
                          kIntoFolder + " LIMIT 1",
                      {account_id, message_id, folder_id, folder_type, folder_name, folder_type, folder_type});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

Result<std::string> MovedCopyOutside(Database& db, int64_t account_id, const std::string& message_id,
                                     int64_t folder_id, const std::string& folder_type,
                                     const std::string& folder_name) {
  Row r = db.QueryRow(
      std::string("SELECT e.id FROM emails e LEFT JOIN folders f ON f.id = e.folder_id WHERE e.account_id = ? AND "
                  "e.message_id = ? AND e.is_deleted = 0 AND e.folder_id != ? AND "
                  "lower(COALESCE(f.folder_type, '')) NOT IN ('sent', 'drafts') AND EXISTS (SELECT 1 FROM operations "
                  "o WHERE o.email_id = e.id AND o.kind = 'move' AND o.state IN ('confirmed', 'pending', "
                  "'inflight')) AND NOT EXISTS (SELECT 1 FROM operations o WHERE o.email_id = e.id AND o.kind = "
                  "'move' AND CASE WHEN json_valid(o.payload) THEN COALESCE(json_extract(o.payload, "
                  "'$.keep_source'), 0) ELSE 0 END) AND NOT EXISTS (SELECT 1 FROM operations o WHERE o.email_id = "
                  "e.id AND o.kind IN ('move', 'delete') AND o.state IN ('pending', 'inflight') AND NOT ") +
          kIntoFolder + ") LIMIT 1",
      {account_id, message_id, folder_id, folder_type, folder_name, folder_type, folder_type});
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

Result<MarkModSeqs> ConfirmedMarkModSeqs(Database& db, const std::string& email_id) {
  auto rows = db.Query(
      "SELECT payload, mod_seq FROM operations WHERE email_id = ? AND kind = 'set_flag' AND state = 'confirmed' AND "
      "mod_seq > 0",
      {email_id});
  if (!rows) return Fail(rows.error());
  MarkModSeqs out;
  while (rows->Next()) {
    auto p = ParseSetFlagPayload(rows->Text(0));
    const auto seq = static_cast<uint64_t>(rows->Int64(1));
    if (!p) continue;
    if (p->Flag == "seen") out.Seen = std::max(out.Seen, seq);
    if (p->Flag == "flagged") out.Flagged = std::max(out.Flagged, seq);
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

OpMask MaskForOps(const std::vector<Operation>& ops) {
  OpMask m;
  for (const auto& op : ops) {
    if (op.State != kOpPending && op.State != kOpInflight) continue;
    if (op.Kind == kOpMove || op.Kind == kOpDelete) {
      m.MoveOrDelete = true;
    } else if (op.Kind == kOpSetFlag) {
      auto p = ParseSetFlagPayload(op.Payload);
      if (!p) continue;
      if (p->Flag == "seen") m.Seen = true;
      if (p->Flag == "flagged") m.Flagged = true;
    }
  }
  return m;
}

}  // namespace kestiva::db
