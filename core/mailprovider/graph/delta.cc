// The mailbox delta: the change feeds of the six well-known folders folded
// into one change set under one cursor.
//
// The cursor is {"v":1,"folders":{name: link}}: for each folder the link
// its feed continues with. Folders that are no longer tracked keep their
// entry, so a folder that comes back resumes where it stood.
#include <algorithm>
#include <set>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/mailprovider/graph/convert.h"
#include "core/mailprovider/graph/provider.h"

namespace kestiva::mailprovider::graph {

namespace {

// Keys are the provider's folder names, such as INBOX or Archive. A value is the link as the
// service sent it: a delta link after a complete walk, or a next link when a bounded walk stopped
// early.
struct DeltaCursor {
  std::map<std::string, std::string> folders;
};

// Blank text and a missing or null "folders" give an empty cursor, which means every folder is
// walked from scratch. Text that cannot be read gives ErrCursorExpired, the same answer as a
// cursor the service has dropped, so a caller needs only one way to recover.
Result<DeltaCursor> parseDeltaCursor(std::string_view text) {
  DeltaCursor c;
  text = TrimSpace(text);
  if (text.empty()) return c;
  auto j = ParseJSON(text);
  if (!j || !j->is_object()) return Fail(ErrCursorExpired);
  auto f = j->find("folders");
  if (f == j->end() || f->is_null()) return c;
  if (!f->is_object()) return Fail(ErrCursorExpired);
  for (const auto& [k, v] : f->items()) {
    // One bad entry rejects the whole cursor. Skipping it would restart that folder's feed without
    // telling the caller.
    if (!v.is_string()) return Fail(ErrCursorExpired);
    c.folders[k] = v.get<std::string>();
  }
  return c;
}

std::string MarshalCursor(const DeltaCursor& c) {
  Json folders = Json::object();
  for (const auto& [k, v] : c.folders) folders[k] = v;
  return DumpJSON(Json{{"v", 1}, {"folders", folders}});
}

// Either the 410 status or one of the codes is enough, and codes are compared without case. An
// error that carries no GraphError is not taken as expiry, so it does not cost the caller its
// cursor.
bool isDeltaExpired(const Error& err) {
  const GraphError* ge = FindGraphError(err);
  if (!ge) return false;
  return ge->Status == 410 || EqualFoldASCII(ge->Code, "syncStateNotFound") ||
         EqualFoldASCII(ge->Code, "syncStateInvalid") || EqualFoldASCII(ge->Code, "resyncRequired");
}

// The ids are already in the provider's encoded form. An empty link means there is nothing to
// store for the folder; partial means link is a next link and the feed has more pages.
struct Walk {
  std::string link;
  std::vector<std::string> changed, removed;
  bool partial = false;
};

}  // namespace

// The declarations stay here: only this file walks feeds.
namespace {

Result<std::vector<std::string>> trackedDeltaFolders(Provider& p, const Context& ctx) {
  if (Error err = p.connected(ctx)) return Fail(err);
  auto list = p.cachedFolders(ctx, std::chrono::minutes(10));
  if (!list) return Fail(list.error());
  std::vector<std::string> out;
  for (const auto& f : *list) {
    if (wellKnownFolders().count(f.Name)) out.push_back(f.Name);
  }
  // Sorting has two uses: unique removes only adjacent duplicates, and bounded calls spend their
  // limit in this order, so it should not change between calls. Archive, for example, comes before
  // INBOX.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<Walk> walkFolderDelta(Provider& p, const Context& ctx, const std::string& folder, std::string link, int limit,
                             bool baseline_only) {
  Walk w;
  if (link.empty()) {
    auto id = p.resolveFolderID(ctx, folder);
    if (!id) return Fail(id.error());
    // A folder that does not exist is not an error: the walk returns empty, with no link, and the
    // other folders go on.
    if (!*id) return w;
    link = "/me/mailFolders/" + PathEscape(**id) + "/messages/delta?" + FormQuery({{"$select", "id,isRead,flag"}});
  }
  while (true) {
    Json page;
    // The page size preference goes out with every request, including those that follow a link
    // from the service.
    if (Error err = p.GetJSONWithPrefer(ctx, link, &page, {"odata.maxpagesize=200"})) {
      if (isDeltaExpired(err)) return Fail(ErrCursorExpired);
      return Fail(Wrap("graph: folder " + Quote(folder) + " delta", err));
    }
    // A baseline ignores the items but still has to fetch every page, because the delta link it is
    // after comes only at the end of the feed.
    if (!baseline_only && page.is_object()) {
      if (auto v = page.find("value"); v != page.end() && v->is_array()) {
        for (const auto& item : *v) {
          if (!item.is_object() || !item.value("id", Json()).is_string()) continue;
          // An item whose id does not encode is skipped. The others are split by "@removed", which
          // says only that the message left this folder, not that it was deleted.
          auto enc = encodeMessageID(item["id"].get<std::string>());
          if (!enc) continue;
          (item.contains("@removed") ? w.removed : w.changed).push_back(std::move(*enc));
        }
      }
    }
    auto str = [&](const char* key) -> std::string {
      if (!page.is_object()) return "";
      auto it = page.find(key);
      return it != page.end() && it->is_string() ? it->get<std::string>() : "";
    };
    // The delta link is looked at before the limit, so a feed that ends on the page that reaches
    // the limit counts as complete, not partial.
    std::string delta = str("@odata.deltaLink");
    if (!delta.empty()) {
      w.link = delta;
      return w;
    }
    std::string next = str("@odata.nextLink");
    if (next.empty()) return w;  // neither link: the walk ends with no link to keep
    // The limit is tested only after a whole page, because the next link points past that page and
    // stopping inside it would lose the rest. The result can therefore exceed the limit: with
    // pages of 200 and a limit of 500 the walk stops at 600.
    if (!baseline_only && limit > 0 && static_cast<int>(w.changed.size() + w.removed.size()) >= limit) {
      w.link = next;
      w.partial = true;
      return w;
    }
    link = next;
  }
}

}  // namespace

Result<std::string> Provider::MailboxCursor(const Context& ctx) {
  if (Error err = connected(ctx)) return Fail(err);
  auto tracked = trackedDeltaFolders(*this, ctx);
  if (!tracked) return Fail(Wrap("graph: MailboxCursor list folders for " + email_, tracked.error()));
  DeltaCursor c;
  for (const auto& name : *tracked) {
    auto w = walkFolderDelta(*this, ctx, name, "", 0, true);
    if (!w) return Fail(Wrap("graph: MailboxCursor folder " + Quote(name) + " for " + email_, w.error()));
    if (!w->link.empty()) c.folders[name] = w->link;
  }
  // A cursor without folders would be read as a request to walk everything from scratch, so it is
  // refused here.
  if (c.folders.empty()) return Fail(Error::New("graph: MailboxCursor: no delta folders for " + email_));
  return MarshalCursor(c);
}

Result<MailboxDelta> Provider::MailboxChangesSince(const Context& ctx, const std::string& cursor) {
  return MailboxChangesSinceBounded(ctx, cursor, 0);
}

Result<MailboxDelta> Provider::MailboxChangesSinceBounded(const Context& ctx, const std::string& cursor, int limit) {
  if (Error err = connected(ctx)) return Fail(err);
  // This has to come before parsing, which would accept blank text as an empty cursor and start a
  // full walk.
  if (TrimSpace(cursor).empty()) return Fail(ErrNotSupported);
  auto old = parseDeltaCursor(cursor);
  if (!old) return Fail(old.error());
  auto tracked = trackedDeltaFolders(*this, ctx);
  if (!tracked) return Fail(tracked.error());
  // Starting from a copy keeps the old link of each folder that is not walked, whether it is
  // untracked or comes after an early stop.
  DeltaCursor next = *old;
  std::vector<std::string> changed, removed;
  MailboxDelta out;
  for (const auto& name : *tracked) {
    int budget = 0;
    if (limit > 0) {
      // The limit is shared by all folders: with 500, if Archive returned 400 ids, INBOX may take
      // 100. Ids are counted before duplicates are removed.
      budget = limit - static_cast<int>(changed.size() + removed.size());
      // A budget of 0 must not reach walkFolderDelta, where it means no limit at all.
      if (budget <= 0) {
        out.Partial = true;
        break;
      }
    }
    auto it = old->folders.find(name);
    auto w = walkFolderDelta(*this, ctx, name, it == old->folders.end() ? "" : it->second, budget, false);
    if (!w) {
      if (Is(w.error(), ErrCursorExpired)) return Fail(ErrCursorExpired);
      return Fail(w.error());
    }
    changed.insert(changed.end(), w->changed.begin(), w->changed.end());
    removed.insert(removed.end(), w->removed.begin(), w->removed.end());
    // When the walk brought no link, the entry from the old cursor stays.
    if (!w->link.empty()) next.folders[name] = w->link;
    if (w->partial) {
      out.Partial = true;
      break;
    }
  }
  // A message that left one tracked folder for another counts once, as
  // changed.
  std::set<std::string> seen;
  for (auto& id : changed) {
    if (seen.insert(id).second) out.Changed.push_back(id);
  }
  std::vector<std::string> gone_candidates;
  std::set<std::string> seen_removed;
  for (auto& id : removed) {
    // seen must be complete before this loop, since an id that is also in changed is known to
    // exist and needs no lookup.
    if (!seen.count(id) && seen_removed.insert(id).second) gone_candidates.push_back(id);
  }
  // A removal only says the message left a folder: a lookup tells a move
  // (fetch it again) from a deletion.
  if (!gone_candidates.empty()) {
    // Only the presence of each message matters, so nothing but the id is requested.
    auto got = batchGet(ctx, gone_candidates, "id");
    if (!got) return Fail(got.error());
    for (const auto& id : gone_candidates) {
      if (got->gone.count(id)) {
        out.Deleted.push_back(id);
      } else if (got->bodies.count(id)) {
        out.Changed.push_back(id);
      } else {
        // Guessing could report a live message as deleted. Failing the whole call returns no new
        // cursor, so a retry with the old one sees the same removal again.
        return Fail(Error::New("graph: delta: could not classify removed message " + id));
      }
    }
  }
  out.NextCursor = MarshalCursor(next);
  return out;
}

}  // namespace kestiva::mailprovider::graph
