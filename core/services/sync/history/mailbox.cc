// Loading a mailbox the first sync left out (Sent, Trash, Spam, Drafts,
// archives) when the user opens it: the newest 80 messages of each
// account of the group, fetched on fresh connections of their own and
// stored through the short path (rows and threads, no tab, no arrival
// steps), so opening Sent never notifies or re-files anything.
#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/db/sqlite/database.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/folders/folders.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/history/internal.h"

namespace kestiva::services::sync::history {

using internal::ll;
using internal::typeOf;

namespace {

constexpr size_t kMailboxRecentCap = 80;
constexpr size_t kMailboxPage = 50;

}  // namespace

bool folderInScope(const db::Folder& f, const std::string& scope) {
  const std::string t = typeOf(f);
  if (f.IsExcluded && t != "all_mail") return false;
  if (t == "blocked" || EqualFoldASCII(TrimSpace(f.RemoteName), "blocked")) return false;
  if (scope == "sent") return t == "sent";
  if (scope == "spam") return t == "spam" || t == "junk";
  if (scope == "trash") return t == "trash";
  if (scope == "drafts") return t == "drafts";
  if (scope == "archive") return t == "all_mail" || t == "archive";
  if (scope == "gmail_archive") return t == "all_mail";
  // "inbox" and anything else: the mail a user reads as received.
  return t != "junk" && t != "sent" && t != "spam" && t != "trash" && t != "drafts" && t != "snoozed";
}

Error HistoryService::LoadMailboxRecent(int64_t groupID, const std::string& scope) {
  if (scope.empty()) return Error::New("load mailbox: empty scope");
  auto ids = db::ListActiveAccountIDsByGroup(db(), groupID);
  if (!ids) return Wrap("load mailbox: list accounts", ids.error());
  std::vector<int64_t> local;
  bool cloud = false;
  for (int64_t id : *ids) {
    auto acc = db::GetAccount(db(), id);
    if (acc && acc->CloudMode) {
      cloud = true;
    } else {
      local.push_back(id);
    }
  }
  if (cloud && sync_.CloudPullNudge) sync_.CloudPullNudge();

  auto [ctx, cancel] = WithCancel(sync_.baseContext());
  uint64_t token = 0;
  {
    CancelFunc older;
    {
      std::lock_guard lk(mailboxMu_);
      token = ++mailboxToken_;
      auto& slot = mailboxLoads_[groupID];
      older = slot.second;
      slot = {token, cancel};
    }
    if (older) older();
  }

  std::mutex totalMu;
  int64_t total = 0;
  std::vector<std::thread> tasks;
  for (int64_t id : local) {
    if (ctx.Done()) break;
    tasks.emplace_back([&, id, ctx = ctx] {
      try {
        auto n = loadAccountMailboxRecent(ctx, id, scope);
        if (!n) {
          if (!ctx.Done()) {
            Logf("mailbox load[group=%lld account=%lld scope=%s]: %s", ll(groupID), ll(id), scope.c_str(),
                 n.error().Message().c_str());
          }
          return;
        }
        std::lock_guard lk(totalMu);
        total += *n;
      } catch (const std::exception& e) {
        Logf("mailbox load[group=%lld account=%lld scope=%s] recovered panic: %s", ll(groupID), ll(id), scope.c_str(),
             e.what());
      }
    });
  }
  for (auto& t : tasks) t.join();
  emit("mailbox:loaded",
       nlohmann::json{{"groupId", groupID}, {"scope", scope}, {"count", total}, {"cancelled", ctx.Done()}});
  {
    std::lock_guard lk(mailboxMu_);
    auto it = mailboxLoads_.find(groupID);
    if (it != mailboxLoads_.end() && it->second.first == token) mailboxLoads_.erase(it);
  }
  cancel();
  return {};
}

void HistoryService::CancelMailboxLoad(int64_t groupID) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mailboxMu_);
    auto it = mailboxLoads_.find(groupID);
    if (it == mailboxLoads_.end()) return;
    cancel = it->second.second;
  }
  cancel();
}

Result<int64_t> HistoryService::loadAccountMailboxRecent(const Context& ctx, int64_t accountID,
                                                         const std::string& scope) {
  auto acc = db::GetAccount(db(), accountID);
  if (!acc) return Fail(Wrap("get account", acc.error()));
  auto rows = db::ListFoldersByAccount(db(), accountID);
  if (!rows) return Fail(Wrap("list folders", rows.error()));
  auto built = sync_.newProvider(accountID);
  if (!built) return Fail(Wrap("build provider", built.error()));
  ProviderPtr provider = *built;
  if (Error err = connectBounded(ctx, *provider)) {
    Ignore(provider->Close());
    return Fail(Wrap("connect", err));
  }
  struct Close {
    ProviderPtr& p;
    ~Close() { Ignore(p->Close()); }
  } close{provider};
  int64_t n = 0;
  for (const auto& f : *rows) {
    if (ctx.Done()) break;
    if (folderInScope(f, scope) && typeOf(f) != "all_mail") n += fetchFolderRecent(ctx, provider, *acc, f);
  }
  return n;
}

