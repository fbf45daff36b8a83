// The iTIP reply (RFC 5546, METHOD REPLY) that answers an invitation: one
// VEVENT repeating the invitation's identity (UID, the occurrence,
// SEQUENCE) with one ATTENDEE line carrying the user's answer. Lines are
// folded at 75 octets without splitting a character, end in CR LF, and no
// value from the invitation can add a line or a parameter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/clock.h"
#include "core/base/error.h"

namespace kestiva::ical {

inline constexpr const char* kReplyProdID = "-//Kestiva//Kestiva Calendar//EN";

// "ical: cannot build REPLY": every BuildReply error but the organiser's.
extern const Error kErrCannotBuildReply;
// "ical: invitation has no organiser address".
extern const Error kErrNoOrganizer;

struct RecurrenceRef {
  std::string ID;    // YYYYMMDD, YYYYMMDDTHHMMSSZ or YYYYMMDDTHHMMSS; empty for no occurrence
  std::string TZID;  // the zone of a local stamp
  bool Date = false;

  bool IsZero() const;
};

struct ReplyInput {
  std::string UID;
  RecurrenceRef Recurrence;
  int64_t Sequence = 0;
  TimePoint DTStamp{};  // the zero instant is refused
  std::string OrganizerEmail;
  std::string OrganizerName;
  std::string AttendeeEmail;
  std::string AttendeeName;
  std::string PartStat;  // any form NormalisePartStat accepts
  std::string Summary;
  TimePoint Start{};  // timed events; zero when unknown
  TimePoint End{};
  bool AllDay = false;
  std::string StartDate;  // all-day: YYYYMMDD
  std::string EndDate;    // all-day: the day after the last, YYYYMMDD
};

Result<std::string> BuildReply(const ReplyInput& in);

// ("ACCEPTED" | "DECLINED" | "TENTATIVE", true), or ("", false).
std::pair<std::string, bool> NormalisePartStat(std::string_view answer);
std::string ReplyVerb(std::string_view partstat);
std::string ReplySummary(std::string_view partstat, std::string_view summary);
bool DateRecurrence(std::string_view id);
bool FloatingRecurrence(std::string_view id);

// Exposed for tests of the line rules.
std::string foldLine(std::string_view line);
std::string paramValue(std::string_view text);
std::string escapeText(std::string_view text);

}  // namespace kestiva::ical
