// What follows a phone "done" on the hub once the message is archived:
// the message's open priority item closed and its decision published, the
// to-dos made from the message ticked off and published, and the learning
// loop's "done" signal. The items are looked up before the archive runs,
// while the message still shows as open; nothing here changes the answer.
// Also the to-dos a snapshot build returned to the list because their
// calendar event went away: their records go out as well.
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/checklist/checklist.h"
#include "core/db/highlights/highlights.h"
#include "core/db/messages/emails.h"
#include "core/services/crossdevice/metasync.h"
#include "core/wire/lumbet_command.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"

namespace kestiva::server::cloudsync {

namespace {

void publishPriorityDone(const ReaderEnv& env, const db::HighlightItem& item) {
  const std::string thread(TrimSpace(item.ThreadKey));
  if (thread.empty()) return;
  const std::string at = env.nowText();
  if (auto change = db::SetHighlightStateByThread(*env.db(), item.GroupID, thread, db::kHighlightDone, at);
      change.err) {
    Logf("cloudsync: lumbet done: close priority %s: %s", Quote(thread).c_str(), change.err.Message().c_str());
    return;
  }
  if (env.user().Records == nullptr || TrimSpace(item.EmailID).empty()) return;
  auto m = db::GetEmail(*env.db(), std::string(TrimSpace(item.EmailID)));
  if (!m) return;
  auto account = db::GetAccount(*env.db(), m->AccountID);
  if (!account) return;
  OrderedJson p;
  p["decided_at"] = at;
  const ReaderRecord rec{"highlight_state", services::crossdevice::LogicalKey(account->Email, thread) + "|done", false,
                         DumpJSON(p)};
  bool stored = false;
  env.withDEK([&](std::string_view dek) {
    if (Error e = env.putRecord(dek, rec, env.now())) {
      Logf("cloudsync: lumbet done: publish priority answer: %s", e.Message().c_str());
      return;
    }
    stored = true;
  });
  // The other devices and the phone's snapshot learn of it.
  if (stored && env.user().PostSync) env.user().PostSync(account->ID);
}

// Whether any was closed.
bool closeLumbetDoneTasks(const ReaderEnv& env, const std::vector<db::ChecklistItem>& tasks) {
  bool closed = false;
  for (const db::ChecklistItem& t : tasks) {
    if (Error e = db::SetChecklistItemState(*env.db(), t.GroupID, t.ID, db::kChecklistDone)) {
      Logf("cloudsync: lumbet done: close task %lld: %s", static_cast<long long>(t.ID), e.Message().c_str());
      continue;
    }
    closed = true;
    if (auto again = db::GetChecklistItem(*env.db(), t.GroupID, t.ID); again && again->has_value()) {
      publishTask(env, t.GroupID, **again);
    }
  }
  return closed;
}

}  // namespace

LumbetExec::FollowUps lumbetDoneFollowUps(Engine& engine, const LumbetCall& call) {
  LumbetExec::FollowUps out;
  std::optional<db::HighlightItem> priority;
  std::vector<db::ChecklistItem> tasks;
  if (auto cmd = wire::ParseLumbetCommand(call.plain); cmd && cmd->Type == "done" && call.user->DB) {
    const std::string id(TrimSpace(cmd->EmailID));
    if (!id.empty()) {
      if (auto got = db::OpenHighlightByEmail(*call.user->DB, id); got && got->has_value()) priority = **got;
      if (auto got = db::OpenChecklistBySourceEmail(*call.user->DB, id)) tasks = std::move(*got);
    }
  }
  Engine* e = &engine;
  if (priority) {
    out.first = [e, &call, item = std::move(*priority)] {
      ReaderEnv env(*e, call, e->loadedUser(call.user->ID));
      publishPriorityDone(env, item);
    };
  }
  out.then = [e, &call, tasks = std::move(tasks)] {
    if (!tasks.empty()) {
      ReaderEnv env(*e, call, e->loadedUser(call.user->ID));
      if (closeLumbetDoneTasks(env, tasks)) env.activity();
    }
    EnginePhone* phone = PhoneOf(*e);
    if (phone && phone->CommandDone) phone->CommandDone(call.user->ID, call.plain);
  };
  return out;
}

void publishRevertedTask(Engine& engine, const std::string& user_id, int64_t group_id,
                         const db::ChecklistItem& item) {
  EnginePhone* phone = PhoneOf(engine);
  if (phone == nullptr) return;
  auto user = phone->lumbet->users()->User(user_id, false);
  if (!user) return;
  LumbetCall call{Context::Background(), &*user, {}, {}};
  ReaderEnv env(engine, call, engine.loadedUser(user_id));
  publishTask(env, group_id, item);
}

}  // namespace kestiva::server::cloudsync
