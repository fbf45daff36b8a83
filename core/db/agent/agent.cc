// The agent store; see agent.h.
#include "core/db/agent/agent.h"

#include <set>

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "core/db/sqlite/store_util.h"

namespace kestiva::db {

namespace {

// ScanOutput reads these columns by position, so a change to the order or number here needs the
// same change there. COALESCE turns a NULL expiry into "", the form in which AgentOutput says that
// it never expires.
constexpr char kOutputColumns[] =
    "id, group_id, kind, subject_key, source_message_ids, payload, model, prompt_version, produced_by, is_read, "
    "created_at, COALESCE(expires_at, '')";
// An output is unexpired at T when it has no expiry or expires after T.
constexpr char kUnexpired[] = "(expires_at IS NULL OR expires_at = '' OR expires_at > ?)";
constexpr size_t kSubjectChunk = 200;

// A template so that the same mapping serves a single Row and the current row of a running query.
// Positions 0 to 11 follow kOutputColumns.
template <class R>
AgentOutput ScanOutput(const R& r) {
  AgentOutput o;
  o.ID = r.Int64(0);
  o.GroupID = r.Int64(1);
  o.Kind = r.Text(2);
  o.SubjectKey = r.Text(3);
  o.SourceMessageIDs = r.Text(4);
  o.Payload = r.Text(5);
  o.Model = r.Text(6);
  o.PromptVersion = r.Int(7);
  o.ProducedBy = r.Text(8);
  o.IsRead = r.Bool(9);
  o.CreatedAt = r.Text(10);
  o.ExpiresAt = r.Text(11);
  return o;
}

std::string Now(Database& db) { return AgentTime(db.clock().Now()); }

// "?,?,?" for n values.
std::string Marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// Takes a query that has already run; its first column must be an integer that is never NULL,
// which is why the token sum below wraps itself in COALESCE.
Result<int64_t> Count(Row r) {
  if (!r.ok()) return Fail(r.Err());
  return r.Int64(0);
}

}  // namespace

// Cuts a time to whole seconds, because stored times are compared as text in SQL and in code. A
// fraction would upset that order: "05.5Z" sorts before "05Z", since "." comes before "Z". A time
// of 12:00:05.9 is therefore written as 12:00:05.
std::string AgentTime(TimePoint t) { return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)); }

// ---- Outputs.

Result<int64_t> PutAgentOutput(Database& db, const AgentOutput& out) {
  // A CreatedAt supplied by the caller is stored as given. It should have the shape AgentTime
  // produces, because the newest output is found by comparing this text.
  std::string created = out.CreatedAt.empty() ? Now(db) : out.CreatedAt;
  std::string by = out.ProducedBy.empty() ? "device" : out.ProducedBy;
  Value expires = out.ExpiresAt.empty() ? Value(nullptr) : Value(out.ExpiresAt);
  // IsRead and ID are not among the inserted columns, so whatever the caller set there is ignored;
  // the row's id is the return value.
  auto r = db.Exec(
      "INSERT INTO agent_outputs (group_id, kind, subject_key, source_message_ids, payload, model, prompt_version, "
      "produced_by, created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {out.GroupID, out.Kind, out.SubjectKey, out.SourceMessageIDs, out.Payload, out.Model, out.PromptVersion, by,
       created, expires});
  if (!r) return Fail(r.error());
  return r->last_insert_id;
}

// Drops expired rows before choosing the newest, so an older output that is still valid comes back
// when a newer one has run out. LatestAgentOutputsByKind decides this the other way round. No
// match is a success with an empty optional.
Result<std::optional<AgentOutput>> LatestAgentOutput(Database& db, int64_t group_id, const std::string& kind,
                                                     const std::string& subject, TimePoint at) {
  Row r = db.QueryRow(std::string("SELECT ") + kOutputColumns +
                          " FROM agent_outputs WHERE group_id = ? AND kind = ? AND subject_key = ? AND " + kUnexpired +
                          " ORDER BY created_at DESC, id DESC LIMIT 1",
                      {group_id, kind, subject, AgentTime(at)});
  if (Is(r.Err(), kErrNoRows)) return std::optional<AgentOutput>();
  if (!r.ok()) return Fail(r.Err());
  return std::optional<AgentOutput>(ScanOutput(r));
}

