// A device's search of one account: the provider is searched under a 40 s
// bound, hits the hub lacks are fetched and stored, and the hits come back
// as feed rows. Raw provider errors are logged; the device gets one
// sentence.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/search/hub.h"
#include "core/services/searchlang/query.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/device/device_internal.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

// Joins all errors into one lower-case text and picks a single sentence for it. Sign-in trouble is
// tested before a busy provider, so "HTTP 401" together with "status 429" reports the sign-in
// problem.
std::string mailSearchErrorText(const std::vector<std::string>& errs) {
  std::string all;
  for (const auto& e : errs) {
    if (!all.empty()) all += ' ';
    all += e;
  }
  all = ToLowerASCII(all);
  // Plain substring search on the lowered text, so the words passed in must be lower case
  // themselves or they would never match.
  auto has = [&](std::initializer_list<const char*> words) {
    for (const char* w : words) {
      if (all.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"invalid_grant", "unauthorized", "401", "no credential"})) {
    return "the sync server could not sign in to this mailbox";
  }
  if (has({"rate", "429", "quota"})) return "the mail provider is busy; try again in a minute";
  return "the sync server could not search this mailbox";
}

Result<api::MailSearchResult> MailSearch(Engine& e, const Context& ctx, const std::string& user_id,
                                         const std::string& address, const std::string& query, int limit) {
  auto found = openAccount(e, user_id, address);
  if (!found) return Fail(found.error());
  api::MailSearchResult out;
  if (!*found) return out;
  auto parsed = services::searchlang::ParseSearchQueryLenient(query);
  // Text that yields no query, such as a blank one, gives an empty result without error, and the
  // provider is not contacted.
  if (!parsed.query) return out;
  // An out-of-range limit is replaced, not clamped: 200 stays 200, but 201 and 0 both become 100.
  if (limit < 1 || limit > 200) limit = 100;
  userSync& us = *(*found)->us;
  const db::Account& account = (*found)->account;

  services::search::Options so;
  so.db = us.db;
  so.pool = us.pool;
  so.server_primary = true;
  services::search::SearchService svc(std::move(so));
  // Derived from the caller's context, so the search ends at the bound or when the caller gives
  // up, whichever comes first.
  auto [sctx, cancel] = WithTimeout(ctx, kSearchBound);
  auto hits = services::search::SearchServerAccountFull(sctx, svc, account, parsed.query, query, limit);
  cancel();
  // Reads rows from the hub's database and is not given sctx, so hits gathered before a timeout
  // can still be returned.
  out.Rows = services::search::HubSearchRows(*us.db, account.ID, limit, hits);
  out.Matched = hits.matched;
  out.Hydrated = hits.hydrated;
  out.Partial = hits.partial;
  for (const auto& err : hits.errors) {
    Logf("cloudsync: mail/search user=%s account=%s: %s", user_id.c_str(), address.c_str(), err.c_str());
  }
  // Errors do not discard the rows: a partly failed search returns what it found plus one
  // sentence.
  if (!hits.errors.empty()) out.Errors.push_back(mailSearchErrorText(hits.errors));
  return out;
}

}  // namespace kestiva::server::cloudsync
