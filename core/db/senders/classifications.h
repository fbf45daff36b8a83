// Classification tags: what a message IS, beside where it is routed. One
// row per message, family and tag, in six fixed families ("tab", "rule",
// "outcome", "ask", "ai", "due"); a write names a message and a family and
// replaces that family's whole set, so families never overwrite each other.
// Unchanged sets are not rewritten (compared by tag, source, model and
// confidence to three decimals); each changed set also leaves one row in
// the cross-device tag feed (tag_feed.h).
//
// Background passes keep a scan mark per message and pass, which makes a
// pass resumable, re-offers every message after a version bump or a reset,
// and re-offers a message scanned before its body arrived.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

struct Classification {
  std::string EmailID;
  std::string Family;
  std::string Tag;
  double Confidence = 0;
  int64_t Version = 0;
  std::string Source;
  std::string Model;
  int64_t PromptVersion = 0;
  std::string ClassifiedAt;
};

// The replacement set of one family for one message; `Version` is stamped
// on tags that carry none. No tags clears the family.
struct FamilyWrite {
  std::string EmailID;
  std::string Family;
  int64_t Version = 0;
  std::vector<Classification> Tags;
};

struct TagScanCandidate {
  std::string ID;
  int64_t AccountID = 0;
  std::string Timestamp;
  int64_t Row = 0;  // the message row's rowid: the paging cursor's second key
};

struct TagScanMark {
  std::string EmailID;
  bool Partial = false;  // scanned without a body: offered again once one exists
};

// The six families, in their fixed order.
const std::vector<std::string>& TagFamilies();
bool IsTagFamily(std::string_view family);
// The part before the first colon when it is one of the six (case counts).
std::string FamilyOf(std::string_view tag);

// A condition on a classifications row aliased "c" for a tag query: a
// family name, a whole tag, or a bare word tried under every family.
struct TagCondition {
  std::string sql;
  Args args;
  bool usable = false;
};
TagCondition TagMatchSQL(std::string_view query);

Result<bool> PutClassifications(Database& db, const std::string& email_id, const std::string& family,
                                int64_t family_version, const std::vector<Classification>& tags);
// One transaction; the first error rolls back everything and is returned.
Result<int64_t> PutClassificationsBatch(Database& db, const std::vector<FamilyWrite>& writes);
// After the call exactly the messages of `tags_by_email` carry `families`
// among the group's mail at or after `since`; older mail keeps its tags.
Result<int64_t> ReplaceGroupFamilies(Database& db, int64_t group_id, const std::vector<std::string>& families,
                                     const std::string& since, int64_t family_version,
                                     const std::map<std::string, std::vector<Classification>>& tags_by_email);

// Ordered by family, then tag.
Result<std::vector<Classification>> ClassificationsFor(Database& db, const std::string& email_id);
// No families means all. Messages without tags are absent.
Result<std::map<std::string, std::vector<Classification>>> ClassificationsForEmails(
    Database& db, const std::vector<std::string>& email_ids, const std::vector<std::string>& families = {});
// Earliest due date ("YYYY-MM-DD") per message.
Result<std::map<std::string, std::string>> DueTagsFor(Database& db, const std::vector<std::string>& email_ids);
Result<std::vector<std::string>> DueTaggedEmailIDs(Database& db, int64_t group_id, const std::string& from_date,
                                                   int limit);
Result<std::vector<std::string>> EmailsWithTag(Database& db, int64_t group_id, std::string_view query, int limit);
Result<std::map<std::string, int64_t>> TagCounts(Database& db, int64_t group_id);

// The next page of messages a pass has not (or not fully, or not at this
// version) scanned, newest first, keyed by (timestamp, rowid) below the
// cursor (an empty cursor timestamp starts at the top). No account list
// means every account; a present but empty one gives nothing.
Result<std::vector<TagScanCandidate>> TagScanCandidates(Database& db,
                                                        const std::optional<std::vector<int64_t>>& account_ids,
                                                        const std::string& pass, int64_t pass_version,
                                                        const std::string& cursor_ts, int64_t cursor_row, int limit);
// Writes tags and marks 125 messages per transaction, yielding to
// foreground writes between chunks. Chunks committed before a failure stay;
// their change count comes back with the error.
CountResult PutTagsAndScans(Database& db, const std::vector<FamilyWrite>& writes, const std::string& pass,
                            int64_t pass_version, const std::vector<TagScanMark>& marks);
Result<int64_t> ResetTagScans(Database& db, int64_t group_id, const std::string& pass);
Result<int64_t> TagScanCount(Database& db, const std::string& pass, int64_t pass_version);

Result<std::set<std::string>> EmailIDsWithCalendarEvents(Database& db, const std::vector<std::string>& email_ids);
// The stored rows of those ids (deleted ones included) with an empty body
// text and no HTML; order not defined.
Result<std::vector<EmailDB>> EmailsDBByIDs(Database& db, const std::vector<std::string>& email_ids);

// ---- Steps shared with the tag feed.

// Normalises a proposed set for a family: trimmed tags of that family only,
// confidences outside (0, 1] as 1.0, empty source "rules", version 0 as the
// family version; one tag per text (a strictly higher confidence wins);
// sorted by tag bytes.
std::vector<Classification> normTags(const std::string& family, int64_t family_version,
                                     const std::vector<Classification>& tags);
bool sameTagSet(const std::vector<Classification>& stored, const std::vector<Classification>& norm);
// The replacing write inside an open transaction; `now` is the batch's
// time. Returns whether the set changed.
Result<bool> putFamilyTx(Tx& tx, const std::string& now, bool record_feed, const std::string& email_id,
                         const std::string& family, int64_t family_version, const std::vector<Classification>& tags);

}  // namespace kestiva::db
