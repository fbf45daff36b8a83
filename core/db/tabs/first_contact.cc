#include "core/db/tabs/first_contact.h"

#include <atomic>
#include <memory>

#include "core/base/text.h"
#include "core/db/tabs/internal.h"

namespace kestiva::db {

namespace {

// Written once at start-up and read from every thread afterwards; the
// atomic pointer keeps a late reader from seeing a half-assigned function.
std::atomic<std::shared_ptr<const SecurityCodeHook>>& HookCell() {
  static std::atomic<std::shared_ptr<const SecurityCodeHook>> cell;
  return cell;
}

}  // namespace

// Prompts are few and messages many: the prompt table drives the join, or
// the planner walks the account's whole main tab to find them.
const char* const tabstore::kFirstContactPromptIDsSQL =
    "SELECT p.email_id FROM email_first_contact_prompt p CROSS JOIN emails e ON e.id = p.email_id "
    "WHERE e.account_id IN (SELECT value FROM json_each(?)) AND COALESCE(e.is_deleted, 0) = 0 "
    "AND e.split_inbox_id = 'imbox'";

void SetSecurityCodeHook(SecurityCodeHook hook) {
  HookCell().store(hook ? std::make_shared<const SecurityCodeHook>(std::move(hook)) : nullptr);
}

bool SecurityCodeHookSet() { return HookCell().load() != nullptr; }

bool AskSecurityCodeHook(const std::string& subject, const std::optional<std::string>& list_unsub,
                         const std::optional<std::string>& precedence) {
  auto hook = HookCell().load();
  return hook && (*hook)(subject, list_unsub, precedence);
}

Result<std::vector<std::string>> ListFirstContactPromptIDs(Database& db, const std::vector<int64_t>& account_ids) {
  std::vector<std::string> out;
  if (account_ids.empty()) return out;
  auto rows = db.Query(tabstore::kFirstContactPromptIDsSQL, {JSONList(account_ids)});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back(rows->Text(0));
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<int64_t> ClearFirstContactPromptsForSender(Database& db, int64_t account_id, const std::string& sender) {
  std::string s = ToLowerASCII(TrimUnicodeSpace(sender));
  if (account_id <= 0 || s.empty()) return int64_t{0};
  auto r = db.Exec(
      "DELETE FROM email_first_contact_prompt WHERE EXISTS (SELECT 1 FROM emails e "
      "WHERE e.id = email_first_contact_prompt.email_id AND e.account_id = ? AND lower(e.sender_email) = ?)",
      {account_id, s});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

Result<bool> HasFirstContactPrompt(Database& db, const std::string& email_id) {
  Row r = db.QueryRow("SELECT 1 FROM email_first_contact_prompt WHERE email_id = ?", {email_id});
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(r.Err());
  return true;
}

}  // namespace kestiva::db
