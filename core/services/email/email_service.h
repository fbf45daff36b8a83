// The mail service's read side, which the page calls by method name: the
// mail lists behind a single-flight cache, the single-message, thread and
// sender reads, the drawer and tab counts, the foreground markers that make
// background mail work yield, notes, thread titles and the per-sender
// threading switch, recipient autocomplete, and the invitation card of a
// message. The mailbox actions are a class of their own
// (core/services/mailbox) that the desktop binds under the same service
// name; they share the scope and view helpers here.
//
// The same class serves the hub, once per user, with ServerPrimary set.
//
// Conventions of every bound method: a group or account id that is absent
// or not above zero means none; an account scope is a list of account ids
// where no list means every account and the list {-1} (a group without
// active accounts) matches nothing. Counts never fail: a failing count is
// reported as zero with one "warn: " line on standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/messages/notes.h"
#include "core/db/records/records.h"
#include "core/db/senders/profiles.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/lists.h"
#include "core/events/emitter.h"
#include "core/services/email/contacts.h"
#include "core/services/email/flight_group.h"
#include "core/services/email/invitation.h"
#include "core/services/tabs/bundles/bundles.h"
#include "core/services/tabs/manage/outbox.h"

namespace kestiva::services::sync {
class ConnPool;
}  // namespace kestiva::services::sync

namespace kestiva::services::email {

// The fixed error behind every refusal of provider work for an account whose
// mail the hub syncs; callers test for it with Is() and go through the hub.
extern const Error kErrCloudSynced;

struct AppFolderCounts {
  int64_t Done = 0;
  int64_t Snoozed = 0;
  int64_t Blocked = 0;
};

struct SideDrawerCounts {
  int64_t Drafts = 0;
  int64_t Clips = 0;
  int64_t Done = 0;
  int64_t Snoozed = 0;
  int64_t Blocked = 0;
  int64_t Calendar = 0;
};

class EmailService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;  // required
  std::shared_ptr<events::Emitter> Events;
  // The user's other devices (notes); absent: nothing is published.
  std::shared_ptr<tabs::TabRecordOutbox> Metasync;
  // User-foreground sections of the provider connections; absent: the
  // foreground markers do nothing.
  std::shared_ptr<sync::ConnPool> Pool;
  // The cached list views of the sync engine; absent: nothing is marked.
  std::function<void(int64_t account_id)> MarkViewsDirtyForAccount;
  std::function<void()> MarkAllViewsDirty;
  // Queues the provider flag change "seen" = true of one message (the
  // operations queue); absent: the read marks stay local.
  std::function<Error(const std::string& email_id, const std::string& flag, bool value)> EnqueueFlagOp;
  // Dismisses the desktop notifications of handled messages.
  std::function<void(const std::vector<std::string>& email_ids)> DismissNotifications;
  // The local search (query, limit, group or none) for SearchEmails.
  std::function<Result<std::vector<db::Email>>(const std::string& query, int limit, std::optional<int64_t> group)>
      LocalSearch;
  // The calendar rows behind invitation cards; absent: no message has one.
  std::shared_ptr<CalendarSource> Calendar;
  // Set on the hub: this service owns the providers; the cloud gate never
  // refuses.
  bool ServerPrimary = false;
  // How long a list query may run before its waiters get its error.
  Duration ListFlightBound = std::chrono::seconds(15);
  // The time of invitation cards and of the contact index's age.
  Clock* clock = nullptr;  // null: the real clock

