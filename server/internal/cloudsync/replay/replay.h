// The replay of the settings the devices push as records into the users'
// hub mail databases: a pushed batch at once while the user is loaded, and
// every stored record that concerns an account at that account's start.
// The engine holds it through the RecordReplay interface of engine.h, which
// AttachReplay sets; the phone companion and the hub AI apply their own
// changes of settings through userReplay, as the devices' records do.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/metasync/metasync.h"

namespace kestiva::db {
struct EmailDB;
}

namespace kestiva::server::cloudsync {

class Engine;
class userSync;

// Gives the engine its replay; before any user loads.
void AttachReplay(Engine& engine);

// A record key cut at its first "|": (left, right, found).
std::tuple<std::string, std::string, bool> splitConfigKey(const std::string& key);
// The conversation ask state a "thread_ask_state" record names: (changed)
// or false when the key does not split or the account is not here.
Result<bool> applySyncedAskStateRecord(db::Database& d, const std::string& key, const std::string& plain, bool deleted);

// The outcome of one re-filing of touched groups.
struct touchStats {
  int64_t recategorized = 0, skipped = 0, moved = 0, retagRan = 0, retagSkipped = 0;
};

struct replayStats {
  int64_t decisionsApplied = 0, decisionsSkipped = 0, decisionRowsMoved = 0;
  touchStats groups;
  std::string String() const;
};

// A snooze record whose wake time passed more than a day ago and that
// never fired.
bool snoozeRecordStale(TimePoint now, const std::string& snooze_until, const std::string& fired_at);

// One user's replay, over its sync state; made for each use, it holds
// nothing of its own.
class userReplay {
 public:
  explicit userReplay(userSync& us) : us_(us) {}

  // A pushed batch, applied at once.
  void applyConfigBatch(const std::vector<metasync::SyncRecord>& batch);
  // Every stored record that concerns the account, and those of the whole
  // user; at the account's start.
  replayStats replayConfigRecords(const std::string& address);
  // A decision stored and the sender's mail moved by it, in the sender's
  // turn (applySenderDecisionInTurn: the caller holds it).
  std::pair<int64_t, bool> applySenderDecisionRecord(const std::string& key, const std::string& decision, bool deleted);
  std::pair<int64_t, bool> applySenderDecisionInTurn(const std::string& key, const std::string& decision, bool deleted);
  // The sender's mail into Blocked or out of it, as the record of
  // `decision` asks and the decision that stands now allows.
  void moveSenderMail(int64_t account_id, const std::string& sender, const std::string& decision, bool deleted);
  // (messages moved, skipped as already applied)
  std::pair<int64_t, bool> applySenderDecisionSynced(const std::string& decision,
                                                     std::map<std::string, std::string>* marks,
                                                     const metasync::SyncRecord& r);
  // The latest decision of each sender at an account's start, all at once.
  void applySenderDecisionsAtStart(const std::vector<const metasync::SyncRecord*>& list,
                                   std::map<std::string, std::string>& marks, replayStats& stats);
  // Whether something the phone shows changed.
  bool applyInlineRecord(const metasync::SyncRecord& r, bool pushed);
  // The other messages of e's conversation that hold no snooze waiting to
  // wake; and the hub's records of the snoozes (until `until`) that some of
  // them hold now.
  std::vector<std::string> unsnoozedMembers(const db::EmailDB& e);
  void publishSnoozesGiven(const std::vector<std::string>& ids, const std::string& until);
  // Records of one sealed-payload kind; how many changed.
  int applyPayloadRecords(const std::vector<metasync::SyncRecord>& list);

  // Group identities across devices: the local groups of the accounts that
  // the user's "cloud_account" records place in the group (key: the data
  // key that opens them).
  std::vector<int64_t> localGroupIDsForUUID(std::string_view key, const std::string& uuid);
  // Every group UUID with its local groups, from one read of the records.
  using groupMap = std::map<std::string, std::vector<int64_t>>;
  groupMap cloudGroupMap(std::string_view key);
  int64_t accountGroupID(const std::string& address);
  // Records of the group-scoped kinds (to-dos, watches, curation,
  // directives); how many changed.
  int applyGroupRecords(const std::vector<metasync::SyncRecord>& list);
  void applySenderSuggestionRecords(const std::vector<metasync::SyncRecord>& list);
  int applySignatureRecords(const std::vector<metasync::SyncRecord>& list);
  bool applyDefaultFromRecord(const std::string& key, bool deleted);

  // ---- Tab records (replay_tabs.cc).
  // `groups`: the group mapping read once for a whole batch (filled on
  // first use); null: read for this record.
  void applySplitInboxRecord(std::string_view key, std::set<int64_t>& touched, const metasync::SyncRecord& r,
                             groupMap* groups = nullptr);
  touchStats recategorizeTouchedGroups(const std::set<int64_t>& touched);
  touchStats replaySplitInboxRecords(const std::string& address);
  // (re-file, the hash to mark afterwards)
  std::pair<bool, std::string> ruleSetGate(int64_t group_id);
  void markRuleSetApplied(int64_t group_id, const std::string& hash);
  void requestRetag(int64_t group_id);

  // ---- Per-message records (replay_message.cc).
  int applySetAsideNoteRecords(const std::vector<metasync::SyncRecord>& list);
  bool applySetAsideNoteRecord(const std::string& ns, const std::string& key, const std::string& plain,
                               const std::string& hlc, bool deleted);
  void replaySetAsideNoteRecords(const std::string& address);
  int applyEmailSnoozeRecords(const std::vector<metasync::SyncRecord>& list);
  bool applyEmailSnoozeRecord(const std::string& key, const std::string& plain, const std::string& hlc, bool deleted,
                              TimePoint now);
  void replayEmailSnoozeRecords(const std::string& address);

 private:
  userSync& us_;
};

}  // namespace kestiva::server::cloudsync
