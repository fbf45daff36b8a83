// The ask ranking producers; see ask_rank.h.
#include "core/agent/producers/ask_rank.h"

#include <cmath>

#include "core/base/text.h"

namespace kestiva::agent {

namespace {

// Bounds the size of the prompt. Asks are taken from the front of the list by position, so one
// without a key still uses up a place; of 75 asks the last 15 get no artifact from the model's
// run.
constexpr size_t kMaxModelAsks = 60;

// The reply form and the three band words must stay in step with parseBands, which looks for
// exactly these keys and drops any other band.
constexpr char kSystemPrompt[] =
    "You rank email tasks by how much they need the user's attention. For each thread you get a few facts about "
    "it, never the message text.\n"
    "Reply with JSON only, in exactly this form: "
    "{\"ranked\":[{\"thread_key\":\"...\",\"band\":\"high|normal|low\"}]}\n"
    "Bands:\n"
    "- high: the user is likely blocked on this, or someone is blocked on the user.\n"
    "- normal: ordinary; to be dealt with in turn.\n"
    "- low: probably safe to leave.\n"
    "Rank only the threads given, and use every thread_key exactly as provided. Judge from the facts: who the "
    "thread is with, whether and how fast the user usually replies to that person, how long it has been waiting, "
    "and whether the user is a direct recipient. Do not invent facts.";

std::string Trim(const std::string& s) { return std::string(TrimSpace(s)); }

// Optional facts are left out when empty instead of being stored as blanks, so a reader must
// expect "engagement", "reasons" and "threshold" to be absent.
OrderedJson Payload(const std::string& key, const ActionAsk& ask, const std::string& band,
                    const std::string& decided_by) {
  OrderedJson p = OrderedJson::object();
  p["thread_key"] = key;
  p["account_id"] = ask.Email.AccountID;
  p["group"] = ask.Group;
  if (!band.empty()) p["engagement"] = band;
  if (!ask.Reasons.empty()) p["reasons"] = ask.Reasons;
  if (!ask.Threshold.empty()) p["threshold"] = ask.Threshold;
  p["decided_by"] = decided_by;
  return p;
}

OrderedJson FactFor(const std::string& key, TimePoint now, const ActionAsk& ask) {
  OrderedJson f = OrderedJson::object();
  f["thread_key"] = key;
  f["group"] = ask.Group;
  f["subject"] = Trim(ask.Email.Subject);
  // Falls back from the recipient to the sender's name and then to the sender's address; when all
  // are blank the fact is left out.
  std::string counterpart = Trim(ask.Recipient);
  if (counterpart.empty()) counterpart = Trim(ask.Email.Sender.Name);
  if (counterpart.empty()) counterpart = Trim(ask.Email.Sender.Email);
  if (!counterpart.empty()) f["counterpart"] = counterpart;
  if (auto t = ParseRFC3339(ask.Email.Timestamp)) {
    double hours = std::chrono::duration<double, std::ratio<3600>>(now - *t).count();
    // Counts whole days only: 47 hours give 1, while 20 hours give 0 and no fact at all. A
    // timestamp in the future or one that does not parse adds nothing either.
    auto days = static_cast<int64_t>(std::trunc(hours / 24));
    if (days > 0) f["waiting_days"] = days;
  }
  if (!ask.Reasons.empty()) f["rule_reasons"] = ask.Reasons;
  return f;
}

}  // namespace

// A message without a thread stands for itself through its own ID. The result is empty when both
// are blank, and both producers skip such an ask, since it has nothing to be stored under.
std::string askThreadKey(const ActionAsk& ask) {
  std::string key = Trim(ask.Email.ThreadID);
  return key.empty() ? Trim(ask.Email.ID) : key;
}

Result<std::vector<Artifact>> AskRank::Run(const Context& ctx, int64_t group_id, const std::string&,
                                           const Deps&) const {
  if (!Asks) return Fail(Error::New("ask.rank: no action box service"));
  auto asks = Asks->ListActionBox(group_id);
  if (!asks) return Fail(Wrap("ask.rank: classify", asks.error()));
  std::vector<Artifact> out;
  for (const ActionAsk& ask : *asks) {
    std::string key = askThreadKey(ask);
    if (key.empty()) continue;
    Artifact a;
    a.SubjectKey = key;
    a.Payload = Payload(key, ask, ask.Engagement, "rules");
    a.SourceMessageIDs = {ask.Email.ID};
    out.push_back(std::move(a));
  }
  // A run whose context ended stores nothing.
  if (Error e = ctx.Err()) return Fail(e);
  return out;
}

// Reads leniently around the JSON and strictly inside it: surrounding prose is cut away, but a
// value of the wrong type rejects the whole reply.
Result<std::map<std::string, std::string>> parseBands(const std::string& reply) {
  std::string text = Trim(reply);
  // Keeps the text from the first "{" to the last "}", so a reply wrapped in a code fence or a
  // sentence still parses.
  if (size_t open = text.find('{'); open != std::string::npos) text = text.substr(open);
  if (size_t close = text.rfind('}'); close != std::string::npos) text = text.substr(0, close + 1);
  const Error unusable = Error::New("ask.rank: the model did not return usable JSON");
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(unusable);
  std::map<std::string, std::string> bands;
  auto ranked = j->find("ranked");
  // A missing or null "ranked" is not malformed; it leaves the map empty and ends as "ranked
  // nothing" below.
  if (ranked != j->end() && !ranked->is_null()) {
    if (!ranked->is_array()) return Fail(unusable);
    for (const Json& e : *ranked) {
      if (!e.is_object()) return Fail(unusable);
      auto key_it = e.find("thread_key");
      auto band_it = e.find("band");
      // A missing or null field passes here and only drops its own entry further down.
      if ((key_it != e.end() && !key_it->is_string() && !key_it->is_null()) ||
          (band_it != e.end() && !band_it->is_string() && !band_it->is_null())) {
        return Fail(unusable);
      }
      std::string key = key_it != e.end() && key_it->is_string() ? Trim(key_it->get<std::string>()) : "";
      std::string band =
          band_it != e.end() && band_it->is_string() ? ToLowerASCII(TrimSpace(band_it->get<std::string>())) : "";
      // Trimmed and lowered, " High " counts as "high", while "urgent" is skipped. When a key is
      // repeated, its last valid band wins.
      if (!key.empty() && (band == "high" || band == "normal" || band == "low")) bands[key] = band;
    }
  }
  if (bands.empty()) return Fail(Error::New("ask.rank: the model ranked nothing"));
  return bands;
}

Result<std::vector<Artifact>> AskRankModel::Run(const Context& ctx, int64_t group_id, const std::string&,
                                                const Deps& deps) const {
  if (!Asks) return Fail(Error::New("ask.rank: no action box service"));
  // Tested before the action box is read, so a group without a model costs no lookup.
  if (!deps.Complete) return Fail(llm::ErrNoCompleter);
  auto asks = Asks->ListActionBox(group_id);
  if (!asks) return Fail(Wrap("ask.rank: classify", asks.error()));
  std::vector<Artifact> out;
  // An empty box is a successful run with no artifacts, and the model is not called.
  if (asks->empty()) return out;
  const TimePoint now = Now ? Now() : std::chrono::system_clock::now();
  // Points into *asks, which must stay unchanged until the last loop has finished.
  std::map<std::string, const ActionAsk*> by_key;
  OrderedJson facts = OrderedJson::array();
  std::vector<std::string> order;
  for (size_t i = 0; i < asks->size() && i < kMaxModelAsks; ++i) {
    const ActionAsk& ask = (*asks)[i];
    std::string key = askThreadKey(ask);
    if (key.empty()) continue;
    by_key[key] = &ask;
    facts.push_back(FactFor(key, now, ask));
    order.push_back(key);
  }
  if (order.empty()) return out;
  OrderedJson user = OrderedJson::object();
  user["threads"] = std::move(facts);
  llm::CompletionReq req;
  req.SystemPrompt = kSystemPrompt;
  req.Messages = {{"user", DumpJSON(user)}};
  req.MaxTokens = 2048;
  req.Temperature = 0;
  auto resp = deps.Complete->Complete(ctx, req);
  // Passed on without a prefix of its own, so the model client's error reaches the caller as it
  // was.
  if (!resp) return Fail(resp.error());
  auto bands = parseBands(resp->Content);
  if (!bands) return Fail(bands.error());
  // Walks the keys that were sent, not those that came back. A key the model made up therefore
  // yields nothing, and a thread it left out keeps the action box's band.
  for (const std::string& key : order) {
    const ActionAsk& ask = *by_key.at(key);
    auto it = bands->find(key);
    Artifact a;
    a.SubjectKey = key;
    a.Payload = Payload(key, ask, it != bands->end() ? it->second : ask.Engagement, resp->Model);
    a.SourceMessageIDs = {ask.Email.ID};
    a.Model = resp->Model;
    a.Provider = resp->Provider;
    // These are the counts of the whole call, repeated on each artifact: a call of 900 prompt
    // tokens for three threads shows 900 on all three.
    a.PromptTokens = resp->PromptTokens;
    a.CompletionTokens = resp->CompletionTokens;
    out.push_back(std::move(a));
  }
  if (Error e = ctx.Err()) return Fail(e);
  return out;
}

}  // namespace kestiva::agent
