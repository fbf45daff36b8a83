// Server search across a group: the in-flight record, the bounded fan-out
// over the group's accounts, the hub route and the hit rows.
#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/compile.h"

namespace kestiva::services::search {

namespace {

// Placeholders(3) gives "?,?,?". Placeholders(0) gives an empty text, which would leave a bare "IN
// ()", so searchHitResults skips empty lists before it calls this.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// Both mean the search itself was ended, by a cancel or by its time bound. The hub route uses this
// to keep such endings out of the account's errors.
bool IsCancellation(const Error& err) { return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded); }

}  // namespace

// ---- In-flight record.

uint64_t inFlightServerSearch::begin(CancelFunc cancel) {
  CancelFunc previous;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // Numbers start at 1 and grow with each search, so a later end can tell whether its own search
    // is still the newest.
    gen = ++gen_;
    previous = std::exchange(cancel_, std::move(cancel));
  }
  // Called after the lock is released: mu_ is not recursive, so a cancel function that led back
  // into this record would block on it.
  if (previous) previous();
  return gen;
}

void inFlightServerSearch::end(uint64_t gen) {
  std::lock_guard lk(mu_);
  // Say search A got 1, then B got 2 and cancelled A. When A returns, end(1) finds gen_ at 2 and
  // leaves B's cancel function in place; without the test B could no longer be cancelled.
  if (gen == gen_) cancel_ = nullptr;
}

bool inFlightServerSearch::cancelInFlight() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Taking the function out makes a second call return false. gen_ stays as it is, so the
    // cancelled search's own end still matches and only clears an empty record.
    cancel = std::exchange(cancel_, nullptr);
  }
  if (!cancel) return false;
  cancel();
  return true;
}

void SearchService::CancelServerSearch() { in_flight_.cancelInFlight(); }

void SearchService::emitSearchEvent(const nlohmann::json& payload) {
  if (opts_.emitter) opts_.emitter->Emit("search:server-progress", payload);
}

// ---- The search box's entry.

Result<ServerSearchResponse> SearchService::SearchServer(const Context& ctx, const ServerSearchRequest* req) {
  // Blank text is answered before the group is checked, so it succeeds with an empty response even
  // with GroupID 0, while real text without a group fails.
  if (!req || TrimUnicodeSpace(req->Query).empty()) return ServerSearchResponse{};
  if (req->GroupID <= 0) return Fail(Error::New("server search: groupId required"));
  // A syntax error searches the words instead, silently.
  searchlang::LenientQuery lenient = searchlang::ParseSearchQueryLenient(req->Query);
  // This and the returns above come before begin, so a query that never goes to a server does not
  // cancel the search in flight.
  if (!lenient.query || lenient.query->UsesTags()) return ServerSearchResponse{};

  // Two nested contexts: the outer one carries the time bound, the inner one the cancel function
  // kept in the record. The end of ctx reaches both.
  auto [bounded, release_bound] = WithTimeout(ctx, req->Auto ? kAutoServerSearchBound : kServerSearchBound);
  // Cancelling through the record ends the search with kErrCanceled, which
  // the stop reason tells apart from the bound's kErrDeadlineExceeded.
  auto [search_ctx, cancel] = WithCancel(bounded);
  uint64_t gen = in_flight_.begin(cancel);
  // 0 or a negative limit becomes 200, 50 stays 50 and 5000 becomes 1000.
  int limit = req->PerFolderLimit <= 0 ? 200 : std::min(req->PerFolderLimit, 1000);
  auto out = runServerSearch(search_ctx, req->GroupID, lenient.query, lenient.query->raw(), limit);
  // The record lets go of the cancel function first, then both contexts are released. This must
  // follow runServerSearch, which reads ctx to set the stop reason: an earlier cancel would mark a
  // finished search "canceled".
  in_flight_.end(gen);
  cancel();
  release_bound();
  return out;
}

// ---- The group's accounts.

