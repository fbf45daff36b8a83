// Command intent; see intent.h.
#include "core/services/intent/intent.h"

#include <map>

#include "core/base/text.h"
#include "core/services/dates/dates.h"

namespace kestiva::services::intent {

namespace {

// The code backs up two of these rules: parseProposal drops ids that were not offered, and time
// phrases are turned into dates here, not by the model.
constexpr const char* kPrompt =
    "You turn the user's request about the open email into commands. You are given the commands available right "
    "now; use only their ids. Reply with JSON only: {\"steps\":[{\"id\":\"<command id>\",\"when\":\"<time phrase, "
    "only for snooze or add-todo>\"}],\"say\":\"<short confirmation>\"}.\n"
    "Rules: never use an id that is not in the list; when nothing fits, return an empty steps array and say why in "
    "one short sentence. Put \"when\" only on a snooze or an add-todo step, copying the user's own words for it "
    "(such as \"after 3 days\", \"monday next week\", \"next week\", \"the due date\"), never a computed date. Keep "
    "\"say\" under twelve words, in the user's own terms.";

std::string ITrim(std::string_view s) { return std::string(TrimSpace(s)); }

// Gives the calendar day in the zone by shifting the instant before formatting it as UTC: 23:30Z
// on 1 June at +02:00 becomes 01:30 on 2 June, and the first ten characters are that day.
std::string DayIn(TimePoint t, const tz::Zone& z) { return FormatRFC3339(t + z.OffsetAt(t)).substr(0, 10); }

}  // namespace

OrderedJson ToJSON(const CommandOption& o) { return OrderedJson{{"id", o.ID}, {"label", o.Label}, {"hint", o.Hint}}; }

// Empty optional fields are left out; ParseCommandProposal reads a missing key back as an empty
// string, so both forms mean the same.
OrderedJson ToJSON(const CommandProposal& p) {
  OrderedJson steps = OrderedJson::array();
  for (const CommandStep& s : p.Steps) {
    OrderedJson j{{"id", s.ID}, {"label", s.Label}};
    if (!s.SnoozeUntil.empty()) j["snoozeUntil"] = s.SnoozeUntil;
    if (!s.When.empty()) j["when"] = s.When;
    if (!s.Placement.empty()) j["placement"] = s.Placement;
    if (!s.Date.empty()) j["date"] = s.Date;
    steps.push_back(std::move(j));
  }
  return OrderedJson{{"steps", steps}, {"say", p.Say}};
}

// Reads a finished proposal whose times are already worked out. Only text that is not a JSON
// object fails; a missing or non-string field becomes empty, and a step that is not an object is
// skipped.
Result<CommandProposal> ParseCommandProposal(const std::string& text) {
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(Error::New("command-intent: the answer is not readable"));
  CommandProposal p;
  auto str = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.Say = str(*j, "say");
  if (auto s = j->find("steps"); s != j->end() && s->is_array()) {
    for (const Json& e : *s) {
      if (!e.is_object()) continue;
      p.Steps.push_back({str(e, "id"), str(e, "label"), str(e, "snoozeUntil"), str(e, "when"), str(e, "placement"),
                         str(e, "date")});
    }
  }
  return p;
}

// Null means no commands. One entry that is not an object fails the whole list, while a missing
// field in an entry is just left empty.
Result<std::vector<CommandOption>> ParseCommandOptions(const Json& list) {
  std::vector<CommandOption> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Fail(Error::New("command-intent: the commands are not a list"));
  for (const Json& e : list) {
    if (!e.is_object()) return Fail(Error::New("command-intent: a command is not an object"));
    auto str = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.push_back({str("id"), str("label"), str("hint")});
  }
  return out;
}

// Rewrites a leading "after", "about" or "in about" to "in" for the date finder: "After 3 days"
// becomes "in 3 days". Other phrases are only trimmed and lower-cased.
std::string normalizeWhenPhrase(const std::string& phrase) {
  std::string p = ToLowerASCII(TrimSpace(phrase));
  for (const char* prefix : {"after ", "in about ", "about "}) {
    std::string_view pre(prefix);
    if (p.compare(0, pre.size(), pre) == 0) return "in " + p.substr(pre.size());
  }
  return p;
}

TimePoint CommandIntentService::now() const { return Now ? Now() : RealClock().Now(); }
tz::Zone CommandIntentService::zone() const { return Zone ? *Zone : tz::Local(); }

std::optional<TimePoint> CommandIntentService::resolveWhen(const std::string& phrase) {
  // Read once, so the phrase is interpreted and compared against the same instant.
  const TimePoint ref = now();
  dates::DateFindOptions o;
  o.Now = {ref, zone()};
  for (const dates::DateHit& h : dates::FindDates(normalizeWhenPhrase(phrase), o)) {
    // Takes the first hit strictly later than now; a past or zero time is passed over.
    if (!h.When.IsZero() && h.When.At > ref) return h.When.At;
  }
  return std::nullopt;
}

// Returns a placement and, only for the placement "date", a day. Fixed wordings are tried before
// the date finder, so "monday next week" gives next_week and no day.
std::pair<std::string, std::string> CommandIntentService::resolveTodoWhen(const std::string& phrase) {
  std::string p = ToLowerASCII(TrimSpace(phrase));
  auto has = [&](const char* s) { return p.find(s) != std::string::npos; };
  if (p.empty()) return {"", ""};
  if (has("next week")) return {"next_week", ""};
  // "later" and "sometime" must be the whole phrase, so "2 days later" goes on to the date finder.
  if (has("this week") || p == "sometime" || p == "later") return {"this_week", ""};
  if (has("due date") || has("when it's due") || has("when it is due") || has("when due") || has("deadline")) {
    return {"due_date", ""};
  }
  // Handled apart because resolveWhen accepts only times after now, and the day itself is already
  // under way.
  if (p == "today") return {"date", DayIn(now(), zone())};
  if (auto t = resolveWhen(phrase)) return {"date", DayIn(*t, zone())};
  return {"", ""};
}

Result<CommandProposal> CommandIntentService::parseProposal(const std::string& reply,
                                                            const std::vector<CommandOption>& options) {
  std::map<std::string, const CommandOption*> offered;
  // The map points into options, which outlives it. If an id is offered twice, the first one
  // stands.
  for (const CommandOption& o : options) offered.emplace(o.ID, &o);
  std::string text = ITrim(reply);
  // Keeps the text from the first opening brace to the last closing one, so words the model puts
  // around its JSON do not spoil the parse.
  if (size_t open = text.find('{'); open != std::string::npos) text = text.substr(open);
  if (size_t close = text.rfind('}'); close != std::string::npos) text = text.substr(0, close + 1);
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(Error::New("could not understand the reply"));
  CommandProposal out;
  if (auto s = j->find("say"); s != j->end() && s->is_string()) out.Say = ITrim(s->get<std::string>());
  if (auto steps = j->find("steps"); steps != j->end() && steps->is_array()) {
    for (const Json& raw : *steps) {
      if (!raw.is_object()) continue;
      auto id_it = raw.find("id");
      if (id_it == raw.end() || !id_it->is_string()) continue;
      auto found = offered.find(ITrim(id_it->get<std::string>()));
      if (found == offered.end()) continue;
      CommandStep step;
      // Id and label come from the offered command, not from the reply, so the model cannot reword
      // a label.
      step.ID = found->second->ID;
      step.Label = found->second->Label;
      auto when_it = raw.find("when");
      std::string when = when_it != raw.end() && when_it->is_string() ? ITrim(when_it->get<std::string>()) : "";
      if (!when.empty()) {
        step.When = when;
        if (step.ID == "add-todo") {
          std::tie(step.Placement, step.Date) = resolveTodoWhen(when);
        } else if (auto t = resolveWhen(when)) {
          step.SnoozeUntil = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
        }
      }
      out.Steps.push_back(std::move(step));
    }
  } else if (steps != j->end() && !steps->is_null()) {
    // Missing or null steps count as none; any other type that is not an array makes the reply
    // unreadable.
    return Fail(Error::New("could not understand the reply"));
  }
  if (out.Say.empty()) out.Say = out.Steps.empty() ? "Nothing matched." : out.Steps.front().Label;
  return out;
}

// Answers an empty request or an empty command list without asking a model. Otherwise it tries the
// server where that is preferred, then the completer for the group.
Result<CommandProposal> CommandIntentService::Resolve(const Context& ctx, int64_t group_id, const std::string& request,
                                                      const std::vector<CommandOption>& options) {
  const std::string req_text = ITrim(request);
  if (req_text.empty()) return CommandProposal{{}, "Nothing to do."};
  if (options.empty()) return CommandProposal{{}, "Nothing can be done to this right now."};
  // An Override completer skips the server altogether.
  if (!Override && hubagent::serverAgentPreferred() && Cross && DB) {
    if (std::string account = hubagent::cloudAccountEmailForGroup(*DB, group_id); !account.empty()) {
      Json opts = Json::array();
      for (const CommandOption& o : options) opts.push_back({{"id", o.ID}, {"label", o.Label}, {"hint", o.Hint}});
      if (auto body = Cross->CommandIntentViaServer(ctx, account, req_text, opts); body) {
        // If the server call fails or its answer cannot be read, control falls through to the
        // model below instead of returning an error.
        if (auto p = ParseCommandProposal(*body)) return *p;
      }
    }
  }
  std::shared_ptr<const agent::llm::Completer> model = Override ? Override : CompleterFor ? CompleterFor(group_id) : nullptr;
  if (!model) return Fail(agent::llm::ErrNoCompleter);
  OrderedJson cmds = OrderedJson::array();
  for (const CommandOption& o : options) cmds.push_back(ToJSON(o));
  agent::llm::CompletionReq req;
  req.SystemPrompt = kPrompt;
  req.Messages.push_back({"user", DumpJSON(OrderedJson{{"commands", cmds}, {"request", req_text}})});
  req.MaxTokens = 512;
  req.Temperature = 0;
  auto reply = model->Complete(ctx, req);
  if (!reply) return Fail(reply.error());
  return parseProposal(reply->Content, options);
}

}  // namespace kestiva::services::intent
