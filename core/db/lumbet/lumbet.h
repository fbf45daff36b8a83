// The store's reads for the phone glance: notes markers, set-aside times
// and counts, and a group's recent unread mail and unread count. The
// phone's numbers must agree with the desktop's lists, so the conditions
// are the lists' own: a message counts outside the spam, trash, sent,
// drafts, archive and blocked folders unless it is a fired reminder.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// The ids among `ids` whose private note is not empty. No ids: no query.
Result<std::set<std::string>> NotedEmailIDs(Database& db, const std::vector<std::string>& ids);
// (set-aside time, found); a message never set aside is not found.
Result<std::pair<std::string, bool>> GetEmailSetAsideAt(Database& db, const std::string& email_id);
// Set-aside messages of any account of the group (active or not), not
// deleted, outside trash and spam (archive, sent and the rest count).
Result<int64_t> CountSetAsideByGroup(Database& db, int64_t group_id);
// The newest unread, not done, awake tab mail of the accounts whose mail
// the group's lists show (ListShownAccountIDsByGroup) received within
// `days` days of `now`, at most `limit` rows, newest first.
Result<std::vector<Email>> RecentUnread(Database& db, int64_t group_id, int days, int64_t limit, TimePoint now);
// Every unread, not done, awake tab message of those accounts.
Result<int64_t> CountUnreadByGroup(Database& db, int64_t group_id);

}  // namespace kestiva::db
