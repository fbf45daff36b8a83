// Local search and the hit counts of the other groups.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/compile.h"

namespace kestiva::services::search {

namespace {

// The highest count reported for another group. The search asks for one row more, which tells
// exactly 20 from more than 20.
constexpr int kOtherGroupsShown = 20;

}  // namespace

SearchService::SearchService(Options opts) : opts_(std::move(opts)) {}

db::FTSQuery freeTextFTSQuery(const std::string& text, std::optional<int64_t> group_id) {
  db::FTSQuery q;
  q.MatchExpr = searchlang::CompileFreeText(text);
  q.GroupID = group_id;
  q.IncludeRanks = true;
  return q;
}

// Registers a search under its name and gives it a child context that cancel can end. Generation 0
// means the search was not registered, because a cancel for the name had come first; its context
// is then already cancelled.
namedSearches::Begun namedSearches::begin(const Context& parent, const std::string& name) {
  auto [ctx, cancel] = WithCancel(parent);
  Running previous;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    if (auto early = std::find(early_.begin(), early_.end(), name); early != early_.end()) {
      early_.erase(early);
      cancel();
      return {ctx, 0};
    }
    gen = ++gen_;
    // For a new name running_[name] makes an empty entry, so previous has no cancel function and
    // the call after the lock is skipped.
    previous = std::exchange(running_[name], Running{gen, cancel});
  }
  // A name the page gave twice: the later search is the one it waits for.
  if (previous.cancel) previous.cancel();
  return {ctx, gen};
}

// Takes the search out of the table if the entry is still its own. If generation 5 has replaced
// generation 4 under one name, end(name, 4) sees 5 and leaves the later search cancellable.
void namedSearches::end(const std::string& name, uint64_t gen) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(name);
    if (it == running_.end() || it->second.gen != gen) return;
    cancel = std::move(it->second.cancel);
    running_.erase(it);
  }
  // Releases the child context from its parent.
  cancel();
}

void namedSearches::cancel(const std::string& name) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = running_.find(name);
    if (it == running_.end()) {
      // Nothing runs under this name, so the cancel is kept for a search still on its way. The
      // oldest entry goes once there are more than kRemembered, which bounds the list when such
      // searches don't come.
      early_.push_back(name);
      if (early_.size() > kRemembered) early_.pop_front();
      return;
    }
    cancel = std::move(it->second.cancel);
    // With the entry gone, the search's own end finds nothing and returns.
    running_.erase(it);
  }
  // Called after mu_ is released, so whatever the cancellation sets off does not run under the
  // lock.
  cancel();
}

void SearchService::CancelSearch(const std::string& search_id) {
  if (!search_id.empty()) named_.cancel(search_id);
}

Result<SearchResponse> SearchService::Search(const SearchRequest* req) { return Search(Context::Background(), req); }

Result<SearchResponse> SearchService::Search(const Context& parent, const SearchRequest* req) {
  const SearchRequest r = req ? *req : SearchRequest{};
  namedSearches::Begun named{parent, 0};
  if (!r.SearchID.empty()) named = named_.begin(parent, r.SearchID);
  const Context& ctx = named.ctx;
  // Calls end on every return path below. It refers to r.SearchID, so r must be declared before it
  // and outlive it.
  struct EndNamed {
    namedSearches* named;
    const std::string& name;
    uint64_t gen;
    ~EndNamed() {
      if (named && gen) named->end(name, gen);
    }
  } end_named{r.SearchID.empty() ? nullptr : &named_, r.SearchID, named.gen};
  std::string text(TrimUnicodeSpace(r.Query));
  SearchResponse resp;
  // Comes after begin, so even a blank query spends an early cancel of its name.
  if (text.empty() || !r.GroupID || *r.GroupID <= 0) return resp;

  db::FTSQuery q;
  auto parsed = searchlang::ParseSearchQuery(text);
  Error err = parsed ? searchlang::CompileSearchQuery(parsed->get(), r.GroupID, &q) : parsed.error();
  if (err) {
    // The user gets the words of the text and sees why the query did not
    // parse.
    resp.ParserError = err.Message();
    // Replaces q whole, dropping anything the failed compile had put into it. The options are
    // therefore set further down, after this.
    q = freeTextFTSQuery(text, r.GroupID);
  }
  // Text such as "!!!" compiles to no condition at all and gives an empty answer; a ParserError
  // set above stays in it.
  if (TrimSpace(q.MatchExpr).empty() && TrimSpace(q.ExtraWhere).empty()) return resp;

  q.Threaded = r.Threaded;
  q.IncludeTrash = r.IncludeTrash;
  q.IncludeSpam = r.IncludeSpam;
  q.Limit = r.Limit;
  q.Offset = r.Offset;
  auto rows = db::RunFTSSearch(*opts_.db, ctx, q);
  if (!rows) return Fail(Wrap("search: run fts", rows.error()));

  // What the user searched for stays out of the log unless asked for.
  Debugf("search[group=%lld]: %s → match=%s where=%s → %zu rows", static_cast<long long>(*r.GroupID),
         Quote(text).c_str(), Quote(q.MatchExpr).c_str(), Quote(q.ExtraWhere).c_str(), rows->size());

  resp.Total = static_cast<int64_t>(rows->size());
  // A full page counts as having more: 50 rows at limit 50 say yes, 50 rows at limit 51 say no.
  // Without a limit it is false.
  resp.HasMore = r.Limit > 0 && resp.Total >= r.Limit;
  resp.Results = std::move(*rows);
  resp.CompiledMatch = q.MatchExpr;
  resp.CompiledWhere = q.ExtraWhere;
  return resp;
}

Result<std::vector<GroupSearchCount>> SearchService::SearchOtherGroups(const std::string& query,
                                                                       int64_t current_group) {
  return SearchOtherGroups(Context::Background(), query, current_group);
}

Result<std::vector<GroupSearchCount>> SearchService::SearchOtherGroups(const Context& ctx, const std::string& query,
                                                                       int64_t current_group) {
  std::vector<GroupSearchCount> out;
  if (TrimUnicodeSpace(query).empty()) return out;
  auto groups = db::ListAccountGroups(*opts_.db);
  if (!groups) return Fail(Wrap("search other groups", groups.error()));
  for (const db::AccountGroup& g : *groups) {
    // An ended context gives the counts gathered so far, not an error; a group whose search fails
    // is likewise left out.
    if (ctx.Done()) break;
    if (g.ID <= 0 || g.ID == current_group) continue;
    SearchRequest req;
    req.Query = query;
    req.GroupID = g.ID;
    req.Limit = kOtherGroupsShown + 1;
    // Threaded rows stand for conversations, so the count is of conversations and not of messages.
    req.Threaded = true;
    auto r = Search(ctx, &req);
    if (!r || r->Results.empty()) continue;
    GroupSearchCount c;
    c.GroupID = g.ID;
    c.Name = g.Name;
    c.Count = static_cast<int64_t>(r->Results.size());
    if (c.Count > kOtherGroupsShown) {
      c.Count = kOtherGroupsShown;
      c.HasMore = true;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Drops empty strings and repeats and keeps the order of first appearance: {"b", "", "a", "b"}
// gives {"b", "a"}.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& s : in) {
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

std::vector<std::string> threadIDsOf(const std::vector<db::EmailDB>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    if (r.ThreadID) ids.push_back(*r.ThreadID);
  }
  return dedupeStrings(ids);
}

}  // namespace kestiva::services::search
