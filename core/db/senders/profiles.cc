/*
 * Keeps one contact row per group and address in sender_profiles, and answers people searches from
 * that table and from the mail itself. Names come in singly or through a backfill over a group's
 * mail; both share one conflict rule, which replaces a stored name only while it is empty or
 * equals the address. Curation writes its own columns under the same key. Most lookups normalise
 * the address first, but CreateSenderProfile and GetSenderProfile use it exactly as given. The
 * queries towards the end work on the message rows, so they also find people who have no profile.
 */
#include "core/db/senders/profiles.h"

#include <unordered_map>

#include "core/base/json_text.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/internal.h"
#include "core/db/sqlite/scan_util.h"
#include "core/db/sqlite/store_util.h"
#include "core/mailheader/address.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// An address the contact index accepts: one "@", not at either end, and
// none of the characters that mark a display-name form or a list.
bool IndexableAddress(const std::string& a) {
  if (a.empty() || a.find_first_of("<>\", ") != std::string::npos) return false;
  size_t at = a.find('@');
  if (at == std::string::npos || a.find('@', at + 1) != std::string::npos) return false;
  return at != 0 && at != a.size() - 1;
}

// Goes straight after a VALUES list that sets group_id, email and name. A row named "Ann" keeps
// that name when "Ann B" is offered, while a row whose name is still its address takes it;
// UpsertSenderCuration creates such rows. When the WHERE does not hold, the conflict changes
// nothing and is not an error.
constexpr const char* kNameUpsertTail =
    " ON CONFLICT(group_id, email) DO UPDATE SET name = excluded.name "
    "WHERE sender_profiles.name = '' OR sender_profiles.name = sender_profiles.email";

constexpr const char* kMachineAddressFilter =
    "s.addr NOT LIKE '%noreply%' AND s.addr NOT LIKE '%no-reply%' AND s.addr NOT LIKE '%donotreply%' "
    "AND s.addr NOT LIKE '%do-not-reply%' AND s.addr NOT LIKE '%notification%' "
    "AND s.addr NOT LIKE '%mailer-daemon%' AND s.addr NOT LIKE '%bounce%'";

}  // namespace

Error UpsertSenderProfileName(Database& db, int64_t group_id, const std::string& address, const std::string& name) {
  std::string a = NormAddr(address);
  std::string n(TrimUnicodeSpace(name));
  // A name that only repeats the address says nothing about the person, so it is skipped like a
  // blank one. These cases are a success without a write, and callers cannot tell them from a
  // stored name.
  if (a.empty() || n.empty() || group_id == 0 || EqualFoldASCII(n, a)) return {};
  return ExecError(db.Exec(std::string("INSERT INTO sender_profiles (group_id, email, name, avatar, title, company, "
                                       "location, bio, social_links, recent_interactions, notifications) "
                                       "VALUES (?, ?, ?, '', '', '', '', '', '{}', '[]', '[]')") +
                               kNameUpsertTail,
                           {group_id, a, n}));
}

namespace {

// A missing value is written as JSON null, so the key is still there and differs from an empty
// text.
JsonScalar OptTextValue(const std::optional<std::string>& v) { return v ? JsonScalar::Text(*v) : JsonScalar::Null(); }

// The stored JSON texts of a profile, keys in the order the readers and the
// frontend use.
std::string SocialLinksText(const SocialLinks& l) {
  JsonFlatObject o;
  o.Add("linkedin", OptTextValue(l.LinkedIn));
  o.Add("twitter", OptTextValue(l.Twitter));
  o.Add("website", OptTextValue(l.Website));
  o.Add("github", OptTextValue(l.GitHub));
  // DumpJSONObjects writes a list, here "[{...}]"; cutting the first and last character leaves the
  // bare object that the column holds.
  std::string list = DumpJSONObjects({o});
  return list.substr(1, list.size() - 2);
}

std::string InteractionsText(const std::vector<RecentInteraction>& list) {
  std::vector<JsonFlatObject> out;
  for (const RecentInteraction& r : list) {
    // The reference is good only until the next emplace_back, which may move the elements, so each
    // object is filled completely within its own round.
    JsonFlatObject& o = out.emplace_back();
    o.Add("interaction_type", JsonScalar::Text(r.Type));
    o.Add("description", JsonScalar::Text(r.Description));
    o.Add("timestamp", JsonScalar::Text(r.Timestamp));
  }
  return DumpJSONObjects(out);
}

std::string NotificationsText(const std::vector<Notification>& list) {
  std::vector<JsonFlatObject> out;
  for (const Notification& n : list) {
    JsonFlatObject& o = out.emplace_back();
    o.Add("id", JsonScalar::Text(n.ID));
    o.Add("notification_type", JsonScalar::Text(n.Type));
    o.Add("title", JsonScalar::Text(n.Title));
    o.Add("message", JsonScalar::Text(n.Message));
    o.Add("action", OptTextValue(n.Action));
    o.Add("visible", JsonScalar::Bool(n.Visible));
  }
  return DumpJSONObjects(out);
}

}  // namespace

