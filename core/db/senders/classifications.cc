/*
 * Stores the tags of messages by family and answers the queries built on them. A write replaces
 * one message's whole family: the new tags are normalized and compared with the stored set, and
 * only a difference rewrites the rows and adds a feed entry. Single, batch and group writes share
 * one transaction path, while a scan pass reads the stored tags first and then commits tags and
 * scan marks together in small chunks. Those marks decide which messages are offered to a pass
 * again. Lookups by id list run in chunks, with the ids bound as one JSON array.
 */
#include "core/db/senders/classifications.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "core/db/messages/emails.h"
#include "core/db/senders/internal.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

constexpr size_t kIDChunk = 500;
// Messages per write transaction in PutTagsAndScans. A larger value means fewer commits but a
// longer wait for other writers.
constexpr size_t kPassChunk = 125;

std::string Conf3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Stored tags of one message and family, ordered by tag.
Result<std::vector<Classification>> familyTagsTx(Tx& tx, const std::string& email_id, const std::string& family) {
  // The order by tag is required, because sameTagSet compares this list with the sorted output of
  // normTags position by position. The classification time and prompt version are not loaded,
  // since that comparison ignores them.
  auto rows = tx.Query(
      "SELECT tag, confidence, source, model, classifier_version FROM classifications "
      "WHERE email_id = ? AND family = ? ORDER BY tag",
      {email_id, family});
  if (!rows) return Fail(rows.error());
  std::vector<Classification> out;
  while (rows->Next()) {
    Classification c;
    c.EmailID = email_id;
    c.Family = family;
    c.Tag = rows->Text(0);
    c.Confidence = rows->Double(1);
    c.Source = rows->Text(2);
    c.Model = rows->Text(3);
    c.Version = rows->Int64(4);
    out.push_back(std::move(c));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// The replacing write with the stored set already known.
Result<bool> putFamilyKnownTx(Tx& tx, const std::string& now, bool record_feed, const std::string& email_id,
                              const std::string& family, int64_t family_version,
                              const std::vector<Classification>& tags, const std::vector<Classification>& stored) {
  // The stored argument must be the full set for this message and family, sorted by tag; a partial
  // one would look like a change and cause a needless rewrite.
  std::vector<Classification> norm = normTags(family, family_version, tags);
  if (!sameTagSet(stored, norm)) {
    // With no tags left after normalizing, the insert loop does nothing and this delete clears the
    // family, which still counts as a change.
    auto del = tx.Exec("DELETE FROM classifications WHERE email_id = ? AND family = ?", {email_id, family});
    if (!del) return Fail(del.error());
    for (const Classification& c : norm) {
      auto ins = tx.Exec(
          "INSERT INTO classifications (email_id, family, tag, classifier_version, source, confidence, "
          "classified_at, model, prompt_version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {email_id, family, c.Tag, c.Version, c.Source, c.Confidence, c.ClassifiedAt.empty() ? now : c.ClassifiedAt,
           c.Model, c.PromptVersion});
      if (!ins) return Fail(ins.error());
    }
    // The account id is selected from emails, so a message without a row there gets no feed entry
    // and the write still succeeds.
    if (record_feed) {
      // REPLACE drops the pair's older row, so the pair moves to a new,
      // higher sequence number.
      auto feed = tx.Exec(
          "INSERT OR REPLACE INTO classification_feed (email_id, account_id, family) "
          "SELECT id, account_id, ? FROM emails WHERE id = ?",
          {family, email_id});
      if (!feed) return Fail(feed.error());
    }
    return true;
  }
  // The tags are equal but come from another classifier version, so only the version column moves.
  // With stored version 3 and family_version 4 the rows go to 4, no feed entry is made and the
  // result is false. A family_version of 0 leaves the rows alone.
  if (!stored.empty() && family_version > 0 && stored.front().Version != family_version) {
    auto up = tx.Exec("UPDATE classifications SET classifier_version = ? WHERE email_id = ? AND family = ?",
                      {family_version, email_id, family});
    if (!up) return Fail(up.error());
  }
  return false;
}

// Reads by position, so the indexes 0 to 8 must follow the column order of kTagColumns.
Classification ScanTag(const Rows& r) {
  Classification c;
  c.EmailID = r.Text(0);
  c.Family = r.Text(1);
  c.Tag = r.Text(2);
  c.Version = r.Int64(3);
  c.Source = r.Text(4);
  c.Confidence = r.Double(5);
  c.ClassifiedAt = r.Text(6);
  c.Model = r.Text(7);
  c.PromptVersion = r.Int64(8);
  return c;
}

constexpr const char* kTagColumns =
    "SELECT email_id, family, tag, classifier_version, source, confidence, classified_at, model, prompt_version "
    "FROM classifications";

}  // namespace

