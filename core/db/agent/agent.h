// The agent store: what the AI features produce and what it cost, in four
// tables that the desktop's database and every hub user's database hold in
// the same shape.
//
//  - agent_outputs: one row per artifact (a thread summary, an ask ranking,
//    a message's facts). Written once by the host that owns the group and
//    read by everyone; the newest of a kind for a subject wins.
//  - agent_requests: the durable queue of on-demand producer runs.
//  - agent_events: one row per run or model call, with its time, tokens and
//    outcome; budgets are counted from it.
//  - agent_signals: the user's reactions to AI picks and proposals.
//  - agent_action_decisions: the user's answer to each proposed action
//    ("approved" or "dismissed"), one row per proposal id.
//
// Every time here is RFC 3339 text in UTC with whole seconds and "Z": the
// store writes its own times so, formats every time argument so, and
// compares times as text, which orders correctly only in that one form.
// "Now" is the handle's clock. Database errors come back unchanged; not
// finding a row is never an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct AgentOutput {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Kind;
  std::string SubjectKey;        // a thread key, a sender, "" for the group
  std::string SourceMessageIDs;  // JSON list of message ids
  std::string Payload;           // the kind's JSON
  std::string Model;             // "" when no model was involved
  int PromptVersion = 0;
  std::string ProducedBy;  // "device" or "server"
  bool IsRead = false;
  std::string CreatedAt;
  std::string ExpiresAt;  // "" for never
};

struct AgentRequest {
  int64_t ID = 0;
  std::string RequestID;
  int64_t GroupID = 0;
  std::string Kind;
  std::string Params;
  std::string Status;  // "pending", "running", "done", "failed"
  int64_t OutputID = 0;
  std::string ErrorMessage;
  std::string CreatedAt;
  std::string StartedAt;
};

struct AgentEvent {
  int64_t GroupID = 0;
  std::string Kind;
  std::string RequestID;
  std::string Status;  // "success" or "failed"
  int64_t DurationMS = 0;
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  std::string Model;
  std::string Provider;
  std::string ErrorCode;
  std::string ErrorMessage;
  std::string StartedAt;
  std::string CompletedAt;  // "" stores NULL
};

struct AgentSignalCount {
  std::string Action;
  std::string Sender;
  std::string Detail;
  int64_t Count = 0;
};

// The store's time text: RFC 3339, UTC, whole seconds.
std::string AgentTime(TimePoint t);

// ---- Outputs.

// A blank CreatedAt becomes now, a blank ProducedBy "device", a blank
// ExpiresAt NULL; ID and IsRead are ignored. The new row id.
Result<int64_t> PutAgentOutput(Database& db, const AgentOutput& out);
// The newest row of (group, kind, subject) unexpired at `at` (latest
// created_at, then highest id); nullopt when there is none.
Result<std::optional<AgentOutput>> LatestAgentOutput(Database& db, int64_t group_id, const std::string& kind,
                                                     const std::string& subject, TimePoint at);
// Per subject of (group, kind), its newest row counting expired ones; the
// subject is present only when that row is unexpired at `at`.
Result<std::map<std::string, AgentOutput>> LatestAgentOutputsByKind(Database& db, int64_t group_id,
                                                                    const std::string& kind, TimePoint at);
// Per subject, its newest row unexpired at `at`. Blank and repeated keys
// are dropped; the keys are read in chunks of 200 under ctx.
Result<std::map<std::string, AgentOutput>> LatestAgentOutputsForSubjects(const Context& ctx, Database& db,
                                                                         int64_t group_id, const std::string& kind,
                                                                         const std::vector<std::string>& subjects,
                                                                         TimePoint at);
// The change feed: rows of the group with id above `after` whose kind is
// listed, by id; limit 1..500, else 200. No kinds: nothing, no query.
Result<std::vector<AgentOutput>> AgentOutputsAfter(Database& db, int64_t group_id,
                                                   const std::vector<std::string>& kinds, int64_t after, int limit);
