// Graph message ids, the folder cache and the folder operations; see
// folders.h.
#include "core/mailprovider/graph/folders.h"

#include <algorithm>
#include <chrono>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

// ---- Message ids ----------------------------------------------------------

uint64_t syntheticUID(std::string_view id) {
  // The hash depends on the id's bytes alone, so a message gets the same UID in every process and
  // after every restart.
  uint64_t h = 14695981039346656037ULL;
  // Bytes are taken as unsigned; a signed char of 0x80 or more would sign-extend and change the
  // upper bits of the hash.
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // With bit 63 clear the value also fits a signed 64-bit integer, and the next line moves a
  // result of 0 to 1, so the UID is always positive.
  h &= ~(uint64_t{1} << 63);
  return h == 0 ? 1 : h;
}

Result<std::string> encodeMessageID(std::string_view graph_id) {
  std::string_view id = TrimSpace(graph_id);
  if (id.empty()) return Fail(Error::New("graph: empty message id"));
  // decodeMessageID also accepts bare ids, and a bare id such as "a:1" would lose its tail there
  // as if that were a UID. Refusing colons here keeps the two forms apart.
  if (id.find(':') != std::string_view::npos) {
    return Fail(Error::New("graph: message id " + Quote(id) + " contains ':' (would break uid packing)"));
  }
  return std::string(id) + ":" + std::to_string(syntheticUID(id));
}

// Cuts at the last colon, and only when nothing but digits follow it: "x:1:2" gives "x:1", while
// "abc:12x" comes back whole. The digits are not compared with syntheticUID of the id. Only a
// blank input is an error.
Result<std::string> decodeMessageID(std::string_view provider_id) {
  std::string_view s = TrimSpace(provider_id);
  if (s.empty()) return Fail(Error::New("graph: empty provider message id"));
  size_t colon = s.rfind(':');
  // Both sides of the colon must be non-empty. all_of is true for an empty range, so without the
  // size check "abc:" would lose its colon; ":123" stays whole because it has no id part.
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < s.size()) {
    std::string_view tail = s.substr(colon + 1);
    if (std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string(s.substr(0, colon));
    }
  }
  return std::string(s);
}

const std::map<std::string, std::string>& wellKnownFolders() {
  // Allocated once and never freed, so the reference stays valid even while other static objects
  // are destroyed at exit. The keys are matched with exact case by find and count.
  static const auto* m = new std::map<std::string, std::string>{
      {"INBOX", "inbox"},          {"Sent Items", "sentitems"}, {"Deleted Items", "deleteditems"},
      {"Junk Email", "junkemail"}, {"Drafts", "drafts"},        {"Archive", "archive"}};
  return *m;
}

const std::vector<std::string>& hiddenWellKnownFolders() {
  static const auto* v = new std::vector<std::string>{"outbox", "conversationhistory", "syncissues"};
  return *v;
}

std::string PathEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // An unsigned byte keeps c >> 4 within 0..15 as an index into kHex. The byte 0xC3 becomes "%C3"
  // and "/" becomes "%2F". "%" is escaped as well, so a string must pass through here only once.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '=' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
        c == '*' || c == '+' || c == ',' || c == ';' || c == ':' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- The cache ------------------------------------------------------------

void FolderCache::invalidate() {
  // The lookups do not consult loaded_at_ and go on answering from the old maps; Fresh and
  // folderCacheAge are what see the change.
  std::lock_guard lock(mu_);
  loaded_at_ = TimePoint{};
}

std::optional<std::string> FolderCache::lookupName(const std::string& name) const {
  std::lock_guard lock(mu_);
  // The exact match comes first so that two folders whose paths differ only in case each resolve
  // to themselves. The scan after it ignores case and takes the first hit in map order.
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  for (const auto& [n, id] : by_name_) {
    if (EqualFoldASCII(n, name)) return id;
  }
  return std::nullopt;
}

std::optional<std::string> FolderCache::lookupID(const std::string& id) const {
  std::lock_guard lock(mu_);
  // The well-known ids are asked first; they are there as soon as the probe has stored them,
  // before any walk has filled by_id_.
  if (auto it = wk_.by_id.find(id); it != wk_.by_id.end()) return it->second;
  if (auto it = by_id_.find(id); it != by_id_.end()) return it->second;
  return std::nullopt;
}