Result<std::vector<std::string>> HistoryService::listMailboxRecentIDs(const Context& ctx, const ProviderPtr& provider,
                                                                      const db::Account& account,
                                                                      const db::Folder& folder) {
  auto list = [&](int days, const std::string& label) {
    return runIMAPWithDeadline<std::vector<std::string>>(
        ctx, provider, std::chrono::seconds(60), label + " " + Quote(folder.RemoteName),
        [ctx, provider, name = folder.RemoteName, days, id = account.ID,
         snooze = sleeper()]() -> Result<std::vector<std::string>> {
          auto r = seedFolderListRecentLimitedWithRetry(ctx, provider, name, days, 0, id, snooze);
          if (r.err) return Fail(r.err);
          return std::move(r.value);
        },
        errIMAPOpStalled);
  };
  auto recent = list(365, "mailbox list");
  if (!recent) return recent;
  if (recent->size() >= kMailboxRecentCap) return recent;
  auto deep = list(3650, "mailbox list deep");
  return deep ? deep : recent;
}

int64_t HistoryService::fetchFolderRecent(const Context& ctx, const ProviderPtr& provider, const db::Account& account,
                                          const db::Folder& folder) {
  const int64_t id = account.ID;
  emit("mailbox:loading", nlohmann::json{{"accountId", id}, {"folder", folder.RemoteName}, {"phase", "listing"}});
  auto ids = listMailboxRecentIDs(ctx, provider, account, folder);
  if (!ids) {
    if (!ctx.Done()) {
      Logf("sync[%lld]: mailbox list %s: %s", ll(id), Quote(folder.RemoteName).c_str(), ids.error().Message().c_str());
    }
    return 0;
  }
  std::vector<std::string> list = std::move(*ids);
  std::stable_sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
    return folders::parseUIDFromProviderID(a) > folders::parseUIDFromProviderID(b);
  });
  if (list.size() > kMailboxRecentCap) list.resize(kMailboxRecentCap);
  int64_t count = 0;
  for (size_t start = 0; start < list.size() && !ctx.Done(); start += kMailboxPage) {
    const size_t end = std::min(list.size(), start + kMailboxPage);
    const std::string span = "[" + std::to_string(start) + "-" + std::to_string(end) + "]";
    auto page = std::make_shared<std::vector<std::string>>(list.begin() + start, list.begin() + end);
    auto fetched = std::make_shared<Attempted<Messages>>();
    Error err = runIMAPWithDeadline(
        ctx, provider, std::chrono::seconds(120), "mailbox fetch " + Quote(folder.RemoteName) + " " + span,
        [ctx, provider, name = folder.RemoteName, page, fetched, id, snooze = sleeper()]() -> Error {
          *fetched = seedFolderFetchWithRetry(ctx, provider, name, *page, id, snooze);
          return fetched->err;
        },
        errIMAPOpStalled);
    if (err) {
      if (!ctx.Done()) {
        Logf("sync[%lld]: mailbox fetch %s %s: %s", ll(id), Quote(folder.RemoteName).c_str(), span.c_str(),
             err.Message().c_str());
      }
      break;
    }
    if (fetched->value.empty()) continue;
    auto stored = processMailboxBatch(ctx, account, fetched->value, folder);
    if (!stored) {
      if (!ctx.Done()) {
        Logf("sync[%lld]: mailbox upsert %s: %s", ll(id), Quote(folder.RemoteName).c_str(),
             stored.error().Message().c_str());
      }
      break;
    }
    count += *stored;
    // The open mailbox's cached list takes the page at once.
    sync_.markDirty(id);
    emit("mailbox:loading",
         nlohmann::json{{"accountId", id}, {"folder", folder.RemoteName}, {"phase", "downloading"}, {"count", count}});
  }
  return count;
}

Result<int64_t> HistoryService::processMailboxBatch(const Context& ctx, const db::Account& account,
                                                    const Messages& messages, const db::Folder& folder) {
  ingest::AncestorMap ancestors = ingest::prefetchAncestorThreadIDs(db(), account.ID, messages);
  std::optional<ingest::SubjectMap> subjects = ingest::prefetchSubjectThreadIDs(db(), account.ID, messages);
  const TimePoint now = sync_.clockRef().Now();
  std::vector<db::EmailDB> rows;
  rows.reserve(messages.size());
  for (const auto& m : messages) {
    db::EmailDB row = folders::BuildEmailDB(account.ID, folder, m, now);
    ingest::assignThreadIdentity(db(), account.ID, row, m.InReplyTo, m.References, ancestors, m.GmailThreadID,
                                 subjects);
    rows.push_back(std::move(row));
  }
  if (Error err = db::BulkUpsertEmails(ctx, db(), rows)) return Fail(err);
  ingest::healOrphanedDescendantsForBatch(ctx, db(), account.ID, rows);
  ingest::threadRepliesBySubjectForBatch(db(), account.ID, rows);
  return static_cast<int64_t>(rows.size());
}

}  // namespace kestiva::services::sync::history
