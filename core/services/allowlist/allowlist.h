// The sender allow-list kept in step with the user's own mail.
//
// Everybody the user writes to is allowed into the main tab: the list is
// seeded from Sent mail (the store's copy, or a provider scan of envelopes
// before any mail is stored), grows with every Sent batch that sync stores,
// and is completed in the background by the Sent walk, which reads older
// Sent history one date window per pass. Senders of mail the user already
// received start on the feed list, mail stored in the Blocked folder marks
// its senders blocked, and after every growth the stored mail of newly
// allowed senders is put through the tab routine again.
//
// Automatic writes never override the user: an insert where no decision
// exists, or the promotion that lifts only a seeded feed row ("auto_received")
// to allow. Failures of single addresses, rows and provider calls are logged
// and skipped; the functions return only what their callers must act on.
//
// The sync engine, the folder seeding and the hub call into this package
// through hooks wired at start-up (the engine sits below it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/records/records.h"
#include "core/services/allowlist/recipients.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::services::allowlist {

using sync::ProviderPtr;

// Sources of the automatic decisions.
inline constexpr const char* kSourceSent = "auto_sent";
inline constexpr const char* kSourceSelf = "auto_self";
inline constexpr const char* kSourceReceived = "auto_received";
inline constexpr const char* kSourceBlocked = "auto_blocked";

// The provider scan of Sent folders: how far back it lists, how many
// messages per folder it reads (the newest or the oldest by UID) and how
// long it may take in all.
struct ScanParams {
  int64_t windowDays = 0;
  int64_t cap = 0;
  Duration budget{0};
  bool newestFirst = true;
};
// At an account's first sync.
inline constexpr ScanParams kFirstSyncScan{365, 2000, std::chrono::seconds(25), true};
// When the user widens the history window to `days`.
inline ScanParams ExtensionScan(int64_t days) { return {days, 10000, std::chrono::seconds(45), false}; }

// Fixed values of the Sent walk.
inline constexpr int64_t kWalkFirstStepDays = 90;
inline constexpr int64_t kWalkMinStepDays = 7;
inline constexpr int kWalkMaxRelistings = 4;
inline constexpr size_t kWalkSliceCap = 400;
inline constexpr size_t kEnvelopesPerFetch = 200;
inline constexpr Duration kWalkEnvelopeBudget = std::chrono::seconds(90);
inline constexpr Duration kWalkPassBound = std::chrono::seconds(240);
inline constexpr int kWalkFloorYears = 25;
inline constexpr Duration kWalkIdleSpacing = std::chrono::minutes(10);
// Re-filing: at most this many messages per call; unattended runs pause
// 25 ms after every 250.
inline constexpr int64_t kRefileCap = 20000;

struct AllowListHealResult {
  int64_t Promoted = 0;
  int64_t Refiled = 0;
};

// One pass of the Sent walk.
struct SentAllowListResult {
  int64_t Promoted = 0;
  int64_t Refiled = 0;
  int64_t Scanned = 0;    // envelopes fetched
  bool Advanced = false;  // the floor moved or the folder was latched
  bool Complete = false;  // no Sent folder of the account is left to walk
  bool Skipped = false;   // the account has no Sent folder
  std::string Folder;
  std::string Window;  // "2024-05-01→2024-01-31" (newer date first)
  int64_t Listed = 0;  // ids listed in the final window
  std::string Reason;
};

// The page's forms, keys in field order.
nlohmann::ordered_json ToJSON(const AllowListHealResult& r);
nlohmann::ordered_json ToJSON(const SentAllowListResult& r);

// Records the senders of a batch stored in the Blocked folder as blocked
// ("auto_blocked") unless they already have a decision. Nothing for other
// folders. Never fails its caller.
void deriveBlockedSendersFromBatch(db::Database& db, const std::vector<db::EmailDB>& rows, const db::Folder& folder);
// The same for stored rows whose folder the caller does not hold: each
// row's folder is read once by id (a folder that cannot be read derives
// nothing).
void deriveBlockedSendersFromStoredRows(db::Database& db, const std::vector<db::EmailDB>& rows);

