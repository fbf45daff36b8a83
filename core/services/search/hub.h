// The hub's search of one account for a device: the provider is searched
// (hits the hub lacks are fetched and stored), and the hits become feed
// rows of the hub's store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/feed.h"
#include "core/services/search/search.h"

namespace kestiva::services::search {

// What the account search hands on to the row lookup.
struct HubSearchHits {
  std::map<int64_t, std::vector<std::string>> byFolder;  // folder row id -> provider message ids
  std::vector<std::string> anyFolder;  // ids valid across the account's folders
  int64_t hydrated = 0;
  int64_t matched = 0;
  std::vector<std::string> errors;  // raw texts
  bool partial = false;
};

// Searches the account at its provider, at most `limit` hits per folder;
// partial when ctx ended before the search returned or the hit buffer
// filled.
HubSearchHits SearchServerAccountFull(const Context& ctx, SearchService& svc, const db::Account& account,
                                      const searchlang::QueryPtr& q, const std::string& raw, int limit);
// The hits as live rows of the account, each once, highest feed sequence
// first, at most `limit` when it is above 0.
std::vector<db::CloudMailRow> HubSearchRows(db::Database& d, int64_t account_id, int limit, const HubSearchHits& hits);

}  // namespace kestiva::services::search
