// Provider search of one account: the folder walk (or one all-mail search),
// fetching the hits the store lacks, and storing them like synced mail.
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/tabs/thread_tabs.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/search/search.h"
#include "core/services/searchlang/compile.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/sync_service.h"

namespace kestiva::services::search {

namespace {

using mailprovider::ProviderMessage;
using mailprovider::SearchCriteria;

// Stands in for a folder name in both the "searching" and the "done" event of a whole-mailbox
// search, so the two can be paired by it.
const char kWholeMailbox[] = "your whole mailbox";

// A folder without a type gives "", which equals none of the special types below, so it is
// searched and filed into like an ordinary one.
std::string TypeOf(const db::Folder& f) { return ToLowerASCII(TrimSpace(f.FolderType.value_or(""))); }

// Applies twice: the folder walk skips these folders, and a whole-mailbox hit is not filed under
// them.
bool NeverSearched(const db::Folder& f) {
  std::string t = TypeOf(f);
  return t == "drafts" || t == "trash" || t == "spam";
}

// Views of labels that a whole-mailbox hit is never filed under.
bool IsLabelView(const db::Folder& f) {
  // The folder walk does not consult this and searches such folders as usual. It matters for
  // filing: a hit that names nothing but a starred folder ends up in the all-mail folder.
  std::string t = TypeOf(f);
  return t == "important" || t == "starred" || t == "all_mail";
}

// True when the provider both implements the interface and answers yes. The cast gives null for a
// provider without it, and for a null pointer, which reads as no.
bool GlobalIDs(mailprovider::MailProvider* p) {
  auto* g = dynamic_cast<mailprovider::globalIDProvider*>(p);
  return g && g->GlobalMessageIDs();
}

}  // namespace

// Gets a provider for background work. The acquire_background hook wins over the pool when set;
// with neither, the call fails. On success the caller owes one release call that says whether the
// connection is still good.
Result<LeasedProvider> SearchService::acquire(const Context& ctx, int64_t account_id) {
  if (opts_.acquire_background) return opts_.acquire_background(ctx, account_id);
  if (!opts_.pool) return Fail(Error::New("no connection pool"));
  auto lease = opts_.pool->LeaseBackground(ctx, account_id);
  if (!lease) return Fail(lease.error());
  // The lease is shared by the hand-back, which may run once from any
  // thread.
  std::shared_ptr<sync::Lease> held(std::move(*lease));
  // The closure keeps the lease alive until it is handed back, so the provider must not be used
  // after release has run.
  LeasedProvider out;
  out.provider = held->Provider;
  out.release = [held](bool healthy) { held->Done(healthy); };
  return out;
}

// Returns the ids that this one folder does not hold yet, in the order given. A message stored
// under another folder still counts as new, and a locally deleted row counts as held, so it is not
// fetched again.
std::vector<std::string> SearchService::filterNewProviderIDs(int64_t account_id, int64_t folder_id,
                                                             const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  auto held = db::ExistingProviderMessageIDs(*opts_.db, account_id, folder_id, ids);
  if (!held) {
    Logf("server search: filterNewProviderIDs: %s", held.error().Message().c_str());
    // When the lookup fails, everything is treated as new: at worst stored mail is fetched and
    // upserted again, whereas an empty list would lose hits.
    return ids;
  }
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (!held->count(id)) out.push_back(id);
  }
  return out;
}