// TagMatchSQL spells out one placeholder for each entry, so the two must be changed together.
const std::vector<std::string>& TagFamilies() {
  static const std::vector<std::string> kFamilies = {"tab", "rule", "outcome", "ask", "ai", "due"};
  return kFamilies;
}

bool IsTagFamily(std::string_view family) {
  for (const std::string& f : TagFamilies()) {
    if (f == family) return true;
  }
  return false;
}

// Takes the text before the first colon and requires an exact, case-sensitive family name:
// "due:2024-05-01" gives "due", while "Due:x", "other:x" and a tag without a colon give an empty
// string.
std::string FamilyOf(std::string_view tag) {
  size_t colon = tag.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view head = tag.substr(0, colon);
  return IsTagFamily(head) ? std::string(head) : "";
}

// Picks one of three conditions: "due" matches a whole family, "rule:x" one exact tag, and any
// other text is tried under every family. The query text goes only into the arguments, not into
// the SQL. A blank query leaves usable false and the SQL empty, so callers must test that first.
TagCondition TagMatchSQL(std::string_view query) {
  TagCondition out;
  std::string q = ToLowerASCII(TrimUnicodeSpace(query));
  if (q.empty()) return out;
  out.usable = true;
  if (IsTagFamily(q)) {
    out.sql = "c.family = ?";
    out.args = {q};
  } else if (!FamilyOf(q).empty()) {
    out.sql = "c.tag = ?";
    out.args = {q};
  } else {
    // For "travel" the arguments become "tab:travel", "rule:travel" and so on, one for each of the
    // six placeholders.
    out.sql = "c.tag IN (?, ?, ?, ?, ?, ?)";
    for (const std::string& f : TagFamilies()) out.args.emplace_back(f + ":" + q);
  }
  return out;
}

// Drops blank tags and tags of other families, fills in defaults and keeps one entry per tag, the
// one with the highest confidence. For "tab:x" at 0.4 followed by " tab:x " at 0.9, the entry at
// 0.9 remains; on a tie the earlier one stays.
std::vector<Classification> normTags(const std::string& family, int64_t family_version,
                                     const std::vector<Classification>& tags) {
  std::vector<Classification> kept;
  // Maps a tag to its index in kept. Indexes survive the growth of the vector, but not the sort,
  // which therefore comes after the last lookup.
  std::unordered_map<std::string, size_t> at;
  for (const Classification& t : tags) {
    std::string text(TrimUnicodeSpace(t.Tag));
    if (text.empty() || FamilyOf(text) != family) continue;
    Classification c = t;
    c.EmailID.clear();
    c.Tag = text;
    c.Family = family;
    // Also catches NaN, which compares false both ways.
    if (!(c.Confidence > 0 && c.Confidence <= 1)) c.Confidence = 1.0;
    if (c.Source.empty()) c.Source = "rules";
    if (c.Version == 0) c.Version = family_version;
    auto it = at.find(text);
    if (it == at.end()) {
      at.emplace(text, kept.size());
      kept.push_back(std::move(c));
    } else if (c.Confidence > kept[it->second].Confidence) {
      kept[it->second] = std::move(c);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const Classification& a, const Classification& b) { return a.Tag < b.Tag; });
  return kept;
}

// Both lists must be sorted by tag. Version, time and prompt version are left out on purpose of
// the comparison, so a rerun that differs only in those does not rewrite the rows or feed.
bool sameTagSet(const std::vector<Classification>& stored, const std::vector<Classification>& norm) {
  if (stored.size() != norm.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    const Classification& a = stored[i];
    const Classification& b = norm[i];
    if (a.Tag != b.Tag || a.Source != b.Source || a.Model != b.Model || Conf3(a.Confidence) != Conf3(b.Confidence)) {
      return false;
    }
  }
  return true;
}

