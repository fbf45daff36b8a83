/*
 * Answers a device's calendar requests from the hub's store and from the account's provider. Reads
 * combine stored rows with sync records into one state per calendar; free/busy and writes resolve
 * the address to an account and a provider client, then check what the client and its scopes
 * allow. A keyed create passes through an in-memory table, then a stored key, and reaches the
 * provider when neither has a live event for it. The provider's result is stored, announced and
 * read back. The table is guarded by mu_ and its entries by their own mutex, taken after mu_ where
 * both are held.
 */
#include "server/internal/hubcalendar/calendar_grid.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/calendar/create_keys.h"
#include "core/db/calendar/provider.h"
#include "core/db/calendar/sync_state.h"
#include "core/oauth/calendar_scopes.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/writes.h"
#include "core/services/hubcalendar/calendar_api_sync.h"
#include "server/internal/hubcalendar/calendar_loop.h"

namespace kestiva::server::hubcalendar {

namespace ca = calendarapi;
namespace hc = services::hubclient;
using namespace std::chrono_literals;

namespace {

// Bounds the provider call of a free/busy query or a write. A repeat waiting on a keyed create
// waits this long plus 5 s, so 45 s in all.
constexpr Duration kProviderLimit = 40s;
// How long a keyed create answers a repeat with its event: long past the
// moment the other devices hear of it through their sync. The event made
// is kept in the user's store for that long, so a restart of the hub
// between two devices' creates still makes one.
constexpr Duration kKeyedCreateLife = 24h;

Error notFoundAccount() { return gridError(404, "not_found", "account not available"); }
Error noCalendarAPI() { return gridError(422, "no_calendar_api", "this account has no calendar API"); }
Error badRequest(std::string message) { return gridError(400, "bad_request", std::move(message)); }
Error freeBusyScopeMissing() {
  return gridError(403, "freebusy_scope_missing",
                   "the account's sign-in does not allow finding free times; re-authorize it to find free times");
}
// Keeps the provider's error beside the device's view of it: the text and payload come from the
// classification, and the error itself is handed on as the third argument.
Error classified(const Error& err, bool write) {
  auto g = classifyGridErr(err, write);
  return Error::WithPayload(g.Code + ": " + g.Message, g, err);
}

}  // namespace

Error gridError(int status, std::string code, std::string message) {
  // Built before the moves below, which leave code and message empty of use.
  std::string text = code + ": " + message;
  return Error::WithPayload(std::move(text), CalendarGridError{status, std::move(code), std::move(message)});
}

const CalendarGridError* FindGridError(const Error& err) { return FindPayload<CalendarGridError>(err); }

// The tests run from the specific to the general: a missing scope, a refusal, a known HTTP status,
// then 502 for the rest. A provider's 500 thus reaches the device as 502 provider_error with the
// error's own text, since the fault is not in the device's request.
CalendarGridError classifyGridErr(const Error& err, bool write) {
  if (Is(err, ca::ErrScopeMissing)) {
    if (write) {
      return {403, "write_scope_missing", "the account's sign-in does not allow calendar editing; re-authorize it"};
    }
    return {403, "read_scope_missing", "the account's sign-in does not include the calendar; re-authorize it"};
  }
  if (Is(err, ca::ErrNotAllowed)) return {403, "not_allowed", "the calendar does not allow this change"};
  if (const auto* h = ca::FindHTTPError(err)) {
    if (h->Status == 404) return {404, "not_found", "the event is not on the calendar"};
    // The message is rebuilt from status and body, so context wrapped around the error on its way
    // up stays out of what the device reads.
    if (h->Status == 400) return {400, "bad_request", ca::MakeHTTPError(h->Status, h->Body).Message()};
  }
  return {502, "provider_error", err.Message()};
}

Result<std::vector<db::CalendarListEntry>> HubCalendarList(db::Database& db, int64_t account_id) {
  const auto scope = db::AccountScope::Only({account_id});
  auto list = db::ListCalendarLists(db, scope);
  // A failed read and an empty list both go back as they are; there is nothing to give a state to.
  if (!list || list->empty()) return list;
  std::set<std::string> hidden, shown;
  // A failed read of the hidden or shown set leaves it empty, so visibility then falls back on the
  // primary and unselected flags instead of failing the whole list.
  if (auto h = db::HiddenCalendars(db, scope); h && h->count(account_id)) hidden = h->at(account_id);
  if (auto s = db::ShownCalendars(db, scope); s && s->count(account_id)) shown = s->at(account_id);
  std::map<std::string, db::CalendarAPISync> syncs;
  if (auto rows = db::ListCalendarAPISyncs(db, account_id)) {
    for (auto& r : *rows) syncs[r.CalendarID] = std::move(r);
  }
  db::CalendarAPIAccount acc;
  if (auto a = db::GetCalendarAPIAccount(db, account_id); a && a->found) acc = a->account;

  for (auto& e : *list) {
    // The primary calendar is visible whatever the user's sets say. For the others hidden wins
    // over shown, and shown wins over the provider's unselected flag: an unselected calendar in
    // neither set is off, and one in the shown set is on.
    const bool visible =
        e.Primary || (!hidden.count(e.CalendarID) && (shown.count(e.CalendarID) || !e.Unselected));
    e.SyncState.clear();
    e.SyncError.clear();
    auto s = syncs.find(e.CalendarID);
    const db::CalendarAPISync* sync = s == syncs.end() ? nullptr : &s->second;
    if (!visible) {
      e.SyncState = "off";
    } else if (sync && (sync->State == "error" || sync->State == "needs_reconsent")) {
      // The calendar's own failure comes before its last sync time, so a calendar that synced once
      // and fails now shows the failure.
      e.SyncState = sync->State;
      e.SyncError = sync->LastError;
    } else if (sync && sync->State == "off") {
      // The calendar is visible, yet its sync record still says off: it was turned on since, and
      // waits for its sync.
      e.SyncState = "pending";
    } else if (sync && !sync->LastSyncAt.empty()) {
      // A calendar that has synced stays ok or busy even if the account's state is an error; the
      // account's state below speaks just for calendars without a finished sync.
      e.SyncState = sync->State == "busy" ? "busy" : "ok";
    } else if (acc.State == "error" || acc.State == "api_disabled") {
      // A disabled API is folded into error, with the account's error text telling the two apart.
      e.SyncState = "error";
      e.SyncError = acc.LastError;
    } else if (acc.State == "needs_reconsent") {
      e.SyncState = "needs_reconsent";
      e.SyncError = acc.LastError;
    } else {
      e.SyncState = "pending";
    }
  }
  return list;
}

bool HubCalendarWritable(db::Database* db, int64_t account_id, const std::string& calendar_id) {
  // The id is trimmed before the lookup, so " team " is the same calendar as "team". A null
  // database, an account id of 0 or less, or a blank id answers false before the context is
  // loaded.
  const std::string id(TrimSpace(calendar_id));
  if (!db || account_id <= 0 || id.empty()) return false;
  return services::calendar::loadCalendarCtxFor(db, {account_id}, false).writable(account_id, id);
}

// ---- Operations of the loop.

Result<CalendarLoop::gridAccount> CalendarLoop::calendarGridAccount(const std::string& address) {
  // There are three outcomes short of a full answer: an error without a database, found left false
  // for an unknown address, and found true with an empty api when the account has no credential.
  // Callers test them in that order.
  gridAccount out;
  db::Database* db = host_->database();
  if (!db) return Fail(Error::New("calendar: no database"));
  auto acc = db::GetAccountByEmail(*db, address);
  if (!acc) return out;
  out.found = true;
  out.id = acc->ID;
  out.account = *acc;
  auto cred = host_->credential(acc->ID);
  if (!cred) return out;
  // The token source is fetched before mu_ is taken, so the lock covers just the account's entry
  // in calAPI_, which is created here on first use.
  auto fresh = host_->tokens(acc->ID, *cred);
  std::lock_guard lk(mu_);
  out.api = providerLocked(calAPI_[acc->ID], *cred, std::move(fresh));
  return out;
}

// Call this after the rows are stored: the devices are told first, and whatever they then read
// must already hold the change.
void CalendarLoop::afterCalendarWrite(int64_t account_id) {
  host_->rowsChanged();
  kick(account_id, true);
}

// An unknown address is answered with false, not with an error. The output is reset at the start,
// so nothing of an earlier answer is left in it on any return.
Result<bool> CalendarLoop::CalendarList(const std::string& address, hc::CalendarListWire* out) {
  *out = {};
  db::Database* db = host_->database();
  if (!db) return Fail(Error::New("calendar: no database"));
  auto acc = db::GetAccountByEmail(*db, address);
  if (!acc) return false;
  // The account's sync record is optional: without it these fields keep their defaults and the
  // calendars are still listed.
  if (auto a = db::GetCalendarAPIAccount(*db, acc->ID); a && a->found) {
    out->Provider = a->account.Provider;
    out->State = a->account.State;
    out->WriteGranted = a->account.WriteGranted;
    out->LastError = a->account.LastError;
  }
  auto list = HubCalendarList(*db, acc->ID);
  if (!list) return Fail(list.error());
  out->Calendars = std::move(*list);
  return true;
}

Result<std::vector<hc::FreeBusyResult>> CalendarLoop::CalendarFreeBusy(const Context& ctx, const std::string& address,
                                                                       const std::vector<std::string>& emails,
                                                                       const std::string& from,
                                                                       const std::string& to) {
  auto f = ParseRFC3339(from);
  auto t = ParseRFC3339(to);
  // The range is checked before the account is looked up. Exactly 62 days passes, one second more
  // does not, and equal times are refused because the range would be empty.
  if (!f || !t || !(*t > *f) || *t - *f > 62 * 24h) {
    return Fail(badRequest("from/to must be RFC3339, to after from, at most 62 days"));
  }
  auto acc = calendarGridAccount(address);
  if (!acc) return Fail(acc.error());
  if (!acc->found) return Fail(notFoundAccount());
  // The cast yields null for an empty api as well as for a client without free/busy, so an account
  // without a credential ends here with 422 too.
  auto* reader = dynamic_cast<ca::FreeBusyReader*>(acc->api.get());
  if (!reader) return Fail(noCalendarAPI());
  // Empty scopes mean the grant is unknown; the query then goes out and the provider decides.
  if (acc->api->Name() == "google") {
    const std::string scopes = host_->grantedScopes(acc->id);
    if (!scopes.empty() && !oauth::HasCalendarFreeBusyScope(scopes)) return Fail(freeBusyScopeMissing());
  }
  auto [c, cancel] = WithTimeout(ctx, kProviderLimit);
  auto got = reader->FreeBusy(c, emails, *f, *t);
  cancel();
  if (!got) {
    // Caught before classified(), which would name the calendar read scope instead of the
    // free/busy one the device has to ask for.
    if (Is(got.error(), ca::ErrScopeMissing)) return Fail(freeBusyScopeMissing());
    return Fail(classified(got.error(), false));
  }
  std::vector<hc::FreeBusyResult> out;
  for (const auto& fb : *got) {
    hc::FreeBusyResult r;
    r.Email = fb.Email;
    r.Error = fb.Error;
    // An address keeps its own error beside its busy times, so one that cannot be looked up does
    // not fail the others.
    for (const auto& b : fb.Busy) r.Busy.push_back({ca::formatUTC(b.Start), ca::formatUTC(b.End), b.Status});
    out.push_back(std::move(r));
  }
  return out;
}

// Makes one event of repeated creates with the same client key. The first caller does the work and
// later ones wait for its result; a repeat then checks that the event still stands before it is
// given out.
Result<std::optional<db::APICalendarRow>> CalendarLoop::CalendarWriteEvent(
    const Context& ctx, const std::string& address, const std::string& op, const std::string& calendar_id,
    const std::string& event_id, const std::optional<hc::CalendarEventIn>& event) {
  // A key on an update or delete is ignored, and a blank key counts as none; both go straight to
  // the provider path.
  const std::string client_key = op == "create" && event ? std::string(TrimSpace(event->ClientKey)) : "";
  if (client_key.empty()) return writeEventNow(ctx, address, op, calendar_id, event_id, event);
  const std::string key = ToLowerASCII(TrimSpace(address)) + '\0' + client_key;
  std::shared_ptr<keyedCreate> k;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    const TimePoint now = host_->clock().Now();
    for (auto it = creates_.begin(); it != creates_.end();) {
      bool stale;
      {
        std::lock_guard klk(it->second->mu);
        // Age counts from completion, and an unfinished create is kept however old it is, since
        // callers may be waiting on it.
        stale = it->second->done && now - it->second->at > kKeyedCreateLife;
      }
      it = stale ? creates_.erase(it) : std::next(it);
    }
    // Indexing adds an empty slot for a new key, so a new key and a failed create just reset take
    // the same path below.
    auto& slot = creates_[key];
    if (slot) {
      std::lock_guard klk(slot->mu);
      // A create that failed is tried again by whoever asks next.
      if (slot->done && (!slot->result || !*slot->result)) slot.reset();
    }
    if (!slot) {
      slot = std::make_shared<keyedCreate>();
      slot->at = now;
      first = true;
    }
    // The shared pointer keeps the entry alive for this caller even if another one erases it from
    // the map.
    k = slot;
  }
  if (first) {
    // Runs with no lock held: the provider may take up to its limit, and creates with other keys
    // must go on meanwhile.
    auto got = keyedWriteNow(ctx, address, client_key, calendar_id, *event);
    {
      std::lock_guard klk(k->mu);
      // Result and done change together under the entry's lock, so a waiter that sees done can
      // read the result.
      k->result = got;
      k->done = true;
      k->at = host_->clock().Now();
    }
    k->cv.notify_all();
    return got;
  }
  Result<std::optional<db::APICalendarRow>> got = Fail(Error::New("unset"));
  {
    std::unique_lock klk(k->mu);
    if (!k->cv.wait_for(klk, kProviderLimit + std::chrono::seconds(5), [&] { return k->done; })) {
      return Fail(gridError(503, "busy", "the same event is still being created; try again"));
    }
    got = *k->result;
  }
  // The event made for the key was cancelled since: a new one is made.
  if (got && *got) {
    const db::APICalendarRow& made = **got;
    auto now_row = db::GetAPICalendarRowByEventID(*host_->database(), made.Event.AccountID, made.APISource,
                                                  made.APIEventID);
    if (now_row && *now_row && (*now_row)->Event.Cancelled) {
      {
        std::lock_guard lk(mu_);
        // Erased just if it is still this entry. Another repeat may have seen the cancellation
        // first and put its own create there, which must not be lost.
        if (auto it = creates_.find(key); it != creates_.end() && it->second == k) creates_.erase(it);
      }
      // By now no lock is held, which the call needs, as it takes mu_ again. It either starts the
      // new create or joins one already started.
      return CalendarWriteEvent(ctx, address, op, calendar_id, event_id, event);
    }
    // The stored row is preferred to the remembered result, so a repeat sees edits made to the
    // event since.
    if (now_row && *now_row) return now_row;
  }
  return got;
}

