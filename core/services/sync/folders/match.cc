// The mail of an account this computer held only as the sync server gave
// it, and which the user has since signed in to here (after another device
// removed it from the sync server, say): those rows have no address on the
// mail server, and until they have one nothing done to them can reach it.
//
// Each of the account's folders is listed whole once, UIDs and Message-IDs
// only, and each row takes the address of its message's copy there: the
// one in its own folder; for a row filed elsewhere ahead of its queued move
// or deletion, the one in the folder that change takes it from, so that the
// change goes from there; else one the server keeps in another folder,
// where the row then goes. What the user put on a row (read and flagged
// marks still on their way, notes, snoozes, its tab) stays with it. A row
// whose message the server holds nowhere goes once every folder was listed.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/cloud_copies.h"
#include "core/db/messages/removed_accounts.h"
#include "core/db/operations/masks.h"
#include "core/mailheader/message_id.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/folders/internal.h"

namespace kestiva::services::sync::folders {

namespace {

constexpr Duration kIndexBound = std::chrono::seconds(120);

bool MatchedHere(const db::Folder& f) {
  const std::string type = f.FolderType.value_or("");
  return type != "sent" && type != "drafts";
}

// One copy on the server not yet held by any row.
struct Copy {
  const db::Folder* folder;
  const mailprovider::IndexedMessage* entry;
};

}  // namespace

std::string NormalizedMessageID(std::string_view id) { return ToLowerASCII(mailheader::StripAngles(TrimSpace(id))); }

Error FolderSync::matchSyncServerCopies(const Context& ctx, const ProviderPtr& provider, const db::Account& account) {
  if (account.CloudMode || account.AuthMethod.value_or("") == db::kHubMadeAuthMethod) return {};
  auto* lister = dynamic_cast<mailprovider::folderIndexLister*>(provider.get());
  if (!lister) return {};
  // A change queued on a copy that the sync server's mirror replaced goes
  // with the copy that stands for the message now, and is matched with it.
  if (auto followed = db::FollowStandingCopies(*env_.db, account.ID); !followed) {
    return Wrap("changes of replaced copies", followed.error());
  }
  auto rows = db::UnmatchedRowsOfAccount(*env_.db, account.ID);
  if (!rows) return Wrap("rows to match with the server", rows.error());
  auto changes = db::UnaddressedChangesWithoutRow(*env_.db, account.ID);
  if (!changes) return Wrap("changes to match with the server", changes.error());
  if (rows->empty() && changes->empty()) return {};
  auto folders = db::GetWatchedFolders(*env_.db, account.ID);
  if (!folders) return Wrap("folders to match with the server", folders.error());
  std::erase_if(*folders, [](const db::Folder& f) { return !MatchedHere(f); });
  // Rows of folders this computer does not sync wait for those folders.
  std::erase_if(*rows, [&](const db::UnmatchedRow& r) {
    return std::none_of(folders->begin(), folders->end(), [&](const db::Folder& f) { return f.ID == r.FolderID; });
  });

  // The copies of each folder no row holds yet, by Message-ID, in UID order.
  std::map<int64_t, std::map<std::string, std::vector<Copy>>> copies;
  std::map<std::string, const db::Folder*> by_name;
  // Per folder read: its UIDVALIDITY and the highest UID a row or a change
  // holds there.
  std::map<int64_t, std::pair<int64_t, int64_t>> held_to;
  auto hold = [&](int64_t folder_id, const std::string& provider_id) {
    auto& h = held_to[folder_id].second;
    h = std::max(h, parseUIDFromProviderID(provider_id));
  };
  std::vector<mailprovider::FolderIndex> indexes;
  indexes.reserve(folders->size());
  bool listed_all = true;
  size_t listed = 0;
  for (const db::Folder& f : *folders) {
    by_name[f.RemoteName] = &f;
    const std::string name = f.RemoteName;
    auto index = runIMAPWithDeadline<mailprovider::FolderIndex>(
        ctx, provider, kIndexBound, "folder " + Quote(name) + " index",
        [provider, lister, ctx, name] { return lister->ListFolderIndex(ctx, name); }, errSyncStalled);
    if (!index) {
      if (Is(index.error(), errSyncStalled) || ctx.Done()) return index.error();
      Logf("sync[%lld]: list %s to match the mail the sync server gave: %s", ll(account.ID), Quote(name).c_str(),
           index.error().Message().c_str());
      listed_all = false;
      continue;
    }
    indexes.push_back(std::move(*index));
    ++listed;
    auto held = db::ProviderIDsInFolder(*env_.db, f.ID);
    if (!held) return Wrap("rows held in " + Quote(name), held.error());
    const std::unordered_set<std::string> taken(held->begin(), held->end());
    auto& mine = copies[f.ID];
    held_to[f.ID].first = identityNumber(indexes.back().Identity).value_or(0);
    for (const auto& m : indexes.back().Messages) {
      if (taken.count(m.ID)) hold(f.ID, m.ID);
      if (m.RFCMessageID.empty() || taken.count(m.ID)) continue;
      mine[m.RFCMessageID].push_back(Copy{&f, &m});
    }
    for (auto& [id, list] : mine) {
      std::sort(list.begin(), list.end(), [](const Copy& a, const Copy& b) {
        return parseUIDFromProviderID(a.entry->ID) < parseUIDFromProviderID(b.entry->ID);
      });
    }
  }

  // Where each row's queued move or deletion takes it from.
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.ID);
  auto open = db::OpenOpsForEmails(*env_.db, ids);
  if (!open) return Wrap("queued changes of the rows to match", open.error());
  auto source_of = [&](const std::string& id) -> std::string {
    auto it = open->find(id);
    if (it == open->end()) return "";
    for (const auto& op : it->second) {
      if ((op.Kind == db::kOpMove || op.Kind == db::kOpDelete) && !op.SourceRemote.empty()) return op.SourceRemote;
    }
    return "";
  };

