// The engine's life, its users' sync states and the events it records.
#include "server/internal/cloudsync/engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folder_tombstones.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/operations.h"
#include "core/db/open.h"
#include "core/events/emitter.h"
#include "core/services/allowlist/allowlist.h"
#include "core/services/content/content_service.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/ingest/bodies.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/services/operations/synced_changes.h"
#include "core/services/send/content_hooks.h"
#include "core/services/send/send.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// The operations' events of one user: failures become hub events and
// triage failures the devices read with their feed.
class opEventSink final : public events::Emitter {
 public:
  explicit opEventSink(std::weak_ptr<userSync> us) : us_(std::move(us)) {}
  void Emit(const std::string& name, const nlohmann::json& payload) override;
  bool IsAppFocused() const override { return false; }

 private:
  std::weak_ptr<userSync> us_;
};

std::string textOf(const Json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t accountOf(const Json& m) {
  auto it = m.find("account_id");
  if (it == m.end()) return 0;
  if (auto v = ExactInteger<int64_t>(*it)) return *v;
  return 0;
}

void publishTriageFailure(userSync& us, int64_t account_id, const Json& f) {
  HubStore* store = us.engine->store();
  if (!store || us.userID.empty()) return;
  HubTriageFailure row;
  row.Kind = textOf(f, "kind");
  row.Detail = textOf(f, "detail");
  row.Outcome = textOf(f, "outcome");
  row.MessageID = textOf(f, "rfc_message_id");
  const std::string email_id = textOf(f, "email_id");
  if (!row.MessageID.empty() && !email_id.empty()) {
    if (auto e = db::GetEmail(*us.db, email_id)) row.Subject = e->Subject;
  }
  // A send names its Message-ID where a stored message would be named: its
  // subject is that of the copy put in Sent when it was queued.
  if (row.Subject.empty() && !row.MessageID.empty() && account_id > 0 &&
      (row.Kind == db::kOpSend || row.Kind == db::kOpAppendSent)) {
    if (auto copy = db::SentPlaceholderForMessageID(*us.db, account_id, row.MessageID); copy && *copy) {
      if (auto e = db::GetEmail(*us.db, (*copy)->ID)) row.Subject = e->Subject;
    }
  }
  // An invitation's reply names its invitation; a device's reply has no
  // copy left here by now.
  if (row.Subject.empty()) row.Subject = textOf(f, "subject");
  row.Account = us.accountEmail(account_id);
  if (Error err = store->RecordTriageFailure(us.userID, row)) {
    Logf("cloudsync: record triage failure notice: %s", err.Message().c_str());
    return;
  }
  // The devices hear of it at once, not at their next timed pull: a reply
  // whose failure undoes its answer is told while the user still looks.
  if (us.engine->OnActivity) us.engine->OnActivity(us.userID);
}

void opEventSink::Emit(const std::string& name, const nlohmann::json& payload) {
  auto us = us_.lock();
  if (!us || !payload.is_object()) return;
  if (name == "operations:failed") {
    std::vector<Json> failures;
    auto list = payload.find("failures");
    if (list != payload.end() && list->is_array()) {
      for (const auto& f : *list) {
        if (f.is_object()) failures.push_back(f);
      }
    } else {
      failures.push_back(payload);
    }
    for (const auto& f : failures) {
      const int64_t account_id = accountOf(f);
      const std::string kind = textOf(f, "kind"), detail = textOf(f, "detail");
      const std::string address = account_id > 0 ? us->accountEmail(account_id) : "";
      Logf("cloudsync: triage op (%s) for account=%s FAILED permanently: %s", kind.c_str(), address.c_str(),
           detail.c_str());
      Json d = {{"kind", kind}, {"error", detail}, {"phase", "terminal"}};
      us->emit("triage_op_failed", "error", address, "triage " + kind + " never reached the provider", &d);
      publishTriageFailure(*us, account_id, f);
    }
    // The phone's list shows what failed (a reply the mail server refused
    // reads "Not sent" on its row) from the next glance, which no other
    // change may bring for long: one is built soon.
    us->engine->kickLumbetSnapshotSoon(us->userID);
  } else if (name == "operations:retry_exhausted") {
    const int64_t account_id = accountOf(payload);
    const std::string kind = textOf(payload, "kind"), detail = textOf(payload, "detail");
    const std::string address = account_id > 0 ? us->accountEmail(account_id) : "";
    Logf("cloudsync: triage op (%s) for account=%s exhausted fast retries — on the slow ladder: %s", kind.c_str(),
         address.c_str(), detail.c_str());
    Json d = {{"kind", kind}, {"error", detail}, {"phase", "degraded"}};
    us->emit("triage_op_failed", "warn", address, "triage " + kind + " is failing — retrying on the slow schedule",
             &d);
  }
}

}  // namespace

bool ValidUserID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}