// Each alternative of the criteria searched in turn; the hits joined in the
// order first seen and cut to the folder's limit.
Result<std::vector<std::string>> SearchService::searchFolder(const Context& ctx, const sync::ProviderPtr& provider,
                                                             const std::string& folder, const std::string& label,
                                                             const std::vector<SearchCriteria>& criteria, int limit) {
  // With a limit of 3, alternatives that return a, b and then b, c, d give a, b, c: the second b
  // is a duplicate and d is past the limit.
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const SearchCriteria& c : criteria) {
    // The deadline covers one alternative, not the folder as a whole. The closure captures by
    // value, so it refers to nothing on this stack frame.
    auto hits = sync::runIMAPWithDeadline<std::vector<std::string>>(
        ctx, provider, kFolderSearchDeadline, label,
        [provider, ctx, folder, c, limit] { return provider->Search(ctx, folder, c, limit); }, sync::errIMAPOpStalled);
    // One failed alternative fails the folder, and ids found by earlier ones are not returned.
    if (!hits) return hits;
    for (auto& id : *hits) {
      if (static_cast<int>(ids.size()) >= limit) break;
      // insert copies the id before it is moved into the result, so the order of the two matters.
      if (seen.insert(id).second) ids.push_back(std::move(id));
    }
  }
  return ids;
}

namespace {

// FetchByMessageIDs under the hydration deadline. A partial answer with an
// error counts as the error.
Result<std::vector<ProviderMessage>> FetchBounded(const Context& ctx, const sync::ProviderPtr& provider,
                                                  const std::string& folder, const std::vector<std::string>& ids,
                                                  const std::string& label) {
  return sync::runIMAPWithDeadline<std::vector<ProviderMessage>>(
      ctx, provider, kHydrateDeadline, label,
      [provider, ctx, folder, ids]() -> Result<std::vector<ProviderMessage>> {
        // The provider reports failure through err beside its return value; the two are folded
        // into one Result here.
        Error err;
        auto msgs = provider->FetchByMessageIDs(ctx, folder, ids, &err);
        if (err) return Fail(err);
        return msgs;
      },
      sync::errIMAPOpStalled);
}

}  // namespace

