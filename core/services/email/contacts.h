// Recipient autocomplete: an in-memory index per account group of everyone
// the group's mail shows the user talking to (senders, To and Cc), ranked by
// how much the user writes to them, hears from them or sees them copied.
//
// The index is built from every live message of the group in one pass and
// kept for the process; a keystroke is a linear walk of the ranked entries
// that stops early. An index older than five minutes is still served while
// one background rebuild replaces it; a failed rebuild keeps the old one.
// The user's own addresses and aliases never enter it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/senders/profiles.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::email {

struct contactEntry {
  std::string email;  // trimmed, lower-cased; the key
  std::string name;   // as first seen, cleaned; may be empty
  std::string lname;  // name lower-cased
  int64_t sentTo = 0;
  int64_t received = 0;
  int64_t seen = 0;
  std::string last;  // greatest message timestamp seen with it (text order)
};

struct contactIndex {
  std::vector<contactEntry> entries;  // by rank
  TimePoint built{};
};

// Process-wide: indexes are replaced, never removed.
class contactIndexCache {
 public:
  static constexpr Duration kMaxAge = std::chrono::seconds(300);

  // The group's ranked entries: built at once the first time (its error is
  // returned), then served as they are while a stale index is rebuilt in the
  // background, one rebuild per group at a time.
  Result<std::shared_ptr<const std::vector<contactEntry>>> contactsFor(const std::shared_ptr<db::Database>& db,
                                                                       int64_t group_id, Clock& clock);
  // For tests: whether a rebuild of the group runs, and background rebuilds
  // started so far.
  bool Building(int64_t group_id);
  int64_t Rebuilds();
  // For tests: blocks until no rebuild runs.
  void WaitIdle();

 private:
  struct stored {
    std::shared_ptr<const std::vector<contactEntry>> entries;
    TimePoint built{};
  };
  struct Shared {
    std::mutex mu;  // guards byGroup, building, rebuilds
    std::condition_variable idle;
    std::map<int64_t, stored> byGroup;
    std::set<int64_t> building;
    int64_t rebuilds = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

Result<contactIndex> buildContactIndex(db::Database& db, int64_t group_id, TimePoint now);
int64_t contactWeight(const contactEntry& e);
bool contactLess(const contactEntry& a, const contactEntry& b);
// (name, address) pairs of a stored address list (a JSON array of strings).
std::vector<std::pair<std::string, std::string>> parseStoredAddrs(std::string_view text);
std::string cleanContactName(std::string_view name, std::string_view address);
std::vector<db::ContactSuggestion> matchContacts(const std::vector<contactEntry>& entries, std::string_view text,
                                                 size_t limit);
// Role and robot mailboxes ("noreply", "billing.team", "alerts+eu").
bool isMachineAddress(std::string_view address);

}  // namespace kestiva::services::email
