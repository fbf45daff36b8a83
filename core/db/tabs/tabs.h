// Inbox tab definitions and the per-tab facts that hang off them.
//
// Every message carries at most one tab id in emails.split_inbox_id. Six
// tabs ("imbox", "vip", "paper_trail", "feed", "calendar", "other") exist
// only in code and have no row here; every other tab is a stored
// definition: an activated library preset ("preset.…") or a tab the user
// made ("custom.…"). This store holds those definitions, which tabs an
// account group shows and in what order, a supplemental rule per group and
// tab, whether new mail of a tab notifies, and whether mail landing in a
// tab arrives already read.
//
// Reads that find nothing return an empty result (nullopt, "", false, an
// empty list) and no error; database errors are returned unwrapped. Rules,
// notify and arrive-as-read rows carry no foreign key, so built-in ids are
// valid keys there; group rows need a definition row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

// One split_inboxes row.
struct SplitInbox {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  bool IsActive = true;
  bool IsDefault = false;
  std::optional<std::string> Query;
  std::optional<std::string> Icon;
  std::optional<std::string> Color;
  bool HideWhenEmpty = false;
  bool ShowInOther = false;
  bool Preload = false;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// One structured condition (the built-in tabs carry theirs in code).
struct FilterCondition {
  int64_t ID = 0;
  std::string SplitInboxID;
  std::string Field;
  std::string Operator;
  std::string Value;
  bool CaseSensitive = false;
  int64_t SortOrder = 0;
};

// One account_group_split_inboxes row: a group's activation, name override
// and drag order of a stored tab.
struct AccountGroupSplitInbox {
  int64_t GroupID = 0;
  std::string SplitInboxID;
  bool IsEnabled = true;
  std::optional<std::string> CustomName;
  int64_t SortOrder = 0;
};

// ---- Definitions.

// Inserts a new row with every non-time column; the times take the column
// defaults. A duplicate id fails with the constraint error.
Error CreateSplitInbox(Database& db, const SplitInbox& inbox);
// Inserts, or overwrites every non-key column of the row with that id and
// moves updated_at; created_at stays.
Error UpsertSplitInbox(Database& db, const SplitInbox& inbox);
// Updates name, description, is_active, query, icon, color, the two display
// flags and updated_at. Never touches is_default or preload. A missing row
// is no error.
Error UpdateSplitInbox(Database& db, const SplitInbox& inbox);
Result<std::optional<SplitInbox>> GetSplitInbox(Database& db, const std::string& id);
// Defaults first, each block by name.
Result<std::vector<SplitInbox>> ListSplitInboxes(Database& db);
// In one transaction: the id's group rows, its filter conditions, then the
// definition. Rules, notify and arrive-as-read rows and the messages' tab
// ids stay (see ClearEmailSplitInboxByID).
Error DeleteSplitInbox(Database& db, const std::string& id);
// Changes an existing row only; on a built-in id nothing changes.
Error SetSplitInboxPreload(Database& db, const std::string& id, bool preload);

// ---- Per-group activation.

// Inserts or overwrites is_enabled, custom_name and sort_order. A tab id
// without a definition row fails with the foreign-key error.
Error UpsertAccountGroupSplitInbox(Database& db, int64_t group_id, const std::string& tab_id, bool enabled,
                                   const std::optional<std::string>& custom_name, int64_t sort_order);
Error DeleteAccountGroupSplitInbox(Database& db, int64_t group_id, const std::string& tab_id);
Result<std::optional<AccountGroupSplitInbox>> GetAccountGroupSplitInbox(Database& db, int64_t group_id,
                                                                        const std::string& tab_id);
// Ordered by sort_order (NULL as 0), then tab id.
Result<std::vector<AccountGroupSplitInbox>> ListAccountGroupSplitInboxes(Database& db, int64_t group_id);
// The stored tabs categorisation tries for the group's mail, in this order:
// enabled for the group and active, by the group's sort_order (NULL as 0),
// then the definition's name.
Result<std::vector<SplitInbox>> ListActiveSplitInboxesForGroup(Database& db, int64_t group_id);

// ---- Per-tab settings.

// Tab id -> notify, for every stored override (global, not per group).
Result<std::map<std::string, bool>> GetSplitInboxNotifyOverrides(Database& db);
Error SetSplitInboxNotify(Database& db, const std::string& tab_id, bool notify);

// Tab id -> rule text, leaving out rules that are blank after trimming.
Result<std::map<std::string, std::string>> ListSplitInboxRules(Database& db, int64_t group_id);
// "" and no error when absent.
Result<std::string> GetSplitInboxRule(Database& db, int64_t group_id, const std::string& tab_id);
// A blank query deletes the rule; any other is stored exactly as passed.
Error UpsertSplitInboxRule(Database& db, int64_t group_id, const std::string& tab_id, const std::string& query);

Result<std::set<std::string>> ListSplitInboxArriveRead(Database& db, int64_t group_id);
Result<bool> GetSplitInboxArriveRead(Database& db, int64_t group_id, const std::string& tab_id);
// On stores the flag; off deletes the row (a missing row is no error).
Error UpsertSplitInboxArriveRead(Database& db, int64_t group_id, const std::string& tab_id, bool on);

// ---- Messages.

// Empties split_inbox_id on every message filed in the tab; the number of
// rows changed.
Result<int64_t> ClearEmailSplitInboxByID(Database& db, const std::string& tab_id);

}  // namespace kestiva::db
