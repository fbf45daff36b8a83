// Search: the search box over the local store, the hit counts of the other
// account groups, and "search your whole mailbox" on the mail servers.
//
// Local search parses the text in search-box mode, compiles it (a MATCH
// expression plus an SQL condition) and runs one full-text search over one
// group; a syntax error never fails it: the words of the text are searched
// instead and the error text goes back beside the results.
//
// Server search asks every account of a group for the same query, at most
// three accounts at a time: an account with its own provider searches its
// folders (or, for a provider with account-wide ids and its own query
// syntax, one all-mail search), fetches the hits the store lacks (at most
// 2,000 per account) and stores them through the ingest translation like
// synced mail; an account whose mail the hub syncs is searched through the
// hub. The hits then come back as local search results, re-checked by the
// compiled hit filter and one per conversation. One search-box server
// search runs at a time: a new one cancels the one in flight. Progress goes
// to the page as "search:server-progress" events.
//
// These are the search methods of the mail service; the programs bind
// them for the page under the names used here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/sqlite/database.h"
#include "core/db/views/fts.h"
#include "core/events/emitter.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/searchlang/query.h"
#include "core/services/sync/conn/pool.h"

namespace kestiva::services::search {

// ---- Records the page sees (JSON forms in wire.h).

struct SearchRequest {
  std::string Query;
  std::optional<int64_t> GroupID;
  int Limit = 0;
  int Offset = 0;
  bool Threaded = false;
  bool IncludeTrash = false;
  bool IncludeSpam = false;
  // The page's own name for this search, by which it cancels a search it
  // no longer waits for (CancelSearch); empty: not cancellable by name.
  std::string SearchID;
};

using SearchResultDTO = db::SearchResult;

struct SearchResponse {
  std::vector<SearchResultDTO> Results;
  int64_t Total = 0;
  bool HasMore = false;
  std::string ParserError;
  std::string CompiledMatch;
  std::string CompiledWhere;
};

struct GroupSearchCount {
  int64_t GroupID = 0;
  std::string Name;
  int64_t Count = 0;
  bool HasMore = false;
};

struct ServerSearchRequest {
  std::string Query;
  int64_t GroupID = 0;
  int PerFolderLimit = 0;
  bool Auto = false;
};

struct ServerSearchResponse {
  int64_t TotalMatched = 0;
  int64_t TotalNew = 0;
  int64_t FoldersSearched = 0;
  std::vector<std::string> Errors;
  bool Partial = false;
  std::string StopReason;  // "limit", "deadline", "canceled" or empty
  std::vector<SearchResultDTO> Results;
};

// ---- Per-account outcome.

struct accountSearchResult {
  int64_t matched = 0;
  int64_t hydrated = 0;
  int64_t foldersDone = 0;
  std::vector<std::string> errs;
  bool hitBufferCap = false;  // the 2,000 fetch cap was reached
  bool partial = false;       // the hub reported a partial search
  int64_t accountID = 0;
  std::vector<std::string> messageIDs;   // from the hub route
  std::vector<std::string> providerIDs;  // from the provider route, no repeats
  std::map<int64_t, std::vector<std::string>> byFolder;
  std::vector<std::string> anyFolder;  // whole-mailbox hits, folder unknown
};

struct folderSearchHits {
  db::Folder folder;
  int64_t matched = 0;
  std::vector<std::string> matchedIDs;
  std::vector<mailprovider::ProviderMessage> fetched;
  bool anyFolder = false;
};

// ---- Limits.

inline constexpr int kHydrateCap = 2000;
inline constexpr Duration kFolderSearchDeadline = std::chrono::seconds(60);
inline constexpr Duration kHydrateDeadline = std::chrono::seconds(120);
inline constexpr Duration kServerSearchBound = std::chrono::seconds(120);
inline constexpr Duration kAutoServerSearchBound = std::chrono::seconds(45);
inline constexpr int kParallelAccounts = 3;
inline constexpr int kHitResultLimit = 200;

// One search-box server search at a time: begin registers the new search's
// cancel function and cancels the previous one (outside the lock); end
// clears the record only while no newer search has registered.
class inFlightServerSearch {
 public:
  uint64_t begin(CancelFunc cancel);
  void end(uint64_t gen);
  bool cancelInFlight();

 private:
  std::mutex mu_;  // guards cancel_, gen_
  CancelFunc cancel_;
  uint64_t gen_ = 0;
};

// The searches running under a name the page gave them (SearchRequest's
// SearchID). The page cancels one it no longer waits for (a newer search
// of the box took its place, or the box was cleared) by that name, and its
// query stops. A cancel may reach here before its search does (the page's
// calls run on several threads): the name is then kept, and the search
// that comes with it ends at once. Names are the page's own and never
// reused; the last kRemembered early cancels are kept.
class namedSearches {
 public:
  static constexpr size_t kRemembered = 64;
  struct Begun {
    Context ctx;       // ends when the search is cancelled
    uint64_t gen = 0;  // for end; 0 when cancelled before it began
  };
  // The context of the search `name`, a child of parent. end(name, gen)
  // once the search has returned.
  Begun begin(const Context& parent, const std::string& name);
  void end(const std::string& name, uint64_t gen);
  void cancel(const std::string& name);

