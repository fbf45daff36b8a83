// Where a fetched batch becomes stored mail: the translation of provider
// messages into rows (thread identity, tab, the "awaits a sender decision"
// mark), the bulk write, and the arrival steps that follow it in a fixed
// order. The sync engine hands every batch to IngestService through the
// folders::Ingest interface; the steps that belong to other features
// (notifications, muting, the allow-list, attachment mirroring) are hooks
// that start-up wires, and a hook left empty skips its step.
//
// Order of the arrival chain, for a live batch of one folder:
//   write → VIP notice → blocked senders → arrive-as-read → muted
//   conversations → allow-list growth (Sent only) → blocked-sender
//   derivation → attachment mirroring → orphan healing → thread completion
//   by Message-ID → by Gmail thread → one tab per conversation.
// A failed write stops the batch before any step; a step that fails logs
// and the next one runs, except a force-closed connection during thread
// completion, which ends the batch (the rows stay written).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/sync_events.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::ingest {

using Messages = std::vector<mailprovider::ProviderMessage>;
using Rows = std::vector<db::EmailDB>;
using ProviderPtr = std::shared_ptr<mailprovider::MailProvider>;

// ---- Hooks --------------------------------------------------------------------

// The steps owned elsewhere. Each may stay empty: its step is skipped.
struct Hooks {
  // New-mail notice for VIP senders.
  std::function<void(const db::Account& account, const Rows& rows)> notify_new_mail;
  // Moves the stored mail of one blocked sender to the Blocked folder.
  std::function<void(int64_t account_id, const std::string& sender)> enforce_blocked_sender;
  // Queues the provider "seen" change of arrivals that arrive read
  // (MakeArriveAsReadEnqueuer gives the standard one).
  std::function<void(int64_t account_id, const std::vector<std::string>& email_ids)> arrive_as_read;
  // Muted conversations on arrival.
  std::function<void(const db::Account& account, const Rows& rows)> enforce_muted;
  // Allow-list growth from a batch of the Sent folder.
  std::function<void(const Context& ctx, const db::Account& account, const Rows& rows)> grow_allow_list_from_sent;
  // Blocked senders derived from a batch of `folder`.
  std::function<void(const Context& ctx, const db::Account& account, const Rows& rows, const db::Folder& folder)>
      derive_blocked_senders;
  // Attachment rows mirrored from the rows' attachment metadata.
  std::function<void(const db::Account& account, const Rows& rows)> mirror_attachments;
};

struct Options {
  std::shared_ptr<db::Database> db;
  Clock* clock = nullptr;  // null: the database's clock
  // Record one sync event per thread completion that had missing ids (the
  // desktop's monitoring view; the hub keeps none).
  bool record_sync_events = false;
  // Writes a recorded event (the monitoring service); unset: the row is
  // stored as it is.
  std::function<void(db::SyncEvent ev)> record_sync_event;
  Hooks hooks;
};

// ---- Translation ----------------------------------------------------------------

// Message-ID -> thread id of stored messages, for the ids a batch refers to.
using AncestorMap = std::unordered_map<std::string, std::string>;
// Subject key (see db::SubjectKey) -> thread id.
using SubjectMap = std::unordered_map<std::string, std::string>;

// What the translation of one batch reads once, before any row is built.
struct BatchLookups {
  std::vector<tabs::SplitInbox> inboxes;  // the built-in tabs with the group's rules
  std::unordered_map<std::string, std::string> decisions;
  bool decisions_loaded = false;            // false: each undecided sender is asked for itself
  std::unordered_set<std::string> allowed;  // "allow" or "vip"
  std::set<std::string> trusted_domains;    // live arrivals only
  std::unordered_set<std::string> vip;
  std::vector<tabs::SplitInbox> customs;
  AncestorMap ancestors;
  std::optional<SubjectMap> subjects;  // absent when its read failed
  // Gmail thread id -> thread id of its oldest stored message.
  std::unordered_map<std::string, std::string> gmail_threads;
  bool gmail_threads_loaded = false;  // false: each Gmail message is asked for itself
  db::SelfIdentity self;
};

// Reads the lookups of one batch; never fails (a failed read is logged and
// leaves its part empty).
BatchLookups LoadBatchLookups(db::Database& db, const db::Account& account, const Messages& messages, bool live);

// One row per message, in input order: the row builder's row with thread
// identity, tab and (live) the sender-decision mark. Never fails.
// `built`, when given, holds the row builder's rows of `messages` already
// (built ahead on the fetching task); they are taken over.
Rows translateAndCategorize(db::Database& db, const db::Account& account, const Messages& messages, bool live,
                            const db::Folder& folder, TimePoint now, Rows* built = nullptr);

// Whether the row's sender still awaits the user's allow-or-block decision.
bool senderAwaitsDecision(db::Database& db, int64_t account_id, const BatchLookups& lookups, const db::EmailDB& row);

// ---- Thread identity --------------------------------------------------------------

AncestorMap prefetchAncestorThreadIDs(db::Database& db, int64_t account_id, const Messages& messages);
std::optional<SubjectMap> prefetchSubjectThreadIDs(db::Database& db, int64_t account_id, const Messages& messages);

// Which rule gave a row its thread.
enum class ThreadRule {
  kGmailThread,  // a stored message of its Gmail thread
  kAncestor,     // a stored message it answers or refers to
  kSubject,      // a stored root with its subject
  kStarted,      // none: the thread starts here
};

// Sets InReplyTo and ThreadID of `row`. `gmail_threads` holds the
// prefetched Gmail threads (an id it lacks has no stored thread); when it is
// null each Gmail thread id is read.
ThreadRule assignThreadIdentity(db::Database& db, int64_t account_id, db::EmailDB& row, const std::string& in_reply_to,
                                const std::vector<std::string>& references, const AncestorMap& ancestors,
                                const std::string& gmail_thread_id, const std::optional<SubjectMap>& subjects,
                                const std::unordered_map<std::string, std::string>* gmail_threads = nullptr);

