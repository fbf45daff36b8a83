// What the read and write tools share: their arguments, the zone and the
// renderings of days and times. For this folder's own files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/services/agentactions/tools.h"
#include "core/services/agenttools/tools.h"
#include "core/services/dates/dates.h"
#include "core/tz/tz.h"

namespace kestiva::services::agentactions::internal {

// Reads one tool's argument object; keys match without regard to case and
// unknown ones are ignored. The first value of the wrong type is kept as
// the decoder's error.
class ArgReader {
 public:
  explicit ArgReader(const Json& obj) : obj_(obj) {}
  void Text(const char* key, std::string& out);
  void Int(const char* key, int64_t& out);
  void Bool(const char* key, bool& out);
  // The raw JSON of a present, non-null value ("" otherwise).
  void Raw(const char* key, std::string& out);
  void Texts(const char* key, std::vector<std::string>& out);
  bool Has(const char* key) const;
  Error err;

 private:
  const Json& obj_;
};

// The arguments through agenttools::toolArgs: empty and null read nothing.
Error DecodeArgs(std::string_view raw, const std::function<void(ArgReader&)>& fill);
// "emailId" of the arguments, as the model wrote it.
Result<std::optional<agenttools::emailRef>> EmailRefOf(std::string_view raw);

// The message "emailId" names (or the focus message), in the mailbox.
Result<db::EmailDB> Message(const agenttools::ToolEnv& env, std::string_view raw);
Error CannotReadDay(std::string_view phrase);
// free_slots and reply_with_availability list at most this many.
inline constexpr int kMaxSlots = 5;

// The zone the environment reads days and hours in (UTC when it names
// none that loads).
tz::Zone EnvZone(const agenttools::ToolEnv& env);
dates::ZonedTime EnvNow(const agenttools::ToolEnv& env);
// The day key of `t` in `zone`.
std::string DayKey(TimePoint t, const tz::Zone& zone);
// 00:00 of a day key in `zone`.
std::optional<TimePoint> DayStart(std::string_view day, const tz::Zone& zone);
// A day key moved by whole days.
std::string AddDays(std::string_view day, int days);

std::string ShortDay(TimePoint t, const tz::Zone& z);      // Thu, Dec 17
std::string Clock12(TimePoint t, const tz::Zone& z);       // 4:05 PM
std::string ShortDayTime(TimePoint t, const tz::Zone& z);  // Thu, Dec 17 4:05 PM
std::string LongDay(TimePoint t, const tz::Zone& z);       // Thu, Dec 17 2026
std::string LongDayTime(TimePoint t, const tz::Zone& z);   // Thu, Dec 17 2026 4:05 PM CET

// “title”
std::string quoteTitle(std::string_view title);

std::optional<std::string> DayPhrase(const agenttools::ToolEnv& env, std::string_view phrase);

calendar::CalendarZones ZonesOf(const ActionToolDeps& deps);

}  // namespace kestiva::services::agentactions::internal
