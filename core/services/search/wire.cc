/*
 * Converts search data between the page's JSON and the service's records. Incoming requests go
 * through one shared template that settles the null, wrong-shape and exception cases, while a
 * lambda per request type names the keys. Outgoing answers are built in the order the keys should
 * appear, and both response forms share Results for their hit lists.
 */
#include "core/services/search/wire.h"

#include "core/wire/records.h"
#include "core/wire/wire.h"

namespace kestiva::services::search {

namespace {

// T is named by the caller and ReadFn is deduced from the lambda. Success has two forms, an empty
// optional for null and a filled one for an object; anything else is an error.
template <class T, class ReadFn>
Result<std::optional<T>> ReadRequest(const Json& j, ReadFn read) {
  if (j.is_null()) return std::optional<T>();
  if (!j.is_object()) return Fail(Error::New("request: expected an object"));
  // Starts from T's default values, so a key that read leaves alone keeps its default.
  T out;
  try {
    read(j, out);
  } catch (const std::exception& e) {
    // A value of the wrong type surfaces as an exception from read; it ends here as an error
    // prefixed "request: " and the half-filled record is dropped.
    return Fail(Errorf("request: %s", e.what()));
  }
  return std::optional<T>(std::move(out));
}

}  // namespace

Result<std::optional<SearchRequest>> ReadSearchRequest(const Json& j) {
  return ReadRequest<SearchRequest>(j, [](const Json& in, SearchRequest& r) {
    wire::ReadKey(in, "query", r.Query);
    // An explicit null leaves the group unset, the same as an absent key.
    wire::ReadKey(in, "groupId", r.GroupID);
    wire::ReadKey(in, "limit", r.Limit);
    wire::ReadKey(in, "offset", r.Offset);
    wire::ReadKey(in, "threaded", r.Threaded);
    wire::ReadKey(in, "includeTrash", r.IncludeTrash);
    wire::ReadKey(in, "includeSpam", r.IncludeSpam);
    wire::ReadKey(in, "searchId", r.SearchID);
  });
}

Result<std::optional<ServerSearchRequest>> ReadServerSearchRequest(const Json& j) {
  return ReadRequest<ServerSearchRequest>(j, [](const Json& in, ServerSearchRequest& r) {
    wire::ReadKey(in, "query", r.Query);
    wire::ReadKey(in, "groupId", r.GroupID);
    wire::ReadKey(in, "perFolderLimit", r.PerFolderLimit);
    wire::ReadKey(in, "auto", r.Auto);
  });
}

OrderedJson SearchResultJSON(const SearchResultDTO& r) {
  OrderedJson j;
  j["email"] = r.Email;
  j["threadCount"] = r.ThreadCount;
  j["rank"] = r.Rank;
  j["highlightedSubject"] = r.HighlightedSubject;
  j["snippet"] = r.Snippet;
  return j;
}

namespace {

OrderedJson Results(const std::vector<SearchResultDTO>& results) {
  // Must start as an array: a default-constructed value would be written as null, not [], when
  // there are no results.
  OrderedJson a = OrderedJson::array();
  for (const auto& r : results) a.push_back(SearchResultJSON(r));
  return a;
}

}  // namespace

OrderedJson SearchResponseJSON(const SearchResponse& r) {
  OrderedJson j;
  j["results"] = Results(r.Results);
  j["total"] = r.Total;
  j["hasMore"] = r.HasMore;
  if (!r.ParserError.empty()) j["parserError"] = r.ParserError;
  if (!r.CompiledMatch.empty()) j["compiledMatch"] = r.CompiledMatch;
  if (!r.CompiledWhere.empty()) j["compiledWhere"] = r.CompiledWhere;
  return j;
}

OrderedJson GroupSearchCountsJSON(const std::vector<GroupSearchCount>& counts) {
  OrderedJson a = OrderedJson::array();
  for (const auto& c : counts) {
    OrderedJson j;
    j["groupId"] = c.GroupID;
    j["name"] = c.Name;
    j["count"] = c.Count;
    // Written only when true, unlike the hasMore of SearchResponseJSON, which is present even when
    // false.
    if (c.HasMore) j["hasMore"] = true;
    a.push_back(std::move(j));
  }
  return a;
}

OrderedJson ServerSearchResponseJSON(const ServerSearchResponse& r) {
  OrderedJson j;
  j["totalMatched"] = r.TotalMatched;
  j["totalNew"] = r.TotalNew;
  j["foldersSearched"] = r.FoldersSearched;
  if (!r.Errors.empty()) j["errors"] = r.Errors;
  if (r.Partial) j["partial"] = true;
  if (!r.StopReason.empty()) j["stopReason"] = r.StopReason;
  // The list is left out when empty, so a reader must accept its absence here, though not in a
  // local search response.
  if (!r.Results.empty()) j["results"] = Results(r.Results);
  return j;
}

}  // namespace kestiva::services::search
