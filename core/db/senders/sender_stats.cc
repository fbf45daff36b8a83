/*
 * Runs read-only SQL over the live messages one sender has in an account group and shapes the rows
 * into statistics, conversations, bodies and subjects. The public calls pass the address through
 * NormAddr before comparing it with lower(e.sender_email), so letter case in the caller's spelling
 * does not matter. Timestamps are stored as text: SQL orders them and takes MIN and MAX on that
 * text, and ParseEmailTime turns them into time points only afterwards. The variants without a
 * context delegate with a background one, and nothing is kept between calls.
 */
#include "core/db/senders/sender_stats.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/db/senders/internal.h"

namespace kestiva::db {

using namespace senderstore;

namespace {

// The user's reply latency to the sender, or nullopt; never fails.
std::optional<int64_t> ReplyLatency(const Context& ctx, Database& db, int64_t group_id, const std::string& sender) {
  // The group's own addresses tell the user's messages from the sender's. As with every later step
  // here, a failure gives nullopt, so the caller can still return its counts.
  auto own = ReadTextColumn(db.QueryContext(ctx, "SELECT lower(email) FROM accounts WHERE group_id = ?", {group_id}));
  if (!own) return std::nullopt;
  std::vector<std::string> own_list = DistinctRaw(*own);
  if (own_list.empty()) return std::nullopt;

  // The equality test makes the first sort key constant, so the rows come newest first and the
  // limit keeps the latest 400.
  auto rows = db.QueryContext(ctx,
                              "SELECT e.thread_id, e.timestamp FROM emails e WHERE " + std::string(kGroupAccounts) +
                                  " AND " + kLive +
                                  " AND lower(e.sender_email) = ? AND e.thread_id IS NOT NULL AND e.thread_id <> '' "
                                  "ORDER BY lower(e.sender_email), e.timestamp DESC LIMIT 400",
                              {group_id, sender});
  if (!rows) return std::nullopt;
  // Holds each thread's earliest message from the sender among the rows read. An older one beyond
  // the 400 rows is not seen, so the arrival is relative to that window.
  std::map<std::string, TimePoint> arrival;
  while (rows->Next()) {
    auto t = ParseEmailTime(rows->Text(1));
    if (!t) continue;
    auto [it, fresh] = arrival.emplace(rows->Text(0), *t);
    if (!fresh && *t < it->second) it->second = *t;
  }
  if (rows->Err()) return std::nullopt;
  rows->Close();
  std::vector<std::pair<TimePoint, std::string>> threads;
  for (auto& [thread, t] : arrival) threads.emplace_back(t, thread);
  // The map is ordered by thread id, so a sort by arrival is needed before the cut to 120. It
  // keeps the threads with the latest arrival, not those with the latest message.
  std::sort(threads.begin(), threads.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (threads.size() > 120) threads.resize(120);
  std::vector<std::string> ids;
  for (auto& t : threads) ids.push_back(t.second);
  if (ids.empty()) return std::nullopt;

  // One row per thread: the user's earliest live message in it. Both lists travel as JSON text, so
  // the statement has three placeholders however many threads or addresses there are.
  auto answers = db.QueryContext(
      ctx,
      "SELECT e.thread_id, MIN(e.timestamp) FROM emails e WHERE e.thread_id IN (SELECT value FROM json_each(?)) AND " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND lower(e.sender_email) IN (SELECT value FROM json_each(?)) GROUP BY e.thread_id",
      {JSONList(ids), group_id, JSONList(own_list)});
  if (!answers) return std::nullopt;
  std::vector<double> minutes;
  while (answers->Next()) {
    auto a = arrival.find(answers->Text(0));
    auto t = ParseEmailTime(answers->Text(1));
    // A thread whose earliest own message is not later than the sender's arrival gives no sample,
    // so every gap collected is positive.
    if (a == arrival.end() || !t || *t <= a->second) continue;
    minutes.push_back(std::chrono::duration<double, std::ratio<60>>(*t - a->second).count());
  }
  if (answers->Err() || minutes.size() < 2) return std::nullopt;
  std::sort(minutes.begin(), minutes.end());
  // Index size / 2 is the upper middle of an even count: four sorted samples give index 2, the
  // third.
  double median = minutes[minutes.size() / 2];
  // The cast drops the fraction, so 10.9 minutes becomes 10. Anything below one minute is raised
  // to 1, so a latency that was found is never reported as 0.
  return median < 1 ? int64_t{1} : static_cast<int64_t>(median);
}

// Reads columns by position: thread id, message id, subject, preview, timestamp. Both queries of
// GetRecentConversationsCtx must select them in this order.
RecentConversation ConversationRow(const Rows& r) {
  return {r.Text(0), r.Text(1), r.Text(2), r.Text(3), ParseEmailTime(r.Text(4)).value_or(TimePoint{})};
}

}  // namespace

// Tries the text as it stands first, so a zone in it is honoured, and only then assumes UTC. A
// bare date is ten characters long, fails the size test and gives nullopt.
std::optional<TimePoint> ParseEmailTime(std::string_view text) {
  std::string s(TrimUnicodeSpace(text));
  if (s.empty()) return std::nullopt;
  if (auto t = ParseRFC3339(s)) return *t;
  // A date and a time of day without a zone: UTC.
  if (s.size() > 10 && (s[10] == 'T' || s[10] == ' ')) {
    std::string utc = s;
    // Index 10 is the separator after YYYY-MM-DD: "2024-01-01 10:00:00" becomes
    // "2024-01-01T10:00:00Z".
    utc[10] = 'T';
    utc += 'Z';
    if (auto t = ParseRFC3339(utc)) return *t;
  }
  return std::nullopt;
}

Result<SenderStats> GetSenderStats(Database& db, int64_t group_id, const std::string& address) {
  return GetSenderStatsCtx(Context::Background(), db, group_id, address);
}

Result<SenderStats> GetSenderStatsCtx(const Context& ctx, Database& db, int64_t group_id, const std::string& address) {
  SenderStats st;
  std::string sender = NormAddr(address);
  // An address that normalises to nothing, or group 0, is answered with zero counts and no error,
  // without a query.
  if (sender.empty() || group_id == 0) return st;
  // An aggregate without GROUP BY yields one row even when nothing matches. The counts are then 0
  // and MIN and MAX are NULL, hence the null checks below. NULL thread ids are not counted.
  Row r = db.QueryRowContext(ctx,
                             "SELECT COUNT(DISTINCT " + std::string(kMsgKey) +
                                 "), MIN(e.timestamp), MAX(e.timestamp), COUNT(DISTINCT e.thread_id) FROM emails e "
                                 "WHERE " +
                                 kGroupAccounts + " AND " + kLive + " AND lower(e.sender_email) = ?",
                             {group_id, sender});
  if (!r.ok()) return Fail(r.Err());
  st.EmailCount = r.Int64(0);
  if (!r.IsNull(1)) st.FirstSeen = ParseEmailTime(r.Text(1));
  if (!r.IsNull(2)) st.LastSeen = ParseEmailTime(r.Text(2));
  st.ThreadCount = r.Int64(3);
  if (auto lat = ReplyLatency(ctx, db, group_id, sender)) {
    st.ReplyLatencyMinutes = *lat;
    st.HasReplyLatency = true;
  }
  return st;
}

Result<std::vector<RecentConversation>> GetRecentConversations(Database& db, int64_t group_id,
                                                               const std::string& address, int count) {
  return GetRecentConversationsCtx(Context::Background(), db, group_id, address, count);
}

Result<std::vector<RecentConversation>> GetRecentConversationsCtx(const Context& ctx, Database& db, int64_t group_id,
                                                                  const std::string& address, int count) {
  std::string sender = NormAddr(address);
  if (count < 1 || count > 25) count = 5;
  constexpr int kWindow = 300;
  // This query does not take ctx; only the grouping query further down can be cut short by it.
  auto rows = db.pointQuery(
      "SELECT e.thread_id, e.id, COALESCE(e.subject, ''), COALESCE(e.preview, ''), e.timestamp "
      "FROM emails e WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND lower(e.sender_email) = ? AND e.thread_id IS NOT NULL AND e.thread_id <> '' "
          "ORDER BY lower(e.sender_email), e.timestamp DESC LIMIT ?",
      {group_id, sender, kWindow});
  if (!rows) return Fail(rows.error());
  std::vector<RecentConversation> out;
  std::unordered_set<std::string> seen;
  // Counts every row, also those skipped once the list is full or whose thread is already listed.
  // Compared with kWindow it tells whether the sender's history ended inside the window.
  int read = 0;
  while (rows->Next()) {
    ++read;
    if (static_cast<int>(out.size()) >= count) continue;
    // Rows come newest first, so the first row of a thread is its newest message from the sender
    // and later ones are dropped.
    if (seen.insert(rows->Text(0)).second) out.push_back(ConversationRow(*rows));
  }
  if (Error err = rows->Err()) return Fail(err);
  rows->Close();
  // Fewer rows than the window means there is nothing older to find: 12 rows in 3 threads answer a
  // request for 5 with 3, and no second query runs.
  if (static_cast<int>(out.size()) >= count || read < kWindow) return out;

  // The window held fewer threads than asked for: group the whole history.
  auto full = db.QueryContext(
      ctx,
      "SELECT t.thread_id, h.id, COALESCE(h.subject, ''), COALESCE(h.preview, ''), h.timestamp FROM "
      "(SELECT e.thread_id, MAX(e.timestamp) AS newest FROM emails e WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND lower(e.sender_email) = ? AND e.thread_id IS NOT NULL AND e.thread_id <> '' GROUP BY e.thread_id "
          "ORDER BY newest DESC LIMIT ?) t JOIN emails h ON h.id = (SELECT e.id FROM emails e WHERE "
          "e.thread_id = t.thread_id AND " +
          kGroupAccounts + " AND " + kLive +
          " AND lower(e.sender_email) = ? ORDER BY e.timestamp DESC LIMIT 1) ORDER BY t.newest DESC",
      {group_id, sender, count, group_id, sender});
  // Replaces the window's list instead of extending it, because the grouping query covers the
  // threads already found as well.
  std::vector<RecentConversation> grouped;
  Error err = full ? Error() : full.error();
  if (full) {
    while (full->Next()) grouped.push_back(ConversationRow(*full));
    err = full->Err();
  }
  if (!err) return grouped;
  if (ctx.Err()) return out;  // cancelled meanwhile: the window's list stands
  return Fail(err);
}

Result<std::vector<InboundBody>> GetRecentInboundBodies(Database& db, int64_t group_id, const std::string& address,
                                                        int limit) {
  std::string sender = NormAddr(address);
  if (limit < 1 || limit > 20) limit = 5;
  auto rows = db.Query(
      "SELECT COALESCE(b.content, ''), COALESCE(b.content_html, ''), e.sender_name, COALESCE(b.content_md, '') "
      "FROM emails e "
      "JOIN email_bodies b ON b.email_id = e.id WHERE " +
          std::string(kGroupAccounts) + " AND " + kLive +
          " AND lower(e.sender_email) = ? AND (COALESCE(b.content, '') <> '' OR COALESCE(b.content_html, '') <> '') "
          "ORDER BY e.timestamp DESC LIMIT ?",
      {group_id, sender, limit});
  if (!rows) return Fail(rows.error());
  std::vector<InboundBody> out;
  while (rows->Next()) {
    InboundBody b{rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3)};
    // The SQL drops only bodies whose text and HTML are both empty or NULL; those made of blanks
    // are dropped here. They have already used up part of the limit, so the list can be shorter
    // than asked although older bodies exist.
    if (TrimUnicodeSpace(b.Text).empty() && TrimUnicodeSpace(b.HTML).empty()) continue;
    out.push_back(std::move(b));
  }
  if (Error err = rows->Err()) return Fail(err);
  return out;
}

Result<std::vector<std::string>> RecentSubjectsFromSender(Database& db, int64_t group_id, const std::string& address,
                                                          int limit) {
  std::string sender = NormAddr(address);
  if (limit < 1 || limit > 30) limit = 12;
  // A missing subject becomes an empty string and keeps its place, so it counts toward the limit.
  return ReadTextColumn(db.pointQuery("SELECT COALESCE(e.subject, '') FROM emails e WHERE " +
                                          std::string(kGroupAccounts) + " AND " + kLive +
                                          " AND lower(e.sender_email) = ? ORDER BY lower(e.sender_email), "
                                          "e.timestamp DESC LIMIT ?",
                                      {group_id, sender, limit}));
}

}  // namespace kestiva::db
