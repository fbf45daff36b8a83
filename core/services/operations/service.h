// The mail service's side of the operations queue: the executor of each
// operation kind (what reaches the provider for a claimed row), the two
// entries through which features queue operations, the "email:sent" event,
// and the frontend's methods over failed operations.
//
// Executors do the provider work only; the feature that queued the
// operation has already changed the local row (except the arrive-as-read
// bulk mark, whose executor writes the read state once the provider has
// it). What an executor returns drives the drainer's decision table
// (settle.h): no error confirms, errTargetGone drops the row as moot,
// errSendOutcomeUnknown fails a send for good, terminal errors fail at
// once, anything else is retried.
//
// Neighbours that live elsewhere (the hub route of cloud-mode accounts,
// named-folder moves, calendar answers, join notices, the send lifecycle)
// are reached through the interface and hooks of ServiceOptions; each is
// optional and its absence takes the plain path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/folders.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/operations/sends.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/operations/outbox.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/sync/conn/pool.h"
#include "core/smtp/smtp_client.h"

namespace kestiva::services::operations {

class OperationDrainer;

// Deadlines of the executors' provider calls. A lease may need a new
// connection, and a server may take long to answer its sign-in.
inline constexpr Duration kLeaseWait = sync::kConnectWithSignInBound + std::chrono::seconds(10);
inline constexpr Duration kPropagateCall = std::chrono::seconds(15);
inline constexpr Duration kSentSearch = std::chrono::seconds(30);
inline constexpr Duration kAppendSentCall = std::chrono::seconds(30);
// A send's request: two minutes to hand the message over, then the mail
// server's own time to answer for it (smtp::kFinalReplyWait); the wait for
// it stops 10 s later.
inline constexpr Duration kSendRequest = std::chrono::seconds(120) + smtp::kFinalReplyWait;
inline constexpr Duration kSendCall = kSendRequest + std::chrono::seconds(10);
// How long a reply to an invitation waits for another reply of it that is
// being mailed.
inline constexpr Duration kReplyTurnWait = std::chrono::seconds(15);

// The desktop's route through the hub for accounts the hub syncs
// (cross-device service). Absent on the hub and without cross-device sync.
class CloudRoute {
 public:
  virtual ~CloudRoute() = default;
  // Posts a mailbox change of a cloud-mode account to the hub: (taken,
  // the post's error). Not taken: the executor goes on locally.
  virtual std::pair<bool, Error> routeCloudTriage(const db::Operation& op) = 0;
  // The change may travel in one batch with others of its account.
  virtual bool cloudTriageBatchable(const db::Operation& op) = 0;
  // Posts the batch in one request; one error per operation, in order.
  virtual std::vector<Error> runCloudTriageBatch(const Context& ctx, const std::vector<db::Operation>& ops) = 0;
  // `reply`: the message answers an invitation with this answer, which the
  // hub's copy carries.
  virtual Error SendRawViaServer(int64_t account_id, const std::vector<std::string>& recipients, const std::string& raw,
                                 const std::string& message_id, const std::string& sent_folder,
                                 const std::optional<db::SendRSVPRef>& reply) = 0;
  virtual Error SendStructuredViaServer(const Context& ctx, int64_t account_id, const std::string& message_id,
                                        const db::StructuredSend& structured) = 0;
  // True when the account has, or could now fetch, a sign-in credential.
  virtual bool FetchCloudCredentialIfMissing(int64_t account_id) = 0;
};

struct ServiceOptions {
  std::shared_ptr<db::Database> DB;
  // Background leases for moves, deletes and flag changes; without a pool
  // each call builds and connects a provider of its own.
  std::shared_ptr<sync::ConnPool> Pool;
  // New, unconnected providers (sends, Sent copies, calls without a pool);
  // default: the provider factory for the account.
  sync::ProviderFactory Providers;
  Outbox Files = Outbox::InDir("");
  // The hub's service for a user: cloud-mode accounts get a provider.
  bool ServerPrimary = false;
  CloudRoute* CrossDevice = nullptr;
  // Records cross-device changes (cloud-mode read and flag changes).
  SyncedChanges* Synced = nullptr;

