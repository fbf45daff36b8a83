#include "core/services/lumbetexec/kinds.h"

#include "core/services/lumbetexec/answer.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/senders/profiles.h"
#include "core/db/views/lists.h"
#include "core/services/email/email_service.h"
#include "core/services/lumbet/builder.h"
#include "core/services/lumbet/pages.h"
#include "core/services/searchlang/query.h"
#include "core/wire/lumbet.h"

namespace kestiva::services::lumbetexec {

namespace {

constexpr int64_t kListPage = 60;
constexpr int64_t kSearchPage = 30;
constexpr int kContactDays = 90;
constexpr int kContactCount = 12;
constexpr int kDeepPerAccount = 50;
constexpr auto kDeepBound = std::chrono::seconds(30);
constexpr std::string_view kListFailed = "Kestiva could not load more mail right now.";
constexpr std::string_view kDeepFailed = "Kestiva could not search your whole mailbox right now.";

int64_t PageSize(int64_t limit, int64_t fallback) { return limit >= 1 && limit <= 60 ? limit : fallback; }
int64_t Offset(int64_t offset) { return std::max<int64_t>(offset, 0); }

void Setup(lumbet::LumbetBuilder& b, const ExecInputs& in) {
  b.DB = in.DB;
  b.ServerSide = true;
  b.clock = in.clock;
  b.Sources.SendStates = lumbet::SendStatesFrom(in.Send);
}

std::shared_ptr<email::EmailService> BareMail(const ExecInputs& in) {
  if (in.Mail) return in.Mail;
  auto svc = std::make_shared<email::EmailService>();
  svc->DB = in.DB;
  svc->ServerPrimary = true;
  svc->clock = in.clock;
  return svc;
}

std::shared_ptr<search::SearchService> Searcher(const ExecInputs& in) {
  if (in.Search) return in.Search;
  search::Options o;
  o.db = in.DB;
  o.server_primary = true;
  return std::make_shared<search::SearchService>(std::move(o));
}

struct MailboxEntry {
  const char* key;
  const char* label;
};
constexpr MailboxEntry kMailboxes[] = {{"sent", "Sent"},       {"archive", "Archive"}, {"done", "Done"},
                                       {"snoozed", "Reminders"}, {"blocked", "Blocked"}, {"spam", "Spam"},
                                       {"trash", "Trash"},       {"drafts", "Drafts"}};

// An account's own folder as the More sheet names it: this prefix and the
// folder's id.
constexpr std::string_view kOwnFolderKey = "folder:";

// The group's folders: those of each table mailbox (an "all mail" folder
// counts as Archive, as its listing does), and the accounts' own.
struct GroupFolders {
  std::map<std::string, std::vector<int64_t>> byKey;
  std::vector<db::Folder> own;
};
GroupFolders groupFolders(db::Database& db, const std::vector<int64_t>& accounts) {
  GroupFolders out;
  for (int64_t account : accounts) {
    auto folders = db::ListFoldersByAccount(db, account);
    if (!folders) continue;
    for (auto& f : *folders) {
      if (f.IsExcluded) continue;
      std::string type = ToLowerASCII(Trim(f.FolderType.value_or("")));
      if (type == "all_mail") type = "archive";
      if (type.empty() || type == "custom") {
        out.own.push_back(std::move(f));
      } else {
        out.byKey[type].push_back(f.ID);
      }
    }
  }
  std::stable_sort(out.own.begin(), out.own.end(), [](const db::Folder& a, const db::Folder& b) {
    return ToLowerASCII(a.RemoteName) < ToLowerASCII(b.RemoteName);
  });
  return out;
}

// The own folder a "folder:<id>" key names, when it is one of the group's.
std::optional<db::Folder> ownFolderOf(db::Database& db, const std::vector<int64_t>& accounts, const std::string& key) {
  if (key.rfind(kOwnFolderKey, 0) != 0) return std::nullopt;
  int64_t id = 0;
  const std::string digits = key.substr(kOwnFolderKey.size());
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  id = std::stoll(digits);
  for (auto& f : groupFolders(db, accounts).own) {
    if (f.ID == id) return std::move(f);
  }
  return std::nullopt;
}

std::string TabAnswer(const wire::LumbetTab& tab) {
  OrderedJson j;
  j["ok"] = true;
  j["tab"] = tab;
  return DumpJSON(j);
}

}  // namespace

std::string lumbetList(const ExecInputs& in, const wire::LumbetCommand& c) {
  const std::string tab_id = Trim(c.TabID);
  if (c.GroupID <= 0 || tab_id.empty() || !in.DB) return Refuse("No list to load.");
  auto accounts = db::ListActiveAccountIDsByGroup(*in.DB, c.GroupID);
  if (!accounts) return Refuse(kListFailed);
  wire::LumbetTab tab;
  tab.ID = c.TabID;
  tab.UnreadFirst = c.UnreadFirst;
  const int64_t limit = PageSize(c.Limit, kListPage), offset = Offset(c.Offset);
  if (accounts->empty()) return TabAnswer(tab);
  lumbet::LumbetBuilder b;
  Setup(b, in);
  lumbet::AccountCache cache(*in.DB);
  if (const std::string sender = Trim(c.BundleSender); !sender.empty()) {
    auto page = b.bundlePage(c.TabID, sender, c.BundleSubject, limit, offset, *accounts, c.UnreadFirst, cache);
    if (!page) return Refuse(kListFailed);
    tab.Items = std::move(*page);
    return TabAnswer(tab);
  }
  auto page = b.tabPage(c.TabID, *accounts, limit, offset, c.UnreadFirst, cache);
  if (!page) return Refuse(kListFailed);
  tab.Items = std::move(*page);
  if (auto stats = db::TabStats(*in.DB, *accounts)) {
    if (auto it = stats->find(c.TabID); it != stats->end()) {
      tab.Total = it->second.Threads;
      tab.HasUnread = it->second.HasUnread;
      tab.UnreadThreads = it->second.UnreadThreads;
    }
  }
  return TabAnswer(tab);
}

std::string lumbetFolders(const ExecInputs& in, const wire::LumbetCommand& c,
                          const std::map<std::string, int64_t>& drawer_counts) {
  std::map<std::string, int64_t> counts = drawer_counts;
  GroupFolders folders;
  std::vector<int64_t> accounts;
  if (c.GroupID > 0 && in.DB) {
    if (auto got = db::ListActiveAccountIDsByGroup(*in.DB, c.GroupID)) accounts = std::move(*got);
    folders = groupFolders(*in.DB, accounts);
    for (const auto& [key, ids] : folders.byKey) {
      if (counts.count(key)) continue;
      if (auto n = db::CountEmailsByFolders(*in.DB, ids)) counts[key] = *n;
    }
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& m : kMailboxes) {
    OrderedJson e;
    e["key"] = m.key;
    e["label"] = m.label;
    if (auto it = counts.find(m.key); it != counts.end() && it->second != 0) e["count"] = it->second;
    list.push_back(std::move(e));
  }
  // With several accounts a folder's name says whose it is.
  std::set<int64_t> owners;
  for (const auto& f : folders.own) owners.insert(f.AccountID);
  lumbet::AccountCache cache(*in.DB);
  for (const auto& f : folders.own) {
    OrderedJson e;
    e["key"] = std::string(kOwnFolderKey) + std::to_string(f.ID);
    std::string label = f.RemoteName;
    if (owners.size() > 1) label += " \xC2\xB7 " + cache.Get(f.AccountID).second;
    e["label"] = label;
    if (auto n = db::CountEmailsInFolder(*in.DB, f.ID); n && *n != 0) e["count"] = *n;
    list.push_back(std::move(e));
  }
  OrderedJson j;
  j["ok"] = true;
  j["folders"] = std::move(list);
  return DumpJSON(j);
}

std::string lumbetMailbox(const Context& ctx, const ExecInputs& in, const wire::LumbetCommand& c) {
  const MailboxEntry* found = nullptr;
  for (const auto& m : kMailboxes) {
    if (c.Mailbox == m.key) found = &m;
  }
  wire::LumbetTab tab;
  tab.ID = c.Mailbox;
  if (found) tab.Name = found->label;
  const int64_t limit = PageSize(c.Limit, kListPage), offset = Offset(c.Offset);
  if (!found && c.GroupID > 0 && in.DB) {
    auto accounts = db::ListActiveAccountIDsByGroup(*in.DB, c.GroupID);
    if (!accounts) return Refuse("Kestiva could not load that folder right now.");
    auto own = ownFolderOf(*in.DB, *accounts, Trim(c.Mailbox));
    if (!own) return TabAnswer(tab);
    tab.Name = own->RemoteName;
    auto rows = db::ListEmailsByFolderID(*in.DB, own->ID, *accounts, limit, offset);
    if (!rows) return Refuse("Kestiva could not load that folder right now.");
    lumbet::LumbetBuilder b;
    Setup(b, in);
    lumbet::AccountCache cache(*in.DB);
    tab.Items = b.lumbetRows(*rows, cache);
    return TabAnswer(tab);
  }
  if (!found || c.GroupID <= 0 || !in.DB) return TabAnswer(tab);
  const bool snoozed = c.Mailbox == "snoozed";
  db::EmailFilter f;
  f.GroupID = c.GroupID;
  f.FolderType = c.Mailbox;
  // The reminders listing hands back every row; it is cut below.
  if (!snoozed) {
    f.Limit = limit;
    f.Offset = offset;
  }
  auto rows = BareMail(in)->GetEmails(ctx, &f);
  if (!rows) return Refuse("Kestiva could not load that folder right now.");
  if (snoozed) {
    const auto n = static_cast<int64_t>(rows->size());
    if (offset >= n) {
      rows->clear();
    } else {
      rows->erase(rows->begin() + std::min(n, offset + limit), rows->end());
      rows->erase(rows->begin(), rows->begin() + offset);
    }
  }
  lumbet::LumbetBuilder b;
  Setup(b, in);
  lumbet::AccountCache cache(*in.DB);
  tab.Items = b.lumbetRows(*rows, cache);
  return TabAnswer(tab);
}

std::string lumbetContacts(const ExecInputs& in, const wire::LumbetCommand& c) {
  OrderedJson j;
  j["ok"] = true;
  if (c.GroupID <= 0 || !in.DB) return DumpJSON(j);
  constexpr std::string_view kFailed = "Kestiva could not load contacts right now.";
  auto accounts = db::ListActiveAccountIDsByGroup(*in.DB, c.GroupID);
  if (!accounts) return Refuse(kFailed);
  std::vector<db::FrequentContact> top;
  if (!accounts->empty()) {
    auto got = db::TopCorrespondents(*in.DB, *accounts, kContactDays, kContactCount);
    if (!got) return Refuse(kFailed);
    top = std::move(*got);
  }
  if (top.empty()) return DumpJSON(j);
  OrderedJson list = OrderedJson::array();
  for (const auto& p : top) list.push_back(OrderedJson{{"email", p.Email}, {"name", p.Name}, {"count", p.Count}});
  j["contacts"] = std::move(list);
  return DumpJSON(j);
}

std::string lumbetContactSearch(const ExecInputs& in, const wire::LumbetCommand& c) {
  OrderedJson j;
  j["ok"] = true;
  if (!in.Mail || c.GroupID <= 0 || Trim(c.Query).empty()) return DumpJSON(j);
  auto got = in.Mail->SearchContacts(c.GroupID, c.Query);
  if (!got) return Refuse("Kestiva could not search contacts right now.");
  if (got->empty()) return DumpJSON(j);
  OrderedJson list = OrderedJson::array();
  for (const auto& p : *got) list.push_back(OrderedJson{{"email", p.Email}, {"name", p.Name}});
  j["suggestions"] = std::move(list);
  return DumpJSON(j);
}

std::pair<std::optional<search::ServerSearchResponse>, std::string> lumbetDeepSearch(const Context& ctx,
                                                                                     const ExecInputs& in,
                                                                                     int64_t group_id,
                                                                                     const std::string& query) {
  if (!in.Mail || !in.DB || !in.Search) return {std::nullopt, ""};
  auto parsed = searchlang::ParseSearchQueryLenient(query);
  // Tags exist only in this database: the providers know nothing of them.
  if (!parsed.query || parsed.query->UsesTags()) return {std::nullopt, ""};
  auto [bounded, cancel] = WithTimeout(ctx, kDeepBound);
  search::inFlightServerSearch& slot = in.Search->inFlight();
  const uint64_t gen = slot.begin(cancel);
  auto resp = in.Search->runServerSearch(bounded, group_id, parsed.query, query, kDeepPerAccount);
  slot.end(gen);
  cancel();
  const auto group = static_cast<long long>(group_id);
  if (!resp) {
    Logf("lumbet: whole-mailbox search group=%lld: %s", group, resp.error().Message().c_str());
    return {std::nullopt, std::string(kDeepFailed)};
  }
  if (resp->StopReason == "canceled") return {std::nullopt, ""};
  for (const std::string& e : resp->Errors) Logf("lumbet: whole-mailbox search group=%lld: %s", group, e.c_str());
  return {std::move(*resp), ""};
}

std::string lumbetSearch(const Context& ctx, const ExecInputs& in, const wire::LumbetCommand& c) {
  OrderedJson j;
  j["ok"] = true;
  if (c.GroupID <= 0 || Trim(c.Query).empty() || !in.DB) return DumpJSON(j);
  const int64_t page = PageSize(c.Limit, kSearchPage), offset = Offset(c.Offset);
  std::shared_ptr<search::SearchService> svc = Searcher(in);
  search::SearchRequest req;
  req.Query = c.Query;
  req.GroupID = c.GroupID;
  req.Limit = static_cast<int>(page + 1);
  req.Offset = static_cast<int>(offset);
  req.Threaded = true;
  auto found = svc->Search(ctx, &req);
  if (!found) return Refuse("Kestiva could not search right now.");

  lumbet::LumbetBuilder b;
  Setup(b, in);
  lumbet::AccountCache cache(*in.DB);
  auto item = [&](const search::SearchResultDTO& hit) {
    wire::LumbetUnreadItem it = b.lumbetItem(cache, hit.Email);
    if (hit.ThreadCount > 1) it.ThreadCount = hit.ThreadCount;
    it.Snippet = lumbet::FirstRunes(it.Snippet, lumbet::kRowSnippet);
    return it;
  };
  std::vector<wire::LumbetUnreadItem> items;
  // What the list already shows, by message and by conversation.
  std::set<std::string> seen;
  auto see = [&](const db::Email& e) {
    seen.insert(e.ID);
    if (const std::string tid = Trim(e.ThreadID); !tid.empty()) seen.insert("t:" + tid);
  };
  for (const auto& hit : found->Results) {
    if (static_cast<int64_t>(items.size()) == page) break;
    items.push_back(item(hit));
    see(hit.Email);
  }
  if (static_cast<int64_t>(found->Results.size()) > page) j["hasMore"] = true;

  if (c.Deep && offset == 0) {
    j["deep"] = true;
    auto [resp, failure] = lumbetDeepSearch(ctx, in, c.GroupID, c.Query);
    if (!failure.empty()) j["deepError"] = failure;
    if (resp) {
      if (resp->Partial) j["deepPartial"] = true;
      int64_t added = 0;
      for (const auto& hit : resp->Results) {
        const std::string tid = Trim(hit.Email.ThreadID);
        if (seen.count(hit.Email.ID) || (!tid.empty() && seen.count("t:" + tid))) continue;
        see(hit.Email);
        items.push_back(item(hit));
        ++added;
      }
      if (added > 0) {
        j["deepFound"] = added;
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.Ts > b.Ts; });
      } else if (!resp->Errors.empty()) {
        j["deepError"] = std::string(kDeepFailed);
      }
    }
  }

  if (items.empty() && offset == 0) {
    if (auto others = svc->SearchOtherGroups(ctx, c.Query, c.GroupID); others && !others->empty()) {
      OrderedJson list = OrderedJson::array();
      for (const auto& g : *others) {
        OrderedJson e{{"groupId", g.GroupID}, {"name", g.Name}, {"count", g.Count}};
        if (g.HasMore) e["hasMore"] = true;
        list.push_back(std::move(e));
      }
      j["otherGroups"] = std::move(list);
    }
  }
  b.markLumbetNotes(items);
  b.markSendStates(items);
  if (!items.empty()) j["results"] = items;
  return DumpJSON(j);
}

}  // namespace kestiva::services::lumbetexec