  db::ServerCopyMatching m;
  auto take = [&](int64_t folder_id, const std::string& key) -> std::optional<Copy> {
    auto f = copies.find(folder_id);
    if (f == copies.end()) return std::nullopt;
    auto c = f->second.find(key);
    if (c == f->second.end() || c->second.empty()) return std::nullopt;
    Copy got = c->second.front();
    c->second.erase(c->second.begin());
    hold(folder_id, got.entry->ID);
    return got;
  };
  auto found = [&](const db::UnmatchedRow& r, const Copy& c, bool stays) {
    m.Found.push_back(db::ServerCopyMatch{r.ID, c.folder->ID, c.folder->RemoteName, c.entry->ID,
                                          parseUIDFromProviderID(c.entry->ID), stays});
  };
  // First the rows whose queued change names the folder the message leaves,
  // then each row in its own folder, then the copies left elsewhere.
  std::vector<const db::UnmatchedRow*> left;
  for (const auto& r : *rows) {
    const std::string key = NormalizedMessageID(r.MessageID);
    if (key.empty()) continue;
    const std::string source = source_of(r.ID);
    auto from = by_name.find(source);
    // Moved here from Sent or Drafts, where this computer's own copy of a
    // send waits for the server's: that is no mail the sync server gave.
    if (!source.empty() && from == by_name.end()) continue;
    if (!source.empty() && from->second->ID != r.FolderID) {
      if (auto c = take(from->second->ID, key)) {
        found(r, *c, true);
        continue;
      }
    }
    left.push_back(&r);
  }
  std::vector<const db::UnmatchedRow*> elsewhere;
  for (const auto* r : left) {
    const std::string key = NormalizedMessageID(r->MessageID);
    if (auto c = take(r->FolderID, key)) {
      found(*r, *c, false);
    } else {
      elsewhere.push_back(r);
    }
  }
  for (const auto* r : elsewhere) {
    const std::string key = NormalizedMessageID(r->MessageID);
    std::optional<Copy> c;
    for (const db::Folder& f : *folders) {
      if ((c = take(f.ID, key))) break;
    }
    if (c) {
      found(*r, *c, !source_of(r->ID).empty());
    } else if (listed_all) {
      m.Gone.push_back(r->ID);
    }
  }

  // The changes whose row is gone: their message in the folder they take it
  // from, else where the server keeps it now, the change going from there;
  // only one whose message no folder holds, once every folder was listed,
  // has nothing to reach.
  for (const auto& c : *changes) {
    const std::string key = NormalizedMessageID(c.MessageID);
    auto from = by_name.find(c.SourceRemote);
    std::optional<Copy> got;
    if (from != by_name.end()) got = take(from->second->ID, key);
    if (got) {
      m.Changes.push_back(db::ChangeCopy{c.OpID, got->entry->ID, ""});
      continue;
    }
    for (const db::Folder& f : *folders) {
      if ((got = take(f.ID, key))) break;
    }
    if (got) {
      m.Changes.push_back(db::ChangeCopy{c.OpID, got->entry->ID, got->folder->RemoteName});
    } else if (listed_all) {
      m.GoneChanges.push_back(c.OpID);
    }
  }

  for (const auto& [folder_id, held] : held_to) {
    if (held.first > 0 && held.second > 0) m.Cursors.push_back(db::FolderCursor{folder_id, held.second, held.first});
  }

  if (env_.before_match_commit) m.BeforeCommit = [this, id = account.ID] { env_.before_match_commit(id); };
  auto done = db::MatchServerCopies(*env_.db, m);
  if (!done) return Wrap("match the mail the sync server gave with the server's", done.error());
  Logf("sync[%lld]: matched %lld of %zu message(s) and change(s) the sync server gave with the mail server's copies "
       "(%zu folder(s) listed), %lld no longer there",
       ll(account.ID), ll(done->Matched), rows->size() + changes->size(), listed, ll(done->Gone));
  if (done->Matched + done->Gone > 0) {
    Emit(env_, "emails:new", Json{{"account_id", account.ID}, {"reason", "matched"}});
    if (env_.mark_views_dirty) env_.mark_views_dirty(account.ID);
  }
  return {};
}

}  // namespace kestiva::services::sync::folders
