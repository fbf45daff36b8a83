// The engine's users as the phone work sees them, and the phone companion
// made over them and given to the engine.
#include <algorithm>
#include <map>
#include <mutex>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/events/emitter.h"
#include "core/services/content/content_service.h"
#include "core/services/email/email_service.h"
#include "core/services/search/search.h"
#include "core/services/lumbetexec/executor.h"
#include "core/wire/lumbet_command.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/shared_sends.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_cmd_cal.h"
#include "server/internal/cloudsync/lumbet/lumbet_exec.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/lumbet/lumbet_receipts.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// Turns the engine's userSync objects into the LumbetUser handles that the phone work uses, and
// passes its announcements on to the hooks of the engine and the phone. The phone owns it, and it
// refers back to both.
class engineUsers final : public LumbetUsers {
 public:
  engineUsers(Engine& e, EnginePhone& phone) : e_(e), phone_(phone) {}

  // With load set the engine may bring the user in; without it only a user already loaded is
  // found, which is how the snapshot build asks. Gives nullopt for an empty ID, a user that can't
  // be had, or one without a mail database.
  std::optional<LumbetUser> User(const std::string& user_id, bool load) override {
    if (user_id.empty()) return std::nullopt;
    std::shared_ptr<userSync> us;
    if (load) {
      auto got = e_.getUserSync(user_id);
      if (got) us = *got;
    } else {
      us = e_.loadedUser(user_id);
    }
    if (!us || !us->db) return std::nullopt;
    LumbetUser u;
    u.ID = user_id;
    u.DB = us->db;
    // Null until AttachPhone has made the Lumbet; a snapshot build refuses a user without Records.
    u.Records = phone_.lumbet ? phone_.lumbet->store() : nullptr;
    u.Mail = emailService(*us);
    u.Mailbox = us->mailbox;
    u.Send = us->send;
    u.Search = searchService(user_id, *us);
    std::shared_ptr<services::content::ContentService> content = us->content;
    if (content) {
      // The lambda shares ownership of the content service, so a fetch still works after this
      // function returns. Without a service FullBody stays empty, and callers have to test it.
      u.FullBody = [content](const std::string& id) -> Result<std::pair<std::string, std::string>> {
        auto b = content->FetchFullBody(id);
        if (!b) return Fail(b.error());
        return std::make_pair(std::move(b->Plain), std::move(b->HTML));
      };
    }
    // The callbacks hold the userSync weakly, so a handle kept for long doesn't keep it alive
    // through them. Once it is gone, PostSync does nothing, Unserved reports no error, and WithDEK
    // and Seeding return false.
    std::weak_ptr<userSync> weak = us;
    u.PostSync = [weak](int64_t account_id) {
      if (auto s = weak.lock()) s->postSync(account_id);
    };
    u.Unserved = [weak](int64_t account_id) -> Error {
      auto s = weak.lock();
      if (!s) return {};
      auto a = db::GetAccount(*s->db, account_id);
      return a ? refuseUnserved(*s, *a) : Error();
    };
    // The result tells whether fn ran at all, not whether it succeeded. buildLumbetSnapshot reads
    // false as having no key.
    u.WithDEK = [weak](const std::function<void(std::string_view)>& fn) {
      auto s = weak.lock();
      if (!s) return false;
      bool ran = false;
      s->withDEK([&](std::string_view key) {
        ran = true;
        fn(key);
      });
      return ran;
    };
    u.Seeding = [weak] {
      auto s = weak.lock();
      return s && s->anySeeding();
    };
    if (phone_.Model) {
      // The hook is copied into the handle, so replacing phone_.Model later affects only handles
      // made afterwards.
      auto model = phone_.Model;
      u.Model = [model, user_id](int64_t group_id) { return model(user_id, group_id); };
    }
    if (phone_.EditionAI) {
      auto hook = phone_.EditionAI;
      u.EditionAI = [hook, user_id](const Context& ctx, services::edition::FeedEdition& e) { hook(ctx, user_id, e); };
    }
    return u;
  }