// The layer that outlives a restart: it looks for the key in the store before it asks the
// provider, and records the key after a successful create.
Result<std::optional<db::APICalendarRow>> CalendarLoop::keyedWriteNow(const Context& ctx, const std::string& address,
                                                                     const std::string& client_key,
                                                                     const std::string& calendar_id,
                                                                     const hc::CalendarEventIn& event) {
  db::Database& db = *host_->database();
  const TimePoint now = host_->clock().Now();
  auto kept = db::GetCalendarCreateKey(db, address, client_key, now - kKeyedCreateLife);
  if (!kept) {
    // An unreadable key is logged and the create goes on, as the user's event matters more than
    // the check for a repeat.
    Logf("cloudsync: calendar create key %s: %s", Quote(client_key).c_str(), kept.error().Message().c_str());
  } else if (*kept) {
    auto row = db::GetAPICalendarRowByEventID(db, (*kept)->AccountID, (*kept)->APISource, (*kept)->APIEventID);
    // An event cancelled since is made again.
    if (row && *row && !(*row)->Event.Cancelled) return row;
  }
  auto got = writeEventNow(ctx, address, "create", calendar_id, "", event);
  if (got && *got) {
    const db::APICalendarRow& made = **got;
    // The event exists by now, so a failure to keep the key is logged and does not turn the answer
    // into an error.
    if (Error err = db::PutCalendarCreateKey(db, address, client_key,
                                             {made.Event.AccountID, made.APISource, made.APIEventID},
                                             host_->clock().Now(), now - kKeyedCreateLife)) {
      Logf("cloudsync: calendar create key %s: %s", Quote(client_key).c_str(), err.Message().c_str());
    }
  }
  return got;
}

