/*
 * Keeps a process-wide list of callbacks, filled by OnCalendarDataChanged and run in order of
 * registration by NotifyCalendarDataChanged.
 */
#include "core/services/calendar/notify.h"

#include <mutex>
#include <vector>

namespace kestiva::services::calendar {

namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& Listeners() {
  static std::vector<std::function<void()>> list;  // guarded by Mu()
  return list;
}

}  // namespace

void OnCalendarDataChanged(std::function<void()> listener) {
  std::lock_guard lk(Mu());
  Listeners().push_back(std::move(listener));
}

void NotifyCalendarDataChanged() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lk(Mu());
    // Callbacks run on this copy without the lock, so one may register another without deadlock.
    copy = Listeners();
  }
  for (const auto& fn : copy) fn();
}

}  // namespace kestiva::services::calendar