Engine::Engine(HubStore* store, Sealer* sealer, std::string data_dir, Clock* clock)
    : calendarPush(std::make_shared<hubcalendar::CalendarPushRouter>()),
      store_(store),
      sealer_(sealer),
      data_dir_(std::move(data_dir)),
      clock_(clock ? clock : &RealClock()) {
  // Stored bodies get their text and analyses through the ingest hooks.
  static std::once_flag hooks;
  // Per-message records that came before their message apply on its
  // arrival.
  std::call_once(hooks, [] {
    services::ingest::InstallStoreHooks();
    services::crossdevice::InstallPendingDrain();
  });
  auto [ctx, cancel] = WithCancel(WithClock(Context::Background(), *clock_));
  root_ = ctx;
  cancel_root_ = cancel;
  // The receivers' pushes of mail (the calendar work adds its own).
  Push.gmail = [this](const std::string& address, uint64_t history_id) { return OnGmailPush(address, history_id); };
  Push.graph = [this](const api::GraphNotification& n) {
    return OnGraphNotification(n.SubscriptionID, n.ClientState, n.ChangeType, n.LifecycleEvent);
  };
  Push.known = [this](const std::string& id) { return knownPushID(id); };
}

Engine::~Engine() { Shutdown(); }

void Engine::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  if (shut_) return;
  reapTasks(false);
  tasks_.emplace_back(done, std::thread([fn = std::move(fn), done, sig = taskSig_] {
                        fn();
                        std::lock_guard slk(sig->mu);
                        done->store(true);
                        sig->cv.notify_all();
                      }));
}

void Engine::reapTasks(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || it->first->load()) {
      if (it->second.joinable()) it->second.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::Shutdown(Duration wait) {
  {
    std::lock_guard lk(tasksMu_);
    if (shut_) return;
  }
  cancel_root_();
  // A token rotated from here on could not be written back once the gate
  // shuts below, and the provider would have revoked the stored one.
  rotationGate_->stopRefreshes();
  // No phone snapshot is built of users that are going.
  StopLumbetSnapshots();
  // The proxy's background work asks no more of users that are going.
  if (detachImageSource_) detachImageSource_();
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, _] : users_) ids.push_back(id);
  }
  // Rotations that did not reach the store get one more try.
  for (const auto& id : ids) {
    if (auto us = loadedUser(id)) {
      std::vector<int64_t> pending;
      {
        std::lock_guard lk(us->mu);
        for (const auto& [a, _] : us->rotations) pending.push_back(a);
      }
      for (int64_t a : pending) us->retryPendingRotation(a);
    }
  }
  // Token refreshes may still be under way in provider calls that their
  // deadline abandoned; their rotated tokens are the accounts' only
  // working ones, so shutdown waits for them (within its bound) below.
  std::vector<std::shared_ptr<oauthRefresher>> refreshers;
  for (const auto& id : ids) {
    if (auto us = loadedUser(id)) {
      std::lock_guard lk(us->mu);
      for (const auto& [_, r] : us->refreshers) refreshers.push_back(r);
    }
  }
  const auto refreshDeadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  for (const auto& id : ids) StopUser(id);
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> tasks;
  {
    std::lock_guard lk(tasksMu_);
    shut_ = true;
    tasks.swap(tasks_);
  }
  std::shared_ptr<taskSignal> sig = taskSig_;
  auto timer = clock_->AfterFunc(wait, [sig] {
    std::lock_guard lk(sig->mu);
    sig->timedOut = true;
    sig->cv.notify_all();
  });
  {
    std::unique_lock lk(sig->mu);
    sig->cv.wait(lk, [&] {
      if (sig->timedOut) return true;
      for (const auto& [done, _] : tasks) {
        if (!done->load()) return false;
      }
      return true;
    });
  }
  timer->Stop();
  int left = 0;
  for (auto& [done, t] : tasks) {
    if (!t.joinable()) continue;
    if (done->load()) {
      t.join();
    } else {
      ++left;
      t.detach();
    }
  }
  if (left > 0) {
    Logf("cloudsync: shutdown: %d task(s) still running after %s — left to the ending process", left,
         FormatDuration(wait).c_str());
  }
  int refreshing = 0;
  for (const auto& r : refreshers) {
    if (r && !r->WaitIdle(refreshDeadline)) ++refreshing;
  }
  if (refreshing > 0) Logf("cloudsync: shutdown: %d token refresh(es) still under way", refreshing);
  rotationGate_->shut();
}

std::shared_ptr<userSync> Engine::loadedUser(const std::string& user_id) {
  std::shared_ptr<loading> l;
  {
    std::lock_guard lk(mu_);
    auto it = users_.find(user_id);
    if (it == users_.end()) return nullptr;
    l = it->second;
  }
  std::lock_guard lk(l->mu);
  return l->done ? l->us : nullptr;
}

