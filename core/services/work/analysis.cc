// A work item's analysis: a short conversation with the group's model that
// may look things up with the assistant's tools and the user's connectors,
// may propose write actions, and must end in a Markdown report.
#include "core/agent/llm/llm.h"
#include "core/agent/readers.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/messages/bodies_table.h"
#include "core/services/work/work_service.h"

namespace kestiva::services::work {

namespace {

// Counts model calls, not tool calls: the last of the six is still asked, with kLastTurn added,
// and a job without a report after it fails.
constexpr int kTurns = 6;
constexpr int kToolBudget = 8;
// Counted in code points, so accented text is not cut earlier than plain ASCII.
constexpr size_t kEmailPoints = 12000;

// The forms listed here are a contract with the loop in produceWithActions: ParseSharedAction
// reads the "mcp" and "tool" forms, and the loop itself looks up "report". A form changed here
// must change there too. The tool names are literal text, so renaming a tool in the registry does
// not reach the prompt.
const char kSystemPrompt[] =
    "You are Kestiva doing a background analysis job. Your output is a report the user reads later, not a chat "
    "reply. Every turn is JSON only and exactly one of these five forms:\n"
    "{\"mcp\":{\"list\":true}} lists the connected MCP servers and each one's tools (name and description).\n"
    "{\"mcp\":{\"server\":\"github\",\"tool\":\"get_pull_request\",\"args\":{\"owner\":\"acme\",\"repo\":\"app\","
    "\"number\":42}}} calls one MCP tool on a connected server.\n"
    "{\"tool\":{\"list\":true}} lists Kestiva's own tools (calendar, to-do list, free times, invitations, working "
    "hours) with their arguments.\n"
    "{\"tool\":{\"name\":\"free_slots\",\"args\":{\"count\":3}}} calls one own tool. Read tools answer at once. The "
    "write tools task_add, task_add_note, task_set_state, task_schedule, task_suggest_dismiss, rsvp, event_create, "
    "event_update, working_hours_set and reply_with_availability do not run: each becomes a proposal the user "
    "approves with one press. An emailId argument is optional and defaults to the email the job is about.\n"
    "{\"report\":\"...markdown...\"} is the finished report: a one-line headline answer, then the key findings as "
    "short bullets, then next steps the user can act on.\n"
    "Rules: use tools only when the job needs them, otherwise report at once. Read before acting; when a write "
    "tool is refused because it is not enabled, report what could be read. For a connected service (issue tracker, "
    "code repository, documents) list the MCP tools first and call the right one rather than guess its contents. "
    "Use only the material given or fetched and say plainly what is missing instead of inventing it. When the user "
    "asks for something to be done, call the matching write tool and say that it was proposed and waits for "
    "approval, never that it was done. Give dates and times in the user's words or plain phrases, never as "
    "computed instants. To book a meeting, call free_slots first and pass the chosen slot's number as slotIndex.";

// Joined straight onto the rules above, hence the leading blank line.
const char kLastTurn[] = "\n\nThis is your last turn: reply now with {\"report\":\"...\"}.";

// Returns the first n code points of s and sets *cut when bytes are left over. With n = 12000, a
// text of 12001 "x" gives 12000 of them and *cut = true; one of exactly 12000 comes back whole
// with *cut = false. Stepping by decoded length keeps a multi-byte character from being split.
std::string CutPoints(const std::string& s, size_t n, bool* cut) {
  size_t i = 0, points = 0;
  while (i < s.size() && points < n) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    i += len;
    ++points;
  }
  *cut = i < s.size();
  return s.substr(0, i);
}

}  // namespace

