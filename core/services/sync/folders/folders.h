// Forward folder sync: bringing one account's folders up to date from their
// stored cursors, and the one entry point through which every fetched batch
// becomes stored mail.
//
// A pass walks the watched folders (Inbox first), reads each folder's state
// under a deadline, resets a folder whose UIDVALIDITY changed, and fetches
// what lies above the stored cursor in UID ranges of 500, storing the cursor
// after every range so that an interrupted pass resumes where it stopped.
// Providers without UID ranges take the id-list or the plain list path.
//
// While one range is being stored the next one is already being fetched:
// the store and the server work side by side, and a range's cursor is
// written only after its own batch was stored. A folder far behind (a first
// sync from the bottom) fetches its ranges over up to four connections,
// still storing them in order; its first range comes in a narrow part and
// the rest, so that storing starts early. The fetching tasks also do the
// part of the ingest that needs nothing stored (Ingest::PrepareBatch).
//
// Everything here runs on the caller's task; provider calls run under the
// deadline runner of ../conn/deadline.h and are force-closed when stuck.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/sync_events.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/mailprovider/mailprovider.h"

namespace kestiva::events {
class Emitter;
}

namespace kestiva::services::sync {
class ConnPool;
}

namespace kestiva::services::sync::folders {

using ProviderPtr = std::shared_ptr<mailprovider::MailProvider>;
using Messages = std::vector<mailprovider::ProviderMessage>;

// ---- Ingest entry point -----------------------------------------------------

// Which chain a fetched batch runs through.
enum class IngestKind {
  kArrival,       // forward sync: new-sender screening and every arrival step
  kReconcile,     // messages a reconcile found only on the server
  kMailboxBatch,  // Sent forward sync: threading and the bulk write only
};

struct IngestOutcome {
  int64_t stored = 0;  // rows written
  Error err;           // set with stored > 0 when a step after the write failed
};

// A fetched batch on its way to the store: the messages and, once the
// ingest has built them ahead of the batch's turn, their rows (one per
// message, in the same order).
struct FetchedBatch {
  Messages messages;
  std::vector<db::EmailDB> rows;  // empty: not built yet
  // Rows of the folder that hold messages of the batch under an older UID
  // the server no longer has (the folder was renumbered under the same
  // UIDVALIDITY): they take the new ids instead of the messages being
  // stored a second time. Found by the task that fetched the batch.
  std::vector<db::RowReaddress> renumbered;
};

// The one road of fetched mail into the store. The ingest service replaces
// the default with its full chain (threading, tabs, arrival rules); the sync
// engine only hands batches over. Batches are moved in, never copied.
class Ingest {
 public:
  virtual ~Ingest() = default;
  virtual IngestOutcome IngestBatch(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                    const db::Folder& folder, Messages messages, IngestKind kind) = 0;
  // The part of a batch's work that reads nothing from the store (the rows
  // built from the messages alone), done by the task that fetched the
  // batch while the batches before it are still being written: the one
  // task that writes then only writes. Called from several tasks at once.
  // The default does nothing.
  virtual void PrepareBatch(const db::Account& /*account*/, const db::Folder& /*folder*/, FetchedBatch& /*batch*/,
                            IngestKind /*kind*/) {}
  // A batch PrepareBatch has seen; the default stores its messages.
  virtual IngestOutcome IngestPrepared(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                       const db::Folder& folder, FetchedBatch batch, IngestKind kind) {
    return IngestBatch(ctx, provider, account, folder, std::move(batch.messages), kind);
  }
  // One changed message of a mailbox delta, as rows for each of `folders`
  // (its live local folders). `known` is false for a message the store has
  // never held (an arrival). Returns the rows written.
  virtual Result<int64_t> IngestDeltaMessage(const Context& ctx, const db::Account& account,
                                             const mailprovider::ProviderMessage& message,
                                             const std::vector<db::Folder>& folders, bool known) = 0;
};

// The row the store keeps for `message` in `folder`: UID from the provider
// id, timestamp normalised to RFC 3339 UTC, labels as a JSON list of the
// folder name, JSON recipient lists; Sent copies are read. Never fails.
db::EmailDB BuildEmailDB(int64_t account_id, const db::Folder& folder, const mailprovider::ProviderMessage& message,
                         TimePoint now);

// Default ingest until the ingest service is wired: BuildEmailDB and the
// store's bulk upsert.
std::shared_ptr<Ingest> NewStoreIngest(std::shared_ptr<db::Database> db);

// ---- Open operations --------------------------------------------------------

// What is still open for a row in the operations queue.
struct OpMask {
  bool MoveOrDelete = false;
  bool Seen = false;
  bool Flagged = false;
};

// The operations queue as the reconcile sees it: rows whose local change the
// server has not confirmed yet must not be undone or wiped.
class OpenOps {
 public:
  virtual ~OpenOps() = default;
  // Masks of the given rows; rows without open operations are absent.
  virtual Result<std::map<std::string, OpMask>> OpenOpsForEmails(const std::vector<std::string>& email_ids) = 0;
  // Provider ids of the account with a pending or in-flight move or delete.
  virtual Result<std::unordered_set<std::string>> OpenOutboundProviderMsgIDs(int64_t account_id) = 0;
};

// Reads the store's operations table.
std::shared_ptr<OpenOps> NewStoreOpenOps(std::shared_ptr<db::Database> db);
// Knows of no operation (a store without a queue).
std::shared_ptr<OpenOps> NewNoOpenOps();

// ---- What a pass needs around it --------------------------------------------

struct Env {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<Ingest> ingest;                            // null: NewStoreIngest(db)
  std::shared_ptr<OpenOps> open_ops;                         // null: NewStoreOpenOps(db)
  events::Emitter* emitter = nullptr;                        // null: events are dropped
  Clock* clock = nullptr;                                    // null: the database's clock
  std::function<void(int64_t account_id)> mark_views_dirty;  // optional
  std::function<void(int64_t account_id)> post_sync_hook;    // optional
  // Label of the activity indicator for the pass ("Syncing %s…"); optional.
  std::function<void(int64_t account_id, const std::string& label)> begin_activity;
  std::function<void(int64_t account_id)> end_activity;
  // Record one sync event per folder sync and reconcile for the monitoring
  // view (the desktop; the hub keeps none).
  bool record_sync_events = false;
  // Writes a recorded event (classifies its error, tells the page); unset:
  // the row is stored as it is.
  std::function<void(db::SyncEvent ev)> record_sync_event;
  // Lends a long range pass up to three more connections of the account
  // (background slots that are free at once); null: one connection.
  std::shared_ptr<ConnPool> pool;
  // The type a folder the server lists gets when its row is made ("inbox",
  // "sent", … "custom"); unset: "custom".
  std::function<std::string(const std::string& remote_name)> classify_folder;
  // Runs inside the write of the matching with the mail server's copies
  // (matchSyncServerCopies), just before it commits; for program tests,
  // unset otherwise.
  std::function<void(int64_t account_id)> before_match_commit;
};

// Fills the defaults of an Env (ingest, open_ops, clock).
Env WithDefaults(Env env);

// ---- Cursors ----------------------------------------------------------------

// The UID after the last colon as an unsigned 32-bit number.
std::optional<uint32_t> parseCursorUID(const std::string& cursor);
// "validity:uid" with exactly two parts and a decimal UID; else 0.
int64_t parseUIDFromProviderID(const std::string& provider_id);
uint32_t highestProviderUID(const Messages& messages);
// The identity text, a colon and the UID.
std::string FormatCursor(const std::string& identity, int64_t uid);
// Where forward sync of `folder` starts; empty when nothing is to fetch.
std::string computeSinceCursor(const std::string& identity, const std::string& next_cursor, int64_t floor,
                               const db::Folder& folder);
// The text of err, upper-cased, holds "NONEXISTENT".
bool isFolderGoneErr(const Error& err);
// A UIDVALIDITY change that voids the folder's stored rows: the folder has a
// stored validity and the server reports a different, usable identity. An
// empty identity or "0" says nothing about the folder and never resets it.
bool identityResets(const db::Folder& folder, const std::string& identity);

// ---- Ghost folders ----------------------------------------------------------

// Strikes of folders that fail with NONEXISTENT while still listed, kept
// per database and folder id (one process may serve many databases).
class GhostFolderStrikes {
 public:
  // Adds one strike and returns the count.
  int Strike(const std::string& db_key, int64_t folder_id);
  void Clear(const std::string& db_key, int64_t folder_id);
  int Count(const std::string& db_key, int64_t folder_id) const;
};
// The process-wide table.
GhostFolderStrikes& ghostFolderStrikes();

// ---- The pass ---------------------------------------------------------------

struct FolderOutcome {
  int64_t stored = 0;
  Error err;
  bool reset = false;  // the folder's identity changed and its rows went
};

// How often a pass lists the server's folders to follow renames, deletions
// and new folders (a folder that fails as gone is followed at once).
inline constexpr Duration kFollowSpacing = std::chrono::seconds(30);

class FolderSync {
 public:
  explicit FolderSync(Env env);