Result<ServerSearchResponse> SearchService::runServerSearch(const Context& ctx, int64_t group_id,
                                                            const searchlang::QueryPtr& q, const std::string& raw,
                                                            int per_folder_limit) {
  auto ids = db::ListActiveAccountIDsByGroup(*opts_.db, group_id);
  // Failing to list the accounts fails the whole search. Trouble in a single account goes to
  // Errors instead, and the other accounts still count.
  if (!ids) return Fail(Wrap("list accounts", ids.error()));

  // Sized before the first thread starts, so the vector never moves while tasks write into it. A
  // slot stays empty when its account could not be loaded or was never started.
  std::vector<std::optional<accountSearchResult>> results(ids->size());
  Channel<int> slots(kParallelAccounts);  // a token per running account
  std::vector<std::thread> tasks;
  bool all_started = true;
  for (size_t i = 0; i < ids->size(); ++i) {
    // Blocks while three tokens are in the channel, so a fourth account waits until a task takes
    // one out. It gives up when ctx ends, and the remaining accounts are then not started.
    if (!slots.Send(1, ctx)) {
      all_started = false;
      break;
    }
    auto account = db::GetAccount(*opts_.db, (*ids)[i]);
    if (!account) {
      // No task will run for this account, so its token is taken back here; otherwise the search
      // would go on with one slot fewer.
      slots.TryRecv();
      continue;
    }
    // Each task writes only its own slot; the fold reads after the join.
    tasks.emplace_back([this, &ctx, &q, &raw, &results, &slots, per_folder_limit, i, acct = std::move(*account)] {
      accountSearchResult r;
      // An exception that leaves a thread's function ends the whole process, so it is turned into
      // an error line of this one account.
      try {
        r = searchAccount(ctx, acct, q, raw, per_folder_limit);
      } catch (const std::exception& e) {
        Logf("server search [%s]: %s", acct.Email.c_str(), e.what());
        r.errs.push_back(acct.Email + ": " + e.what());
      }
      // Set after the try block, so the id is filled in after an exception too.
      r.accountID = acct.ID;
      results[i] = std::move(r);
      slots.TryRecv();
    });
  }
  // Also needed because the tasks hold references to ctx, q, raw, results and slots, which must
  // outlive them.
  for (auto& t : tasks) t.join();

  ServerSearchResponse resp;
  std::vector<int64_t> hit_accounts;
  std::vector<std::string> message_ids, provider_ids;
  for (const auto& slot : results) {
    if (!slot) continue;
    const accountSearchResult& r = *slot;
    resp.TotalMatched += r.matched;
    resp.TotalNew += r.hydrated;
    resp.FoldersSearched += r.foldersDone;
    resp.Errors.insert(resp.Errors.end(), r.errs.begin(), r.errs.end());
    // "limit" wins over "deadline" in either account order: this branch overwrites, while the one
    // below sets a reason only when no earlier account was partial.
    if (r.hitBufferCap) {
      resp.Partial = true;
      resp.StopReason = "limit";
    }
    if (r.partial && !resp.Partial) {
      resp.Partial = true;
      resp.StopReason = "deadline";
    }
    if (r.messageIDs.empty() && r.providerIDs.empty()) continue;
    hit_accounts.push_back(r.accountID);
    message_ids.insert(message_ids.end(), r.messageIDs.begin(), r.messageIDs.end());
    provider_ids.insert(provider_ids.end(), r.providerIDs.begin(), r.providerIDs.end());
  }

  // TotalMatched counts what the servers matched, before this filter, so it can be higher than the
  // number of rows returned.
  searchlang::HitFilter filter = searchlang::CompileHitFilter(q.get());
  // Takes no ctx, so a cancelled or timed-out search still returns the hits gathered up to then.
  resp.Results =
      searchHitResults(group_id, hit_accounts, message_ids, kHitResultLimit, provider_ids, filter.where, filter.args);

  // Runs last and replaces a "limit" or "deadline" set by an account: the end of the whole search
  // is the reason reported.
  if (ctx.Done() || !all_started) {
    resp.Partial = true;
    resp.StopReason = Is(ctx.Err(), kErrDeadlineExceeded) ? "deadline" : "canceled";
  }
  return resp;
}

accountSearchResult SearchService::searchAccount(const Context& ctx, const db::Account& account,
                                                 const searchlang::QueryPtr& q, const std::string& raw,
                                                 int per_folder_limit) {
  // The provider route works from the parsed query, while the hub is sent the raw text.
  if (opts_.server_primary || !account.CloudMode) return runLocalAccountSearch(ctx, account, q, per_folder_limit);
  return searchAccountViaHub(ctx, account, raw, per_folder_limit);
}

