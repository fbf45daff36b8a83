// The group rule-set hash and the re-filing of a group's recent mail.
#include "core/services/tabs/manage/ruleset.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/tabs/tabs.h"
#include "core/keys/bytes.h"

namespace kestiva::services::tabs {

namespace {
constexpr auto kRecentWindow = std::chrono::hours(24 * 30);
}  // namespace

Result<std::string> SplitInboxRuleSetHash(db::Database* db, int64_t group_id) {
  if (!db || group_id <= 0) return std::string();
  auto rules = db::ListSplitInboxRules(*db, group_id);
  if (!rules) return Fail(Wrap("rule set hash: rules", rules.error()));
  auto active = db::ListActiveSplitInboxesForGroup(*db, group_id);
  if (!active) return Fail(Wrap("rule set hash: active inboxes", active.error()));
  OrderedJson doc = OrderedJson::object();
  doc["v"] = 2;
  // The map is ordered by tab id in byte order already.
  OrderedJson r = OrderedJson::array();
  for (const auto& [tab, query] : *rules) r.push_back(OrderedJson::array({tab, query}));
  doc["rules"] = std::move(r);
  OrderedJson a = OrderedJson::array();
  for (const auto& t : *active) {
    OrderedJson o = OrderedJson::object();
    o["id"] = t.ID;
    o["a"] = t.IsActive;
    o["d"] = t.IsDefault;
    if (t.Query) {
      o["q"] = *t.Query;
    } else {
      o["q"] = nullptr;
    }
    o["o"] = t.ShowInOther;
    a.push_back(std::move(o));
  }
  doc["active"] = std::move(a);
  return keys::Hex(keys::SHA256({DumpJSON(doc)}));
}

int64_t settleRecentRefs(db::Database& db, const std::vector<db::RecentEmailRef>& refs,
                         const tabSettler::ContextProvider& resolver) {
  tabSettler settler(db, resolver);
  std::map<int64_t, std::vector<std::string>> threads;
  std::map<int64_t, std::set<std::string>> seen;
  for (const auto& ref : refs) {
    auto [known, changed] = settler.addID(ref.ID);
    if (!known || !changed) continue;
    auto e = db::GetEmail(db, ref.ID);
    if (!e || !e->ThreadID || e->ThreadID->empty()) continue;
    if (seen[ref.AccountID].insert(*e->ThreadID).second) threads[ref.AccountID].push_back(*e->ThreadID);
  }
  for (const auto& [account, list] : threads) {
    if (Error err = settler.addThreads(account, list)) {
      std::printf("warn: split_inbox apply: %s\n", err.Message().c_str());
      continue;
    }
    settler.unify(account, list);
  }
  return settler.write("split_inbox apply");
}

Result<int64_t> RecategorizeRecentGroupEmails(db::Database* db, int64_t group_id) {
  if (!db || group_id == 0) return int64_t{0};
  // Stored timestamps are UTC text: the window start must be too, or the
  // text comparison is off by the zone's offset.
  const std::string since = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db->clock().Now() - kRecentWindow));
  auto refs = db::ListRecentEmailRefsForGroup(*db, group_id, since);
  if (!refs) return Fail(Wrap("split_inbox apply: list recent group emails", refs.error()));
  if (refs->empty()) return int64_t{0};
  std::map<int64_t, std::unique_ptr<catContext>> contexts;
  std::set<int64_t> unreadable;
  auto resolver = [&](int64_t account_id) -> const catContext* {
    if (auto it = contexts.find(account_id); it != contexts.end()) return it->second.get();
    if (unreadable.count(account_id)) return nullptr;
    auto account = db::GetAccount(*db, account_id);
    if (!account) {
      unreadable.insert(account_id);
      return nullptr;
    }
    auto ctx = std::make_unique<catContext>(loadCatContext(*db, *account));
    const catContext* p = ctx.get();
    contexts[account_id] = std::move(ctx);
    return p;
  };
  return settleRecentRefs(*db, *refs, resolver);
}

}  // namespace kestiva::services::tabs
