// Tab records on the hub: definitions, and per group the rules,
// arrangement and arrive-as-read flags. The hub files incoming mail
// itself, so a group whose rule set changed has its recent mail re-filed
// and its tags recomputed; a hash of the rule set, marked after each
// re-filing, keeps an unchanged group from being re-filed at every start.
#include <string>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/user_settings.h"
#include "core/metasync/metasync.h"
#include "core/services/tabs/manage/ruleset.h"
#include "core/services/tabs/manage/synced.h"
#include "core/services/tagpass/tagpass.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

// Settings scope in the user's own database. Each entry maps a group's mark key to the rule set
// hash last re-filed in full, so group 7 is stored under "group:7".
constexpr char kRuleSetMarkScope[] = "hub.ruleset_applied";
// Definitions come first so that a tab exists before an arrangement or rule names it. The replay
// walks this array kind by kind, whatever order the store holds the records in.
const char* const kTabReplayOrder[] = {"split_inbox_def", "split_inbox_rule", "split_inbox_arrangement",
                                 "split_inbox_arrive_read"};

std::string groupMark(int64_t group_id) { return "group:" + std::to_string(group_id); }

}  // namespace

// Applies one record and adds to `touched` the local groups it was written to. The caller re-files
// those afterwards, so many records for one group cost one pass. `groups` is a prebuilt uuid
// lookup for bulk replay; with null, the lookup is made for this record alone.
void userReplay::applySplitInboxRecord(std::string_view key, std::set<int64_t>& touched, const metasync::SyncRecord& r,
                                       groupMap* groups) {
  std::string plain;
  // A record without a payload, such as a tombstone, goes on with empty text, and r.Deleted tells
  // the apply call which case it is.
  if (!r.Payload.empty()) {
    auto p = metasync::OpenPayload(key, r);
    if (!p) {
      Logf("cloudsync: %s %s: payload will not decrypt, skipped: %s", r.Namespace.c_str(), r.LogicalKey.c_str(),
           p.error().Message().c_str());
      return;
    }
    plain = std::move(*p);
  }
  if (r.Namespace == services::tabs::kDefRecord) {
    // A definition touches no group by itself.
    if (Error err = services::tabs::ApplySyncedSplitInboxDef(us_.db.get(), r.LogicalKey, plain, r.Deleted)) {
      Logf("cloudsync: apply split_inbox_def %s: %s", r.LogicalKey.c_str(), err.Message().c_str());
    }
    return;
  }
  // "G-1|custom.news" gives the group uuid "G-1" and the tab "custom.news".
  auto [uuid, tab, found] = splitConfigKey(r.LogicalKey);
  if (!found || tab.empty()) return;
  // A uuid with no local group yields an empty list, so the record writes nothing and touches
  // nothing.
  const std::vector<int64_t> local = [&] {
    if (!groups) return localGroupIDsForUUID(key, uuid);
    auto it = groups->find(std::string(TrimSpace(uuid)));
    return it == groups->end() ? std::vector<int64_t>{} : it->second;
  }();
  for (int64_t g : local) {
    Error err;
    if (r.Namespace == services::tabs::kRuleRecord) {
      err = services::tabs::ApplySyncedSplitInboxRule(us_.db.get(), g, tab, plain, r.Deleted);
    } else if (r.Namespace == services::tabs::kArrangementRecord) {
      err = services::tabs::ApplySyncedSplitInboxArrangement(us_.db.get(), g, tab, plain, r.Deleted);
    } else if (r.Namespace == services::tabs::kArriveReadRecord) {
      err = services::tabs::ApplySyncedSplitInboxArriveRead(us_.db.get(), g, tab, plain, r.Deleted);
    } else {
      return;
    }
    if (err) {
      Logf("cloudsync: apply %s %s: %s", r.Namespace.c_str(), r.LogicalKey.c_str(), err.Message().c_str());
      // One group's failure does not stop the others, and this record does not mark the failed
      // group as touched.
      continue;
    }
    touched.insert(g);
  }
}

