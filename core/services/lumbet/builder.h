// The Lumbet snapshot builder: one mail database to the phone's glance of
// a list of account groups (accounts, counts, recent unread mail, the inbox
// tabs with their first page, set-aside and note marks, resurfaced
// reminders) with the calendar half of calendar.h.
//
// What other areas provide is reached through LumbetSources; a source left
// unset gives exactly what a failed read gives (no due marks, no needs-you
// list, no recap or priorities). The to-dos and, on the hub, the calendar
// connection states are read from the store directly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/db/checklist/checklist.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/agent/producers/asks.h"
#include "core/services/lumbet/calendar.h"
#include "core/services/triage/highlights.h"
#include "core/wire/lumbet.h"

namespace kestiva::services::send {
class SendService;
}

namespace kestiva::services::lumbet {

inline constexpr int kUnreadWindowDays = 30;
inline constexpr int64_t kUnreadItems = 50;
inline constexpr int64_t kTabPage = 30;
inline constexpr size_t kRowSnippet = 160;  // code points

// The first n code points (bytes that are not UTF-8 count one each).
std::string FirstRunes(const std::string& s, size_t n);
inline constexpr Duration kResurfacedFor = std::chrono::hours(72);

// One of the user's own messages the send pipeline still holds: "sending"
// (queued or being tried, with the attempts so far, and once a try was put
// off, why in the user's words and when it is tried next) or "failed" (with
// the user's text of why).
struct SendStateMark {
  std::string MessageID;
  std::string State;
  std::string Message;
  int64_t Attempts = 0;
  std::optional<TimePoint> RetryAt;
};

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
  // Why no model answers for a group that has none, for the phone to say.
  std::function<std::string(int64_t group_id)> AIOff;
  // The hub's recap and highlights, answered from its AI cache; with both
  // set the highlights are filtered against what the user closed.
  std::function<Result<wire::LumbetSummary>(const Context& ctx, int64_t group_id)> Summary;
  std::function<Result<triage::InboxHighlightsResult>(const Context& ctx, int64_t group_id)> Highlights;
  // The desktop's recap and highlights (the assistant); asked only when a
  // group's signature changed since the builder's last answer for it.
  std::function<Result<wire::LumbetSummary>(const Context& ctx, int64_t group_id, bool refresh)> AskSummary;
  std::function<Result<triage::InboxHighlightsResult>(const Context& ctx, int64_t group_id, bool refresh)>
      AskHighlights;
  // Called for each to-do whose calendar slot's event was cancelled.
  std::function<void(int64_t group_id, const db::ChecklistItem& item)> OnTaskReverted;
  // The send pipeline's state of the user's own messages among
  // `message_ids` that have not gone yet (SendStatesFrom gives it).
  std::function<std::vector<SendStateMark>(const std::vector<std::string>& message_ids)> SendStates;
};

// DueMarks from the store's due tags, "today" in the working-hours zone.
std::map<std::string, wire::LumbetDue> DueMarksFromTags(db::Database& db, const std::vector<std::string>& ids,
                                                        TimePoint now);

inline constexpr size_t kMaxPriorities = 12;
inline constexpr size_t kMaxNeedsYou = 12;

// Highlights, then tasks, at most 12.
std::vector<wire::LumbetItem> lumbetPriorities(const triage::InboxHighlightsResult& hi);
// "due <due> · <amount>", either part left out when blank.
std::string taskReason(const triage::ExtractedTask& task);
// The asks the phone lists: never "presence"; calendar-list mail only as
// "rsvp", "conflict" or "reminder"; at most 12.
std::vector<wire::LumbetItem> needsYouFrom(const std::vector<agent::ActionAsk>& asks);

// (cloud mode, address) per account, and the account's Sent folders, each
// read once.
class AccountCache {
 public:
  explicit AccountCache(db::Database& db) : db_(db) {}
  std::pair<bool, std::string> Get(int64_t account_id);
  bool InSent(int64_t account_id, int64_t folder_id);

 private:
  db::Database& db_;
  std::map<int64_t, std::pair<bool, std::string>> known_;
  std::map<int64_t, std::set<int64_t>> sent_;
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
  // One page of a bundle's members (one sender, narrowed to a subject key
  // when one is given), from every tab when `tab_id` is empty (pages.cc).
  Result<std::vector<wire::LumbetUnreadItem>> bundlePage(const std::string& tab_id, const std::string& sender,
                                                         const std::string& subject_key, int64_t limit,
                                                         int64_t offset, const std::vector<int64_t>& accounts,
                                                         bool unread_first, AccountCache& cache);
  std::vector<wire::LumbetUnreadItem> lumbetRows(const std::vector<db::Email>& rows, AccountCache& cache);
  wire::LumbetUnreadItem lumbetItem(AccountCache& cache, const db::Email& row);
  void markLumbetNotes(std::vector<wire::LumbetUnreadItem>& items);
  // The send state of each of the user's own items the pipeline still
  // holds (Sources.SendStates); other items are left as they are.
  void markSendStates(std::vector<wire::LumbetUnreadItem>& items);
  // The groups' to-dos and whether a to-do can be put on a calendar.
  void fillTasks(wire::LumbetSnapshot& snap, TimePoint now);
  // Hub builds: each group's calendar connection states.
  void fillCalendars(wire::LumbetSnapshot& snap);

 private:
  // What the assistant last answered for a group, and for which state of
  // its unread mail.
  struct AICacheEntry {
    std::string sig;
    std::optional<wire::LumbetSummary> summary;
    std::optional<triage::InboxHighlightsResult> hi;
    bool hasHi = false;
  };

  TimePoint now() const;
  void aiStep(const Context& ctx, wire::LumbetGroup& g);
  std::vector<wire::LumbetTab> buildTabs(int64_t group_id, const std::vector<int64_t>& accounts, AccountCache& cache);

  // aiMu: the desktop's AI cache; never held across a model call, so two
  // overlapping builds may both ask and the later answer stays.
  std::mutex ai_mu_;
  std::map<int64_t, AICacheEntry> ai_cache_;
};

// Real (not inline) attachments with a part number; none when none qualify.
std::vector<wire::LumbetAttachment> lumbetAttachmentsFor(const std::vector<db::AttachmentInfo>& attachments);
// A snooze or reminder that fired within the last 72 hours on a message
// that is not done.
std::optional<wire::LumbetResurfaced> resurfacedFor(TimePoint now, const db::Email& row);

// LumbetSources::SendStates from the user's send pipeline; empty without one.
std::function<std::vector<SendStateMark>(const std::vector<std::string>&)> SendStatesFrom(
    std::shared_ptr<send::SendService> send);

}  // namespace kestiva::services::lumbet
