// FindDates: masking, the twelve recognisers in their fixed order, overlap
// settling by rule priority, date-and-time joining, deadline marks,
// scoring and filtering.
#include <algorithm>
#include <cmath>
#include <functional>

#include "core/base/text.h"
#include "core/services/dates/internal.h"
#include "core/services/patterns/patterns.h"

namespace kestiva::services::dates {

namespace {

using Recogniser = std::function<std::optional<dateCand>(const DateMatch&, const DateFindOptions&)>;

// The recognisers in collection order, beside the index of their pattern
// in the date-candidate table.
const std::vector<Recogniser>& Recognisers() {
  // Built once on first use and never deleted, so no destructor runs at exit. The order is a
  // contract: entry i is run on pattern i of dateCandidates, so an entry added or moved here needs
  // the same change there. The two lambdas give candWeekday its full-name and abbreviated forms.
  static const auto* list = new std::vector<Recogniser>{
      candISO,
      candDayMonth,
      candMonthDay,
      candNumeric,
      candShortNumeric,
      candRelative,
      [](const DateMatch& m, const DateFindOptions& o) { return candWeekday(m, o, false); },
      [](const DateMatch& m, const DateFindOptions& o) { return candWeekday(m, o, true); },
      candDayOfMonth,
      candInN,
      candClock,
      candClockDaypart,
  };
  return *list;
}

bool FullMatch(const re2::RE2& re, std::string_view s) {
  return re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

// The calendar day of `day_of` at the clock of the time-only reading t.
ZonedTime DayAt(const ZonedTime& day_of, const dateCand& t) {
  // A clock of -1 means the reading gave no explicit clock, so the time is taken from its When in
  // that moment's own zone.
  int clock = t.clock;
  if (clock < 0) {
    tz::LocalSeconds local = t.hit.When.Zone.ToLocal(t.hit.When.At);
    // The remainder is negative for local times before 1970: -3600 becomes 82800 seconds, or
    // minute 1380, which is 23:00.
    long long secs = local.time_since_epoch().count() % 86400;
    clock = static_cast<int>((secs < 0 ? secs + 86400 : secs) / 60);
  }
  return atDateClock(startOfDateDay(day_of), clock / 60, clock % 60);
}

}  // namespace

// Each pattern scans the whole text on its own, so candidates of different recognisers may
// overlap, and they come out grouped by recogniser rather than by position. FindDates has to
// settle and sort them before joining.
std::vector<dateCand> collectDateCandidates(std::string_view text, const DateFindOptions& o) {
  std::vector<dateCand> out;
  const auto& patterns = patterns::T().dateCandidates;
  const auto& recognisers = Recognisers();
  re2::StringPiece input(text.data(), text.size());
  for (size_t step = 0; step < recognisers.size(); ++step) {
    const re2::RE2& re = *patterns[step];
    DateMatch m;
    m.text = text;
    m.groups.resize(re.NumberOfCapturingGroups() + 1);
    size_t pos = 0;
    while (pos <= text.size() &&
           re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, m.groups.data(), static_cast<int>(m.groups.size()))) {
      if (auto c = recognisers[step](m, o)) out.push_back(std::move(*c));
      size_t end = static_cast<size_t>(m.End());
      // An empty match moves on by one byte, otherwise the same place would match for ever. A
      // match its recogniser turned down is stepped over as well.
      pos = end > static_cast<size_t>(m.Start()) ? end : end + 1;
    }
  }
  return out;
}

// Expects candidates sorted by start and free of overlaps, since only direct neighbours are
// compared. A joined pair is consumed together and isn't joined again with a third.
std::vector<dateCand> mergeDateAndTime(std::string_view text, std::vector<dateCand> cands) {
  if (cands.size() < 2) return cands;
  const auto& t = patterns::T();
  std::vector<dateCand> out;
  out.reserve(cands.size());
  size_t i = 0;
  while (i < cands.size()) {
    dateCand c = std::move(cands[i]);
    if (i + 1 >= cands.size()) {
      out.push_back(std::move(c));
      break;
    }
    dateCand& n = cands[i + 1];
    std::string_view gap = n.start >= c.end ? text.substr(c.end, n.start - c.end) : std::string_view();
    bool used = false;
    // A date that already has a time of its own, such as an ISO reading with hours, keeps it. The
    // start check matters because an out-of-order neighbour leaves an empty gap, which must not
    // count as a joining gap.
    if (!c.timeOnly && n.timeOnly && c.hit.Precision != kPrecisionTime && n.start >= c.end &&
        FullMatch(*t.mergeDateThenTime, gap)) {
      c.hit.When = DayAt(c.hit.When, n);
      c.hit.Precision = n.hit.Precision;
      c.end = n.end;
      used = true;
    } else if (c.timeOnly && !n.timeOnly && n.start >= c.end && FullMatch(*t.mergeTimeThenDate, gap)) {
      // With the time first, the date's hit supplies the confidence and any marker, while the span
      // still begins at the time. Clearing timeOnly marks the result as a full date.
      DateHit hit = n.hit;
      hit.When = DayAt(n.hit.When, c);
      hit.Precision = c.hit.Precision;
      c.hit = std::move(hit);
      c.rule = n.rule;
      c.timeOnly = false;
      c.end = n.end;
      used = true;
    }
    out.push_back(std::move(c));
    i += used ? 2 : 1;
  }
  return out;
}

std::vector<DateHit> FindDates(std::string_view text, DateFindOptions opts) {
  DateFindOptions o = WithDefaults(std::move(opts));
  std::vector<DateHit> hits;
  if (o.Now.IsZero() || TrimSpace(text).empty()) return hits;

  size_t cut = text.size();
  // If the byte at the cut continues a UTF-8 character, the cut moves back to that character's
  // first byte, so no half character is read.
  if (cut > static_cast<size_t>(o.MaxBytes)) {
    cut = static_cast<size_t>(o.MaxBytes);
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string_view given = text.substr(0, cut);
  // Matching runs on this copy, which has the same length as the given text, so its offsets also
  // cut hit.Text from the unmasked original.
  std::string read = o.SkipMasking ? patterns::RepairSameLength(given) : MaskForDates(given);

  std::vector<dateCand> cands = collectDateCandidates(read, o);
  if (cands.empty()) return hits;
  std::vector<size_t> order(cands.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const dateCand& x = cands[a];
    const dateCand& y = cands[b];
    // The lower number wins, then the longer span, then the earlier one. So "5 in the morning"
    // read as a clock (-1) beats "in the morning" read as a phrase (0).
    if (x.priority != y.priority) return x.priority < y.priority;
    int lx = x.end - x.start, ly = y.end - y.start;
    if (lx != ly) return lx > ly;
    return x.start < y.start;
  });
  std::vector<dateCand> kept;
  for (size_t idx : order) {
    const dateCand& c = cands[idx];
    // Ends are exclusive, so spans that merely touch are both kept.
    bool overlaps = std::any_of(kept.begin(), kept.end(),
                                [&](const dateCand& k) { return c.start < k.end && k.start < c.end; });
    if (!overlaps) kept.push_back(c);
  }
  // Back to text order, which the joining step and the MaxHits cut-off both rely on.
  std::stable_sort(kept.begin(), kept.end(), [](const dateCand& a, const dateCand& b) { return a.start < b.start; });
  kept = mergeDateAndTime(read, std::move(kept));

  for (dateCand& c : kept) {
    DateHit hit = std::move(c.hit);
    hit.Text = std::string(given.substr(c.start, c.end - c.start));
    hit.Start = c.start;
    hit.End = c.end;
    hit.Rule = c.rule;
    // A marker set by the recogniser stands; otherwise the text just before the span is searched.
    if (hit.Marker.empty()) hit.Marker = deadlineMarkerBefore(read, static_cast<size_t>(c.start));
    if (!hit.Marker.empty()) {
      hit.Kind = kKindDeadline;
      hit.Confidence += 0.05;
    } else {
      hit.Kind = kKindMention;
    }
    if (hit.Ambiguous) hit.Confidence -= 0.1;
    hit.Confidence = std::clamp(hit.Confidence, 0.05, 0.99);
    // Rounds to two decimals before the threshold test. An ambiguous 0.7 with a marker gives 0.7 +
    // 0.05 - 0.1 = 0.65.
    hit.Confidence = std::floor(hit.Confidence * 100 + 0.5) / 100;
    if (o.DeadlinesOnly && hit.Kind != kKindDeadline) continue;
    if (hit.Confidence < o.MinConfidence) continue;
    hits.push_back(std::move(hit));
    // Filtered hits were skipped above and don't count towards the cap, so the earliest passing
    // hits are the ones returned.
    if (static_cast<int>(hits.size()) >= o.MaxHits) break;
  }
  return hits;
}

}  // namespace kestiva::services::dates