  // ---- Lists (the single-flight front and the query behind it).
  // A null filter lists every live, awake message of every account. Writes
  // need not invalidate anything: a flight is keyed by the filter and the
  // database's write generation, and nothing is kept once it ended.
  Result<std::vector<db::Email>> GetEmails(const Context& ctx, const db::EmailFilter* filter);
  Result<std::vector<db::Email>> getEmails(const Context& ctx, const db::EmailFilter* filter);
  // The bundle totals that a lazy threaded listing left pending; shares its
  // cache with getEmails.
  Result<std::vector<db::BundleTotals>> GetBundleTotals(const Context& ctx, const db::EmailFilter* filter,
                                                        const std::vector<db::BundleKey>& keys);
  // nullopt and no error when there is no such message.
  Result<std::optional<db::Email>> GetEmailByID(const std::string& id);
  // The same without its body (Content and ContentHTML empty).
  Result<std::optional<db::Email>> GetEmailWithoutBody(const std::string& id);
  Result<std::vector<db::Email>> GetThread(const std::string& thread_id, std::optional<int64_t> group_id);
  Result<std::vector<db::Email>> SearchEmails(const std::string& query);
  // Never fails: without a stored profile, one named after the address.
  db::SenderProfile GetSenderProfile(int64_t group_id, const std::string& address);
  Result<std::vector<std::string>> ListFirstContactPrompts(std::optional<int64_t> group_id,
                                                           std::optional<int64_t> account_id,
                                                           const std::vector<int64_t>& excluded);

  // ---- Counts and foreground markers.
  // Named as the page calls them, hence the qualified record types.
  email::AppFolderCounts AppFolderCounts(int64_t group_id);
  email::SideDrawerCounts SideDrawerCounts(int64_t group_id);
  Result<std::map<std::string, db::TabStat>> TabStats(std::optional<int64_t> group_id,
                                                      std::optional<int64_t> account_id,
                                                      const std::vector<int64_t>& excluded);
  Result<std::map<int64_t, int64_t>> UnreadCountsByAccount();
  Result<int64_t> CalendarUnreadCount(int64_t group_id);
  Error MarkCalendarRead(int64_t group_id);
  void BeginComposeForeground();
  void EndComposeForeground();
  void BeginUserForeground();
  void EndUserForeground();

  // ---- Notes, thread titles and the per-sender threading switch.
  Error SetEmailNote(const std::string& email_id, const std::string& note);
  Result<std::string> GetEmailNote(const std::string& email_id);
  Result<std::vector<db::EmailNoteRow>> ListEmailNotesByGroup(int64_t group_id);
  Error SetThreadTitle(const std::string& thread_id, const std::string& title);
  Result<std::string> GetThreadTitle(const std::string& thread_id);
  Result<std::vector<db::ThreadTitleRow>> ListThreadTitlesByGroup(int64_t group_id);
  Error DisableSenderThreading(int64_t account_id, const std::string& sender);
  Error EnableSenderThreading(int64_t account_id, const std::string& sender);
  Result<bool> IsSenderThreadingDisabled(int64_t account_id, const std::string& sender);

  // ---- Recipient autocomplete: at most 8 people.
  Result<std::vector<db::ContactSuggestion>> SearchContacts(int64_t group_id, const std::string& text);

  // ---- The invitation card of a message; never an error.
  std::optional<EmailInvitation> GetEmailInvitation(const std::string& email_id);

  // ---- Helpers shared with the mailbox actions.
  // The group's active accounts; {-1} for a group without any; nullopt (all
  // accounts) without a group or when the lookup fails.
  std::optional<std::vector<int64_t>> resolveGroupAccountIDs(std::optional<int64_t> group_id);
  // Marks the cached views of the accounts dirty, all of them for an empty
  // list.
  void markViewsDirty(const std::vector<int64_t>& account_ids);
  // Refuses provider work for a cloud-mode account (kErrCloudSynced).
  Error cloudModeGate(int64_t account_id);
  static Error cloudModeUnsupported(const std::string& what, const Error& cause);

  // ---- Pieces of the list query, public for the tests.
  static std::string emailFilterKey(const db::EmailFilter* filter);
  static bool emailMatchesFilter(const db::EmailFilter& filter, const db::Email& e);
  static std::vector<db::Email> applySecondaryFilters(const std::vector<db::Email>& rows,
                                                      const db::EmailFilter& filter);
  flightGroup<std::vector<db::Email>>& listFlights() { return listFlights_; }
  contactIndexCache& contacts() { return contacts_; }
  tabs::BundleTotals& bundleTotals();

 private:
  Clock& clk() const;
  void publishNote(const std::string& email_id, const std::string& note);

  flightGroup<std::vector<db::Email>> listFlights_;
  contactIndexCache contacts_;
  std::once_flag bundle_totals_once_;
  std::shared_ptr<tabs::BundleTotals> bundle_totals_;
};

}  // namespace kestiva::services::email