// Over all groups: deletes every row expired at `at` and every row beyond
// the `keep` newest (at least 1) of its (group, kind, subject). The count.
Result<int64_t> PruneAgentOutputs(Database& db, int keep, TimePoint at);
// Deletes at most `limit` (1..5000, else 1000) rows of the kinds expired at
// `at`, found through the partial expiry index (the statement names it, and
// fails without it). No kinds: nothing, no statement.
Result<int64_t> PruneExpiredAgentOutputs(const Context& ctx, Database& db, const std::vector<std::string>& kinds,
                                         TimePoint at, int limit);

// ---- Requests.

// Status "pending"; "{}" for blank params; created now when blank. A request
// id already stored leaves the table as it is, without error.
Error EnqueueAgentRequest(Database& db, const AgentRequest& req);
// The group's oldest pending request, marked running at `at`; nullopt when
// there is none or another claimer took it first.
Result<std::optional<AgentRequest>> ClaimAgentRequest(Database& db, int64_t group_id, TimePoint at);
// "done" without an error, "failed" with its text; output_id NULL when not
// above 0.
Error FinishAgentRequest(Database& db, int64_t id, int64_t output_id, const Error& err);
// Over all groups: "running" rows started before `limit` (or never) become
// "pending" again. The count.
Result<int64_t> RecoverStaleAgentRequests(Database& db, TimePoint limit);

// ---- Events.

Error RecordAgentEvent(Database& db, const AgentEvent& ev);
// Prompt plus completion tokens of the group's events started at or after
// `since`.
Result<int64_t> AgentTokensSince(Database& db, int64_t group_id, TimePoint since);
// Events of the kind, of every group, started at or after `since`.
Result<int64_t> CountAgentEventsSince(Database& db, const std::string& kind, TimePoint since);
// The start of the newest matching event at or after `since`; the zero
// time when there is none (or its stored time does not read).
Result<TimePoint> LastAgentEventAt(Database& db, int64_t group_id, const std::string& kind,
                                   const std::string& request_id, TimePoint since);

// ---- Signals.

// A blank action stores nothing. The sender is stored trimmed and lower
// case, the message id, action and detail trimmed.
Error RecordAgentSignalDetail(Database& db, int64_t group_id, const std::string& sender, const std::string& email_id,
                              const std::string& action, const std::string& detail);
Error RecordAgentSignal(Database& db, int64_t group_id, const std::string& sender, const std::string& email_id,
                        const std::string& action);
// The group's signals since `since`, counted per (action, sender, detail)
// in that order.
Result<std::vector<AgentSignalCount>> AgentSignalCountsSince(Database& db, int64_t group_id, TimePoint since);

// ---- Who runs a group.

// The group is marked as run by the sync server: the user setting of scope
// "cloud_group" keyed by the group's cross-device identifier is exactly
// "1". A group without an identifier has no such setting. Failures read as
// false.
bool GroupCloudSyncOn(Database& db, int64_t group_id);

// ---- Answers to proposed actions.

struct ActionDecision {
  std::string State;  // "approved" or "dismissed"
  std::string Say;    // an approval's confirmation, once it was carried out
};

// Records the answer to a proposal unless one is recorded already: true
// when this call recorded it. An approval is recorded before the action
// runs, so two approvals of one proposal, at the same time or after a
// restart, carry it out once.
Result<bool> ClaimActionDecision(Database& db, const std::string& proposal_id, int64_t group_id,
                                 const std::string& tool, const std::string& state);
// The approval's confirmation, once the action was carried out.
Error SetActionDecisionSay(Database& db, const std::string& proposal_id, const std::string& say);
// Takes back an approval whose action failed, so it can be approved again.
Error ReleaseActionApproval(Database& db, const std::string& proposal_id);
std::optional<ActionDecision> GetActionDecision(Database& db, const std::string& proposal_id);
// The recorded answers among these proposal ids.
Result<std::map<std::string, ActionDecision>> ActionDecisions(Database& db, const std::vector<std::string>& ids);

}  // namespace kestiva::db
