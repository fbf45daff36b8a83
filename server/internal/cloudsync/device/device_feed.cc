// The devices' readers: feed pages, rows, folder lists, side channels,
// progress and the folder catalogue.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/agent/agent.h"
#include "server/internal/cloudsync/device/device_internal.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

// Callers face three outcomes and test them in this order: an Error when the user cannot be opened
// or the lookup fails, an empty optional when there is no database or no such account, else the
// pair. The returned deviceAccount holds a shared_ptr to the userSync, so the database reached
// through it stays usable for as long as the caller keeps the result.
Result<std::optional<deviceAccount>> openAccount(Engine& e, const std::string& user_id, const std::string& address) {
  auto us = e.getUserSync(user_id);
  if (!us) return Fail(us.error());
  std::shared_ptr<db::Database> d = (*us)->db;
  if (!d) return std::optional<deviceAccount>();
  auto a = db::GetAccountByEmail(*d, address);
  if (!a) {
    // A missing row is an ordinary answer here, so it becomes an empty optional; any other
    // database error is passed on, so that a failed read is not mistaken for an unknown account.
    if (Is(a.error(), db::kErrNoRows)) return std::optional<deviceAccount>();
    return Fail(a.error());
  }
  return std::optional<deviceAccount>(deviceAccount{*us, std::move(*a)});
}

// Asks loadedUser instead of getUserSync and folds each failure into nullopt. A caller cannot tell
// a database error from an absent account, so this suits yes-or-no questions such as
// BackfillComplete.
std::optional<deviceAccount> loadedAccount(Engine& e, const std::string& user_id, const std::string& address) {
  if (user_id.empty() || address.empty()) return std::nullopt;
  auto us = e.loadedUser(user_id);
  if (!us || !us->db) return std::nullopt;
  auto a = db::GetAccountByEmail(*us->db, address);
  if (!a) return std::nullopt;
  return deviceAccount{us, std::move(*a)};
}

Result<db::CloudPage> MailChanges(Engine& e, const std::string& user_id, const std::string& address, int64_t since,
                                  int limit, const db::CloudPullOptions& opts) {
  auto found = openAccount(e, user_id, address);
  if (!found) return Fail(found.error());
  // An unknown account gives an empty page that carries the caller's own position back. A device
  // that asked with since = 500 gets 500 again, so its cursor neither jumps ahead nor falls to
  // zero.
  if (!*found) return db::CloudPage{{}, since};
  return db::ListEmailsForCloudPullOpts(*(*found)->us->db, (*found)->account.ID, since, limit, opts);
}

Result<db::CloudPage> MailOlder(Engine& e, const std::string& user_id, const std::string& address, int64_t before,
                                int limit) {
  auto found = openAccount(e, user_id, address);
  if (!found) return Fail(found.error());
  // As in MailChanges, the given position is echoed, here the upper bound of a walk backwards
  // through older mail.
  if (!*found) return db::CloudPage{{}, before};
  return db::ListEmailsOlderThanSeq(*(*found)->us->db, (*found)->account.ID, before, limit);
}

Result<std::optional<db::CloudMailRow>> MailRow(Engine& e, const std::string& user_id, const std::string& address,
                                                const std::string& message_id) {
  auto found = openAccount(e, user_id, address);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<db::CloudMailRow>();
  return db::GetCloudMailRowByMessageID(*(*found)->us->db, (*found)->account.ID, message_id);
}

// The optional keeps two answers apart: none means the user has no such account, while an empty
// vector means the account was found and the listing returned no ids. Merging them would make an
// unknown account look like an emptied folder.
Result<std::optional<std::vector<std::string>>> MailFolderMembers(Engine& e, const std::string& user_id,
                                                                  const std::string& address,
                                                                  const std::string& folder, const std::string& after,
                                                                  int limit) {
  auto found = openAccount(e, user_id, address);
  if (!found) return Fail(found.error());
  if (!*found) return std::optional<std::vector<std::string>>();
  auto ids = db::ListLiveFolderMessageIDs(*(*found)->us->db, (*found)->account.ID, folder, after, limit);
  if (!ids) return Fail(ids.error());
  return std::optional<std::vector<std::string>>(std::move(*ids));
}

Result<std::vector<db::FeedTombstonePrune>> MailTombstonePrunes(Engine& e, const std::string& user_id,
                                                                const std::string& address, int64_t since) {
  auto found = openAccount(e, user_id, address);
  if (!found) return Fail(found.error());
  if (!*found) return std::vector<db::FeedTombstonePrune>();
  return db::FeedTombstonePrunesAfter(*(*found)->us->db, (*found)->account.ID, since);
}

// A side channel that does not fail its caller: without a store, or when the read fails, the
// answer is an empty list. An empty list therefore does not prove that nothing failed since the
// given position.
std::vector<HubTriageFailure> TriageFailures(Engine& e, const std::string& user_id, const std::string& address,
                                             int64_t since) {
  if (!e.store()) return {};
  auto got = e.store()->TriageFailuresSince(user_id, address, since);
  if (!got) {
    Logf("cloudsync: triage failures for user=%s account=%s: %s", user_id.c_str(), address.c_str(),
         got.error().Message().c_str());
    return {};
  }
  // The vector sits inside the Result, so without the move this return would copy it.
  return std::move(*got);
}

