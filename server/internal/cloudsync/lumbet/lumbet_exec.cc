/*
 * Runs the phone's sealed commands on the hub, either drained from the queue or answered directly
 * through rpc. Both ways meet in exec, which opens the command with the user's key, lets dispatch
 * find an answer and seals that answer again. dispatch tries the combined "open" command, then the
 * stages in slot order, then the tools. mu_ guards the flags that keep one drain per user, and
 * stagesMu_ guards the installed callbacks, which are copied out and run without the lock. kick
 * and rpc turn work away until execution is enabled.
 */
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"

#include <exception>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/keys/keys.h"
#include "core/services/lumbetexec/answer.h"
#include "core/services/lumbetexec/executor.h"
#include "core/wire/lumbet_command.h"
#include "server/internal/api/engine.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/lumbet/lumbet_receipts.h"

namespace kestiva::server::cloudsync {

namespace {

OrderedJson Refusal(std::string_view text) {
  OrderedJson j;
  j["ok"] = false;
  j["error"] = std::string(text);
  return j;
}

// The text as a JSON object; nullopt for anything else.
std::optional<nlohmann::json> Object(std::string_view text) {
  // The last argument turns parse exceptions off, so broken text comes back as a discarded value.
  // "[1]" parses but is no object, and gives nullopt as well.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Unlike Object this takes any valid JSON and keeps the order of the keys, which suits answers
// that are passed on inside another.
std::optional<OrderedJson> Value(std::string_view text) {
  OrderedJson j = OrderedJson::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// A value of the wrong type counts as missing: {"emailId": 7} gives an empty string. Int and Bool
// work alike, so "12" or 1.5 reads as 0 and the number 1 as false.
std::string Str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool Bool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Text that is not an object, or has no boolean "ok", counts as a failure. dispatch relies on this
// to decide whether the follow-up steps run.
bool lumbetResultOK(std::string_view answer) {
  auto j = Object(answer);
  return j && Bool(*j, "ok");
}

LumbetExec::LumbetExec(Lumbet& lumbet, std::function<void(std::function<void()>)> spawn)
    : lumbet_(lumbet), spawn_(std::move(spawn)) {}

// Replaces whatever the slot held. A command already past its copy in dispatch finishes with the
// old stage.
void LumbetExec::setStage(Slot slot, Stage stage) {
  std::lock_guard lk(stagesMu_);
  stages_[static_cast<int>(slot)] = std::move(stage);
}

bool LumbetExec::hasStage(Slot slot) {
  std::lock_guard lk(stagesMu_);
  return static_cast<bool>(stages_[static_cast<int>(slot)]);
}

LumbetExec::Stage LumbetExec::stage(Slot slot) {
  std::lock_guard lk(stagesMu_);
  return stages_[static_cast<int>(slot)];
}

bool LumbetExec::hasTools() {
  std::lock_guard lk(stagesMu_);
  return static_cast<bool>(tools_);
}

void LumbetExec::setTools(Tools tools) {
  std::lock_guard lk(stagesMu_);
  tools_ = std::move(tools);
}

void LumbetExec::setAround(Around around) {
  std::lock_guard lk(stagesMu_);
  around_ = std::move(around);
}

void LumbetExec::setToolsAround(ToolsAround around) {
  std::lock_guard lk(stagesMu_);
  toolsAround_ = std::move(around);
}

void LumbetExec::enable(Lumbet::Logger log) {
  // Execution is switched on before the kicks, since kick drops its request while it is off. The
  // kicks then pick up commands queued earlier for users already loaded.
  lumbet_.enableExecute(std::move(log));
  for (const std::string& id : lumbet_.users()->LiveUserIDs()) kick(id);
}

void LumbetExec::userLoaded(const std::string& user_id) { kick(user_id); }

void LumbetExec::kick(const std::string& user_id) {
  if (user_id.empty() || !enabled()) return;
  {
    std::lock_guard lk(mu_);
    // The test and the set share one lock, so two kicks cannot both start a drain. Kicks during a
    // run merge: three of them cause one more pass, not three.
    if (running_[user_id]) {
      rerun_[user_id] = true;
      return;
    }
    running_[user_id] = true;
  }
  // Called after mu_ is released, so a spawn_ that runs its work at once does not deadlock in
  // runDrains. The work holds this, so the object has to outlive it.
  spawn_([this, user_id] { runDrains(user_id); });
}

void LumbetExec::runDrains(const std::string& user_id) {
  for (;;) {
    try {
      drain(user_id);
    } catch (const std::exception& e) {
      lumbet_.execLogf("lumbet-exec: drain panic for %s: %s\n", user_id.c_str(), e.what());
      // Both flags have to go on this path too. If running_ stayed true, later kicks would only
      // set rerun_ and the user's queue would never be drained again.
      std::lock_guard lk(mu_);
      running_.erase(user_id);
      rerun_.erase(user_id);
      return;
    }
    // Looking for a rerun and clearing running_ happen under one lock. A kick therefore comes
    // either before, and is seen here, or after, and starts a new drain.
    std::lock_guard lk(mu_);
    auto again = rerun_.find(user_id);
    if (again == rerun_.end() || !again->second) {
      running_.erase(user_id);
      rerun_.erase(user_id);
      return;
    }
    // Cleared before the next pass begins, so a kick that arrives during that pass asks for
    // another.
    rerun_.erase(again);
  }
}

void LumbetExec::drain(const std::string& user_id) {
  // Commands of a user whose state is not loaded wait: loading kicks.
  auto user = lumbet_.users()->User(user_id, false);
  LumbetStore* store = lumbet_.store();
  if (!user || !user->DB || store == nullptr) return;
  auto cmds = store->DrainLumbetCommands(user_id, kLumbetDrainBatch);
  if (!cmds) {
    lumbet_.execLogf("lumbet-exec: drain for %s: %s", user_id.c_str(), cmds.error().Message().c_str());
    return;
  }
  if (cmds->empty()) return;
  // The hub answers these: a desktop asking without force is refused for
  // the next two minutes. Only taken when there is work, so an empty
  // kick leaves a desktop's lease alone.
  if (auto lease = store->ClaimLumbetLease(user_id, std::string(kLumbetHubOwner), kLumbetHubLeaseMs, true); !lease) {
    // A failed claim is only logged; the commands taken from the queue still run.
    lumbet_.execLogf("lumbet-exec: claim lease for %s: %s", user_id.c_str(), lease.error().Message().c_str());
  }
  for (const LumbetQueuedCommand& c : *cmds) {
    auto out = exec(Context::Background(), *user, c.Ciphertext);
    // An error here means that there is no sealed answer to store, and the rest of the batch goes
    // on. A refusal is not an error: it comes back sealed and is stored like any other answer.
    if (!out) {
      lumbet_.execLogf("lumbet-exec: command %lld for %s: %s", static_cast<long long>(c.ID), user_id.c_str(),
                       out.error().Message().c_str());
      continue;
    }
    if (Error e = store->PutLumbetResult(user_id, c.ID, *out, lumbet_.nowMillis())) {
      lumbet_.execLogf("lumbet-exec: store result %lld for %s: %s", static_cast<long long>(c.ID), user_id.c_str(),
                       e.Message().c_str());
    }
  }
}

Result<std::string> LumbetExec::exec(const Context& ctx, const LumbetUser& user, std::string_view sealed) {
  std::optional<Result<std::string>> out;
  // The key is a view handed to the callback, so opening, running and sealing all happen inside
  // it. A stage must not keep the view.
  const bool ran = user.WithDEK && user.WithDEK([&](std::string_view key) {
    auto [bounded, cancel] = WithTimeout(WithClock(ctx, lumbet_.clock()), kLumbetCommandBound);
    // Cancels the timeout on every way out of the callback, the early returns and exceptions
    // included.
    struct End {
      CancelFunc& f;
      ~End() { f(); }
    } end{cancel};
    try {
      auto plain = keys::DecryptWithKey(key, sealed);
      if (!plain) {
        out = Fail(Wrap("decrypt", plain.error()));
        return;
      }
      LumbetCall call{bounded, &user, key, *plain};
      auto answer = dispatch(call);
      if (!answer) {
        out = Fail(answer.error());
        return;
      }
      auto enc = keys::EncryptWithKey(key, *answer);
      if (!enc) {
        out = Fail(Wrap("encrypt result", enc.error()));
        return;
      }
      out = std::move(*enc);
    } catch (const std::exception& e) {
      lumbet_.execLogf("lumbet-exec: panic for %s: %s", user.ID.c_str(), e.what());
      // A command that throws is still answered, with a sealed internal error, so the caller gets
      // a result to deliver. A plain error is returned only if sealing fails too.
      auto enc = keys::EncryptWithKey(key, kLumbetInternalError);
      out = enc ? Result<std::string>(std::move(*enc)) : Fail(Error::New("lumbet-exec: internal error"));
    }
  });
  if (!ran) return Fail(Error::New("no DEK"));
  // Each path through the callback sets out, so this holds as long as WithDEK returns true only
  // after calling it.
  return std::move(*out);
}

// The answer goes straight back to the caller: no lease is claimed and no result stored, unlike in
// drain.
Result<std::string> LumbetExec::rpc(const Context& ctx, const std::string& user_id, std::string_view sealed) {
  if (user_id.empty() || !enabled()) return Fail(api::ErrLumbetHubExecutionOff);
  // Loaded on demand: a 404 here would send the phone to the queue for
  // the whole launch.
  auto user = lumbet_.users()->User(user_id, true);
  if (!user || !user->DB || lumbet_.store() == nullptr) {
    return Fail(Error::New("lumbet rpc: the user's mail could not be opened"));
  }
  return exec(ctx, *user, sealed);
}

Result<std::string> LumbetExec::dispatch(const LumbetCall& call) {
  if (auto open = openCommand(call)) return std::move(*open);
  Stage stages[static_cast<int>(Slot::kCount)];
  Tools tools;
  Around around;
  ToolsAround tools_around;
  {
    std::lock_guard lk(stagesMu_);
    for (int i = 0; i < static_cast<int>(Slot::kCount); ++i) stages[i] = stages_[i];
    tools = tools_;
    around = around_;
    tools_around = toolsAround_;
  }
  std::function<void()> after;
  // Called before any stage, whichever one will answer. The function it returns runs only after a
  // successful answer from the reader or the tools.
  if (around) after = around(call);
  for (int i = 0; i < static_cast<int>(Slot::kCount); ++i) {
    if (!stages[i]) continue;
    // An empty result means the stage does not take this command. A refusal is an answer and ends
    // the search.
    if (auto answer = stages[i](call)) {
      if (i == static_cast<int>(Slot::kReader) && after && lumbetResultOK(*answer)) after();
      return std::move(*answer);
    }
  }
  if (!tools) return DumpJSON(Refusal("Kestiva does not support that from your phone yet."));
  FollowUps follow;
  if (tools_around) follow = tools_around(call);
  auto answer = tools(call);
  if (!answer) return Fail(Wrap("execute", answer.error()));
  // A refusal from the tools goes back unchanged, with no follow-up steps.
  if (!lumbetResultOK(*answer)) return answer;
  // The order is fixed: first, after, then, and the snapshot is read only when all three are
  // through.
  if (follow.first) follow.first();
  if (after) after();
  if (follow.then) follow.then();
  return refreshWithSnapshot(call, std::move(*answer));
}

// Serves "open" by running two commands, "thread" through the tools and "mail_info" through the
// reader stage, and joining their answers. Each half can fail alone: the outer "ok" stays true and
// the failed half carries its own refusal. Any other type gives nullopt, and dispatch carries on.
std::optional<std::string> LumbetExec::openCommand(const LumbetCall& call) {
  auto cmd = Object(call.plain);
  if (!cmd || Str(*cmd, "type") != "open") return std::nullopt;
  const std::string email_id = Str(*cmd, "emailId");

  OrderedJson thread_cmd;
  thread_cmd["type"] = "thread";
  thread_cmd["emailId"] = email_id;
  const std::string thread_text = DumpJSON(thread_cmd);
  std::optional<OrderedJson> thread;
  Tools tools;
  Stage reader;
  {
    std::lock_guard lk(stagesMu_);
    tools = tools_;
    reader = stages_[static_cast<int>(Slot::kReader)];
  }
  if (tools) {
    // Derived from the call's context, so it can end sooner than the command's own limit but not
    // later.
    auto [bounded, cancel] = WithTimeout(call.ctx, kLumbetCommandBound);
    LumbetCall sub{bounded, call.user, call.key, thread_text, true};
    auto got = tools(sub);
    cancel();
    if (got) thread = Value(*got);
  }
  if (!thread) thread = Refusal("Kestiva could not open that conversation.");

  OrderedJson info_cmd;
  info_cmd["type"] = "mail_info";
  info_cmd["groupId"] = Int(*cmd, "groupId");
  info_cmd["emailId"] = email_id;
  info_cmd["timeZone"] = Str(*cmd, "timeZone");
  const std::string info_text = DumpJSON(info_cmd);
  std::optional<OrderedJson> info;
  if (reader) {
    LumbetCall sub{call.ctx, call.user, call.key, info_text};
    if (auto got = reader(sub)) info = Value(*got);
  }
  if (!info) info = Refusal("This is not available on your sync server.");

  OrderedJson out;
  out["ok"] = true;
  out["thread"] = std::move(*thread);
  out["info"] = std::move(*info);
  return DumpJSON(out);
}

// Swaps a successful refresh answer for the stored snapshot when the phone asked for it. Anything
// that goes wrong on the way, from a missing snapshot to one that cannot be opened, falls back to
// the answer passed in.
std::string LumbetExec::refreshWithSnapshot(const LumbetCall& call, std::string answer) {
  auto cmd = Object(call.plain);
  LumbetStore* store = lumbet_.store();
  if (!cmd || Str(*cmd, "type") != "refresh" || !Bool(*cmd, "withSnapshot") || store == nullptr) return answer;
  const std::string& uid = call.user->ID;
  if (const int64_t since = Int(*cmd, "since"); since > 0) {
    auto at = store->GetLumbetSnapshotUpdatedAt(uid);
    if (!at || !at->has_value()) return answer;
    // With a snapshot stamped 500, a since of 500 gets the short "unchanged" answer and 499 gets
    // the whole snapshot. A since of 0 or none skips the comparison.
    if (since >= **at) {
      OrderedJson j;
      j["ok"] = true;
      j["unchanged"] = true;
      j["updatedAt"] = **at;
      return DumpJSON(j);
    }
  }
  auto snap = store->GetLumbetSnapshot(uid);
  if (!snap || !snap->has_value()) return answer;
  auto plain = keys::DecryptWithKey(call.key, (*snap)->Ciphertext);
  if (!plain) return answer;
  auto value = Value(*plain);
  if (!value) return answer;
  OrderedJson j;
  j["ok"] = true;
  j["snapshot"] = std::move(*value);
  // Taken from the same row as the text, not from the earlier time check, so the phone's next
  // since matches the snapshot it holds.
  j["updatedAt"] = (*snap)->UpdatedAt;
  return DumpJSON(j);
}

// Tells without running the command whether some part of dispatch would take it; an empty string
// means yes. A new stage with its own commands needs a check here as well, or they are judged as
// tool commands.
std::string lumbetCommandRefusal(std::string_view plain, const std::function<bool(std::string_view)>& ai_kind) {
  auto cmd = Object(plain);
  if (!cmd) return "Kestiva could not read that request.";
  const std::string type = Str(*cmd, "type");
  if (type == "open" || decodeReaderCommand(plain)) return "";
  if (ai_kind && ai_kind(type)) return "";
  if (claimsAvailabilityCommand(plain) || claimsReceiptsCommand(plain)) return "";
  // The tools: every kind no stage took.
  if (!wire::ParseLumbetCommand(plain)) return "Kestiva could not read that request.";
  // Parsing comes first, so a malformed command and a well-formed one of an unsupported kind get
  // different texts.
  if (!services::lumbetexec::IsLumbetExecutorKind(type)) return std::string(services::lumbetexec::kUnsupported);
  return "";
}

}  // namespace kestiva::server::cloudsync
