// The calendar services on the generated 200,000-message database with the
// generated calendar store beside it (bench/calendar/store.h; "now" is
// 2025-06-01 08:00 UTC): the agenda of a week and of 92 days with hidden
// rows, 60 open invitations, the week's to-dos of a group holding 10,000,
// free slots against 1,000 busy rows, an ingest pass over 200 invitation
// messages (its page pauses included) with a foreground writer's waits, a
// reminder replan over 1,000 upcoming events with the idle wait that
// follows, and, over the fake hub with 20 ms added to every request, an
// answer through the hub and a pull of 10,000 provider rows.
//
// Each call is timed for p50/p95. The stores are generated once into
// $KESTIVA_BENCH_DIR (default /tmp/kestiva-bench-<name>) and reused.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/calendar/store.h"
#include "bench/common/bench_util.h"
#include "bench/senders/corpus.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/calendar/lists.h"
#include "core/db/calendar/provider.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/availability.h"
#include "core/services/calendar/ingest.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/pull.h"
#include "core/services/calendar/reminders.h"
#include "core/services/calendar/rsvp.h"
#include "core/services/calendar/service.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/hubclient/requester.h"
#include "core/services/hubclient/session.h"
#include "testing/fake_hub/calendar/fake_hub_calendar.h"
#include "testing/fake_hub/fake_hub.h"

namespace kestiva::services::calendar {
namespace {

using namespace std::chrono;

// Generated rows and fake clocks are offset from this one instant. Stored rows are kept between
// runs, so after a change here the clocks move but the rows already on disk do not.
const char* kNow = "2025-06-01T08:00:00Z";
// The group of the 60 open invitations, and the one of the 1,000 busy rows.
constexpr int64_t kInviteGroup = 2, kInviteAccount = 6;
// Account 7 is also the marker by which Generate tells that its own rows are already in the store.
constexpr int64_t kBusyGroup = 3, kBusyAccount = 7;

// The parse result is dereferenced unchecked, so the argument must be a valid RFC 3339 string.
TimePoint At(const std::string& s) { return *ParseRFC3339(s); }
// Passed both as a callback and as a value, it keeps the results independent of the time zone of
// the machine.
CalendarZones UTC() { return CalendarZones{tz::Zone::UTC(), tz::Zone::UTC()}; }
double Ms(steady_clock::duration d) { return duration<double, std::milli>(d).count(); }

void Report(benchmark::State& state, const std::vector<double>& ms) {
  bench::Spread s = bench::SpreadOf(ms);
  state.counters["p50_ms"] = s.median;
  state.counters["p95_ms"] = s.p95;
  state.counters["max_ms"] = s.max;
}

// Keeps one sample per iteration, from which Report takes percentiles that the library's mean
// would hide. The callers' error checks sit inside fn, so their small cost is part of each sample.
template <typename Fn>
void Timed(benchmark::State& state, Fn fn) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = steady_clock::now();
    fn();
    ms.push_back(Ms(steady_clock::now() - t0));
  }
  Report(state, ms);
}

// Builds a timed UTC event that is already accepted; callers change MyPartStat or Method
// afterwards. The local times are the first 19 characters of the UTC ones, so 2025-06-01T12:00:00Z
// gives 2025-06-01T12:00:00, without the zone letter.
db::CalendarEvent Event(int64_t account, const std::string& uid, TimePoint start, Duration length) {
  db::CalendarEvent e;
  e.AccountID = account;
  e.ICalUID = uid;
  e.StartKind = "utc";
  e.StartUTC = FormatRFC3339(start);
  e.EndUTC = FormatRFC3339(start + length);
  e.StartLocal = e.StartUTC->substr(0, 19);
  e.EndLocal = e.EndUTC->substr(0, 19);
  e.DTStamp = "2025-05-01T00:00:00Z";
  e.Method = "REQUEST";
  e.Summary = "Meeting " + uid;
  e.OrganizerEmail = "boss@corp.example";
  e.MyPartStat = "ACCEPTED";
  return e;
}