// Works only for a user who is already loaded, and answers an empty list on every failure. Outputs
// are looked up by the account's GroupID, not its ID, so accounts of one user that share a group
// are given the same rows.
std::vector<api::AgentOutputNotice> AgentOutputs(Engine& e, const std::string& user_id, const std::string& address,
                                                 int64_t since) {
  static const std::vector<std::string> kKinds = {"ask.rank", "thread.summary", "email.facts", "edition.summary",
                                                  "edition.topics"};
  auto us = e.loadedUser(user_id);
  if (!us || !us->db || address.empty()) return {};
  auto a = db::GetAccountByEmail(*us->db, address);
  if (!a) {
    // An unknown address is expected and stays quiet; only real database errors reach the log.
    if (!Is(a.error(), db::kErrNoRows)) {
      Logf("cloudsync: agent outputs for user=%s account=%s: %s", user_id.c_str(), address.c_str(),
           a.error().Message().c_str());
    }
    return {};
  }
  auto rows = db::AgentOutputsAfter(*us->db, a->GroupID, kKinds, since, 200);
  if (!rows) {
    Logf("cloudsync: agent outputs for user=%s account=%s: %s", user_id.c_str(), address.c_str(),
         rows.error().Message().c_str());
    return {};
  }
  std::vector<api::AgentOutputNotice> out;
  out.reserve(rows->size());
  // The loop takes rows by non-const reference so that their strings can be moved out, which
  // leaves the rows spent. The braces fill AgentOutputNotice by position, so a change to the order
  // of its fields must be repeated here.
  for (auto& r : *rows) {
    out.push_back({r.ID, std::move(r.Kind), std::move(r.SubjectKey), std::move(r.SourceMessageIDs),
                   std::move(r.Payload), std::move(r.Model), r.PromptVersion, std::move(r.CreatedAt),
                   std::move(r.ExpiresAt)});
  }
  return out;
}

bool BackfillComplete(Engine& e, const std::string& user_id, const std::string& address) {
  auto found = loadedAccount(e, user_id, address);
  // An account that is not loaded counts as not complete, because the empty optional ends the test
  // before backfillDone is called.
  return found && found->us->backfillDone(found->account).first;
}

std::optional<api::AccountConnection> AccountLiveHealth(Engine& e, const std::string& user_id,
                                                        const std::string& address) {
  if (user_id.empty() || address.empty()) return std::nullopt;
  auto us = e.loadedUser(user_id);
  if (!us) return std::nullopt;
  std::shared_ptr<services::sync::PersistentSession> s;
  {
    // The lock covers only the search of the map. The copied shared_ptr keeps the session alive
    // after the lock is released, so Snapshot runs without holding us->mu even if the entry is
    // removed meanwhile.
    std::lock_guard lk(us->mu);
    for (const auto& [id, sess] : us->sessions) {
      if (EqualFoldASCII(sess.email, address)) {
        s = sess.session;
        break;
      }
    }
  }
  if (!s) return std::nullopt;
  auto snap = s->Snapshot();
  if (snap.ConnState.empty()) return std::nullopt;
  return api::AccountConnection{snap.ConnState, snap.LastError};
}

