// Calendar day labels; see day_labels.h.
#include "core/db/calendar/day_labels.h"

#include "core/db/calendar/calendar.h"

namespace kestiva::db {

Result<bool> SetCalendarDayLabel(Database& db, const std::string& day, const std::string& label) {
  if (day.empty()) return false;
  // The answer tells whether a label was there to remove, so clearing an unlabelled day gives
  // false.
  if (label.empty()) {
    auto r = db.Exec("DELETE FROM calendar_day_labels WHERE day = ?", {day});
    if (!r) return Fail(Wrap("delete calendar day label", r.error()));
    return r->rows_affected > 0;
  }
  // The WHERE on the update skips a day that already has this label: no row is affected,
  // updated_at stays as it was and the caller gets false.
  auto r = db.Exec(
      "INSERT INTO calendar_day_labels (day, label, updated_at) VALUES (?, ?, ?) ON CONFLICT (day) DO UPDATE SET "
      "label = excluded.label, updated_at = excluded.updated_at WHERE calendar_day_labels.label <> excluded.label",
      {day, label, FormatCalendarTime(db.clock().Now())});
  if (!r) return Fail(Wrap("set calendar day label", r.error()));
  return r->rows_affected > 0;
}

Result<std::vector<CalendarDayLabel>> ListCalendarDayLabels(Database& db, const std::string& first,
                                                            const std::string& last) {
  // A condition that is always true lets each bound be appended with AND. The arguments are pushed
  // in the order of their placeholders, and comparing as text follows the calendar because days
  // are written YYYY-MM-DD.
  std::string where = "1";
  Args args;
  if (!first.empty()) {
    where += " AND day >= ?";
    args.push_back(first);
  }
  if (!last.empty()) {
    where += " AND day <= ?";
    args.push_back(last);
  }
  auto rows = db.Query("SELECT day, label FROM calendar_day_labels WHERE " + where + " ORDER BY day", args);
  if (!rows) return Fail(Wrap("list calendar day labels", rows.error()));
  std::vector<CalendarDayLabel> out;
  while (rows->Next()) out.push_back({rows->Text(0), rows->Text(1)});
  // Next() also stops on a failure, so this check keeps a partial list from passing as the whole
  // one.
  if (Error e = rows->Err()) return Fail(e);
  return out;
}

}  // namespace kestiva::db