std::vector<std::shared_ptr<userSync>> Engine::loadedUsers() {
  std::vector<std::shared_ptr<userSync>> out;
  std::lock_guard lk(mu_);
  for (const auto& [_, l] : users_) {
    std::lock_guard lk2(l->mu);
    if (l->done && l->us) out.push_back(l->us);
  }
  return out;
}

namespace {

void makeDirs(const std::string& path, Error* err) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    *err = Errorf("create mail dir: %s", ec.message().c_str());
    return;
  }
  // Parents made here get 0700 too: the mail of every user sits below.
  for (std::filesystem::path p = path; !p.empty() && p.string().size() > 1; p = p.parent_path()) {
    if (chmod(p.c_str(), 0700) != 0 || p.filename() == "mail") break;
  }
}

}  // namespace

Result<std::shared_ptr<userSync>> Engine::getUserSync(const std::string& user_id) {
  if (!ValidUserID(user_id)) return Fail(Errorf("invalid user id %s", Quote(user_id).c_str()));
  // Two processes running one user's mail would fetch and write it twice.
  if (OwnsUser && !OwnsUser(user_id)) {
    return Fail(Errorf("the mail of user %s runs in another process of this hub", user_id.c_str()));
  }
  std::shared_ptr<loading> l, stopping;
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    auto it = users_.find(user_id);
    if (it != users_.end()) {
      l = it->second;
    } else {
      l = std::make_shared<loading>();
      users_[user_id] = l;
      mine = true;
      if (auto st = stopping_.find(user_id); st != stopping_.end()) stopping = st->second;
    }
  }
  if (!mine) {
    std::unique_lock lk(l->mu);
    l->cv.wait(lk, [&] { return l->done; });
    if (l->us) return l->us;
    return Fail(l->err);
  }
  if (stopping) {
    // The user's previous engine is still stopping: its drainer may be
    // handing a message to the mail server, and its database is open.
    std::unique_lock lk(stopping->mu);
    stopping->cv.wait(lk, [&] { return stopping->done; });
  }

  auto finish = [&](std::shared_ptr<userSync> us, Error err) -> Result<std::shared_ptr<userSync>> {
    if (!us) {
      std::lock_guard lk(mu_);
      auto it = users_.find(user_id);
      if (it != users_.end() && it->second == l) users_.erase(it);
    }
    {
      std::lock_guard lk(l->mu);
      l->done = true;
      l->us = us;
      l->err = err;
    }
    l->cv.notify_all();
    if (us) return us;
    return Fail(err);
  };

  // Opening and migrating a database is CPU work under SQLite's
  // process-wide file locks; fifty at once only make every loaded user's
  // queries wait behind them. A few at a time finish no later.
  loadGate_.acquire();
  struct GateRelease {
    std::counting_semaphore<>& g;
    ~GateRelease() { g.release(); }
  } gateRelease{loadGate_};
  const std::string dir = data_dir_ + "/mail/" + user_id;
  Error mkerr;
  makeDirs(dir, &mkerr);
  if (mkerr) return finish(nullptr, mkerr);
  db::OpenOptions oo;
  oo.clock = clock_;
  auto opened = db::OpenMailDatabase(dir, oo);
  if (!opened) return finish(nullptr, Wrap("open user mail db", opened.error()));
  // The user's devices mirror this database through its feed: every move
  // and delete the hub makes (a device's triage, the phone's, its own
  // passes and replays) tells them which folder's copy went.
  db::SetFeedMirrored(**opened, true);

  auto us = std::make_shared<userSync>();
  us->engine = this;
  us->userID = user_id;
  us->db = *opened;
  {
    auto [life, cancel] = WithCancel(root_);
    us->life = life;
    us->lifeCancel = cancel;
  }
  std::weak_ptr<userSync> weak = us;

  // The provider factory: the account's cached credential, else loaded
  // from the store.
  auto factory = [weak](int64_t account_id) -> Result<std::unique_ptr<mailprovider::MailProvider>> {
    auto u = weak.lock();
    if (!u) return Fail(Error::New("cloudsync: user stopped"));
    return u->provide(account_id);
  };
  services::sync::ConnPoolOptions po;
  po.clock = clock_;
  us->pool = services::sync::ConnPool::NewConnPool(us->db, po);
  us->pool->SetProviderFactory(factory);

  us->svc = std::make_unique<services::sync::SyncService>();
  auto& svc = *us->svc;
  svc.DB = us->db;
  svc.Events = std::make_shared<events::Noop>();
  svc.Pool = us->pool;
  svc.ProviderFactory = factory;
  svc.IncludeTrashSpam = true;
  svc.OwnsHistoryBackfill = true;
  svc.UnattendedSeed = true;
  svc.ScopeKey = "hub:" + user_id;
  svc.clock = clock_;
  svc.SetReconnectPace(RetryPace);
  svc.OnSyncHealthChange = [this, weak](int64_t account_id, const services::sync::SyncHealth& h) {
    if (auto u = weak.lock()) onSyncHealthChange(u, account_id, h);
  };
  svc.PostSyncHook = [weak](int64_t account_id) {
    if (auto u = weak.lock()) u->postSync(account_id);
  };
  // What the account's queue owes its mail server goes as soon as the
  // server answers again, not at the end of a wait timed while it was away.
  svc.OnServerAnswered = [weak](int64_t account_id) {
    if (auto u = weak.lock(); u && u->drainer) {
      u->drainer->RequeueAfterSignIn(account_id, db::SignedInBy::kIncoming);
    }
  };
  svc.BackfillKick = [this, weak](int64_t account_id, int64_t count) {
    if (count <= 0) return;
    auto u = weak.lock();
    if (!u) return;
    if (OnActivity) OnActivity(u->userID);
    kickLumbetSnapshot(u->userID);
    u->kickBodyWarm(account_id, static_cast<int>(count));
    if (OnUserPasses) OnUserPasses(u, PassEvent::kMailChanged);
  };

  // The queue of changes for the providers, its drainer and its events.
  auto sink = std::make_shared<opEventSink>(weak);
  us->sink = sink;
  services::operations::ServiceOptions oo2;
  oo2.DB = us->db;
  oo2.Pool = us->pool;
  oo2.Providers = factory;
  oo2.Files = services::operations::Outbox::InDir(dir);
  oo2.ServerPrimary = true;
  // A folder renumbered on the server, or one it would not open while
  // making it again, is listed again as soon as a queued change or a body
  // fetch meets it.
  const auto relist = [weak](int64_t account_id) {
    if (auto u = weak.lock()) u->svc->RequestFolderListing(account_id);
  };
  oo2.FolderRenumbered = relist;
  // A change undone after its server refused it, or applied again as its
  // retry goes: the message's tab follows.
  oo2.MessageChanged = [db = us->db](int64_t, const std::string& email_id, bool retab) {
    if (retab) services::mailbox::retabAfterChange(*db, email_id);
  };
  oo2.RevertCalendarRSVP = [weak](const db::SendPayload& p) {
    auto u = weak.lock();
    return !u || !u->rsvp || u->rsvp->revertCalendarRSVP(p);
  };
  oo2.CalendarRSVPApplied = [weak](const db::SendRSVPRef& ref) {
    if (auto u = weak.lock(); u && u->rsvp) u->rsvp->calendarRSVPApplied(ref);
  };
  // A send, a Sent copy or a change that signs in proves the password the
  // hub holds: a session parked after the server refused it tries again.
  oo2.SignedIn = [weak](int64_t account_id) {
    if (auto u = weak.lock(); u && u->svc) u->svc->SignedInElsewhere(account_id);
  };
  us->ops = std::make_shared<services::operations::OperationsService>(std::move(oo2));
  us->ops->SetEvents(sink.get());
  services::operations::DrainerOptions dopts;
  dopts.workers = 3;
  dopts.unattended = true;
  us->drainer = services::operations::OperationDrainer::New(us->ops, dopts);
  us->drainer->SetRetryPace(RetryPace);
  us->ops->SetDrainer(us->drainer);

  // Answers to invitations of a provider calendar the hub syncs go through
  // that provider's calendar API; the others are mailed.
  us->rsvp = std::make_shared<services::calendar::RSVPService>();
  us->rsvp->DB = us->db;
  us->rsvp->Ops = us->ops;
  us->rsvp->ServerPrimary = true;
  us->rsvp->clock = clock_;
  // The phone's answers (and the assistant's) hold on every device.
  us->rsvp->TellDevices = [weak](const services::calendar::AnswerChange& c) {
    if (auto u = weak.lock()) u->publishCalendarAnswer(c);
  };
  if (EngineCalendar* cal = calendar()) {
    us->rsvp->CalendarRSVP = [cal, user_id](const Context& ctx, const std::string& account,
                                            const std::string& ical_uid, const std::string& recurrence_id,
                                            const std::string& answer) {
      return cal->RSVP(ctx, user_id, account, ical_uid, recurrence_id, answer);
    };
  }

  // Fetched mail becomes threaded, tabbed rows through the core chain.
  us->allow = std::make_shared<services::allowlist::AllowList>();
  us->allow->DB = us->db;
  us->allow->AcquireProvider = [weak](const Context& ctx, int64_t account_id)
      -> Result<services::sync::BackgroundProvider> {
    auto u = weak.lock();
    if (!u) return Fail(Error::New("cloudsync: user stopped"));
    return u->svc->acquireProviderBackground(ctx, account_id);
  };
  us->allow->IsAppFocused = [] { return false; };
  services::ingest::Options io;
  io.db = us->db;
  io.clock = clock_;
  io.hooks.arrive_as_read = services::ingest::MakeArriveAsReadEnqueuer({us->db, true, [weak] {
                                                                          if (auto u = weak.lock()) u->drainer->Wake();
                                                                        }});
  io.hooks.grow_allow_list_from_sent = [weak](const Context&, const db::Account& a,
                                              const services::ingest::Rows& rows) {
    if (auto u = weak.lock()) u->allow->growAllowListFromSentBatch(a.ID, rows);
  };
  // Mail arriving from a blocked sender goes to Blocked here, where the
  // devices that mirror the account see it; the desktops sync none of it.
  io.hooks.enforce_blocked_sender = [weak](int64_t account_id, const std::string& sender) {
    if (auto u = weak.lock(); u && u->mailbox) u->mailbox->BlockSenderMail(account_id, sender);
  };
  io.hooks.derive_blocked_senders = [weak](const Context&, const db::Account&, const services::ingest::Rows& rows,
                                           const db::Folder& folder) {
    if (auto u = weak.lock()) services::allowlist::deriveBlockedSendersFromBatch(*u->db, rows, folder);
  };
  io.hooks.mirror_attachments = [weak](const db::Account&, const services::ingest::Rows& rows) {
    if (auto u = weak.lock()) services::sync::history::mirrorAttachmentsToTable(*u->db, rows);
  };
  us->ingest = services::ingest::NewIngestService(std::move(io));
  svc.Ingest = us->ingest;
  us->hist = std::make_unique<services::sync::history::HistoryService>(svc);
  us->hist->Ingest = us->ingest;
  us->hist->AllowList = us->allow;

  // Bodies for the warmer and for devices, fetched from the provider.
  us->content = std::make_shared<services::content::ContentService>();
  us->content->DB = us->db;
  us->content->Pool = us->pool;
  us->content->ServerPrimary = true;
  us->content->ForegroundLeaseWait = 3s;
  us->content->FolderRenumbered = relist;

  // Devices' sends and triage go through the hub's own pipeline; parts
  // carried into a forward come from the server's bytes.
  services::send::Options sendo;
  sendo.db = us->db;
  sendo.ops = us->ops;
  sendo.clock = clock_;
  sendo.server_primary = true;
  sendo.recipients_written_to = [weak](int64_t account_id, const std::vector<std::string>& to) {
    if (auto u = weak.lock()) u->allow->growAllowListFromSend(account_id, to);
  };
  us->send = std::make_shared<services::send::SendService>(std::move(sendo));
  us->send->SetContentHooks(services::send::ContentHooksFrom(us->content, false));
  // Bodies with remote images are handed to the image proxy as stored.
  db::SetBodyWrittenHook(*us->db, [this, user_id](const std::string& email_id, const imageprivacy::Analysis& a) {
    onBodyWritten(user_id, email_id, a);
  });

  // Replayed blocks and mutes move stored mail through the queue.
  services::mailbox::Options mo;
  mo.db = us->db;
  mo.pool = us->pool;
  mo.provider_factory = factory;
  mo.server_primary = true;
  mo.clock = clock_;
  mo.wake_drainer = [weak] {
    if (auto u = weak.lock()) u->drainer->Wake();
  };
  // The hub's own records each outrank the one stored for their key, so an
  // action of its own on a conversation cannot share one clock: `at` goes
  // unused.
  mo.synced_change = [weak](const db::EmailDB& email, const std::string& ns, const std::string& payload, bool deleted,
                            const std::string&) {
    auto u = weak.lock();
    return u ? u->recordOwnChange(email, ns, payload, deleted) : std::string();
  };
  us->mailbox = std::make_shared<services::mailbox::MailboxActions>(std::move(mo));

  if (configureUser) configureUser(*us);
  us->drainer->Start(us->life);
  auto loaded = finish(us, {});
  // Commands queued before the hub started wait for this user.
  if (phone_) phone_->UserLoaded(user_id);
  return loaded;
}