// Searches one account on a single leased connection, either by one all-mail search or folder by
// folder. Nothing is stored here: messages and ids go back in the returned list, while errors and
// counts are added to out. Once the lease is taken, each way out must release it exactly once.
std::vector<folderSearchHits> SearchService::fetchAccountHits(const Context& ctx, const db::Account& account,
                                                              const std::vector<db::Folder>& folders,
                                                              int per_folder_limit,
                                                              const std::vector<SearchCriteria>& criteria,
                                                              accountSearchResult* out) {
  std::vector<folderSearchHits> hits;
  // Checked before the lease is taken, so a refused account uses no connection.
  if (account.CloudMode && !opts_.server_primary) {
    out->errs.push_back(account.Email + ": mailbox search is not available on this device for a server-synced account");
    return hits;
  }
  auto lease = acquire(ctx, account.ID);
  if (!lease) {
    out->errs.push_back("account " + std::to_string(account.ID) + ": acquire provider: " + lease.error().Message());
    return hits;
  }
  const sync::ProviderPtr& provider = lease->provider;
  // Goes false on cancellation or on a stalled or dead connection, and is passed to release. An
  // ordinary folder error leaves it true, so the connection can serve the next folder.
  bool healthy = true;

  // One search over all mail replaces the walk where a hit's id is the same
  // in every folder and the server reads the query as typed.
  if (criteria.size() == 1 && !criteria[0].RawGmail.empty() && GlobalIDs(provider.get())) {
    // If the account lists no all_mail folder, the loop ends without returning and the walk below
    // does the search.
    for (const db::Folder& f : folders) {
      if (TypeOf(f) != "all_mail") continue;
      hits = fetchWholeMailboxHits(ctx, provider, account, folders, f, criteria[0], per_folder_limit, &healthy, out);
      lease->release(healthy);
      return hits;
    }
  }

  // Counts messages fetched across the folders of this account, so the cap bounds the whole walk
  // and not each folder.
  int64_t fetched_total = 0;
  for (const db::Folder& folder : folders) {
    if (ctx.Done()) {
      healthy = false;
      break;
    }
    if (NeverSearched(folder)) continue;
    if (fetched_total >= kHydrateCap) {
      out->hitBufferCap = true;
      break;
    }
    emitSearchEvent({{"accountId", account.ID},
                     {"accountEmail", account.Email},
                     {"folder", folder.RemoteName},
                     {"phase", "searching"}});
    auto ids = searchFolder(ctx, provider, folder.RemoteName, "server search " + Quote(folder.RemoteName), criteria,
                            per_folder_limit);
    if (!ids) {
      const Error& err = ids.error();
      // A folder the provider cannot search is passed over without an error and without counting
      // as done.
      if (Is(err, mailprovider::ErrNotSupported)) continue;
      // Tested before the error is recorded, so a folder abandoned by cancellation or by the time
      // bound does not show up as a failure.
      if (ctx.Done()) {
        healthy = false;
        break;
      }
      out->errs.push_back(folder.RemoteName + ": " + err.Message());
      // After a stall the rest of the walk would run on the same broken connection, so it stops
      // here. Other errors cost just this folder.
      if (sync::isStallOrDead(err)) {
        healthy = false;
        break;
      }
      Logf("server search [%s / %s]: %s", account.Email.c_str(), folder.RemoteName.c_str(), err.Message().c_str());
      continue;
    }
    out->matched += static_cast<int64_t>(ids->size());
    out->foldersDone++;
    folderSearchHits fh;
    fh.folder = folder;
    fh.matched = static_cast<int64_t>(ids->size());
    // Keeps all the hits, including those already stored or cut by the cap below, while fetched
    // holds new messages alone.
    fh.matchedIDs = *ids;
    std::vector<std::string> fresh = filterNewProviderIDs(account.ID, folder.ID, *ids);
    if (!fresh.empty()) {
      // At least 1, since the check at the top of the loop stops once the cap is reached. Were the
      // cap 500 with 480 fetched, 50 new ids would be cut to 20.
      size_t left = static_cast<size_t>(kHydrateCap - fetched_total);
      if (fresh.size() > left) {
        fresh.resize(left);
        out->hitBufferCap = true;
      }
      auto msgs =
          FetchBounded(ctx, provider, folder.RemoteName, fresh, "server search hydrate " + Quote(folder.RemoteName));
      if (!msgs) {
        if (ctx.Done()) {
          healthy = false;
          break;
        }
        Logf("server search hydrate [%s / %s]: %s", account.Email.c_str(), folder.RemoteName.c_str(),
             msgs.error().Message().c_str());
        out->errs.push_back(folder.RemoteName + " hydrate: " + msgs.error().Message());
        if (sync::isStallOrDead(msgs.error())) {
          healthy = false;
          break;
        }
        continue;
      }
      fetched_total += static_cast<int64_t>(msgs->size());
      fh.fetched = std::move(*msgs);
    }
    // A folder whose hits are all stored already is added too, with nothing fetched, so that its
    // ids still reach the result.
    hits.push_back(std::move(fh));
  }
  lease->release(healthy);
  return hits;
}

