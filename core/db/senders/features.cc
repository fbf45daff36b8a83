/*
 * Stores per-sender reply and engagement figures in sender_features and reads the raw mail from
 * which such figures can be computed. The readers and the writer share one column list, so a row
 * is scanned in the order in which it was selected. Addresses are normalised before they are
 * stored or looked up, which lets the lookups compare them directly. A group id of 0 or below, or
 * a list with no usable address, gives an empty result and not an error. The two mail queries
 * count copies of a message once and read only mail from a given time on.
 */
#include "core/db/senders/features.h"

#include "core/db/senders/internal.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// The order is a contract with scanSenderFeatures, which reads by index 0 to 21, and with the
// values bound in UpsertSenderFeatures. A new column must be added in all three places, and also
// to the placeholders and the update list of the upsert. The group id is left out because readers
// already know it.
constexpr const char* kFeatureColumns =
    "sender_email, reply_rate, reply_rate_samples, sender_response_rate, sender_response_samples, "
    "sender_reply_latency_minutes, sender_reply_latency_samples, user_reply_latency_minutes, "
    "user_reply_latency_samples, initiation_rate, initiation_samples, to_rate, to_samples, archive_unread_rate, "
    "archive_unread_samples, engagement_depth, engagement_samples, message_count, thread_count, first_seen, "
    "last_seen, computed_at";

// Expects a row selected with kFeatureColumns. The group comes from the caller, whose query was
// already restricted to it.
SenderFeatures scanSenderFeatures(const Rows& r, int64_t group_id) {
  SenderFeatures f;
  f.GroupID = group_id;
  f.SenderEmail = r.Text(0);
  f.ReplyRate = r.Double(1);
  f.ReplyRateSamples = r.Int64(2);
  f.SenderResponseRate = r.Double(3);
  f.SenderResponseSamples = r.Int64(4);
  f.SenderReplyLatencyMinutes = r.Int64(5);
  f.SenderReplyLatencySamples = r.Int64(6);
  f.UserReplyLatencyMinutes = r.Int64(7);
  f.UserReplyLatencySamples = r.Int64(8);
  f.InitiationRate = r.Double(9);
  f.InitiationSamples = r.Int64(10);
  f.ToRate = r.Double(11);
  f.ToSamples = r.Int64(12);
  f.ArchiveUnreadRate = r.Double(13);
  f.ArchiveUnreadSamples = r.Int64(14);
  f.EngagementDepth = r.Double(15);
  f.EngagementSamples = r.Int64(16);
  f.MessageCount = r.Int64(17);
  f.ThreadCount = r.Int64(18);
  f.FirstSeen = r.Text(19);
  f.LastSeen = r.Text(20);
  f.ComputedAt = r.Text(21);
  return f;
}

}  // namespace

// Gives callers the same escaping that the LIKE patterns in this file use.
std::string escapeLike(std::string_view text) { return EscapeLikeText(text); }

// The result is keyed by the stored, normalised address, not by the spelling the caller passed.
// Senders without a row are absent from the map.
Result<std::map<std::string, SenderFeatures>> SenderFeaturesFor(Database& db, int64_t group_id,
                                                                const std::vector<std::string>& senders) {
  std::map<std::string, SenderFeatures> out;
  std::vector<std::string> list = DistinctNorm(senders);
  if (group_id <= 0 || list.empty()) return out;
  // The senders travel as one JSON array that json_each unpacks, so the statement text and its
  // number of parameters don't depend on how many there are.
  auto rows =
      db.Query(std::string("SELECT ") + kFeatureColumns +
                   " FROM sender_features WHERE group_id = ? AND sender_email IN (SELECT value FROM json_each(?))",
               {group_id, JSONList(list)});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    SenderFeatures f = scanSenderFeatures(*rows, group_id);
    out[f.SenderEmail] = std::move(f);
  }
  // The loop also ends when reading a row fails. Checking here keeps a partly read map from being
  // returned as a full one.
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

SenderFeaturesList SenderFeaturesForSuggestion(Database& db, int64_t group_id, const std::string& sender,
                                               const std::string& domain) {
  SenderFeaturesList out;
  std::string s = NormAddr(sender);
  std::string d = NormAddr(domain);
  if (group_id <= 0 || s.empty()) return out;
  std::string select = std::string("SELECT ") + kFeatureColumns + " FROM sender_features WHERE ";
  // The domain comes from mail: its "%" and "_" must not widen the match.
  Result<Rows> rows = d.empty()
                          ? db.pointQuery(select + "group_id = ? AND sender_email = ?", {group_id, s})
                          : db.Query(select + "group_id = ? AND (sender_email = ? OR sender_email LIKE ? ESCAPE '\\')",
                                     {group_id, s, "%@" + EscapeLikeText(d)});
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  while (rows->Next()) out.rows.push_back(scanSenderFeatures(*rows, group_id));
  // Unlike the map lookup above, rows read before a failure stay in the result, so the caller has
  // to look at err before relying on them.
  out.err = rows->Err();
  return out;
}

