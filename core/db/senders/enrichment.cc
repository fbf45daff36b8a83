/*
 * Gathers what the stored mail says about each sender of an account group and keeps the enriched
 * profile columns derived from it, along with the bookkeeping for publishing them. Aggregates,
 * recent messages and bodies are read here as raw material; the batch write then stores a
 * profile's columns and its state row together. A state row is pending while its content hash
 * differs from its published hash, which the publish listing reads and the publish mark settles.
 * Profile rows are shared by hub results, local enrichment and avatar checks, and the
 * `enrichment_origin` column decides which of them may change the enriched columns. Writes key
 * rows by the normalised address, and most calls treat a group id of zero or less as nothing to
 * do.
 */
#include "core/db/senders/enrichment.h"

#include <cstdio>

#include "core/db/senders/internal.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// The social-links text as stored: a blank one is the empty object.
std::string SocialOrEmpty(const std::string& s) { return TrimUnicodeSpace(s).empty() ? "{}" : s; }

// Gives the first instant of the current UTC year in the form of the stored timestamps, so the
// query can compare as text: any moment in 2024 yields "2024-01-01T00:00:00Z", and a message at
// exactly that time counts for the year.
std::string YearStartUTC(TimePoint now) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-01-01T00:00:00Z", static_cast<int>(ymd.year()));
  return buf;
}

