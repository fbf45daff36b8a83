// Snoozes from the phone and the hub's snooze waker. A snooze set on the
// phone must wake with no desktop running, so while the hub answers phone
// commands it also wakes every loaded user's due snoozes each minute and
// publishes what became of them as "email_snooze" records.
#include <set>

#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/triage/triage.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/synced_changes.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_mail.h"

namespace kestiva::server::cloudsync {

namespace {

Result<std::optional<OrderedJson>> snooze(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  if (!env.user().Mailbox) return Fail(readerError(kReaderNotAvailable));
  // A snooze moves the conversation to the snoozed folder on the mail
  // server, as the wake moves it back: changes the hub makes itself.
  if (Error no = env.unserved(m->AccountID)) return Fail(no);
  auto at = ParseRFC3339(TrimSpace(cmd.until));
  if (!at) return Fail(readerError("Kestiva cannot read that time."));
  const std::string until = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*at));
  services::mailbox::SnoozeRequest req;
  req.EmailID = m->ID;
  req.SnoozeUntil = until;
  req.Condition = "always";
  if (Error e = env.user().Mailbox->Snooze(&req)) {
    if (e.Message().find("in the past") != std::string::npos) {
      return Fail(readerError("That time is in the past. Pick a later time."));
    }
    env.logf("lumbet-reader: snooze %s: %s", m->ID.c_str(), e.Message().c_str());
    return Fail(readerError("Kestiva cannot set a reminder for this message."));
  }
  env.publishEmailSnooze(*m, services::operations::snoozeChangePayload(until, "always", env.nowText()), false);
  env.afterChange(m->AccountID);
  return std::optional<OrderedJson>();
}

Result<std::optional<OrderedJson>> unsnooze(ReaderEnv& env, const LumbetReaderCommand& cmd) {
  auto m = env.email(cmd.emailId);
  if (!m) return Fail(m.error());
  if (!env.user().Mailbox) return Fail(readerError(kReaderNotAvailable));
  if (Error no = env.unserved(m->AccountID)) return Fail(no);
  // The whole conversation wakes, the named message first.
  std::vector<std::string> ids{m->ID};
  const std::string thread(m->ThreadID ? TrimSpace(*m->ThreadID) : "");
  if (!thread.empty()) {
    auto rows = env.db()->Query(
        "SELECT s.email_id FROM email_snooze s JOIN emails e ON e.id = s.email_id "
        "WHERE e.account_id = ? AND e.thread_id = ? AND s.fired_at IS NULL AND e.id <> ?",
        {m->AccountID, thread, m->ID});
    if (rows) {
      while (rows->Next()) {
        if (!rows->IsNull(0)) ids.push_back(rows->Text(0));
      }
    }
  }
  for (const std::string& id : ids) {
    if (Error e = env.user().Mailbox->Unsnooze(id)) {
      env.logf("lumbet-reader: unsnooze %s: %s", id.c_str(), e.Message().c_str());
      return Fail(readerError(kReaderNotNow));
    }
  }
  env.publishEmailSnooze(*m, "", true);
  env.afterChange(m->AccountID);
  return std::optional<OrderedJson>();
}

}  // namespace

void routeSnoozeCommands(LumbetReader& reader) {
  reader.route("snooze", snooze);
  reader.route("unsnooze", unsnooze);
}

int64_t wakeSnoozesOnce(Engine& engine) {
  EnginePhone* phone = PhoneOf(engine);
  if (phone == nullptr) return 0;
  Lumbet* lumbet = phone->lumbet.get();
  int64_t total = 0;
  for (const std::string& uid : lumbet->users()->LiveUserIDs()) {
    auto user = lumbet->users()->User(uid, false);
    if (!user || !user->DB || !user->Mailbox) continue;
    db::Database& d = *user->DB;
    const std::string now = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(engine.clock().Now()));
    auto due = db::ListDueSnoozes(d, now);
    if (!due || due->empty()) continue;
    LumbetCall call{engine.root(), &*user, "", ""};
    ReaderEnv env(engine, call, engine.loadedUser(uid));
    auto woken = user->Mailbox->ProcessDueSnoozes(engine.root());
    if (!woken) {
      env.logf("lumbet-reader: wake snoozes for %s: %s", uid.c_str(), woken.error().Message().c_str());
      continue;
    }
    std::set<int64_t> accounts;
    for (const db::DueSnooze& s : *due) {
      auto row = db::GetEmailSnoozeRow(d, s.EmailID);
      if (!row) continue;
      auto m = db::GetEmail(d, s.EmailID);
      if (!m) continue;
      if (!row->found) {
        // Removed: an "if no reply" snooze whose conversation got one.
        env.publishEmailSnooze(*m, "", true);
      } else if (!row->row.FiredAt.empty()) {
        services::operations::SnoozeRecord rec{row->row.SnoozeUntil, row->row.Condition, row->row.Kind,
                                               row->row.CreatedAt, row->row.FiredAt};
        env.publishEmailSnooze(*m, services::operations::SnoozeRecordPayload(rec), false);
      } else {
        continue;
      }
      accounts.insert(m->AccountID);
    }
    for (int64_t a : accounts) env.afterChange(a);
    total += *woken;
  }
  return total;
}

void startSnoozeWake(Engine& engine) {
  Context life = engine.root();
  Engine* e = &engine;
  engine.spawn([e, life] {
    // On the engine's clock, so a test's fake clock drives the ticks.
    while (SleepFor(life, kSnoozeWakeEvery)) {
      EnginePhone* phone = PhoneOf(*e);
      if (phone == nullptr || !phone->lumbet->executeOn()) return;
      wakeSnoozesOnce(*e);
    }
  });
}

}  // namespace kestiva::server::cloudsync