void Generate(db::Database& d) {
  db::senderbench::Generate(d);
  db::calbench::GenerateStore(d);
  // The rows below are added once: when account 7 exists, nothing after this line runs again. A
  // change to the events below therefore needs a new store directory to show up.
  db::Row have = d.QueryRow("SELECT COUNT(*) FROM accounts WHERE id = ?", {kBusyAccount});
  if (have.ok() && have.Int64(0) > 0) return;
  bench::Exec(d, "INSERT INTO account_groups (id, name) VALUES (?, 'Invites'), (?, 'Busy')", {kInviteGroup, kBusyGroup});
  // The ids are given explicitly and follow accounts 1 to 5 of GenerateStore. Each account has a
  // group to itself, which keeps these rows out of the queries on group 1.
  for (auto [id, group] : {std::pair{kInviteAccount, kInviteGroup}, std::pair{kBusyAccount, kBusyGroup}}) {
    bench::Exec(d,
                "INSERT INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (?, ?, ?, 'imap', "
                "'imap.example.com', 993)",
                {id, group, "me" + std::to_string(id) + "@example.com"});
  }
  std::vector<db::CalendarEvent> rows;
  for (int i = 0; i < 60; ++i) {
    // Invitation 0 starts at 12:00 on June 1 and invitation 59, 417 hours after now, at 17:00 on
    // June 18. All of them are still ahead of the clock, and none overlaps the next.
    auto e = Event(kInviteAccount, "inv-" + std::to_string(i), At(kNow) + hours(4 + 7 * i), minutes(30));
    // Event marks its rows as accepted; without this line none of the 60 would be waiting for an
    // answer.
    e.MyPartStat = "NEEDS-ACTION";
    rows.push_back(e);
  }
  // Five short meetings at the top of every hour for the next eight days,
  // each hour's last 35 minutes left free.
  for (int i = 0; i < 1000; ++i) {
    // Row 7 falls at 09:10, one hour and two steps of five minutes after now. The last row, 999,
    // is 199 hours and 20 minutes out, at 15:20 on June 9.
    rows.push_back(Event(kBusyAccount, "busy-" + std::to_string(i), At(kNow) + hours(i / 5) + minutes(i % 5 * 5),
                         minutes(5)));
  }
  auto n = db::UpsertCalendarEvents(d, rows);
  if (!n) bench::Check(n.error(), "events");
}

std::shared_ptr<db::Database> Store() {
  // The static is initialised on the first call and then shared by the benchmarks in this process,
  // so opening and generating happen once. The key is put into the environment before the store is
  // opened, and a value already set there wins.
  static std::shared_ptr<db::Database> d = [] {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "bench-master-key", 0);
    return bench::OpenGenerated("calendar-services", Generate);
  }();
  return d;
}

// The argument is the window's length in days: 7 ends it at 2025-06-08 and 92 at 2025-09-01, both
// at midnight UTC.
void BM_ListAgendaWithHidden(benchmark::State& state) {
  // The service holds a plain pointer to this clock, so the clock is declared first and outlives
  // it.
  FakeClock clock(At(kNow));
  AgendaService a;
  a.DB = Store();
  a.clock = &clock;
  a.Zones = UTC;
  const std::string from = "2025-06-01T00:00:00Z";
  const std::string to = FormatRFC3339(At(from) + days(state.range(0)));
  size_t rows = 0;
  Timed(state, [&] {
    auto got = a.ListAgendaWithHidden(1, std::nullopt, {3}, from, to);
    if (!got) bench::Check(got.error(), "agenda");
    // Overwritten by each iteration; the counter shows the last call's size, which tells a reader
    // that the timed query did find rows.
    rows = got->size();
  });
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListAgendaWithHidden)->Arg(7)->Arg(92)->Unit(benchmark::kMillisecond);

void BM_ListInvitations60(benchmark::State& state) {
  auto d = Store();
  size_t open = 0;
  Timed(state, [&] {
    // Nothing here answers an invitation, so each iteration asks for the same list at the same
    // instant.
    auto got = ListInvitations(*d, kInviteGroup, 0, {}, At(kNow), UTC());
    if (!got) bench::Check(got.error(), "invitations");
    open = got->size();
  });
  state.counters["open"] = static_cast<double>(open);
}
BENCHMARK(BM_ListInvitations60)->Unit(benchmark::kMillisecond);

