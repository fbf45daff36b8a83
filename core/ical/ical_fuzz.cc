// libFuzzer target: the iCalendar reader, the recurrence expansion of what
// it reads, and a reply built from it must never crash, read out of bounds
// or overflow on arbitrary bytes. Build with clang -fsanitize=fuzzer,address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/text.h"
#include "core/ical/ical.h"
#include "core/ical/recur.h"
#include "core/ical/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestiva::ical;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Loaded on the first call and kept for the life of the process, so later inputs don't pay for
  // reading the zone again.
  static const auto* zone = new std::optional<kestiva::tz::Zone>(kestiva::tz::Load("America/New_York").value());
  ParseResult parsed = Parse(in, *zone);
  (void)Address(in);
  (void)ParseDuration(in);
  (void)LoadLocation(in.substr(0, 80));
  if (auto rule = ParseRule(in)) (void)rule->Label();
  // The single-value readers above run before this return, so bytes that form no calendar still
  // exercise them.
  if (!parsed.calendar) return 0;
  const kestiva::TimePoint from = *kestiva::ParseRFC3339("2024-01-01T00:00:00Z");
  const kestiva::TimePoint to = *kestiva::ParseRFC3339("2024-04-01T00:00:00Z");
  // Each event that was read is carried through expansion and a reply, so odd values accepted by
  // the parser also reach the code behind it.
  for (const Event& e : parsed.calendar->Events) {
    Series s;
    s.Start = e.Start;
    s.RRule = e.RRule;
    s.ExDates = e.ExDates;
    s.RDates = e.RDates;
    s.Zone = *zone;
    s.Limit = 50;
    (void)Expand(from, to, s);
    ReplyInput r;
    r.UID = e.UID;
    r.OrganizerEmail = e.OrganizerEmail;
    r.OrganizerName = e.OrganizerName;
    // An event may list no attendee, and indexing the empty list would be a fault of this target;
    // a fixed address stands in.
    r.AttendeeEmail = e.Attendees.empty() ? "me@example.com" : e.Attendees[0].Email;
    r.AttendeeName = e.Attendees.empty() ? "" : e.Attendees[0].Name;
    r.PartStat = "ACCEPTED";
    r.Summary = e.Summary;
    r.DTStamp = from;
    r.Recurrence.ID = e.RecurrenceID;
    r.Recurrence.Date = DateRecurrence(e.RecurrenceID);
    r.Start = e.Start.UTC;
    r.End = e.End.UTC;
    // BuildReply may decline the input. A reply it does build must read back as exactly one event,
    // and the trap turns a mismatch into a crash that libFuzzer reports.
    if (auto reply = BuildReply(r)) {
      ParseResult again = Parse(*reply);
      if (!again.calendar || again.calendar->Events.size() != 1) __builtin_trap();
    }
  }
  return 0;
}
