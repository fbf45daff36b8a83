// The calendar store and the iCalendar code on a generated store of 5
// accounts, 50,000 events over two and a half years (a fifth of them
// provider rows, a tenth all-day, a few running for days), 400 recurring
// series started one to ten years ago with 2,000 overrides, and 5,000
// replies: the agenda's 92-day window, mail and provider upserts, a feed
// page, a checklist week of a group with 10,000 items; parsing a 5 KB
// invitation and a 1 MiB hostile object (with its peak memory); expanding a
// ten-year weekly series into six weeks and the 400 series into 92 days,
// beside python3-dateutil expanding the same rules.
//
// The store is generated once into $KESTIVA_BENCH_DIR (default
// /tmp/kestiva-bench-calendar) and reused.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "bench/calendar/store.h"
#include "bench/common/bench_util.h"
#include "core/base/text.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/provider.h"
#include "core/db/calendar/queries.h"
#include "core/db/checklist/checklist.h"
#include "core/db/open.h"
#include "core/ical/ical.h"
#include "core/ical/recur.h"

// ---- Heap accounting, for the peak memory of a parse.

namespace {
// Signed, because Note also takes negative amounts. Both are constant-initialised, so allocations
// made by static constructors before main are counted correctly.
std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_peak{0};
void Note(int64_t delta) {
  // fetch_add returns the old value, so the amount is added again to get the new one. With 100
  // bytes in use, a peak of 120 and 50 more, now is 150 and the peak moves to 150. A failed
  // exchange reloads peak, so the loop stops once another thread has stored a higher one.
  int64_t now = g_heap.fetch_add(delta) + delta;
  int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  // malloc(0) may return null, which operator new must not, so an empty request takes one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // Counts the block's usable size, which can exceed n. The delete below can ask for the same
  // figure from the pointer alone, so both sides match without a stored size.
  Note(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // Must come before free, after which the block may no longer be asked for its size.
  Note(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
// Compilers call this form where they know the size. It forwards, so the bytes are subtracted in
// one place; the default array forms also end up in these operators.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace kestiva::db {
namespace {

using namespace calbench;

std::shared_ptr<Database> Store() {
  // Opened once, by the first caller. The environment variable is set before that and without
  // overwriting, so a value already given by the user stays.
  static std::shared_ptr<Database> db = [] {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "bench-master-key", 0);
    return bench::OpenGenerated("calendar", calbench::GenerateStore);
  }();
  return db;
}

CalendarWindow Window() { return {kFrom, kTo, tz::Zone::UTC()}; }

void BM_EventsBetween92Days(benchmark::State& state) {
  Database& d = *Store();
  // Argument 0 lists one account and argument 1 all of them, which shows what the scope costs.
  AccountScope scope = state.range(0) ? AccountScope::All() : AccountScope::Only({1});
  size_t rows = 0;
  for (auto _ : state) {
    auto r = ListCalendarEventsBetween(d, scope, Window(), false, 0);
    if (!r) bench::Check(r.error(), "list");
    rows = r->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_EventsBetween92Days)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UpsertMail500(benchmark::State& state) {
  Database& d = *Store();
  std::vector<CalendarEvent> batch;
  // Takes plain mail rows only: no provider rows, series, overrides or all-day events. The copies
  // below can therefore all be marked "utc" with just a start and an end.
  auto rows = d.Query(std::string("SELECT ") + "account_id, ical_uid, sequence, start_utc, end_utc FROM calendar_events "
                      "WHERE api_source = '' AND rrule = '' AND recurrence_id = '' AND all_day = 0 LIMIT 500");
  while (rows && rows->Next()) {
    CalendarEvent e;
    e.AccountID = rows->Int64(0);
    e.ICalUID = rows->Text(1);
    // The sequence stays as stored, so the newer stamp alone makes the row a later version.
    e.Sequence = rows->Int64(2);
    e.StartKind = "utc";
    e.StartUTC = rows->Text(3);
    e.EndUTC = rows->Text(4);
    batch.push_back(e);
  }
  // Stamps above every stored one, one second apart: each round is a
  // re-delivery with a newer stamp, so every row is rewritten.
  Row newest = d.QueryRow("SELECT MAX(dtstamp) FROM calendar_events");
  // The clock is not enough on a reused store. Each round moves the stamp on by a second, so 2,000
  // quick rounds leave it about 33 minutes ahead, and a run soon after would send older stamps.
  // Without a readable stored stamp the epoch stands in and the clock wins.
  TimePoint base = std::max(std::chrono::system_clock::now(),
                            ParseRFC3339(newest.Text(0)).value_or(TimePoint{}));
  int64_t round = 0;
  for (auto _ : state) {
    std::string stamp = FormatCalendarTime(base + std::chrono::seconds(++round));
    for (CalendarEvent& e : batch) e.DTStamp = stamp;
    auto n = UpsertCalendarEvents(d, batch);
    if (!n) bench::Check(n.error(), "upsert");
    // A lower count means that some rows were passed over as not newer, and the time would be that
    // of a smaller job.
    if (*n != static_cast<int64_t>(batch.size())) {
      std::fprintf(stderr, "upsert: %lld of %zu rows written\n", static_cast<long long>(*n), batch.size());
      std::abort();
    }
  }
  state.counters["rows"] = static_cast<double>(batch.size());
}
BENCHMARK(BM_UpsertMail500)->Unit(benchmark::kMillisecond);

// Collects up to n provider rows by paging through the accounts' change feeds. If account 1 had
// 1,200 rows and n were 2,500, it would give pages of 1,000 and 200, then an empty page would move
// the search to account 2 for the other 1,300. The result is shorter than n when the accounts run
// out.
std::vector<APICalendarRow> ProviderRows(int n) {
  std::vector<APICalendarRow> rows;
  int64_t cursor = 0;
  for (int account = 1; account <= kAccounts && static_cast<int>(rows.size()) < n; ++account) {
    // Restarts for each account, since the changes are read per account and a cursor left from the
    // last one could skip rows.
    cursor = 0;
    while (static_cast<int>(rows.size()) < n) {
      auto p = ListAPICalendarChanges(*Store(), account, cursor, 1000);
      if (!p || p->empty()) break;
      for (APICalendarRow& r : *p) {
        // Read before the row is moved from. It advances for rows that are not kept as well, so
        // the next page starts after this one.
        cursor = std::max(cursor, r.Rev);
        if (static_cast<int>(rows.size()) < n) rows.push_back(std::move(r));
      }
    }
  }
  return rows;
}

void BM_UpsertProvider2500(benchmark::State& state) {
  Database& d = *Store();
  std::vector<APICalendarRow> rows = ProviderRows(2500);
  // Argument 1 gives the rows a new summary in each round. Argument 0 sends them back just as they
  // were read, so the written counter shows what the store does with rows that have not changed.
  bool changed = state.range(0) != 0;
  int64_t round = 0;
  int64_t written = 0;
  for (auto _ : state) {
    if (changed) {
      ++round;
      for (APICalendarRow& r : rows) r.Event.Summary = "Meeting v" + std::to_string(round);
    }
    auto n = UpsertAPICalendarRows(d, rows);
    if (!n) std::abort();
    // Overwritten in each round, so the counter shows the last one and not a sum.
    written = *n;
  }
  state.counters["rows"] = static_cast<double>(rows.size());
  state.counters["written"] = static_cast<double>(written);
}
BENCHMARK(BM_UpsertProvider2500)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_FeedPage500(benchmark::State& state) {
  Database& d = *Store();
  int64_t head = *APICalendarHead(d, 3);
  size_t rows = 0;
  for (auto _ : state) {
    // Starts halfway through account 3's changes; with a head of 2,000 that is after 1,000. If
    // fewer than 500 rows follow, the page is read again from the start, and both reads are timed.
    auto p = ListAPICalendarChanges(d, 3, head / 2, 500);
    if (p && p->size() < 500) p = ListAPICalendarChanges(d, 3, 0, 500);
    if (!p) std::abort();
    rows = p->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FeedPage500)->Unit(benchmark::kMillisecond);

void BM_ChecklistWeek10k(benchmark::State& state) {
  Database& d = *Store();
  size_t rows = 0;
  for (auto _ : state) {
    // Monday to Sunday of one week, with the last date, a Wednesday, inside it.
    auto w = ListChecklistWeek(d, 1, "2023-09-04", "2023-09-10", "2023-09-06");
    if (!w) std::abort();
    rows = w->size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ChecklistWeek10k)->Unit(benchmark::kMillisecond);

// ---- Parsing.

std::string Invitation5K() {
  // Gives the parser the harder parts of a real invitation: a zone name outside the IANA list with
  // its own rules, a comma inside a quoted name, and the organiser ahead of the UID.
  std::string s =
      "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nPRODID:Microsoft Exchange Server 2010\r\nVERSION:2.0\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
      "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\n"
      "ORGANIZER;CN=\"Lee, Ann\":mailto:ann@corp.example\r\n";
  for (int i = 0; i < 30; ++i) {
    s += "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=\"Person " + std::to_string(i) +
         "\":mailto:person" + std::to_string(i) + "@corp.example\r\n";
  }
  // The doubled backslashes put iCalendar's escaped comma and newline into the text, so the parser
  // has unescaping to do. Filling stops at 4,600 bytes because the lines after it add about 350,
  // which brings the whole close to 5 KB.
  s += "DESCRIPTION;LANGUAGE=en-US:";
  while (s.size() < 4600) s += "Agenda item with some words\\, and more words.\\n";
  s += "\r\nUID:040000008200E00074C5B7101A82E00800000000\r\nSUMMARY;LANGUAGE=en-US:Quarterly review\r\n"
       "DTSTART;TZID=W. Europe Standard Time:20250701T100000\r\nDTEND;TZID=W. Europe Standard Time:20250701T110000\r\n"
       "RRULE:FREQ=WEEKLY;BYDAY=TU\r\nSEQUENCE:0\r\nDTSTAMP:20250620T120000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
       "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return s;
}

std::string Hostile1M() {
  std::string s = "BEGIN:VCALENDAR\r\n";
  // The size limit ends the loops long before the 500 events do. An event with 500 attendees takes
  // about 16 KB, so some 66 events and over 32,000 attendees fit.
  for (int e = 0; e < 500 && s.size() < 1040000; ++e) {
    s += "BEGIN:VEVENT\r\nUID:e" + std::to_string(e) + "\r\nDTSTART:20250101T100000Z\r\n";
    for (int a = 0; a < 500 && s.size() < 1040000; ++a) s += "ATTENDEE;CN=x:mailto:a" + std::to_string(a) + "@x.io\r\n";
    s += "END:VEVENT\r\n";
  }
  // Leaves room for the 15 bytes of the closing line, so the text is exactly 1,048,576 bytes.
  // resize fills the gap of about 8.5 KB with zero bytes, which the parser has to cope with too.
  s.resize(1048576 - 15);
  s += "END:VCALENDAR\r\n";
  return s;
}

void BM_ParseInvitation5K(benchmark::State& state) {
  std::string text = Invitation5K();
  for (auto _ : state) {
    ical::ParseResult r = ical::Parse(text);
    if (r.err) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseInvitation5K)->Unit(benchmark::kMicrosecond);

void BM_ParseHostile1MiB(benchmark::State& state) {
  std::string text = Hostile1M();
  double peak_ratio = 0;
  size_t attendees = 0;
  for (auto _ : state) {
    int64_t base = g_heap.load();
    // The peak is lowered to the present use, which already includes the input text. The ratio is
    // then the parser's own extra memory: 3 would mean 3 MiB at once for this 1 MiB input.
    g_peak.store(base);
    ical::ParseResult r = ical::Parse(text);
    peak_ratio = static_cast<double>(g_peak.load() - base) / static_cast<double>(text.size());
    attendees = 0;
    // An error does not abort here, unlike for the invitation, since refusing such input is a
    // valid outcome. Without a calendar the counter stays 0.
    if (r.calendar) {
      for (const auto& e : r.calendar->Events) attendees += e.Attendees.size();
    }
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["attendees"] = static_cast<double>(attendees);
  state.counters["peak_x_input"] = peak_ratio;
}
BENCHMARK(BM_ParseHostile1MiB)->Unit(benchmark::kMillisecond);

// ---- Expansion, beside python3-dateutil.

TimePoint T(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

void BM_ExpandWeekly10Years6Weeks(benchmark::State& state) {
  ical::Series s;
  s.Start.Kind = "zoned";
  s.Start.TZID = "Europe/Berlin";
  s.Start.TZKnown = true;
  // A Tuesday 522 weeks before the first one in the window. That is more than the limit of 500, so
  // a limit counted from the start of the series would be used up too early. The window holds six
  // Tuesdays, 3 June to 8 July.
  s.Start.Local = "2015-06-02T09:00:00";
  s.RRule = "FREQ=WEEKLY;BYDAY=TU";
  s.Limit = 500;
  size_t n = 0;
  for (auto _ : state) {
    auto occ = ical::Expand(T("2025-06-01T00:00:00Z"), T("2025-07-13T00:00:00Z"), s);
    if (!occ) std::abort();
    n = occ->size();
  }
  state.counters["occurrences"] = static_cast<double>(n);
}
BENCHMARK(BM_ExpandWeekly10Years6Weeks)->Unit(benchmark::kMicrosecond);

// Copies only the start and the rule. Overrides are left out, as dateutil gets the same rules and
// starts and the two are to do equal work.
std::vector<ical::Series> StoredSeries() {
  auto rows = ListRecurringCalendarSeries(*Store(), AccountScope::All(), kTo, false, 400);
  if (!rows) bench::Check(rows.error(), "series");
  std::vector<ical::Series> out;
  for (const CalendarEvent& e : *rows) {
    ical::Series s;
    s.Start.Kind = e.StartKind;
    s.Start.TZID = e.StartTZID;
    s.Start.Local = e.StartLocal;
    s.Start.TZKnown = e.TZKnown;
    s.RRule = e.RRule;
    s.Limit = 500;
    out.push_back(s);
  }
  return out;
}

void BM_Expand400Series92Days(benchmark::State& state) {
  std::vector<ical::Series> series = StoredSeries();
  size_t n = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counter is that of one pass and can be set beside dateutil's.
    n = 0;
    for (const ical::Series& s : series) {
      auto occ = ical::Expand(T(kFrom), T(kTo), s);
      if (!occ) std::abort();
      n += occ->size();
    }
  }
  state.counters["series"] = static_cast<double>(series.size());
  state.counters["occurrences"] = static_cast<double>(n);
}
BENCHMARK(BM_Expand400Series92Days)->Unit(benchmark::kMillisecond);

// The same expansions by python3-dateutil, timed inside the interpreter
// (its start-up left out): milliseconds per pass over the 400 series and
// microseconds for the ten-year weekly series.
void BM_DateutilSameRules(benchmark::State& state) {
  std::string input;
  for (const ical::Series& s : StoredSeries()) {
    // One series a line with three fields split by tabs, as the script expects. An empty zone is
    // written as UTC so that the third field is there to look up.
    input += s.RRule + "\t" + s.Start.Local + "\t" + (s.Start.TZID.empty() ? "UTC" : s.Start.TZID) + "\n";
  }
  // Follows the C++ run: between() includes both ends, so o < to drops an occurrence right at the
  // end, and [:500] repeats the limit. The literal dates, 1 June to 1 September, span 92 days and
  // must agree with kFrom and kTo. Means over 5 passes and 200 weekly expansions are printed, with
  // n // 5 as the occurrences of one pass.
  const char* script = R"py(
import sys, time, datetime
from zoneinfo import ZoneInfo
from dateutil import rrule
UTC = datetime.timezone.utc
rules = []
for line in sys.stdin:
    rule, start, zone = line.rstrip('\n').split('\t')
    z = UTC if zone == 'UTC' else ZoneInfo(zone)
    rules.append(rrule.rrulestr(rule, dtstart=datetime.datetime.fromisoformat(start).replace(tzinfo=z)))
frm = datetime.datetime(2025, 6, 1, tzinfo=UTC); to = datetime.datetime(2025, 9, 1, tzinfo=UTC)
n = 0
t0 = time.perf_counter()
for _ in range(5):
    for r in rules:
        n += len([o for o in r.between(frm, to, inc=True) if o < to][:500])
pass_ms = (time.perf_counter() - t0) / 5 * 1000
w = rrule.rrulestr('FREQ=WEEKLY;BYDAY=TU', dtstart=datetime.datetime(2015, 6, 2, 9, tzinfo=ZoneInfo('Europe/Berlin')))
t0 = time.perf_counter()
for _ in range(200):
    w.between(datetime.datetime(2025, 6, 1, tzinfo=UTC), datetime.datetime(2025, 7, 13, tzinfo=UTC), inc=True)
weekly_us = (time.perf_counter() - t0) / 200 * 1e6
print(pass_ms, weekly_us, n // 5)
)py";
  std::string in_path = bench::BenchDir("calendar") + "/dateutil-rules.tsv";
  FILE* f = std::fopen(in_path.c_str(), "w");
  std::fputs(input.c_str(), f);
  // Closing flushes the buffered text, so the file is complete before the interpreter opens it.
  std::fclose(f);
  std::string script_path = bench::BenchDir("calendar") + "/dateutil-bench.py";
  f = std::fopen(script_path.c_str(), "w");
  std::fputs(script, f);
  std::fclose(f);
  std::string cmd = "/usr/bin/python3 " + script_path + " < " + in_path;
  double pass_ms = 0, weekly_us = 0, occurrences = 0;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    // Three numbers are expected. Anything else, such as a missing dateutil module or an exception
    // in the script, ends the program instead of reporting zeros.
    if (!p || std::fscanf(p, "%lf %lf %lf", &pass_ms, &weekly_us, &occurrences) != 3) std::abort();
    pclose(p);
  }
  state.counters["dateutil_400_series_ms"] = pass_ms;
  state.counters["dateutil_weekly_10y_us"] = weekly_us;
  state.counters["occurrences"] = occurrences;
}
// One iteration is enough because the script repeats the work itself. The time shown for this
// benchmark includes the interpreter's start; the counters do not.
BENCHMARK(BM_DateutilSameRules)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestiva::db

BENCHMARK_MAIN();