// Searches the all-mail folder once and spreads the new messages over the folders they belong to.
// The first entry returned carries the matched ids and no messages; later entries carry messages
// and no ids, so matches are counted once. The caller keeps the lease and releases it with
// *healthy.
std::vector<folderSearchHits> SearchService::fetchWholeMailboxHits(
    const Context& ctx, const sync::ProviderPtr& provider, const db::Account& account,
    const std::vector<db::Folder>& folders, const db::Folder& all_mail, const SearchCriteria& criteria,
    int per_folder_limit, bool* healthy, accountSearchResult* out) {
  std::vector<folderSearchHits> hits;
  emitSearchEvent(
      {{"accountId", account.ID}, {"accountEmail", account.Email}, {"folder", kWholeMailbox}, {"phase", "searching"}});
  auto ids =
      searchFolder(ctx, provider, all_mail.RemoteName, "server search whole mailbox", {criteria}, per_folder_limit);
  if (!ids) {
    if (!ctx.Done()) {
      Logf("server search [%s / whole mailbox]: %s", account.Email.c_str(), ids.error().Message().c_str());
      out->errs.push_back(all_mail.RemoteName + ": " + ids.error().Message());
    }
    *healthy = !sync::isStallOrDead(ids.error()) && !ctx.Done();
    return hits;
  }
  folderSearchHits whole;
  whole.folder = all_mail;
  whole.matched = static_cast<int64_t>(ids->size());
  whole.matchedIDs = *ids;
  whole.anyFolder = true;
  out->matched += whole.matched;
  out->foldersDone += 1;
  hits.push_back(whole);

  // A copy in any folder counts as held, unlike in the walk, because the id is the same
  // everywhere. If the lookup fails, all ids are fetched.
  auto held = db::HeldProviderMessageIDsAnyFolder(*opts_.db, account.ID, *ids);
  if (!held) Logf("server search [%s]: held ids: %s", account.Email.c_str(), held.error().Message().c_str());
  std::vector<std::string> fresh;
  for (const auto& id : *ids) {
    if (!held || !held->count(id)) fresh.push_back(id);
  }
  if (fresh.size() > static_cast<size_t>(kHydrateCap)) {
    fresh.resize(kHydrateCap);
    out->hitBufferCap = true;
  }
  // *healthy is not written on this path and keeps the true the caller set.
  if (fresh.empty()) return hits;
  auto msgs = FetchBounded(ctx, provider, all_mail.RemoteName, fresh, "server search whole-mailbox hydrate");
  if (!msgs) {
    if (!ctx.Done()) {
      Logf("server search hydrate [%s / whole mailbox]: %s", account.Email.c_str(), msgs.error().Message().c_str());
      out->errs.push_back(all_mail.RemoteName + " hydrate: " + msgs.error().Message());
    }
    *healthy = !sync::isStallOrDead(msgs.error()) && !ctx.Done();
    return hits;
  }

  // File each message under the real folders it names; the all-mail folder
  // takes what lands nowhere.
  std::unordered_map<std::string, const db::Folder*> by_name;
  // The pointers refer into folders, which outlives the map. If two folders share a name, the
  // first one listed wins.
  for (const db::Folder& f : folders) by_name.emplace(f.RemoteName, &f);
  auto fileable = [](const db::Folder& f) { return !IsLabelView(f) && !NeverSearched(f); };
  // Filled at the first message that has user labels, so the provider is asked once at most. A
  // failed lookup, or a provider that cannot name labels, leaves an empty map and those labels are
  // ignored.
  std::optional<std::map<std::string, std::string>> label_names;
  // Holds indexes because push_back may move the entries, which would break stored pointers.
  std::map<int64_t, size_t> slot;  // folder id -> index in hits
  auto file = [&](const db::Folder& f, const ProviderMessage& m) {
    // The size is read before the new entry is pushed, so it is that entry's index. Filing to
    // INBOX, Work and INBOX again gives 1, 2, 1, as entry 0 is the whole-mailbox one.
    auto [it, added] = slot.emplace(f.ID, hits.size());
    if (added) {
      folderSearchHits fh;
      fh.folder = f;
      hits.push_back(std::move(fh));
    }
    hits[it->second].fetched.push_back(m);
  };
  for (const ProviderMessage& m : *msgs) {
    // Folders this message has been filed under. One message may go to several, but a folder named
    // both directly and by a label gets it once.
    std::unordered_set<int64_t> used;
    for (const auto& name : m.Folders) {
      auto it = by_name.find(name);
      if (it == by_name.end() || it->second->IsExcluded || !fileable(*it->second)) continue;
      if (used.insert(it->second->ID).second) file(*it->second, m);
    }
    if (!m.UserLabelIDs.empty()) {
      if (!label_names) {
        label_names.emplace();
        if (auto* namer = dynamic_cast<mailprovider::UserLabelNamer*>(provider.get())) {
          auto names = namer->UserLabelNames(ctx);
          if (names) {
            *label_names = std::move(*names);
          } else {
            Logf("server search [%s]: label names: %s", account.Email.c_str(), names.error().Message().c_str());
          }
        }
      }
      for (const auto& label_id : m.UserLabelIDs) {
        auto name = label_names->find(label_id);
        if (name == label_names->end()) continue;
        auto it = by_name.find(name->second);
        if (it == by_name.end() || !fileable(*it->second)) continue;
        if (used.insert(it->second->ID).second) file(*it->second, m);
      }
    }
    // Happens when the names are unknown, excluded or label views. The all-mail folder then gets
    // an entry of its own, apart from entry 0.
    if (used.empty()) file(all_mail, m);
  }
  *healthy = true;
  return hits;
}

