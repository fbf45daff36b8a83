// The tab summary: which threads are in a tab's list and whether they are
// unread there, kept up to date by the store's own writes instead of being
// worked out from the messages and their side rows on each call. Tab
// statistics read only its per-account counts; a tab's bundle totals and the
// candidate walk of a capped page read its per-thread rows.
//
// A message counts for a tab when it is live, has that tab, passes the tab
// folder rule and is awake (see lists.h); it is unread there when it is
// unread and not done. The summary holds one row per counted message, the
// number of counted and unread messages per tab, thread and account, and per
// account and tab the number of such threads. Threads shared by several
// accounts are listed apart, so that a statistic over several accounts
// counts them once.
//
// Triggers on emails, email_marks_done, email_snooze and folders keep it in
// step inside the writing transaction, whatever path writes. A writer that
// goes around them (a bulk load with the triggers dropped, a repair of the
// file) marks the summary stale; readers then count from the messages
// themselves until the next open rebuilds it. Messages without an id (which
// the store never writes) are not counted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/views/lists.h"

namespace kestiva::db {

// Creates or rebuilds the summary when it is missing, stale or of an older
// layout, in one transaction on conn; does nothing but two small reads when
// it is up to date. Run at open, before any writer.
Error EnsureTabSummary(Conn& conn);

// Marks the summary stale: readers stop using it and the next open rebuilds
// it. Runs on conn, inside the caller's transaction when there is one.
Error MarkTabSummaryStale(Conn& conn);

// The tab whose scope `scope` is, when it is exactly TabScope(tab): the
// membership the summary holds. Any other scope (unread only, a wrapped or
// extended condition) has none.
std::optional<std::string> TabOfScope(const std::string& scope, const Args& scope_args);

// Whether the summary is there and current, on conn.
Result<bool> TabSummaryReady(Conn& conn);

// TabStats from the summary, on conn (a read transaction keeps the two
// reads on one snapshot); no value when the summary is missing or stale.
Result<std::optional<std::map<std::string, TabStat>>> TabStatsFromSummary(Conn& conn,
                                                                          const std::vector<int64_t>& account_ids);

// Unread, not done, awake tab messages of the accounts (every tab summed;
// no accounts: every account): from the summary when it is current, else
// counted from the messages. The scan alone is there for tests.
Result<int64_t> CountUnreadTabMail(Database& db, const std::vector<int64_t>& account_ids);
Result<int64_t> CountUnreadTabMailByScan(Conn& conn, const std::vector<int64_t>& account_ids);

// TabStats counted from the messages themselves on conn: what the summary
// stands for, and the answer while it is missing or stale.
Result<std::map<std::string, TabStat>> TabStatsByScan(Conn& conn, const std::vector<int64_t>& account_ids);

}  // namespace kestiva::db
