// The Lumbet snapshot builder: one mail database to the phone's glance of
// a list of account groups (accounts, counts, recent unread mail, the inbox
// tabs with their first page, set-aside and note marks, resurfaced
// reminders) with the calendar half of calendar.h.
//
// What other areas provide is reached through LumbetSources; a source left
// unset gives exactly what a failed read gives (no due marks, no needs-you
// list, no recap or priorities, no to-dos).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/agent/producers/asks.h"
#include "core/services/lumbet/calendar.h"
#include "core/services/triage/highlights.h"
#include "core/wire/lumbet.h"

namespace kestiva::services::lumbet {

inline constexpr int kUnreadWindowDays = 30;
inline constexpr int64_t kUnreadItems = 50;
inline constexpr int64_t kTabPage = 30;
inline constexpr size_t kRowSnippet = 160;  // code points
inline constexpr Duration kResurfacedFor = std::chrono::hours(72);

struct LumbetSources {
  // The due marks of the messages among `ids` that have one.
  std::function<std::map<std::string, wire::LumbetDue>(db::Database& db, const std::vector<std::string>& ids,
                                                       TimePoint now)>
      DueMarks;
  // The action box, the source of the needs-you list of groups without a
  // model.
  std::shared_ptr<agent::AskLister> ActionBox;
  // Whether a model answers for the group.
  std::function<bool(int64_t group_id)> AIEnabled;
  // The group's AI recap and highlights (the hub's come from its cache).
  std::function<Result<wire::LumbetSummary>(const Context& ctx, int64_t group_id)> Summary;
  std::function<Result<triage::InboxHighlightsResult>(const Context& ctx, int64_t group_id)> Highlights;
};

inline constexpr size_t kMaxPriorities = 12;
inline constexpr size_t kMaxNeedsYou = 12;

// Highlights, then tasks, at most 12.
std::vector<wire::LumbetItem> lumbetPriorities(const triage::InboxHighlightsResult& hi);
// "due <due> · <amount>", either part left out when blank.
std::string taskReason(const triage::ExtractedTask& task);
// The asks the phone lists: never "presence"; calendar-list mail only as
// "rsvp", "conflict" or "reminder"; at most 12.
std::vector<wire::LumbetItem> needsYouFrom(const std::vector<agent::ActionAsk>& asks);

// (cloud mode, address) per account, read once per group.
class AccountCache {
 public:
  explicit AccountCache(db::Database& db) : db_(db) {}
  std::pair<bool, std::string> Get(int64_t account_id);

 private:
  db::Database& db_;
  std::map<int64_t, std::pair<bool, std::string>> known_;
};

class LumbetBuilder {
 public:
  std::shared_ptr<db::Database> DB;
  bool ServerSide = false;
  LumbetSources Sources;
  Clock* clock = nullptr;  // null: the real clock
  calendar::CalendarZones Zones = calendar::LocalZones();

  // Never fails: a group that cannot be read is left out, every other
  // failing read leaves its field empty.
  wire::LumbetSnapshot BuildLumbetSnapshot(const Context& ctx, const std::vector<int64_t>& group_ids);
  wire::LumbetGroup buildGroup(const Context& ctx, int64_t group_id, const std::string& name);

  Result<std::vector<wire::LumbetUnreadItem>> tabPage(const std::string& tab_id, const std::vector<int64_t>& accounts,
                                                      int64_t limit, int64_t offset, bool unread_first,
                                                      AccountCache& cache);
  std::vector<wire::LumbetUnreadItem> lumbetRows(const std::vector<db::Email>& rows, AccountCache& cache);
  wire::LumbetUnreadItem lumbetItem(AccountCache& cache, const db::Email& row);
  void markLumbetNotes(std::vector<wire::LumbetUnreadItem>& items);

 private:
  TimePoint now() const;
  std::vector<wire::LumbetTab> buildTabs(int64_t group_id, const std::vector<int64_t>& accounts, AccountCache& cache);
};

// Real (not inline) attachments with a part number; none when none qualify.
std::vector<wire::LumbetAttachment> lumbetAttachmentsFor(const std::vector<db::AttachmentInfo>& attachments);
// A snooze or reminder that fired within the last 72 hours on a message
// that is not done.
std::optional<wire::LumbetResurfaced> resurfacedFor(TimePoint now, const db::Email& row);

}  // namespace kestiva::services::lumbet
