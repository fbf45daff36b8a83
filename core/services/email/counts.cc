// The page's badges (drawer, tabs, accounts, calendar tab), the calendar
// tab's mark-read action, and the foreground markers that let background
// mail work yield while the user composes or works.
//
// Counts are advisory: a failing drawer count becomes 0 with one "warn: "
// line on standard output, never an error the page has to handle.
#include <cstdio>

#include "core/db/messages/notes.h"
#include "core/db/views/drawer_counts.h"
#include "core/services/email/email_service.h"
#include "core/services/sync/conn/pool.h"

namespace kestiva::services::email {

namespace {

int64_t CountOrWarn(const Result<int64_t>& r, const char* what, int64_t group_id) {
  if (r) return *r;
  std::printf("warn: %s[%lld]: %s\n", what, static_cast<long long>(group_id), r.error().Message().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

email::AppFolderCounts EmailService::AppFolderCounts(int64_t group_id) {
  email::AppFolderCounts out;
  out.Done = CountOrWarn(db::CountDoneByGroup(*DB, group_id), "AppFolderCounts done", group_id);
  out.Snoozed = CountOrWarn(db::CountSnoozedByGroup(*DB, group_id), "AppFolderCounts snoozed", group_id);
  out.Blocked = CountOrWarn(db::CountBlockedByGroup(*DB, group_id), "AppFolderCounts blocked", group_id);
  return out;
}

email::SideDrawerCounts EmailService::SideDrawerCounts(int64_t group_id) {
  email::SideDrawerCounts out;
  out.Drafts = CountOrWarn(db::CountDraftsForGroup(*DB, group_id), "SideDrawerCounts drafts", group_id);
  out.Clips = CountOrWarn(db::CountClipsForGroup(*DB, group_id), "SideDrawerCounts clips", group_id);
  email::AppFolderCounts folders = AppFolderCounts(group_id);
  out.Done = folders.Done;
  out.Snoozed = folders.Snoozed;
  out.Blocked = folders.Blocked;
  out.Calendar = CountOrWarn(db::CountUnreadCalendarMail(*DB, group_id), "SideDrawerCounts calendar", group_id);
  return out;
}

Result<std::map<std::string, db::TabStat>> EmailService::TabStats(std::optional<int64_t> group_id,
                                                                  std::optional<int64_t> account_id,
                                                                  const std::vector<int64_t>& excluded) {
  std::optional<std::vector<int64_t>> scope;
  if (account_id && *account_id > 0) {
    scope = std::vector<int64_t>{*account_id};
  } else {
    scope = resolveGroupAccountIDs(group_id);
  }
  if (scope && !scope->empty() && !excluded.empty()) {
    std::erase_if(*scope,
                  [&](int64_t id) { return std::find(excluded.begin(), excluded.end(), id) != excluded.end(); });
    if (scope->empty()) return std::map<std::string, db::TabStat>{};
  }
  return db::TabStats(*DB, scope.value_or(std::vector<int64_t>{}));
}

Result<std::map<int64_t, int64_t>> EmailService::UnreadCountsByAccount() { return db::UnreadCountsByAccount(*DB); }

Result<int64_t> EmailService::CalendarUnreadCount(int64_t group_id) {
  if (group_id <= 0) return int64_t{0};
  return db::CountUnreadCalendarByGroup(*DB, group_id);
}

Error EmailService::MarkCalendarRead(int64_t group_id) {
  if (group_id <= 0) return Error();
  auto ids = db::MarkCalendarReadByGroup(*DB, group_id);
  if (!ids) return ids.error();
  if (ids->empty()) return Error();
  if (DismissNotifications) DismissNotifications(*ids);
  if (EnqueueFlagOp) {
    for (const std::string& id : *ids) {
      if (Error err = EnqueueFlagOp(id, "seen", true)) {
        std::printf("warn: MarkCalendarRead enqueue seen for %s: %s\n", id.c_str(), err.Message().c_str());
        std::fflush(stdout);
      }
    }
  }
  markViewsDirty(resolveGroupAccountIDs(group_id).value_or(std::vector<int64_t>{}));
  return Error();
}

// The compose pair and the user pair have the same effect on the pool; the
// page counts its compose windows itself.
void EmailService::BeginComposeForeground() { BeginUserForeground(); }
void EmailService::EndComposeForeground() { EndUserForeground(); }

void EmailService::BeginUserForeground() {
  if (Pool) Pool->BeginUserForeground();
}

void EmailService::EndUserForeground() {
  if (Pool) Pool->EndUserForeground();
}

}  // namespace kestiva::services::email