  const Env& env() const { return env_; }

  // One full pass over the account's watched folders. Fails only when the
  // account or its folders cannot be read or a folder stalls beyond the
  // tolerance (the first stall on a socket provider, the third on a
  // socketless one).
  Error syncOnceWithProvider(const Context& ctx, int64_t account_id, const ProviderPtr& provider);
  // One folder from its stored cursor.
  FolderOutcome syncFolder(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                           const db::Folder& folder);
  // The newest 500 UIDs of the Sent folder, stored without the arrival chain.
  FolderOutcome forwardSyncSentIncremental(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                           const db::Folder& folder);
  // A fetched batch through the ingest entry point.
  IngestOutcome processFetchedBatch(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                    Messages messages, const db::Folder& folder,
                                    IngestKind kind = IngestKind::kArrival);
  // A batch prepared on its fetching task through the ingest entry point.
  IngestOutcome processPreparedBatch(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                     FetchedBatch batch, const db::Folder& folder);
  // Folders that failed with NONEXISTENT: excluded on their second strike
  // while still listed, deleted with their rows once the server lists them
  // no more.
  void pruneVanishedFolders(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                            const std::vector<db::Folder>& gone);
  // Brings the account's folder rows in line with the server's listing (an
  // IMAP account; others keep their folders as they are): a folder renamed
  // on the server keeps its row and rows under the new name (paired by its
  // UIDVALIDITY, else by the Message-IDs it holds), a folder the server no
  // longer lists goes with its rows, and one the server lists that has no
  // row gets one. Lists at most once in kFollowSpacing per account unless
  // `now`. Answers whether any folder row changed.
  bool followServerFolders(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                           bool now = false);
  // The rows of an account signed in to here that this computer holds only
  // as the sync server gave it (no address on the mail server yet): each
  // watched folder but Sent and Drafts is listed whole (UIDs and
  // Message-IDs), and each row takes the address of its message's copy (in
  // the folder its queued move or deletion takes it from, else in its own,
  // else where the server keeps it, the row following it there); its
  // queued changes start from there. Rows whose message is in none of
  // them, once all were listed, go with the changes waiting on them.
  // Nothing for other accounts, or without a folder index (not IMAP).
  Error matchSyncServerCopies(const Context& ctx, const ProviderPtr& provider, const db::Account& account);
  // The provider's FolderState under 60 s.
  Result<mailprovider::FolderState> folderStateBounded(const Context& ctx, const ProviderPtr& provider,
                                                       const std::string& folder);
  // The reset of a folder whose identity changed (a new UIDVALIDITY: every
  // stored UID may name another message now). The folder is listed afresh
  // and its rows are matched to the new ids by Message-ID (by received
  // time, sender and subject where a message has none); in one write the
  // found rows take their new ids with everything the user put on them,
  // queued operations are re-targeted, rows the server no longer holds go
  // through the tombstone path and the cursor moves to the new numbering.
  // The folder's messages of the stored window that no row held are then
  // fetched. Until the listing is in, the old rows stay as they are.
  // Without a folder index (not IMAP) every row without an open operation
  // goes with a tombstone and the cursor restarts at 0.
  FolderOutcome resetFolder(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                            const db::Folder& folder, const std::string& identity, const char* what);
  // The rows of `folder` that the batch's messages are under an older UID
  // the server no longer has (asked of the server on `provider`, so called
  // by the task that owns the connection); into batch.renumbered.
  void findRenumbered(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                      const db::Folder& folder, FetchedBatch& batch);

 private:
  // Gives the batch's renumbered rows their new ids and takes those
  // messages out of the batch.
  void adoptRenumbered(const db::Account& account, const db::Folder& folder, FetchedBatch& batch);
  // followServerFolders on a listing already read.
  // `failed` are folders that failed as gone: they count as the server's
  // even when they were never read there.
  bool followListing(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                     const std::vector<mailprovider::ProviderFolder>& listed,
                     const std::vector<db::Folder>& failed = {});

  Env env_;
};

}  // namespace kestiva::services::sync::folders
