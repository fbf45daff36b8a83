// The header-decode backfill. See header_repair.h.
#include "core/db/schema/header_repair.h"

#include <optional>
#include <string>
#include <vector>

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "core/db/sqlite/scan_util.h"
#include "core/mailheader/decode.h"

namespace kestiva::db {
namespace {

// A row copied out of the scan so that the query can be closed before any update. to_addrs is
// optional to keep NULL apart from an empty text.
struct Candidate {
  std::string id;
  std::string subject;
  std::string sender_name;
  std::optional<std::string> to_addrs;
};

// The recipient list with each entry's display name decoded; the old text
// when it is not a list of texts or nothing in it changes.
std::optional<std::string> DecodeRecipients(const std::optional<std::string>& to) {
  // An encoded word starts with "=?", so a text without it needs no parsing.
  if (!to || to->find("=?") == std::string::npos) return to;
  auto entries = ParseJSONTexts(*to);
  if (!entries) return to;
  bool changed = false;
  for (std::string& entry : *entries) {
    std::string now = mailheader::DecodeAddressName(entry);
    changed = changed || now != entry;
    entry = std::move(now);
  }
  // Dumping the list again could alter its spacing or escapes, so an unchanged list returns the
  // original text and the row isn't counted as changed.
  if (!changed) return to;
  return DumpJSONTexts(*entries);
}

}  // namespace

Result<int64_t> BackfillHeaderDecode(Database& db) {
  auto rows = db.Query(
      "SELECT id, subject, sender_name, to_addrs FROM emails WHERE instr(subject, '=?') > 0 OR "
      "instr(sender_name, '=?') > 0 OR instr(to_addrs, '=?') > 0");
  if (!rows) return Fail(Wrap("scan header-decode candidates", rows.error()));
  std::vector<Candidate> candidates;
  while (rows->Next()) {
    candidates.push_back({rows->Text(0), rows->Text(1), rows->Text(2), scan::OptText(*rows, 3)});
  }
  // Next also returns false on a read error, so this check keeps a partial scan from passing as
  // the full list.
  if (Error err = rows->Err()) return Fail(err);
  rows->Close();
  // With nothing to repair, no write transaction is started.
  if (candidates.empty()) return 0;

  auto tx = db.Begin();
  if (!tx) return Fail(Wrap("begin tx", tx.error()));
  auto stmt = tx->Cached("UPDATE emails SET subject = ?, sender_name = ?, to_addrs = ? WHERE id = ?");
  if (!stmt) return Fail(Wrap("prepare update", stmt.error()));
  int64_t count = 0;
  for (const auto& c : candidates) {
    std::string subject = mailheader::DecodeHeader(c.subject);
    std::string name = mailheader::DecodeHeader(c.sender_name);
    std::optional<std::string> to = DecodeRecipients(c.to_addrs);
    // The scan is wider than the repair: a subject like "why =? here" is selected but decodes to
    // itself, and is neither written nor counted.
    if (subject == c.subject && name == c.sender_name && to == c.to_addrs) continue;
    // All three columns are written even if one changed; the others get their old values back.
    if (auto r = stmt->Exec({subject, name, to, c.id}); !r) {
      return Fail(Wrap("update row " + Quote(c.id), r.error()));  // the transaction rolls back
    }
    ++count;
  }
  *stmt = Stmt();
  if (Error err = tx->Commit()) return Fail(Wrap("commit", err));
  return count;
}

}  // namespace kestiva::db