void userSync::emit(const std::string& kind, const std::string& severity, const std::string& account,
                    const std::string& message, const nlohmann::json* detail) {
  engine->emit(kind, severity, userID, account, message, detail);
}

void userSync::spawn(std::function<void()> fn) {
  engine->spawn([self = shared_from_this(), fn = std::move(fn)] { fn(); });
}

std::string userSync::recordOwnSnooze(const db::EmailDB& email, const std::string& payload) {
  return publishOwnRecord(email, "email_snooze", payload, false);
}

std::string userSync::recordOwnChange(const db::EmailDB& email, const std::string& ns, const std::string& payload,
                                      bool deleted) {
  namespace ops = services::operations;
  if (ns != ops::kChangeEmailRead && ns != ops::kChangeEmailFlagged && ns != ops::kChangeEmailFolder) return "";
  return publishOwnRecord(email, ns, payload, deleted);
}

std::string userSync::publishOwnRecord(const db::EmailDB& email, const std::string& ns, const std::string& payload,
                                       bool deleted) {
  namespace ops = services::operations;
  const std::string mid(TrimSpace(email.MessageID.value_or("")));
  const std::string address = accountEmail(email.AccountID);
  if (mid.empty() || address.empty()) return "";
  const std::string key = ops::LogicalKey(address, mid);
  auto applied = db::AppliedHLC(*db, ns, key);
  const std::string after = applied ? *applied : "";
  std::string clock;
  if (engine->PutUserRecord) {
    std::vector<uint8_t> k = dek();
    if (k.size() == 32) {
      auto put = engine->PutUserRecord(userID, k, ns, key, deleted, payload, after);
      if (put) {
        clock = *put;
      } else {
        Logf("cloudsync: publish the hub's %s of %s: %s", ns.c_str(), Quote(mid).c_str(), put.error().Message().c_str());
      }
    }
    std::fill(k.begin(), k.end(), uint8_t{0});
  }
  if (clock.empty()) {
    // Unpublished, the change still outranks every earlier one here.
    const int64_t now = std::max<int64_t>(0, UnixMillis(engine->clock().Now()));
    auto prev = metasync::ParseHLC(after);
    clock = (prev ? metasync::Receive(metasync::HLC{}, *prev, now, "hub") : metasync::HLC{now, 0, "hub"}).String();
  }
  if (!after.empty() && !metasync::ClockWins(clock, after)) return clock;
  if (Error err = db::RecordAppliedHLC(*db, ns, key, clock)) {
    Logf("cloudsync: record the clock of the hub's %s of %s: %s", ns.c_str(), Quote(mid).c_str(),
         err.Message().c_str());
  }
  return clock;
}