// Writes all rows in one bulk-priority transaction. Rows with a blank address or without a group
// are skipped silently, and the first failing statement ends the batch with its error.
Error UpsertSenderFeatures(Database& db, const std::vector<SenderFeatures>& rows) {
  if (rows.empty()) return {};
  return db.WriteTx(Context::Background(), WritePriority::kBulk, [&](Tx& tx) -> Error {
    for (const SenderFeatures& f : rows) {
      std::string s = NormAddr(f.SenderEmail);
      if (s.empty() || f.GroupID <= 0) continue;
      // Replaces every column outside the key, so a figure that is zero in the new row overwrites
      // the old one and nothing is merged. If the same sender occurs twice in the batch, the later
      // row wins. The 23 placeholders are the group id followed by the 22 columns of
      // kFeatureColumns.
      auto r = tx.Exec(std::string("INSERT INTO sender_features (group_id, ") + kFeatureColumns +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(group_id, sender_email) DO UPDATE SET reply_rate = excluded.reply_rate, "
                           "reply_rate_samples = excluded.reply_rate_samples, "
                           "sender_response_rate = excluded.sender_response_rate, "
                           "sender_response_samples = excluded.sender_response_samples, "
                           "sender_reply_latency_minutes = excluded.sender_reply_latency_minutes, "
                           "sender_reply_latency_samples = excluded.sender_reply_latency_samples, "
                           "user_reply_latency_minutes = excluded.user_reply_latency_minutes, "
                           "user_reply_latency_samples = excluded.user_reply_latency_samples, "
                           "initiation_rate = excluded.initiation_rate, "
                           "initiation_samples = excluded.initiation_samples, to_rate = excluded.to_rate, "
                           "to_samples = excluded.to_samples, archive_unread_rate = excluded.archive_unread_rate, "
                           "archive_unread_samples = excluded.archive_unread_samples, "
                           "engagement_depth = excluded.engagement_depth, "
                           "engagement_samples = excluded.engagement_samples, "
                           "message_count = excluded.message_count, thread_count = excluded.thread_count, "
                           "first_seen = excluded.first_seen, last_seen = excluded.last_seen, "
                           "computed_at = excluded.computed_at",
                       {f.GroupID,
                        s,
                        f.ReplyRate,
                        f.ReplyRateSamples,
                        f.SenderResponseRate,
                        f.SenderResponseSamples,
                        f.SenderReplyLatencyMinutes,
                        f.SenderReplyLatencySamples,
                        f.UserReplyLatencyMinutes,
                        f.UserReplyLatencySamples,
                        f.InitiationRate,
                        f.InitiationSamples,
                        f.ToRate,
                        f.ToSamples,
                        f.ArchiveUnreadRate,
                        f.ArchiveUnreadSamples,
                        f.EngagementDepth,
                        f.EngagementSamples,
                        f.MessageCount,
                        f.ThreadCount,
                        f.FirstSeen,
                        f.LastSeen,
                        f.ComputedAt});
      if (!r) return r.error();
    }
    return {};
  });
}

Error DeleteSenderFeaturesForGroup(Database& db, int64_t group_id) {
  // No group means nothing to delete, which is reported as success.
  if (group_id <= 0) return {};
  auto r = db.Exec("DELETE FROM sender_features WHERE group_id = ?", {group_id});
  return r ? Error() : r.error();
}

