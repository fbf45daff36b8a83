// Local search and the hit counts of the other groups.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/compile.h"

namespace kestiva::services::search {

namespace {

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

Result<SearchResponse> SearchService::Search(const SearchRequest* req) {
  const SearchRequest r = req ? *req : SearchRequest{};
  std::string text(TrimUnicodeSpace(r.Query));
  SearchResponse resp;
  if (text.empty() || !r.GroupID || *r.GroupID <= 0) return resp;

  db::FTSQuery q;
  auto parsed = searchlang::ParseSearchQuery(text);
  Error err = parsed ? searchlang::CompileSearchQuery(parsed->get(), r.GroupID, &q) : parsed.error();
  if (err) {
    // The user gets the words of the text and sees why the query did not
    // parse.
    resp.ParserError = err.Message();
    q = freeTextFTSQuery(text, r.GroupID);
  }
  if (TrimSpace(q.MatchExpr).empty() && TrimSpace(q.ExtraWhere).empty()) return resp;

  q.Threaded = r.Threaded;
  q.IncludeTrash = r.IncludeTrash;
  q.IncludeSpam = r.IncludeSpam;
  q.Limit = r.Limit;
  q.Offset = r.Offset;
  auto rows = db::RunFTSSearch(*opts_.db, q);
  if (!rows) return Fail(Wrap("search: run fts", rows.error()));

  // What the user searched for stays out of the log unless asked for.
  Debugf("search[group=%lld]: %s → match=%s where=%s → %zu rows", static_cast<long long>(*r.GroupID),
         Quote(text).c_str(), Quote(q.MatchExpr).c_str(), Quote(q.ExtraWhere).c_str(), rows->size());

  resp.Total = static_cast<int64_t>(rows->size());
  resp.HasMore = r.Limit > 0 && resp.Total >= r.Limit;
  resp.Results = std::move(*rows);
  resp.CompiledMatch = q.MatchExpr;
  resp.CompiledWhere = q.ExtraWhere;
  return resp;
}

Result<std::vector<GroupSearchCount>> SearchService::SearchOtherGroups(const std::string& query,
                                                                       int64_t current_group) {
  std::vector<GroupSearchCount> out;
  if (TrimUnicodeSpace(query).empty()) return out;
  auto groups = db::ListAccountGroups(*opts_.db);
  if (!groups) return Fail(Wrap("search other groups", groups.error()));
  for (const db::AccountGroup& g : *groups) {
    if (g.ID <= 0 || g.ID == current_group) continue;
    SearchRequest req;
    req.Query = query;
    req.GroupID = g.ID;
    req.Limit = kOtherGroupsShown + 1;
    req.Threaded = true;
    auto r = Search(&req);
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
