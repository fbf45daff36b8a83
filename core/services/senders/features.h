// Per-counterpart reply features of an account group, computed from the
// last 180 days of mail: how often the user takes part in the
// counterpart's conversations, how often the counterpart answers mail the
// user started, how fast each side answers, who starts conversations,
// whether the user is a direct recipient, how much of the counterpart's
// mail is left unread, and how many messages the user writes per shared
// conversation. The action box judges with them which mail needs the user;
// the tidy-up suggestions propose VIP, feed or unsubscribe from them.
//
// Features go stale six hours after they were computed and are refreshed
// lazily: in the background for the action box (up to 600 counterparts),
// or on the caller's thread for up to 16 (20 s at most). At most one
// refresh per database and group runs at a time; a request that finds one
// running is dropped, not queued. The work is bounded by chunks of 60
// addresses, row limits per chunk and a 250 ms pause between chunks' writes.
//
// The action box's service holds one of these and answers with its
// methods (kickSenderFeatureRefresh, EnsureSenderFeatures).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/senders/features.h"
#include "core/db/sqlite/database.h"
#include "core/services/senders/preferences.h"

namespace kestiva::services::senders {

using StoredFeatures = std::map<std::string, db::SenderFeatures>;

class SenderFeatureService {
 public:
  std::shared_ptr<db::Database> DB;
  // Starts the background refresh. Default: the process's detached tasks.
  BackgroundRunner RunDetached;
  Clock* clock = nullptr;  // null: the real clock
  Duration ChunkPause = std::chrono::milliseconds(250);

  // The action box, after it classified its asks: refreshes the stale
  // features of up to 600 counterparts in the background.
  void kickSenderFeatureRefresh(int64_t group_id, const std::vector<std::string>& counterparts,
                                const StoredFeatures& stored, TimePoint now);
  // Makes the first 16 addresses' features fresh before returning.
  Error EnsureSenderFeatures(int64_t group_id, const std::vector<std::string>& addresses);
  // Refreshes up to 16 stale addresses on this thread; false when none was
  // stale or a refresh of the group is already running (then without
  // waiting). Callers read the features again after true.
  bool refreshStaleSenderFeatures(int64_t group_id, const std::vector<std::string>& addresses,
                                  const StoredFeatures& stored);
  void refreshSenderFeatures(const Context& ctx, int64_t group_id, const std::vector<std::string>& addresses);

 private:
  TimePoint now() const;
};

// The addresses to refresh, oldest first (never computed before all
// others, equal ages by address), at most `limit`.
std::vector<std::string> staleSenderFeatures(const std::vector<std::string>& addresses, const StoredFeatures& stored,
                                             TimePoint now, size_t limit);
// The counterparts of a message list in order of first appearance: the
// sender, or for the user's own mail the To recipients who are not the
// user.
std::vector<std::string> distinctCounterparts(const std::vector<db::EmailDB>& rows, const std::set<std::string>& own);
// One row per counterpart that is not the user's own address (zero counts
// included), sorted by address.
std::vector<db::SenderFeatures> foldSenderFeatures(int64_t group_id, const std::vector<std::string>& addresses,
                                                   const std::vector<db::SenderFeatureMessage>& messages,
                                                   const std::set<std::string>& own,
                                                   const std::vector<db::SenderFeatureThreadPart>& threads,
                                                   TimePoint now);
// 0 for none; else the element at n / 2 of the sorted values, at least 1,
// truncated.
int64_t medianMinutes(const std::vector<double>& minutes);

struct Addressed {
  bool inTo = false;
  bool inCc = false;
  bool decodable = false;
};
Addressed addressedToUserRaw(const std::string& to_json, const std::string& cc_json, const std::set<std::string>& own);

}  // namespace kestiva::services::senders
