/*
 * Builds the calendar services in dependency order: the session first, then the hub client over
 * it, then ingest, source and the services that use them. Members are shared between the services,
 * so an object supplied by the caller is filled in rather than copied. The functions after Wire
 * answer separate questions: which accounts to ingest at start, whether calendar mail waits, and
 * what a reminder click should do.
 */
#include "desktop/internal/calendarwiring/calendarwiring.h"

#include <chrono>

#include "core/db/accounts/accounts.h"
#include "core/db/calendar/parts.h"
#include "core/services/content/content_service.h"
#include "core/services/detached/detached.h"
#include "core/services/operations/service.h"
#include "core/services/triage/facts.h"

namespace kestiva::calendarwiring {

namespace cal = services::calendar;

Wiring Wire(Deps deps) {
  Wiring w;
  // The to-do suggestion and the meeting-request card read the facts the
  // assistant stored for a message, never asking the model themselves.
  cal::SetEmailFactsReader([](db::Database& db, const db::EmailDB& msg, int64_t group) -> std::optional<cal::EmailFacts> {
    auto f = services::triage::StoredEmailFacts(&db, group, services::triage::emailFactsSubjectKey(msg), db.clock().Now());
    // Missing and unreadable facts look the same to the calendar: there are none.
    if (!f || f->Unreadable) return std::nullopt;
    cal::EmailFacts out;
    out.MeetingRequest = f->MeetingRequest;
    out.MeetingPhrase = f->MeetingPhrase;
    out.DuePhrase = f->DuePhrase;
    out.Ask = f->Ask;
    return out;
  });
  w.session = deps.session ? deps.session
                           : std::make_shared<services::hubclient::SettingsHubSession>(deps.db, deps.events);
  w.hub = std::make_shared<services::hubclient::HubCalendarClient>(
      std::make_shared<services::hubclient::HubRequester>(w.session));

  w.ingest = std::make_shared<cal::CalendarIngest>();
  w.ingest->DB = deps.db;
  w.ingest->Hub = w.hub;
  w.ingest->RecordSyncEvent = deps.record_sync_event;
  w.ingest->Events = deps.events;
  // The lambda holds its own reference to the content service. Without one, a fetch returns an
  // error instead of reaching through a null pointer.
  w.ingest->FetchAttachment = [content = deps.content](const std::string& id, const std::string& part,
                                                       bool on_demand) -> Result<std::string> {
    if (!content) return Fail(Error::New("resolve attachment: no content service"));
    auto r = content->resolveAttachmentTier(id, part, on_demand);
    if (!r) return Fail(r.error());
    return r->path;
  };
  // What a message holds, asked of its mail server when the stored list
  // names no calendar part: through the program's pool, in the background
  // class, like the fetch of the parts themselves.
  w.ingest->Source.DB = deps.db;
  if (deps.content) {
    w.ingest->Source.Lease = [content = deps.content](const Context& ctx,
                                                      int64_t account_id) -> Result<services::sync::LeasePtr> {
      // Tested at each lease, so the pool may be set on the content service after the wiring.
      if (!content->Pool) return Fail(Error::New("no connection pool"));
      return content->Pool->LeaseBackground(ctx, account_id);
    };
  }
  w.source = std::make_shared<cal::StoreCalendarSource>(deps.db, w.ingest);

  w.agenda = std::make_shared<cal::AgendaService>();
  w.agenda->DB = deps.db;

  w.calendar = std::make_shared<cal::CalendarService>();
  w.calendar->DB = deps.db;
  w.calendar->Events = deps.events;
  w.calendar->Hub = w.hub;
  w.calendar->Outbox = deps.outbox;
  w.calendar->RunBackground = [](const std::string& name, std::function<void(const Context&)> fn) {
    services::GoDetached("global", name, std::move(fn));
  };
  w.puller = std::make_shared<cal::CalendarPuller>(deps.db, w.hub, deps.events);
  // A plain pointer: `w.puller` owns the object and must live as long as the calendar service uses
  // it.
  w.calendar->Puller = w.puller.get();
  // The session keeps this callback, while the puller was given a client built over that session.
  // A strong reference here could tie them into a ring that is never freed; once the puller is
  // gone, a wake does nothing.
  auto wake = [puller = std::weak_ptr<cal::CalendarPuller>(w.puller)] {
    if (auto p = puller.lock()) p->Wake();
  };
  // This branch takes a settings session whether it was supplied or made above. Only another kind
  // of session goes through `set_wake`, and without that hook its wakes do not reach the puller.
  if (auto* s = dynamic_cast<services::hubclient::SettingsHubSession*>(w.session.get())) {
    s->OnWake = wake;
  } else if (deps.set_wake) {
    deps.set_wake(wake);
  }

  // A supplied service is completed in place, so those who already hold it see the same fields.
  w.rsvp = deps.rsvp ? deps.rsvp : std::make_shared<cal::RSVPService>();
  w.rsvp->DB = deps.db;
  w.rsvp->Ops = deps.ops;
  w.rsvp->Hub = w.hub;
  w.rsvp->Events = deps.events;
  // Every change of an answer goes to the user's other devices, whichever
  // road its reply takes.
  if (deps.outbox) {
    // `outbox` is captured as a bare pointer and must outlive the service; the database is held by
    // reference count.
    w.rsvp->TellDevices = [outbox = deps.outbox, store = deps.db](const cal::AnswerChange& c) {
      cal::PublishAnswer(outbox, *store, c);
    };
  }

  w.reminders = std::make_shared<cal::EventReminderService>();
  w.reminders->DB = deps.db;
  return w;
}

std::vector<int64_t> StartupIngestAccounts(db::Database& db) {
  std::vector<int64_t> out;
  auto accounts = db::ListAccounts(db);
  if (!accounts) return out;
  for (const auto& a : *accounts) {
    if (a.CloudMode) continue;
    auto has = db::AccountHasCredential(db, a.ID);
    // A failed credential check counts as having one, so an error does not drop the account. A
    // failed account listing, by contrast, gives an empty result.
    if (!has || *has) out.push_back(a.ID);
  }
  return out;
}

bool HasUnreadCalendarMail(db::Database& db, int64_t account_id, TimePoint now) {
  // A limit of 1 is enough, since only existence matters. With `now` at noon on 15 March of a
  // common year, the cutoff is noon on 29 January. A failed query reads as no mail.
  auto c = db::ListCalendarCandidates(db, db::AccountScope::Only({account_id}),
                                      db::FormatCalendarTime(now - std::chrono::hours(24 * 45)), 1);
  return c && !c->empty();
}

ReminderClick ReminderResponse(cal::EventReminderService* reminders, const shell::NotificationResponse& r) {
  ReminderClick out;
  // A prefix test: rfind from position 0 can match only at the start.
  if (r.id.rfind("event-reminder:", 0) != 0) return out;
  out.reminder = true;
  std::optional<cal::EventReminderNotice> notice;
  if (reminders) notice = reminders->EventReminderFor(r.id);
  // When the service has no notice for this id, the click is answered from the data carried in the
  // notification itself; a missing key becomes an empty string.
  if (!notice) {
    cal::EventReminderNotice n;
    auto get = [&](const char* k) {
      auto it = r.user_info.find(k);
      return it == r.user_info.end() ? std::string() : it->second;
    };
    n.EventID = get("eventId");
    n.StartUTC = get("startUtc");
    n.JoinURL = get("joinUrl");
    notice = n;
  }
  // A "join" without a link falls through and opens the event instead.
  if (r.action_id == "join" && !notice->JoinURL.empty()) {
    out.open_url = notice->JoinURL;
    return out;
  }
  out.event_id = notice->EventID;
  out.start_utc = notice->StartUTC;
  return out;
}

}  // namespace kestiva::calendarwiring
