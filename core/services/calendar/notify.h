// The process-wide notice that stored calendar data changed. Every writer
// of calendar rows calls NotifyCalendarDataChanged after its write; the
// desktop's reminder loop listens and re-plans. On the hub nothing listens.
#pragma once

#include <functional>

namespace kestiva::services::calendar {

// Listeners are never removed; each runs on the notifier's thread.
void OnCalendarDataChanged(std::function<void()> listener);
void NotifyCalendarDataChanged();

}  // namespace kestiva::services::calendar
