#include "server/internal/hubai/engine_host.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/encryption/secret.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/agenttools/tools.h"
#include "core/services/content/content_service.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/replay/replay.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::hubai {

namespace {

std::shared_ptr<AIUser> viewOf(const std::shared_ptr<cloudsync::userSync>& us) {
  if (!us) return nullptr;
  auto u = std::make_shared<AIUser>();
  u->id = us->userID;
  u->db = us->db;
  std::weak_ptr<cloudsync::userSync> weak = us;
  u->dek = [weak]() -> std::vector<uint8_t> {
    auto s = weak.lock();
    return s ? s->dek() : std::vector<uint8_t>();
  };
  if (us->content) {
    std::weak_ptr<services::content::ContentService> content = us->content;
    u->bodies = [content](const Context& ctx, const std::vector<std::string>& ids) {
      agent::BodyResult out;
      auto c = content.lock();
      if (!c) {
        out.Requested = out.Skipped = static_cast<int>(ids.size());
        return out;
      }
      auto r = c->EnsureBodies(ctx, ids);
      out.Requested = r.Requested;
      out.AlreadyHad = r.AlreadyHad;
      out.Fetched = r.Fetched;
      out.Failed = r.Failed;
      out.Skipped = r.Skipped;
      return out;
    };
  }
  {
    std::lock_guard lk(us->mu);
    u->life = us->life;
  }
  return u;
}

class engineHost final : public AIHost {
 public:
  engineHost(cloudsync::Engine& e, store::Store& s) : e_(e), s_(s) {}