  // Moves into a named folder or label ("target_folder" set). Unset:
  // runMoveToNamedFolderOp (named_folder.h).
  std::function<Error(const Context&, const db::Operation&, const db::MovePayload&)> MoveToNamedFolder;
  // Restores the calendar answer of an invitation reply that failed for
  // good; false when a later answer to the invitation stands, which leaves
  // the reply nothing to say (it is dropped as moot, not reported).
  std::function<bool(const db::SendPayload&)> RevertCalendarRSVP;
  // An invitation reply about to be mailed put its answer back on the
  // invitation (its earlier failure had undone it): the calendar is told.
  std::function<void(const db::SendRSVPRef&)> CalendarRSVPApplied;
  // Join-notice tests: the raw message's header markers, the Message-ID's
  // form. Unset: never a notice.
  std::function<bool(std::string_view raw)> CarriesNoticeMarkers;
  std::function<bool(std::string_view message_id)> IsNoticeMessageID;
  // After a dismissed send's unsent copy was removed.
  std::function<void(const std::string& message_id, const db::DiscardedSend&)> AfterSendDiscarded;
  // A provider refused an id because its folder was renumbered on the
  // server (a new UIDVALIDITY): asks for the account's folders to be listed
  // again, so that its rows and queued operations take the new ids. Unset:
  // the account's next pass finds out.
  std::function<void(int64_t account_id)> FolderRenumbered;
  // The window shows a message again as its server has it, or as a
  // retried change makes it (a change that failed for good undone; applied
  // again as its retry goes): `retab` when its folder, Done mark or
  // importance changed, so that its tab is worked out again and its
  // conversation settled as the mailbox actions do it; the account's cached
  // lists are to be built again either way. Unset: the row alone changes
  // (the page is still told through "emails:new").
  std::function<void(int64_t account_id, const std::string& email_id, bool retab)> MessageChanged;
  // ctx carrying the account's watch of its mail server (the sync
  // service's WithServerWatch), under which each queued change of the
  // account runs: a change that meets a server gone silent tells the user
  // so, as the account's session would. Unset: a change tells nobody.
  std::function<Context(const Context& ctx, int64_t account_id)> WatchMailServer;
  // A connection of the account signed in to its mail server (a send, a
  // Sent copy, a change that had waited for the sign-in): its session,
  // parked after the server refused its sign-ins, signs in again, and the
  // sign-in prompt goes once it has. Unset: nobody is told.
  std::function<void(int64_t account_id)> SignedIn;
};

// One failed operation for the frontend.
struct FailedOpInfo {
  std::string ID;
  std::string Kind;  // display label
  std::string Summary;
  std::string Detail;
  std::string Subject;
  int Attempts = 0;
  // The message a send was for; empty for other kinds. The outbox lists a
  // failed send once, with its own retry, not again as a failed change.
  std::string MessageID;
  // Of a row that waits: the server it waits for, "mail" or "sync", or
  // "signin" for a sign-in to its account here; "retry" for one waiting
  // for its next try after a failed one, "queued" for one not tried yet or
  // being tried; empty for a failed row.
  std::string WaitsFor;
  // Of a row that waits for a next try: when that try is.
  std::optional<TimePoint> RetryAt;
};

struct OutboxStatusInfo {
  int64_t Pending = 0;
  int64_t Inflight = 0;
  int64_t Failed = 0;
};

// A leased or built provider and how to give it back (healthy or not).
struct ProviderHandle {
  sync::ProviderPtr Provider;
  std::function<void(bool healthy)> Release;
};

class OperationsService : public std::enable_shared_from_this<OperationsService> {
 public:
  explicit OperationsService(ServiceOptions opts);