// A plain insert with no conflict rule, unlike the upserts in this area. The address is stored as
// given, so it must come in trimmed and lower-cased for the lookups that normalise theirs, such as
// GetSenderProfileRow, to find the row.
Error CreateSenderProfile(Database& db, int64_t group_id, const SenderProfile& p) {
  // Without a time, NULL is bound and the COALESCE in the statement puts in the database's current
  // time.
  Value last_updated = p.LastUpdated ? Value(*p.LastUpdated) : Value(nullptr);
  return ExecError(db.Exec(
      "INSERT INTO sender_profiles (group_id, email, name, avatar, title, company, location, bio, social_links, "
      "recent_interactions, notifications, last_updated) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, CURRENT_TIMESTAMP))",
      {group_id, p.Email, p.Name, p.Avatar, p.Title, p.Company, p.Location, p.Bio, SocialLinksText(p.SocialLinks),
       InteractionsText(p.RecentInteractions), NotificationsText(p.Notifications), last_updated}));
}

Result<SenderProfile> GetSenderProfile(Database& db, int64_t group_id, const std::string& address) {
  Row r = db.QueryRow(
      "SELECT email, name, avatar, title, company, location, bio, social_links, recent_interactions, notifications, "
      "last_updated FROM sender_profiles WHERE group_id = ? AND email = ?",
      {group_id, address});
  // A missing profile comes back as an error here, while GetSenderProfileRow answers it with an
  // empty optional.
  if (!r.ok()) return Fail(r.Err());
  SenderProfileDB p;
  p.Email = r.Text(0);
  p.Name = r.Text(1);
  p.Avatar = scan::OptText(r, 2);
  p.Title = scan::OptText(r, 3);
  p.Company = scan::OptText(r, 4);
  p.Location = scan::OptText(r, 5);
  p.Bio = scan::OptText(r, 6);
  p.SocialLinks = scan::OptText(r, 7);
  p.RecentInteractions = scan::OptText(r, 8);
  p.Notifications = scan::OptText(r, 9);
  p.LastUpdated = scan::OptTime(r, 10);
  return ToSenderProfile(p);
}