// A blank id or an unknown family is a no-op that returns false, not an error. The stored set is
// read in the caller's transaction, so the comparison and the replacement work on the same state.
Result<bool> putFamilyTx(Tx& tx, const std::string& now, bool record_feed, const std::string& email_id,
                         const std::string& family, int64_t family_version, const std::vector<Classification>& tags) {
  std::string id(TrimUnicodeSpace(email_id));
  if (id.empty() || !IsTagFamily(family)) return false;
  auto stored = familyTagsTx(tx, id, family);
  if (!stored) return Fail(stored.error());
  return putFamilyKnownTx(tx, now, record_feed, id, family, family_version, tags, *stored);
}

Result<bool> PutClassifications(Database& db, const std::string& email_id, const std::string& family,
                                int64_t family_version, const std::vector<Classification>& tags) {
  auto n = PutClassificationsBatch(db, {FamilyWrite{email_id, family, family_version, tags}});
  if (!n) return Fail(n.error());
  return *n > 0;
}

Result<int64_t> PutClassificationsBatch(Database& db, const std::vector<FamilyWrite>& writes) {
  if (writes.empty()) return int64_t{0};
  // Taken once, so all rows of the batch that bring no time of their own share the same one.
  std::string now = NowText(db);
  int64_t changed = 0;
  // One transaction carries the whole batch. The first error ends the loop, and the caller then
  // gets the error instead of a count.
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    for (const FamilyWrite& w : writes) {
      auto ch = putFamilyTx(tx, now, true, w.EmailID, w.Family, w.Version, w.Tags);
      if (!ch) return ch.error();
      if (*ch) ++changed;
    }
    return {};
  });
  if (err) return Fail(err);
  return changed;
}

// Builds one write per listed message and family, then adds empty writes for recent messages of
// the group that have stored tags but are not in the map. With families "tab" and "ai" and a map
// holding only "tab:x" for m1, m1 gets its tab tag and loses its ai tags, and a recent unlisted m2
// loses both families. Unlisted messages older than since keep theirs.
Result<int64_t> ReplaceGroupFamilies(Database& db, int64_t group_id, const std::vector<std::string>& families,
                                     const std::string& since, int64_t family_version,
                                     const std::map<std::string, std::vector<Classification>>& tags_by_email) {
  if (group_id < 1 || families.empty()) return int64_t{0};
  std::vector<FamilyWrite> writes;
  for (const auto& [id, tags] : tags_by_email) {
    for (const std::string& f : families) {
      FamilyWrite w{id, f, family_version, {}};
      for (const Classification& t : tags) {
        if (FamilyOf(TrimUnicodeSpace(t.Tag)) == f) w.Tags.push_back(t);
      }
      writes.push_back(std::move(w));
    }
  }
  // Arguments bind in order, so the placeholder for the group id has to come from kGroupAccounts,
  // between the family list and the timestamp.
  auto rows = db.Query(
      "SELECT DISTINCT c.email_id, c.family FROM classifications c JOIN emails e ON e.id = c.email_id "
      "WHERE c.family IN (SELECT value FROM json_each(?)) AND " +
          std::string(kGroupAccounts) + " AND e.timestamp >= ?",
      {JSONList(families), group_id, since});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string id = rows->Text(0);
    if (!tags_by_email.count(id)) writes.push_back(FamilyWrite{id, rows->Text(1), family_version, {}});
  }
  if (Error err = rows->Err()) return Fail(err);
  // The read is finished before the batch below opens its write transaction.
  rows->Close();
  // Gives the writes a fixed order by message and family, so the order of new feed entries does
  // not depend on how the query returned its rows.
  std::sort(writes.begin(), writes.end(), [](const FamilyWrite& a, const FamilyWrite& b) {
    return a.EmailID != b.EmailID ? a.EmailID < b.EmailID : a.Family < b.Family;
  });
  return PutClassificationsBatch(db, writes);
}

Result<std::vector<Classification>> ClassificationsFor(Database& db, const std::string& email_id) {
  auto all = ClassificationsForEmails(db, {email_id});
  if (!all) return Fail(all.error());
  // A message without tags is missing from the map, which here becomes an empty list, not an
  // error.
  auto it = all->find(email_id);
  if (it == all->end()) return std::vector<Classification>{};
  return std::move(it->second);
}

