// Tabs as services and the frontend see them: the six built-in tabs that
// exist in code for every group, the structured conditions they carry and
// what those conditions mean against a stored message, and the preparation
// of a tab list for categorisation (rule texts attached and compiled once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/tabs/tabs.h"
#include "core/services/searchlang/query.h"

namespace kestiva::services::tabs {

using db::FilterCondition;

// A tab as services and the frontend see it.
struct SplitInbox {
  std::string ID;
  std::string Name;
  std::optional<std::string> Description;
  std::vector<FilterCondition> Conditions;  // built-in tabs only
  std::optional<std::string> Query;
  std::optional<std::string> Icon;
  std::optional<std::string> Color;
  bool HideWhenEmpty = false;
  bool ShowInOther = false;
  bool Preload = false;
  bool IsActive = false;
  bool IsDefault = false;
  std::string CreatedAt;
  std::string UpdatedAt;
  // Query compiled in rule mode; null when absent, blank or unparsable.
  // Never serialised.
  searchlang::QueryPtr parsedQuery;
};

// The six built-in ids.
inline constexpr const char* kImbox = "imbox";
inline constexpr const char* kVIP = "vip";
inline constexpr const char* kPaperTrail = "paper_trail";
inline constexpr const char* kFeed = "feed";
inline constexpr const char* kCalendar = "calendar";
inline constexpr const char* kOther = "other";

// The order categorisation visits the built-in tabs in: vip, paper_trail,
// calendar, feed, imbox, other.
const std::vector<std::string>& builtinOrder();
bool IsBuiltinID(std::string_view id);

// A fresh list of the six built-in tabs: imbox, vip, paper_trail, feed,
// calendar, other. Callers may change their copy freely.
std::vector<SplitInbox> getDefaultSplitInboxes();
// False for an empty id and for the built-in ids (trimmed, case folded).
bool IsUserCustomSplitInbox(std::string_view id);
// The stored definition as a service record: no conditions, no compiled
// query, times as "YYYY-MM-DDTHH:MM:SSZ".
SplitInbox fromDBSplitInbox(const db::SplitInbox& s);
// Compiles every non-blank Query in rule mode into parsedQuery; a query
// that does not parse leaves parsedQuery null. Tabs without a query keep
// what they had.
void prepareCustomQueries(std::vector<SplitInbox>& tabs);
// The built-in list with the group's rule texts attached and compiled. A
// failed read, no rules, no database or a non-positive group give the
// plain list.
std::vector<SplitInbox> loadDefaultsWithRules(db::Database* db, int64_t group_id);
// The account's group's active stored tabs in the group's order, compiled;
// empty when the account or the list cannot be read.
std::vector<SplitInbox> loadActiveCustomsForAccount(db::Database& db, int64_t account_id);

// Whether one condition holds for a stored message; labels are the
// message's decoded labels.
bool matchEmailDBCondition(const std::vector<std::string>& labels, const db::EmailDB& e, const FilterCondition& c);
// The operator test of one condition on one text.
bool matchString(std::string_view text, const FilterCondition& c);
// The labels column decoded; anything but a JSON array of strings gives an
// empty list.
std::vector<std::string> parseLabelsJSON(const std::optional<std::string>& labels);

}  // namespace kestiva::services::tabs