 private:
  struct Running {
    uint64_t gen = 0;
    CancelFunc cancel;
  };
  std::mutex mu_;  // guards running_, early_, gen_
  std::map<std::string, Running> running_;
  std::deque<std::string> early_;
  uint64_t gen_ = 0;
};

// A leased provider and its hand-back (healthy: back to the pool).
struct LeasedProvider {
  sync::ProviderPtr provider;
  std::function<void(bool healthy)> release;
};

// What the hub answered for one account.
struct HubSearchAnswer {
  int64_t matched = 0;
  int64_t stored = 0;
  std::vector<std::string> messageIDs;
  bool partial = false;
  std::vector<std::string> errors;
};

struct Options {
  std::shared_ptr<db::Database> db;
  events::Emitter* emitter = nullptr;  // null: progress is dropped
  // Background provider lease of an account. Unset: the pool's background
  // lease.
  std::function<Result<LeasedProvider>(const Context&, int64_t account_id)> acquire_background;
  std::shared_ptr<sync::ConnPool> pool;
  // Whether the account's provider takes a query in its own syntax. Unset:
  // the provider factory's capabilities.
  std::function<bool(const db::Account&)> raw_query;
  // Searches a cloud-mode account through the hub, storing what it returns.
  // Unset: this device has no cross-device client.
  std::function<Result<HubSearchAnswer>(const Context&, const db::Account&, const std::string& raw_query,
                                        int per_folder_limit)>
      hub_search;
  // The hub's own service in server-primary mode searches every account
  // through its provider.
  bool server_primary = false;
};

class SearchService {
 public:
  explicit SearchService(Options opts);

  // ---- Local search. A search stops when ctx ends, or when it carries a
  // SearchID that CancelSearch names, and fails with the context's error.
  Result<SearchResponse> Search(const Context& ctx, const SearchRequest* req);
  Result<SearchResponse> Search(const SearchRequest* req);
  void CancelSearch(const std::string& search_id);
  Result<std::vector<GroupSearchCount>> SearchOtherGroups(const Context& ctx, const std::string& query,
                                                          int64_t current_group);
  Result<std::vector<GroupSearchCount>> SearchOtherGroups(const std::string& query, int64_t current_group);

  // ---- Server search.
  Result<ServerSearchResponse> SearchServer(const Context& ctx, const ServerSearchRequest* req);
  void CancelServerSearch();
  Result<ServerSearchResponse> runServerSearch(const Context& ctx, int64_t group_id, const searchlang::QueryPtr& q,
                                               const std::string& raw, int per_folder_limit);
  accountSearchResult searchAccount(const Context& ctx, const db::Account& account, const searchlang::QueryPtr& q,
                                    const std::string& raw, int per_folder_limit);
  accountSearchResult searchAccountViaHub(const Context& ctx, const db::Account& account, const std::string& raw,
                                          int per_folder_limit);
  std::vector<SearchResultDTO> searchHitResults(int64_t group_id, const std::vector<int64_t>& account_ids,
                                                const std::vector<std::string>& message_ids, int limit,
                                                const std::vector<std::string>& provider_ids, const std::string& filter,
                                                const db::Args& filter_args);

  // ---- Provider search of one account.
  accountSearchResult runLocalAccountSearch(const Context& ctx, const db::Account& account,
                                            const searchlang::QueryPtr& q, int per_folder_limit);
  // `criteria`: the alternatives CompileForProvider made; each folder is
  // searched once per alternative and the hits joined.
  std::vector<folderSearchHits> fetchAccountHits(const Context& ctx, const db::Account& account,
                                                 const std::vector<db::Folder>& folders, int per_folder_limit,
                                                 const std::vector<mailprovider::SearchCriteria>& criteria,
                                                 accountSearchResult* out);
  std::vector<std::string> filterNewProviderIDs(int64_t account_id, int64_t folder_id,
                                                const std::vector<std::string>& ids);

  void emitSearchEvent(const nlohmann::json& payload);

  // The process-wide record of the search box's server search.
  inFlightServerSearch& inFlight() { return in_flight_; }

 private:
  Result<LeasedProvider> acquire(const Context& ctx, int64_t account_id);
  std::vector<folderSearchHits> fetchWholeMailboxHits(const Context& ctx, const sync::ProviderPtr& provider,
                                                      const db::Account& account,
                                                      const std::vector<db::Folder>& folders,
                                                      const db::Folder& all_mail,
                                                      const mailprovider::SearchCriteria& criteria,
                                                      int per_folder_limit, bool* healthy, accountSearchResult* out);
  Result<std::vector<std::string>> searchFolder(const Context& ctx, const sync::ProviderPtr& provider,
                                                const std::string& folder, const std::string& label,
                                                const std::vector<mailprovider::SearchCriteria>& criteria, int limit);

  Options opts_;
  inFlightServerSearch in_flight_;
  namedSearches named_;
};

// The fallback request of local search: the words of the text.
db::FTSQuery freeTextFTSQuery(const std::string& text, std::optional<int64_t> group_id);
// The distinct non-empty conversation ids of the rows, in order.
std::vector<std::string> threadIDsOf(const std::vector<db::EmailDB>& rows);
// Empty and repeated entries dropped, first occurrences kept.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& in);

}  // namespace kestiva::services::search