// Runs the provider search for one account and stores what it fetched. The lease is already
// released when fetchAccountHits returns, so no connection is held during the database writes.
accountSearchResult SearchService::runLocalAccountSearch(const Context& ctx, const db::Account& account,
                                                         const searchlang::QueryPtr& q, int per_folder_limit) {
  accountSearchResult out;
  // A missing query, one that uses tags, or one with no provider form gives an empty result and no
  // error. An example of the last is "-from:x" alone.
  if (!q || q->UsesTags()) return out;
  bool raw = opts_.raw_query ? opts_.raw_query(account) : mailprovider::factory::CapabilitiesFor(&account).RawQuery;
  std::vector<SearchCriteria> criteria;
  if (Error err = searchlang::CompileForProvider(q.get(), raw, &criteria); err || criteria.empty()) return out;

  auto folders = db::ListFoldersByAccount(*opts_.db, account.ID);
  if (!folders) {
    out.errs.push_back("account " + std::to_string(account.ID) + ": list folders: " + folders.error().Message());
    return out;
  }
  std::vector<folderSearchHits> hits = fetchAccountHits(ctx, account, *folders, per_folder_limit, criteria, &out);

  // An id matched in two folders is listed under both in byFolder but goes into providerIDs once.
  std::unordered_set<std::string> seen;
  for (folderSearchHits& fh : hits) {
    if (!fh.matchedIDs.empty()) {
      // Whole-mailbox ids are kept apart because the folder they were found in says nothing about
      // where the message is stored.
      auto& list = fh.anyFolder ? out.anyFolder : out.byFolder[fh.folder.ID];
      list.insert(list.end(), fh.matchedIDs.begin(), fh.matchedIDs.end());
      for (const auto& id : fh.matchedIDs) {
        if (seen.insert(id).second) out.providerIDs.push_back(id);
      }
    }
    int64_t stored = 0;
    if (!fh.fetched.empty()) {
      std::vector<db::EmailDB> rows =
          ingest::translateAndCategorize(*opts_.db, account, fh.fetched, false, fh.folder, opts_.db->clock().Now());
      // Stored hits stay stored whatever becomes of the search, so the
      // write does not run under the search's context.
      if (Error err = db::BulkUpsertEmails(*opts_.db, rows)) {
        Logf("server search bulk-upsert [%s / %s]: %s", account.Email.c_str(), fh.folder.RemoteName.c_str(),
             err.Message().c_str());
        out.errs.push_back(fh.folder.RemoteName + " upsert: " + err.Message());
        continue;
      }
      // Has to follow the upsert, since it works on the threads of the rows just written. A
      // failure is logged and no more, because the messages themselves are stored.
      db::CountResult vip = db::PromoteVIPThreadsBatch(*opts_.db, account.ID, threadIDsOf(rows));
      if (vip.err) {
        Logf("server search [%s]: keep VIP conversations whole: %s", account.Email.c_str(), vip.err.Message().c_str());
      }
      stored = static_cast<int64_t>(rows.size());
      out.hydrated += stored;
    }
    // A folder with nothing to fetch still reports done, with hydrated at 0. So does the
    // whole-mailbox entry, whose messages are counted under the folders they were filed in.
    emitSearchEvent({{"accountId", account.ID},
                     {"folder", fh.anyFolder ? std::string(kWholeMailbox) : fh.folder.RemoteName},
                     {"phase", "done"},
                     {"matched", fh.matched},
                     {"hydrated", stored}});
  }
  return out;
}

}  // namespace kestiva::services::search
