// The calendar store behind the message view's invitation card: the rows a
// message (or its thread) produced, the user's stored answers, and the
// agenda's answerability and clash tests. A message that looks like
// calendar mail and was never read for its calendar parts is read on the
// spot.
#pragma once

#include <memory>

#include "core/db/sqlite/database.h"
#include "core/services/calendar/agenda.h"
#include "core/services/calendar/ingest.h"
#include "core/services/email/invitation.h"

namespace kestiva::services::calendar {

class StoreCalendarSource final : public email::CalendarSource {
 public:
  StoreCalendarSource(std::shared_ptr<db::Database> db, std::shared_ptr<CalendarIngest> ingest,
                      std::function<CalendarZones()> zones = nullptr);

  Result<std::vector<email::CalendarEvent>> ListCalendarEventsBySourceEmails(
      const std::vector<std::string>& ids) override;
  std::string OrganizerAddress(const std::string& stored) override;
  std::string RuleLabel(const std::string& rrule) override;
  std::pair<bool, std::string> Answerable(const std::string& self_address, const email::CalendarEvent& event) override;
  Result<std::map<std::string, email::CalendarConflict>> ConflictsFor(
      const std::vector<int64_t>& account_ids, const std::vector<email::CalendarEvent>& candidates,
      TimePoint now) override;
  bool EnsureCalendarForEmail(const std::string& email_id) override;

 private:
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<CalendarIngest> ingest_;
  std::function<CalendarZones()> zones_;
};

}  // namespace kestiva::services::calendar
