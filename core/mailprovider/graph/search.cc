// Server-side search (KQL $search or an OData $filter, never both) and
// thread completion by Message-ID.
#include "core/mailprovider/graph/search.h"

#include <set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mailprovider/graph/convert.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

// Turns search criteria into Graph query text and runs it as paged GET requests, following
// @odata.nextLink until a page carries none. Search works in one of two modes: keyword fields go
// through buildGraphSearch into $search, and only when those lists are all empty do dates and
// flags go through buildGraphFilter into $filter. CompleteThread takes another route and asks for
// Message-IDs in small groups with an internetMessageId filter. Both call connected first and find
// their folder through SearchBase, where a folder that does not exist gives an empty result and
// not an error.
std::string kqlTerm(std::string_view property, std::string_view value) {
  std::string term;
  if (value.find_first_of(" \t") == std::string_view::npos) {
    term = std::string(value);
  } else {
    term = "\"";
    for (char c : value) {
      if (c != '"') term.push_back(c);
    }
    term += "\"";
  }
  if (property.empty()) return term;
  return std::string(property) + ":" + term;
}

std::string buildGraphSearch(const SearchCriteria& c) {
  std::vector<std::string> terms;
  // Several values of one field become several terms that must all match: From = {"a", "b"} gives
  // from:a AND from:b. Blank values are dropped here, so criteria holding only blanks yield "".
  auto add = [&](const std::vector<std::string>& values, std::string_view prop) {
    for (const auto& v : values) {
      std::string_view t = TrimSpace(v);
      if (!t.empty()) terms.push_back(kqlTerm(prop, t));
    }
  };
  add(c.From, "from");
  add(c.To, "to");
  add(c.Cc, "cc");
  add(c.Bcc, "bcc");
  add(c.Subject, "subject");
  add(c.Body, "body");
  add(c.Text, "");
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "" : " AND ") + t;
  return out;
}

std::string buildGraphFilter(const SearchCriteria& c) {
  std::vector<std::string> conds;
  // A default TimePoint stands for no bound. Since is inclusive (ge) and Before exclusive (lt), so
  // two adjoining ranges share no message.
  if (c.Since != TimePoint{}) conds.push_back("receivedDateTime ge " + graphTime(c.Since));
  if (c.Before != TimePoint{}) conds.push_back("receivedDateTime lt " + graphTime(c.Before));
  // Presence is tested before value: an unset Seen adds no condition, while Seen set to false asks
  // for unread mail. Flagged works the same way.
  if (c.Seen) conds.push_back(*c.Seen ? "isRead eq true" : "isRead eq false");
  if (c.Flagged) conds.push_back(*c.Flagged ? "flag/flagStatus eq 'flagged'" : "flag/flagStatus eq 'notFlagged'");
  std::string out;
  for (const auto& t : conds) out += (out.empty() ? "" : " and ") + t;
  return out;
}

namespace {

// The messages path of a search: the mailbox, or one folder. nullopt: the
// folder does not exist, so nothing matches.
Result<std::optional<std::string>> SearchBase(Provider& p, const Context& ctx, const std::string& folder) {
  if (TrimSpace(folder).empty()) return std::optional<std::string>("/me/messages");
  // The outer Result carries a failed lookup, the inner optional a folder that is not there.
  // Callers turn the first into an error and the second into an empty list.
  auto id = p.resolveFolderID(ctx, folder);
  if (!id) return Fail(id.error());
  if (!*id) return std::optional<std::string>();
  return std::optional<std::string>("/me/mailFolders/" + PathEscape(**id) + "/messages");
}

}  // namespace