Duration FolderCache::folderCacheAge() const {
  std::lock_guard lock(mu_);
  // A hundred years exceeds kMissRewalkAge, so a name missed after an invalidation may always
  // trigger a new walk.
  if (loaded_at_ == TimePoint{}) return std::chrono::hours(24 * 365 * 100);
  return clock_.Now() - loaded_at_;
}

FolderCache::WellKnown FolderCache::wellKnown() const {
  std::lock_guard lock(mu_);
  return wk_;
}

void FolderCache::StoreWellKnown(WellKnown wk) {
  std::lock_guard lock(mu_);
  wk_ = std::move(wk);
}

void FolderCache::StoreWalk(std::vector<NamedFolder> list) {
  // The maps are built before the lock is taken, then swapped in together with the list, so a
  // reader never sees names from one walk and ids from another.
  std::map<std::string, std::string> by_name, by_id;
  for (const auto& f : list) {
    by_name.emplace(f.Name, f.folder.ID);  // the first of two equal paths wins
    // When two folders share a path, the name leads to the first one only, but both ids still lead
    // back to that name.
    by_id[f.folder.ID] = f.Name;
  }
  std::lock_guard lock(mu_);
  list_ = std::move(list);
  by_name_ = std::move(by_name);
  by_id_ = std::move(by_id);
  loaded_at_ = clock_.Now();
}

std::optional<std::vector<NamedFolder>> FolderCache::Fresh(Duration max_age) const {
  std::lock_guard lock(mu_);
  // An age equal to max_age already counts as stale. The caller gets a copy of the list, which a
  // later walk cannot change under it.
  if (loaded_at_ == TimePoint{} || clock_.Now() - loaded_at_ >= max_age) return std::nullopt;
  return list_;
}

namespace {

std::mutex folder_caches_mu;  // guards FolderCaches()
// The caller must hold folder_caches_mu for as long as it uses the map or a reference into it.
// Entries are never erased, so a mailbox keeps its cache until the process ends.
std::map<std::string, std::shared_ptr<FolderCache>>& FolderCaches() {
  static auto* m = new std::map<std::string, std::shared_ptr<FolderCache>>();
  return *m;
}

// Begins with "?" and so can be appended only to a path without a query. childFolderCount is
// selected because the walk uses it to decide whether to ask for children.
constexpr char kFolderSelect[] = "?$top=100&$select=id,displayName,totalItemCount,childFolderCount";
// A lookup by name or id accepts a walk up to this old before it asks the service again.
constexpr Duration kLookupMaxAge = std::chrono::minutes(10);
// After a miss the walk is repeated only when it is older than this, so a run of unknown names
// does not cost a full walk each time.
constexpr Duration kMissRewalkAge = std::chrono::seconds(30);

// A field that is missing or of another type keeps its default, so bad input shows as an empty ID
// or a zero count and never as an exception. Callers that need the id test it for empty.
GraphFolder FolderFromJSON(const Json& j) {
  GraphFolder f;
  if (!j.is_object()) return f;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) f.ID = it->get<std::string>();
  if (auto it = j.find("displayName"); it != j.end() && it->is_string()) f.DisplayName = it->get<std::string>();
  if (auto it = j.find("totalItemCount"); it != j.end() && it->is_number_integer())
    f.TotalItemCount = it->get<int64_t>();
  if (auto it = j.find("childFolderCount"); it != j.end() && it->is_number_integer())
    f.ChildFolderCount = it->get<int64_t>();
  return f;
}

}  // namespace

std::shared_ptr<FolderCache> folderCacheFor(const std::string& address) {
  std::string key = ToLowerASCII(TrimSpace(address));
  std::lock_guard lock(folder_caches_mu);
  // The slot is looked up and filled under one lock, so two providers starting at once for the
  // same mailbox get the same cache.
  auto& slot = FolderCaches()[key];
  if (!slot) slot = std::make_shared<FolderCache>();
  return slot;
}

bool isFolderExists(const Error& err) {
  const GraphError* ge = FindGraphError(err);
  if (!ge) return false;
  // Either the error code or the message text is enough. createChild reacts to a match by looking
  // the folder up instead of failing.
  return EqualFoldASCII(ge->Code, "ErrorFolderExists") ||
         ToLowerASCII(ge->Message).find("already exists") != std::string::npos;
}

// ---- Walks and lookups ----------------------------------------------------

