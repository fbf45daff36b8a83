// The store side of the feed tab's daily edition: the messages of one time
// window of a tab, the window's counts, the nearest message before or after
// a window, marking a window read, and how often the user opens each
// sender's mail. Both programs run these on a user's database.
//
// A window is [from, to) over emails.effective_ts, both bounds UTC text
// with whole seconds and a trailing "Z". A message is in a window when it
// is in the tab, live, in one of the given accounts, not under a pending
// snooze, and not in a spam, trash, sent, drafts, archive or blocked folder
// unless a fired reminder brought it back. Every window query walks the
// tab's effective-time index (named with INDEXED BY); the account term is
// kept out of index choice, so the walk is the tab's rows in time order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct EditionRow {
  std::string ID;
  std::string ThreadID;
  int64_t AccountID = 0;
  std::string Subject;
  std::string Preview;
  std::string SenderName;
  std::string SenderEmail;
  std::string EffectiveTS;
  bool Unread = false;
  bool Unsubscribe = false;  // a List-Unsubscribe header is stored
  std::string MessageID;
};

struct EditionWindowStats {
  int Messages = 0;
  int Unread = 0;
};

// The window's messages, newest first (effective time, then uid), at most
// `limit`. No accounts or a limit <= 0: an empty list without a query.
Result<std::vector<EditionRow>> ListEditionRows(const Context& ctx, Database& db, const std::string& tab,
                                                const std::vector<int64_t>& account_ids, int limit,
                                                const std::string& from, const std::string& to);
// The same, unread messages only.
Result<std::vector<EditionRow>> ListEditionUnreadRows(const Context& ctx, Database& db, const std::string& tab,
                                                      const std::vector<int64_t>& account_ids, int limit,
                                                      const std::string& from, const std::string& to);
Result<EditionWindowStats> EditionWindowCounts(const Context& ctx, Database& db, const std::string& tab,
                                               const std::vector<int64_t>& account_ids, const std::string& from,
                                               const std::string& to);

// The effective time of the tab's nearest message of the accounts (not
// under a pending snooze, folder rule as above) before `anchor` (earlier;
// at most 400 days back, `bound` unused) or at or after it up to `bound`
// ("" for no end); "" when there is none. It looks at the tab's 64, then
// 2000, nearest rows of any account first, and only then asks each
// account's own index.
Result<std::string> EditionNeighbor(const Context& ctx, Database& db, const std::string& tab,
                                    const std::vector<int64_t>& account_ids, bool earlier, const std::string& anchor,
                                    const std::string& bound);

// Marks the window's unread messages read and returns their ids; only the
// local rows change (the caller queues the server's flags).
Result<std::vector<std::string>> MarkEditionRead(const Context& ctx, Database& db, const std::string& tab,
                                                 const std::vector<int64_t>& account_ids, const std::string& from,
                                                 const std::string& to);

// How many of a sender's recent messages the user read.
struct EditionOpenStat {
  int Total = 0;
  int Read = 0;
};
// Per lower-cased sender: of the sender's messages in the accounts with
// since <= timestamp < before (at most the sender's 1000 newest of that
// range in any account are looked at), the newest `limit` live ones, and how
// many of them are read. Every tab and folder counts. A sender without such
// mail has no entry.
Result<std::map<std::string, EditionOpenStat>> EditionSenderOpenStats(const Context& ctx, Database& db,
                                                                      const std::vector<std::string>& senders,
                                                                      const std::vector<int64_t>& account_ids,
                                                                      const std::string& before,
                                                                      const std::string& since, int limit);

struct SenderOpenFeature {
  double ArchiveUnreadRate = 0;
  int ArchiveUnreadSamples = 0;
};
// The group's learnt archive-unread rates of the senders, per lower-cased
// sender.
Result<std::map<std::string, SenderOpenFeature>> SenderOpenFeatures(const Context& ctx, Database& db,
                                                                    int64_t group_id,
                                                                    const std::vector<std::string>& senders);

// The statement text of EditionSenderOpenStats (exposed for the plan test).
std::string editionOpenStatsSQL(size_t senders, const std::vector<int64_t>& account_ids, int limit);

}  // namespace kestiva::db