// The thread a row starts when nothing it refers to is known.
std::string threadStartFor(const db::EmailDB& row, const std::string& gmail_thread_id);
// Rows of one batch that refer to each other (In-Reply-To or References)
// take one thread; `rules` says how each row got its own. A thread reached
// through a stored message wins (a root's first), then the thread a root of
// the batch started or matched by subject; a subject match below a root
// never pulls the conversation away. The store cannot do this afterwards:
// its healing follows In-Reply-To only.
void joinThreadsWithinBatch(Rows& rows, const std::vector<ThreadRule>& rules);

// Pulls stored replies that arrived before their parent into the parent's
// thread. Logs its own failures.
void healOrphanedDescendantsForBatch(const Context& ctx, db::Database& db, int64_t account_id, const Rows& rows);
// The start-up subject rule for the subjects of a stored batch: replies
// without In-Reply-To join the oldest message of their subject (with what
// hangs under them), so that the next start moves nothing. The threads that
// grew get their conversation's tab. Logs its own failures.
void threadRepliesBySubjectForBatch(db::Database& db, int64_t account_id, const Rows& rows);
// Gives every message of each touched conversation the conversation's tab.
void unifyThreadCategoriesForBatch(db::Database& db, int64_t account_id, const Rows& rows);

// ---- Thread completion ---------------------------------------------------------------

inline constexpr int kMaxMissingAncestors = 20;
inline constexpr int kMaxGmailThreads = 20;
inline constexpr int kMaxGmailThreadMembers = 50;

// The later of ReceivedAt and Date among those that read as mail times;
// the zero time when neither does.
TimePoint providerMessageTime(const mailprovider::ProviderMessage& m);

// ---- Blocked senders and arrive-as-read ---------------------------------------------

// Folder types whose batches skip the blocked, arrive-read and muted steps.
bool skipsArrivalRules(const db::Folder& folder);

// The ids of `rows` that arrive read: unread rows with a tab that is an
// arrive-as-read tab of the group, or from a muted sender, or an own copy
// sent to someone else.
std::vector<std::string> arriveAsReadSelection(db::Database& db, int64_t account_id, int64_t group_id,
                                               const Rows& rows);

// What the standard arrive-as-read hook needs around the queue.
struct ArriveAsReadQueue {
  std::shared_ptr<db::Database> db;
  // The hub's own mail service: cloud-mode accounts are served too.
  bool server_primary = false;
  // Wakes the operations drainer without blocking; may be empty.
  std::function<void()> wake_drainer;
};
inline constexpr int kArriveAsReadBulkLimit = 500;
inline constexpr Duration kArriveAsReadGather = std::chrono::seconds(45);

// Merges the ids into the account's pending bulk "seen" operation; wakes the
// drainer when the operation is due at once.
void EnqueueArriveAsRead(const ArriveAsReadQueue& q, int64_t account_id, const std::vector<std::string>& email_ids);
// EnqueueArriveAsRead as an arrive_as_read hook.
std::function<void(int64_t, const std::vector<std::string>&)> MakeArriveAsReadEnqueuer(ArriveAsReadQueue q);

// ---- The service ---------------------------------------------------------------------

// The sync engine's ingest entry point with the whole chain.
class IngestService final : public sync::folders::Ingest {
 public:
  explicit IngestService(Options opts);

  sync::folders::IngestOutcome IngestBatch(const Context& ctx, const sync::folders::ProviderPtr& provider,
                                           const db::Account& account, const db::Folder& folder, Messages messages,
                                           sync::folders::IngestKind kind) override;
  // Builds the batch's rows ahead; the chain's steps that read the store
  // stay with IngestPrepared.
  void PrepareBatch(const db::Account& account, const db::Folder& folder, sync::folders::FetchedBatch& batch,
                    sync::folders::IngestKind kind) override;
  sync::folders::IngestOutcome IngestPrepared(const Context& ctx, const sync::folders::ProviderPtr& provider,
                                              const db::Account& account, const db::Folder& folder,
                                              sync::folders::FetchedBatch batch,
                                              sync::folders::IngestKind kind) override;
  Result<int64_t> IngestDeltaMessage(const Context& ctx, const db::Account& account,
                                     const mailprovider::ProviderMessage& message,
                                     const std::vector<db::Folder>& folders, bool known) override;

  // The steps, public for the other paths that store mail (seeding, history)
  // and for tests.
  void enforceBlockedArrivalsFor(int64_t account_id, const Rows& rows, const db::Folder& folder);
  void enforceArriveAsReadArrivals(const db::Account& account, const Rows& rows, const db::Folder& folder);
  // The only error returned is the stall of a force-closed connection.
  Error completeThreadsForBatch(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                const Rows& rows, const db::Folder& folder);
  void completeGmailThreadsForBatch(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                    const Rows& rows, const db::Folder& folder);
  // Stores fetched ancestors without the arrival steps; returns the
  // Message-IDs of the rows it stored.
  std::set<std::string> persistThreadCompletionAncestors(const Context& ctx, const db::Account& account,
                                                         const Messages& messages, const db::Folder& folder);

 private:
  TimePoint now() const;
  sync::folders::IngestOutcome ingest(const Context& ctx, const sync::folders::ProviderPtr& provider,
                                      const db::Account& account, const db::Folder& folder, const Messages& messages,
                                      Rows* built, sync::folders::IngestKind kind);

  Options opts_;
};

std::shared_ptr<IngestService> NewIngestService(Options opts);

}  // namespace kestiva::services::ingest
