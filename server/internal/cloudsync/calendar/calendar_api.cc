/*
 * Joins the engine's users to their calendar loop and invitation ingest. calendarOf and
 * calendarIngestOf make one of each per user on first use, under the user's mutex, and keep them
 * on the userSync; the other functions here look up the user and pass the call on to these two.
 * The helpers that the user ends up owning point back at it weakly and take a strong hold just for
 * the length of a call, so a call that comes after the user is gone ends as a null, an empty value
 * or nothing done. installCalendarHooks ties the engine's push and kick hooks to the same
 * functions, and calendarCardSource serves the invitation cards, with a read on demand.
 */
#include "server/internal/cloudsync/calendar/calendar_api.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/events/emitter.h"
#include "core/db/messages/emails.h"
#include "core/services/calendar/ingest.h"
#include "core/services/calendar/source.h"
#include "core/services/sync/conn/pool.h"
#include "server/internal/cloudsync/calendar/calendar_push.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// The user's devices are told that the calendar changed: the phone's
// snapshot is built again, and a page with an invitation open reads it
// again.
void tellDevicesCalendarChanged(userSync& us) {
  // The snapshot is kicked whether or not OnActivity is set; that hook is optional, so it is
  // tested before the call.
  us.engine->kickLumbetSnapshot(us.userID);
  if (us.engine->OnActivity) us.engine->OnActivity(us.userID);
}

// What the invitation ingest tells a window after a pass that stored
// invitations, the hub tells the devices: a cancellation read in the
// background takes the answers off an invitation's card as soon as it is
// read, not at the next news of mail.
class calendarNews final : public events::Emitter {
 public:
  // Weak because the user keeps the ingest, and the ingest keeps this emitter as its Events; a
  // strong pointer would close a ring and the user would never be freed.
  explicit calendarNews(std::weak_ptr<userSync> us) : us_(std::move(us)) {}
  void Emit(const std::string& name, const nlohmann::json&) override {
    // Other event names are dropped here, so news of another kind from the ingest doesn't reach
    // the devices through this emitter.
    if (name != "calendar:events-changed") return;
    if (auto us = us_.lock()) tellDevicesCalendarChanged(*us);
  }
  bool IsAppFocused() const override { return false; }

 private:
  std::weak_ptr<userSync> us_;
};

// Fits the shared refresher to the interface the calendar provider asks for its tokens. It holds
// no token itself, so several of these over one refresher stay in step.
class refresherTokens : public calendarapi::TokenSource {
 public:
  explicit refresherTokens(std::shared_ptr<oauthRefresher> r) : r_(std::move(r)) {}
  Result<std::string> AccessToken(const Context& ctx) override { return r_->AccessToken(ctx); }

 private:
  std::shared_ptr<oauthRefresher> r_;
};

// The engine as the calendar loop's host. It holds the user weakly: the
// user owns the loop, and the loop this host.
class userCalendarHost : public hubcalendar::CalendarHost {
 public:
  // The clock's address is taken while the user is certainly there, so clock() can return a
  // reference later without locking the user. The engine must outlive this host.
  explicit userCalendarHost(const std::shared_ptr<userSync>& us) : us_(us), clock_(&us->engine->clock()) {}