  std::shared_ptr<AIUser> LoadedUser(const std::string& user) override { return viewOf(e_.loadedUser(user)); }
  Result<std::shared_ptr<AIUser>> User(const std::string& user) override {
    auto us = e_.getUserSync(user);
    if (!us) return Fail(us.error());
    return viewOf(*us);
  }
  std::vector<std::string> LoadedUserIDs() override {
    auto ids = e_.loadedUserIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  Result<std::vector<metasync::SyncRecord>> Records(const std::string& user, const std::string& ns) override {
    return s_.RecordsInNamespace(user, ns);
  }
  Result<int64_t> RecordsHead(const std::string& user, const std::string& ns) override {
    return s_.RecordsHead(user, ns);
  }
  Result<std::optional<std::string>> RecordHLC(const std::string& user, const std::string& ns,
                                               const std::string& key) override {
    return s_.RecordHLC(user, ns, key);
  }
  Result<bool> PutRecordIfAbsent(const std::string& user, const metasync::SyncRecord& r) override {
    return s_.PutRecordIfAbsent(user, r);
  }
  Error PutRecordsAccepted(const std::string& user, const std::vector<metasync::SyncRecord>& records) override {
    auto put = s_.PutRecordsAccepted(user, records);
    return put ? Error{} : put.error();
  }
  std::string OpenUserSecret(const std::string& user, const std::string& name) override {
    if (!e_.sealer()) return "";
    auto sealed = s_.GetUserSecret(user, name);
    if (!sealed || !*sealed || (*sealed)->empty()) return "";
    auto plain = e_.sealer()->Open(cloudsync::SealPlace{"secret", user, name}, **sealed);
    if (!plain) return "";
    return std::string(plain->data(), plain->size());
  }
  Error SealUserSecret(const std::string& user, const std::string& name, const std::string& plain) override {
    if (!e_.sealer()) return Error::New("agent: no vault on this hub");
    auto sealed = e_.sealer()->Seal(cloudsync::SealPlace{"secret", user, name}, plain);
    if (!sealed) return sealed.error();
    return s_.PutUserSecret(user, name, *sealed);
  }
  std::vector<int64_t> LocalGroupIDsForUUID(const std::string& user, std::string_view key,
                                            const std::string& uuid) override {
    auto us = e_.loadedUser(user);
    return us ? cloudsync::userReplay(*us).localGroupIDsForUUID(key, uuid) : std::vector<int64_t>();
  }
  void ApplySenderDecision(const std::string& user, const std::string& key, const std::string& decision,
                           bool deleted) override {
    if (auto us = e_.loadedUser(user)) cloudsync::userReplay(*us).applySenderDecisionRecord(key, decision, deleted);
  }
  void ApplySplitInboxRecord(const std::string& user, std::string_view key, const metasync::SyncRecord& r) override {
    auto us = e_.loadedUser(user);
    if (!us) return;
    std::set<int64_t> touched;
    cloudsync::userReplay replay(*us);
    replay.applySplitInboxRecord(key, touched, r);
    replay.recategorizeTouchedGroups(touched);
  }
  Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(
      const Context& ctx, const std::string& user, const std::string& account, const std::vector<std::string>& emails,
      const std::string& from, const std::string& to) override {
    return cloudsync::CalendarFreeBusy(e_, ctx, user, account, emails, from, to);
  }
  // The phone's own reader commands, run by the engine's reader under the
  // user's data key as if the phone had sent them; the event commands go
  // straight to the hub calendar, whose answer (the event id) the
  // proposal's result carries and whose calendar names ("primary") the
  // proposals use.
  Result<std::optional<OrderedJson>> RunReaderCommand(const std::string& user, const OrderedJson& cmd) override {
    const std::string type = cmd.value("type", "");
    if (type == "event_create" || type == "event_update") return calendarEvent(user, type, cmd);
    return readerCommand(user, cmd);
  }
  // The phone's own availability stage: free times for a reply, working
  // hours saved as the phone saves them. Its refusal is the error, its
  // answer without "ok" the result.
  Result<OrderedJson> RunAvailabilityCommand(const std::string& user, const OrderedJson& cmd) override {
    const Error not_here = cloudsync::readerError(cloudsync::kReaderNotAvailable);
    cloudsync::EnginePhone* phone = cloudsync::PhoneOf(e_);
    cloudsync::LumbetExec* exec = phone ? phone->exec.get() : nullptr;
    cloudsync::LumbetExec::Stage stage = exec ? exec->stage(cloudsync::LumbetExec::Slot::kAvailability) : nullptr;
    if (!stage) return Fail(not_here);
    std::optional<std::string> answer;
    if (Error err = underKey(user, DumpJSON(cmd), [&](const cloudsync::LumbetCall& call) { answer = stage(call); })) {
      return Fail(err);
    }
    if (!answer) return Fail(not_here);
    auto j = ParseOrderedJSON(*answer);
    if (!j || !j->is_object()) return Fail(not_here);
    if (!j->value("ok", false)) {
      const auto it = j->find("error");
      return Fail(Error::New(it != j->end() && it->is_string() ? it->get<std::string>() : std::string(not_here.Message())));
    }
    j->erase("ok");
    return std::move(*j);
  }
  void Activity(const std::string& user) override {
    if (e_.OnActivity) e_.OnActivity(user);
  }
  void KickSnapshot(const std::string& user) override {
    if (e_.OnLumbetSnapshot) e_.OnLumbetSnapshot(user);
    e_.kickLumbetSnapshot(user);
  }

 private:
  // Runs fn with the phone call a command of the user's would be, under a
  // private copy of the user's data key.
  Error underKey(const std::string& user, const std::string& plain,
                 const std::function<void(const cloudsync::LumbetCall&)>& fn) {
    cloudsync::EnginePhone* phone = cloudsync::PhoneOf(e_);
    cloudsync::Lumbet* lumbet = phone ? phone->lumbet.get() : nullptr;
    if (!lumbet || !lumbet->users()) return cloudsync::readerError(cloudsync::kReaderNotAvailable);
    auto u = lumbet->users()->User(user, false);
    if (!u || !u->WithDEK) return cloudsync::readerError(cloudsync::kReaderNotAvailable);
    auto [ctx, cancel] = WithTimeout(e_.root(), cloudsync::kLumbetCommandBound);
    const bool ran = u->WithDEK([&](std::string_view key) { fn(cloudsync::LumbetCall{ctx, &*u, key, plain}); });
    cancel();
    if (!ran) return Error::New("The sync server cannot open this mailbox now.");
    return {};
  }

  Result<std::optional<OrderedJson>> readerCommand(const std::string& user, const OrderedJson& cmd) {
    const Error not_here = cloudsync::readerError(cloudsync::kReaderNotAvailable);
    cloudsync::EnginePhone* phone = cloudsync::PhoneOf(e_);
    cloudsync::LumbetReader* reader = phone ? phone->reader.get() : nullptr;
    if (!reader) return Fail(not_here);
    const std::string plain = DumpJSON(cmd);
    auto decoded = cloudsync::decodeReaderCommand(plain);
    if (!decoded) return Fail(not_here);
    Result<std::optional<OrderedJson>> got = Fail(not_here);
    if (Error err = underKey(user, plain, [&](const cloudsync::LumbetCall& call) { got = reader->run(call, *decoded); })) {
      return Fail(err);
    }
    return got;
  }

  Result<std::optional<OrderedJson>> calendarEvent(const std::string& user, const std::string& type,
                                                   const OrderedJson& cmd) {
    auto us = e_.loadedUser(user);
    if (!us || !us->db) return Fail(Error::New("This is not available on your sync server."));
    auto account = db::GetAccount(*us->db, cmd.value("accountId", int64_t{0}));
    if (!account) return Fail(Error::New("Kestiva cannot find the calendar account for this event."));
    OrderedJson wire;
    wire["op"] = type == "event_create" ? "create" : "update";
    wire["event"] = cmd.contains("event") ? cmd["event"] : OrderedJson::object();
    auto parsed = services::hubclient::ParseEventWire(DumpJSON(wire));
    if (!parsed || !parsed->Event) return Fail(Error::New("Check the title, the start and the end of the event."));
    auto [ctx, cancel] = WithTimeout(e_.root(), std::chrono::seconds(40));
    auto row = cloudsync::CalendarWriteEvent(e_, ctx, user, account->Email, wire["op"], cmd.value("calendarId", ""),
                                             cmd.value("eventId", ""), parsed->Event);
    cancel();
    if (!row) {
      Logf("agent action: %s for %s: %s", type.c_str(), account->Email.c_str(), row.error().Message().c_str());
      return Fail(Error::New("Kestiva cannot do that now. Try again later."));
    }
    OrderedJson out;
    if (*row) out["eventId"] = (*row)->APIEventID;
    return std::optional<OrderedJson>(out);
  }

  cloudsync::Engine& e_;
  store::Store& s_;
};

}  // namespace

std::unique_ptr<AIHost> NewEngineHost(cloudsync::Engine& engine, store::Store& store) {
  return std::make_unique<engineHost>(engine, store);
}

void InstallAgentKicks(cloudsync::Engine& engine, std::shared_ptr<HubAI> ai) {
  std::weak_ptr<HubAI> weak = ai;
  auto prev = engine.OnUserPasses;
  engine.OnUserPasses = [prev, weak](const std::shared_ptr<cloudsync::userSync>& us, cloudsync::Engine::PassEvent ev) {
    if (prev) prev(us, ev);
    if (ev != cloudsync::Engine::PassEvent::kMailChanged || !us) return;
    if (auto a = weak.lock()) a->kickAgent(us->userID);
  };
}

void InstallLumbetAI(cloudsync::Engine& engine, std::shared_ptr<HubAI> ai, std::shared_ptr<AIHost> host) {
  cloudsync::EnginePhone* phone = cloudsync::PhoneOf(engine);
  if (!phone) return;
  std::weak_ptr<HubAI> weak = ai;
  phone->Model = [weak](const std::string& user, int64_t group) -> CompleterPtr {
    auto a = weak.lock();
    return a ? a->groupCompleter(user, group) : nullptr;
  };
  phone->EditionAI = [weak, host](const Context& ctx, const std::string& user, services::edition::FeedEdition& e) {
    auto a = weak.lock();
    if (auto us = host->LoadedUser(user); a && us) a->editionHook(ctx, us, user, e);
  };
  phone->Tools = [weak, host](const std::string& user) {
    cloudsync::EnginePhone::AskTools out;
    auto a = weak.lock();
    auto us = a ? host->LoadedUser(user) : nullptr;
    if (!us) return out;
    out.tools = a->toolsFor(us);
    if (auto tools = a->toolHostFor(us)) {
      // The host points at the hub AI: it keeps it for as long as the
      // question holds the host.
      auto kept = std::make_shared<std::pair<std::shared_ptr<HubAI>, decltype(tools)>>(a, tools);
      out.host = std::shared_ptr<services::agenttools::AgentToolHost>(kept, tools.get());
    }
    return out;
  };
  phone->CommandDone = [weak, host](const std::string& user, std::string_view command) {
    auto a = weak.lock();
    if (auto us = host->LoadedUser(user); a && us) a->recordLumbetDone(*us, std::string(command));
  };
  cloudsync::LumbetExec* exec = phone->exec.get();
  using Slot = cloudsync::LumbetExec::Slot;
  exec->setStage(Slot::kAgentAction, [weak, host](const cloudsync::LumbetCall& call) -> std::optional<std::string> {
    auto a = weak.lock();
    auto us = a ? host->LoadedUser(call.user->ID) : nullptr;
    if (!us) return std::nullopt;
    return a->execAgentActionCommand(*us, std::string(call.plain));
  });
  exec->setStage(Slot::kLearning, [weak, host](const cloudsync::LumbetCall& call) -> std::optional<std::string> {
    auto a = weak.lock();
    auto us = a ? host->LoadedUser(call.user->ID) : nullptr;
    if (!us) return std::nullopt;
    return a->execLearningCommand(*us, std::string(call.plain));
  });
}

namespace {

bool switchedOn(const char* name) {
  const char* set = std::getenv(name);
  const std::string v = set ? set : "";
  if (v == "1") return true;
  if (v == "0") return false;
  const char* local = std::getenv("KESTIVA_LOCAL_AUTH");
  return local && std::string(local) == "1";
}

}  // namespace

bool AgentWantedFromEnv() { return switchedOn("KESTIVA_SERVER_AGENT"); }
bool LearningLoopWantedFromEnv() { return switchedOn("KESTIVA_LUMBET_SNAPSHOTS"); }

}  // namespace kestiva::server::hubai