std::vector<uint8_t> userSync::dek() { return engine->userDEK(userID); }

void userSync::withDEK(const std::function<void(std::string_view key)>& fn) {
  std::vector<uint8_t> key = dek();
  struct Wipe {
    std::vector<uint8_t>& k;
    ~Wipe() { std::fill(k.begin(), k.end(), uint8_t{0}); }
  } wipe{key};
  if (key.size() != 32) return;
  fn(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::vector<std::string> Engine::loadedUserIDs() {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, l] : users_) {
    std::lock_guard ll(l->mu);
    if (l->us) out.push_back(id);
  }
  return out;
}

std::string userSync::accountEmail(int64_t account_id) {
  auto a = db::GetAccount(*db, account_id);
  return a ? a->Email : std::string();
}

void Engine::emit(const std::string& kind, const std::string& severity, const std::string& user_id,
                  const std::string& account, const std::string& message, const nlohmann::json* detail) {
  if (!store_) return;
  HubEvent e{user_id, account, kind, severity, message, ""};
  if (detail && !detail->is_null()) e.Detail = DumpJSON(*detail);
  Ignore(store_->RecordEvent(e));
}

void Engine::ResumeAll(const Context& ctx) {
  if (!store_) return;
  auto users = store_->AllUserIDs();
  if (!users) {
    Logf("cloudsync: resume: list users: %s", users.error().Message().c_str());
    return;
  }
  int started = 0;
  for (const auto& uid : *users) {
    if (ctx.Done()) return;
    if (OwnsUser && !OwnsUser(uid)) continue;
    started += ResumeUser(ctx, uid);
  }
  if (started > 0) Logf("cloudsync: resumed %d Cloud-sync account(s) on startup", started);
}