Result<std::vector<std::string>> Provider::Search(const Context& ctx, const std::string& folder,
                                                  const SearchCriteria& criteria, int limit) {
  if (Error err = connected(ctx)) return Fail(err);
  auto base = SearchBase(*this, ctx, folder);
  if (!base) return Fail(base.error());
  if (!*base) return std::vector<std::string>{};
  // A limit of 1 to 99 becomes the page size; anything else asks for pages of 100. A limit of 110
  // thus reads one full page and stops inside the second.
  std::vector<std::pair<std::string, std::string>> q = {
      {"$select", "id"}, {"$top", limit >= 1 && limit <= 99 ? std::to_string(limit) : "100"}};
  // The lists decide the mode even when their values are blank, so Text = {"  "} stays in keyword
  // mode and ends at the empty check below instead of falling back to dates and flags.
  const bool keyword = !(criteria.From.empty() && criteria.To.empty() && criteria.Cc.empty() && criteria.Bcc.empty() &&
                         criteria.Subject.empty() && criteria.Body.empty() && criteria.Text.empty());
  if (keyword) {
    std::string kql = buildGraphSearch(criteria);
    if (TrimSpace(kql).empty()) return std::vector<std::string>{};
    // The whole KQL text is one quoted string inside $search, so quotes within it need a
    // backslash: subject:"q r" becomes "subject:\"q r\"". Otherwise the first inner quote would
    // end the string.
    std::string wrapped = "\"";
    for (char c : kql) {
      if (c == '"')
        wrapped += "\\\"";
      else
        wrapped.push_back(c);
    }
    wrapped += "\"";
    q.emplace_back("$search", wrapped);
  } else {
    std::string filter = buildGraphFilter(criteria);
    // With nothing set, the search returns no ids without a request instead of listing the whole
    // mailbox.
    if (TrimSpace(filter).empty()) return std::vector<std::string>{};
    q.emplace_back("$filter", filter);
  }
  std::string url = **base + "?" + FormQuery(std::move(q));
  std::vector<std::string> ids;
  while (!url.empty()) {
    net::Request req = NewRequest("GET", url, nullptr);
    // Set again for each page, because a next link carries only the URL and no headers.
    if (keyword) req.headers.Set("ConsistencyLevel", "eventual");
    auto a = DoOpts(ctx, std::move(req), {});
    if (!a) return Fail(a.error());
    auto page = ParseJSON(a->response.body);
    a->Close();
    if (!page) return Fail(page.error());
    // Cleared before the page is examined, so the loop ends unless this page supplies a next link.
    url.clear();
    if (!page->is_object()) break;
    if (auto v = page->find("value"); v != page->end() && v->is_array()) {
      for (const auto& item : *v) {
        if (!item.is_object() || !item.value("id", Json()).is_string()) continue;
        auto enc = encodeMessageID(item["id"].get<std::string>());
        if (!enc) continue;
        ids.push_back(std::move(*enc));
        // Checked after encoding, so items skipped above use up none of the limit. A limit of 0 or
        // less means no limit.
        if (limit > 0 && static_cast<int>(ids.size()) >= limit) return ids;
      }
    }
    if (auto n = page->find("@odata.nextLink"); n != page->end() && n->is_string()) url = n->get<std::string>();
  }
  return ids;
}

namespace {

// Takes ids without brackets and adds them itself, since Graph stores the bracketed form.
// ODataQuote doubles single quotes, so o'brien@x becomes internetMessageId eq '<o''brien@x>'.
Result<std::vector<ProviderMessage>> fetchByInternetMessageIDs(Provider& p, const Context& ctx,
                                                               const std::string& folder,
                                                               const std::vector<std::string>& ids) {
  std::vector<ProviderMessage> out;
  if (ids.empty()) return out;
  std::string filter;
  for (const auto& id : ids) {
    filter += (filter.empty() ? "" : " or ") + ("internetMessageId eq '" + ODataQuote("<" + id + ">") + "'");
  }
  auto base = SearchBase(p, ctx, folder);
  if (!base) return Fail(base.error());
  if (!*base) return out;
  std::string url = **base + "?" + FormQuery({{"$select", kEnvelopeSelect}, {"$filter", filter}, {"$top", "100"}});
  // One Message-ID can belong to several copies, so even a short id list may need more than one
  // page.
  while (!url.empty()) {
    Json page;
    if (Error err = p.GetJSON(ctx, url, &page)) return Fail(err);
    url.clear();
    if (!page.is_object()) break;
    if (auto v = page.find("value"); v != page.end() && v->is_array()) {
      for (const auto& m : *v) {
        ProviderMessage pm = convertMessage(m);
        if (pm.MessageID.empty()) continue;
        // The name the caller passed replaces the folders set by convertMessage, so results carry
        // the caller's spelling.
        if (!folder.empty()) pm.Folders = {folder};
        out.push_back(std::move(pm));
      }
    }
    if (auto n = page.find("@odata.nextLink"); n != page.end() && n->is_string()) url = n->get<std::string>();
  }
  return out;
}

}  // namespace

// Compares ids with their brackets stripped, so the keys of known must be bare ids. Only the key
// counts: an entry whose value is false is skipped too. An error in one group fails the whole call
// and drops what earlier groups found.
Result<std::vector<ProviderMessage>> Provider::CompleteThread(const Context& ctx, const std::string& folder,
                                                              const std::vector<std::string>& referenced,
                                                              const std::map<std::string, bool>* known) {
  if (Error err = connected(ctx)) return Fail(err);
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const auto& r : referenced) {
    std::string id = stripAngles(r);
    if (id.empty() || !seen.insert(id).second) continue;
    if (known && known->count(id)) continue;
    wanted.push_back(std::move(id));
  }
  std::vector<ProviderMessage> out;
  // Ten ids per filter keep the query short.
  for (size_t i = 0; i < wanted.size(); i += 10) {
    // With 26 ids the groups cover indexes 0-9, 10-19 and 20-25; min keeps the last one from
    // running past the end.
    std::vector<std::string> chunk(wanted.begin() + i, wanted.begin() + std::min(wanted.size(), i + 10));
    auto got = fetchByInternetMessageIDs(*this, ctx, folder, chunk);
    if (!got) return Fail(got.error());
    for (auto& m : *got) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kestiva::mailprovider::graph