  db::Database& DB() const { return *opts_.DB; }
  const ServiceOptions& options() const { return opts_; }
  const Outbox& Files() const { return opts_.Files; }

  // The emitter may be installed or replaced at any time; null: no events.
  void SetEvents(events::Emitter* events) { events_.store(events); }
  events::Emitter* Events() const { return events_.load(); }
  // The drainer that enqueueOp wakes; null: nobody is woken.
  void SetDrainer(std::shared_ptr<OperationDrainer> drainer);
  std::shared_ptr<OperationDrainer> Drainer() const;

  // ---- Settled tries. The drainer counts each row it settles, so that a
  // caller can wait for the try of a row in flight to end (a cancel of a
  // send being handed over).
  uint64_t SettledCount() const;
  // After the drainer's settling write of a row.
  void noteSettled();
  // Waits until the count is no longer `seen` or ctx ends; true when it
  // moved.
  bool WaitForSettled(const Context& ctx, uint64_t seen);

  // ---- Executors (run on the drainer's workers).
  Error runMoveOp(const Context& ctx, const db::Operation& op);
  Result<uint64_t> runFlagOp(const Context& ctx, const db::Operation& op);
  Error runDeleteOp(const Context& ctx, const db::Operation& op);
  Error runBulkFlagOp(const Context& ctx, const db::Operation& op);
  Error runAppendSentOp(const Context& ctx, const db::Operation& op);
  Error runSendOp(const Context& ctx, const db::Operation& op);
  // The sync server took a send: recorded at once, as the mail server's
  // acceptance is.
  void recordHubAccepted(const db::Operation& op);
  // The hub's copy of a reply another device handed over (its payload's
  // HandedReply) failed for good: the row leaves the queue with its file
  // and its unsent copy, so that no requeue here mails it. The device that
  // made it holds the invitation's answer and sends it again itself.
  void dropHandedReply(const db::Operation& op);
  // An interrupted send (db::Operation::Interrupted) is never sent again.
  // One that had reached the mail server whole (DataEnded) went out: it is
  // confirmed with its Sent copy queued. Any other is confirmed when Sent
  // holds its Message-ID, else it fails with errSendOutcomeUnknown.
  Error checkInterruptedSend(const Context& ctx, const db::Operation& op, const db::SendPayload& payload,
                             const sync::ProviderPtr& provider);
  // The "append_sent" row that files a delivered send's message in Sent;
  // none when the account files its own copies or has no Sent folder.
  std::optional<db::Operation> sentCopyOf(const db::Operation& send, const db::SendPayload& payload) const;

  // ---- The window and a change that failed for good (undo.cc).
  // A move, delete or flag change that failed for good is undone here in
  // full: the message goes back to the folder the server still has it in
  // (its Done mark off again when the move gave it one, its tab worked out
  // again), a deletion shows it again, a flag is put back; for an account
  // the hub syncs, the other devices are given the restored state too.
  // Nothing is undone while a change of the same message made after it
  // owns that state (db::LaterChangeOwns). True when the row is marked
  // undone (db::Operation::Undone), which a later try reads.
  bool undoFailedChange(const db::Operation& op);
  // A try of a change that was undone: the change is applied here again
  // as it goes (the move made, the deletion hidden, the flag set), so that
  // the window and the server agree at every step; whichever requeue
  // brought it back (Retry all, a sign-in, the start's requeue).
  void applyAgain(const db::Operation& op);
  // Undoes in the window the failed changes an older build left made
  // there (db::kUndoOwed), once each; at the drainer's start.
  void undoOwedFailures();
  // A deletion the server has carried out (or that had nothing left to
  // do): the row it hid goes for good.
  void dropDeletedRow(const db::Operation& op);