Result<std::optional<db::APICalendarRow>> CalendarLoop::writeEventNow(
    const Context& ctx, const std::string& address, const std::string& op, const std::string& calendar_id,
    const std::string& event_id, const std::optional<hc::CalendarEventIn>& event) {
  auto acc = calendarGridAccount(address);
  if (!acc) return Fail(acc.error());
  if (!acc->found) return Fail(notFoundAccount());
  auto* writer = dynamic_cast<ca::Writer*>(acc->api.get());
  if (!writer) return Fail(noCalendarAPI());
  // An unknown grant lets the write go to the provider.
  const std::string scopes = host_->grantedScopes(acc->id);
  // Refused here with the same error a provider's missing scope gives, so a device sees
  // write_scope_missing either way.
  if (!scopes.empty() && !oauth::HasCalendarWriteScope(scopes)) return Fail(classified(ca::ErrScopeMissing, true));

  db::Database& db = *host_->database();
  std::string cal(TrimSpace(calendar_id));
  if (cal.empty()) {
    auto rows = db::ListCalendarLists(db, db::AccountScope::Only({acc->id}));
    if (rows && !rows->empty()) {
      // The first calendar stands in until a primary one is found; with no stored list at all the
      // id falls back to "primary".
      cal = rows->front().CalendarID;
      for (const auto& r : *rows) {
        if (r.Primary) cal = r.CalendarID;
      }
    }
    if (cal.empty()) cal = "primary";
  }
  const TimePoint now = host_->clock().Now();
  auto [c, cancel] = WithTimeout(ctx, kProviderLimit);
  // Cancels the timeout context on every return below, of which there are many.
  struct release {
    CancelFunc f;
    ~release() { f(); }
  } guard{cancel};
  const std::string name = acc->api->Name();

  Result<ca::Event> written;
  if (op == "create" || op == "update") {
    if (!event) return Fail(badRequest("event required"));
    auto in = services::calendar::ToInput(*event);
    if (!in) return Fail(badRequest(in.error().Message()));
    if (op == "create") {
      // A create states its attendees even when there are none; an update keeps the request's own
      // flag.
      in->SetAttendees = true;
      written = writer->CreateEvent(c, cal, *in);
    } else {
      if (TrimSpace(event_id).empty()) return Fail(badRequest("eventId required"));
      written = writer->UpdateEvent(c, cal, event_id, *in);
    }
  } else if (op == "delete") {
    if (TrimSpace(event_id).empty()) return Fail(badRequest("eventId required"));
    if (Error err = writer->DeleteEvent(c, cal, event_id)) return Fail(classified(err, true));
    // The row is cancelled once the provider has accepted the delete, so a refused delete leaves
    // the stored event as it was.
    auto n = db::CancelAPICalendarEvents(db, acc->id, name, {event_id});
    if (!n) return Fail(n.error());
    afterCalendarWrite(acc->id);
    // Gives an empty optional, and no error, when the hub holds no row for the event.
    return db::GetAPICalendarRowByEventID(db, acc->id, name, event_id);
  } else {
    return Fail(badRequest("op must be create, update or delete"));
  }
  if (!written) return Fail(classified(written.error(), true));

  db::APICalendarRow row;
  if (!services::hubcalendar::apiEventRow(acc->id, name, cal, now, *written, &row)) {
    return Fail(gridError(502, "provider_error", "the provider returned an event without a UID or start"));
  }
  // The provider has the event: whatever storing or reading it back says,
  // the device gets it, so that a retry does not make a second one.
  if (auto up = db::UpsertAPICalendarRows(db, {row}); !up) {
    Logf("cloudsync: calendar event account=%lld: store %s: %s", static_cast<long long>(acc->id),
         Quote(written->ID).c_str(), up.error().Message().c_str());
    // Leaves without afterCalendarWrite, as no stored row has changed. The answer is built from
    // the provider's event alone.
    return std::optional<db::APICalendarRow>(std::move(row));
  }
  afterCalendarWrite(acc->id);
  auto stored = db::GetAPICalendarRowByEventID(db, acc->id, name, written->ID);
  // The stored row is preferred because it carries the revision the store gave it.
  if (stored && *stored) return stored;
  if (!stored) {
    Logf("cloudsync: calendar event account=%lld: read back %s: %s", static_cast<long long>(acc->id),
         Quote(written->ID).c_str(), stored.error().Message().c_str());
  }
  return std::optional<db::APICalendarRow>(std::move(row));
}

}  // namespace kestiva::server::hubcalendar
