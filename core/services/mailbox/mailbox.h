// Mailbox actions: what the user does to stored mail (read, important,
// done, archive, trash, spam, moves to tabs and managed folders, snooze,
// set aside, scheduled sends, blocking, mute, unsubscribe) and how each
// change reaches the mail server.
//
// Every action is local first: the database changes at once, the page is
// told ("emails:new" or dirty list views), and a durable row of the
// operations queue carries the change to the server later, through the
// queue's executors (core/services/operations). A change the server
// refuses for good is undone there, and applied again when it is retried
// (operations/undo.cc).
//
// The class holds no lock of its own: every write goes through the
// database's single write connection, and the hooks are set once at wiring
// and never changed. Methods keep the names of the page's contract
// (PascalCase) and of the internal routines (camelCase) that other services
// and the drainer call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/folders.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/net/http_client.h"
#include "core/services/sync/conn/pool.h"

namespace kestiva::services {
class DetachedRegistry;
}

namespace kestiva::services::mailbox {

// "account is cloud-synced; this device runs no mail provider for it": the
// gate's refusal, wrapped behind the account's address.
extern const Error errCloudSynced;

// A group argument: nullopt (JSON null) or an id; <= 0 means none.
using GroupArg = std::optional<int64_t>;

// The accounts an action covers: every account (empty), a list of ids, or
// nothing at all ({-1}, a group without active accounts). The store's
// account filters read the same form.
using AccountScope = std::vector<int64_t>;

// A cross-device record of a per-message change. The hook decides whether
// cross-device sync is on for the user and the account, and builds the
// message's logical key (it is given the row for that). It answers the
// record's clock ("" when it recorded nothing), which the operation of the
// same change carries to the hub. `at` is the clock an earlier change of
// the same action got ("" for the first): a device stamps the change with
// it where it can (see ActionClock), else with a fresh one.
using SyncedChangeHook = std::function<std::string(const db::EmailDB& email, const std::string& kind,
                                                   const std::string& payload, bool deleted, const std::string& at)>;

// One action on a whole conversation is one moment for the other devices
// and the hub: every record it makes (and the operation carrying each to
// the hub) has the clock its first record got. Another device's action on
// the same conversation made at the same moment is then weighed against it
// as a whole, not message by message, and the later of the two ends
// everywhere on every message; with a clock of its own per message, the
// two actions' clocks can interleave and leave the conversation split.
struct ActionClock {
  std::string clock;  // "" until the action's first record
  // Keeps the clock the action's first record got.
  void Took(const std::string& got) {
    if (clock.empty()) clock = got;
  }
};

// A leased provider: the provider and its release (healthy gives a pooled
// connection back, otherwise it is discarded; an unpooled one is closed).
struct ProviderHandle {
  sync::ProviderPtr provider;
  std::function<void(bool healthy)> release;
};

struct MoveEmailRequest {
  std::string EmailID;       // "emailId"
  std::string SplitInboxID;  // "splitInboxId"
  std::string Scope;         // "scope"
  bool AlsoMoveSender = false;
};

struct RecatResult {
  std::string Category;
  bool Changed = false;
};

struct SetAsideRequest {
  std::string EmailID;
  bool On = false;
};

struct SnoozeRequest {
  std::string EmailID;
  std::string SnoozeUntil;  // RFC 3339 with an offset
  std::string Condition;    // "if_no_reply"; anything else is "always"
};

struct UnsubscribeResult {
  std::string Method;  // "one-click", "url", "mailto" or "none"
  std::string URL;
  bool Done = false;
};

// One draft with a send time, as the scheduled-send passes read it.
struct ScheduledDraft {
  std::string ID;
  int64_t AccountID = 0;
  std::string Mode;  // "compose", "reply", "reply-all", "forward"
  std::string ParentEmailID;
  std::string MessageID;
  std::string SendAt;
};

// The outcome of handing a draft to the send pipeline.
struct DraftSendOutcome {
  bool sent = false;
  bool invalid = false;  // the draft cannot make a valid send
  std::string reason;    // why, when invalid or not sent
};

// A plain-text message for the send pipeline (unsubscribe e-mails).
struct ComposeRequest {
  int64_t AccountID = 0;
  std::vector<std::string> To;
  std::string Subject;
  std::string Body;
};

// A move to a named folder (the queued "move_folder" action).
struct MoveToFolderRequest {
  std::vector<std::string> EmailIDs;
  std::string Folder;
  bool Create = false;
  bool KeepInInbox = false;
  bool Threads = false;
  GroupArg GroupID;
};

struct Options {
  std::shared_ptr<db::Database> db;  // required
  events::Emitter* events = nullptr;
  // Provider leases; without a pool each call builds and connects a
  // provider with provider_factory and closes it afterwards.
  std::shared_ptr<sync::ConnPool> pool;
  sync::ProviderFactory provider_factory;
  // The hub: owns the providers, the cloud-mode gate never refuses.
  bool server_primary = false;
  Duration foreground_lease_wait = std::chrono::seconds(60);
  // Time for snoozes, set-aside marks and scheduled sends; the database
  // handle's clock when null.
  Clock* clock = nullptr;
  // Background tasks (mute enforcement, draft server copies); without a
  // registry they run on the caller's thread. The mute task uses the
  // service itself, so the service must outlive the registry's Shutdown.
  DetachedRegistry* detached = nullptr;

