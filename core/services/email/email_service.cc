// The list requests of the page: routing a filter to one store list, the
// in-memory filter after paging, the single-flight front, and the single
// message, thread, search and sender reads beside them.
#include "core/services/email/email_service.h"

#include <algorithm>
#include <cstdio>

#include "core/base/json.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/messages/emails.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/tabs/first_contact.h"
#include "core/db/triage/triage.h"
#include "core/db/views/participants.h"
#include "core/db/views/thread_heads.h"
#include "core/wire/views.h"

namespace kestiva::services::email {

// One shared value: cloudModeGate wraps it with the address of the account concerned.
const Error kErrCloudSynced = Error::New("account is cloud-synced; this device runs no mail provider for it");

namespace {

// Compares bytes as they are, so callers lower-case both sides first. An empty needle is found in
// everything, which is why callers skip empty queries before they get here.
bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The query of one list request (see getEmails); a free function so that an
// abandoned flight holds only what it shares.
Result<std::vector<db::Email>> listEmails(const Context& ctx, const std::shared_ptr<db::Database>& dbp,
                                          const std::shared_ptr<tabs::BundleTotals>& totals, const db::EmailFilter* f) {
  db::Database& db = *dbp;
  // The defaults apply only where the field is unset; a limit of 0 in the filter is passed on as
  // 0.
  int64_t limit = f && f->Limit ? *f->Limit : 200;
  int64_t offset = f && f->Offset ? *f->Offset : 0;
  auto scope = tabs::scopeAccountIDs(db, f);
  if (!scope) return Fail(scope.error());
  // Must return here. An unset scope turns into an empty list on the next line, so a scope that
  // matches no account would look just like no scope at all.
  if (scope->empty) return std::vector<db::Email>{};
  const std::vector<int64_t> ids = scope->ids.value_or(std::vector<int64_t>{});

  const std::string folder = f && f->FolderType ? *f->FolderType : "";
  const std::string tab = f && f->SplitInboxID ? *f->SplitInboxID : "";
  const std::string bundle_sender = f && f->BundleSender ? *f->BundleSender : "";
  const bool threaded = f && f->Threaded;
  // True only when the filter asks for IsRead = false. The tab lists below apply it in the query,
  // so their pages are filled with unread rows; the other lists leave it to the filter after
  // paging.
  const bool unread_only = f && f->IsRead && !*f->IsRead;

  Result<std::vector<db::Email>> rows;
  // The first branch that fits decides, and the order matters: a filter with folder "done" and
  // HasNote lists done mail, and a tab counts only when no folder, note or bundle was asked for.
  if (folder == "done") {
    rows = db::ListDoneEmails(db, ids, limit, offset);
  } else if (folder == "snoozed") {
    // The whole snoozed view of the group: no account scope, no paging.
    if (!f->GroupID || *f->GroupID <= 0) return std::vector<db::Email>{};
    // f cannot be null here: folder is non-empty only when it came from the filter.
    rows = db::ListSnoozedByGroup(db, *f->GroupID);
  } else if (f && f->HasNote && *f->HasNote) {
    rows = db::ListEmailsWithNotes(db, ids, limit, offset);
  } else if (!folder.empty()) {
    rows = db::ListEmailsByFolderType(db, folder, ids, limit, offset);
  } else if (!bundle_sender.empty()) {
    // With a tab, the members are those in the tab's own scope. Without one, they are the awake
    // messages that the tab folder rule admits.
    db::SqlCond cond;
    if (!tab.empty()) {
      cond = db::TabScope(tab);
    } else {
      cond.sql = db::AwakeCondition() + " AND " + db::TabFolderRule();
    }
    rows = db::ListBundleMembersCtx(ctx, db, cond.sql, cond.args, false, ids, bundle_sender,
                                    f->BundleSubjectKey.value_or(""), limit, offset);
  } else if (tab == "attachments" && threaded) {
    // "attachments" selects by has_attachment, not by category, so it has to be tested before the
    // general tab branches.
    rows = db::ListThreadHeadsCtx(ctx, db, db::AwakeCondition() + " AND emails.has_attachment = 1", {}, false, ids,
                                  limit, offset);
  } else if (tab == "attachments") {
    rows = db::ListEmailsWithAttachments(db, ids, limit, offset);
  } else if (!tab.empty() && threaded) {
    db::SqlCond cond = db::TabScope(tab, unread_only);
    bool unread_first = f->SortUnreadFirst.value_or(false);
    auto has_rules = db::HasBundleRules(db, ids);
    // A failed rule lookup is treated like having no rules: the page gets plain thread heads
    // instead of an error.
    if (!has_rules || !*has_rules) {
      rows = db::ListThreadHeadsCtx(ctx, db, cond.sql, cond.args, unread_first, ids, limit, offset);
    } else if (f->LazyBundleTotals) {
      // Read before the query. If a write lands while the list is being read, its totals are filed
      // under the older generation, not under a newer one whose changes they may lack.
      uint64_t gen = db.WriteGeneration();
      rows = db::ListBundleHeadsLazyCtx(ctx, db, cond.sql, cond.args, unread_first, ids, limit, offset);
      if (rows && totals) totals->cache().fill(gen, tabs::bundleTotalsScope(ids, cond.sql, cond.args), *rows);
    } else {
      rows = db::ListBundleHeadsCtx(ctx, db, cond.sql, cond.args, unread_first, ids, limit, offset);
    }
  } else if (!tab.empty()) {
    rows = unread_only ? db::ListUnreadEmailsByCategory(db, tab, ids, limit, offset)
                       : db::ListEmailsByCategory(db, tab, ids, limit, offset);
  } else {
    rows = db::ListEmails(db, ids, limit, offset);
  }
  if (!rows) return Fail(rows.error());
  if (!f) return rows;
  // Runs after limit and offset were applied, so a page can come back short: 200 rows of which 30
  // are important give 30. A short page therefore does not mean the end of the list.
  return EmailService::applySecondaryFilters(*rows, *f);
}

}  // namespace

Clock& EmailService::clk() const { return clock ? *clock : RealClock(); }

tabs::BundleTotals& EmailService::bundleTotals() {
  // Made on first use, so DB must be set before the first list request. call_once lets concurrent
  // first requests share one object.
  std::call_once(bundle_totals_once_, [this] {
    bundle_totals_ = std::make_shared<tabs::BundleTotals>();
    bundle_totals_->DB = DB;
  });
  return *bundle_totals_;
}

// Requests with equal text may share one flight, so a filter field that changes the result has to
// appear in the JSON. "null" cannot collide with the object text of a real filter.
std::string EmailService::emailFilterKey(const db::EmailFilter* filter) {
  if (!filter) return "null";
  return wire::JSONText(*filter);
}

// Every condition that is set must hold; an unset one lets the message through.
bool EmailService::emailMatchesFilter(const db::EmailFilter& f, const db::Email& e) {
  if (f.IsImportant && *f.IsImportant != e.IsImportant) return false;
  if (f.IsRead && *f.IsRead != e.IsRead) return false;
  if (f.IsDone && *f.IsDone != e.IsDone) return false;
  if (f.HasAttachment && *f.HasAttachment != e.HasAttachment) return false;
  // The message's own flag may be unset too, and then it fails both a filter for true and one for
  // false.
  if (f.NeedsSenderDecision && (!e.NeedsSenderDecision || *e.NeedsSenderDecision != *f.NeedsSenderDecision)) {
    return false;
  }
  if (f.FromSender && !f.FromSender->empty()) {
    std::string q = ToLowerUnicode(*f.FromSender);
    if (!Contains(ToLowerUnicode(e.Sender.Email), q) && !Contains(ToLowerUnicode(e.Sender.Name), q)) return false;
  }
  if (f.SearchQuery && !f.SearchQuery->empty()) {
    std::string q = ToLowerUnicode(*f.SearchQuery);
    if (!Contains(ToLowerUnicode(e.Subject), q) && !Contains(ToLowerUnicode(e.Preview), q) &&
        !Contains(ToLowerUnicode(e.Content), q)) {
      return false;
    }
  }
  // One shared label is enough. Labels are compared whole and without case, so "work" matches
  // "Work" but not "Homework".
  if (!f.Labels.empty()) {
    bool any = false;
    for (const std::string& want : f.Labels) {
      std::string w = ToLowerUnicode(want);
      for (const std::string& have : e.Labels) {
        if (ToLowerUnicode(have) == w) any = true;
      }
    }
    if (!any) return false;
  }
  return true;
}

// Keeps the order of the rows, which carries the sorting done by the store.
std::vector<db::Email> EmailService::applySecondaryFilters(const std::vector<db::Email>& rows,
                                                           const db::EmailFilter& filter) {
  std::vector<db::Email> out;
  out.reserve(rows.size());
  for (const db::Email& e : rows) {
    if (emailMatchesFilter(filter, e)) out.push_back(e);
  }
  return out;
}

// The direct way, without joining a flight. bundleTotals() is called for its effect alone: it
// creates the bundle_totals_ passed on the next line.
Result<std::vector<db::Email>> EmailService::getEmails(const Context& ctx, const db::EmailFilter* filter) {
  bundleTotals();
  return listEmails(ctx, DB, bundle_totals_, filter);
}

Result<std::vector<db::Email>> EmailService::GetEmails(const Context& ctx, const db::EmailFilter* filter) {
  // A request made after any write never joins a flight started before it;
  // limit and offset are in the filter, so every page is its own flight.
  std::string key = emailFilterKey(filter) + "|wgen=" + std::to_string(DB->WriteGeneration());
  // The filter belongs to the caller, and a flight can outlast a caller that gives up, so the
  // flight works on a copy.
  std::optional<db::EmailFilter> copy;
  if (filter) copy = *filter;
  bundleTotals();
  std::shared_ptr<db::Database> dbp = DB;
  std::shared_ptr<tabs::BundleTotals> totals = bundle_totals_;
  // Captures the shared pointers and not the service, and runs under the flight's context rather
  // than the caller's. An abandoned query thus keeps alive what it uses.
  return listFlights_.Do(ctx, key, ListFlightBound, [dbp, totals, copy](const Context& fctx) {
    return listEmails(fctx, dbp, totals, copy ? &*copy : nullptr);
  });
}

Result<std::vector<db::BundleTotals>> EmailService::GetBundleTotals(const Context& ctx, const db::EmailFilter* filter,
                                                                    const std::vector<db::BundleKey>& keys) {
  return bundleTotals().GetBundleTotals(ctx, filter, keys);
}

namespace {

// A missing row is a success without a value; any other failure is an error prefixed with what.
// Callers can so tell an absent message from a failed read.
Result<std::optional<db::Email>> OneEmail(Result<db::EmailDB> row, const char* what) {
  if (!row) {
    if (Is(row.error(), db::kErrNoRows)) return std::optional<db::Email>();
    return Fail(Wrap(what, row.error()));
  }
  return std::optional<db::Email>(db::ToEmail(*row));
}

}  // namespace

Result<std::optional<db::Email>> EmailService::GetEmailByID(const std::string& id) {
  return OneEmail(db::GetEmail(*DB, id), "get email by id");
}

Result<std::optional<db::Email>> EmailService::GetEmailWithoutBody(const std::string& id) {
  return OneEmail(db::GetEmailWithoutBody(*DB, id), "get email without body");
}

Result<std::vector<db::Email>> EmailService::GetThread(const std::string& thread_id, std::optional<int64_t> group_id) {
  if (thread_id.empty()) return std::vector<db::Email>{};
  // Stays empty when no group is given, which leaves the thread unrestricted by account. A group
  // that shows no account must therefore return early below, or its empty list would lift the
  // restriction.
  std::vector<int64_t> ids;
  if (group_id && *group_id > 0) {
    auto shown = db::ListShownAccountIDsByGroup(*DB, *group_id);
    if (!shown) return Fail(shown.error());
    if (shown->empty()) return std::vector<db::Email>{};
    ids = *shown;
  }
  return db::GetThreadMessages(*DB, thread_id, ids);
}

Result<std::vector<db::Email>> EmailService::SearchEmails(const std::string& query) {
  // An error rather than an empty list, which would look like a search without matches.
  if (!LocalSearch) return Fail(Error::New("search emails: local search is not available"));
  return LocalSearch(query, 200, std::nullopt);
}

// Does not report errors: a group id of 0 or a failed read gives a profile with the address as its
// name.
db::SenderProfile EmailService::GetSenderProfile(int64_t group_id, const std::string& address) {
  if (group_id > 0) {
    auto p = db::GetSenderProfile(*DB, group_id, address);
    if (p) return *p;
  }
  db::SenderProfile minimal;
  minimal.Email = address;
  minimal.Name = address;
  return minimal;
}

Result<std::vector<std::string>> EmailService::ListFirstContactPrompts(std::optional<int64_t> group_id,
                                                                       std::optional<int64_t> account_id,
                                                                       const std::vector<int64_t>& excluded) {
  std::vector<int64_t> scope;
  if (account_id && *account_id > 0) {
    // The account wins over the group. With neither, the list is empty, unlike TabStats, which
    // then covers all accounts.
    scope = {*account_id};
  } else if (auto ids = resolveGroupAccountIDs(group_id)) {
    scope = *ids;
  } else {
    return std::vector<std::string>{};  // neither an account nor a group
  }
  std::erase_if(scope, [&](int64_t id) { return std::find(excluded.begin(), excluded.end(), id) != excluded.end(); });
  if (scope.empty()) return std::vector<std::string>{};
  return db::ListFirstContactPromptIDs(*DB, scope);
}

// The result has three forms: no value when there is no group or the lookup fails, the ids of the
// shown accounts, or a single -1 for a group that shows none.
std::optional<std::vector<int64_t>> EmailService::resolveGroupAccountIDs(std::optional<int64_t> group_id) {
  if (!group_id || *group_id <= 0) return std::nullopt;
  auto ids = db::ListShownAccountIDsByGroup(*DB, *group_id);
  if (!ids) return std::nullopt;
  // An empty list would read as no restriction in TabStats and as all views in markViewsDirty. -1
  // keeps the list non-empty while lying outside the positive ids used for accounts.
  if (ids->empty()) return std::vector<int64_t>{-1};
  return *ids;
}

void EmailService::markViewsDirty(const std::vector<int64_t>& account_ids) {
  // An empty list means that the accounts are not known, so everything is marked. MarkCalendarRead
  // gets here when its group lookup fails after the mail was already changed.
  if (account_ids.empty()) {
    if (MarkAllViewsDirty) MarkAllViewsDirty();
    return;
  }
  if (!MarkViewsDirtyForAccount) return;
  for (int64_t id : account_ids) MarkViewsDirtyForAccount(id);
}

// An empty Error lets the caller go on. Only an account that was found and has CloudMode set is
// refused, and with ServerPrimary the account is not even looked up.
Error EmailService::cloudModeGate(int64_t account_id) {
  if (ServerPrimary) return Error();
  auto acct = db::GetAccount(*DB, account_id);
  if (!acct || !acct->CloudMode) return Error();
  return Wrap(acct->Email, kErrCloudSynced);
}

// Puts the refused action in front and keeps the cause: for "snooze" the text begins "snooze is
// not available on this device".
Error EmailService::cloudModeUnsupported(const std::string& what, const Error& cause) {
  return Wrap(what + " is not available on this device", cause);
}

}  // namespace kestiva::services::email
