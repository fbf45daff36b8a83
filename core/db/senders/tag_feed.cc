/*
 * Pages out the tag feed of one account and applies received pages to local messages.
 * ClassificationFeedAfter builds the records, and ApplyRemoteClassifications either hands each one
 * to putFamilyTx for the local copies of its message or stores its tags as JSON text in
 * classification_pending. ResolvePendingClassifications reads that text back and sends it through
 * ApplyRemoteClassifications again, which also deletes the parked rows. EncodeTagsJSON and
 * DecodeTagsJSON must therefore agree on the key names.
 */
#include "core/db/senders/tag_feed.h"

#include <array>
#include <charconv>
#include <chrono>
#include <map>

#include "core/base/log.h"
#include "core/db/senders/internal.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// 24 * 60 hours are 1440 hours, or 60 days.
constexpr auto kParkedLifetime = std::chrono::hours(24 * 60);

// Without a precision, to_chars writes the shortest text that parses back to the same double,
// whatever the locale: 0.5 becomes "0.5". That text is far shorter than the buffer, so the result
// code is not looked at.
std::string ShortestDouble(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Runs on the caller's transaction, so the ids found are those the following writes act on. A
// message filed in two folders gives two ids.
Result<std::vector<std::string>> localIDsForMessageTx(Tx& tx, int64_t account_id, const std::string& message_id) {
  return ReadTextColumn(
      tx.Query("SELECT id FROM emails WHERE account_id = ? AND message_id = ?", {account_id, message_id}));
}

// Decodes a parked payload through SQLite's JSON reader, on the caller's
// connection; an undecodable payload gives no tags.
Result<std::vector<Classification>> DecodeTagsJSON(Conn& conn, const std::string& payload) {
  std::vector<Classification> out;
  // The CASE swaps text that is not a JSON array for '[]', so a bad payload yields no rows instead
  // of a failed query. Elements that are not objects are dropped one by one. ?1 stands in three
  // places but is bound once.
  auto rows = conn.Query(
      "SELECT json_extract(value, '$.family'), json_extract(value, '$.tag'), json_extract(value, '$.confidence'), "
      "json_extract(value, '$.version'), json_extract(value, '$.source'), json_extract(value, '$.model'), "
      "json_extract(value, '$.promptVersion'), json_extract(value, '$.classifiedAt') "
      "FROM json_each(CASE WHEN json_valid(?1) AND json_type(?1) = 'array' THEN ?1 ELSE '[]' END) "
      "WHERE json_type(value) = 'object'",
      {payload});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    Classification c;
    c.Family = rows->Text(0);
    c.Tag = rows->Text(1);
    c.Confidence = rows->Double(2);
    c.Version = rows->Int64(3);
    c.Source = rows->Text(4);
    c.Model = rows->Text(5);
    c.PromptVersion = rows->Int64(6);
    c.ClassifiedAt = rows->Text(7);
    out.push_back(std::move(c));
  }
  // Next also ends on an error. Without this check a list cut short would pass for the whole set.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace

// Tag and confidence are written for each element, the other fields only when set: tag "tab:vip"
// with confidence 0.5 and version 2 gives [{"tag":"tab:vip","confidence":0.5,"version":2}]. No
// tags give "[]", which is how a cleared family is parked.
std::string EncodeTagsJSON(const std::vector<Classification>& tags) {
  std::string out = "[";
  for (const Classification& c : tags) {
    // A length above 1 means an object already follows the opening bracket.
    if (out.size() > 1) out += ",";
    out += "{";
    if (!c.Family.empty()) out += "\"family\":" + JSONString(c.Family) + ",";
    out += "\"tag\":" + JSONString(c.Tag) + ",\"confidence\":" + ShortestDouble(c.Confidence);
    if (c.Version != 0) out += ",\"version\":" + std::to_string(c.Version);
    if (!c.Source.empty()) out += ",\"source\":" + JSONString(c.Source);
    if (!c.Model.empty()) out += ",\"model\":" + JSONString(c.Model);
    if (c.PromptVersion != 0) out += ",\"promptVersion\":" + std::to_string(c.PromptVersion);
    if (!c.ClassifiedAt.empty()) out += ",\"classifiedAt\":" + JSONString(c.ClassifiedAt);
    out += "}";
  }
  return out + "]";
}

Result<int64_t> FeedAccountByAddress(Database& db, const std::string& address) {
  std::string a = NormAddr(address);
  // A blank address stops here, since it would otherwise match an account whose email is blank.
  if (a.empty()) return Fail(kErrNotFound);
  // If several accounts share the address, the lowest id wins, so the answer stays the same from
  // call to call.
  Row r = db.QueryRow("SELECT id FROM accounts WHERE lower(trim(email)) = ? ORDER BY id LIMIT 1", {a});
  if (Is(r.Err(), kErrNoRows)) return Fail(kErrNotFound);
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

Result<int64_t> ClassificationFeedHead(Database& db, int64_t account_id) {
  Row r = db.QueryRow("SELECT COALESCE(MAX(seq), 0) FROM classification_feed WHERE account_id = ?", {account_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

// Collects the page's rows, then loads the tags of their messages, then gives each record the tags
// of its own family. A caller continues with the last Seq it got as the next cursor; gaps between
// numbers are normal, because a replaced row gives up its old number.
Result<std::vector<TagFeedRecord>> ClassificationFeedAfter(Database& db, int64_t account_id, int64_t cursor,
                                                           int limit) {
  if (limit < 1 || limit > 2000) limit = 1000;
  std::vector<TagFeedRecord> out;
  // Runs parallel to out: email_ids[i] is the local message of out[i].
  std::vector<std::string> email_ids;
  // One read transaction: the page's rows and the tags they stand for come
  // from the same snapshot.
  Error err = db.WithReadConn(Context::Background(), [&](Conn& conn) -> Error {
    // Deferred takes no write lock, and the snapshot starts with the first SELECT.
    auto tx = Tx::Begin(conn, Tx::Mode::kDeferred);
    if (!tx) return tx.error();
    // The join leaves out feed rows whose message is gone. A message without a Message-ID stays in
    // the page with an empty one.
    auto rows = tx->Query(
        "SELECT f.seq, f.email_id, COALESCE(e.message_id, ''), f.family FROM classification_feed f "
        "JOIN emails e ON e.id = f.email_id WHERE f.account_id = ? AND f.seq > ? ORDER BY f.seq LIMIT ?",
        {account_id, cursor, limit});
    if (!rows) return rows.error();
    while (rows->Next()) {
      out.push_back(TagFeedRecord{rows->Int64(0), std::string(TrimUnicodeSpace(rows->Text(2))), rows->Text(3), {}});
      email_ids.push_back(rows->Text(1));
    }
    if (Error e = rows->Err()) return e;
    rows->Close();
    std::map<std::string, std::vector<Classification>> tags;
    // Looks up at most 500 ids per query: 1200 ids go as 500, 500 and 200.
    for (size_t at = 0; at < email_ids.size(); at += 500) {
      std::vector<std::string> chunk(email_ids.begin() + at, email_ids.begin() + std::min(email_ids.size(), at + 500));
      auto trows = tx->Query(
          "SELECT email_id, family, tag, classifier_version, source, confidence, classified_at, model, "
          "prompt_version FROM classifications WHERE email_id IN (SELECT value FROM json_each(?)) "
          "ORDER BY email_id, family, tag",
          {JSONList(chunk)});
      if (!trows) return trows.error();
      while (trows->Next()) {
        // EmailID stays unset, because a local id means nothing in the receiving database.
        Classification c;
        c.Family = trows->Text(1);
        c.Tag = trows->Text(2);
        c.Version = trows->Int64(3);
        c.Source = trows->Text(4);
        c.Confidence = trows->Double(5);
        c.ClassifiedAt = trows->Text(6);
        c.Model = trows->Text(7);
        c.PromptVersion = trows->Int64(8);
        tags[trows->Text(0)].push_back(std::move(c));
      }
      if (Error e = trows->Err()) return e;
    }
    for (size_t i = 0; i < out.size(); ++i) {
      auto it = tags.find(email_ids[i]);
      // A record without tags keeps its empty list, which tells the receiver to clear the family.
      if (it == tags.end()) continue;
      for (const Classification& c : it->second) {
        // The query above loads all families of a message, while a record stands for one.
        if (c.Family == out[i].Family) out[i].Tags.push_back(c);
      }
    }
    return tx->Rollback();
  });
  if (err) return Fail(err);
  return out;
}

// One transaction covers all records, so an error at any of them undoes the earlier ones too. As a
// bulk write it first lets waiting foreground writes go ahead.
Result<TagApplyCounts> ApplyRemoteClassifications(Database& db, int64_t account_id,
                                                  const std::vector<TagFeedRecord>& records) {
  TagApplyCounts counts;
  if (account_id <= 0 || records.empty()) return counts;
  std::string now = NowText(db);
  Error err = db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    counts = {};
    for (const TagFeedRecord& rec : records) {
      std::string mid(TrimUnicodeSpace(rec.MessageID));
      // Skipped records count neither as changed nor as parked.
      if (mid.empty() || !IsTagFamily(rec.Family)) continue;
      auto ids = localIDsForMessageTx(tx, account_id, mid);
      if (!ids) return ids.error();
      if (!ids->empty()) {
        for (const std::string& id : *ids) {
          // Version 0 keeps each tag's own version, source and model.
          auto ch = putFamilyTx(tx, now, false, id, rec.Family, 0, rec.Tags);
          if (!ch) return ch.error();
          // Counts copies, not records: two families on a message with two copies can add 4.
          if (*ch) ++counts.changed;
        }
        // Removes a parked set for the same pair, which would otherwise be applied later over the
        // tags just written. This is also how resolved entries leave the table.
        auto del = tx.Exec("DELETE FROM classification_pending WHERE account_id = ? AND message_id = ? AND family = ?",
                           {account_id, mid, rec.Family});
        if (!del) return del.error();
        continue;
      }
      // One row per message and family: a later set replaces the parked one and starts its 60 days
      // again.
      auto park = tx.Exec(
          "INSERT INTO classification_pending (account_id, message_id, family, payload, received_at) "
          "VALUES (?, ?, ?, ?, ?) ON CONFLICT(account_id, message_id, family) DO UPDATE SET "
          "payload = excluded.payload, received_at = excluded.received_at",
          {account_id, mid, rec.Family, EncodeTagsJSON(rec.Tags), now});
      if (!park) return park.error();
      ++counts.parked;
    }
    return {};
  });
  if (err) return Fail(err);
  return counts;
}

Result<int64_t> ResolvePendingClassifications(Database& db, int64_t account_id, int limit) {
  if (limit <= 0) limit = 2000;
  std::string cutoff = UTCText(db.clock().Now() - kParkedLifetime);
  // A failed cleanup is only logged, since entries whose message has arrived can still be applied.
  if (auto r =
          db.Exec("DELETE FROM classification_pending WHERE account_id = ? AND received_at < ?", {account_id, cutoff});
      !r) {
    Logf("db: expire parked tags of account %lld: %s", static_cast<long long>(account_id), r.error().Message().c_str());
  }
  std::vector<TagFeedRecord> records;
  Error err = db.WithReadConn(Context::Background(), [&](Conn& conn) -> Error {
    // Payloads are gathered first because decoding runs queries of its own on this connection.
    std::vector<std::array<std::string, 3>> parked;
    // EXISTS rather than a join, so that a message with several copies still gives one row per
    // parked entry. Entries beyond the limit wait for a later call.
    auto rows = conn.Query(
        "SELECT DISTINCT p.message_id, p.family, p.payload FROM classification_pending p WHERE p.account_id = ? "
        "AND EXISTS (SELECT 1 FROM emails e WHERE e.account_id = p.account_id AND e.message_id = p.message_id) "
        "LIMIT ?",
        {account_id, limit});
    if (!rows) return rows.error();
    while (rows->Next()) parked.push_back({rows->Text(0), rows->Text(1), rows->Text(2)});
    if (Error e = rows->Err()) return e;
    rows->Close();
    for (auto& p : parked) {
      auto tags = DecodeTagsJSON(conn, p[2]);
      if (!tags) return tags.error();
      // The parked row holds no sequence number, and applying does not read Seq, so 0 will do.
      records.push_back(TagFeedRecord{0, p[0], p[1], std::move(*tags)});
    }
    return {};
  });
  if (err) return Fail(err);
  if (records.empty()) return int64_t{0};
  auto applied = ApplyRemoteClassifications(db, account_id, records);
  if (!applied) return Fail(applied.error());
  // This is the number of changed copies, not of parked rows: one entry may change two copies, or
  // none if they already carry its tags.
  return applied->changed;
}

// Counts message and family pairs, including expired ones that no resolve has removed yet.
Result<int64_t> PendingClassificationCount(Database& db, int64_t account_id) {
  Row r = db.QueryRow("SELECT COUNT(*) FROM classification_pending WHERE account_id = ?", {account_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

}  // namespace kestiva::db
