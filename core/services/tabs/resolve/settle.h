// One tab per conversation, recomputed: the members' tabs are worked out
// afresh by the walk, unified in memory, and each message whose tab
// changed is written with the guarded single-row update. Used where the
// stored tabs cannot be trusted (a sender decision changed, one message
// changed); the stored-tab path lives in core/db/tabs/thread_tabs.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/db/accounts/folders.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::tabs {

// Lives for one call.
class tabSettler {
 public:
  using ContextProvider = std::function<const catContext*(int64_t account_id)>;
  tabSettler(db::Database& db, ContextProvider ctx) : db_(db), ctx_(std::move(ctx)) {}

  // (known, changed): whether the message is in the settler, and whether
  // its recomputed tab differs from the stored one.
  std::pair<bool, bool> addID(const std::string& email_id);
  std::pair<bool, bool> addEmail(const db::EmailDB& e);
  Error addThreads(int64_t account_id, const std::vector<std::string>& thread_ids);
  void unify(int64_t account_id, const std::vector<std::string>& thread_ids);
  // Writes every added message whose recomputed tab differs from its
  // stored one; the number of updates that ran without error.
  int64_t write(const std::string& label);

  const std::optional<std::string>* recomputed(const std::string& email_id) const;

 private:
  bool unifyEligible(const db::EmailDB* e, const std::optional<std::string>& tab) const;
  std::pair<bool, bool> stateOf(const std::string& id) const;

  db::Database& db_;
  ContextProvider ctx_;
  std::unordered_map<int64_t, std::optional<db::Folder>> folders_;
  std::unordered_map<std::string, db::EmailDB> rows_;
  std::unordered_map<std::string, std::optional<std::string>> tabs_;
  std::vector<std::string> order_;
  std::map<std::pair<int64_t, std::string>, std::vector<std::string>> threads_;
};

// A context provider that knows only this one account.
tabSettler::ContextProvider singleAccountCat(int64_t account_id, const catContext* ctx);

// Re-files the members of those conversations; (number written, error).
Result<int64_t> recomputeThreadTabs(db::Database* db, int64_t account_id, const std::vector<std::string>& thread_ids,
                                    const catContext& ctx);
// Re-files the whole conversation of one message; problems are printed as
// warnings.
void settleEmailThread(db::Database* db, const std::string& email_id);

}  // namespace kestiva::services::tabs
