// The inbox summary of EmailAskService; see ask_service.h.
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/assistant/assistant.h"
#include "core/services/ai/persona.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/triage/summary.h"

namespace kestiva::services::assistant {

namespace {

// Midnight that starts today in the user's working-hours zone (this
// computer's when none is stored): on the hub the process's zone is the
// server's, not the user's.
TimePoint TodayStart(db::Database& db, TimePoint now) {
  auto [hours, zone] = calendar::LoadWorkingHours(&db, "", now);
  auto local = zone.ToLocal(now);
  // Flooring is done on local time and then converted back. In a zone two hours ahead of UTC,
  // 23:30 UTC on 4 March is 01:30 on the 5th, so today starts at 22:00 UTC on the 4th.
  return zone.FromLocal(std::chrono::floor<std::chrono::days>(local));
}

}  // namespace

std::shared_ptr<const agent::llm::Completer> EmailAskService::summaryCompleter(int64_t group_id) {
  auto c = completerFor(group_id);
  auto* persona = dynamic_cast<const ai::PersonaCompleter*>(c.get());
  // A null completer also fails the cast and is returned as it is; SummarizeInbox checks for it.
  if (!persona || !DB) return c;
  // The persona completer offers every active learning; a summary offers
  // the first 15 (oldest first), blank ones among them left out.
  std::vector<std::string> learnings;
  // If the list can't be read, the summary goes ahead without learnings.
  if (auto all = db::ListActiveLearnings(*DB, group_id); all) {
    // The limit counts positions, not kept texts: one blank among the first 15 leaves 14, and the
    // 16th does not move up.
    for (size_t i = 0; i < all->size() && i < triage::kSummaryLearnings; ++i) {
      if (!TrimSpace((*all)[i].Text).empty()) learnings.push_back(std::string(TrimSpace((*all)[i].Text)));
    }
  }
  return std::make_shared<ai::PersonaCompleter>(persona->inner(), persona->persona(), std::move(learnings));
}

// Tries the hub first and falls back to the local model if that fails. The refresh flag matters
// only to the hub, since the local path builds a new summary on each call.
Result<hubagent::InboxSummary> EmailAskService::SummarizeInbox(const Context& ctx, int64_t group_id, bool refresh) {
  if (!DB) return Fail(agent::llm::ErrNoCompleter);
  // An Override rules out the hub altogether.
  if (!Override && Cross && hubagent::serverAgentPreferred()) {
    if (std::string account = hubagent::cloudAccountEmailForGroup(*DB, group_id); !account.empty()) {
      if (auto got = Cross->SummarizeInboxViaServer(ctx, account, refresh); got) return *got;
    }
  }
  auto completer = summaryCompleter(group_id);
  if (!completer) return Fail(agent::llm::ErrNoCompleter);
  auto ids = db::ListActiveAccountIDsByGroup(*DB, group_id);
  if (!ids) return Fail(ids.error());
  // One reading of the clock serves both the start of the day and the invitation line.
  const TimePoint now = DB->clock().Now();
  triage::SummaryCandidates got = triage::collectSummaryCandidates(*DB, group_id, *ids, TodayStart(*DB, now));
  hubagent::InboxSummary out;
  out.Scope = got.scope;
  out.Total = static_cast<int>(got.cands.size());
  // Without mail today the model is not called and open invitations are not reported; the scope is
  // still filled in.
  if (got.cands.empty()) return out;
  auto [text, considered] = triage::summaryBlocks(*DB, got.cands);
  std::string user = "TODAY'S EMAILS:\n\n" + text;
  if (std::string line = triage::invitationAttentionLine(DB.get(), group_id, *ids, now); !line.empty()) {
    user = line + "\n\n" + user;
  }
  agent::llm::CompletionReq req;
  req.SystemPrompt = triage::kSummaryPrompt;
  req.Messages.push_back({"user", user});
  req.MaxTokens = 1200;
  req.Temperature = 0.3;
  auto reply = completer->Complete(ctx, req);
  if (!reply) return Fail(reply.error());
  out.Summary = std::string(TrimSpace(reply->Content));
  out.Considered = considered;
  // With 12 conversations found and 10 fitted into the prompt, the summary is marked partial.
  out.Partial = considered < out.Total;
  out.Model = reply->Model;
  return out;
}

}  // namespace kestiva::services::assistant