  // The pointer is borrowed from the user, not shared with the caller; null means that the user is
  // gone.
  db::Database* database() override {
    auto us = us_.lock();
    return us ? us->db.get() : nullptr;
  }
  // Returns a copy made under the user's mutex, so the caller can go on using it after the lock is
  // released and the map has changed.
  std::optional<hubcalendar::CalendarCredential> credential(int64_t account_id) override {
    auto us = us_.lock();
    if (!us) return std::nullopt;
    std::lock_guard lk(us->mu);
    auto it = us->creds.find(account_id);
    // Both are needed: stored credentials alone, with no running session for the account, count as
    // no credential, so the calendar works for an account just as long as its session is there.
    if (it == us->creds.end() || !us->sessions.count(account_id)) return std::nullopt;
    const auto& rec = it->second.rec;
    return hubcalendar::CalendarCredential{rec.AccountEmail, rec.Provider, rec.AuthType, rec.Transport,
                                           it->second.secret};
  }
  // The account's one refresher, which its mail providers share: two
  // sources holding copies of a rotating refresh token would spend it twice.
  std::shared_ptr<calendarapi::TokenSource> tokens(int64_t account_id,
                                                   const hubcalendar::CalendarCredential& cred) override {
    // Null for a credential of another kind, before any refresher is looked up; asking for one
    // could build a provider for nothing.
    if (cred.authType != "oauth2") return nullptr;
    auto r = refresher(account_id);
    return r ? std::make_shared<refresherTokens>(std::move(r)) : nullptr;
  }
  std::string grantedScopes(int64_t account_id) override {
    auto r = refresher(account_id);
    // An empty string stands for no refresher as well, so a caller can't tell that case from a
    // grant without scopes.
    return r ? r->GrantedScopes() : "";
  }
  void emit(const std::string& kind, const std::string& severity, const std::string& account,
            const std::string& message, const nlohmann::json& detail) override {
    if (auto us = us_.lock()) us->emit(kind, severity, account, message, &detail);
  }
  void rowsChanged() override {
    auto us = us_.lock();
    if (!us) return;
    // The snapshot hook is called directly first, then the common telling kicks the snapshot and
    // reports activity. News from the ingest takes just the second part.
    if (us->engine->OnLumbetSnapshot) us->engine->OnLumbetSnapshot(us->userID);
    tellDevicesCalendarChanged(*us);
  }
  void spawn(std::function<void()> fn) override {
    // Once the user is gone the function is dropped without being run, so nothing that must happen
    // may depend on it.
    if (auto us = us_.lock()) us->spawn(std::move(fn));
  }
  Clock& clock() override { return *clock_; }
  // Invitations in the account's recent mail, read into the calendar from
  // the raw messages at the provider; no progress is shown on the hub.
  bool hasIngest() override { return true; }
  Error runIngestPass(const Context& ctx, int64_t account_id) override {
    auto ingest = calendarIngest();
    // No ingest is not a failure: the empty Error reads as success, and the pass ends having read
    // nothing.
    if (!ingest) return {};
    return ingest->runCalendarIngestPass(ctx, services::calendar::IngestProgress{}, {account_id});
  }
  std::shared_ptr<hubcalendar::CalendarPushRouter> pushRouter() override {
    auto us = us_.lock();
    return us ? us->engine->calendarPush : nullptr;
  }
  std::string userID() override {
    auto us = us_.lock();
    return us ? us->userID : "";
  }

 private:
  // Looks in the map, builds the provider if nothing is there, then looks again. The mutex is
  // released around provide, so the map may have changed by then and the second look starts from a
  // new find, not from the old iterator. Null when the user is gone, the provider can't be made or
  // it left no refresher.
  std::shared_ptr<oauthRefresher> refresher(int64_t account_id) {
    auto us = us_.lock();
    if (!us) return nullptr;
    {
      std::lock_guard lk(us->mu);
      auto it = us->refreshers.find(account_id);
      if (it != us->refreshers.end() && it->second) return it->second;
    }
    // Building the account's provider makes its refresher.
    if (!us->provide(account_id)) return nullptr;
    std::lock_guard lk(us->mu);
    auto it = us->refreshers.find(account_id);
    return it == us->refreshers.end() ? nullptr : it->second;
  }

  std::shared_ptr<services::calendar::CalendarIngest> calendarIngest() {
    auto us = us_.lock();
    return us ? calendarIngestOf(us) : nullptr;
  }

  std::weak_ptr<userSync> us_;
  Clock* clock_;
};

