// The action box's shared records and limits: the ask record every
// consumer receives (the page, the phone snapshot, the ranking producers),
// the fixed table of ask groups with their order and caps, and the
// per-listing budget of date scans and accepted asks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/producers/asks.h"

namespace kestiva::services::actionbox {

// The ranking producers read the same record, so there is one definition.
using ActionAsk = agent::ActionAsk;

// The eleven groups in display order. "reply" and "waiting" keep the best
// asks in a shortlist; every other group keeps its first arrivals up to
// its cap.
const std::vector<std::string>& askGroupOrder();
bool isShortlistedGroup(std::string_view group);
// "codes" 3, "reminder" 8, "conflict" 5, "rsvp" 10, any other 12.
int actionCapFor(std::string_view group);

inline constexpr int kDateScansPerListing = 150;
inline constexpr size_t kMaxAsks = 60;

// One per listing, used on that listing's thread only. A rule handed no
// budget behaves as if every group wants asks and every scan is allowed.
class actionBudget {
 public:
  bool wants(std::string_view group) const;
  void took(std::string_view group);
  // Uses one date scan; false when none remain.
  bool spend();
  int scansLeft() const { return scans_; }

 private:
  int scans_ = kDateScansPerListing;
  std::map<std::string, int, std::less<>> taken_;
};

inline actionBudget newActionBudget() { return actionBudget(); }

}  // namespace kestiva::services::actionbox
