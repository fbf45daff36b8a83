// What the desktop may upload: the hub reads at most 2 MiB of a snapshot,
// so a build is measured first and, past the bound, the pages of the last
// custom tabs are dropped (their totals stay) until it fits.
#pragma once

#include <cstddef>
#include <string>

#include "core/wire/lumbet.h"

namespace kestiva::services::lumbet {

inline constexpr size_t kMaxUpload = 2 * 1024 * 1024;

struct FittedSnapshot {
  std::string json;
  int dropped_pages = 0;  // custom tab pages emptied to fit
  bool fits = false;      // false: too large even without custom tab pages
};
// Emptied from the last group's last custom tab backwards; the built-in
// tabs keep their pages.
FittedSnapshot FitSnapshot(wire::LumbetSnapshot snap, size_t limit = kMaxUpload);

}  // namespace kestiva::services::lumbet