int Engine::ResumeUser(const Context& ctx, const std::string& user_id) {
  if (!store_) return 0;
  auto accounts = store_->StandinAccounts(user_id);
  if (!accounts) {
    Logf("cloudsync: resume: list accounts for %s: %s", user_id.c_str(), accounts.error().Message().c_str());
    return 0;
  }
  int started = 0;
  for (const auto& a : *accounts) {
    if (ctx.Done()) break;
    if (switchedOff(user_id, a)) {
      Logf("cloudsync: resume: user=%s account=%s was withdrawn from cloud sync by the user's devices; not started",
           user_id.c_str(), a.c_str());
      continue;
    }
    if (Error err = StartAccount(ctx, user_id, a)) {
      Logf("cloudsync: resume %s: %s", a.c_str(), err.Message().c_str());
      continue;
    }
    ++started;
  }
  return started;
}

std::shared_ptr<userSync> Engine::userWithMail(const std::string& user_id) {
  if (auto us = loadedUser(user_id)) return us;
  // Not loaded: nothing of it runs, but a copy it has is to be switched
  // off all the same; a user without mail here has none.
  std::error_code ec;
  if (!std::filesystem::exists(data_dir_ + "/mail/" + user_id, ec)) return nullptr;
  auto got = getUserSync(user_id);
  if (!got) {
    Logf("cloudsync: user=%s: the mail database does not open: %s", user_id.c_str(), got.error().Message().c_str());
    return nullptr;
  }
  return *got;
}