class AllowList {
 public:
  // ---- Wiring, filled at start-up.
  std::shared_ptr<db::Database> DB;
  // Seeding runs unattended (the hub): the re-filing then pauses now and
  // then so that foreground writes get through.
  bool UnattendedSeed = false;
  // A connected background provider of the account (the sync service's
  // acquireProviderBackground). Unset: the walk cannot run.
  std::function<Result<sync::BackgroundProvider>(const Context& ctx, int64_t account_id)> AcquireProvider;
  // Whether the main window has the keyboard focus; unset counts as not.
  std::function<bool()> IsAppFocused;
  // The first sync's progress counter (messages listed or read).
  std::function<void(const Context& ctx, int64_t count)> NoteProgress;
  // Time of the walk's windows and the idle spacing; the real clock when null.
  Clock* clock = nullptr;
  // The re-filing's pause; a real sleep when unset.
  std::function<void(Duration)> Pause;

  // ---- Seeding from Sent mail.

  // Promotes every recipient ("auto_sent") and the account's own address
  // ("auto_self"), and writes the names into the group's sender profiles.
  // Returns the addresses the promotion changed and the names written.
  std::pair<std::vector<std::string>, int64_t> commitAllowList(const db::Account& account, const RecipientSet& set,
                                                               const RecipientNames& names);
  // Seeds from the recipients of the account's stored Sent mail and returns
  // the newly allowed addresses (re-filing is the caller's). Errors only
  // for the store read; nothing is promoted then. Null account: nothing.
  Result<std::vector<std::string>> bootstrapAllowListFromSent(const db::Account* account);
  // Seeds from the provider's Sent folders, reading envelopes only, within
  // the scan's budget; commits what it collected, fills an empty display
  // name and re-files. Provider failures are logged, never returned.
  void bootstrapAllowListFromSentScan(const Context& ctx, const ProviderPtr& provider, const db::Account* account,
                                      const std::vector<db::Folder>& folders, const ScanParams& params);

  // ---- The account's own display name (never replaces a set one).
  void autoDiscoverDisplayName(int64_t account_id);
  void setDisplayNameFromScan(const db::Account& account, const OwnNameTally& tally);

  // ---- Feed seeding: every sender of received mail without a decision
  // gets "feed" ("auto_received"). Errors only for the store read.
  Error bootstrapFeedFromInbox(const db::Account* account);

  // ---- Growth, called by the ingest chain on every Sent batch it stored.
  void growAllowListFromSentBatch(int64_t account_id, const std::vector<db::EmailDB>& rows);
  // The same growth from a message the user has just queued (its To list),
  // before the server's Sent copy is fetched: whoever the user wrote or
  // forwarded to is known when their answer arrives.
  void growAllowListFromSend(int64_t account_id, const std::vector<std::string>& to);
  // Repeats the seeding from stored Sent mail and re-files.
  Result<AllowListHealResult> HealImboxAllowList(int64_t account_id);

  // ---- Re-filing after growth: the stored mail of the addresses through
  // the tab routine again, VIP conversations kept whole. Returns the number
  // of messages moved.
  int64_t refileForAllowlistGrowth(const db::Account* account, const std::vector<std::string>& addresses);

  // ---- The Sent walk.
  struct WalkFolders {
    int64_t count = 0;                 // Sent folders that are not excluded
    std::vector<db::Folder> walkable;  // of those, the ones not latched
  };
  struct Collected {
    RecipientSet set;
    RecipientNames names;
    OwnNameTally tally;
  };
  // One pass of one account: one window of the first walkable Sent folder.
  // Errors only for the folder listing, the account and the connection.
  Result<SentAllowListResult> BackfillSentAllowListPass(const Context& ctx, int64_t account_id);
  // The idle driver: at most one pass every 10 minutes, only while the
  // window is not focused, rotating over the active accounts. Returns the
  // number of senders it allowed.
  int64_t SentAllowListIdlePass();
  Result<WalkFolders> sentWalkFolders(int64_t account_id);
  std::string sentWalkFolderInventory(int64_t account_id);
  Collected marchSentAllowList(const Context& ctx, const ProviderPtr& provider, const db::Account* account,
                               const db::Folder& folder, SentAllowListResult& result);
  void advanceSentWalk(int64_t account_id, TimePoint floor, const db::Folder& folder);
  void latchSentWalk(int64_t account_id, const db::Folder& folder);

 private:
  Clock& clockRef() const { return clock ? *clock : RealClock(); }
  void rearmIdle();

  std::mutex sentWalkMu_;       // guards sentWalkNextAt_, sentWalkCursor_
  TimePoint sentWalkNextAt_{};  // zero: due at once
  int64_t sentWalkCursor_ = 0;
};

}  // namespace kestiva::services::allowlist