std::vector<api::AccountDownloadProgress> DownloadStatus(Engine& e, const std::string& user_id) {
  std::vector<api::AccountDownloadProgress> out;
  auto us = e.loadedUser(user_id);
  if (!us || !us->db) return out;
  std::vector<std::tuple<int64_t, std::string, std::shared_ptr<services::sync::PersistentSession>>> sessions;
  {
    // Copies the sessions so that the database reads below run without us->mu. The loop also takes
    // that lock again for backfillErr, so this block has to end first.
    std::lock_guard lk(us->mu);
    for (const auto& [id, s] : us->sessions) sessions.emplace_back(id, s.email, s.session);
  }
  const TimePoint now = e.clock().Now();
  for (const auto& [id, email, session] : sessions) {
    auto a = db::GetAccount(*us->db, id);
    // A session whose account row cannot be read is left out of the report; the other accounts are
    // still listed.
    if (!a) continue;
    api::AccountDownloadProgress p;
    p.Email = email;
    p.Complete = us->backfillDone(*a).first;
    auto stats = db::AccountMessageStats(*us->db, id);
    if (stats && stats->Count > 0 && stats->Oldest != TimePoint{}) {
      // Both steps round down: an oldest message 95.5 hours back gives 95 hours, then 3 days. One
      // 23 hours back gives 0, and a date in the future can give a negative number; the next check
      // replaces both with the account's HistoryWindowDays.
      p.WindowDays = std::chrono::duration_cast<std::chrono::hours>(now - stats->Oldest).count() / 24;
    }
    if (p.WindowDays <= 0) p.WindowDays = a->HistoryWindowDays;
    p.TargetDays = p.WindowDays;
    if (!p.Complete) {
      // Takes the first rung above the present window as the next goal, which relies on kLadder
      // being in ascending order. If it held 30, 90 and 180, a window of 45 days would get the
      // target 90. When complete, or beyond the last rung, the target stays equal to the window.
      for (int rung : kLadder) {
        if (rung > p.WindowDays) {
          p.TargetDays = rung;
          break;
        }
      }
    }
    p.ServerMessageCount = stats ? stats->Count : 0;
    if (session) {
      if (auto at = session->Snapshot().LastReconciledAt) p.LastActivity = FormatRFC3339(*at);
    }
    // The live state of the first pass goes in before the stored marker, because the marker below
    // may fill the phase only when it is still empty.
    if (auto fp = us->firstPassSnapshot(id)) {
      p.FirstPass = fp->phase;
      p.FirstPassAttempts = fp->attempts;
      p.FirstPassError = fp->lastError;
      if (fp->nextRetryAt != TimePoint{}) p.FirstPassNextRetryAt = FormatRFC3339(fp->nextRetryAt);
    }
    auto marker = us->firstPassMarker(id, a->Email);
    if (marker && marker->state == "done") {
      // A live phase wins over a "done" marker. While another phase is reported, FirstPassComplete
      // stays false although FirstPassCompletedAt may already be set from the marker.
      if (p.FirstPass.empty()) p.FirstPass = "complete";
      if (!marker->legacy && marker->at != TimePoint{}) p.FirstPassCompletedAt = FormatRFC3339(marker->at);
    }
    p.FirstPassComplete = p.FirstPass == "complete";
    // The stored backfill error is reported only while the backfill is incomplete, so an old entry
    // does not show up on a finished account.
    if (!p.Complete) {
      std::lock_guard lk(us->mu);
      if (auto be = us->backfillErr.find(id); be != us->backfillErr.end()) p.BackfillError = be->second;
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<api::CountEstimate> EstimateCounts(Engine& e, const std::string& user_id, const std::string& address,
                                          const std::vector<int64_t>& windows) {
  auto us = e.getUserSync(user_id);
  if (!us) return Fail(us.error());
  auto a = db::GetAccountByEmail(*(*us)->db, address);
  // Unlike the feed readers above, an unknown address is an error here, wrapped with the address
  // so that the message names it.
  if (!a) return Fail(Wrap("estimate-counts: account " + Quote(address), a.error()));
  std::vector<int> days;
  days.reserve(windows.size());
  for (int64_t w : windows) days.push_back(static_cast<int>(w));
  auto [est, err] = (*us)->hist->EstimateExtendCounts(a->ID, days);
  if (err) return Fail(err);
  api::CountEstimate out;
  for (const auto& [d, n] : est.Counts) out.Counts[d] = n;
  for (const auto& [d, n] : est.TrashSpamCounts) out.TrashSpamCounts[d] = n;
  out.GmailLabelOverlap = est.GmailLabelOverlap;
  return out;
}

Result<std::map<std::string, std::vector<api::FolderSettingsRow>>> FolderCatalog(Engine& e,
                                                                                const std::string& user_id) {
  auto us = e.getUserSync(user_id);
  if (!us) return Fail(us.error());
  auto accounts = db::ListAccounts(*(*us)->db);
  if (!accounts) return Fail(accounts.error());
  std::map<std::string, std::vector<api::FolderSettingsRow>> out;
  for (const auto& a : *accounts) {
    auto rows = (*us)->hist->ListAccountFolders(a.ID);
    if (!rows) {
      Logf("cloudsync: folder catalog user=%s account=%lld: %s", user_id.c_str(), ll(a.ID),
           rows.error().Message().c_str());
      // One account's failure does not spoil the catalogue: it is logged and its address is
      // missing from the map.
      continue;
    }
    // Creates the entry before the rows are added, so an account without folders appears with an
    // empty list, distinct from a failed account, which has no entry.
    auto& list = out[a.Email];
    for (const auto& r : *rows) {
      list.push_back({r.ID, r.RemoteName, r.FolderType, r.IsExcluded, r.TotalMessages, r.LocalEmailCount});
    }
  }
  return out;
}

// Turns the address into an account ID and then the remote name into a folder ID within that
// account, so equal folder names in two accounts do not mix. If either lookup fails, nothing is
// changed and the wrapped error says which one it was.
Error SetFolderExcluded(Engine& e, const std::string& user_id, const std::string& address,
                        const std::string& remote_name, bool excluded, bool delete_local) {
  auto us = e.getUserSync(user_id);
  if (!us) return us.error();
  auto a = db::GetAccountByEmail(*(*us)->db, address);
  if (!a) return Wrap("folder-excluded: account " + Quote(address), a.error());
  auto f = db::GetFolderByRemoteName(*(*us)->db, a->ID, remote_name);
  if (!f) return Wrap("folder-excluded: folder " + Quote(remote_name), f.error());
  return (*us)->hist->SetFolderExcluded(a->ID, f->ID, excluded, delete_local);
}

}  // namespace kestiva::server::cloudsync