// Works in two steps: it first gathers one name per address in memory from the whole scan, then
// upserts the lot. An address seen in thousands of messages is therefore written once.
Result<int64_t> BackfillContactIndex(Database& db, int64_t group_id) {
  if (group_id <= 0) return Fail(Error::New("backfill contacts: groupID required"));
  std::unordered_map<std::string, std::string> names;
  names.reserve(256);
  auto offer = [&](std::string_view address, std::string_view name) {
    std::string a = NormAddr(address);
    if (!IndexableAddress(a)) return;
    std::string n(TrimUnicodeSpace(name));
    // An address with no usable name is still indexed, with an empty name, so that it can be found
    // by its address.
    if (EqualFoldASCII(n, a) || IsJunkPersonName(n)) n.clear();
    // A later real name replaces an earlier one, but an empty name never displaces a real one.
    // Offers of "", "Ann", "" and "Ann B" for one address leave "Ann B".
    auto it = names.find(a);
    if (it == names.end())
      names.emplace(a, std::move(n));
    else if (it->second.empty() || !n.empty())
      it->second = std::move(n);
  };
  // Senders, then each text element of a To list that reads as a JSON list
  // of strings; a list that does not read contributes nothing.
  auto rows = db.Query(
      "SELECT e.sender_email, e.sender_name, NULL FROM emails e WHERE " + std::string(kGroupAccounts) + " AND " +
          kLive +
          " UNION ALL SELECT NULL, NULL, j.value FROM emails e, json_each(CASE WHEN json_valid(e.to_addrs) AND "
          "json_type(e.to_addrs) = 'array' AND NOT EXISTS (SELECT 1 FROM json_each(e.to_addrs) x WHERE x.type <> "
          "'text') THEN e.to_addrs ELSE '[]' END) j WHERE " +
          kGroupAccounts + " AND " + kLive + " AND e.to_addrs IS NOT NULL AND e.to_addrs <> ''",
      {group_id, group_id});
  if (!rows) return Fail(Wrap("backfill contacts: scan emails", rows.error()));
  while (rows->Next()) {
    // The first column tells the two halves of the UNION apart, as the recipient half selects NULL
    // there. A sender row whose address is NULL also gets past this test, but it has no element to
    // parse.
    if (!rows->IsNull(0)) {
      offer(rows->Text(0), rows->Text(1));
      continue;
    }
    std::string element = rows->Text(2);
    if (element.empty()) continue;
    if (auto mb = mailheader::ParseMailbox(element)) offer(mb->address, mb->name);
  }
  if (Error err = rows->Err()) return Fail(Wrap("backfill contacts: iter", err));
  // Ends the read before the write transaction starts, so the long scan is not still open while
  // the upserts run.
  rows->Close();
  if (names.empty()) return int64_t{0};
  // All upserts share one transaction at bulk priority and one prepared statement. The first
  // failure ends the loop and is the error the caller gets.
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    auto stmt = tx.Cached(std::string("INSERT INTO sender_profiles (group_id, email, name, avatar, title, company, "
                                      "location, bio, social_links, recent_interactions, notifications) "
                                      "VALUES (?, ?, ?, '', '', '', '', '', '', '', '')") +
                          kNameUpsertTail);
    if (!stmt) return Wrap("backfill contacts: prepare upsert", stmt.error());
    for (const auto& [a, n] : names) {
      if (auto r = stmt->Exec({group_id, a, n}); !r) return Wrap("backfill contacts: upsert " + a, r.error());
    }
    return {};
  });
  if (err) return Fail(err);
  // This is the number of distinct addresses gathered, not of rows changed: an address whose
  // stored name was kept counts too.
  return static_cast<int64_t>(names.size());
}

Result<std::vector<ContactSuggestion>> SearchSenderProfiles(Database& db, int64_t group_id, const std::string& text,
                                                            int limit) {
  std::vector<ContactSuggestion> out;
  std::string t(TrimUnicodeSpace(text));
  if (t.empty() || group_id <= 0) return out;
  // An out-of-range limit becomes the default and is not clamped: 60 gives 10, not 50.
  if (limit < 1 || limit > 50) limit = 10;
  // Typed text is taken literally: its "%" and "_" are escaped.
  std::string esc = EscapeLikeText(t);
  auto rows = db.Query(
      "SELECT email, name FROM sender_profiles WHERE group_id = ?3 AND (name LIKE ?1 ESCAPE '\\' OR email LIKE ?1 "
      "ESCAPE '\\') ORDER BY CASE WHEN name LIKE ?2 ESCAPE '\\' THEN 0 WHEN email LIKE ?2 ESCAPE '\\' THEN 1 ELSE 2 "
      "END, name = '', name COLLATE NOCASE LIMIT ?4",
      {"%" + esc + "%", esc + "%", group_id, limit});
  if (!rows) return Fail(Wrap("search sender profiles", rows.error()));
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  if (Error err = rows->Err()) return Fail(Wrap("search sender profiles", err));
  return out;
}