Result<std::map<std::string, std::vector<Classification>>> ClassificationsForEmails(
    Database& db, const std::vector<std::string>& email_ids, const std::vector<std::string>& families) {
  std::map<std::string, std::vector<Classification>> out;
  // Splits the ids into slices: 1,200 ids run as three queries of 500, 500 and 200. An empty id
  // list runs none and returns an empty map.
  for (size_t at = 0; at < email_ids.size(); at += kIDChunk) {
    std::vector<std::string> chunk(email_ids.begin() + at,
                                   email_ids.begin() + std::min(email_ids.size(), at + kIDChunk));
    Args args{JSONList(chunk)};
    std::string sql = std::string(kTagColumns) + " WHERE email_id IN (SELECT value FROM json_each(?))";
    if (!families.empty()) {
      sql += " AND family IN (SELECT value FROM json_each(?))";
      args.emplace_back(JSONList(families));
    }
    // PutTagsAndScans relies on the order by tag within each family when it compares these rows
    // with normalized tags.
    auto rows = db.Query(sql + " ORDER BY email_id, family, tag", args);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      Classification c = ScanTag(*rows);
      out[c.EmailID].push_back(std::move(c));
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

Result<std::map<std::string, std::string>> DueTagsFor(Database& db, const std::vector<std::string>& email_ids) {
  std::map<std::string, std::string> out;
  for (size_t at = 0; at < email_ids.size(); at += kIDChunk) {
    std::vector<std::string> chunk(email_ids.begin() + at,
                                   email_ids.begin() + std::min(email_ids.size(), at + kIDChunk));
    // The prefix "due:" has four characters, so substr from position 5 leaves the rest:
    // "due:2024-05-01" gives "2024-05-01". MIN compares text, which picks the earliest date as
    // long as dates are written year first with leading zeros.
    auto rows = db.Query(
        "SELECT email_id, MIN(substr(tag, 5)) FROM classifications WHERE family = 'due' "
        "AND email_id IN (SELECT value FROM json_each(?)) GROUP BY email_id",
        {JSONList(chunk)});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) out[rows->Text(0)] = rows->Text(1);
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

Result<std::vector<std::string>> DueTaggedEmailIDs(Database& db, int64_t group_id, const std::string& from_date,
                                                   int limit) {
  // A limit out of range falls back to the default and is not clamped, so 5000 gives 500, not
  // 2000.
  if (limit < 1 || limit > 2000) limit = 500;
  // The lower bound is a text comparison on the whole tag and includes from_date itself. The
  // family test is needed because tags of other families, such as "rule:x", also sort after
  // "due:".
  return ReadTextColumn(
      db.Query("SELECT c.email_id FROM classifications c JOIN emails e ON e.id = c.email_id "
               "WHERE c.family = 'due' AND c.tag >= ? AND " +
                   std::string(kGroupAccounts) + " AND " + kLive + " ORDER BY c.tag LIMIT ?",
               {"due:" + from_date, group_id, limit}));
}

Result<std::vector<std::string>> EmailsWithTag(Database& db, int64_t group_id, std::string_view query, int limit) {
  TagCondition cond = TagMatchSQL(query);
  // This has to come before the SQL is built, since an unusable condition has no text and would
  // leave the inner WHERE empty.
  if (group_id <= 0 || !cond.usable) return std::vector<std::string>{};
  if (limit < 1 || limit > 500) limit = 100;
  // The order follows the placeholders: group, tag condition, limit. The tag test is a subquery,
  // not a join, so a message with several matching tags is returned once.
  Args args{group_id};
  args.insert(args.end(), cond.args.begin(), cond.args.end());
  args.emplace_back(limit);
  return ReadTextColumn(db.Query("SELECT e.id FROM emails e WHERE " + std::string(kGroupAccounts) + " AND " + kLive +
                                     " AND e.id IN (SELECT c.email_id FROM classifications c WHERE " + cond.sql +
                                     ") ORDER BY e.timestamp DESC LIMIT ?",
                                 args));
}

Result<std::map<std::string, int64_t>> TagCounts(Database& db, int64_t group_id) {
  // A message counts once under each of its tags, so the counts can add up to more than the number
  // of messages.
  auto rows = db.Query("SELECT c.tag, COUNT(*) FROM classifications c JOIN emails e ON e.id = c.email_id WHERE " +
                           std::string(kGroupAccounts) + " AND " + kLive + " GROUP BY c.tag",
                       {group_id});
  if (!rows) return Fail(rows.error());
  std::map<std::string, int64_t> out;
  while (rows->Next()) out[rows->Text(0)] = rows->Int64(1);
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<TagScanCandidate>> TagScanCandidates(Database& db,
                                                        const std::optional<std::vector<int64_t>>& account_ids,
                                                        const std::string& pass, int64_t pass_version,
                                                        const std::string& cursor_ts, int64_t cursor_row, int limit) {
  std::vector<TagScanCandidate> out;
  // No account list means all accounts, while an empty list means none and returns at once.
  if (limit <= 0 || (account_ids && account_ids->empty())) return out;
  Args args{pass};
  // The pass is tested in the join, not in the WHERE, so messages that have no mark for this pass
  // stay in the result with NULL mark columns. Its placeholder comes first in the text, which is
  // why pass is the first argument.
  std::string sql =
      "SELECT e.id, e.account_id, e.timestamp, e.rowid FROM emails e "
      "LEFT JOIN classification_scans s ON s.email_id = e.id AND s.pass = ? WHERE COALESCE(e.is_deleted, 0) = 0";
  if (account_ids) {
    sql += " AND e.account_id IN (SELECT value FROM json_each(?))";
    args.emplace_back(JSONList(*account_ids));
  }
  // Marks parked by the receipt pass (partial 2) are never offered here.
  sql +=
      " AND (s.email_id IS NULL OR (s.partial <> 2 AND (s.version < ? OR (s.partial = 1 AND EXISTS "
      "(SELECT 1 FROM email_bodies b WHERE b.email_id = e.id)))))";
  // A message with no mark is offered. One marked complete at version 3 is offered again when
  // pass_version is 4, but not when it is 3. One marked partial (1) at version 3 is also offered
  // at 3, once it has a row in email_bodies.
  args.emplace_back(pass_version);
  // Continues strictly below the last row already seen. The row id breaks ties, so messages
  // sharing a timestamp are neither skipped nor repeated across pages, and rows marked in between
  // do not shift the position as an offset would. An empty cursor_ts starts at the newest message.
  if (!cursor_ts.empty()) {
    sql += " AND (e.timestamp < ? OR (e.timestamp = ? AND e.rowid < ?))";
    args.insert(args.end(), {cursor_ts, cursor_ts, cursor_row});
  }
  sql += " ORDER BY e.timestamp DESC, e.rowid DESC LIMIT ?";
  args.emplace_back(limit);
  auto rows = db.Query(sql, args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back({rows->Text(0), rows->Int64(1), rows->Text(2), rows->Int64(3)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

CountResult PutTagsAndScans(Database& db, const std::vector<FamilyWrite>& writes, const std::string& pass,
                            int64_t pass_version, const std::vector<TagScanMark>& marks) {
  CountResult out;
  std::string now = NowText(db);
  std::vector<std::string> ids;
  // These maps hold pointers into the caller's vectors, which must not change during the call.
  std::unordered_map<std::string, std::vector<const FamilyWrite*>> writes_by_id;
  std::unordered_map<std::string, const TagScanMark*> mark_by_id;
  for (const TagScanMark& m : marks) {
    // Each id must enter the list once: ClassificationsForEmails would append a message's tags
    // twice if its id fell into two chunks. For repeated marks the last one wins.
    if (!mark_by_id.count(m.EmailID) && !writes_by_id.count(m.EmailID)) ids.push_back(m.EmailID);
    mark_by_id[m.EmailID] = &m;
    writes_by_id.try_emplace(m.EmailID);
  }
  // Writes for messages without a mark are kept too; their ids are added after the marked ones.
  for (const FamilyWrite& w : writes) {
    auto [it, fresh] = writes_by_id.try_emplace(w.EmailID);
    if (fresh) ids.push_back(w.EmailID);
    it->second.push_back(&w);
  }
  // Reading the stored tags for all messages up front spares the write transactions a lookup per
  // family, which keeps them short.
  auto stored = ClassificationsForEmails(db, ids);
  if (!stored) {
    out.err = stored.error();
    return out;
  }
  for (size_t at = 0; at < ids.size(); at += kPassChunk) {
    size_t end = std::min(ids.size(), at + kPassChunk);
    int64_t chunk_changed = 0;
    // kBulk waits for pending foreground writes before taking the
    // connection, so a long pass never holds a user's action behind it.
    Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
      // Reset inside the body, so that if it is run again for the same chunk the changes are not
      // counted twice.
      chunk_changed = 0;
      for (size_t i = at; i < end; ++i) {
        const std::string& id = ids[i];
        auto st = stored->find(id);
        for (const FamilyWrite* w : writes_by_id[id]) {
          std::vector<Classification> known;
          if (st != stored->end()) {
            // Filtering keeps the order by tag that the comparison in putFamilyKnownTx needs.
            for (const Classification& c : st->second) {
              if (c.Family == w->Family) known.push_back(c);
            }
          }
          std::string eid(TrimUnicodeSpace(w->EmailID));
          // Skips this one write only; the message's scan mark is still stored below.
          if (eid.empty() || !IsTagFamily(w->Family)) continue;
          auto ch = putFamilyKnownTx(tx, now, true, eid, w->Family, w->Version, w->Tags, known);
          if (!ch) return ch.error();
          if (*ch) ++chunk_changed;
        }
        // The mark is written in the same transaction as the tags, so a message is not recorded as
        // scanned while its tags are missing. An existing mark for the same message and pass is
        // overwritten, whatever its partial value.
        auto m = mark_by_id.find(id);
        if (m == mark_by_id.end()) continue;
        auto up = tx.Exec(
            "INSERT INTO classification_scans (email_id, pass, version, partial, scanned_at) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(email_id, pass) DO UPDATE SET version = excluded.version, partial = excluded.partial, "
            "scanned_at = excluded.scanned_at",
            {id, pass, pass_version, m->second->Partial ? 1 : 0, now});
        if (!up) return up.error();
      }
      return {};
    });
    // Earlier chunks are already committed, so the result carries their count together with the
    // error. With 300 messages the chunks are 125, 125 and 50; if the last one fails, the count
    // covers the first 250.
    if (err) {
      out.err = err;
      return out;
    }
    out.count += chunk_changed;
  }
  return out;
}

// Removing the marks makes TagScanCandidates treat these messages as never scanned, including
// those with partial 2. The tags themselves stay until a new pass replaces them.
Result<int64_t> ResetTagScans(Database& db, int64_t group_id, const std::string& pass) {
  auto r = db.Exec("DELETE FROM classification_scans WHERE pass = ? AND email_id IN (SELECT e.id FROM emails e WHERE " +
                       std::string(kGroupAccounts) + ")",
                   {pass, group_id});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// Counts marks at exactly this version, partial ones included; messages last scanned at another
// version are left out.
Result<int64_t> TagScanCount(Database& db, const std::string& pass, int64_t pass_version) {
  Row r = db.QueryRow("SELECT COUNT(*) FROM classification_scans WHERE pass = ? AND version = ?", {pass, pass_version});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<std::set<std::string>> EmailIDsWithCalendarEvents(Database& db, const std::vector<std::string>& email_ids) {
  std::set<std::string> out;
  for (size_t at = 0; at < email_ids.size(); at += kIDChunk) {
    std::vector<std::string> chunk(email_ids.begin() + at,
                                   email_ids.begin() + std::min(email_ids.size(), at + kIDChunk));
    auto ids = ReadTextColumn(
        db.Query("SELECT DISTINCT source_email_id FROM calendar_events WHERE source_email_id IS NOT NULL "
                 "AND source_email_id IN (SELECT value FROM json_each(?))",
                 {JSONList(chunk)}));
    if (!ids) return Fail(ids.error());
    // The set removes repeats between chunks, which DISTINCT cannot do because it sees one chunk
    // at a time.
    out.insert(ids->begin(), ids->end());
  }
  return out;
}

// The query has no ORDER BY and ids without a row are simply absent, so callers must match results
// by id, not by position. One row that fails to scan ends the call with its error and drops the
// rows already read.
Result<std::vector<EmailDB>> EmailsDBByIDs(Database& db, const std::vector<std::string>& email_ids) {
  // No body: callers need the envelope only.
  static const std::string kSelect =
      std::string(kEmailRowSelectNoBody) + "WHERE e.id IN (SELECT value FROM json_each(?))";
  std::vector<EmailDB> out;
  for (size_t at = 0; at < email_ids.size(); at += kIDChunk) {
    std::vector<std::string> chunk(email_ids.begin() + at,
                                   email_ids.begin() + std::min(email_ids.size(), at + kIDChunk));
    auto rows = db.Query(kSelect, {JSONList(chunk)});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      auto e = scanEmailDB(*rows);
      if (!e) return Fail(e.error());
      out.push_back(std::move(*e));
    }
    if (Error err = rows->Err()) return Fail(err);
  }
  return out;
}

}  // namespace kestiva::db