// Here an expired newest output hides the older ones. Say a subject has a row from 10:00 without
// expiry and one from 11:00 that expired at 12:00: asked at 13:00, this returns nothing for the
// subject, while LatestAgentOutput returns the 10:00 row.
Result<std::map<std::string, AgentOutput>> LatestAgentOutputsByKind(Database& db, int64_t group_id,
                                                                    const std::string& kind, TimePoint at) {
  // The rows are walked newest first per subject; the first one seen for a
  // subject decides, expired or not.
  auto rows = db.Query(std::string("SELECT ") + kOutputColumns +
                           " FROM agent_outputs WHERE group_id = ? AND kind = ?"
                           " ORDER BY subject_key, created_at DESC, id DESC",
                       {group_id, kind});
  if (!rows) return Fail(rows.error());
  const std::string now = AgentTime(at);
  std::map<std::string, AgentOutput> out;
  std::set<std::string> seen;
  while (rows->Next()) {
    AgentOutput o = ScanOutput(*rows);
    // Relies on the query's order: the first row of a subject is its newest, and insert() reports
    // false for each later one.
    if (!seen.insert(o.SubjectKey).second) continue;
    // The same rule as kUnexpired: an output whose expiry equals the asked time has already
    // expired.
    if (o.ExpiresAt.empty() || o.ExpiresAt > now) out.emplace(o.SubjectKey, std::move(o));
  }
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

Result<std::map<std::string, AgentOutput>> LatestAgentOutputsForSubjects(const Context& ctx, Database& db,
                                                                         int64_t group_id, const std::string& kind,
                                                                         const std::vector<std::string>& subjects,
                                                                         TimePoint at) {
  // Blank and repeated subjects are dropped, but the rest stay exactly as given, spaces included,
  // because subject_key is matched exactly.
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& s : subjects) {
    if (!TrimSpace(s).empty() && seen.insert(s).second) keys.push_back(s);
  }
  std::map<std::string, AgentOutput> out;
  // For each subject the inner select finds the id of its newest unexpired row, so an expired
  // newer row does not hide an older valid one. A subject without such a row yields NULL, which
  // matches no id, and is simply absent from the map.
  const std::string now = AgentTime(at);
  // One seek per subject to its newest current row, instead of reading
  // every row of every subject and keeping the first.
  static const std::string kSQL =
      std::string("SELECT ") + kOutputColumns +
      " FROM agent_outputs WHERE id IN (SELECT (SELECT o.id FROM agent_outputs o WHERE o.group_id = ? AND "
      "o.kind = ? AND o.subject_key = k.value AND (o.expires_at IS NULL OR o.expires_at = '' OR o.expires_at > ?) "
      "ORDER BY o.created_at DESC, o.id DESC LIMIT 1) FROM json_each(?) k)";
  // Bounds the work of each statement: 450 subjects run as 200, 200 and 50. With no usable subject
  // the loop is skipped and no query is made.
  for (size_t start = 0; start < keys.size(); start += kSubjectChunk) {
    size_t n = std::min(kSubjectChunk, keys.size() - start);
    std::vector<std::string> chunk(keys.begin() + start, keys.begin() + start + n);
    auto rows = db.QueryContext(ctx, kSQL, {group_id, kind, now, DumpJSONTexts(chunk)});
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      AgentOutput o = ScanOutput(*rows);
      out.try_emplace(o.SubjectKey, std::move(o));
    }
    if (Error e = rows->Err()) return Fail(e);
  }
  return out;
}