Result<std::optional<SenderProfileRow>> GetSenderProfileRow(Database& db, int64_t group_id,
                                                            const std::string& address) {
  Row r = db.pointQueryRow(
      "SELECT group_id, email, COALESCE(name, ''), COALESCE(title, ''), COALESCE(company, ''), "
      "COALESCE(location, ''), COALESCE(bio, ''), COALESCE(social_links, '{}'), COALESCE(phone, ''), "
      "COALESCE(signature_block_text, ''), COALESCE(relationship_type, ''), COALESCE(avatar_source, ''), "
      "COALESCE(avatar_cache_path, ''), enriched_at, COALESCE(user_overrides, '{}'), COALESCE(tags, '[]'), "
      "COALESCE(user_notes, ''), COALESCE(ai_instruction, ''), curation_updated_at, last_updated, "
      "COALESCE(enrichment_json, ''), COALESCE(enrichment_origin, ''), COALESCE(enrichment_version, 0), "
      "avatar_checked_at FROM sender_profiles WHERE group_id = ? AND email = ?",
      {group_id, NormAddr(address)});
  // Has to come before the general check, which would report a missing row as a failure.
  if (Is(r.Err(), kErrNoRows)) return std::optional<SenderProfileRow>{};
  if (!r.ok()) return Fail(r.Err());
  SenderProfileRow p;
  p.GroupID = r.Int64(0);
  p.Email = r.Text(1);
  p.Name = r.Text(2);
  p.Title = r.Text(3);
  p.Company = r.Text(4);
  p.Location = r.Text(5);
  p.Bio = r.Text(6);
  p.SocialLinks = r.Text(7);
  p.Phone = r.Text(8);
  p.SignatureBlockText = r.Text(9);
  p.RelationshipType = r.Text(10);
  p.AvatarSource = r.Text(11);
  p.AvatarCachePath = r.Text(12);
  p.EnrichedAt = scan::OptTime(r, 13);
  p.UserOverrides = r.Text(14);
  p.Tags = r.Text(15);
  p.UserNotes = r.Text(16);
  p.AIInstruction = r.Text(17);
  p.CurationUpdatedAt = scan::OptTime(r, 18);
  p.LastUpdated = scan::OptTime(r, 19);
  p.EnrichmentJSON = r.Text(20);
  p.EnrichmentOrigin = r.Text(21);
  p.EnrichmentVersion = r.Int64(22);
  p.AvatarCheckedAt = scan::OptTime(r, 23);
  return std::optional<SenderProfileRow>{std::move(p)};
}

// Replaces all four curation fields at once, so a caller that changes one must pass the other
// three as they are; an empty note clears the stored one. A new row gets the address as its name,
// which a later name upsert may still replace.
Error UpsertSenderCuration(Database& db, int64_t group_id, const std::string& address,
                           const std::string& overrides_json, const std::string& tags_json, const std::string& notes,
                           const std::string& instruction) {
  std::string a = NormAddr(address);
  if (a.empty() || group_id == 0) return {};
  // Blank JSON is stored as "{}" or "[]", the forms that ListCuratedSenderProfiles takes as
  // nothing curated. Other text is stored unchecked.
  std::string overrides = TrimUnicodeSpace(overrides_json).empty() ? "{}" : overrides_json;
  std::string tags = TrimUnicodeSpace(tags_json).empty() ? "[]" : tags_json;
  return ExecError(db.Exec(
      "INSERT INTO sender_profiles (group_id, email, name, avatar, title, company, location, bio, social_links, "
      "recent_interactions, notifications, user_overrides, tags, user_notes, ai_instruction, curation_updated_at) "
      "VALUES (?1, ?2, ?2, '', '', '', '', '', '{}', '[]', '[]', ?3, ?4, ?5, ?6, CURRENT_TIMESTAMP) "
      "ON CONFLICT(group_id, email) DO UPDATE SET user_overrides = excluded.user_overrides, tags = excluded.tags, "
      "user_notes = excluded.user_notes, ai_instruction = excluded.ai_instruction, "
      "curation_updated_at = CURRENT_TIMESTAMP",
      {group_id, a, overrides, tags, notes, instruction}));
}

