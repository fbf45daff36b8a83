#include "core/services/tabs/resolve/settle.h"

#include <cstdio>

#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/thread_state.h"
#include "core/db/tabs/first_contact.h"
#include "core/db/tabs/thread_tabs.h"

namespace kestiva::services::tabs {

namespace {

// The conversation rank: "vip", then "imbox", then every other tab, then
// "other"; the smallest prefixed text wins.
std::string RankKey(const std::string& tab) {
  char rank = tab == kVIP ? '0' : tab == kImbox ? '1' : tab == kOther ? '3' : '2';
  return rank + tab;
}

bool SameTab(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

tabSettler::ContextProvider singleAccountCat(int64_t account_id, const catContext* ctx) {
  return [account_id, ctx](int64_t id) -> const catContext* { return id == account_id ? ctx : nullptr; };
}

std::pair<bool, bool> tabSettler::stateOf(const std::string& id) const {
  auto row = rows_.find(id);
  auto tab = tabs_.find(id);
  return {true, !SameTab(row->second.SplitInboxID, tab->second)};
}

std::pair<bool, bool> tabSettler::addID(const std::string& email_id) {
  if (rows_.count(email_id)) return stateOf(email_id);
  auto e = db::GetEmail(db_, email_id);
  if (!e || e->ID.empty()) return {false, false};
  return addEmail(*e);
}

std::pair<bool, bool> tabSettler::addEmail(const db::EmailDB& e) {
  const catContext* ctx = ctx_ ? ctx_(e.AccountID) : nullptr;
  if (!ctx) return {false, false};
  auto cached = folders_.find(e.FolderID);
  if (cached == folders_.end()) {
    auto f = db::GetFolderByID(db_, e.FolderID);
    cached = folders_.emplace(e.FolderID, f ? std::optional<db::Folder>(*f) : std::nullopt).first;
  }
  if (!cached->second) return {false, false};
  std::vector<std::string> labels = parseLabelsJSON(e.Labels);
  ResolveResult r = ctx->resolve(labels, e, cached->second);
  rows_[e.ID] = e;
  tabs_[e.ID] = r.tab;
  order_.push_back(e.ID);
  if (e.ThreadID && !e.ThreadID->empty()) threads_[{e.AccountID, *e.ThreadID}].push_back(e.ID);
  return stateOf(e.ID);
}

Error tabSettler::addThreads(int64_t account_id, const std::vector<std::string>& thread_ids) {
  if (thread_ids.empty()) return {};
  auto ids = db::ListLiveEmailIDsInThreads(db_, account_id, thread_ids);
  if (!ids) return Wrap("tab settle: list conversation members", ids.error());
  for (const std::string& id : *ids) (void)addID(id);
  return {};
}

bool tabSettler::unifyEligible(const db::EmailDB* e, const std::optional<std::string>& tab) const {
  if (!e || e->IsDeleted || !tab || tab->empty()) return false;
  if (e->ManualSplitInboxID) return false;
  if (*tab == kImbox && db::AskSecurityCodeHook(e->Subject, e->ListUnsubscribe, e->Precedence)) return false;
  return true;
}

void tabSettler::unify(int64_t account_id, const std::vector<std::string>& thread_ids) {
  for (const std::string& tid : thread_ids) {
    if (tid.empty()) continue;
    auto members = threads_.find({account_id, tid});
    if (members == threads_.end()) continue;
    std::optional<std::string> best;
    for (const std::string& id : members->second) {
      auto row = rows_.find(id);
      const std::optional<std::string>& tab = tabs_[id];
      if (!unifyEligible(row == rows_.end() ? nullptr : &row->second, tab)) continue;
      std::string key = RankKey(*tab);
      if (!best || key < *best) best = std::move(key);
    }
    if (!best) continue;
    std::string winner = best->substr(1);
    for (const std::string& id : members->second) {
      auto row = rows_.find(id);
      if (unifyEligible(row == rows_.end() ? nullptr : &row->second, tabs_[id])) tabs_[id] = winner;
    }
  }
}

int64_t tabSettler::write(const std::string& label) {
  int64_t written = 0;
  for (const std::string& id : order_) {
    const std::optional<std::string>& tab = tabs_[id];
    if (SameTab(rows_[id].SplitInboxID, tab)) continue;
    if (Error err = db::UpdateEmailSplitInbox(db_, id, tab)) {
      std::printf("warn: %s: update split_inbox_id for %s: %s\n", label.c_str(), id.c_str(), err.Message().c_str());
      continue;
    }
    ++written;
  }
  return written;
}

const std::optional<std::string>* tabSettler::recomputed(const std::string& email_id) const {
  auto it = tabs_.find(email_id);
  return it == tabs_.end() ? nullptr : &it->second;
}

Result<int64_t> recomputeThreadTabs(db::Database* db, int64_t account_id, const std::vector<std::string>& thread_ids,
                                    const catContext& ctx) {
  if (!db || account_id == 0 || thread_ids.empty()) return int64_t{0};
  tabSettler s(*db, singleAccountCat(account_id, &ctx));
  if (Error err = s.addThreads(account_id, thread_ids)) return Fail(Wrap("vip threads", err));
  s.unify(account_id, thread_ids);
  return s.write("vip threads");
}

void settleEmailThread(db::Database* db, const std::string& email_id) {
  if (!db || email_id.empty()) return;
  auto e = db::GetEmail(*db, email_id);
  if (!e || !e->ThreadID || e->ThreadID->empty()) return;
  auto account = db::GetAccount(*db, e->AccountID);
  if (!account) return;
  catContext ctx = loadCatContext(*db, *account);
  auto r = recomputeThreadTabs(db, e->AccountID, {*e->ThreadID}, ctx);
  if (!r) std::printf("warn: settle thread of %s: %s\n", email_id.c_str(), r.error().Message().c_str());
}

}  // namespace kestiva::services::tabs