  std::vector<std::string> LiveUserIDs() override {
    // Sorted so that callers get the same order for the same set of users.
    std::vector<std::string> ids = e_.loadedUserIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  void OnActivity(const std::string& user_id) override {
    if (e_.OnActivity && !user_id.empty()) e_.OnActivity(user_id);
  }
  void OnLumbetSnapshot(const std::string& user_id) override {
    if (e_.OnLumbetSnapshot && !user_id.empty()) e_.OnLumbetSnapshot(user_id);
  }
  void OnImportantMail(const std::string& user_id, const std::string& source,
                       const std::vector<LumbetImportantMail>& mails) override {
    if (phone_.OnImportantMail && !user_id.empty()) phone_.OnImportantMail(user_id, source, mails);
  }
  bool ImportantMailWired() override { return static_cast<bool>(phone_.OnImportantMail); }

 private:
  // One per user, made on first use: the hub's reads own the providers.
  std::shared_ptr<services::email::EmailService> emailService(userSync& us) {
    // Held across the check and the creation, so two calls at once for a user end up with one
    // service.
    std::lock_guard lk(us.mu);
    if (!us.emailSvc) {
      auto svc = std::make_shared<services::email::EmailService>();
      svc->DB = us.db;
      svc->Events = std::make_shared<events::Noop>();
      svc->Pool = us.pool;
      svc->ServerPrimary = true;
      svc->clock = &e_.clock();
      // The invitations the hub's calendar ingest stored, and those of a
      // message its pass has not come to yet, read when its card is asked
      // for: the phone's reader shows and answers them.
      svc->Calendar = calendarCardSource(us.shared_from_this(), phone_.InvitationWait);
      us.emailSvc = std::move(svc);
    }
    return us.emailSvc;
  }

  // One per user and mail database, made on first use.
  std::shared_ptr<services::search::SearchService> searchService(const std::string& user_id, userSync& us) {
    std::lock_guard lk(searchMu_);
    auto& slot = searches_[user_id];
    // The database is remembered weakly and compared with the user's present one. If the user was
    // loaded again with a new database, or the old one is gone, the comparison fails and a new
    // service replaces the one bound to the old database.
    if (!slot.second || slot.first.lock() != us.db) {
      services::search::Options o;
      o.db = us.db;
      o.pool = us.pool;
      o.server_primary = true;
      slot = {us.db, std::make_shared<services::search::SearchService>(std::move(o))};
    }
    return slot.second;
  }

  Engine& e_;
  // Read at each call rather than copied, so a hook set on the phone after AttachPhone still takes
  // effect.
  EnginePhone& phone_;
  std::mutex searchMu_;  // guards searches_
  std::map<std::string, std::pair<std::weak_ptr<db::Database>, std::shared_ptr<services::search::SearchService>>>
      searches_;
};

// A question about a message is answered with the model of that message's
// group, whatever group the phone named (none when the message or its
// account is missing); nullopt: the phone's group stands.
std::optional<int64_t> askGroup(const LumbetUser& u, std::string_view plain) {
  // Text that doesn't parse, or a command other than ask, leaves the phone's group in place.
  auto cmd = wire::ParseLumbetCommand(plain);
  if (!cmd || cmd->Type != "ask") return std::nullopt;
  const std::string id(TrimSpace(cmd->EmailID));
  if (id.empty()) return std::nullopt;
  // Zero is an answer here, unlike nullopt: it overrides the phone's group when the message can't
  // be looked up.
  if (!u.DB) return 0;
  auto m = db::GetEmail(*u.DB, id);
  if (!m) return 0;
  auto a = db::GetAccount(*u.DB, m->AccountID);
  return a ? a->GroupID : 0;
}

}  // namespace

// Null when the engine has no phone, or one that is not an EnginePhone.
EnginePhone* PhoneOf(const Engine& engine) { return dynamic_cast<EnginePhone*>(engine.phone()); }