Result<std::map<std::string, std::string>> GetSenderNameOverrides(Database& db, int64_t group_id) {
  std::map<std::string, std::string> out;
  // The LIKE is a cheap text screen for rows that mention a name key. The JSON tests then ask for
  // an object whose name is text, so {"name": 5} is passed over, and a name of spaces is trimmed
  // to nothing and dropped by the check in the loop.
  auto rows = db.Query(
      "SELECT lower(email), trim(json_extract(user_overrides, '$.name')) FROM sender_profiles "
      "WHERE group_id = ? AND user_overrides LIKE '%\"name\"%' AND json_valid(user_overrides) "
      "AND json_type(user_overrides) = 'object' AND json_type(user_overrides, '$.name') = 'text'",
      {group_id});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string n = rows->Text(1);
    if (!n.empty()) out[rows->Text(0)] = n;
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<SenderCurationRow>> ListCuratedSenderProfiles(Database& db, int64_t group_id) {
  // A column that is NULL compares as neither equal nor different, so it does not make a row count
  // as curated. One filled field out of the four is enough, and the COALESCE calls give the others
  // their empty forms.
  auto rows = db.Query(
      "SELECT email, COALESCE(user_overrides, '{}'), COALESCE(tags, '[]'), COALESCE(user_notes, ''), "
      "COALESCE(ai_instruction, '') FROM sender_profiles WHERE group_id = ? AND "
      "((user_overrides <> '' AND user_overrides <> '{}') OR (tags <> '' AND tags <> '[]') OR user_notes <> '' OR "
      "ai_instruction <> '')",
      {group_id});
  if (!rows) return Fail(rows.error());
  std::vector<SenderCurationRow> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<std::string>> GroupAccountEmails(Database& db, int64_t group_id) {
  return ReadTextColumn(
      db.pointQuery("SELECT DISTINCT addr FROM ("
                    "SELECT lower(a.email) AS addr FROM accounts a WHERE a.group_id = ?1 "
                    "UNION ALL SELECT CASE WHEN substr(al.address, 1, 1) = '@' THEN "
                    "lower(substr(a.email, 1, instr(a.email, '@') - 1)) || al.address ELSE al.address END "
                    "FROM account_aliases al JOIN accounts a ON a.id = al.account_id WHERE a.group_id = ?1 "
                    "UNION ALL SELECT d.address FROM account_detected_aliases d JOIN accounts a ON a.id = d.account_id "
                    "WHERE a.group_id = ?1) WHERE addr IS NOT NULL AND addr <> ''",
                    {group_id}));
}

// Decisions are kept per account, so one account's vip decision makes the sender a VIP for the
// whole group. The stored address may have capitals and is lower-cased in the comparison.
Result<bool> IsSenderVIPInGroup(Database& db, int64_t group_id, const std::string& address) {
  Row r = db.pointQueryRow(
      "SELECT 1 FROM sender_preferences sp JOIN accounts a ON a.id = sp.account_id WHERE a.group_id = ? "
      "AND sp.decision = 'vip' AND lower(sp.sender_email) = ? LIMIT 1",
      {group_id, NormAddr(address)});
  if (Is(r.Err(), kErrNoRows)) return false;
  if (!r.ok()) return Fail(r.Err());
  return true;
}

// Removes the pending-decision rows of all the sender's messages in this account. It does not
// touch the decision itself in sender_preferences.
Error ClearSenderDecision(Database& db, int64_t account_id, const std::string& address) {
  std::string a = NormAddr(address);
  if (account_id == 0 || a.empty()) return {};
  return ExecError(
      db.Exec("DELETE FROM email_needs_sender_decision WHERE email_id IN (SELECT id FROM emails WHERE account_id = ? "
              "AND lower(sender_email) = ?)",
              {account_id, a}));
}

// Gives one row per stored message that is not deleted, so copies in several folders appear
// several times. The recipient lists are passed on as stored text, and parsing them is left to the
// caller.
Result<std::vector<ContactMailRow>> GroupContactMailRows(Database& db, int64_t group_id) {
  // CROSS JOIN keeps the few account rows driving the loop over the
  // message index.
  auto rows = db.Query(
      "SELECT COALESCE(e.sender_email, ''), COALESCE(e.sender_name, ''), COALESCE(e.to_addrs, ''), "
      "COALESCE(e.cc_addrs, ''), COALESCE(e.timestamp, '') FROM accounts a CROSS JOIN emails e "
      "ON e.account_id = a.id WHERE a.group_id = ? AND COALESCE(e.is_deleted, 0) = 0",
      {group_id});
  if (!rows) return Fail(Wrap("group contact rows", rows.error()));
  std::vector<ContactMailRow> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3), rows->Text(4)});
  if (Error err = rows->Err()) return Fail(Wrap("group contact rows", err));
  return out;
}

