/*
 * Holds the tools a model may call and runs the calls of one question. Features fill a registry;
 * when a run is built, the registered rows are filtered and sorted once into the run's table,
 * using its own copy of the environment. A model reply is parsed into an MCP call or a tool call,
 * and the dispatcher charges it to the budget before it lists, reads, forwards to the connector
 * service or records a proposal. Proposals collect in the run for the user to decide on. Failures
 * come back as text for the model, not as errors.
 */
#include "core/services/agenttools/tools.h"

#include <algorithm>
#include <map>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/services/mcp/mcp_service.h"

namespace kestiva::services::agenttools {

namespace {

// The table's order (the listing and the name search follow it).
const char* const kTableOrder[] = {
    "tasks_week",     "task_suggest", "meeting_request",      "free_slots",     "working_hours_get",
    "agenda",         "emails_with_tag", "invitation",        "free_busy",      "task_add",
    "task_add_note",  "task_suggest_dismiss", "task_set_state", "task_schedule", "rsvp",
    "event_create",   "event_update", "working_hours_set",    "reply_with_availability",
};

// These texts go to the model as the result of its call, so the wording steers its next step. The
// tests compare them in full, so a change here needs one there.
const char kBudgetText[] = "You have used enough tool calls for this question. Finish now with what you have.";
const char kNoNameText[] =
    "To call a tool, give its name: {\"tool\":{\"name\":\"…\",\"args\":{…}}}. Use {\"tool\":{\"list\":true}} to see "
    "them.";
const char kTooManyProposals[] =
    "You have proposed enough actions for this question. Finish now and say what you proposed.";
const char kNoMCP[] = "No MCP connectors are configured for this mailbox.";
const char kMCPNeedsBoth[] =
    "To call an MCP tool, name both a server and a tool. Use {\"mcp\":{\"list\":true}} first to see them.";

const Json* Member(const Json& obj, std::string_view name) { return MemberFold(obj, name); }

bool BoolOf(const Json& obj, std::string_view name) {
  const Json* v = Member(obj, name);
  return v && v->is_boolean() && v->get<bool>();
}

std::string TextOf(const Json& obj, std::string_view name) {
  const Json* v = Member(obj, name);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Keeps the value as JSON text for the tool to decode later. Absent and null both become "", which
// toolArgs reads as no arguments.
std::string RawOf(const Json& obj, std::string_view name) {
  const Json* v = Member(obj, name);
  return v && !v->is_null() ? DumpJSON(*v) : "";
}

}  // namespace

// Positions start at 1 because 0 stands for an unlisted name: "agenda" has index 5 and gives 6.
int TablePosition(std::string_view name) {
  for (size_t i = 0; i < std::size(kTableOrder); ++i) {
    if (name == kTableOrder[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

// ---- The registry and the table.

void ToolRegistry::Register(Tool row, Available available) {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) {
    // A repeated name takes over the row and its condition but keeps the old seq, so replacing a
    // row does not move it.
    if (e.row.Name == row.Name) {
      e.row = std::move(row);
      e.available = std::move(available);
      return;
    }
  }
  entries_.push_back({std::move(row), std::move(available), next_seq_++});
}

std::vector<Tool> ToolRegistry::TableFor(const ToolEnv& env) const {
  std::vector<Entry> entries;
  {
    // Copied under the lock and then used without it: the availability callbacks run below, and
    // one that came back to this registry would deadlock on mu_, which is not recursive.
    std::lock_guard lk(mu_);
    entries = entries_;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    int pa = TablePosition(a.row.Name), pb = TablePosition(b.row.Name);
    // Unlisted names get 1000, past the last listed position, and seq settles the order among
    // them.
    if (pa == 0) pa = 1000;
    if (pb == 0) pb = 1000;
    if (pa != pb) return pa < pb;
    return a.seq < b.seq;
  });
  std::vector<Tool> out;
  for (auto& e : entries) {
    if (e.available && !e.available(env)) continue;
    out.push_back(std::move(e.row));
  }
  return out;
}

ToolRegistry& ToolRegistry::Default() {
  static ToolRegistry registry;
  return registry;
}

std::vector<Tool> agentTools(const ToolEnv& env) {
  return (env.Registry ? *env.Registry : ToolRegistry::Default()).TableFor(env);
}

// ---- The environment.

ToolEnv newToolEnv(db::Database* db, int64_t group_id, const std::string& focus_email_id, const std::string& zone,
                   const ToolEnvDeps& deps) {
  ToolEnv env;
  env.Now = (deps.clock ? *deps.clock : RealClock()).Now();
  env.Zone = zone;
  if (db && deps.working_zone) env.Zone = deps.working_zone(*db, group_id, zone);
  env.DB = db;
  env.GroupID = group_id;
  env.FocusEmailID = std::string(TrimSpace(focus_email_id));
  env.Dates = deps.dates ? deps.dates : std::make_shared<CalendarDates>();
  return env;
}

Error toolArgs(std::string_view args, const std::function<Error(std::string_view)>& decode) {
  std::string_view t = TrimSpace(args);
  if (t.empty() || t == "null") return {};
  if (Error e = decode(t)) return Error::New("the args are not valid for this tool (" + e.Message() + ")");
  return {};
}

Result<std::optional<emailRef>> ParseEmailRef(std::string_view json_value) {
  std::string_view t = TrimSpace(json_value);
  if (t.empty()) return std::optional<emailRef>();
  auto j = ParseJSON(t);
  if (!j || j->is_null()) return std::optional<emailRef>();
  emailRef r;
  if (j->is_number_integer()) {
    r.num = j->get<int64_t>();
  } else if (j->is_number()) {
    r.num = static_cast<int64_t>(j->get<double>());
  } else if (j->is_string()) {
    r.raw = std::string(TrimSpace(j->get<std::string>()));
  } else {
    return Fail(Error::New("emailId must be a number or a string"));
  }
  return std::optional<emailRef>(r);
}

Result<db::EmailDB> email(const ToolEnv& env, const std::optional<emailRef>& ref) {
  // Starts from the focus message and lets the reference override it. A reference holding 0 and no
  // text leaves the focus message in place.
  std::string id = env.FocusEmailID;
  if (ref) {
    int64_t num = ref->num;
    if (num == 0 && !ref->raw.empty() && env.WorkingSet) {
      char* end = nullptr;
      long long v = std::strtoll(ref->raw.c_str(), &end, 10);
      // The text must be a number to its last character. With a working set, "3" becomes number 3,
      // while "3a" and "m-1" stop early, give 0 and are used as message ids.
      num = end && *end == '\0' ? v : 0;
    }
    if (num != 0 && env.WorkingSet) {
      id = env.WorkingSet(num);
      if (id.empty()) return Fail(Error::New("there is no message " + std::to_string(num) + " in the working set"));
    } else if (!ref->raw.empty()) {
      id = ref->raw;
    }
  }
  if (TrimSpace(id).empty()) return Fail(Error::New("name the email (emailId)"));
  if (!env.DB) return Fail(Error::New("no mailbox"));
  auto row = db::GetEmail(*env.DB, std::string(TrimSpace(id)));
  if (!row) return Fail(Error::New("that email is not here"));
  // The id can come from the model, so the account's group is checked against the question's
  // mailbox; without this a question could read mail of another group.
  auto account = db::GetAccount(*env.DB, row->AccountID);
  if (!account || account->GroupID != env.GroupID) return Fail(Error::New("that email is not in this mailbox"));
  return *row;
}

// Text that is not a JSON object leaves both parts unset, and dispatchAgentAction reports a reply
// with neither as not handled.
agentSharedAction ParseSharedAction(std::string_view reply_json) {
  agentSharedAction out;
  auto j = ParseJSON(reply_json);
  if (!j || !j->is_object()) return out;
  if (const Json* m = Member(*j, "mcp"); m && m->is_object()) {
    inboxMCPArgs a;
    a.list = BoolOf(*m, "list");
    a.server = TextOf(*m, "server");
    a.tool = TextOf(*m, "tool");
    const Json* args = Member(*m, "args");
    a.args = args && args->is_object() ? DumpJSON(*args) : "{}";
    out.mcp = a;
  }
  if (const Json* t = Member(*j, "tool"); t && !t->is_null()) {
    // A value of another type, such as 5, still counts as a call with an empty name, so the model
    // is told how to name a tool.
    agentToolCall c;
    if (t->is_string()) {
      c.name = std::string(TrimSpace(t->get<std::string>()));
    } else if (t->is_object()) {
      c.list = BoolOf(*t, "list");
      c.name = TextOf(*t, "name");
      c.args = RawOf(*t, "args");
    }
    out.tool = c;
  }
  return out;
}

std::string clip(std::string_view text) {
  if (text.size() <= kClipBytes) return std::string(text);
  // Steps by whole characters so that a cut does not split one. The limit is tested in bytes above
  // but counted in characters here, so 3000 three-byte characters (9000 bytes) come out whole,
  // with only the note added.
  size_t at = 0, chars = 0;
  while (at < text.size() && chars < kClipBytes) {
    size_t len = 1;
    DecodeRune(text, at, &len);
    at += len ? len : 1;
    ++chars;
  }
  std::string out(text.substr(0, at));
  if (at < text.size()) out += "…";
  out += "\n(cut — ask for less)";
  return out;
}

// ---- One question's run.

agentToolRun::agentToolRun(ToolEnv env, int budget) : env_(std::move(env)), budget_(budget) {
  // Uses env_ because the parameter env has already been moved from. The table is fixed here: a
  // later registration or a change through env() does not alter it.
  table_ = agentTools(env_);
}

std::pair<std::string, bool> agentToolRun::dispatchAgentAction(const Context& ctx, const inboxMCPArgs* mcp_call,
                                                               const agentToolCall* tool) {
  if ((!mcp_call && !tool) || !has_env_) return {"", false};
  // Checked before counting, so a refused call does not raise calls_. Each call that gets past
  // this point costs one, including listings, unknown names and failures.
  if (calls_ >= budget_) return {kBudgetText, true};
  ++calls_;
  if (mcp_call) return {clip(runMCP(ctx, *mcp_call)), true};
  if (tool->list) return {clip(listTools(ctx)), true};
  std::string name(TrimSpace(tool->name));
  if (name.empty()) return {kNoNameText, true};
  // The name is split at the first dot after the prefix, so mcp.a.b.c is tool "b.c" on server "a".
  // Without a second dot it goes on to the table lookup.
  if (name.starts_with("mcp.")) {
    std::string rest = name.substr(4);
    size_t dot = rest.find('.');
    if (dot != std::string::npos) {
      inboxMCPArgs call;
      call.server = rest.substr(0, dot);
      call.tool = rest.substr(dot + 1);
      auto args = ParseJSON(TrimSpace(tool->args).empty() ? "{}" : tool->args);
      call.args = args && args->is_object() ? DumpJSON(*args) : "{}";
      return {clip(runMCP(ctx, call)), true};
    }
  }
  const Tool* row = nullptr;
  for (const auto& t : table_) {
    if (t.Name == name) {
      row = &t;
      break;
    }
  }
  if (!row) return {"There is no tool named " + Quote(name) + ". Use {\"tool\":{\"list\":true}} to see the tools.", true};
  if (row->Class == kRead) {
    if (!row->Run) return {"TOOL " + name + " failed: the tool is not available here", true};
    auto got = row->Run(ctx, env_, tool->args);
    if (!got) return {"TOOL " + name + " failed: " + got.error().Message(), true};
    return {clip("TOOL " + name + " RESULT:\n\n" + *got), true};
  }
  // Any class other than kRead lands here, so nothing but a read row is run at once.
  return {propose(ctx, *row, tool->args), true};
}

std::string agentToolRun::propose(const Context& ctx, const Tool& row, std::string_view args) {
  // The cap comes first, so at five proposals even a repeat of an earlier action gets this text
  // and the tool is not asked.
  if (proposals_.size() >= kMaxProposals) return kTooManyProposals;
  if (!row.Propose) return "TOOL " + row.Name + " could not be proposed: the tool is not available here";
  auto got = row.Propose(ctx, env_, args);
  if (!got) return "TOOL " + row.Name + " could not be proposed: " + got.error().Message();
  ActionProposal p = std::move(*got);
  // The table's name replaces whatever the tool set, and does so before the comparison below,
  // since sameAs looks at Tool. Risk and group are filled only where the tool left them empty or
  // zero.
  p.Tool = row.Name;
  if (p.Risk.empty()) p.Risk = row.Risk;
  if (p.GroupID == 0) p.GroupID = env_.GroupID;
  for (const auto& earlier : proposals_) {
    if (earlier.sameAs(p)) {
      return "PROPOSED already (id " + earlier.ID + "): " + earlier.Say +
             " — pending the user's approval. Do not propose it again.";
    }
  }
  // Numbered only after the duplicate check, so a repeat keeps pointing at the first id and takes
  // no slot.
  p.ID = newActionID();
  proposals_.push_back(p);
  return "PROPOSED (id " + p.ID + "): " + p.Say +
         " — pending the user's approval. It has NOT been done. Tell the user you proposed it.";
}

std::string agentToolRun::listTools(const Context& ctx) {
  std::string out = "KESTIVA TOOLS (call with {\"tool\":{\"name\":\"…\",\"args\":{…}}}):\n\nREAD (run at once):\n";
  for (const auto& t : table_) {
    if (t.Class == kRead) out += "  - " + t.Name + " " + t.ArgsHint + ": " + t.Description + "\n";
  }
  out += "\nWRITE (PROPOSED only; the user approves):\n";
  for (const auto& t : table_) {
    if (t.Class != kRead) out += "  - " + t.Name + " " + t.ArgsHint + ": " + t.Description + "\n";
  }
  out += "\n<message> is ";
  bool ws = static_cast<bool>(env_.WorkingSet), focus = !env_.FocusEmailID.empty();
  if (ws && focus) {
    out += "a working-set number, or omit it for the email the user has open (#1).";
  } else if (ws) {
    out += "a working-set number.";
  } else if (focus) {
    out += "optional: it defaults to the email this question is about.";
  } else {
    out += "an email id.";
  }
  out += "\n";
  if (env_.MCP && env_.MCP->Enabled(env_.GroupID)) {
    // A connector listing that fails or is blank is left out, so the model still gets the built-in
    // tools.
    auto list = env_.MCP->ServerTools(ctx, env_.GroupID);
    if (list && !TrimSpace(*list).empty()) {
      out += "\nCONNECTED MCP TOOLS (call with {\"mcp\":{\"server\":\"…\",\"tool\":\"…\",\"args\":{…}}}):\n\n" + *list +
             "\n";
    }
  }
  return out;
}

std::string agentToolRun::runMCP(const Context& ctx, const inboxMCPArgs& call) {
  if (!env_.MCP || !env_.MCP->Enabled(env_.GroupID)) return kNoMCP;
  if (call.list) {
    auto list = env_.MCP->ServerTools(ctx, env_.GroupID);
    if (!list) return "Could not list the MCP tools: " + list.error().Message();
    return "CONNECTED MCP TOOLS:\n\n" + *list;
  }
  std::string server(TrimSpace(call.server)), tool(TrimSpace(call.tool));
  if (server.empty() || tool.empty()) return kMCPNeedsBoth;
  auto got = env_.MCP->CallServerTool(ctx, env_.GroupID, server, tool, call.args.empty() ? "{}" : call.args);
  if (!got) return "MCP " + server + "." + tool + " failed: " + got.error().Message();
  return "MCP " + server + "." + tool + " RESULT:\n\n" + *got;
}

}  // namespace kestiva::services::agenttools