// Copies of a message are folded first (by Message-ID, else row id), then
// counted per sender. The sender of a folded message is its greatest stored
// form, its thread the greatest thread id (its row id when no copy has
// one), its time the greatest, and it is bulk when any copy carries a
// List-Unsubscribe value.
Result<std::vector<SenderAggregate>> Aggregates(Database& db, int64_t group_id, const std::vector<std::string>& own,
                                                const std::vector<std::string>* senders, TimePoint now, int limit) {
  std::vector<SenderAggregate> out;
  // No group is an empty result, not an error.
  if (group_id <= 0) return out;
  // A sender list drives the lookup through the lower-cased sender index
  // (CROSS JOIN fixes the loop order); without one the group's mail is read
  // whole.
  std::string source = "emails e";
  Args args;
  if (senders) {
    // An empty list after normalising means that nobody was asked for, so it returns here; falling
    // through would read the whole group's mail.
    std::vector<std::string> list = DistinctNorm(*senders);
    if (list.empty()) return out;
    source = "json_each(?) want CROSS JOIN emails e ON lower(e.sender_email) = want.value";
    args.emplace_back(JSONList(list));
    // Each wanted address can form at most one result group, so this limit never cuts the answer.
    // It replaces the caller's value, which is why SenderAggregatesFor can pass 0.
    limit = static_cast<int>(list.size()) + 1;
  }
  if (limit < 1) limit = 20000;
  std::set<std::string> own_set = lowerSet(own);
  // The arguments follow the placeholders in the order they appear in the SQL text: the wanted
  // list (only if present, pushed above because it stands in FROM), the group, the year start, the
  // own addresses, the limit. Moving a condition in the query means moving its argument here.
  args.insert(args.end(), {group_id, YearStartUTC(now),
                           JSONList(std::vector<std::string>(own_set.begin(), own_set.end())), int64_t{limit}});
  auto rows = db.Query(
      "WITH m AS (SELECT MAX(e.sender_email) AS sender, "
      "COALESCE(NULLIF(MAX(COALESCE(e.thread_id, '')), ''), MAX(e.id)) AS thread, MAX(e.timestamp) AS ts, "
      "MAX(COALESCE(e.list_unsubscribe, '') <> '') AS bulk FROM " +
          source + " WHERE " + kGroupAccounts + " AND " + kLive + " AND COALESCE(e.sender_email, '') <> '' AND " +
          kNotJunkFolder + " GROUP BY " + kMsgKey +
          "), s AS (SELECT trim(lower(sender), ' ' || char(9) || char(10) || char(13)) AS addr, sender, thread, ts, "
          "bulk FROM m) "
          "SELECT addr, GROUP_CONCAT(DISTINCT sender), COUNT(*), COUNT(DISTINCT thread), COALESCE(MIN(ts), ''), "
          "COALESCE(MAX(ts), '') AS last, SUM(ts >= ?), SUM(bulk) FROM s WHERE addr <> '' AND instr(addr, '@') > 0 "
          "AND addr NOT IN (SELECT value FROM json_each(?)) GROUP BY addr ORDER BY last DESC, addr LIMIT ?",
      args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    SenderAggregate a;
    a.Email = rows->Text(0);
    // Stored forms are joined with commas by the query; an address form
    // holds no comma worth keeping.
    std::string joined = rows->Text(1);
    for (size_t start = 0; start <= joined.size();) {
      size_t end = joined.find(',', start);
      if (end == std::string::npos) end = joined.size();
      std::string v(TrimUnicodeSpace(std::string_view(joined).substr(start, end - start)));
      if (!v.empty()) a.Variants.push_back(std::move(v));
      start = end + 1;
    }
    a.Count = rows->Int64(2);
    a.Threads = rows->Int64(3);
    a.FirstAt = rows->Text(4);
    a.LastAt = rows->Text(5);
    a.ThisYear = rows->Int64(6);
    a.BulkCount = rows->Int64(7);
    out.push_back(std::move(a));
  }
  // Next() returning false can mean the end or a failure, so the error is checked before the rows
  // are handed out; otherwise a broken read would pass for a short but complete list. The other
  // readers here do the same.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Writes a hub result into the profile row: the enriched columns are
// replaced whatever wrote them before; a new row is named by its address.
constexpr const char* kHubColumnUpsert =
    "INSERT INTO sender_profiles (group_id, email, name, avatar, location, title, company, bio, social_links, "
    "recent_interactions, notifications, signature_block_text, phone, relationship_type, enrichment_json, "
    "enrichment_origin, enrichment_version, enriched_at) "
    "VALUES (?1, ?2, ?2, '', '', ?3, ?4, ?5, ?6, '[]', '[]', ?7, ?8, ?9, ?10, ?11, ?12, CURRENT_TIMESTAMP) "
    "ON CONFLICT(group_id, email) DO UPDATE SET title = excluded.title, company = excluded.company, "
    "bio = excluded.bio, social_links = excluded.social_links, signature_block_text = excluded.signature_block_text, "
    "phone = excluded.phone, relationship_type = excluded.relationship_type, "
    "enrichment_json = excluded.enrichment_json, enrichment_origin = excluded.enrichment_origin, "
    "enrichment_version = excluded.enrichment_version, enriched_at = CURRENT_TIMESTAMP";

// The order is bound to the numbered parameters ?1 to ?12 of the hub upsert: the tagline goes to
// ?5, the bio column, and the address at ?2 serves as both the key and the name of a new row.
// `Origin` matters later, because only the value 'hub' shields the row from local enrichment and
// lets it be cleared.
Args HubColumnArgs(int64_t group_id, const std::string& address, const HubEnrichmentColumns& c) {
  return {group_id,
          address,
          c.Title,
          c.Company,
          c.Tagline,
          SocialOrEmpty(c.SocialLinks),
          c.SignatureBlockText,
          c.Phone,
          c.RelationshipType,
          c.EnrichmentJSON,
          c.Origin,
          c.Version};
}

// A new row starts with an empty published hash, and an update leaves that hash alone. This is
// what makes a change pending: if "h1" was published and "h2" is written, the two differ until the
// publish is marked. A new row with an empty content hash is not pending, since both are empty.
constexpr const char* kStateUpsert =
    "INSERT INTO sender_enrichment_state (group_id, email, parser_version, fingerprint, content_hash, enriched_at, "
    "skipped, published_hash) VALUES (?, ?, ?, ?, ?, ?, ?, '') "
    "ON CONFLICT(group_id, email) DO UPDATE SET parser_version = excluded.parser_version, "
    "fingerprint = excluded.fingerprint, content_hash = excluded.content_hash, enriched_at = excluded.enriched_at, "
    "skipped = excluded.skipped";

}  // namespace

// Joins the message count and the newest time, for example "3|2024-03-01T00:00:00Z", so that a new
// message changes the text without any body being read.
std::string SenderAggregate::Fingerprint() const { return std::to_string(Count) + "|" + LastAt; }

