// The action box service: the "needs you" list of an account group (the
// conversations of the last 30 days that ask something of the user, and
// calendar reminders, unanswered invitations and conflicts of VIP
// organisers), the user's answers to it (done, not an ask, set aside,
// cleared), the overlay of the model's stored ranking, the ask and outcome
// tags that the hub's tag pass stores from the list, and the tag chips and
// due marks that the reader and the lists show.
//
// The hub's tag pass and the phone snapshot call ListActionBox and
// StoreAskClassifications exactly as the desktop does, so nothing here
// depends on desktop-only state. Answers emit no event: the caller reloads
// the list itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/agent/agent.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/queries.h"
#include "core/db/sqlite/database.h"
#include "core/services/actionbox/classify.h"
#include "core/services/actionbox/records.h"
#include "core/services/outbox/record_outbox.h"
#include "core/tz/tz.h"

namespace kestiva::services::senders {
class SenderFeatureService;
}

namespace kestiva::services::actionbox {

// An instant in the zone whose calendar says which day it is.
struct ZonedNow {
  TimePoint at{};
  tz::Zone zone;
};

// The user's current time in the working-hours zone when one is set, else
// UTC; the floating times of calendar rows are read in the same zone.
ZonedNow WorkingHoursNow(db::Database* db, TimePoint now);
// The uid that marks a dismissed to-do suggestion of a message.
std::string TaskSuggestDismissUID(const std::string& message_id, const std::string& email_id);

class ActionBoxService : public agent::AskLister {
 public:
  std::shared_ptr<db::Database> DB;
  // Where ask answers travel to the user's other devices; none: they stay.
  std::shared_ptr<outbox::RecordOutbox> Metasync;
  // Refreshes stale sender features after a listing; none: nothing is
  // refreshed.
  std::shared_ptr<senders::SenderFeatureService> Features;
  Clock* clock = nullptr;  // null: the real clock
  // The user's "today": the working-hours zone by default.
  std::function<ZonedNow(db::Database* db, TimePoint now)> TaskNow;

  Result<std::vector<ActionAsk>> ListActionBox(int64_t group_id, int64_t account_id,
                                               const std::vector<int64_t>& excluded);
  // agent::AskLister: one group, every account, no exclusions.
  Result<std::vector<ActionAsk>> ListActionBox(int64_t group_id) override {
    return ListActionBox(group_id, 0, {});
  }
  Error MarkAskDone(const std::string& email_id) { return setAskState(email_id, "done"); }
  Error DismissAsk(const std::string& email_id) { return setAskState(email_id, "dismissed"); }
  Error SetAsideAsk(const std::string& email_id) { return setAskState(email_id, "aside"); }
  Error ClearAskState(const std::string& email_id);
  std::optional<db::AgentOutput> LatestAskArtifact(int64_t group_id, const std::string& thread_key);

  // The asks' "ask" and "outcome" tags replace those of the group's mail of
  // the last 30 days; the number of messages written.
  Result<int64_t> StoreAskClassifications(int64_t group_id, const std::vector<ActionAsk>& asks);

  // ---- Steps of the listing, reachable for tests.
  struct Scope {
    std::vector<int64_t> accounts;
    std::vector<std::string> own;
  };
  Result<Scope> resolveScope(int64_t group_id, int64_t account_id, const std::vector<int64_t>& excluded);
  std::vector<std::string> userDisplayNames(int64_t group_id);
  std::map<std::string, std::string> splitInboxLabels(int64_t group_id);
  void stampSources(int64_t group_id, std::vector<ActionAsk>& asks);
  Result<std::vector<ActionAsk>> loadCalendarAsks(int64_t group_id, const OwnSet& own,
                                                  const std::vector<int64_t>& account_ids, TimePoint now);
  void applyAskArtifacts(int64_t group_id, std::vector<ActionAsk>& asks, TimePoint now);
  bool modelRankingEnabled();
  Error setAskState(const std::string& email_id, const std::string& state);
  void enqueueAskStateSync(int64_t account_id, const std::string& thread_key, const std::string& state,
                           const std::string& decided_at, bool deleted);
  void enqueueAskStateChange(int64_t account_id, const std::string& thread_key, const std::string& old_state,
                             const std::string& new_state, const std::string& decided_at);
  // Every stored ask state again, with its decision time.
  Error BackfillSync();

 private:
  TimePoint now() const;
};

// ---- Calendar asks (pure steps).

struct GatedCalendar {
  std::vector<db::CalendarEvent> events;
  std::vector<db::CalendarEvent> invitations;
  std::vector<db::CalendarConflict> conflicts;
};
using MessagesByID = std::map<std::string, db::EmailDB>;
// The VIP-organiser test of one listing, remembering its answers.
using VIPCheck = std::function<bool(const std::string& organizer)>;
VIPCheck worthALookVIPCheck(int64_t group_id, db::Database* db, const OwnSet& own);
GatedCalendar gateWorthALookCalendar(const VIPCheck& vip, TimePoint now, const GatedCalendar& in,
                                     const MessagesByID* messages);
std::vector<ActionAsk> classifyCalendar(TimePoint now, const GatedCalendar& in, const MessagesByID& messages);
std::optional<std::vector<std::string>> reminderAsk(TimePoint now, const db::CalendarEvent& e);
std::optional<std::vector<std::string>> rsvpAsk(TimePoint now, const db::CalendarEvent& e);
std::optional<std::vector<std::string>> conflictAsk(TimePoint now, const db::CalendarEvent& a,
                                                    const db::CalendarEvent& b);
bool reminderNoteDue(TimePoint now, const db::CalendarEvent& e);
bool openInvitation(TimePoint now, const db::CalendarEvent& e);
bool realInvitationRow(const MessagesByID* messages, const db::CalendarEvent& e);

// ---- Answers from another device.

// A "thread_ask_state" record (key: address|thread key|state) on this
// database. A record whose account this database lacks is an error; one
// that does not read changes nothing.
Error ApplySyncedThreadAskState(db::Database& db, const std::string& key, const std::string& payload, bool deleted);

}  // namespace kestiva::services::actionbox