// Pages through outputs by id: the caller passes the highest id it has seen and gets the next rows
// in ascending order. Expired outputs are included, since expiry is not looked at here.
Result<std::vector<AgentOutput>> AgentOutputsAfter(Database& db, int64_t group_id,
                                                   const std::vector<std::string>& kinds, int64_t after, int limit) {
  std::vector<AgentOutput> out;
  if (kinds.empty()) return out;
  // A limit outside the range falls back to 200 and is not cut to the nearest bound, so 501 gives
  // 200, not 500.
  if (limit < 1 || limit > 500) limit = 200;
  // The order must follow the placeholders: group, cursor, one entry per kind, then the limit.
  Args args = {group_id, after};
  for (const auto& k : kinds) args.push_back(k);
  args.push_back(limit);
  // Walks the rows after the cursor in id order (the unary plus keeps the
  // group and kind indexes, which would sort every row of the kinds, out).
  auto rows = db.Query(std::string("SELECT ") + kOutputColumns +
                           " FROM agent_outputs WHERE +group_id = ? AND id > ? AND +kind IN (" +
                           Marks(kinds.size()) + ") ORDER BY id LIMIT ?",
                       args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out.push_back(ScanOutput(*rows));
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Deletes what has expired and, for each group, kind and subject, everything past the newest
// `keep` rows. With keep at 2 and five rows, numbers 3 to 5 go. Expired rows are numbered as well
// and take up places among the kept ones.
Result<int64_t> PruneAgentOutputs(Database& db, int keep, TimePoint at) {
  // Zero or a negative number would otherwise delete every output, as row numbers start at 1.
  if (keep <= 0) keep = 1;
  const std::string now = AgentTime(at);
  auto r = db.Exec(
      "DELETE FROM agent_outputs WHERE (expires_at IS NOT NULL AND expires_at != '' AND expires_at <= ?) "
      "OR id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY group_id, kind, subject_key "
      "ORDER BY created_at DESC, id DESC) AS n FROM agent_outputs) WHERE n > ?)",
      {now, keep});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// Removes expired outputs of the given kinds in batches. The result is the number deleted, so a
// count equal to the limit means that more may be waiting.
Result<int64_t> PruneExpiredAgentOutputs(const Context& ctx, Database& db, const std::vector<std::string>& kinds,
                                         TimePoint at, int limit) {
  if (kinds.empty()) return int64_t{0};
  if (limit < 1 || limit > 5000) limit = 1000;
  Args args;
  for (const auto& k : kinds) args.push_back(k);
  args.push_back(AgentTime(at));
  args.push_back(limit);
  // The limit sits in a subselect because SQLite accepts LIMIT directly on DELETE only when built
  // with that option. INDEXED BY makes the statement fail, instead of scanning the table, if that
  // index is gone.
  auto r = db.ExecContext(ctx,
                          "DELETE FROM agent_outputs WHERE id IN (SELECT id FROM agent_outputs INDEXED BY "
                          "idx_agent_outputs_kind_expires WHERE kind IN (" +
                              Marks(kinds.size()) +
                              ") AND expires_at IS NOT NULL AND expires_at != '' AND expires_at <= ? LIMIT ?)",
                          args);
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// ---- Requests.

Error EnqueueAgentRequest(Database& db, const AgentRequest& req) {
  std::string params = req.Params.empty() ? "{}" : req.Params;
  std::string created = req.CreatedAt.empty() ? Now(db) : req.CreatedAt;
  // Enqueuing the same request_id again succeeds and leaves the stored row as it is, whatever its
  // status, so a sender can repeat a request without running it twice. The status is fixed to
  // pending; req.Status is not read.
  return ExecError(db.Exec(
      "INSERT INTO agent_requests (request_id, group_id, kind, params, status, created_at) "
      "VALUES (?, ?, ?, ?, 'pending', ?) ON CONFLICT (request_id) DO NOTHING",
      {req.RequestID, req.GroupID, req.Kind, params, created}));
}

// Takes the group's oldest pending request in two steps: read a candidate, then mark it running on
// condition that it is still pending. An empty result means either that nothing was waiting or
// that another claimer took this candidate first; in the second case other requests may still be
// pending.
Result<std::optional<AgentRequest>> ClaimAgentRequest(Database& db, int64_t group_id, TimePoint at) {
  Row r = db.QueryRow(
      "SELECT id, request_id, group_id, kind, params, created_at FROM agent_requests "
      "WHERE group_id = ? AND status = 'pending' ORDER BY created_at, id LIMIT 1",
      {group_id});
  if (Is(r.Err(), kErrNoRows)) return std::optional<AgentRequest>();
  if (!r.ok()) return Fail(r.Err());
  AgentRequest req;
  req.ID = r.Int64(0);
  req.RequestID = r.Text(1);
  req.GroupID = r.Int64(2);
  req.Kind = r.Text(3);
  req.Params = r.Text(4);
  req.CreatedAt = r.Text(5);
  req.Status = "running";
  req.StartedAt = AgentTime(at);
  // Only while it is still pending: a claimer that lost the race gets
  // nothing.
  auto w = db.Exec("UPDATE agent_requests SET status = 'running', started_at = ? WHERE id = ? AND status = 'pending'",
                   {req.StartedAt, req.ID});
  if (!w) return Fail(w.error());
  if (w->rows_affected == 0) return std::optional<AgentRequest>();
  return std::optional<AgentRequest>(std::move(req));
}

// A set err marks the request failed and stores its message; otherwise it is done with an empty
// message. An output_id of 0 or less is stored as NULL, meaning no output.
Error FinishAgentRequest(Database& db, int64_t id, int64_t output_id, const Error& err) {
  Value output = output_id > 0 ? Value(output_id) : Value(nullptr);
  return ExecError(db.Exec("UPDATE agent_requests SET status = ?, output_id = ?, error_message = ? WHERE id = ?",
                         {err ? "failed" : "done", output, err ? err.Message() : std::string(), id}));
}

// `limit` is a moment, not a count: running requests that started before it become pending again.
// With 12:00:00, one started at 11:59:59 is returned to the queue and one started at 12:00:00 is
// left. The moment must lie far enough back, or a request still being worked on could be claimed a
// second time.
Result<int64_t> RecoverStaleAgentRequests(Database& db, TimePoint limit) {
  auto r = db.Exec(
      "UPDATE agent_requests SET status = 'pending' WHERE status = 'running' AND "
      "(started_at IS NULL OR started_at < ?)",
      {AgentTime(limit)});
  if (!r) return Fail(r.error());
  return r->rows_affected;
}

// ---- Events.

Error RecordAgentEvent(Database& db, const AgentEvent& ev) {
  Value completed = ev.CompletedAt.empty() ? Value(nullptr) : Value(ev.CompletedAt);
  return ExecError(db.Exec(
      "INSERT INTO agent_events (group_id, kind, request_id, status, duration_ms, prompt_tokens, completion_tokens, "
      "model, provider, error_code, error_message, started_at, completed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {ev.GroupID, ev.Kind, ev.RequestID, ev.Status, ev.DurationMS, ev.PromptTokens, ev.CompletionTokens, ev.Model,
       ev.Provider, ev.ErrorCode, ev.ErrorMessage, ev.StartedAt, completed}));
}

Result<int64_t> AgentTokensSince(Database& db, int64_t group_id, TimePoint since) {
  // SUM over no rows is NULL in SQL; COALESCE makes a group without events count as 0 tokens.
  return Count(db.QueryRow(
      "SELECT COALESCE(SUM(prompt_tokens + completion_tokens), 0) FROM agent_events "
      "WHERE group_id = ? AND started_at >= ?",
      {group_id, AgentTime(since)}));
}

Result<int64_t> CountAgentEventsSince(Database& db, const std::string& kind, TimePoint since) {
  return Count(db.QueryRow("SELECT COUNT(*) FROM agent_events WHERE kind = ? AND started_at >= ?",
                           {kind, AgentTime(since)}));
}

// The default TimePoint means that no such event was found since the given time. A stored time
// that cannot be parsed gives the same value, so callers cannot tell the two apart.
Result<TimePoint> LastAgentEventAt(Database& db, int64_t group_id, const std::string& kind,
                                   const std::string& request_id, TimePoint since) {
  Row r = db.QueryRow(
      "SELECT started_at FROM agent_events WHERE group_id = ? AND kind = ? AND request_id = ? AND started_at >= ? "
      "ORDER BY started_at DESC LIMIT 1",
      {group_id, kind, request_id, AgentTime(since)});
  if (Is(r.Err(), kErrNoRows)) return TimePoint{};
  if (!r.ok()) return Fail(r.Err());
  auto t = ParseRFC3339(r.Text(0));
  return t ? *t : TimePoint{};
}

// ---- Signals.

Error RecordAgentSignalDetail(Database& db, int64_t group_id, const std::string& sender, const std::string& email_id,
                              const std::string& action, const std::string& detail) {
  std::string act(TrimSpace(action));
  // A blank action is accepted and nothing is written.
  if (act.empty()) return {};
  // The sender is lowercased so that one address in different spellings is counted together.
  // Action, detail and message id are only trimmed, so their case still separates them.
  return ExecError(
      db.Exec("INSERT INTO agent_signals (group_id, sender, email_id, action, detail, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              {group_id, ToLowerASCII(TrimSpace(sender)), std::string(TrimSpace(email_id)), act,
               std::string(TrimSpace(detail)), Now(db)}));
}

Error RecordAgentSignal(Database& db, int64_t group_id, const std::string& sender, const std::string& email_id,
                        const std::string& action) {
  return RecordAgentSignalDetail(db, group_id, sender, email_id, action, "");
}

// Counts per combination of action, sender and detail. Two signals without detail and one with a
// detail, otherwise equal, come back as two entries with counts 2 and 1.
Result<std::vector<AgentSignalCount>> AgentSignalCountsSince(Database& db, int64_t group_id, TimePoint since) {
  auto rows = db.Query(
      "SELECT action, sender, detail, COUNT(*) FROM agent_signals WHERE group_id = ? AND created_at >= ? "
      "GROUP BY action, sender, detail ORDER BY action, sender, detail",
      {group_id, AgentTime(since)});
  if (!rows) return Fail(rows.error());
  std::vector<AgentSignalCount> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Int64(3)});
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

// Looks for a user setting in the scope cloud_group, keyed by the group's UUID, with exactly the
// value '1'. Anything else counts as off: group 0, a group without a UUID, another value, and also
// a failed read.
bool GroupCloudSyncOn(Database& db, int64_t group_id) {
  if (group_id == 0) return false;
  Row r = db.QueryRow(
      "SELECT 1 FROM account_groups g JOIN user_settings s ON s.scope = 'cloud_group' AND s.key = g.group_uuid "
      "WHERE g.id = ? AND g.group_uuid IS NOT NULL AND g.group_uuid != '' AND s.value = '1'",
      {group_id});
  return r.ok();
}

// ---- Answers to proposed actions.

Result<bool> ClaimActionDecision(Database& db, const std::string& proposal_id, int64_t group_id,
                                 const std::string& tool, const std::string& state) {
  // The conflict rule on proposal_id lets the first answer win. One row affected means this call
  // recorded the decision; zero means an earlier one stands and is unchanged, so only a caller
  // that gets true should act on the proposal.
  auto r = db.Exec(
      "INSERT INTO agent_action_decisions (proposal_id, group_id, tool, state, decided_at) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(proposal_id) DO NOTHING",
      {proposal_id, group_id, tool, state, Now(db)});
  if (!r) return Fail(r.error());
  return r->rows_affected == 1;
}

Error SetActionDecisionSay(Database& db, const std::string& proposal_id, const std::string& say) {
  return ExecError(db.Exec("UPDATE agent_action_decisions SET say = ? WHERE proposal_id = ? AND state = 'approved'",
                           {say, proposal_id}));
}

// Takes an approval back by deleting its row, after which ClaimActionDecision can succeed again
// for that proposal. Decisions in another state stay.
Error ReleaseActionApproval(Database& db, const std::string& proposal_id) {
  return ExecError(
      db.Exec("DELETE FROM agent_action_decisions WHERE proposal_id = ? AND state = 'approved'", {proposal_id}));
}

// Returns nothing both for an undecided proposal and for a failed read. ActionDecisions reports
// the failure as an error instead.
std::optional<ActionDecision> GetActionDecision(Database& db, const std::string& proposal_id) {
  Row r = db.pointQueryRow("SELECT state, say FROM agent_action_decisions WHERE proposal_id = ?", {proposal_id});
  if (!r.ok()) return std::nullopt;
  return ActionDecision{r.Text(0), r.Text(1)};
}

Result<std::map<std::string, ActionDecision>> ActionDecisions(Database& db, const std::vector<std::string>& ids) {
  std::map<std::string, ActionDecision> out;
  if (ids.empty()) return out;
  // The ids travel as one JSON parameter, so the SQL is the same for any number of them. Repeated
  // ids do no harm, and ids without a decision are missing from the map.
  auto rows = db.Query(
      "SELECT proposal_id, state, say FROM agent_action_decisions "
      "WHERE proposal_id IN (SELECT value FROM json_each(?))",
      {JSONList(ids)});
  if (!rows) return Fail(rows.error());
  while (rows->Next()) out[rows->Text(0)] = {rows->Text(1), rows->Text(2)};
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace kestiva::db