void Provider::ensureWellKnown(const Context& ctx) {
  // Resolves the fixed names to this mailbox's folder ids in one batch. A complete probe is not
  // repeated. No error is returned; a failure shows only in loaded staying false, which
  // refreshFolders checks.
  if (folders_->wellKnown().loaded) return;
  std::vector<std::string> names;
  for (const auto& [display, wk] : wellKnownFolders()) names.push_back(wk);
  for (const auto& h : hiddenWellKnownFolders()) names.push_back(h);
  std::sort(names.begin(), names.end());
  std::vector<BatchSub> subs;
  // The well-known name serves both as the path segment and as the id of the sub-request, so the
  // answers below are found by name whatever order they come in.
  for (const auto& n : names) subs.push_back({n, "GET", "/me/mailFolders/" + n + "?$select=id", {}, ""});
  auto res = RunBatch(ctx, subs);
  // The batch as a whole failed, so nothing is stored and the next call probes again.
  if (!res) return;

  std::map<std::string, std::string> display_of;
  for (const auto& [display, wk] : wellKnownFolders()) display_of[wk] = display;
  FolderCache::WellKnown wk;
  bool complete = true;
  for (const auto& n : names) {
    auto it = res->find(n);
    if (it == res->end()) {
      complete = false;
      continue;
    }
    const BatchResult& r = it->second;
    if (r.status >= 200 && r.status <= 299) {
      auto j = ParseJSON(r.body);
      if (!j) continue;
      GraphFolder f = FolderFromJSON(*j);
      if (f.ID.empty()) continue;
      if (auto d = display_of.find(n); d != display_of.end()) {
        wk.by_id[f.ID] = d->second;
      } else {
        wk.hidden[f.ID] = true;
      }
    } else if (r.status != 400 && r.status != 404) {
      // 400 and 404 are final answers, meaning the mailbox has no such folder, and do not spoil
      // the probe. Another failure, such as 403 or 503, says nothing about the folder, so the
      // probe has to be repeated.
      complete = false;
    }
  }
  // Partial results are stored as well: lookupID can use the ids already learned, while loaded =
  // false keeps refreshFolders from walking with them.
  wk.loaded = complete;
  folders_->StoreWellKnown(std::move(wk));
}

Result<std::vector<GraphFolder>> Provider::pageFolders(const Context& ctx, const std::string& path) {
  std::vector<GraphFolder> out;
  std::string next = path;
  while (!next.empty()) {
    Json page;
    if (Error err = GetJSON(ctx, next, &page)) return Fail(Wrap("graph: list folders", err));
    // Cleared before the page is examined, so a page that is not an object, or one without a next
    // link, ends the loop.
    next.clear();
    if (!page.is_object()) continue;
    if (auto v = page.find("value"); v != page.end() && v->is_array()) {
      for (const auto& f : *v) out.push_back(FolderFromJSON(f));
    }
    if (auto n = page.find("@odata.nextLink"); n != page.end() && n->is_string()) next = n->get<std::string>();
  }
  return out;
}

Result<std::vector<NamedFolder>> Provider::refreshFolders(const Context& ctx) {
  ensureWellKnown(ctx);
  // A copy, so the cache's lock is not held during the requests below.
  FolderCache::WellKnown wk = folders_->wellKnown();
  // Without all the ids a walk could list hidden folders, or give a well-known folder its display
  // name from the service instead of the fixed one. An error is preferred to wrong paths in the
  // cache.
  if (!wk.loaded) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Errorf("graph: list folders: could not resolve the well-known folders for %s", email_.c_str()));
  }
  auto top = pageFolders(ctx, std::string("/me/mailFolders") + kFolderSelect);
  if (!top) return Fail(top.error());

  std::vector<NamedFolder> walk;
  // Depth first: a folder's subtree comes before its next sibling. The
  // depth is bounded so that a service answering a cycle cannot recurse
  // for ever.
  std::function<Error(const std::string&, const std::vector<GraphFolder>&, int)> visit =
      [&](const std::string& parent, const std::vector<GraphFolder>& list, int depth) -> Error {
    for (const auto& f : list) {
      // Skipped before its children are requested, so the whole subtree of a hidden folder stays
      // out of the walk.
      if (wk.hidden.count(f.ID)) continue;
      std::string name;
      // A known id gets its fixed name whatever the service displays and wherever the folder sits.
      // Its children build on that name, which gives "INBOX/Receipts".
      if (auto it = wk.by_id.find(f.ID); it != wk.by_id.end()) {
        name = it->second;
      } else {
        name = parent.empty() ? f.DisplayName : parent + "/" + f.DisplayName;
      }
      walk.push_back({f, name});
      // The top level has depth 0. A folder at depth 64 is still listed, but its children are not
      // requested. The count check saves a request for each folder without children.
      if (f.ChildFolderCount > 0 && depth < 64) {
        auto kids = pageFolders(ctx, "/me/mailFolders/" + PathEscape(f.ID) + "/childFolders" + kFolderSelect);
        if (!kids) return kids.error();
        if (Error err = visit(name, *kids, depth + 1)) return err;
      }
    }
    return {};
  };
  // One failed page abandons the walk before StoreWalk, so the cache keeps the previous complete
  // tree rather than part of a new one.
  if (Error err = visit("", *top, 0)) return Fail(err);
  folders_->StoreWalk(walk);
  return walk;
}

