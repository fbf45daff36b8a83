/*
 * Turns one account's provider search into rows of the store in two steps. SearchServerAccountFull
 * gives the ids of the hits, and HubSearchRows looks those ids up and joins the rows. Neither step
 * returns an error: the first hands error texts on in its result, the second logs a failed lookup
 * and goes on.
 */
#include "core/services/search/hub.h"

#include <algorithm>
#include <set>

#include "core/base/log.h"

namespace kestiva::services::search {

HubSearchHits SearchServerAccountFull(const Context& ctx, SearchService& svc, const db::Account& account,
                                      const searchlang::QueryPtr& q, const std::string& raw, int limit) {
  accountSearchResult r = svc.searchAccount(ctx, account, q, raw, limit);
  HubSearchHits out;
  out.byFolder = std::move(r.byFolder);
  out.anyFolder = std::move(r.anyFolder);
  out.hydrated = r.hydrated;
  out.matched = r.matched;
  out.errors = std::move(r.errs);
  // Read after the search has returned, so a context that ended meanwhile marks the hits partial.
  out.partial = ctx.Done() || r.hitBufferCap || r.partial;
  return out;
}

std::vector<db::CloudMailRow> HubSearchRows(db::Database& d, int64_t account_id, int limit, const HubSearchHits& hits) {
  std::set<std::string> seen;
  std::vector<db::CloudMailRow> out;
  auto add = [&](std::vector<db::CloudMailRow> rows) {
    for (auto& r : rows) {
      // The key is sequence and Message-ID, as in "42|a@x", so a row found by two lookups is kept
      // once.
      if (seen.insert(std::to_string(r.Seq) + "|" + r.MessageID).second) out.push_back(std::move(r));
    }
  };
  if (!hits.anyFolder.empty()) {
    auto rows = db::ListCloudRowsByProviderIDs(d, account_id, 0, hits.anyFolder, limit);
    if (rows) {
      add(std::move(*rows));
    } else {
      Logf("hub search rows account=%lld (any folder): %s", static_cast<long long>(account_id),
           rows.error().Message().c_str());
    }
  }
  for (const auto& [folder, ids] : hits.byFolder) {
    // Every lookup gets the whole limit, so the joined rows can exceed it until the cut at the
    // end.
    auto rows = db::ListCloudRowsByProviderIDs(d, account_id, folder, ids, limit);
    if (!rows) {
      Logf("hub search rows account=%lld folder=%lld: %s", static_cast<long long>(account_id),
           static_cast<long long>(folder), rows.error().Message().c_str());
      continue;
    }
    add(std::move(*rows));
  }
  // Sorted before the cut, so that the rows dropped are those with the lowest sequences.
  std::sort(out.begin(), out.end(), [](const db::CloudMailRow& a, const db::CloudMailRow& b) { return a.Seq > b.Seq; });
  if (limit > 0 && static_cast<int>(out.size()) > limit) out.resize(limit);
  return out;
}

}  // namespace kestiva::services::search