  // ---- Hooks set at wiring; each may be empty.
  std::function<void()> wake_drainer;
  // Marks cached list views dirty: the accounts named, or all when empty.
  std::function<void(const std::vector<int64_t>& account_ids)> mark_views_dirty;
  std::function<void(const std::string& email_id)> dismiss_notification;
  SyncedChangeHook synced_change;
  // "thread_mute" config record: key, deletion.
  std::function<void(int64_t account_id, const std::string& key, bool deleted)> thread_mute_sync;
  std::function<Error(int64_t account_id)> trigger_sync;
  // Send pipeline.
  std::function<Error(const ComposeRequest&)> send_compose;
  std::function<DraftSendOutcome(const ScheduledDraft&)> send_draft;
  std::function<void(const ScheduledDraft&)> delete_draft_server_copy;
  // Named-folder moves of the operations queue.
  std::function<Error(const MoveToFolderRequest&)> move_emails_to_folder;
  // Adjusts the unsubscribe client (tests trust their own CA here).
  std::function<void(net::ClientOptions&)> tune_unsubscribe_client;
};

// "account removed from the sync server on another device; this computer
// has no sign-in for it": the refusal of a change to mail of an account this
// device had only from the sync server, which another device removed there
// (db::RemovedElsewhere). Its mail stays listed, but nothing here can carry
// a change to its mail server, so nothing changes until the user signs in to
// it on this device or removes it. Wrapped behind the account's address.
extern const Error errRemovedElsewhere;
// Mail that this device still holds only as the sync server gave it, of an
// account the user has since signed in to here, takes every action as any
// mail does until the account's own sync has matched it with the server's
// copies (db::UnmatchedAccountOfEmails): its changes are queued and wait
// for the matching, which gives them their message's address there.
// Whether the message is such mail.
bool AwaitsServerMatch(db::Database& db, const std::string& email_id);
// The refusal when the account is such an account; no error otherwise, and
// none when the account cannot be read (the action meets that itself).
Error RefuseIfRemovedElsewhere(db::Database& db, int64_t account_id);
// The same for the account of each message that can be read.
Error RefuseIfRemovedElsewhere(db::Database& db, const std::vector<std::string>& email_ids);
// The refusal when the conversation holds live mail of such an account
// among the group's accounts (every account without a group): an action on
// the conversation is refused as a whole, so that it is never done for one
// account's messages and not the other's.
Error RefuseIfRemovedElsewhereInThread(db::Database& db, const std::string& thread_id, GroupArg group);

// The words of an action on a message another device's change removed
// here a moment before (a delete made there, or a move that brought it
// back as a new copy); its cause is db::kErrNoRows.
Error MessageGoneMeanwhile();
// The message row `email_id`, or, when the mirror of the hub's mail
// replaced that row by another copy of the message a moment before (the
// window still shows the old one), that copy: the message the user acts
// on. kErrNoRows when the message has no copy here.
Result<db::EmailDB> GetStandingEmail(db::Database& db, const std::string& email_id);

class MailboxActions {
 public:
  explicit MailboxActions(Options opts);