Result<std::vector<NamedFolder>> Provider::cachedFolders(const Context& ctx, Duration max_age) {
  if (auto fresh = folders_->Fresh(max_age)) return *fresh;
  return refreshFolders(ctx);
}

// There are three outcomes: an error when the service could not be asked, nullopt when no such
// folder exists, and otherwise something usable as the folder segment of a URL, either a
// well-known name or a real id.
Result<std::optional<std::string>> Provider::resolveFolderID(const Context& ctx, const std::string& name) {
  // An exact fixed name is answered without a request or a connection, even if the mailbox lacks
  // that folder. "Inbox" does not match here; it finds the real id through the case-insensitive
  // lookup after the walk.
  if (auto it = wellKnownFolders().find(name); it != wellKnownFolders().end()) {
    return std::optional<std::string>(it->second);
  }
  if (TrimSpace(name).empty()) return std::optional<std::string>();
  if (Error err = connected(ctx)) return Fail(err);
  if (auto r = cachedFolders(ctx, kLookupMaxAge); !r) return Fail(r.error());
  if (auto id = folders_->lookupName(name)) return id;
  // If cachedFolders has just walked, the age is near zero and no second walk follows. If it
  // served a walk five minutes old, the folder may be newer than that, so one more walk is made.
  if (folders_->folderCacheAge() > kMissRewalkAge) {
    if (auto r = refreshFolders(ctx); !r) return Fail(r.error());
    if (auto id = folders_->lookupName(name)) return id;
  }
  return std::optional<std::string>();
}

// Tries the cheapest source first: the cache, then the well-known probe, then a walk up to ten
// minutes old, then a new walk. Errors are dropped, so "" means either an unknown id or a failed
// request.
std::string Provider::folderNameForID(const Context& ctx, const std::string& id) {
  if (id.empty()) return "";
  if (auto n = folders_->lookupID(id)) return *n;
  ensureWellKnown(ctx);
  if (auto n = folders_->lookupID(id)) return *n;
  if (cachedFolders(ctx, kLookupMaxAge)) {
    if (auto n = folders_->lookupID(id)) return *n;
  }
  if (folders_->folderCacheAge() > kMissRewalkAge && refreshFolders(ctx)) {
    if (auto n = folders_->lookupID(id)) return *n;
  }
  return "";
}

// ---- Folder operations ----------------------------------------------------

Result<std::vector<ProviderFolder>> Provider::ListFolders(const Context& ctx) {
  if (Error err = connected(ctx)) return Fail(err);
  // Always walks anew, so the counts are current; the lookups that follow profit from the
  // refreshed cache.
  auto walk = refreshFolders(ctx);
  if (!walk) return Fail(walk.error());
  std::vector<ProviderFolder> out;
  for (const auto& f : *walk) {
    ProviderFolder pf;
    pf.Name = f.Name;
    pf.State.Identity = "1";
    pf.State.MessageCount = f.folder.TotalItemCount;
    out.push_back(std::move(pf));
  }
  return out;
}

Result<mailprovider::FolderState> Provider::FolderState(const Context& ctx, const std::string& folder) {
  mailprovider::FolderState st;
  if (Error err = connected(ctx)) return Fail(err);
  st.Identity = "1";
  auto id = resolveFolderID(ctx, folder);
  if (!id) return Fail(id.error());
  // A folder that does not exist is reported as empty, not as an error.
  if (!*id) return st;
  Json j;
  if (Error err = GetJSON(ctx, "/me/mailFolders/" + PathEscape(**id) + "?$select=totalItemCount", &j)) {
    if (IsNotFound(err)) {
      // The folder went away after the walk that supplied its id. Marking the walk stale makes the
      // next lookup fetch the tree again.
      folders_->invalidate();
      return st;
    }
    return Fail(Wrap("graph: folder state " + Quote(folder), err));
  }
  st.MessageCount = FolderFromJSON(j).TotalItemCount;
  return st;
}