// Normalises, drops blanks and removes duplicates; the set's sorted order makes the list built
// from it the same for any order of input.
std::set<std::string> lowerSet(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const std::string& t : texts) {
    std::string n = NormAddr(t);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

Result<std::vector<SenderAggregate>> ListSenderAggregates(Database& db, int64_t group_id,
                                                          const std::vector<std::string>& own, TimePoint now,
                                                          int limit) {
  return Aggregates(db, group_id, own, nullptr, now, limit);
}

Result<std::vector<SenderAggregate>> SenderAggregatesFor(Database& db, int64_t group_id,
                                                         const std::vector<std::string>& own,
                                                         const std::vector<std::string>& senders, TimePoint now) {
  return Aggregates(db, group_id, own, &senders, now, 0);
}

// Finds every other sender in a thread that also holds a live message from one of the own
// addresses. The order inside the thread plays no part: a sender counts whether the own message
// came before or after. Messages without a thread id are left out, as a blank id would otherwise
// tie unrelated mail together.
Result<std::set<std::string>> RepliedSenders(Database& db, int64_t group_id, const std::vector<std::string>& own) {
  std::set<std::string> out;
  std::vector<std::string> own_list = DistinctNorm(own);
  if (group_id <= 0 || own_list.empty()) return out;
  std::string own_json = JSONList(own_list);
  // The group id is bound twice because the outer messages and the threads are each limited to the
  // group's accounts, and the own list twice: once to find the threads, once to keep own addresses
  // out of the result.
  auto rows = db.Query(
      "SELECT DISTINCT lower(e.sender_email) FROM emails e WHERE " + std::string(kGroupAccounts) + " AND " + kLive +
          " AND e.thread_id IN (SELECT t.thread_id FROM emails t WHERE t.account_id IN (SELECT id FROM accounts "
          "WHERE group_id = ?) AND COALESCE(t.is_deleted, 0) = 0 AND COALESCE(t.thread_id, '') <> '' AND "
          "lower(t.sender_email) IN (SELECT value FROM json_each(?))) "
          "AND COALESCE(e.sender_email, '') <> '' AND lower(e.sender_email) NOT IN (SELECT value FROM json_each(?))",
      {group_id, group_id, own_json, own_json});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string s = rows->Text(0);
    if (!s.empty()) out.insert(std::move(s));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::map<std::string, std::vector<SenderRecentMessage>>> SenderRecentMessages(
    Database& db, int64_t group_id, const std::vector<std::string>& senders, int n) {
  std::map<std::string, std::vector<SenderRecentMessage>> out;
  // The spelling is kept as given, because the query compares the stored sender exactly after the
  // index has found it by its lower-cased form.
  std::vector<std::string> list = DistinctRaw(senders);
  if (group_id <= 0 || list.empty()) return out;
  // A value out of range falls back to 8 instead of being clamped, so 21 gives 8 messages and not
  // 20.
  if (n < 1 || n > 20) n = 8;
  // One window query bounds every sender's list instead of one query per
  // sender; each sender's messages are found by the case-folded address
  // index, and the exact comparison keeps only the spelling asked for.
  auto rows = db.Query(
      "SELECT w.sender, w.id, w.name, w.ts, w.subject, EXISTS (SELECT 1 FROM email_bodies b WHERE b.email_id = w.id "
      "AND (COALESCE(b.content, '') <> '' OR COALESCE(b.content_html, '') <> '')) FROM (SELECT lower(e.sender_email) "
      "AS sender, e.id AS id, COALESCE(e.sender_name, '') AS name, COALESCE(e.timestamp, '') AS ts, "
      "COALESCE(e.subject, '') AS subject, ROW_NUMBER() OVER (PARTITION BY lower(e.sender_email) "
      "ORDER BY e.timestamp DESC, e.id DESC) AS rn FROM json_each(?) s CROSS JOIN emails e "
      "ON lower(e.sender_email) = lower(s.value) AND +e.sender_email = s.value WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive + " AND " + kNotJunkFolder +
          ") w WHERE w.rn <= ? ORDER BY w.sender, w.rn",
      {JSONList(list), group_id, n});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    SenderRecentMessage m{rows->Text(1), rows->Text(0), rows->Text(2),
                          rows->Text(3), rows->Text(4), rows->Int64(5) != 0};
    // The key is read before push_back moves the message into the list, so using both in one
    // statement is fine. Rows arrive by rank, which leaves each list newest first.
    out[m.Sender].push_back(std::move(m));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// An id without a body row is simply absent from the map, which differs from a row whose two texts
// are empty.
Result<std::map<std::string, EmailBodyText>> BodiesByID(Database& db, const std::vector<std::string>& ids) {
  std::map<std::string, EmailBodyText> out;
  std::vector<std::string> list = DistinctRaw(ids);
  if (list.empty()) return out;
  auto rows = db.Query(
      "SELECT email_id, COALESCE(content, ''), COALESCE(content_html, '') FROM email_bodies "
      "WHERE email_id IN (SELECT value FROM json_each(?))",
      {JSONList(list)});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out[rows->Text(0)] = {rows->Text(1), rows->Text(2)};
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Reads the highest sequence over all groups, with 0 for an empty table. Used as a cursor in
// FeedChangesSince it yields only changes made after this read.
Result<int64_t> MaxFeedSeq(Database& db) {
  Row r = db.QueryRow("SELECT COALESCE(MAX(feed_seq), 0) FROM emails");
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

// Returns changes in rising sequence above the cursor, so after a result cut by the limit the last
// row's sequence is where the next read continues. Deleted and junk messages are not filtered out.
Result<std::vector<FeedChange>> FeedChangesSince(Database& db, int64_t group_id, int64_t cursor, int limit) {
  std::vector<FeedChange> out;
  if (group_id <= 0) return out;
  if (limit <= 0) limit = 5000;
  auto rows =
      db.Query("SELECT COALESCE(e.sender_email, ''), COALESCE(e.to_addrs, ''), e.feed_seq FROM emails e WHERE " +
                   std::string(kGroupAccounts) + " AND e.feed_seq > ? ORDER BY e.feed_seq LIMIT ?",
               {group_id, cursor, limit});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Int64(2)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::map<std::string, SenderEnrichState>> SenderEnrichStates(Database& db, int64_t group_id) {
  std::map<std::string, SenderEnrichState> out;
  auto rows = db.Query(
      "SELECT email, parser_version, fingerprint, content_hash, published_hash, enriched_at, skipped "
      "FROM sender_enrichment_state WHERE group_id = ?",
      {group_id});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    SenderEnrichState s{rows->Text(0), rows->Int64(1), rows->Text(2),      rows->Text(3),
                        rows->Text(4), rows->Text(5),  rows->Int64(6) != 0};
    out[s.Email] = std::move(s);
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Error WriteSenderEnrichmentBatch(const Context& ctx, Database& db, int64_t group_id,
                                 const std::vector<SenderEnrichmentWrite>& writes) {
  if (group_id <= 0 || writes.empty()) return {};
  // A profile's hub columns and its state change together: readers never
  // see a published-looking state without the columns it describes.
  return db.WriteTx(ctx, WritePriority::kBulk, [&](Tx& tx) -> Error {
    // Blank addresses are skipped without failing the batch, while a statement error ends it at
    // once. A write without columns updates only the state and leaves the profile as it is.
    for (const SenderEnrichmentWrite& w : writes) {
      std::string a = NormAddr(w.Email);
      if (a.empty()) continue;
      if (w.Columns) {
        auto stmt = tx.Cached(kHubColumnUpsert);
        if (!stmt) return stmt.error();
        if (auto r = stmt->Exec(HubColumnArgs(group_id, a, *w.Columns)); !r) return r.error();
      }
      auto stmt = tx.Cached(kStateUpsert);
      if (!stmt) return stmt.error();
      const SenderEnrichState& s = w.State;
      if (auto r = stmt->Exec({group_id, a, s.ParserVersion, s.Fingerprint, s.ContentHash, s.EnrichedAt, s.Skipped});
          !r)
        return r.error();
    }
    return {};
  });
}

// Stores a hub result in the profile alone. The state row is not touched, so this call does not
// put the sender on the pending list.
Error UpdateSenderHubEnrichment(Database& db, int64_t group_id, const std::string& address,
                                const HubEnrichmentColumns& columns) {
  std::string a = NormAddr(address);
  if (a.empty() || group_id <= 0) return {};
  return ExecError(db.Exec(kHubColumnUpsert, HubColumnArgs(group_id, a, columns)));
}

Error ClearSenderHubEnrichment(Database& db, int64_t group_id, const std::string& address) {
  std::string a = NormAddr(address);
  if (a.empty() || group_id <= 0) return {};
  // Name, curation and avatar columns are the user's or this device's own
  // and stay; a locally enriched row is not the hub's to clear.
  return ExecError(
      db.Exec("UPDATE sender_profiles SET title = '', company = '', bio = '', signature_block_text = '', phone = '', "
              "relationship_type = '', enrichment_json = '', enrichment_origin = '', social_links = '{}', "
              "enrichment_version = 0, enriched_at = NULL WHERE group_id = ? AND email = ? AND "
              "enrichment_origin = 'hub'",
              {group_id, a}));
}

// Lists states whose content hash is not the published one, latest enrichment first. An empty
// content hash that was published before, such as "" against "h1", is reported as a deletion and
// carries no payload. The left join keeps a state that has no profile row, with an empty payload.
Result<std::vector<PendingSenderPublish>> ListPendingSenderPublishes(Database& db, int64_t group_id, int limit) {
  std::vector<PendingSenderPublish> out;
  if (limit <= 0) limit = 200;
  auto rows = db.Query(
      "SELECT s.email, s.content_hash, COALESCE(p.enrichment_json, '') FROM sender_enrichment_state s "
      "LEFT JOIN sender_profiles p ON p.group_id = s.group_id AND p.email = s.email "
      "WHERE s.group_id = ? AND s.content_hash <> s.published_hash ORDER BY s.enriched_at DESC LIMIT ?",
      {group_id, limit});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    PendingSenderPublish p;
    p.Email = rows->Text(0);
    p.ContentHash = rows->Text(1);
    p.Deleted = p.ContentHash.empty();
    if (!p.Deleted) p.Payload = rows->Text(2);
    out.push_back(std::move(p));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Takes the hash that was actually sent instead of copying the row's current one. If the content
// moved from "h1" to "h2" during the publish, marking "h1" leaves the row pending, so the newer
// content still goes out. An address without a state row changes nothing and gives no error.
Error MarkSenderPublished(Database& db, int64_t group_id, const std::string& address, const std::string& content_hash) {
  return ExecError(db.Exec("UPDATE sender_enrichment_state SET published_hash = ? WHERE group_id = ? AND email = ?",
                           {content_hash, group_id, NormAddr(address)}));
}

// Stores what this device worked out itself. A row whose origin is not 'hub', including one
// cleared to '', takes the new values and becomes 'local'; a hub row keeps its origin, enriched
// columns and enrichment time.
Error UpdateSenderEnrichment(Database& db, int64_t group_id, const std::string& address, const SenderEnrichment& e) {
  std::string a = NormAddr(address);
  if (a.empty() || group_id <= 0) return {};
  // On a hub row every enriched column keeps its value (the CASE picks the
  // stored one); the avatar facts are this device's and always follow.
  return ExecError(db.Exec(
      "INSERT INTO sender_profiles (group_id, email, name, avatar, location, title, company, bio, social_links, "
      "recent_interactions, notifications, signature_block_text, phone, avatar_source, avatar_cache_path, "
      "enriched_at, enrichment_origin) VALUES (?1, ?2, ?2, '', '', ?3, ?4, ?5, ?6, '[]', '[]', ?7, ?8, ?9, ?10, "
      "CURRENT_TIMESTAMP, 'local') ON CONFLICT(group_id, email) DO UPDATE SET "
      "title = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN sender_profiles.title ELSE excluded.title END, "
      "company = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN sender_profiles.company "
      "ELSE excluded.company END, "
      "bio = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN sender_profiles.bio ELSE excluded.bio END, "
      "social_links = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN sender_profiles.social_links "
      "ELSE excluded.social_links END, "
      "signature_block_text = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN "
      "sender_profiles.signature_block_text ELSE excluded.signature_block_text END, "
      "phone = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN sender_profiles.phone ELSE excluded.phone END, "
      "enriched_at = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN sender_profiles.enriched_at "
      "ELSE CURRENT_TIMESTAMP END, "
      "enrichment_origin = CASE WHEN sender_profiles.enrichment_origin = 'hub' THEN 'hub' ELSE 'local' END, "
      "avatar_source = excluded.avatar_source, avatar_cache_path = excluded.avatar_cache_path",
      {group_id, a, e.Title, e.Company, e.Tagline, SocialOrEmpty(e.SocialLinks), e.SignatureBlockText, e.Phone,
       e.AvatarSource, e.AvatarCachePath}));
}

// Records an avatar check and stamps its time whatever source is passed, even an empty one. An
// existing row keeps its enriched columns and origin whoever wrote them; a new row is named by its
// address, with blank profile texts and empty JSON values.
Error UpdateSenderAvatar(Database& db, int64_t group_id, const std::string& address, const std::string& source,
                         const std::string& cache_path) {
  std::string a = NormAddr(address);
  if (a.empty() || group_id <= 0) return {};
  return ExecError(db.Exec(
      "INSERT INTO sender_profiles (group_id, email, name, avatar, title, company, location, bio, social_links, "
      "recent_interactions, notifications, avatar_source, avatar_cache_path, avatar_checked_at) "
      "VALUES (?1, ?2, ?2, '', '', '', '', '', '{}', '[]', '[]', ?3, ?4, CURRENT_TIMESTAMP) "
      "ON CONFLICT(group_id, email) DO UPDATE SET avatar_source = excluded.avatar_source, "
      "avatar_cache_path = excluded.avatar_cache_path, avatar_checked_at = CURRENT_TIMESTAMP",
      {group_id, a, source, cache_path}));
}

}  // namespace kestiva::db