  db::Database& DB() { return *opts_.db; }
  const Options& options() const { return opts_; }

  // ---- Flag actions.
  Error MarkEmailRead(const std::string& email_id);
  Error MarkEmailUnread(const std::string& email_id);
  Error MarkEmailImportant(const std::string& email_id, bool important);
  Error MarkEmailDone(const std::string& email_id);
  Error ArchiveEmail(const std::string& email_id);
  Error TrashEmail(const std::string& email_id);
  Error DeleteEmail(const std::string& email_id);
  Error MarkSpamEmail(const std::string& email_id);
  Error MarkNotSpamEmail(const std::string& email_id);
  Error BulkArchiveEmails(const std::vector<std::string>& ids);
  Error BulkTrashEmails(const std::vector<std::string>& ids);
  Error BulkMarkSpamEmails(const std::vector<std::string>& ids);
  Error BulkMarkNotSpamEmails(const std::vector<std::string>& ids);
  Error ArchiveThread(const std::string& thread_id, GroupArg group);
  Error TrashThread(const std::string& thread_id, GroupArg group);
  Error MarkThreadDone(const std::string& thread_id, GroupArg group, bool done);
  Error MarkThreadRead(const std::string& thread_id, GroupArg group, bool read);
  Error MarkThreadImportant(const std::string& thread_id, GroupArg group, bool important);

  // The local half of the important flow; the sync engine calls it when a
  // server reports a changed \Flagged mark.
  Error setImportantLocal(const std::string& email_id, bool important);
  // One set_flag operation per thread member ("flagged" or "seen").
  void propagateThreadFlagToServer(const std::string& thread_id, const AccountScope& accounts, const std::string& kind,
                                   bool value);
  // The queue's flag routine: no error when nothing is to be queued.
  // `action`: the conversation action the change belongs to, if any.
  Error enqueueFlagOp(const std::string& email_id, const std::string& flag, bool value,
                      ActionClock* action = nullptr);

  // ---- Moves to folder types.
  Error moveEmailToFolderType(const std::string& email_id, const std::string& folder_type, bool mark_done);
  // `action`: the conversation action the move belongs to, if any.
  Error moveEmailToFolderTypeBatch(const std::string& email_id, const std::string& folder_type, bool mark_done,
                                   const std::string& batch_id, ActionClock* action = nullptr);
  Error bulkMoveToFolderType(const std::vector<std::string>& ids, const std::string& folder_type, bool mark_done);
  Error moveThreadToFolderType(const std::string& thread_id, GroupArg group, const std::string& folder_type,
                               bool mark_done);
  // The conversation's messages outside Sent, Spam, Trash, Drafts, Snoozed
  // and (unless `archived_too`) Archive; the message alone when none is.
  void moveThreadToSnoozed(const std::string& email_id, const std::optional<std::string>& thread_id, GroupArg group,
                           bool archived_too, ActionClock* action = nullptr);
  Error moveCloudEmailWithoutLocalFolder(const db::EmailDB& email, const std::string& folder_type, bool mark_done,
                                         const std::string& batch_id, ActionClock* action = nullptr);
  // Queues the move of a message out of Trash, Archive or Snoozed into
  // target (the account's folder of `folder_type`, or the named `folder`)
  // and makes it locally; the message's tab is worked out again.
  Error restoreInto(const db::EmailDB& e, const db::Folder& target, const std::string& folder_type,
                    const std::string& folder, ActionClock* action = nullptr);
  // Creates the managed folder on the server and registers it; nullopt
  // when that failed (logged).
  std::optional<db::Folder> ensureCustomFolder(int64_t account_id, const std::string& name);
  Error syncFoldersIntoDB(int64_t account_id, const std::vector<mailprovider::ProviderFolder>& folders);