accountSearchResult SearchService::searchAccountViaHub(const Context& ctx, const db::Account& account,
                                                       const std::string& raw, int per_folder_limit) {
  accountSearchResult out;
  if (!opts_.hub_search) {
    out.errs.push_back(
        "mailbox search is not available on this device: account is cloud-synced; this device runs "
        "no mail provider for it");
    return out;
  }
  emitSearchEvent(
      {{"accountId", account.ID}, {"accountEmail", account.Email}, {"folder", "older mail"}, {"phase", "searching"}});
  auto answer = opts_.hub_search(ctx, account, raw, per_folder_limit);
  // The hub's answer counts as one folder, whether it succeeded or not.
  out.foldersDone = 1;
  if (!answer) {
    // Either test is enough to drop the error: ctx may have ended while the call reported
    // something else, or the call may report a cancellation of its own while ctx still runs.
    if (!ctx.Done() && !IsCancellation(answer.error())) {
      out.errs.push_back(account.Email + ": " + answer.error().Message());
    }
  } else {
    out.matched = answer->matched;
    out.hydrated = answer->stored;
    out.partial = answer->partial;
    out.messageIDs = answer->messageIDs;
    for (const auto& e : answer->errors) out.errs.push_back(account.Email + ": " + e);
  }
  // Sent after a failure too, with zero counts, so that each "searching" event of this route is
  // followed by a "done".
  emitSearchEvent({{"accountId", account.ID},
                   {"folder", "older mail"},
                   {"phase", "done"},
                   {"matched", out.matched},
                   {"hydrated", out.hydrated}});
  return out;
}

std::vector<SearchResultDTO> SearchService::searchHitResults(int64_t group_id, const std::vector<int64_t>& account_ids,
                                                             const std::vector<std::string>& message_ids, int limit,
                                                             const std::vector<std::string>& provider_ids,
                                                             const std::string& filter, const db::Args& filter_args) {
  std::vector<SearchResultDTO> out;
  if (group_id < 1 || account_ids.empty() || limit < 1) return out;
  // Shared by both passes, so a mail found by its message id is not returned again through its
  // provider id.
  std::unordered_set<std::string> taken_rows, taken_threads;
  const std::pair<std::vector<std::string>, const char*> passes[] = {
      {dedupeStrings(message_ids), "e.message_id"},
      {dedupeStrings(provider_ids), "e.provider_message_id"},
  };
  for (const auto& [all_ids, column] : passes) {
    if (all_ids.empty()) continue;
    // The limit holds for each pass: with 2,000 provider ids and a limit of 200, only the first
    // 200 are looked up.
    std::vector<std::string> ids(all_ids.begin(), all_ids.begin() + std::min<size_t>(all_ids.size(), limit));
    db::FTSQuery q;
    // Two accounts and three ids give "e.account_id IN (?,?) AND e.message_id IN (?,?,?)". Only
    // the fixed column names go into the text; the values are bound.
    q.ExtraWhere = "e.account_id IN (" + Placeholders(account_ids.size()) + ") AND " + column + " IN (" +
                   Placeholders(ids.size()) + ")";
    // The brackets keep an OR inside the filter from reaching past the account and id conditions.
    if (!TrimSpace(filter).empty()) q.ExtraWhere += " AND (" + filter + ")";
    // Arguments must be added in the order of their placeholders: accounts, ids, then the filter's
    // own.
    for (int64_t a : account_ids) q.ExtraArgs.emplace_back(a);
    for (const auto& id : ids) q.ExtraArgs.emplace_back(id);
    q.ExtraArgs.insert(q.ExtraArgs.end(), filter_args.begin(), filter_args.end());
    q.GroupID = group_id;
    q.Threaded = true;
    q.Limit = limit;
    auto rows = db::RunFTSSearch(*opts_.db, q);
    if (!rows) {
      Logf("server search: hit rows: %s", rows.error().Message().c_str());
      // A failed pass is only logged, and the rows of the other pass are still returned.
      continue;
    }
    for (auto& row : *rows) {
      const std::string& thread = row.Email.ThreadID;
      // A row without a conversation id is compared by its own id only; otherwise all such rows
      // would collapse into one.
      if (taken_rows.count(row.Email.ID) || (!thread.empty() && taken_threads.count(thread))) continue;
      taken_rows.insert(row.Email.ID);
      if (!thread.empty()) taken_threads.insert(thread);
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace kestiva::services::search