// Makes the companion once and wires its command stages. With a null store, or with a phone
// already attached, it changes nothing and returns what PhoneOf finds, so a second call doesn't
// wire twice.
EnginePhone* AttachPhone(Engine& engine, LumbetStore* store) {
  if (store == nullptr || engine.phone()) return PhoneOf(engine);
  auto made = std::make_unique<EnginePhone>(engine);
  EnginePhone& p = *made;
  // The engine takes ownership here; p stays valid because moving the unique_ptr doesn't move the
  // object it points to.
  engine.setPhone(std::move(made));
  Engine* e = &engine;
  // The order matters: Lumbet keeps a raw pointer to users, and LumbetExec a reference to the
  // Lumbet, so each must exist before the next is made.
  p.users = std::make_unique<engineUsers>(engine, p);
  p.lumbet = std::make_unique<Lumbet>(store, p.users.get(), &engine.clock());
  p.exec = std::make_unique<LumbetExec>(*p.lumbet, [e](std::function<void()> fn) { e->spawn(std::move(fn)); });
  Lumbet* l = p.lumbet.get();
  p.reader = std::make_unique<LumbetReader>(engine);
  routeMailReaderCommands(*p.reader);
  routeCalendarReaderCommands(*p.reader);
  routeTabReaderCommands(*p.reader);
  routeTaskReaderCommands(*p.reader);
  LumbetReader* reader = p.reader.get();
  LumbetExec* exec = p.exec.get();
  exec->setStage(LumbetExec::Slot::kReader, [reader](const LumbetCall& call) { return reader->exec(call); });
  // The ask a command answers is read before it runs: done or trashed,
  // the message may no longer show in the action box afterwards.
  exec->setAround([e](const LumbetCall& call) -> std::function<void()> {
    auto open = lumbetOpenAsk(*call.user, call.plain);
    if (!open) return nullptr;
    // The answer is copied but call is held by reference, so the returned function has to run
    // while the call still exists.
    return [e, &call, answer = *open] {
      ReaderEnv env(*e, call, e->loadedUser(call.user->ID));
      publishAskAnswer(env, answer);
    };
  });
  installLumbetAvailability(*exec, engine);
  installLumbetReceipts(*exec, *l);
  // Without an upload store of its own the engine gets one under its data directory. The tool
  // stage's lambda shares it.
  std::shared_ptr<UploadStore> uploads = engine.Uploads ? engine.Uploads : DirUploadStore(engine.dataDir());
  EnginePhone* phone = &p;
  // Runs a command with the shared executor, filling its inputs from the user's handle. The inputs
  // are made anew for each call, so nothing carries over from one user to the next.
  exec->setTools([phone, l, uploads](const LumbetCall& call) -> Result<std::string> {
    const LumbetUser& u = *call.user;
    services::lumbetexec::ExecInputs in;
    in.DB = u.DB;
    in.Mail = u.Mail;
    in.Mailbox = u.Mailbox;
    in.Send = u.Send;
    in.FullBody = u.FullBody;
    in.PostSync = u.PostSync;
    in.Unserved = u.Unserved;
    in.EditionAI = u.EditionAI;
    // The group is worked out once, before the command runs. For an ask about a message in group 7
    // while the phone named 3, the model of 7 is used; for a missing message group is 0, and since
    // the test is for a value being present, 0 is used too, not 3.
    if (u.Model) in.Model = [model = u.Model, group = askGroup(u, call.plain)](int64_t g) {
      return model(group ? *group : g);
    };
    in.Search = u.Search;
    in.clock = &l->clock();
    std::shared_ptr<db::Database> db = u.DB;
    in.AlreadyAccepted = [db](int64_t account_id, const std::string& mid) {
      return SendAlreadyAccepted(db.get(), account_id, mid);
    };
    // Declared outside the block below because in.Uploads points at it until the executor returns.
    services::lumbetexec::UploadResolver resolver;
    const std::string uid = u.ID;
    // A bare call gets no tools, no snapshot build and no uploads; those inputs keep their
    // defaults.
    if (!call.bare) {
      if (phone->Tools) {
        auto tools = phone->Tools(u.ID);
        in.ToolHost = std::move(tools.host);
        in.Tools = std::move(tools.tools);
      }
      in.Snapshot = [l, uid]() -> Error {
        l->buildSnapshotNow(uid);
        return {};
      };
      // Bound to this call's user ID, so an upload ID is looked up among that user's files only.
      resolver.resolve = [uploads, uid](const std::string& id) -> std::optional<services::lumbetexec::UploadResolver::File> {
        auto f = uploads->Resolve(uid, id);
        if (!f) return std::nullopt;
        return services::lumbetexec::UploadResolver::File{f->path, f->filename};
      };
      resolver.consume = [uploads, uid](const std::vector<std::string>& ids) {
        for (const auto& id : ids) uploads->Remove(uid, id);
      };
      in.Uploads = &resolver;
    }
    return services::lumbetexec::ExecuteLumbetCommandWithTools(call.ctx, call.plain, in);
  });
  exec->setToolsAround([e](const LumbetCall& call) { return lumbetDoneFollowUps(*e, call); });
  return &p;
}

// Does nothing before AttachPhone has made exec, or when execution is already enabled; a repeated
// call would otherwise start a second clean-up loop.
void EnginePhone::EnableExecute(Lumbet::Logger log) {
  if (!exec || exec->enabled()) return;
  exec->enable(std::move(log));
  startSnoozeWake(engine_);
  Context life = engine_.root();
  Engine* e = &engine_;
  // The clean-up runs once at the start and then after each wait of 30 minutes, until WaitFor
  // returns true. The context is captured by value, so the task has its own copy.
  engine_.spawn([e, life] {
    do {
      e->gcLumbetUploads();
    } while (!life.WaitFor(std::chrono::minutes(30)));
  });
}

}  // namespace kestiva::server::cloudsync