Result<std::string> Provider::createChild(const Context& ctx, const std::optional<std::string>& parent,
                                          const std::string& name) {
  // No parent means the top level. The parent may be a well-known name as well as an id, since the
  // URL accepts both.
  std::string base = parent ? "/me/mailFolders/" + PathEscape(*parent) + "/childFolders" : "/me/mailFolders";
  std::string body = DumpJSON(Json{{"displayName", name}});
  Json created;
  Error err = SendJSONOpts(ctx, "POST", base, &created, &body, {});
  if (!err) {
    GraphFolder f = FolderFromJSON(created);
    // A successful reply without a readable id falls through to the listing below, just as a
    // refusal because the folder exists does.
    if (!f.ID.empty()) return f.ID;
  } else if (!isFolderExists(err)) {
    return Fail(err);
  }
  auto kids = pageFolders(ctx, base + kFolderSelect);
  if (!kids) return Fail(kids.error());
  for (const auto& k : *kids) {
    // Compared without case, so a folder that differs from the requested name only in case is
    // taken as the existing one.
    if (EqualFoldASCII(k.DisplayName, name)) return k.ID;
  }
  return Fail(Error::New("graph: folder " + Quote(name) + " reported existing but not found"));
}

Error Provider::CreateFolder(const Context& ctx, const std::string& path) {
  if (Error err = connected(ctx)) return err;
  std::string_view trimmed = TrimSpace(path);
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string name(trimmed);
  if (name.empty()) return Error::New("graph: create folder: empty name");
  // Besides the early exit, this leaves a walk in the cache for the loop's lookupName calls, since
  // a name that is not well-known always passes through cachedFolders.
  auto existing = resolveFolderID(ctx, name);
  if (!existing) return existing.error();
  if (*existing) return {};

  std::optional<std::string> parent;
  std::string cumulative;
  size_t start = 0;
  // Goes down the path one level at a time. For "INBOX/Receipts/2024" with only INBOX present,
  // parent becomes "inbox", then the id of a new Receipts, then that of a new 2024. The last part
  // sets start to size + 1, which ends the loop.
  for (int i = 0; start <= name.size(); ++i) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part(TrimSpace(std::string_view(name).substr(start, slash - start)));
    start = slash + 1;
    // Doubled slashes give empty parts; "a//b" is treated as "a/b".
    if (part.empty()) continue;
    cumulative = cumulative.empty() ? part : cumulative + "/" + part;
    // A fixed name counts only as the first part, because the walk's paths begin with it. Further
    // down, "Archive" is an ordinary folder name.
    if (i == 0 && wellKnownFolders().count(part)) {
      parent = wellKnownFolders().at(part);
    } else if (auto id = folders_->lookupName(cumulative)) {
      parent = *id;
    } else {
      // The cached walk may lack a folder that another client has just made; createChild then
      // returns the id of that folder.
      auto made = createChild(ctx, parent, part);
      if (!made) return Wrap("graph: create folder " + Quote(cumulative), made.error());
      parent = *made;
    }
  }
  // The new ids are not added to the maps, so the next lookup has to walk to see them.
  folders_->invalidate();
  return {};
}

Error Provider::RenameFolder(const Context& ctx, const std::string& old_name, const std::string& new_name) {
  if (Error err = connected(ctx)) return err;
  auto id = resolveFolderID(ctx, old_name);
  if (!id) return id.error();
  if (!*id || (*id)->empty()) return Error::New("graph: rename: folder " + Quote(old_name) + " not found");
  size_t slash = new_name.rfind('/');
  // Only the last segment is used. "Projects/Old" renamed to "Other/New" becomes "Projects/New":
  // the folder changes its name and keeps its parent.
  std::string display = slash == std::string::npos ? new_name : new_name.substr(slash + 1);
  std::string body = DumpJSON(Json{{"displayName", display}});
  if (Error err = SendJSONOpts(ctx, "PATCH", "/me/mailFolders/" + PathEscape(**id), nullptr, &body, {})) {
    return Wrap("graph: rename " + Quote(old_name) + "→" + Quote(new_name), err);
  }
  // The paths of all folders below it change too, so the whole walk is dropped instead of one
  // entry being edited.
  folders_->invalidate();
  return {};
}

}  // namespace kestiva::mailprovider::graph
