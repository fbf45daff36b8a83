// Per-message changes recorded for the user's other devices and the hub:
// notes, snoozes, set-aside marks, manual tab choices and, for accounts the
// hub syncs, the read, flagged and folder state. A change names its message
// by the logical key (address and RFC Message-ID), never the local id, so a
// message without a Message-ID is never synced.
//
// The cross-device engine that carries the records, and the store reads it
// owns, are reached through the two interfaces below; the payload formats
// are fixed here because desktops and the hub read them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kestiva::services::operations {

// Change kinds.
inline constexpr const char* kChangeEmailRead = "email_read";
inline constexpr const char* kChangeEmailFlagged = "email_flagged";
inline constexpr const char* kChangeEmailFolder = "email_folder";
inline constexpr const char* kChangeEmailNotes = "email_notes";
inline constexpr const char* kChangeEmailSplitOverride = "email_split_override";
inline constexpr const char* kChangeEmailSetAside = "email_set_aside";
inline constexpr const char* kChangeEmailSnooze = "email_snooze";

struct SnoozeRecord {
  std::string SnoozeUntil;
  std::string Condition;  // "always" or "if_no_reply"
  std::string Kind;       // "snooze" or "reminder"
  std::string SnoozedAt;  // omitted from JSON when empty
  std::string FiredAt;    // omitted from JSON when empty
};

// The record store of the cross-device engine: stamps, stores and pushes.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // The clock the change was stamped with: `at` when it names a clock this
  // device gave an earlier change of the same action, else a fresh one.
  virtual Result<std::string> EnqueueChange(const std::string& kind, const std::string& key,
                                            const std::string& payload, bool deleted, const std::string& at) = 0;
};

// What the cross-device engine's store answers about messages and state.
class SyncedStateReader {
 public:
  struct SyncKey {
    std::string AccountEmail;
    std::string MessageID;
    bool AccountSyncs = false;  // the account's cross-device flag
    bool Found = false;         // false: no such message or no Message-ID
  };
  struct SetAsideRow {
    std::string EmailID, SetAsideAt;
  };
  struct NoteRow {
    std::string EmailID, Note;
  };
  struct SnoozeRow {
    std::string EmailID, SnoozeUntil, Condition, Kind, CreatedAt;
  };
  struct OverrideRow {
    std::string EmailID, TabID;
  };
  virtual ~SyncedStateReader() = default;
  virtual Result<SyncKey> EmailSyncKey(const std::string& email_id) = 0;
  // nullopt when unset.
  virtual std::optional<std::string> GetUserSetting(const std::string& scope, const std::string& key) = 0;
  virtual Result<std::vector<SetAsideRow>> AllSetAsideRows() = 0;
  virtual Result<std::vector<NoteRow>> AllEmailNotes() = 0;
  virtual Result<std::vector<SnoozeRow>> AllUnfiredSnoozes() = 0;
  virtual Result<std::vector<OverrideRow>> AllManualSplitOverrides() = 0;
};

// "<address lower-cased and trimmed>|<trimmed Message-ID>".
std::string LogicalKey(std::string_view account_email, std::string_view message_id);

// Records changes when cross-device sync is on. Without a sink (the hub)
// nothing is recorded.
class SyncedChanges {
 public:
  SyncedChanges(ChangeSink* sink, SyncedStateReader* reader) : sink_(sink), reader_(reader) {}

  // Never fails toward the caller: whatever prevents the record (sync off,
  // no Message-ID, the account not synced, a store error) leaves the
  // caller's local change as it is. The record's clock, which the mail
  // operation of the same change carries to the hub; "" when none was
  // recorded. `at`: the clock of an earlier change of the same action (see
  // ChangeSink), "" for a change of its own.
  std::string enqueueSyncedChange(const std::string& email_id, const std::string& kind, const std::string& payload,
                                  bool deleted, const std::string& at = "");
  // Publishes the existing set-aside marks, notes, unfired snoozes and tab
  // overrides; the first failing read ends it.
  Error backfillSync();

 private:
  ChangeSink* sink_;
  SyncedStateReader* reader_;
};

// Payload builders and readers.
std::string boolValuePayload(bool value);
std::string folderChangePayload(const std::string& folder_type, bool mark_done);
std::string namedFolderChangePayload(const std::string& folder);
std::string setAsideChangePayload(const std::string& set_aside_at);
// The trimmed "set_aside_at"; "" for anything else.
std::string setAsideAtFromPayload(std::string_view payload);
// A blank note is a deletion with an empty payload.
std::pair<std::string, bool> noteChangePayload(const std::string& note);
std::pair<std::string, bool> splitOverrideChangePayload(const std::string& tab_id);
// A new snooze snoozed now (`now_rfc3339`, UTC with seconds).
std::string snoozeChangePayload(const std::string& until, const std::string& condition, const std::string& now_rfc3339);
// Normalises the record in place (condition "always" unless exactly
// "if_no_reply", kind "snooze" unless exactly "reminder").
std::string SnoozeRecordPayload(SnoozeRecord& record);
// Lenient: an unreadable payload gives the defaults; only empty kind and
// condition are filled in.
SnoozeRecord ParseSnoozeRecord(std::string_view payload);

}  // namespace kestiva::services::operations