void BM_ListWeekTasks(benchmark::State& state) {
  FakeClock clock(At(kNow));
  CalendarService svc;
  svc.DB = Store();
  svc.clock = &clock;
  svc.Zones = UTC;
  size_t shown = 0;
  Timed(state, [&] {
    auto got = svc.ListWeekTasks(1, "2025-06-01", "2025-06-07");
    if (!got) bench::Check(got.error(), "week tasks");
    shown = got->Tasks.size();
  });
  state.counters["tasks"] = static_cast<double>(shown);
}
BENCHMARK(BM_ListWeekTasks)->Unit(benchmark::kMillisecond);

void BM_FreeSlots1000Busy(benchmark::State& state) {
  auto d = Store();
  size_t slots = 0;
  Timed(state, [&] {
    auto got = FreeSlotsForGroupAt(d.get(), kBusyGroup, At(kNow), 5, 30, "UTC", UTC());
    if (!got) bench::Check(got.error(), "free slots");
    slots = got->Slots.size();
  });
  // Runs after the timed loop and only feeds a counter. Nine days reach past the last busy row,
  // which ends 8 days and 7 hours or so after now; if the call fails, the counter reads 0.
  auto busy = GroupBusyIntervals(d.get(), kBusyGroup, At(kNow), At(kNow) + days(9), tz::Zone::UTC(), UTC());
  state.counters["busy_rows"] = busy ? static_cast<double>(busy->size()) : 0;
  state.counters["slots"] = static_cast<double>(slots);
}
BENCHMARK(BM_FreeSlots1000Busy)->Unit(benchmark::kMillisecond);

