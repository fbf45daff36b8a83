// Expansion against an independent peer: python3-dateutil expands the same
// generated rules over the same windows, and every occurrence must agree.
//
// The rules are drawn from the supported subset with a fixed seed. Each
// series starts on an instance of its own rule (dateutil, unlike the
// standard, leaves out a start that the rule does not produce), at an hour
// that no daylight-saving change skips or repeats, in one of three zones.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/ical/python_peer_test.h"
#include "core/ical/recur.h"

namespace kestiva::ical {
namespace {

// One generated case. The seed is where Python starts looking for the rule's first instance, not
// the series start itself, and the offset counts whole days from the start it finds to the opening
// of the compared window.
struct Generated {
  std::string rule;
  std::string zone;
  std::string seed;  // wall clock the start is searched from
  int window_offset_days;
};

// All choices come from one generator with a constant seed, so a given build produces the same
// list on each run. Adding, removing or reordering a pick changes the cases drawn after it.
std::vector<Generated> GenerateRules(int n) {
  std::mt19937 rng(20240305);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* days[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York"};
  const int hours[] = {0, 9, 13, 20};
  std::vector<Generated> out;
  for (int i = 0; i < n; ++i) {
    std::string freq = std::vector<std::string>{"DAILY", "WEEKLY", "MONTHLY", "YEARLY"}[pick(0, 3)];
    std::string r = "FREQ=" + freq;
    if (pick(0, 1)) r += ";INTERVAL=" + std::to_string(pick(1, 4));
    auto some_days = [&](bool ordinals) {
      std::string list;
      int k = pick(1, 3);
      for (int j = 0; j < k; ++j) {
        std::string item = days[pick(0, 6)];
        if (ordinals) {
          int ord = std::vector<int>{1, 2, 3, 4, 5, -1, -2}[pick(0, 6)];
          item = std::to_string(ord) + item;
        }
        // A repeated item is dropped instead of drawn again, so the list may be shorter than k. It
        // is never empty, because the first item is always added.
        if (list.find(item) == std::string::npos) list += (list.empty() ? "" : ",") + item;
      }
      return list;
    };
    auto some_month_days = [&] {
      std::string list;
      int k = pick(1, 3);
      for (int j = 0; j < k; ++j) {
        std::string item = std::to_string(std::vector<int>{1, 2, 15, 28, 29, 30, 31, -1, -2}[pick(0, 8)]);
        // Both sides are wrapped in commas so that whole items are compared: with 15 in the list,
        // ",15," does not contain ",1,", and 1 can still be added.
        if (("," + list + ",").find("," + item + ",") == std::string::npos) list += (list.empty() ? "" : ",") + item;
      }
      return list;
    };
    auto some_months = [&] {
      std::string list;
      int k = pick(1, 3);
      for (int j = 0; j < k; ++j) {
        std::string item = std::to_string(pick(1, 12));
        if (("," + list + ",").find("," + item + ",") == std::string::npos) list += (list.empty() ? "" : ",") + item;
      }
      return list;
    };
    // The branches keep to what ParseRule accepts. Ordinals such as 1MO are refused for DAILY, and
    // BYMONTHDAY is refused for WEEKLY, so neither combination is generated.
    if (freq == "DAILY") {
      if (!pick(0, 2)) r += ";BYDAY=" + some_days(false);
      if (!pick(0, 3)) r += ";BYMONTHDAY=" + some_month_days();
      if (!pick(0, 3)) r += ";BYMONTH=" + some_months();
    } else if (freq == "WEEKLY") {
      if (pick(0, 2)) r += ";BYDAY=" + some_days(false);
      if (!pick(0, 3)) r += ";WKST=" + std::string(days[pick(0, 6)]);
      if (!pick(0, 4)) r += ";BYMONTH=" + some_months();
    } else if (freq == "MONTHLY") {
      // Shape 0 adds no day part, 1 adds month days, 2 adds weekdays and 3 adds both, where a day
      // has to satisfy both lists.
      int shape = pick(0, 3);
      if (shape == 1 || shape == 3) r += ";BYMONTHDAY=" + some_month_days();
      if (shape == 2 || shape == 3) r += ";BYDAY=" + some_days(pick(0, 1) == 1);
      if (!pick(0, 3)) r += ";BYMONTH=" + some_months();
    } else {
      // A yearly rule gets a day part only together with BYMONTH, since YEARLY with BYDAY alone is
      // refused. One case in three stays a bare yearly rule.
      if (pick(0, 2)) {
        r += ";BYMONTH=" + some_months();
        int shape = pick(0, 2);
        if (shape == 1) r += ";BYMONTHDAY=" + some_month_days();
        if (shape == 2) r += ";BYDAY=" + some_days(pick(0, 1) == 1);
      }
    }
    // At most one of COUNT and UNTIL is added, because a rule with both is refused; 0 leaves the
    // series open-ended. UNTIL may fall before the start, and then both sides must report nothing.
    int end = pick(0, 2);
    if (end == 1) r += ";COUNT=" + std::to_string(pick(1, 40));
    char seed[32];
    // Days stop at 28 so that each month and day pair is a real date.
    snprintf(seed, sizeof seed, "%04d%02d%02dT%02d%02d00", pick(2019, 2024), pick(1, 12), pick(1, 28), hours[pick(0, 3)],
             pick(0, 1) * 30);
    if (end == 2) {
      char until[32];
      // The trailing Z is required: dateutil rejects an UNTIL that is not in UTC when the start
      // carries a zone.
      snprintf(until, sizeof until, "%04d%02d%02dT%02d0000Z", pick(2020, 2027), pick(1, 12), pick(1, 28), pick(0, 23));
      r += ";UNTIL=" + std::string(until);
    }
    out.push_back({r, zones[pick(0, 2)], seed, pick(0, 900)});
  }
  return out;
}

// Reads one JSON case per line and prints a single array with one entry per case in input order; a
// skip entry keeps the positions aligned. The window is 92 days measured in UTC, so a clock change
// does not stretch it. between() starts a second early and the filter then applies from <= start <
// to, the same half-open window as Expand. Times are whole Unix seconds, capped at 200 like the
// Limit set below.
const char* kOracle = R"py(
import sys, json, datetime
from zoneinfo import ZoneInfo
from dateutil import rrule
UTC = datetime.timezone.utc
out = []
for line in sys.stdin:
    c = json.loads(line)
    z = UTC if c['zone'] == 'UTC' else ZoneInfo(c['zone'])
    seed = datetime.datetime.strptime(c['seed'], '%Y%m%dT%H%M%S').replace(tzinfo=z)
    # The start: the rule's first instance from the seed (COUNT and UNTIL
    # left out for the search, as they count from the start itself).
    parts = [p for p in c['rule'].split(';') if not p.startswith(('COUNT=', 'UNTIL='))]
    first = rrule.rrulestr(';'.join(parts), dtstart=seed).after(seed, inc=True)
    if first is None:
        out.append({'skip': True}); continue
    r = rrule.rrulestr(c['rule'], dtstart=first)
    start_utc = first.astimezone(UTC)
    frm = start_utc + datetime.timedelta(days=c['offset'])
    to = frm + datetime.timedelta(days=92)
    occ = [o for o in r.between(frm - datetime.timedelta(seconds=1), to, inc=True) if frm <= o < to]
    out.append({'start': first.strftime('%Y-%m-%dT%H:%M:%S'), 'from': int(frm.timestamp()),
                'to': int(to.timestamp()), 'occ': [int(o.timestamp()) for o in occ][:200]})
print(json.dumps(out))
)py";

TEST(ExpandOracle, AgreesWithDateutilOnGeneratedRules) {
  std::vector<Generated> rules = GenerateRules(400);
  std::string input;
  for (const Generated& g : rules) {
    Json j = {{"rule", g.rule}, {"zone", g.zone}, {"seed", g.seed}, {"offset", g.window_offset_days}};
    input += DumpJSON(j) + "\n";
  }
  auto run = RunPython(kOracle, input);
  ASSERT_OK(run);
  // A Python failure, such as a missing dateutil module, fails the test here and shows the
  // script's output. WIFEXITED comes first because WEXITSTATUS means something only after a normal
  // exit.
  ASSERT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0) << run->out;
  auto answers = ParseJSON(run->out);
  ASSERT_OK(answers);
  // Answers are matched to rules by index, so the sizes must agree before the loop.
  ASSERT_EQ(answers->size(), rules.size());
  int compared = 0, occurrences = 0;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Json& a = (*answers)[i];
    if (a.contains("skip")) continue;
    const Generated& g = rules[i];
    Series s;
    s.Start.Kind = g.zone == "UTC" ? kKindUTC : kKindZoned;
    s.Start.TZID = g.zone == "UTC" ? "" : g.zone;
    // Python sends the start as wall clock without an offset, so Expand has to resolve the zone by
    // itself.
    s.Start.Local = a["start"].get<std::string>();
    s.Start.TZKnown = true;
    s.RRule = g.rule;
    s.Limit = 200;
    TimePoint from(std::chrono::seconds(a["from"].get<int64_t>())), to(std::chrono::seconds(a["to"].get<int64_t>()));
    auto got = Expand(from, to, s);
    // A refusal is a failure too: each generated rule must lie inside the supported subset.
    ASSERT_OK(got) << g.rule << " from " << s.Start.Local << " " << g.zone;
    std::vector<int64_t> ours, theirs = a["occ"].get<std::vector<int64_t>>();
    for (const Occurrence& o : *got) ours.push_back(std::chrono::floor<std::chrono::seconds>(o.Start).time_since_epoch().count());
    EXPECT_EQ(ours, theirs) << g.rule << " from " << s.Start.Local << " " << g.zone;
    ++compared;
    occurrences += static_cast<int>(theirs.size());
  }
  // The generator must exercise the comparison, not skip it.
  EXPECT_GT(compared, 300);
  // Two empty lists agree trivially, for example when COUNT ends a series before its window opens,
  // so the number of expected occurrences has its own floor.
  EXPECT_GT(occurrences, 2000);
}

}  // namespace
}  // namespace kestiva::ical