  // ---- Queueing.
  // Appends and wakes the drainer; a failure is logged and returned.
  Error enqueueOp(db::Operation op);
  // Stores the raw message durably under raw_ref and only then queues the
  // operation that names it (a send, an invitation reply), so no row ever
  // points at a missing or torn file. A failed enqueue removes the file.
  Error enqueueOutboxOp(const std::string& raw_ref, std::string_view raw, db::Operation op);
  // A seen ("seen") or flagged ("flagged") change of one message. Nothing
  // and no error for a message that cannot be read, a local placeholder, a
  // message without a provider id, or (cloud mode) without a Message-ID.
  Error enqueueFlagOp(const std::string& email_id, const std::string& flag, bool value);
  // "email:sent"; serverMessageId only when non-empty and different.
  void emitSent(int64_t account_id, const std::string& message_id, const std::string& server_message_id);

  // ---- Failed operations (frontend).
  Result<OutboxStatusInfo> OutboxStatus();
  // The 50 most recently failed, newest first.
  Result<std::vector<FailedOpInfo>> FailedOperations();
  // Every change and send the outbox counts as waiting or being sent,
  // newest first, at most kWaitingListed; Summary says what each waits for
  // (its server, a sign-in here, its next try) or that it is under way.
  Result<std::vector<FailedOpInfo>> WaitingOperations();
  static constexpr int kWaitingListed = 200;
  // "Retry all" under the changes that failed: every failed operation but
  // the sends; the number requeued.
  Result<int64_t> RetryFailedOperations();
  Error DismissFailedOperation(const std::string& id);
  Result<int64_t> DismissAllFailedOperations();

  // ---- Helpers shared with neighbouring code.
  // A background provider for the account: a pool lease, or a provider
  // built and connected for the call. A cloud-mode account fails with
  // errAccountCloudSynced unless the service is the hub's.
  Result<ProviderHandle> acquireProviderBackground(const Context& ctx, int64_t account_id);
  // resolveFolderByType (below) on the service's database.
  std::optional<db::Folder> resolveFolderByType(int64_t account_id, const std::string& folder_type);
  // As resolveFolderByType; "archive", "blocked" and "snoozed" are created
  // ("Kestiva/Done", "Kestiva/Blocked", "Kestiva/Snoozed") when missing.
  std::optional<db::Folder> resolveOrProvisionFolderType(const Context& ctx, int64_t account_id,
                                                         const std::string& folder_type);
  // Finds the named folder, or creates it on the server and locally.
  std::optional<db::Folder> ensureCustomFolder(const Context& ctx, int64_t account_id, const std::string& name);
  // Moves the message on the server and records where the server put it.
  // The server gives the target slot (folder, new UID) to this message, so
  // a row that already claims that slot is a stale copy of it (fetched from
  // the target before the move was recorded, or left from an older
  // UIDVALIDITY) and gives way; the store merges a copy with the same
  // Message-ID itself.
  // `message_id` finds the message again when its folder was renumbered
  // (the row's own Message-ID is used first).
  Error propagateMoveToServer(const Context& ctx, const std::string& email_id, int64_t account_id,
                              const std::string& source_folder, const std::string& provider_msgid,
                              const db::Folder& target, const std::string& message_id = "");
  Error propagateDeleteToServer(const Context& ctx, const std::string& email_id, int64_t account_id,
                                const std::string& source_folder, const std::string& provider_msgid,
                                const std::string& message_id = "");
  // flag is "read" or "flagged"; the server's mod-sequence, 0 when none.
  // While a move of the message is still queued, the server copy (and the
  // provider id the row still holds) is in that move's source folder, not
  // in the folder the local move already shows: the change goes there.
  Result<uint64_t> propagateFlagToServer(const Context& ctx, const std::string& email_id, const std::string& flag,
                                         bool value);
  // Sets the read state of messages whose provider change succeeded and
  // records the change for cloud-mode accounts.
  void applyBulkReadLocally(int64_t account_id, const std::vector<std::string>& email_ids, bool value);
  // A change of a move, delete or flag held behind its message's send.
  bool heldForSend(const db::Operation& op);
  // Why a mailbox change (or, for the first reason, a send) cannot go yet,
  // where its account says so: the account was removed from the sync
  // server and this device has no sign-in for it (errWaitingForSignIn,
  // behind its address), or the user
  // has since signed in to it here and its own sync has not yet found the
  // message on the mail server (errWaitingForMatch). None otherwise.
  Error waitsForItsAccount(const db::Operation& op);
  // A move, delete or flag change whose row the mirror replaced meanwhile
  // is the user's change of the message: it follows the copy that stands
  // for the message now (db::FollowStandingCopy). The operation as it goes
  // on (as given when its row stands, or nothing stands for it).
  db::Operation followStandingCopy(const db::Operation& op);