  // ---- Provider leasing.
  Result<ProviderHandle> acquireProvider(const Context& ctx, int64_t account_id);
  Result<ProviderHandle> acquireProviderBackground(const Context& ctx, int64_t account_id);
  Result<ProviderHandle> acquireProviderBackgroundTry(const Context& ctx, int64_t account_id);
  // A new, unconnected, unpooled provider for the send path: the wired
  // factory, else the provider layer's own.
  Result<std::unique_ptr<mailprovider::MailProvider>> newSendProvider(int64_t account_id);

  // ---- Delete, restore, recategorise.
  Error PermanentlyDeleteEmail(const std::string& email_id);
  // Deletes for good every message in the Trash folders of the group's
  // accounts (all accounts without a group); answers how many went. The
  // group's cached lists are marked dirty and the page told.
  Result<int64_t> EmptyTrash(GroupArg group);
  Error RestoreToInbox(const std::string& email_id);
  Error RestoreThreadToInbox(const std::string& thread_id, GroupArg group);
  // Trash's Restore: back to the folder the message was trashed from when
  // that folder is still there, else to the inbox.
  Error RestoreFromTrash(const std::string& email_id);
  // Every member of the conversation that lies in Trash, as above.
  Error RestoreThreadFromTrash(const std::string& thread_id, GroupArg group);
  Error RecategorizeEmail(const std::string& email_id);
  Result<RecatResult> RecategorizeEmailResult(const std::string& email_id);

  // ---- Tabs.
  Error MoveEmailToSplitInbox(const MoveEmailRequest* req);
  Error ClearManualMove(const std::string& email_id);

  // ---- Set aside, snooze, scheduled sends.
  Error SetAside(const SetAsideRequest* req);
  Result<std::vector<db::Email>> ListSetAside(GroupArg group);
  Error Snooze(const SnoozeRequest* req);
  Error Unsnooze(const std::string& email_id);
  Result<std::vector<db::Email>> ListSnoozed(GroupArg group);
  Result<int64_t> ProcessDueSnoozes(const Context& ctx);
  Result<int64_t> ProcessDueScheduledSends(const Context& ctx);
  Result<bool> SendScheduledNow(const std::string& draft_id);

  // ---- Blocking.
  // `clock`: the block decision's record clock, which the moves' records
  // carry ("": each move its own).
  void MoveEmailsToBlocked(const std::vector<std::string>& ids, const std::string& clock = "");
  void BlockSenderMail(int64_t account_id, const std::string& sender);
  void BlockSenderMailAt(int64_t account_id, const std::string& sender, const std::string& clock);
  void BlockSenderMailRecent(int64_t account_id, const std::string& sender);
  void UnblockSenderMail(int64_t account_id, const std::string& sender);
  void UnblockSenderMailRecent(int64_t account_id, const std::string& sender);
  void ReconcileBlockedSenders(int64_t account_id);

  // ---- Mute.
  Error MuteThread(const std::string& email_id, bool mute);
  Result<bool> IsThreadMuted(const std::string& email_id);
  // Returns at once; the thread is marked read and archived in the
  // background.
  void EnforceMutedThreadNow(int64_t account_id, const std::string& thread_id);

  // ---- Unsubscribe.
  Result<UnsubscribeResult> Unsubscribe(const std::string& email_id);
  Result<UnsubscribeResult> sendMailtoUnsubscribe(int64_t account_id, const std::string& mailto);

  // ---- Named-folder moves (through the operations queue's hook).
  Error MoveEmailsToFolder(const MoveToFolderRequest& req);