bool Engine::switchedOff(const std::string& user_id, const std::string& account) {
  auto us = getUserSync(user_id);
  if (!us) return false;  // the start says why
  auto id = db::AccountIDByEmail(*(*us)->db, account);
  if (!id || !*id) return false;
  auto a = db::GetAccount(*(*us)->db, **id);
  return a && withdrawnFromCloudSync(*(*us)->db, *a);
}

void Engine::StopAccount(const std::string& user_id, int64_t account_id) {
  auto us = loadedUser(user_id);
  if (!us) return;
  // The calendar client that stops the account's push channels, taken
  // while the account's credential is still here.
  EngineCalendar* cal = calendar();
  auto calendarAPI = cal ? cal->PushStopper(us, account_id) : nullptr;
  std::shared_ptr<services::sync::PersistentSession> session;
  std::string address;
  {
    std::lock_guard lk(us->mu);
    auto it = us->sessions.find(account_id);
    if (it == us->sessions.end()) return;
    it->second.cancel();
    session = it->second.session;
    address = it->second.email;
    us->sessions.erase(it);
    us->creds.erase(account_id);
  }
  // The watch and the subscription stay: a restart starts the account
  // again at once, and a stop landing after its new registration would
  // leave the mailbox without push. Only a removal ends them.
  indexRemoveSession(address, session);
  session->Cancel();
  if (cal) cal->StopPushAsync(us, account_id, std::move(calendarAPI));
}

void Engine::StopAccount(const std::string& user_id, const std::string& account) {
  auto us = userWithMail(user_id);
  if (!us) return;
  auto id = db::AccountIDByEmail(*us->db, account);
  if (!id || !*id) return;
  // Switched off first: from here no task of the user (an attachment
  // index, a warm-up, a device's read) dials the account again with the
  // sign-in the store may still hold.
  auto row = db::GetAccount(*us->db, **id);
  const bool was_on = row && row->IsActive;
  {
    Error err = was_on ? db::SetAccountActive(*us->db, **id, false) : Error();
    if (!err) err = markWithdrawn(*us->db, **id, true);
    if (err) {
      Logf("cloudsync: user=%s account=%s: switch off the hub's copy: %s", user_id.c_str(), account.c_str(),
           err.Message().c_str());
    }
  }
  // The credential may be gone from the store: the provider that ends the
  // watch or the subscription is made while its opened copy is here.
  const bool gmail = us->pushCapable(**id), graph = us->graphCapable(**id);
  std::shared_ptr<mailprovider::MailProvider> provider;
  if (gmail || graph) {
    if (auto p = us->provide(**id)) provider = std::move(*p);
  }
  StopAccount(user_id, **id);
  if (gmail) stopWatchAsync(account, provider);
  if (graph) deleteGraphSubscriptionAsync(us, **id, provider);
  // Its connections would sit logged in until the reaper's turn: those
  // idle now close now, and those its stopping tasks still hold close as
  // they hand them back.
  const int closed = us->pool ? us->pool->RetireAccount(**id) : 0;
  if (!was_on) return;
  Logf("cloudsync: user=%s account=%s: withdrawn from cloud sync — its session stopped (%d pooled connection(s) "
       "closed) and the hub's copy switched off; its mail stays here, and it starts again when a device turns cloud "
       "sync on for it",
       user_id.c_str(), account.c_str(), closed);
}

void Engine::ReviveAccount(const std::string& user_id, const std::string& account) {
  auto us = userWithMail(user_id);
  if (!us) return;
  auto id = db::AccountIDByEmail(*us->db, account);
  if (!id || !*id) return;
  auto a = db::GetAccount(*us->db, **id);
  if (!a || a->IsActive) return;
  auto held = store_ ? store_->GetStandinCredential(user_id, account) : Result<std::optional<StandinCredential>>();
  if (!held || !*held) return;
  if (Error err = StartAccount(root_, user_id, account)) {
    Logf("cloudsync: user=%s account=%s: start again: %s", user_id.c_str(), account.c_str(), err.Message().c_str());
  }
}

