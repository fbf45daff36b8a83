// The messages area's own declarations: helpers shared by its .cc files and
// its tests, not part of the area's interface. Nothing outside
// core/db/messages includes this header.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/db/sqlite/store_util.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::db {

// Reads through the handle's point pool, for the store functions written
// once over a handle or a transaction: small reads that must not queue
// behind list queries.
struct PointReads {
  Database& db;
  Row QueryRow(std::string_view sql, const Args& args) { return db.pointQueryRow(sql, args); }
};

// ---- Bodies and their privacy summaries (bodies.cc).

void fireBodyWritten(Database& db, const std::string& email_id, const imageprivacy::Analysis& analysis);
// A "hub" summary always wins; any other source replaces a hub summary only
// with a higher analyser version.
Error putEmailPrivacyTx(Tx& tx, const std::string& email_id, int64_t trackers, const std::vector<std::string>& services,
                        int64_t images, int64_t version, const std::string& source);
std::vector<std::string> decodeServices(const std::string& text);

// ---- The body table (bodies_table.cc).

// SQL fragments over an email_bodies row aliased `b`.
inline constexpr const char* kHasBodyCondition = "(b.content <> '' OR b.content_html IS NOT NULL)";
inline constexpr const char* kCanonicalBodyExpr = "COALESCE(NULLIF(b.content_md, ''), b.content, '')";

// ---- Message rows (emails.cc).

// "SELECT <41 columns> FROM emails LEFT JOIN ... " ready for a WHERE; the
// readers scan it with scanEmailDB.
const std::string& emailSelectSQL();

// Runs `sql` (one "?" for the email id) once per id and adds up the rows it
// removed; the first failure ends the walk with the count so far.
CountResult deleteEachEmail(Database& db, const std::vector<std::string>& email_ids, const char* sql);
// The 31 insert values in column order (see emailUpsertSQL).
Args emailInsertValues(const EmailDB& e);
// The upsert statement on (account_id, folder_id, uid); built once.
const std::string& emailUpsertSQL();
// The join-notice decision for one row (reads the account and folder).
bool isJoinNotice(Database& db, const EmailDB& e);
// The ids of `table` ("accounts" or "folders") among `ids`, read inside tx.
Result<std::set<int64_t>> lookupExistingIDsTx(Tx& tx, std::string_view table, const std::set<int64_t>& ids);
// True when the (trimmed, lower-cased) name is made only of the words
// "null" and "undefined" once everything but ASCII letters is dropped.
bool isJunkPersonName(std::string_view name);

// ---- Slots (message_state.cc).

// Clears the slot (account, folder, uid) for `survivor_id` when the row in
// it is a copy of the same message: its dependent rows move to the survivor
// where they do not clash and the copy is deleted, in one transaction.
// Returns the absorbed id, or empty when nothing was absorbed.
Result<std::string> absorbSlotOccupant(Database& db, const std::string& survivor_id, int64_t account_id,
                                       int64_t folder_id, int64_t uid);
bool isUniqueCollision(const Error& err);

// ---- Sent placeholders inside the bulk upsert (sent_placeholders.cc).

struct SentPlaceholder {
  std::string id;
  int64_t folder_id = 0;
  std::string message_id;
};
using PlaceholderMap = std::map<int64_t, std::vector<SentPlaceholder>>;  // account id -> placeholders

// Placeholders (uid < 0) whose Message-ID one of the server rows (uid > 0)
// of `rows` carries, per account.
Result<PlaceholderMap> batchPlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows);
// Gives each placeholder the uid and provider id of the matching row in its
// own folder when that slot is still free.
Error repointPlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows, const PlaceholderMap& found);
// Folds every placeholder of `rows`' Message-IDs that now has a server copy
// into that copy (first by rowid); one without a copy stays.
Error collapsePlaceholdersTx(Tx& tx, const std::vector<EmailDB>& rows);

// Moves the rows of every table whose foreign key refers to emails from
// `from_id` to `to_id`; rows that would clash with one `to_id` already has
// stay behind (and go when `from_id` is deleted).
Error repointEmailRefsTx(Tx& tx, const std::string& from_id, const std::string& to_id);

// ---- Subject normal forms that threading works with (threads.cc, pure).

// Strips leading "re:", "fwd:", "fw:" (any case, repeated) and lower-cases;
// bracket tags and inner white space stay.
std::string normalizeSubjectForThreading(std::string_view subject);
// Also strips leading "[...]" tags and collapses white space runs to one
// space: the form the subject gate compares.
std::string normalizeSubjectForThreadGate(std::string_view subject);
// Splits at any Unicode white space and joins the pieces with one space.
std::string collapseWS(std::string_view text);
// Drops leading "[...]" tags (a "[" without "]" stays).
std::string stripLeadingBracketTags(std::string_view text);

struct SubjectBase {
  std::string base;       // the gate form; empty means "nothing to match"
  bool is_reply = false;  // at least one reply/forward prefix was removed
};
SubjectBase subjectThreadingBase(std::string_view subject);

}  // namespace kestiva::db