// The calendar behind the phone's invitation cards. What the card reads
// is the store's; only the read on demand is the hub's own, bounded for
// the card and shared by the cards that ask for one message meanwhile.
class cardSource final : public services::email::CalendarSource,
                         public std::enable_shared_from_this<cardSource> {
 public:
  cardSource(const std::shared_ptr<userSync>& us, Duration wait)
      : us_(us), db_(us->db), store_(us->db, nullptr), wait_(wait) {}

  Result<std::vector<services::email::CalendarEvent>> ListCalendarEventsBySourceEmails(
      const std::vector<std::string>& ids) override {
    return store_.ListCalendarEventsBySourceEmails(ids);
  }
  std::string OrganizerAddress(const std::string& stored) override { return store_.OrganizerAddress(stored); }
  std::string RuleLabel(const std::string& rrule) override { return store_.RuleLabel(rrule); }
  std::pair<bool, std::string> Answerable(const std::string& self_address,
                                          const services::email::CalendarEvent& event) override {
    return store_.Answerable(self_address, event);
  }
  Result<std::map<std::string, services::email::CalendarConflict>> ConflictsFor(
      const std::vector<int64_t>& account_ids, const std::vector<services::email::CalendarEvent>& candidates,
      TimePoint now) override {
    return store_.ConflictsFor(account_ids, candidates, now);
  }

  // Called for every card without calendar rows, so what decides that no
  // read is due stays on this thread and costs two point reads.
  bool EnsureCalendarForEmail(const std::string& email_id) override {
    // False when the message can't be loaded or no read is due. These tests come before the ingest
    // is asked for and before mu_ is taken.
    auto msg = db::GetEmail(*db_, email_id);
    if (!msg || !services::calendar::calendarReadDue(*db_, *msg)) return false;
    auto us = us_.lock();
    if (!us) return false;
    auto ingest = calendarIngestOf(us);
    if (!ingest) return false;
    std::shared_ptr<pendingRead> r;
    bool start = false;
    {
      std::lock_guard lk(mu_);
      // Indexing the map creates an empty slot when the message has none, and the empty slot marks
      // the first caller. If three cards ask for one message, the first fills the slot and sets
      // start; the other two find it filled, leave start false and wait on the same pendingRead.
      auto& slot = reads_[email_id];
      if (!slot) {
        slot = std::make_shared<pendingRead>();
        start = true;
      }
      // Copied while mu_ is held: slot refers into the map, and the reader may erase that entry as
      // soon as the lock is released.
      r = slot;
    }
    if (start) {
      // The task holds this source, the ingest and the pendingRead itself, so it can finish after
      // every waiting card has left. shared_from_this needs the source to be owned by a
      // shared_ptr, as calendarCardSource makes it.
      us->spawn([self = shared_from_this(), ingest, email_id, r] {
        auto rows = ingest->ensureCalendarForEmail(email_id);
        {
          std::lock_guard lk(self->mu_);
          // Erased on failure too, and before done is set: a card that comes later tests again
          // whether a read is due and can start a new one, while cards already waiting keep their
          // own hold on r.
          self->reads_.erase(email_id);
        }
        {
          std::lock_guard lk(r->mu);
          // Set under the mutex the waiters test it with; otherwise the notice could fall between
          // a waiter's test and its sleep, and that card would wait out its full time.
          r->done = true;
        }
        r->cv.notify_all();
        auto owner = self->us_.lock();
        if (!owner) return;
        // The waiters were woken before this test, so a failed read doesn't hold a card until its
        // time runs out.
        if (!rows) {
          Logf("cloudsync: user=%s the invitation of %s is not read yet: %s", owner->userID.c_str(),
               email_id.c_str(), rows.error().Message().c_str());
          return;
        }
        // A card that stopped waiting, the phone's calendar and its list
        // read what was stored.
        if (*rows > 0) tellDevicesCalendarChanged(*owner);
      });
    }
    std::unique_lock lk(r->mu);
    // Returns the value of done at the end of the wait: true as soon as the read has ended, at
    // once if it already had, and false when wait_ runs out first. With a wait of 30 s, a read
    // that ends after 2 s gives true after 2 s. True says that the read ended, not that it found
    // an invitation; the caller has to look at the rows again. mu_ is not held here, so cards of
    // other messages go on.
    return r->cv.wait_for(lk, wait_, [&] { return r->done; });
  }

 private:
  struct pendingRead {
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  std::weak_ptr<userSync> us_;
  std::shared_ptr<db::Database> db_;
  services::calendar::StoreCalendarSource store_;
  const Duration wait_;
  std::mutex mu_;  // guards reads_
  std::map<std::string, std::shared_ptr<pendingRead>> reads_;  // by message id, while on their way
};

}  // namespace

// Read when a provider is built, not when the loop is made, so setting it also affects loops that
// already exist.
hubcalendar::CalendarProviderFactory calendarProviderFactory;

std::shared_ptr<hubcalendar::CalendarLoop> calendarOf(const std::shared_ptr<userSync>& us) {
  // Held over the test and the making, so two first callers can't end up with two loops. The
  // host's constructor runs under this lock too and must not take it; it just stores a weak
  // pointer and the clock.
  std::lock_guard lk(us->mu);
  if (!us->calendar) {
    auto loop = hubcalendar::CalendarLoop::Make(std::make_shared<userCalendarHost>(us));
    // Worked out once, when the loop is made, and captured by value: the engine's endpoints must
    // be set before the user's first calendar call, as a later change isn't seen here.
    const bool elsewhere = !us->engine->Endpoints.gmail_api_root.empty() || !us->engine->Endpoints.graph_base_url.empty();
    loop->providerFactory = [elsewhere](std::shared_ptr<calendarapi::TokenSource> tokens,
                                        const hubcalendar::CalendarCredential& cred) {
      // The replacement factory is asked first, so it is used even when the endpoints point
      // elsewhere.
      if (calendarProviderFactory) return calendarProviderFactory(std::move(tokens), cred);
      return elsewhere ? nullptr : hubcalendar::DefaultCalendarProvider(std::move(tokens), cred);
    };
    // Stored after its factory is set, so no caller gets a loop without one.
    us->calendar = std::move(loop);
  }
  return us->calendar;
}