void Engine::StopUser(const std::string& user_id) {
  std::shared_ptr<loading> l;
  {
    std::lock_guard lk(mu_);
    auto it = users_.find(user_id);
    if (it == users_.end()) return;
    l = it->second;
  }
  {
    // A user still loading is stopped once it has loaded.
    std::unique_lock lk(l->mu);
    l->cv.wait(lk, [&] { return l->done; });
  }
  auto stopped = std::make_shared<loading>();
  {
    std::lock_guard lk(mu_);
    auto it = users_.find(user_id);
    if (it == users_.end() || it->second != l) return;
    users_.erase(it);
    stopping_[user_id] = stopped;
  }
  struct StopDone {
    Engine* e;
    const std::string& user_id;
    std::shared_ptr<loading> latch;
    ~StopDone() {
      {
        std::lock_guard lk(e->mu_);
        auto it = e->stopping_.find(user_id);
        if (it != e->stopping_.end() && it->second == latch) e->stopping_.erase(it);
      }
      {
        std::lock_guard lk(latch->mu);
        latch->done = true;
      }
      latch->cv.notify_all();
    }
  } stop_done{this, user_id, stopped};
  auto us = l->us;
  if (!us) return;
  std::vector<accountSession> sessions;
  {
    std::lock_guard lk(us->mu);
    if (us->stopped) return;
    us->stopped = true;
    for (auto& [_, s] : us->sessions) sessions.push_back(s);
    us->sessions.clear();
    us->creds.clear();
    if (us->lifeCancel) us->lifeCancel();
  }
  for (auto& s : sessions) {
    indexRemoveSession(s.email, s.session);
    s.cancel();
    s.session->Stop();
  }
  us->drainer->Stop();
  us->svc->Shutdown(std::chrono::seconds(10));
  us->pool->Close();
  if (Error err = us->db->Close()) {
    Logf("cloudsync: close mail db for %s: %s", user_id.c_str(), err.Message().c_str());
  }
}

Error Engine::PurgeUser(const std::string& user_id) {
  if (!ValidUserID(user_id)) return Errorf("invalid user id %s", Quote(user_id).c_str());
  // The database going away holds the only record of the subscriptions:
  // end them, and the watches, first (bounded; what fails runs out at the
  // provider by itself).
  if (auto us = getUserSync(user_id)) stopUserPush(*us, std::chrono::seconds(30));
  StopUser(user_id);
  if (imageproxy::ImageService* images = imageService()) images->DropUser(user_id);
  if (data_dir_.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(data_dir_ + "/mail/" + user_id, ec);
  if (ec) return Errorf("remove mail dir: %s", ec.message().c_str());
  return {};
}

void Engine::CredentialUpdated(const std::string& user_id, const std::string& account) {
  // A credential put for an account the hub does not run yet is an account
  // added on a device: it starts here as well as on the device's ask to
  // sync, which may never arrive. A user another process runs starts there.
  if (OwnsUser && !OwnsUser(user_id)) return;
  if (Error err = StartAccount(root_, user_id, account)) {
    Logf("cloudsync: credential update for %s: %s", account.c_str(), err.Message().c_str());
  }
}

imageproxy::ImageService* Engine::imageService() const { return images_.load(); }

void Engine::onBodyWritten(const std::string& user_id, const std::string& email_id,
                           const imageprivacy::Analysis& analysis) {
  imageproxy::ImageService* svc = imageService();
  if (!svc || analysis.Images.empty()) return;
  svc->Enqueue(user_id, email_id, analysis);
}

void Engine::kickLumbetSnapshot(const std::string& user_id) {
  if (phone_) phone_->KickSnapshot(user_id, false);
}

void Engine::kickLumbetSnapshotSoon(const std::string& user_id) {
  if (phone_) phone_->KickSnapshot(user_id, true);
}

void Engine::StopLumbetSnapshots() {
  if (phone_) phone_->StopSnapshots();
}

void Engine::KickLumbetExecute(const std::string& user_id) {
  if (phone_) phone_->KickExecute(user_id);
}

Result<std::string> Engine::LumbetRPC(const Context& ctx, const std::string& user_id, const std::string& blob) {
  if (!phone_) return Fail(api::ErrLumbetHubExecutionOff);
  return phone_->RPC(ctx, user_id, blob);
}

void Engine::ApplyConfigRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& accepted) {
  if (user_id.empty() || accepted.empty()) return;
  // Never loads the user: what it was sent is stored, and the next account
  // start replays it.
  if (auto us = loadedUser(user_id); us && replay_) replay_->ApplyPushed(*us, accepted);
  // A device that removes an account, or turns cloud sync off for it,
  // publishes its "cloud_account" tombstone to every device, the hub
  // among them: the hub stops syncing it as they do, whether or not the
  // device's deletion of the sign-in reaches the hub too. A live record
  // after it (cloud sync turned on again) starts it again. The latest of
  // each address in the batch counts.
  std::map<std::string, const metasync::SyncRecord*> accounts;
  for (const auto& r : accepted) {
    if (r.Namespace != "cloud_account") continue;
    const std::string address = ToLowerASCII(TrimSpace(r.LogicalKey));
    if (address.empty()) continue;
    auto& latest = accounts[address];
    if (!latest || metasync::ClockWins(r.HLC, latest->HLC)) latest = &r;
  }
  for (const auto& [address, r] : accounts) {
    if (r->Deleted) {
      StopAccount(user_id, address);
    } else {
      ReviveAccount(user_id, address);
    }
  }
}

}  // namespace kestiva::server::cloudsync