// Returns one entry per message of the listed senders, newest first, so the limit drops the
// oldest.
Result<std::vector<SenderFeatureMessage>> SenderFeatureMessages(Database& db, int64_t group_id,
                                                                const std::vector<std::string>& senders,
                                                                const std::string& since, int limit) {
  std::vector<SenderFeatureMessage> out;
  std::vector<std::string> list = DistinctNorm(senders);
  // A blank start time gives nothing. Passed on to the query, an empty text would sort before
  // every stored time and select the whole history.
  if (group_id <= 0 || TrimUnicodeSpace(since).empty() || list.empty()) return out;
  if (limit <= 0) limit = 20000;
  // Copies of a message form one group, and MAX folds their flags: if one copy is unread and
  // another read, the message counts as read, and one copy marked done is enough for the whole
  // message. For the To and Cc lists, MAX prefers a filled text to an empty one. The bound values
  // follow the order of the placeholders: group, start time, senders, limit.
  auto rows = db.Query(
      "SELECT MAX(lower(e.sender_email)), MAX(e.timestamp) AS ts, MAX(COALESCE(e.is_read, 0)), "
      "MAX(COALESCE(e.to_addrs, '')), MAX(COALESCE(e.cc_addrs, '')), "
      "MAX(EXISTS (SELECT 1 FROM email_marks_done md WHERE md.email_id = e.id)) FROM emails e WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND e.timestamp >= ? AND lower(e.sender_email) IN (SELECT value FROM json_each(?)) AND " + kNotJunkFolder +
          " GROUP BY " + kMsgKey + " ORDER BY ts DESC LIMIT ?",
      {group_id, since, JSONList(list), limit});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    out.push_back(
        {rows->Text(0), rows->Text(1), rows->Int64(2) != 0, rows->Text(3), rows->Text(4), rows->Int64(5) != 0});
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

// Returns one row per thread and writer, with the writer's earliest time, number of messages and
// first To list. If ann writes in t1 at 10:00 and 12:00 and the user answers at 11:00, the rows
// are ann with 10:00 and 2, and the user with 11:00 and 1.
Result<std::vector<SenderFeatureThreadPart>> SenderFeatureThreadParts(Database& db, int64_t group_id,
                                                                      const std::vector<std::string>& senders,
                                                                      const std::string& since, int limit) {
  std::vector<SenderFeatureThreadPart> out;
  std::vector<std::string> list = DistinctNorm(senders);
  // The check for an empty list also protects the SQL below: without senders the OR chain would be
  // empty and leave "()" in the statement.
  if (group_id <= 0 || TrimUnicodeSpace(since).empty() || list.empty()) return out;
  // The limit counts rows of thread and writer, not threads.
  if (limit <= 0) limit = 40000;
  // One LIKE per sender on the user's own To lists, each sender escaped so
  // that an address with "_" or "%" matches only itself.
  std::string likes;
  // Kept apart from the other arguments because these placeholders sit in the middle of the
  // statement, between those of the threads part and those of the outer parts.
  Args like_args;
  for (const std::string& s : list) {
    if (!likes.empty()) likes += " OR ";
    likes += "LOWER(COALESCE(e2.to_addrs, '')) LIKE ? ESCAPE '\\'";
    like_args.emplace_back("%" + EscapeLikeText(s) + "%");
  }
  // Bound strictly by position. First come the values of the threads part: group, start time,
  // senders, then the group twice for the own addresses and their accounts. The LIKE patterns
  // follow, then the group and start time for the parts and the limit.
  Args args{group_id, since, JSONList(list), group_id, group_id};
  args.insert(args.end(), like_args.begin(), like_args.end());
  args.insert(args.end(), {group_id, since, limit});
  // The first part picks the threads in which a listed sender wrote or the user wrote to one. The
  // second collects the messages of all writers in those threads, so the others who took part are
  // reported as well. A message without a thread id uses its own id and forms a thread by itself.
  // Both parts must build this key in the same way, or the lookup between them would miss such
  // messages.
  auto rows = db.Query(
      "WITH threads AS (SELECT DISTINCT COALESCE(NULLIF(e2.thread_id, ''), e2.id) AS tk FROM emails e2 "
      "WHERE e2.account_id IN (SELECT id FROM accounts WHERE group_id = ?) AND COALESCE(e2.is_deleted, 0) = 0 "
      "AND e2.timestamp >= ? AND (lower(e2.sender_email) IN (SELECT value FROM json_each(?)) OR "
      "(lower(e2.sender_email) IN (SELECT lower(a.email) FROM accounts a WHERE a.group_id = ?) AND "
      "e2.account_id IN (SELECT id FROM accounts WHERE group_id = ?) AND (" +
          likes +
          ")))), parts AS (SELECT COALESCE(NULLIF(e.thread_id, ''), e.id) AS tk, lower(e.sender_email) AS who, "
          "e.timestamp AS ts, " +
          kMsgKey + " AS mk, COALESCE(e.to_addrs, '') AS tos FROM emails e WHERE " + kGroupAccounts + " AND " + kLive +
          " AND e.timestamp >= ? AND NOT EXISTS (SELECT 1 FROM folders f WHERE f.id = e.folder_id AND "
          "f.folder_type IN ('trash', 'spam', 'blocked')) AND COALESCE(NULLIF(e.thread_id, ''), e.id) IN "
          "(SELECT tk FROM threads)) "
          // With exactly one MIN(), SQLite takes the bare "tos" from the row
          // that holds the earliest time.
          "SELECT tk, who, MIN(ts), COUNT(DISTINCT mk), tos FROM parts GROUP BY tk, who LIMIT ?",
      args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Int64(3), rows->Text(4)});
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

}  // namespace kestiva::db
