// Growth of the allow-list from each stored Sent batch, blocked senders from
// the Blocked folder, the heal the page can ask for, and the re-filing of
// newly allowed senders' stored mail.
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/decisions.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/allowlist/internal.h"
#include "core/services/tabs/resolve/resolve.h"

namespace kestiva::services::allowlist {

using internal::LL;

namespace {

// "" counts as no tab.
std::optional<std::string> TabOf(const std::optional<std::string>& t) {
  // Folding an empty text into nullopt lets the re-file treat a stored "" and a resolved absence
  // as the same tab, which spares a write that would change nothing.
  if (!t || t->empty()) return std::nullopt;
  return t;
}

}  // namespace

nlohmann::ordered_json ToJSON(const AllowListHealResult& r) {
  return nlohmann::ordered_json{{"promoted", r.Promoted}, {"refiled", r.Refiled}};
}

nlohmann::ordered_json ToJSON(const SentAllowListResult& r) {
  // The folder and reason texts are repaired first because nlohmann::json throws by default when
  // it dumps a string that is not valid UTF-8.
  return nlohmann::ordered_json{{"promoted", r.Promoted},          {"refiled", r.Refiled},   {"scanned", r.Scanned},
                                {"advanced", r.Advanced},          {"complete", r.Complete}, {"skipped", r.Skipped},
                                {"folder", ToValidUTF8(r.Folder)}, {"window", r.Window},     {"listed", r.Listed},
                                {"reason", ToValidUTF8(r.Reason)}};
}

// The folder type is tested once for the whole batch and the rows' own FolderID is not compared
// with it, so the caller must pass rows of this one folder. A failed write is logged and the
// remaining senders are still handled.
void deriveBlockedSendersFromBatch(db::Database& db, const std::vector<db::EmailDB>& rows, const db::Folder& folder) {
  if (!folder.FolderType || *folder.FolderType != "blocked") return;
  for (const db::EmailDB& row : rows) {
    std::string sender = ToLowerASCII(TrimSpace(row.SenderEmail));
    if (sender.empty()) continue;
    if (Error err = db::UpsertSenderPreferenceIfAbsent(db, row.AccountID, sender, "block", kSourceBlocked)) {
      Logf("derive blocked-list[%lld]: upsert %s: %s", LL(row.AccountID), Quote(sender).c_str(), err.Message().c_str());
    }
  }
}

void deriveBlockedSendersFromStoredRows(db::Database& db, const std::vector<db::EmailDB>& rows) {
  // Rows of mixed folders are split first, because the batch function judges all its rows by one
  // folder; this also needs just one folder lookup per group. A folder that cannot be loaded drops
  // its group and the others go on.
  std::map<int64_t, std::vector<db::EmailDB>> by_folder;
  for (const db::EmailDB& row : rows) by_folder[row.FolderID].push_back(row);
  for (const auto& [folder_id, batch] : by_folder) {
    auto folder = db::GetFolderByID(db, folder_id);
    if (!folder) continue;
    deriveBlockedSendersFromBatch(db, batch, *folder);
  }
}

// Wraps the recipients in a made-up row so that a send takes the same path as stored Sent mail.
// That works because the batch function reads nothing but ToAddrs from a row.
void AllowList::growAllowListFromSend(int64_t account_id, const std::vector<std::string>& to) {
  if (to.empty()) return;
  db::EmailDB sent;
  sent.AccountID = account_id;
  sent.ToAddrs = DumpJSON(nlohmann::json(to));
  growAllowListFromSentBatch(account_id, {sent});
}

void AllowList::growAllowListFromSentBatch(int64_t account_id, const std::vector<db::EmailDB>& rows) {
  if (rows.empty() || !DB) return;
  // Each address once per batch, in the order first named: a second row
  // naming it could change nothing more.
  std::vector<std::string> named;
  std::unordered_set<std::string> seen;
  for (const db::EmailDB& row : rows) {
    if (!row.ToAddrs || row.ToAddrs->empty()) continue;
    auto parsed = nlohmann::json::parse(*row.ToAddrs, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) continue;
    bool all_texts = true;
    for (const auto& v : parsed) all_texts = all_texts && v.is_string();
    if (!all_texts) continue;
    for (const auto& v : parsed) {
      std::string bare = extractBareEmail(v.get<std::string>());
      // The insert copies the address into the seen set, so moving it into the list afterwards is
      // fine; the order of these two matters.
      if (!bare.empty() && seen.insert(bare).second) named.push_back(std::move(bare));
    }
  }
  if (named.empty()) return;
  // Most people the user writes to are allowed already, and the promotion
  // never changes an allow or a VIP: one read spares a write for each.
  auto decisions = db::ListSenderDecisions(*DB, account_id);
  std::vector<std::string> promoted;
  for (const std::string& bare : named) {
    // A failed read of the decisions is not fatal. Every address then goes to the promotion, which
    // costs more writes but gives the same result.
    if (decisions) {
      auto it = decisions->find(bare);
      if (it != decisions->end() && (it->second == "allow" || it->second == "vip")) continue;
    }
    auto changed = db::PromoteSenderPreferenceToAllow(*DB, account_id, bare, kSourceSent);
    if (!changed) {
      Logf("grow allow-list[%lld]: promote %s: %s", LL(account_id), Quote(bare).c_str(),
           changed.error().Message().c_str());
      continue;
    }
    // Only addresses whose decision changed go on to the re-file, so a batch naming people already
    // allowed ends without touching stored mail.
    if (*changed) promoted.push_back(bare);
  }
  if (promoted.empty()) return;
  // The account is loaded only once something was promoted. If this fails, the promotions stay in
  // place and only the re-filing of stored mail is left out.
  auto account = db::GetAccount(*DB, account_id);
  if (!account) {
    Logf("grow allow-list[%lld]: load account for re-file: %s", LL(account_id), account.error().Message().c_str());
    return;
  }
  refileForAllowlistGrowth(&*account, promoted);
}

// Works from the store alone, without a provider: it promotes the recipients of stored Sent mail,
// then re-files mail of those newly promoted. No database or account 0 gives zero counts and no
// error, while an account that does not exist is an error.
Result<AllowListHealResult> AllowList::HealImboxAllowList(int64_t account_id) {
  AllowListHealResult out;
  if (!DB || account_id == 0) return out;
  auto account = db::GetAccount(*DB, account_id);
  if (!account) {
    if (Is(account.error(), db::kErrNoRows))
      return Fail(Errorf("heal imbox allow-list: account %lld not found", LL(account_id)));
    return Fail(Wrap("heal imbox allow-list: get account " + std::to_string(account_id), account.error()));
  }
  auto promoted = bootstrapAllowListFromSent(&*account);
  if (!promoted) return Fail(promoted.error());
  out.Promoted = static_cast<int64_t>(promoted->size());
  if (out.Promoted > 0) {
    out.Refiled = refileForAllowlistGrowth(&*account, *promoted);
    Logf("sync[%lld]: imbox allow-list heal promoted %lld sender(s), re-filed %lld message(s)", LL(account_id),
         LL(out.Promoted), LL(out.Refiled));
  }
  return out;
}

// Lists up to kRefileCap candidate messages, resolves the tab of each again, writes the ones that
// differ, then evens out the touched conversations. Callers write their promotions before calling
// this. The result adds the rows moved one by one to the count the conversation step reports.
int64_t AllowList::refileForAllowlistGrowth(const db::Account* account, const std::vector<std::string>& addresses) {
  if (!DB || !account || addresses.empty()) return 0;
  const int64_t id = account->ID;
  db::PartialIDs candidates = db::ListRefilableEmailIDsBySenders(*DB, id, addresses, kRefileCap);
  // The listing can return an error together with ids, so the error is logged and the ids it did
  // get are still worked through.
  if (candidates.err) Logf("allowlist-refile[%lld]: list candidates: %s", LL(id), candidates.err.Message().c_str());
  if (candidates.ids.empty()) return 0;

  tabs::catContext cat = tabs::loadCatContext(*DB, *account);
  auto folders = db::ListFoldersByAccount(*DB, id);
  if (!folders) {
    Logf("allowlist-refile[%lld]: list folders: %s", LL(id), folders.error().Message().c_str());
    return 0;
  }
  std::unordered_map<int64_t, db::Folder> by_id;
  for (const db::Folder& f : *folders) by_id.emplace(f.ID, f);

  int64_t count = 0;
  std::vector<std::string> threads;
  std::unordered_set<std::string> seen_threads;
  for (size_t i = 0; i < candidates.ids.size(); ++i) {
    // Pauses fall before candidates 250, 500 and so on: a run of 600 pauses twice, and one of 250
    // or fewer never does.
    if (UnattendedSeed && i > 0 && i % 250 == 0) {
      // Foreground writes get the write connection in between.
      if (Pause) {
        Pause(std::chrono::milliseconds(25));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    const std::string& email_id = candidates.ids[i];
    // The row is read afresh because the listing returned only ids, and it may have gone since,
    // above all across a pause. Such a row is skipped.
    auto e = db::GetEmail(*DB, email_id);
    if (!e) continue;
    auto folder = by_id.find(e->FolderID);
    if (folder == by_id.end()) continue;
    auto want = cat.resolve(tabs::parseLabelsJSON(e->Labels), *e, folder->second).tab;
    if (TabOf(want) == TabOf(e->SplitInboxID)) continue;
    if (Error err = db::UpdateEmailSplitInbox(*DB, email_id, want)) {
      Logf("allowlist-refile[%lld]: update %s: %s", LL(id), email_id.c_str(), err.Message().c_str());
      continue;
    }
    ++count;
    // Only conversations with a row that was really moved are collected, each once.
    if (e->ThreadID && !e->ThreadID->empty() && seen_threads.insert(*e->ThreadID).second) {
      threads.push_back(*e->ThreadID);
    }
  }

  if (!threads.empty()) {
    // This must follow the loop, since moving rows one at a time can leave a conversation spread
    // over several tabs.
    db::CountResult kept = db::unifyThreadSplitInboxBatch(*DB, id, threads, /*vip_only=*/true);
    count += kept.count;
    if (kept.err) Logf("allowlist-refile[%lld]: keep VIP conversations whole: %s", LL(id), kept.err.Message().c_str());
  }

  // Compares the candidates listed, not the rows changed, so a full listing is logged as capped
  // even when few of its rows needed a new tab.
  if (static_cast<int64_t>(candidates.ids.size()) == kRefileCap) {
    Logf(
        "allowlist-refile[%lld]: %lld/%lld row(s) re-filed for %zu newly-allowed sender(s) — pass cap reached, the "
        "rest resume next pass",
        LL(id), LL(count), LL(kRefileCap), addresses.size());
  } else if (count > 0) {
    Logf("allowlist-refile[%lld]: %lld row(s) re-filed for %zu newly-allowed sender(s)", LL(id), LL(count),
         addresses.size());
  }
  return count;
}

}  // namespace kestiva::services::allowlist