 private:
  // Where the server keeps the message of row `email_id` now, found by its
  // Message-ID (the row's, else `message_id`, the one the operation was
  // queued with): in `folder` first, else in another folder of the account
  // (Sent and Drafts aside). nullopt when no folder holds it (the message
  // is gone: the one case a change of it is moot); an error when that
  // cannot be told (no Message-ID, the search failed).
  Result<std::optional<mailprovider::MessageLocation>> findOnServer(const Context& ctx,
                                                                    const sync::ProviderPtr& provider,
                                                                    int64_t account_id, const std::string& email_id,
                                                                    const std::string& message_id,
                                                                    const std::string& folder);
  // After the server refused the id of row `email_id` as one of an older
  // numbering of `folder`: asks for the account's folders to be listed
  // again and finds the message as findOnServer does.
  Result<std::optional<mailprovider::MessageLocation>> refindAfterRenumbering(
      const Context& ctx, const sync::ProviderPtr& provider, int64_t account_id, const std::string& email_id,
      const std::string& message_id, const std::string& folder);
  // For a move whose row was given another address after it was queued:
  // where it goes from now. nullopt when the message is in `target` on the
  // server already (the row is put there); errTargetGone when no folder
  // holds it.
  Result<std::optional<mailprovider::MessageLocation>> whereTheServerKeeps(const Context& ctx,
                                                                           const db::Operation& op,
                                                                           const db::Folder& target);
  // A background lease within 30 s; a cloud-synced account on this device
  // gives errTargetGone (the operation is dropped: no provider runs here).
  Result<ProviderHandle> leaseForPropagation(const Context& ctx, int64_t account_id, const std::string& name);
  // The local half of a server move that reported the message's new id.
  // On the hub, once a move or delete of a message has landed with nothing
  // else of it under way: a second live row of the message (a pass that ran
  // across the change stored one) in a folder where the server does not hold
  // it goes, so that no device is shown the message twice.
  void dropCopiesTheServerLacks(const Context& ctx, const sync::ProviderPtr& provider, int64_t account_id,
                                const std::string& email_id, const std::string& message_id);
  void recordMovedLocation(const std::string& email_id, int64_t account_id, const db::Folder& target,
                           const std::string& new_id);
  // The copy of the message a pass stored in `target` at `uid` while the
  // answer of a move there was on its way, once a later move takes the
  // message on from there.
  void dropCopyStoredAcross(const std::string& email_id, int64_t account_id, const db::Folder& target, int64_t uid);
  // The server's name now of the folder a move or delete (`what`) starts
  // from, when the folder was renamed there before this device followed
  // (logged, and the account's folders asked to be listed again); "" when
  // no folder can be told to be it.
  std::string renamedSource(const Context& ctx, const sync::ProviderPtr& provider, int64_t account_id,
                            const std::string& source_folder, const std::string& provider_msgid, const char* what,
                            const std::string& email_id);
  // Builds (not connected) the provider that sends for the account.
  Result<sync::ProviderPtr> newSendProvider(int64_t account_id);
  // Dismisses failed operations (all for id "").
  Result<int64_t> dismissFailedOps(const std::string& id);
  // The files and unsent copies of operation rows already taken out of
  // the queue (sends, Sent copies); the others have none.
  void discardTaken(const std::vector<db::Operation>& taken, const char* why);
  // One operation as the Outbox lists it, with the given sentence.
  FailedOpInfo opInfo(const db::Operation& op, std::string summary);
  bool accountCloudMode(int64_t account_id);
  // What a send's try at the account's outgoing server says of it, for the
  // status line: "smtp:foreign" tells the window that something other
  // than the SMTP server answers at its address (every try that meets it,
  // so that a window started meanwhile learns of it too), and once a try
  // ends otherwise at that server, that it no longer does. A try that
  // never reached it (the incoming server's Sent check, no provider) says
  // nothing of it.
  void noteOutgoingServer(int64_t account_id, const Error& err);
  void wake();
  // Holds the invitation's key while one of its replies is checked and
  // mailed, waiting a while for another reply of it that holds the key;
  // false when it is still held then.
  bool enterReplyTurn(const std::string& key);
  void leaveReplyTurn(const std::string& key);