// A user's clicks meanwhile: a small foreground write every 20 ms.
class ForegroundWriter {
 public:
  // The thread captures this, so the object must stay where it is until Finish has run. Finish has
  // to be called before destruction, since destroying a std::thread that is still joinable ends
  // the program.
  explicit ForegroundWriter(std::shared_ptr<db::Database> d) : db_(std::move(d)) {
    thread_ = std::thread([this] {
      int flip = 0;
      while (!stop_.load()) {
        auto t0 = steady_clock::now();
        Error err = db_->WriteTx(Context::Background(), db::WritePriority::kForeground, [&](db::Tx& tx) -> Error {
          // The value alternates between 0 and 1, so that successive writes do not store the same
          // value again.
          auto r = tx.Exec("UPDATE emails SET is_read = ? WHERE id = 'm1'", {flip++ % 2});
          return r ? Error() : r.error();
        });
        // The sample covers the whole transaction, both the wait for its turn and the update
        // itself. A write that fails leaves no sample.
        if (!err) waits_.push_back(Ms(steady_clock::now() - t0));
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  // The order matters: the flag ends the loop, the join waits for the last write and its sleep,
  // and only then is waits_ read. The join is what makes that read possible without a lock.
  void Finish(benchmark::State& state) {
    stop_ = true;
    thread_.join();
    bench::Spread s = bench::SpreadOf(waits_);
    state.counters["fg_wait_p95_ms"] = s.p95;
    state.counters["fg_wait_max_ms"] = s.max;
  }

 private:
  std::shared_ptr<db::Database> db_;
  std::atomic<bool> stop_{false};
  std::vector<double> waits_;  // written by thread_ only until it is joined
  std::thread thread_;
};

// 200 new invitation messages per round (each with one .ics part read from
// a file), taken by one pass in pages of 25 with the program's 100 ms pause.
void BM_Ingest200(benchmark::State& state) {
  auto d = Store();
  const std::string dir = bench::BenchDir("calendar-services") + "/parts";
  std::filesystem::create_directories(dir);
  FakeClock clock(At(kNow));
  auto ingest = std::make_shared<CalendarIngest>();
  ingest->DB = d;
  ingest->clock = &clock;
  ingest->FloatingZone = [] { return tz::Zone::UTC(); };
  // Hands back a path, not the content. The path is built from the message id alone and must match
  // the name under which the loop below writes the file.
  ingest->FetchAttachment = [&](const std::string& id, const std::string&, bool) -> Result<std::string> {
    return dir + "/" + id + ".ics";
  };
  std::vector<double> ms;
  int round = 0;
  // Started before the loop, the writer also runs while the rounds are being set up, so its waits
  // include those behind the bulk insert and not just those behind the pass.
  ForegroundWriter fg(d);
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    // A round's messages go in as one transaction, and their number is the pass's own limit, so
    // that a single pass can take the whole round.
    bench::Check(d->WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      for (int i = 0; i < kIngestMessagesPerPass; ++i) {
        const std::string id = "ing-" + std::to_string(round) + "-" + std::to_string(i);
        // The round is part of the id, so round 2 brings ing-2-5@bench and not a repeat of
        // ing-1-5@bench. A repeated UID would make the pass update an event instead of adding one.
        const std::string uid = id + "@bench";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the pass opens it. The CRLF line ends are those iCalendar prescribes.
        std::ofstream(dir + "/" + id + ".ics")
            << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" << uid
            << "\r\nDTSTAMP:20250501T000000Z\r\nDTSTART:20250610T100000Z\r\nDTEND:20250610T110000Z\r\n"
               "SUMMARY:Planning\r\nORGANIZER;CN=Boss:mailto:boss@corp.example\r\n"
               "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:me1@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        // The uid stays unique while a round has fewer than 1,000 messages: round 2, message 5
        // gets 10002005. Timestamps go back a minute per message, from 08:00 for the first to
        // 04:41 for the 200th.
        auto r = tx.Exec(
            "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, "
            "preview, timestamp, attachment_metadata, to_addrs, has_attachment) VALUES (?, 1, 10, ?, ?, 'Boss', "
            "'boss@corp.example', 'Invitation: Planning', '', ?, ?, '[\"me1@example.com\"]', 1)",
            {id, 10000000 + round * 1000 + i, "<" + uid + ">", FormatRFC3339(At(kNow) - minutes(i)),
             std::string(R"([{"filename":"invite.ics","mime_type":"text/calendar","size":400,"part_num":"2"}])")});
        if (!r) return r.error();
      }
      return Error();
    }));
    state.ResumeTiming();
    auto t0 = steady_clock::now();
    bench::Check(ingest->runCalendarIngestPass(Context::Background(), {}, {1}), "ingest");
    ms.push_back(Ms(steady_clock::now() - t0));
  }
  // Needed on the way out of the function: it joins the writer before fg is destroyed.
  fg.Finish(state);
  Report(state, ms);
}
// The iteration count is fixed because each round adds rows to the store. Real time is used since
// the pauses of a pass take no CPU time and would otherwise go uncounted.
BENCHMARK(BM_Ingest200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store of its own: 1,000 events in the coming week, each with a reminder.
std::shared_ptr<db::Database> ReminderStore() {
  // Kept apart from Store, whose tens of thousands of events would otherwise take part in the
  // replan.
  static std::shared_ptr<db::Database> d = [] {
    return bench::OpenGenerated("calendar-reminders", [](db::Database& d) {
      db::Row have = d.QueryRow("SELECT COUNT(*) FROM calendar_events");
      if (have.ok() && have.Int64(0) >= 1000) return;
      bench::Exec(d, "INSERT OR IGNORE INTO account_groups (id, name) VALUES (1, 'Personal')");
      bench::Exec(d,
                  "INSERT OR IGNORE INTO accounts (id, group_id, email, provider, imap_host, imap_port) VALUES (1, "
                  "1, 'me@example.com', 'imap', 'imap.example.com', 993)");
      std::vector<db::CalendarEvent> rows;
      for (int i = 0; i < 1000; ++i) {
        // Starts are ten minutes apart, from 08:30 on June 1 to 07:00 on June 8, so the last one
        // still falls inside 168 hours. At 30 minutes each, neighbouring events overlap.
        rows.push_back(Event(1, "rem-" + std::to_string(i), At(kNow) + minutes(30 + 10 * i), minutes(30)));
      }
      auto n = db::UpsertCalendarEvents(d, rows);
      if (!n) bench::Check(n.error(), "events");
      // The rows name no reminder of their own; the two lead times are stored once, as a global
      // setting.
      bench::Check(db::SetUserSetting(d, "global", kReminderLeadKey, "10,60"));
    });
  }();
  return d;
}

void BM_ReminderReplan1000(benchmark::State& state) {
  FakeClock clock(At(kNow));
  auto svc = std::make_shared<EventReminderService>();
  svc->DB = ReminderStore();
  svc->clock = &clock;
  svc->Zones = UTC;
  svc->DisplayZone = [] { return tz::Zone::UTC(); };
  Duration idle{};
  Timed(state, [&] {
    // The poke comes before every step, inside the sample, so that each iteration asks for a new
    // plan. The clock is never advanced here, and the wait that step returns is only recorded.
    svc->poke();
    idle = svc->step();
  });
  state.counters["next_wait_s"] = duration<double>(idle).count();
}
BENCHMARK(BM_ReminderReplan1000)->Unit(benchmark::kMillisecond);

// The fake hub holding the same account, with 20 ms added to every
// calendar route.
struct Hub {
  // Members are destroyed in reverse order, so the hub, declared first, outlasts the client and
  // the stores.
  std::unique_ptr<kestiva::testing::FakeHub> hub;
  std::shared_ptr<kestiva::testing::FakeHubCalendar> routes;
  std::shared_ptr<db::Database> local;
  std::shared_ptr<hubclient::HubCalendarClient> client;
  // The id on the hub's side, used for the rows put there. The desktop store knows the same
  // account by its own id, 1.
  int64_t hub_account = 0;
  std::string dir;

  // Deletes the directory first, so each start begins with two empty stores, unlike the reused
  // ones above. A second hub must not be started under a name still in use.
  static Hub Start(const std::string& name) {
    Hub h;
    h.dir = bench::BenchDir(name);
    std::filesystem::remove_all(h.dir);
    std::filesystem::create_directories(h.dir + "/hub");
    std::filesystem::create_directories(h.dir + "/desk");
    auto hub = kestiva::testing::FakeHub::Start();
    if (!hub) bench::Check(hub.error(), "hub");
    h.hub = std::move(*hub);
    auto store = db::OpenMailDatabase(h.dir + "/hub");
    if (!store) bench::Check(store.error(), "hub store");
    h.routes = kestiva::testing::FakeHubCalendar::Attach(*h.hub, *store);
    h.hub_account = h.routes->AddAccount("me@example.com");
    auto local = db::OpenMailDatabase(h.dir + "/desk");
    if (!local) bench::Check(local.error(), "desktop store");
    h.local = *local;
    bench::AddIMAPAccount(*h.local, "Personal", "imap.example.com", 993, true);
    // The session is given just the desktop store, so the address and token have to be in its
    // settings. They are known only once the hub is running.
    bench::Check(db::SetAppSetting(*h.local, "crossdevice.server_url", h.hub->BaseURL(), false));
    bench::Check(db::SetAppSetting(*h.local, "crossdevice.access_token", h.hub->token(), false));
    bench::Check(db::SetUserSetting(*h.local, "global", "crossdevice_sync.enabled", "1"));
    auto session = std::make_shared<hubclient::SettingsHubSession>(h.local, nullptr);
    h.client = std::make_shared<hubclient::HubCalendarClient>(std::make_shared<hubclient::HubRequester>(session));
    kestiva::testing::FakeHub::RouteMode slow;
    slow.latency = milliseconds(20);
    // The delay is set per route: a calendar route missing from this list would answer without it
    // and make the timings look better.
    for (const char* route : {"/calendar/api-events", "/calendar/list", "/calendar/rsvp", "/calendar/event"}) {
      h.hub->SetMode(route, slow);
    }
    return h;
  }
  void Rows(int n, int from = 0) {
    std::vector<db::APICalendarRow> rows;
    for (int i = from; i < from + n; ++i) {
      auto e = Event(hub_account, "p" + std::to_string(i), At(kNow) + minutes(10 * i), minutes(30));
      e.Method = "";
      db::APICalendarRow r;
      r.Event = e;
      r.APISource = "google";
      // Must equal the CalendarID that Calendars registers, so that the rows belong to a listed
      // calendar.
      r.APICalendarID = "me@example.com";
      r.APIEventID = "ev-p" + std::to_string(i);
      rows.push_back(std::move(r));
    }
    routes->PutRows(hub_account, rows);
  }
  void Calendars() {
    db::CalendarListEntry e;
    e.CalendarID = "me@example.com";
    e.AccessRole = "owner";
    e.Provider = "google";
    e.Name = "me@example.com";
    e.Primary = true;
    routes->SetCalendars(hub_account, {e});
  }
};

void BM_PullRows10000(benchmark::State& state) {
  std::vector<double> ms;
  int64_t pulled = 0, pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new hub and desktop per iteration make each pull a first one; with the stores kept, later
    // iterations would find the rows already there.
    Hub h = Hub::Start("calendar-pull");
    h.Calendars();
    h.Rows(10000);
    FakeClock clock(At(kNow));
    CalendarPuller puller(h.local, h.client, nullptr, &clock);
    auto account = db::GetAccount(*h.local, 1);
    if (!account) bench::Check(account.error(), "account");
    // Forgets earlier requests, so that the count read below belongs to this pull alone.
    h.hub->ClearRequests();
    state.ResumeTiming();
    auto t0 = steady_clock::now();
    pulled = puller.pullCloudCalendar(Context::Background(), *account);
    // The sample ends here, while the library's own time also covers destroying the puller and the
    // hub at the end of the loop body.
    ms.push_back(Ms(steady_clock::now() - t0));
    pages = static_cast<int64_t>(h.hub->Count("/calendar/api-events"));
  }
  Report(state, ms);
  state.counters["rows"] = static_cast<double>(pulled);
  state.counters["pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_PullRows10000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RSVPViaHub(benchmark::State& state) {
  Hub h = Hub::Start("calendar-rsvp");
  h.Calendars();
  // The invitation as a provider row on both sides, answerable.
  auto e = Event(h.hub_account, "inv-hub", At(kNow) + days(2), minutes(30));
  e.Method = "";
  e.MyPartStat = "NEEDS-ACTION";
  db::APICalendarRow r;
  r.Event = e;
  r.APISource = "google";
  r.APICalendarID = "me@example.com";
  r.APIEventID = "ev-inv-hub";
  r.Attendees = {{"boss@corp.example", "Boss", "ACCEPTED", false}, {"me@example.com", "Me", "NEEDS-ACTION", true}};
  h.routes->PutRows(h.hub_account, {r});
  FakeClock clock(At(kNow));
  CalendarPuller puller(h.local, h.client, nullptr, &clock);
  auto account = db::GetAccount(*h.local, 1);
  if (!account) bench::Check(account.error(), "account");
  // Brings the hub's row into the desktop store, where the answers below refer to it by account 1
  // and its UID. It must follow PutRows and precede the timed loop.
  puller.pullCloudCalendar(Context::Background(), *account);
  RSVPService svc;
  svc.DB = h.local;
  svc.Hub = h.client;
  svc.clock = &clock;
  const char* answers[] = {"accept", "decline"};
  int i = 0;
  std::string via;
  Timed(state, [&] {
    SendCalendarRSVPRequest req;
    req.AccountID = 1;
    req.ICalUID = "inv-hub";
    // Accept and decline take turns, so each call changes the previous answer instead of repeating
    // it.
    req.Answer = answers[i++ % 2];
    auto got = svc.SendCalendarRSVP(&req);
    if (!got) bench::Check(got.error(), "rsvp");
    via = got->Via;
  });
  // Shows the path the last answer reported, which lets a reader check that the hub route was the
  // one measured.
  state.SetLabel("via " + via);
}
BENCHMARK(BM_RSVPViaHub)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestiva::services::calendar

BENCHMARK_MAIN();
