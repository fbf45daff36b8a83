// Passes that rewrite stored thread ids, which go stale when replies arrive
// before their parents, a Gmail thread id shows up later, or subject
// matching joined too much or too little. Only emails.thread_id is written
// (and, for the per-sender opt-out, sender_preferences); the update trigger
// gives each changed row a new feed number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

// A stored message whose stored replies, at any depth, belong in ThreadID.
struct ThreadHealSeed {
  std::string MessageID;
  std::string ThreadID;
};

// Pulls the descendants of each seed into the seed's thread, 25 seeds per
// statement, 64 levels deep; when two seeds reach one row, the later seed
// wins. Between statements it yields to pending foreground writes.
Error HealOrphanedDescendantsBatch(const Context& ctx, Database& db, int64_t account_id,
                                   const std::vector<ThreadHealSeed>& seeds);
Error HealOrphanedDescendants(const Context& ctx, Database& db, int64_t account_id, const std::string& message_id,
                              const std::string& thread_id);

// Walks In-Reply-To chains from their roots; each row takes the smallest
// thread id carried to it. Returns rows changed.
Result<int64_t> RethreadAllAccount(Database& db, int64_t account_id);
// Union-find over In-Reply-To and References; two messages that only share
// a missing parent are joined when their gate subjects agree.
Result<int64_t> RethreadAccountByReferences(Database& db, int64_t account_id);
// Every row of a Gmail thread takes the thread id of its oldest live row.
Result<int64_t> RethreadAccountByGmailThreadID(Database& db, int64_t account_id);
// Self-rooted threads whose subject is a reply join the thread found by the
// subject lookup. Keeps the count reached before an error.
CountResult MergeOrphanedSubjectReplies(Database& db, int64_t account_id);
// Start-up pass over all accounts: replies without In-Reply-To join the
// oldest message of their subject, bringing along the replies hanging under
// them (by In-Reply-To, within their thread); other rows of the thread they
// sat in keep it. Rows whose References name a live message take no part,
// nor do rows of a spelling that ingest does not look up for every message
// (a subject behind two forward prefixes, say): ingest alone files those.
// Counts rows changed.
CountResult RetroactiveSubjectThreading(Database& db);
// The same rule at ingest, for the stored rows of the account whose
// normalised subject is that of one of `subjects`: run on every stored
// batch, so that the start-up pass finds nothing left to move. The threads
// that took rows are added to `joined` when given.
CountResult SubjectThreadingForSubjects(Database& db, int64_t account_id, const std::vector<std::string>& subjects,
                                        std::vector<std::string>* joined = nullptr);
// One-time release of non-reply originals that subject threading merged.
Result<int64_t> UnmergeOverThreadedOriginals(Database& db);
// The two threading repairs of every open, with their diagnostics on
// standard error; never fails the open.
void RunStartupThreadingRepairs(Database& db);

// Per-sender opt-out from subject threading.
Error SetSenderThreadingDisabled(Database& db, int64_t account_id, const std::string& sender_email, bool disabled);
Result<int64_t> UndoSubjectThreadingForSender(Database& db, int64_t account_id, const std::string& sender_email);
Result<bool> IsSenderThreadingDisabled(Database& db, int64_t account_id, const std::string& sender_email);

}  // namespace kestiva::db