namespace {

// The engine's hold on the calendar: the functions of this file and of
// calendar_push.cc, one user at a time.
class engineCalendar final : public EngineCalendar {
 public:
  explicit engineCalendar(Engine* e) : e_(e) {}
  void RunLoop(const std::shared_ptr<userSync>& us, const Context& ctx, int64_t account_id) override {
    runCalendarAPILoop(us, ctx, account_id);
  }
  void KickSync(const std::shared_ptr<userSync>& us, int64_t account_id, bool force) override {
    kickCalendarAPISync(us, account_id, force);
  }
  void KickIngest(const std::shared_ptr<userSync>& us, int64_t account_id) override {
    kickCalendarIngest(us, account_id);
  }
  Result<std::vector<db::APICalendarRow>> RSVP(const Context& ctx, const std::string& user_id,
                                               const std::string& account, const std::string& uid,
                                               const std::string& recurrence_id, const std::string& answer) override {
    return CalendarRSVP(*e_, ctx, user_id, account, uid, recurrence_id, answer);
  }
  std::optional<hubcalendar::CalendarPushStatus> PushStatus(const std::shared_ptr<userSync>& us,
                                                            int64_t account_id) override {
    return calendarPushStatus(us, account_id);
  }
  std::shared_ptr<calendarapi::Provider> PushStopper(const std::shared_ptr<userSync>& us,
                                                     int64_t account_id) override {
    return calendarPushStopper(us, account_id);
  }
  void StopPushAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                     std::shared_ptr<calendarapi::Provider> api) override {
    stopCalendarPushAsync(us, account_id, std::move(api));
  }

 private:
  Engine* e_;
};

}  // namespace

void AttachCalendar(Engine& engine) {
  // A calendar set beforehand stays, which lets a test put in its own before the engine is
  // started.
  if (!engine.calendar()) engine.setCalendar(std::make_unique<engineCalendar>(&engine));
}

// Call it after the mail's push handlers are set. The graph and known hooks capture the handler
// found at this moment and pass on to it; one assigned later would replace these and cut the
// calendar off.
void installCalendarHooks(Engine& engine) {
  AttachCalendar(engine);
  Engine* e = &engine;
  engine.KickCalendarSync = [e](const std::string& user_id, int64_t account_id) {
    // Works on a user that is already loaded; for another the kick does nothing.
    if (auto us = e->loadedUser(user_id)) kickCalendarAPISync(us, account_id, true);
  };
  engine.Push.calendar = [e](const std::string& channel_id, const std::string& token, const std::string& resource_id,
                             const std::string& state) {
    return OnGoogleCalendarNotification(*e, channel_id, token, resource_id, state);
  };
  // A Graph notice is the calendar's when its subscription is one of the
  // calendar channels; only the others go on to the mail's handler.
  engine.Push.graph = [e, mail = engine.Push.graph](const api::GraphNotification& n) {
    auto r = OnGraphCalendarNotification(*e, n);
    // A notice claimed by the calendar ends here even when handled is false, so the mail's handler
    // doesn't get it as a second try.
    if (r.calendar) return r.handled;
    return mail ? mail(n) : false;
  };
  engine.Push.known = [e, mail = engine.Push.known](const std::string& id) {
    return CalendarPushKnown(*e, id) || (mail && mail(id));
  };
}