Result<std::vector<Correspondent>> FindCorrespondents(Database& db, int64_t group_id, const std::string& text,
                                                      int limit) {
  std::vector<Correspondent> out;
  std::string t = NormAddr(text);
  if (t.empty()) return out;
  // Only zero and negative limits are replaced; there is no upper bound here.
  if (limit <= 0) limit = 8;
  std::string pattern = "%" + EscapeLikeText(t) + "%";
  // The inner query finds the matching addresses, newest first, and applies the limit. The join
  // then takes each address's newest message for the name and spelling shown, so a match on an
  // older name can return a row with a different current name. The ordering is repeated outside
  // because the joins do not promise to keep it.
  auto rows = db.Query(
      "SELECT COALESCE(e.sender_name, ''), e.sender_email, COALESCE(p.title, ''), COALESCE(p.company, '') FROM "
      "(SELECT lower(e.sender_email) AS addr, MAX(e.timestamp) AS newest FROM emails e WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND (lower(e.sender_email) LIKE ? ESCAPE '\\' OR lower(e.sender_name) LIKE ? ESCAPE '\\') "
          "GROUP BY addr ORDER BY newest DESC LIMIT ?) g "
          "JOIN emails e ON e.id = (SELECT x.id FROM emails x WHERE x.account_id IN (SELECT id FROM accounts "
          "WHERE group_id = ?) AND COALESCE(x.is_deleted, 0) = 0 AND lower(x.sender_email) = g.addr "
          "ORDER BY x.timestamp DESC LIMIT 1) "
          "LEFT JOIN sender_profiles p ON p.group_id = ? AND lower(p.email) = g.addr ORDER BY g.newest DESC",
      {group_id, pattern, pattern, limit, group_id, group_id});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3)});
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<FrequentContact>> TopCorrespondents(Database& db, const std::vector<int64_t>& account_ids, int days,
                                                       int limit) {
  std::vector<FrequentContact> out;
  if (account_ids.empty()) return out;
  if (limit <= 0) limit = 12;
  // Stored times are UTC text, so the cut-off must be too: a local-time
  // text compares wrongly by the zone's offset.
  std::string cutoff = UTCText(db.clock().Now() - std::chrono::hours(24) * days);
  // The account ids go in as one JSON text that json_each unpacks, so the statement stays the same
  // for any number of accounts.
  std::string ids = JSONList(account_ids);
  auto rows = db.Query(
      "WITH s AS ("
      "SELECT lower(trim(e.sender_email)) AS addr, COALESCE(e.sender_name, '') AS name, 1 AS w FROM emails e "
      "LEFT JOIN folders f ON f.id = e.folder_id WHERE e.account_id IN (SELECT value FROM json_each(?1)) "
      "AND e.is_deleted = 0 AND e.timestamp >= ?2 AND COALESCE(f.folder_type, '') NOT IN "
      "('sent', 'drafts', 'trash', 'spam', 'junk') AND COALESCE(e.list_unsubscribe, '') = '' "
      "AND COALESCE(e.split_inbox_id, '') NOT IN ('feed', 'paper_trail') "
      // A recipient of the user's own mail is stored as written, often
      // "Name <address>": the address inside the brackets counts, and the
      // name before them is the person's name.
      "UNION ALL SELECT lower(trim(CASE WHEN instr(j.value, '<') > 0 AND instr(j.value, '>') > instr(j.value, '<') "
      "THEN substr(j.value, instr(j.value, '<') + 1, instr(j.value, '>') - instr(j.value, '<') - 1) ELSE j.value END)), "
      "CASE WHEN instr(j.value, '<') > 1 THEN trim(substr(j.value, 1, instr(j.value, '<') - 1), ' \"') ELSE '' END, 3 "
      "FROM emails e JOIN folders f ON f.id = e.folder_id, "
      "json_each(CASE WHEN json_valid(e.to_addrs) AND json_type(e.to_addrs) = 'array' THEN e.to_addrs ELSE '[]' "
      "END) j WHERE e.account_id IN (SELECT value FROM json_each(?1)) AND e.is_deleted = 0 AND e.timestamp >= ?2 "
      "AND f.folder_type = 'sent' AND j.type = 'text') "
      "SELECT s.addr, MAX(s.name), SUM(s.w) AS n FROM s WHERE instr(s.addr, '@') > 1 AND "
      "instr(s.addr, '@') < length(s.addr) AND s.addr NOT IN (SELECT lower(email) FROM accounts) AND " +
          std::string(kMachineAddressFilter) + " GROUP BY s.addr ORDER BY n DESC, s.addr LIMIT ?3",
      {ids, cutoff, limit});
  if (!rows) return Fail(Wrap("top correspondents", rows.error()));
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Int64(2)});
  if (Error err = rows->Err()) return Fail(Wrap("top correspondents: scan", err));
  return out;
}

}  // namespace kestiva::db
