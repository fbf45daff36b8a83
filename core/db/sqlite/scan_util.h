// Column readers shared by the store's scans; they work on a Row (one
// materialised result) and on a Rows cursor alike.
#pragma once

#include <optional>
#include <string>

#include "core/base/clock.h"

namespace kestiva::db::scan {

template <class R>
std::optional<std::string> OptText(const R& r, int i) {
  if (r.IsNull(i)) return std::nullopt;
  return r.Text(i);
}

template <class R>
std::optional<int64_t> OptInt(const R& r, int i) {
  if (r.IsNull(i)) return std::nullopt;
  return r.Int64(i);
}

template <class R>
std::optional<TimePoint> OptTime(const R& r, int i) {
  if (r.IsNull(i)) return std::nullopt;
  return r.Time(i);
}

template <class R>
TimePoint TimeOrZero(const R& r, int i) {
  return r.Time(i).value_or(TimePoint{});
}

}  // namespace kestiva::db::scan