// Returns whether the group needs re-filing, and the hash to mark once that succeeds.
std::pair<bool, std::string> userReplay::ruleSetGate(int64_t group_id) {
  auto hash = services::tabs::SplitInboxRuleSetHash(us_.db.get(), group_id);
  // With no usable hash the group is re-filed anyway. The empty hash makes markRuleSetApplied
  // write nothing, so the next check runs again too.
  if (!hash || hash->empty()) return {true, ""};
  auto mark = db::GetUserSetting(*us_.db, kRuleSetMarkScope, groupMark(group_id));
  if (mark && mark->found && mark->value == *hash) return {false, *hash};
  return {true, *hash};
}

// A failed write is only logged; the cost is one more re-filing at the next check.
void userReplay::markRuleSetApplied(int64_t group_id, const std::string& hash) {
  if (hash.empty()) return;
  if (Error err = db::SetUserSetting(*us_.db, kRuleSetMarkScope, groupMark(group_id), hash)) {
    Logf("cloudsync: user=%s mark rule set of group %lld: %s", us_.userID.c_str(), ll(group_id), err.Message().c_str());
  }
}

// The engine's hook takes precedence; the direct request is the fallback when no engine or hook is
// set.
void userReplay::requestRetag(int64_t group_id) {
  if (us_.engine && us_.engine->RequestRetag) return us_.engine->RequestRetag(us_.userID, group_id);
  if (auto n = services::tagpass::RequestRetag(us_.db.get(), group_id); !n) {
    Logf("cloudsync: user=%s re-tag group %lld: %s", us_.userID.c_str(), ll(group_id), n.error().Message().c_str());
  }
}

touchStats userReplay::recategorizeTouchedGroups(const std::set<int64_t>& touched) {
  touchStats st;
  for (int64_t g : touched) {
    auto [run, hash] = ruleSetGate(g);
    if (!run) {
      ++st.skipped;
      ++st.retagSkipped;
      continue;
    }
    // Requested before the re-filing, so retagRan also counts groups whose re-filing then fails.
    requestRetag(g);
    ++st.retagRan;
    auto moved = services::tabs::RecategorizeRecentGroupEmails(us_.db.get(), g);
    if (!moved) {
      // Left unmarked: the next touch re-files the group again.
      Logf("cloudsync: split-inbox touch-up for group %lld: %s", ll(g), moved.error().Message().c_str());
      continue;
    }
    ++st.recategorized;
    st.moved += *moved;
    if (*moved > 0) {
      Logf("cloudsync: split-inbox config change moved %lld recent message(s) in group %lld", ll(*moved), ll(g));
    }
    // This hash was read before the re-filing. If the rules changed meanwhile, the mark no longer
    // matches and the next check re-files the group.
    markRuleSetApplied(g, hash);
  }
  return st;
}

touchStats userReplay::replaySplitInboxRecords(const std::string& address) {
  std::set<int64_t> touched;
  // Without an engine or store no records are replayed, but the account's own group is still
  // checked below.
  HubStore* store = us_.engine ? us_.engine->store() : nullptr;
  if (store) {
    us_.withDEK([&](std::string_view key) {
      // Built once and shared by all four kinds, instead of a lookup per record.
      groupMap groups = cloudGroupMap(key);
      for (const char* kind : kTabReplayOrder) {
        auto records = store->RecordsInNamespace(us_.userID, kind);
        if (!records) {
          Logf("cloudsync: %s replay for %s: read records: %s", kind, address.c_str(),
               records.error().Message().c_str());
          // A kind that cannot be read is left out of this replay; the remaining kinds still
          // apply.
          continue;
        }
        for (const auto& r : *records) applySplitInboxRecord(key, touched, r, &groups);
      }
    });
  }
  // Every start checks the account's own group against its mark.
  if (int64_t g = accountGroupID(address); g > 0) touched.insert(g);
  // Runs after every kind is applied, so mail is filed under the final rule set and not once per
  // record.
  return recategorizeTouchedGroups(touched);
}

}  // namespace kestiva::server::cloudsync