// Runs the conversation for one job. Each turn sends the whole history; the reply is either a
// report, which ends the job, or one action, whose answer is added to the history for the next
// turn. Proposals gather in the tool run and leave only with a report, so an error return drops
// them.
Result<WorkService::Produced> WorkService::produceWithActions(const Context& ctx, const db::WorkItem& item) {
  if (!CompleterFor) return Fail(Error::New("AI is not configured"));
  CompleterPtr client = CompleterFor(item.GroupID);
  if (!client) return Fail(Error::New("AI is not configured for this mailbox"));

  std::string first = "THE JOB:\n" + std::string(TrimUnicodeSpace(item.Prompt)) + "\n";
  // A missing or blank body is no error: the job then runs on the prompt alone, without the email
  // section.
  if (!item.SourceEmailID.empty() && DB) {
    if (auto body = db::CanonicalBody(*DB, item.SourceEmailID); body && !TrimUnicodeSpace(*body).empty()) {
      bool cut = false;
      std::string text = CutPoints(std::string(TrimUnicodeSpace(*body)), kEmailPoints, &cut);
      // The ellipsis shows the model that the email goes on beyond what it was given.
      if (cut) text += "…";
      first += "\nTHE EMAIL IT IS ABOUT:\n" + text + "\n";
    }
  }

  agenttools::ToolEnv env = agenttools::newToolEnv(DB.get(), item.GroupID, item.SourceEmailID, Zone, ToolDeps);
  env.Host = ToolHost;
  env.MCP = MCP;
  env.ServerSide = ServerSide;
  env.Registry = Tools;
  // Lives outside the loop so that the tool budget and the collected proposals span all turns. It
  // takes env by move, so the fields above have to be set first.
  agenttools::agentToolRun tools(std::move(env), kToolBudget);

  std::vector<agent::llm::Message> messages = {{"user", first}};
  for (int turn = 1; turn <= kTurns; ++turn) {
    agent::llm::CompletionReq req;
    req.SystemPrompt = std::string(kSystemPrompt) + (turn == kTurns ? kLastTurn : "");
    req.Messages = messages;
    req.MaxTokens = 1600;
    req.Temperature = 0.3;
    auto reply = client->Complete(ctx, req);
    // A failed model call ends the job at once, with no second try; cancelling the job's context
    // comes out here too when the client reports it.
    if (!reply) return Fail(reply.error());
    std::string text(TrimUnicodeSpace(reply->Content));
    // The model may put prose around its JSON: from "Let me add it. {...}" only the object is
    // parsed.
    std::string object = agent::firstJSONObject(text);
    auto j = ParseJSON(object);
    agenttools::agentSharedAction action;
    std::string report;
    bool decoded = j && j->is_object();
    if (decoded) {
      action = agenttools::ParseSharedAction(object);
      if (auto it = j->find("report"); it != j->end() && it->is_string()) report = it->get<std::string>();
    }
    std::string trimmed_report(TrimUnicodeSpace(report));
    // A reply that holds neither an action nor a report is taken as the report itself, so plain
    // Markdown is accepted. {"report":" "} also lands here, since its report trims to nothing, and
    // the raw reply is returned. Only a reply that is blank as a whole fails.
    if (!decoded || (!action.mcp && !action.tool && trimmed_report.empty())) {
      if (text.empty()) return Fail(Error::New("the analysis came back empty"));
      return Produced{text, tools.proposals()};
    }
    // Tested before the dispatch: a reply with both a report and a tool call ends the job, and
    // that call is not run.
    if (!trimmed_report.empty()) return Produced{trimmed_report, tools.proposals()};
    // One action a turn: when a reply has both forms, "mcp" wins and the "tool" part is passed as
    // null.
    auto [answer, handled] = tools.dispatchAgentAction(ctx, action.mcp ? &*action.mcp : nullptr,
                                                       !action.mcp && action.tool ? &*action.tool : nullptr);
    // The reply goes back unparsed, prose included, followed by the tool's answer in the user
    // role. This keeps the roles alternating: turn two sends three messages, turn three sends
    // five.
    messages.push_back({"assistant", reply->Content});
    messages.push_back({"user", answer});
  }
  return Fail(Error::New("the analysis did not finish with a report"));
}

}  // namespace kestiva::services::work