 private:
  AccountScope resolveAccounts(GroupArg group);
  // RefuseIfRemovedElsewhere for the message and its account; none when
  // the message cannot be read.
  Error refuseForMessage(const std::string& email_id);
  // The same for the message's account and for its conversation among the
  // accounts of that account's group: what a snooze or a mute reaches.
  Error refuseForConversation(const db::EmailDB& email);
  std::optional<int64_t> groupOfAccount(int64_t account_id);
  // `clock`: the move's cross-device record clock, "" when none.
  Error enqueueMoveOp(const db::EmailDB& email, const std::string& source_remote, const std::string& folder_type,
                      bool mark_done, const std::string& batch_id, const std::string& clock = "");
  // The record's clock; "" when nothing was recorded. Within a
  // conversation action (`action`), its first record's clock.
  std::string recordSynced(const db::EmailDB& email, const std::string& kind, const std::string& payload,
                           bool deleted, ActionClock* action = nullptr);
  void recordSyncedByID(const std::string& email_id, const std::string& kind, const std::string& payload, bool deleted,
                        ActionClock* action = nullptr);
  // Trash's and Archive's restores of one message, within a conversation
  // action.
  Error restoreToInbox(const std::string& email_id, ActionClock* action);
  Error restoreFromTrash(const std::string& email_id, ActionClock* action);
  void emit(const std::string& name, const std::string& payload_json);
  void emitRefresh();
  void wakeDrainer();
  Result<ProviderHandle> acquire(const Context& ctx, int64_t account_id, int mode);
  Error applyMoveScope(const std::string& tab_id, const db::EmailDB& email, const std::string& scope);
  Error fanOutClause(int64_t group_id, const std::string& clause, const std::string& tab_id,
                     const std::string& moved_id);
  void restoreBlockedIDs(const std::vector<std::string>& ids);
  Result<std::vector<std::string>> recentIDsBySender(int64_t account_id, const std::string& sender);
  DraftSendOutcome trySendDraft(const ScheduledDraft& draft);
  void afterDraftSent(const ScheduledDraft& draft, const char* log_prefix);
  void runDetached(const std::string& scope, const std::string& name, std::function<void(const Context&)> fn);
  TimePoint now() const;

  Options opts_;
};

// ---- Plain functions shared with other services.

// "archive", "snoozed", "blocked" or "custom" for a folder name.
std::string classifyManagedFolderType(const std::string& name);
// The UIDVALIDITY before the first ':' of a sync cursor.
Result<int64_t> parseValidityFromCursor(const std::string& cursor);
// Runs call on a task of its own; at the deadline the connection is
// force-closed and the error names "propagate <op>" and the timeout.
Error propagateWithDeadline(sync::ProviderPtr provider, Duration deadline, const std::string& op,
                            std::function<Error(const Context&)> call);
// The message's tab, recomputed and written when it changed.
Result<RecatResult> recategorizeOneEmailResult(db::Database& db, const std::string& email_id);
// After a message's folder or importance changed outside the usual
// action (a restore, a change undone after its server refused it): its tab
// worked out again, its conversation settled. Failures are written as
// warnings.
void retabAfterChange(db::Database& db, const std::string& email_id);
// After a message was moved back into the inbox (a restore, Not spam, a
// device's move there on the hub): no Done mark, then retabAfterChange.
void settleBackInInbox(db::Database& db, const std::string& email_id);

// Rule text with the clause OR-ed in; unchanged when a term of the text
// already equals the clause.
std::string orAppendClause(const std::string& existing, const std::string& clause);
// The rule clause for a scope ("sender", "domain", "subject").
Result<std::string> moveClause(const std::string& scope, const db::EmailDB& email);

// List-Unsubscribe targets (web, mail).
std::pair<std::string, std::string> parseListUnsubscribe(const std::string& header);
bool oneClickAllowed(const std::string& web_target, const std::string& post_value);
struct MailtoParts {
  std::string address, subject, body;
};
MailtoParts parseMailto(const std::string& target);
net::ClientOptions unsubscribeClientOptions();
bool oneClickPOST(const std::string& target, const net::ClientOptions& client_options);

// The thread ids among the batch that are muted for the account, in the
// order first seen; the ingest chain calls the EnforceMutedThread hook with
// each. Nothing is asked when the batch has no thread ids.
void enforceMutedArrivals(db::Database& db, int64_t account_id, const std::vector<db::EmailDB>& batch,
                          const std::function<void(int64_t account_id, const std::string& thread_id)>& hook);

// A synced "thread_mute" record: key "address|thread". Returns the account
// and thread when applied.
struct AppliedMute {
  int64_t account_id = 0;
  std::string thread_id;
  bool applied = false;
};
Result<AppliedMute> ApplySyncedThreadMute(db::Database& db, const std::string& key, bool mute);

}  // namespace kestiva::services::mailbox