// Takes the user's mutex from the second test on, so callers that arrive together get the same
// ingest. Both the background passes and the cards come through here.
std::shared_ptr<services::calendar::CalendarIngest> calendarIngestOf(const std::shared_ptr<userSync>& us) {
  if (!us || !us->db || !us->pool) return nullptr;
  std::lock_guard lk(us->mu);
  if (!us->calendarIngest) {
    auto in = std::make_shared<services::calendar::CalendarIngest>();
    in->DB = us->db;
    in->ServerPrimary = true;
    in->Source.DB = us->db;
    // The user keeps the ingest and the ingest keeps this function, so a strong hold would let the
    // pool live on for as long as someone holds the ingest. With the weak one, a lease asked for
    // after the pool is gone fails with an error that the read reports.
    std::weak_ptr<services::sync::ConnPool> pool = us->pool;
    in->Source.Lease = [pool](const Context& ctx, int64_t id) -> Result<services::sync::LeasePtr> {
      auto p = pool.lock();
      if (!p) return Fail(Error::New("calendar ingest: the user has stopped"));
      return p->Lease(ctx, id);
    };
    in->clock = &us->engine->clock();
    in->Events = std::make_shared<calendarNews>(us);
    // Stored last, when its fields are filled in, because the next caller gets it as it is.
    us->calendarIngest = std::move(in);
  }
  return us->calendarIngest;
}

std::shared_ptr<services::email::CalendarSource> calendarCardSource(const std::shared_ptr<userSync>& us,
                                                                    Duration wait) {
  // Every call makes a new source with its own table of reads, so cards share a read on demand
  // just when they ask through the same source. Keep the returned pointer to get that sharing.
  return std::make_shared<cardSource>(us, wait);
}

void runCalendarAPILoop(const std::shared_ptr<userSync>& us, const Context& ctx, int64_t account_id) {
  // The pointer returned by calendarOf lives until runLoop returns, so the loop stays in being for
  // the whole run.
  calendarOf(us)->runLoop(ctx, account_id);
}

void kickCalendarAPISync(const std::shared_ptr<userSync>& us, int64_t account_id, bool force) {
  calendarOf(us)->kick(account_id, force);
}

void kickCalendarIngest(const std::shared_ptr<userSync>& us, int64_t account_id) {
  calendarOf(us)->kickIngest(account_id);
}

Result<hubcalendar::CalendarFeedPage> CalendarAPIChanges(Engine& engine, const std::string& user_id,
                                                         const std::string& address, int64_t cursor, int limit) {
  // A user that can't be had is an error here, passed on as it came.
  auto us = engine.getUserSync(user_id);
  if (!us) return Fail(us.error());
  return calendarOf(*us)->changes(address, cursor, limit);
}

int64_t CalendarAPIHead(Engine& engine, const std::string& user_id, const std::string& address) {
  // Asks for a loaded user, unlike the feed above, and gives 0 without one, so a caller can't take
  // 0 as proof that the account has no rows.
  auto us = engine.loadedUser(user_id);
  return us ? calendarOf(us)->head(address) : 0;
}

Result<bool> CalendarList(Engine& engine, const std::string& user_id, const std::string& address,
                          services::hubclient::CalendarListWire* out) {
  // Two kinds of no: an error when the user can't be had, and whatever the loop answers otherwise,
  // false included. Test the Result before its value.
  auto us = engine.getUserSync(user_id);
  if (!us) return Fail(us.error());
  return calendarOf(*us)->CalendarList(address, out);
}

Result<std::vector<services::hubclient::FreeBusyResult>> CalendarFreeBusy(
    Engine& engine, const Context& ctx, const std::string& user_id, const std::string& address,
    const std::vector<std::string>& emails, const std::string& from, const std::string& to) {
  auto us = engine.getUserSync(user_id);
  if (!us) return Fail(us.error());
  return calendarOf(*us)->CalendarFreeBusy(ctx, address, emails, from, to);
}

Result<std::optional<db::APICalendarRow>> CalendarWriteEvent(
    Engine& engine, const Context& ctx, const std::string& user_id, const std::string& address, const std::string& op,
    const std::string& calendar_id, const std::string& event_id,
    const std::optional<services::hubclient::CalendarEventIn>& event) {
  auto us = engine.getUserSync(user_id);
  if (!us) return Fail(us.error());
  return calendarOf(*us)->CalendarWriteEvent(ctx, address, op, calendar_id, event_id, event);
}

// Also the path of the engine's own RSVP, which comes in through engineCalendar with the user's id
// and so looks the user up again here.
Result<std::vector<db::APICalendarRow>> CalendarRSVP(Engine& engine, const Context& ctx, const std::string& user_id,
                                                     const std::string& address, const std::string& uid,
                                                     const std::string& recurrence_id, const std::string& answer) {
  auto us = engine.getUserSync(user_id);
  if (!us) return Fail(us.error());
  return calendarOf(*us)->CalendarRSVP(ctx, address, uid, recurrence_id, answer);
}

}  // namespace kestiva::server::cloudsync