  ServiceOptions opts_;
  std::atomic<events::Emitter*> events_{nullptr};
  mutable std::mutex drainer_mu_;  // guards drainer_
  // One move's answer lands at a time: two messages filed ahead in a folder
  // can hold each other's UIDs there, and two landings that each swapped
  // with the other swapped them back.
  std::mutex landing_mu_;
  std::weak_ptr<OperationDrainer> drainer_;
  mutable std::mutex settled_mu_;  // guards settled_
  std::condition_variable settled_cv_;
  uint64_t settled_ = 0;
  // Replies to one invitation reach the mail server one at a time, so a
  // later answer is never overtaken by an earlier one still on its way.
  std::mutex replies_mu_;  // guards replies_mailing_
  std::condition_variable replies_cv_;
  std::set<std::string> replies_mailing_;
  std::mutex outgoing_mu_;            // guards foreign_outgoing_
  std::set<int64_t> foreign_outgoing_;  // accounts whose SMTP address answers in another protocol
};

// The account's first folder (in stored order) of exactly that type;
// nullopt when there is none or the folders cannot be read (logged). The
// one lookup by type for the mailbox actions and the executors alike.
std::optional<db::Folder> resolveFolderByType(db::Database& db, int64_t account_id, const std::string& folder_type);

// The folder this system makes on the server for mail of a type when the
// account has none ("Kestiva/Done" for "archive", "Kestiva/Blocked" for
// "blocked", "Kestiva/Snoozed" for "snoozed"); none for any other type.
std::optional<std::string> ManagedFolderFor(const std::string& folder_type);
// The type of a folder this system makes for mail of a kind ("Kestiva/Done"
// holds "archive", "Kestiva/Blocked" "blocked", "Kestiva/Snoozed"
// "snoozed"), by its name; "" for any other name.
std::string ManagedFolderType(std::string_view remote_name);
// The folder with its managed type when its name is a managed folder's and
// it was stored as "custom" or without a type (as every such folder made on
// the way of a move once was): it is then re-typed in the store. Otherwise,
// or when the store refuses, the folder as it is.
db::Folder WithManagedType(db::Database& db, db::Folder folder);

// True when the upper-cased error text says that a move's target folder is
// gone on the server.
bool isTargetFolderGoneErr(const Error& err);
// The folder a move or delete takes the message from is not on the server.
bool isSourceFolderGoneErr(const Error& err);
// A provider message id of a local placeholder: the character after its
// last colon is "-".
bool isPlaceholderProviderID(const std::string& provider_msgid);
// The UID after the one colon of a provider id; 0 for any other shape.
int64_t parseUIDFromProviderID(const std::string& provider_msgid);

}  // namespace kestiva::services::operations
