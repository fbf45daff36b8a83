// Sender screening per mail account: a sender made VIP, allowed, blocked
// or sent to the feed, and sender mutes. One decision stores the choice,
// clears the sender's pending screening marks, records the change for the
// user's other devices, moves the sender's mail into or out of the Blocked
// folder (hooks of the mailbox actions), re-files the sender's mail into
// the tab the tab walk now gives, settles the touched conversations and
// tells the page to reload.
//
// The record and the hook follow the decision write at once, so a re-file
// that fails afterwards loses neither (a repeat of the same decision
// records nothing, since nothing changed). Re-filing runs in transactions
// of at most 500 messages: the first on the caller's thread, the rest as a
// background task of the account's group that ends with its own
// "emails:new"; a newer decision for the same sender stops an older pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::senders {

struct SetSenderPreferenceRequest {
  int64_t AccountID = 0;
  std::string SenderEmail;
  std::string Decision;
};

struct UnblockSenderRequest {
  int64_t AccountID = 0;
  std::string SenderEmail;
};

using SenderHook = std::function<void(int64_t account_id, const std::string& sender)>;
// `clock`: the clock of the block's record for other devices ("" when none
// was recorded), which its moves of the sender's mail carry.
using BlockHook = std::function<void(int64_t account_id, const std::string& sender, const std::string& clock)>;
using BackgroundRunner =
    std::function<void(const std::string& scope, const std::string& name, std::function<void(const Context&)> fn)>;

class SenderPreferenceService {
 public:
  // ---- Wiring, set once before the first call.
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<events::Emitter> Events;
  // Absent: nothing is recorded for other devices.
  std::shared_ptr<outbox::RecordOutbox> Metasync;
  // Moves every live message of the sender to the Blocked folder, as of
  // the block's moment.
  BlockHook OnBlock;
  // Moves the sender's mail in the Blocked folder back to the inbox.
  SenderHook OnUnblock;
  // The cached lists of the account learn that its mail moved.
  std::function<void(int64_t account_id)> MarkViewsDirty;
  // Runs the re-file beyond its first chunk. Default: the process's
  // detached-task registry.
  BackgroundRunner RunDetached;
  // Messages per re-file transaction.
  size_t RefileChunk = 500;

  // ---- Decisions (bound).
  Error SetSenderPreference(const SetSenderPreferenceRequest* req);
  Error UnblockSender(const UnblockSenderRequest* req);
  // Removes a "vip" decision only: a sender with another decision, or
  // none, is left as it is.
  Error RemoveVIP(int64_t account_id, const std::string& sender);
  Result<std::optional<db::SenderPreference>> GetSenderPreference(int64_t account_id, const std::string& sender);
  Result<std::vector<db::VIPSenderInfo>> ListVIPSenders(int64_t account_id);
  Result<std::vector<db::AutoVIPSenderInfo>> ListAutoVIPSenders(int64_t account_id);

  // ---- Mutes (bound).
  Error MuteSender(int64_t account_id, const std::string& sender, bool muted);
  Result<bool> IsSenderMuted(int64_t account_id, const std::string& sender);
  Result<std::vector<db::MutedSender>> ListMutedSenders();
  // "<account id>|<pattern>" in the order of ListMutedSenders.
  Result<std::vector<std::string>> ListMutedSenderKeys();

  // ---- Steps, named because the calls share them.
  // Re-files the sender's mail and settles its conversations; the number
  // of messages moved by the first chunk (the rest follow in the
  // background, which emits `done_event` when it ends).
  Result<int64_t> recategorizeSenderEmails(int64_t account_id, const std::string& sender,
                                           const std::string& done_reason);
  // The new decision's record clock ("" when none was recorded).
  std::string enqueueDecisionChange(int64_t account_id, const std::string& sender, const std::string& old_decision,
                                    const std::string& new_decision);
  // The record's clock ("" when none was recorded).
  std::string enqueueSenderDecisionSync(int64_t account_id, const std::string& sender, const std::string& decision,
                                        bool deleted);
  // Every stored decision of every account again (accounts whose own
  // switch is off publish nothing); a failed listing ends it.
  Error BackfillSync();

 private:
  void emitSenderEvent(const std::string& reason, int64_t account_id, const std::string& sender);
};

// The record kind of a decision ("sender_vip", ...); "" for another text.
std::string DecisionRecordKind(const std::string& decision);

// A "sender_mute" record from another device. `muted` is false for a
// deleted record.
struct MuteApplyResult {
  int64_t account_id = 0;
  bool changed = false;
  bool handled = false;  // false: keep the record and try again later
  Error err;
};
MuteApplyResult ApplySyncedSenderMute(db::Database& db, const std::string& key, bool muted);

// The account's muted patterns; none without a database, for account 0 or
// when the read fails (callers take none as the empty set).
std::optional<std::unordered_set<std::string>> mutedSendersFor(db::Database* db, int64_t account_id);

}  // namespace kestiva::services::senders
