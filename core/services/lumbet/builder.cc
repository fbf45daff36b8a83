/*
 * Reads one mail database and turns it into the phone's snapshot, group by group.
 * BuildLumbetSnapshot has buildGroup fill the accounts, counts, unread mail, tabs and priorities,
 * then runs the calendar, label and to-do steps over the groups already in the snapshot. Mail rows
 * pass through lumbetItem one at a time and then through the note and send-state marks in batches,
 * which rely on the Mine and MessageID values set before. An AccountCache lives for one group's
 * build, while the assistant's answers stay in the builder between snapshots.
 */
#include "core/services/lumbet/builder.h"

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/signatures.h"
#include "core/db/bundles/bundle_rules.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/lumbet/lumbet.h"
#include "core/db/tabs/tabs.h"
#include "core/db/views/bundle_heads.h"
#include "core/db/views/lists.h"
#include "core/db/views/thread_heads.h"
#include "core/db/checklist/checklist.h"
#include "core/services/actionbox/rules.h"
#include "core/services/actionbox/service.h"
#include "core/services/actionbox/tags.h"
#include "core/services/calendar/tasks.h"
#include "core/services/calendar/wire.h"
#include "core/services/send/send.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::lumbet {

namespace {

// Holds a single placeholder, the tab id, so the argument list passed with it must have exactly
// one value. A snooze that has not fired hides its message. Mail in the listed folders is left out
// too, unless a reminder on it has fired: an archived message comes back to its tab that way.
constexpr const char* kTabCondition =
    "(sz.email_id IS NULL OR sz.fired_at IS NOT NULL) AND emails.split_inbox_id = ? AND (emails.folder_id NOT IN "
    "(SELECT id FROM folders WHERE folder_type IN ('spam','trash','sent','drafts','archive','blocked')) OR emails.id "
    "IN (SELECT email_id FROM email_snooze WHERE kind = 'reminder' AND fired_at IS NOT NULL))";

}  // namespace

// Walks whole code points, so a cut never lands inside a character: one code point of "éa" is two
// bytes, and both are returned. Text shorter than n comes back whole.
std::string FirstRunes(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    // A reported length of 0 still moves on by one byte, or the same byte would be decoded again.
    i += len ? len : 1;
  }
  return s.substr(0, i);
}

// A failed read is remembered as well: the account then counts as not cloud, or has an empty
// address, for as long as this cache lives.
std::pair<bool, std::string> AccountCache::Get(int64_t account_id) {
  if (auto it = known_.find(account_id); it != known_.end()) return it->second;
  auto cloud = db::AccountCloudMode(db_, account_id);
  auto account = db::GetAccount(db_, account_id);
  auto& entry = known_[account_id];
  entry = {cloud && *cloud, account ? account->Email : std::string()};
  return entry;
}

bool AccountCache::InSent(int64_t account_id, int64_t folder_id) {
  auto it = sent_.find(account_id);
  if (it == sent_.end()) {
    // The empty set goes in before the folders are read, so an account whose read fails is not
    // asked about again and its mail is never found to be in Sent.
    it = sent_.emplace(account_id, std::set<int64_t>{}).first;
    if (auto folders = db::ListFoldersByAccount(db_, account_id)) {
      for (const auto& f : *folders) {
        // An account may have several Sent folders, hence a set. The type is compared without
        // regard to case or surrounding blanks.
        if (f.FolderType && EqualFoldASCII(TrimSpace(*f.FolderType), "sent")) it->second.insert(f.ID);
      }
    }
  }
  return it->second.count(folder_id) > 0;
}

std::function<std::vector<SendStateMark>(const std::vector<std::string>&)> SendStatesFrom(
    std::shared_ptr<send::SendService> send) {
  // The empty function is what markSendStates tests for before it calls the source.
  if (!send) return {};
  // The lambda holds its own shared_ptr, so the service stays alive as long as the returned
  // function does.
  return [send](const std::vector<std::string>& ids) {
    std::vector<SendStateMark> out;
    auto states = send->SendStates(ids);
    if (!states) return out;
    for (const auto& s : *states) out.push_back({s.MessageID, s.State, s.Message, s.Attempts, s.RetryAt});
    return out;
  };
}

std::vector<wire::LumbetAttachment> lumbetAttachmentsFor(const std::vector<db::AttachmentInfo>& attachments) {
  std::vector<wire::LumbetAttachment> out;
  for (const auto& a : attachments) {
    // Blank text counts as missing in both tests: a part number of spaces drops the attachment, a
    // content id of spaces does not.
    if (TrimSpace(a.PartNum).empty() || !TrimSpace(a.ContentID).empty()) continue;
    out.push_back({a.Filename, a.MimeType, a.PartNum, a.Size});
  }
  return out;
}

std::optional<wire::LumbetResurfaced> resurfacedFor(TimePoint now, const db::Email& row) {
  if (!row.IsSnoozed || row.SnoozeFiredAt.empty() || row.IsDone) return std::nullopt;
  auto fired = ParseRFC3339(row.SnoozeFiredAt);
  // The limit is inclusive: a reminder that fired exactly 72 hours ago is still reported. A fire
  // time that cannot be parsed gives no mark.
  if (!fired || now - *fired > kResurfacedFor) return std::nullopt;
  wire::LumbetResurfaced r;
  // Whatever is not "reminder" is sent as "snooze", so the phone sees just these two kinds.
  r.Kind = row.SnoozeKind == "reminder" ? "reminder" : "snooze";
  r.FiredAt = UnixMillis(*fired);
  if (row.SnoozeCondition == "if_no_reply") r.Condition = "if_no_reply";
  r.SnoozedAt = wire::LumbetMillis(row.SnoozedAt);
  return r;
}

std::string taskReason(const triage::ExtractedTask& task) {
  std::vector<std::string> parts;
  if (!TrimSpace(task.Due).empty()) parts.push_back("due " + task.Due);
  if (!TrimSpace(task.Amount).empty()) parts.push_back(task.Amount);
  std::string out;
  // The separator, a middle dot in UTF-8, is added only once there is text before it. A due of
  // "Friday" and an amount of "$40" give "due Friday · $40"; the amount alone gives "$40".
  for (const auto& p : parts) out += (out.empty() ? "" : " \xC2\xB7 ") + p;
  return out;
}

std::vector<wire::LumbetItem> lumbetPriorities(const triage::InboxHighlightsResult& hi) {
  std::vector<wire::LumbetItem> out;
  if (hi.Highlights) {
    for (const auto& h : *hi.Highlights) out.push_back({h.Subject, h.Sender, h.Subject, h.Why, h.EmailID});
  }
  if (hi.Tasks) {
    for (const auto& t : *hi.Tasks) out.push_back({t.Text, t.Sender, t.Subject, taskReason(t), t.EmailID});
  }
  // Highlights went in first, so the cut falls on tasks before it reaches them: 10 highlights and
  // 5 tasks leave all 10 highlights and the first 2 tasks.
  if (out.size() > kMaxPriorities) out.resize(kMaxPriorities);
  return out;
}

std::vector<wire::LumbetItem> needsYouFrom(const std::vector<agent::ActionAsk>& asks) {
  std::vector<wire::LumbetItem> out;
  for (const auto& a : asks) {
    // Tests what was kept, not what was looked at, so skipped asks do not use up the 12 places.
    if (out.size() == kMaxNeedsYou) break;
    const bool always = a.Group == "rsvp" || a.Group == "conflict" || a.Group == "reminder";
    if (a.Group == "presence") continue;
    // An "rsvp" ask on calendar-list mail stays; an ask of a group outside the three on the same
    // mail is dropped.
    if (!always && actionbox::isCalendarListMail(a.Email)) continue;
    std::string reason;
    for (const auto& r : a.Reasons) reason += (reason.empty() ? "" : " \xC2\xB7 ") + r;
    wire::LumbetItem it;
    it.Text = a.Email.Subject;
    it.Sender = TrimSpace(a.Email.Sender.Name).empty() ? a.Email.Sender.Email : a.Email.Sender.Name;
    it.Subject = a.Email.Subject;
    it.Reason = reason;
    it.EmailID = a.Email.ID;
    it.Group = a.Group;
    it.ThreadID = a.Email.ThreadID;
    it.Ts = wire::LumbetMillis(a.Email.Timestamp);
    it.Unread = !a.Email.IsRead;
    // The line under the subject, as the tab's rows have it: "text" is the
    // subject again.
    it.Snippet = FirstRunes(a.Email.Preview, kRowSnippet);
    out.push_back(std::move(it));
  }
  return out;
}

// The builder does not own the clock, so one that is set must outlive it.
TimePoint LumbetBuilder::now() const { return clock ? clock->Now() : RealClock().Now(); }

// Fills what one row and the account cache can tell. HasNote, Due and the send state are left for
// the batch passes, and the snippet is the whole preview, which lumbetRows shortens afterwards.
wire::LumbetUnreadItem LumbetBuilder::lumbetItem(AccountCache& cache, const db::Email& row) {
  wire::LumbetUnreadItem it;
  it.ID = row.ID;
  it.Sender = TrimSpace(row.Sender.Name).empty() ? row.Sender.Email : row.Sender.Name;
  it.SenderEmail = row.Sender.Email;
  it.Subject = row.Subject;
  it.Snippet = row.Preview;
  it.Ts = wire::LumbetMillis(row.Timestamp);
  it.Read = row.IsRead;
  it.To = row.ToAddrs;
  it.Cc = row.CcAddrs;
  it.ThreadID = row.ThreadID;
  if (row.ThreadCount > 1) it.ThreadCount = row.ThreadCount;
  it.Resurfaced = resurfacedFor(now(), row);
  if (row.IsSetAside) {
    it.SetAside = true;
    it.SetAsideAt = wire::LumbetMillis(row.SetAsideAt);
  }
  auto [cloud, address] = cache.Get(row.AccountID);
  // Without a message id the item is not marked as cloud, even on the hub. MessageID is set
  // nowhere else, so an item that skips this block can get no send state later.
  if ((ServerSide || cloud) && row.MessageID && !row.MessageID->empty()) {
    it.Cloud = true;
    it.Account = address;
    it.MessageID = *row.MessageID;
    it.Attachments = lumbetAttachmentsFor(row.Attachments);
  }
  // A conversation's row names the person it is with, so a row headed by
  // the user's own reply is told by its folder.
  if (!address.empty() && EqualFoldASCII(TrimSpace(row.Sender.Email), address)) it.Mine = true;
  // Catches the user's own mail when the sender address differs from the account's or the
  // account's address could not be read. Bundle rows are left out of the folder test.
  if (!it.Mine && !row.IsBundle && cache.InSent(row.AccountID, row.FolderID)) it.Mine = true;
  return it;
}

// Needs Mine and MessageID from lumbetItem. It asks the source once for the whole list, and not at
// all when no item qualifies.
void LumbetBuilder::markSendStates(std::vector<wire::LumbetUnreadItem>& items) {
  if (!Sources.SendStates || items.empty()) return;
  std::vector<std::string> ids;
  for (const auto& it : items) {
    if (it.Mine && !it.MessageID.empty()) ids.push_back(it.MessageID);
  }
  if (ids.empty()) return;
  std::map<std::string, SendStateMark> by;
  // The move happens only in the assignment itself, so MessageID is still intact when it serves as
  // the key. If an id comes back twice, the later state wins.
  for (auto& s : Sources.SendStates(ids)) by[s.MessageID] = std::move(s);
  for (auto& it : items) {
    if (!it.Mine) continue;
    auto f = by.find(it.MessageID);
    if (f == by.end()) continue;
    it.SendState = f->second.State;
    it.SendMessage = f->second.Message;
    it.SendAttempts = f->second.Attempts;
    if (f->second.RetryAt) it.SendRetryAt = UnixMillis(*f->second.RetryAt);
  }
}

// One lookup covers all the items. Due marks are asked for and set only on mail that is not the
// user's own, so Mine must be settled before this runs.
void LumbetBuilder::markLumbetNotes(std::vector<wire::LumbetUnreadItem>& items) {
  if (!DB || items.empty()) return;
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  auto noted = db::NotedEmailIDs(*DB, ids);
  if (!noted) return;
  std::vector<std::string> not_mine;
  for (auto& it : items) {
    it.HasNote = noted->count(it.ID) > 0;
    if (!it.Mine) not_mine.push_back(it.ID);
  }
  if (!Sources.DueMarks || not_mine.empty()) return;
  auto marks = Sources.DueMarks(*DB, not_mine, now());
  for (auto& it : items) {
    if (it.Mine) continue;
    if (auto m = marks.find(it.ID); m != marks.end()) it.Due = m->second;
  }
}

std::vector<wire::LumbetUnreadItem> LumbetBuilder::lumbetRows(const std::vector<db::Email>& rows, AccountCache& cache) {
  std::vector<wire::LumbetUnreadItem> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto it = lumbetItem(cache, row);
    // Cuts to 160 code points for list rows; the unread items in buildGroup call lumbetItem
    // directly and keep the full preview.
    it.Snippet = FirstRunes(it.Snippet, kRowSnippet);
    if (row.IsBundle) {
      it.Bundle = true;
      it.BundleCount = row.BundleCount;
      it.BundleThreads = row.BundleThreads;
      it.BundleUnread = row.BundleUnread;
      it.BundleSender = row.BundleSender;
      it.BundleSubject = row.BundleSubjectKey;
      // Clears the count lumbetItem may have set, since a bundle row carries its own BundleCount
      // and BundleThreads.
      it.ThreadCount = 0;
    }
    out.push_back(std::move(it));
  }
  // The marks wait until all rows are in, so a page of 30 costs one lookup per source rather than
  // 30.
  markLumbetNotes(out);
  markSendStates(out);
  return out;
}

// Needs DB to be set. A failed list read is passed on as an error, which buildTabs takes as a
// reason to leave the tab out.
Result<std::vector<wire::LumbetUnreadItem>> LumbetBuilder::tabPage(const std::string& tab_id,
                                                                   const std::vector<int64_t>& accounts, int64_t limit,
                                                                   int64_t offset, bool unread_first,
                                                                   AccountCache& cache) {
  const db::Args args{tab_id};
  auto bundles = db::HasBundleRules(*DB, accounts);
  Result<std::vector<db::Email>> rows = std::vector<db::Email>{};
  // A failed read of the bundle rules counts as having none, so the tab still shows, as plain
  // conversations.
  if (bundles && *bundles) {
    rows = unread_first ? db::ListBundleHeadsUnreadFirst(*DB, kTabCondition, args, accounts, limit, offset)
                        : db::ListBundleHeads(*DB, kTabCondition, args, accounts, limit, offset);
  } else {
    rows = unread_first ? db::ListThreadHeadsUnreadFirst(*DB, kTabCondition, args, accounts, limit, offset)
                        : db::ListThreadHeads(*DB, kTabCondition, args, accounts, limit, offset);
  }
  if (!rows) return Fail(rows.error());
  return lumbetRows(*rows, cache);
}

std::vector<wire::LumbetTab> LumbetBuilder::buildTabs(int64_t group_id, const std::vector<int64_t>& accounts,
                                                      AccountCache& cache) {
  std::vector<wire::LumbetTab> out;
  if (accounts.empty()) return out;
  std::map<std::string, std::string> builtin;
  for (const auto& t : tabs::getDefaultSplitInboxes()) builtin[t.ID] = t.Name;
  std::vector<std::pair<std::string, std::string>> order;
  // Fixes the order of the built-in tabs; an id missing from the defaults is skipped. The group's
  // own tabs follow, and "other" is appended last.
  for (const char* id : {"imbox", "vip", "calendar", "feed", "paper_trail"}) {
    if (auto it = builtin.find(id); it != builtin.end()) order.emplace_back(it->first, it->second);
  }
  if (auto custom = db::ListActiveSplitInboxesForGroup(*DB, group_id)) {
    for (const auto& t : *custom) {
      // A stored tab with a built-in id is passed over, otherwise that tab could appear twice.
      if (!builtin.count(t.ID)) order.emplace_back(t.ID, t.Name);
    }
  }
  if (auto it = builtin.find("other"); it != builtin.end()) order.emplace_back(it->first, it->second);
  auto stats = db::TabStats(*DB, accounts);
  if (!stats) return out;
  for (const auto& [id, name] : order) {
    db::TabStat st;
    if (auto it = stats->find(id); it != stats->end()) st = it->second;
    // Empty tabs are dropped before their page is read, which saves the query. "imbox" stays even
    // with no threads, so a group whose reads succeed has at least that tab when it is among the
    // defaults.
    if (st.Threads == 0 && id != "imbox") continue;
    auto page = tabPage(id, accounts, kTabPage, 0, false, cache);
    if (!page) continue;
    out.push_back({id, name, st.Threads, st.HasUnread, st.UnreadThreads, std::move(*page), false});
  }
  return out;
}

// Must run after g.Unread is filled, because the signature is made from it. The hub's pair of
// sources is used when both are set and bypasses ai_cache_; otherwise the assistant's pair is
// asked through the cache.
void LumbetBuilder::aiStep(const Context& ctx, wire::LumbetGroup& g) {
  const int64_t group_id = g.ID;
  if (Sources.Summary && Sources.Highlights) {
    if (auto sum = Sources.Summary(ctx, group_id)) g.Summary = *sum;
    auto hi = Sources.Highlights(ctx, group_id);
    if (!hi) return;
    g.Priorities = lumbetPriorities(triage::FilterAnsweredHighlights(DB.get(), group_id, *hi));
    return;
  }
  if (!Sources.AskSummary && !Sources.AskHighlights) return;
  // The assistant is asked again only once the group's unread mail moved:
  // a new total or a new newest message.
  const std::string sig = std::to_string(g.Unread.Total) + "|" +
                          std::to_string(g.Unread.Items.empty() ? int64_t{0} : g.Unread.Items.front().Ts);
  {
    // The lock covers just this block, so it is released before the assistant is asked.
    std::lock_guard lock(ai_mu_);
    // A stored entry is reused only if it holds a summary or at least one highlight or task. After
    // an answer with neither, the next build asks again even with the same signature.
    if (auto it = ai_cache_.find(group_id);
        it != ai_cache_.end() && it->second.sig == sig && (it->second.summary || it->second.hasHi)) {
      g.Summary = it->second.summary;
      if (it->second.hasHi && it->second.hi) {
        // Stored highlights are filtered on each reuse, because the user may have answered some of
        // them since they were fetched.
        g.Priorities = lumbetPriorities(triage::FilterAnsweredHighlights(DB.get(), group_id, *it->second.hi));
      }
      return;
    }
  }
  if (Sources.AskSummary) {
    if (auto sum = Sources.AskSummary(ctx, group_id, false)) g.Summary = *sum;
  }
  AICacheEntry entry;
  entry.sig = sig;
  if (Sources.AskHighlights) {
    if (auto hi = Sources.AskHighlights(ctx, group_id, false)) {
      // Unfiltered: the assistant already leaves closed highlights out.
      g.Priorities = lumbetPriorities(*hi);
      // Counted here because the next lines move the result into the entry. Zero found leaves
      // hasHi false, so an empty answer alone does not make a cache hit.
      const size_t found = (hi->Highlights ? hi->Highlights->size() : 0) + (hi->Tasks ? hi->Tasks->size() : 0);
      entry.hasHi = found > 0;
      entry.hi = std::move(*hi);
    }
  }
  entry.summary = g.Summary;
  std::lock_guard lock(ai_mu_);
  // Replaces the group's earlier entry, so there is one answer per group, the one for its latest
  // signature.
  ai_cache_[group_id] = std::move(entry);
}

// Appends to each group's Tasks without clearing them, so it should run once per snapshot.
void LumbetBuilder::fillTasks(wire::LumbetSnapshot& snap, TimePoint at) {
  if (!DB) return;
  // Goes back 21 days from the snapshot's time and takes the local day: at noon on 22 March the
  // cutoff is 1 March.
  const std::string cutoff = DayText(at - std::chrono::hours(24 * 21), tz::Local());
  for (auto& g : snap.Groups) {
    // Comes before the to-dos are read, so the list below reflects the store as this step leaves
    // it. The callback is told of each returned item even if that read then fails.
    for (const auto& item : calendar::ReconcileScheduledTasks(DB.get(), g.ID)) {
      if (Sources.OnTaskReverted) Sources.OnTaskReverted(g.ID, item);
    }
    auto items = db::ListChecklistForLumbet(*DB, g.ID, cutoff);
    if (!items) continue;
    // Has to happen before the copy below, which takes SourceEmailID and the other fields from
    // these items.
    calendar::resolveTaskEmailLinks(*DB, g.ID, *items);
    for (const auto& t : *items) {
      g.Tasks.push_back({t.ID, t.Text, t.Source, t.WeekOf, t.State, t.Sender, t.DueAt, t.Due, t.SourceEmailID,
                         t.Subject});
    }
    g.CanScheduleTasks = calendar::TaskScheduleTarget(DB.get(), g.ID, nullptr, false).has_value();
  }
}

void LumbetBuilder::fillCalendars(wire::LumbetSnapshot& snap) {
  if (!DB || !ServerSide) return;
  for (auto& g : snap.Groups) {
    // Cleared first, so a second call replaces the entries instead of doubling them.
    g.Calendars.clear();
    for (auto& entry : calendar::CalendarAccountsJSON(calendar::HubCalendars(DB.get(), g.ID))) {
      g.Calendars.push_back(std::move(entry));
    }
  }
}

// Has the signature of LumbetSources::DueMarks, so it can be assigned to that source as it is.
std::map<std::string, wire::LumbetDue> DueMarksFromTags(db::Database& db, const std::vector<std::string>& ids,
                                                        TimePoint now) {
  std::map<std::string, wire::LumbetDue> out;
  for (auto& [id, m] : actionbox::DueMarksForEmails(&db, ids, actionbox::WorkingHoursNow(&db, now))) {
    out[id] = {m.Date, m.Label, m.State, m.Source};
  }
  return out;
}

// Needs DB to be set. Each failing read leaves its own part empty and the rest goes on; the order
// matters only where a later step uses an earlier one, as the AI step does with the unread mail.
wire::LumbetGroup LumbetBuilder::buildGroup(const Context& ctx, int64_t group_id, const std::string& name) {
  wire::LumbetGroup g;
  g.ID = group_id;
  g.Name = name;
  // The counts and lists hold the mail the desktop's own lists show; the
  // accounts the phone writes from are the ones this computer syncs.
  auto ids = db::ListShownAccountIDsByGroup(*DB, group_id);
  const std::vector<int64_t> accounts = ids ? *ids : std::vector<int64_t>{};
  auto active = db::ListActiveAccountIDsByGroup(*DB, group_id);
  auto count = [&](const char* tab) -> int64_t {
    // A group with no shown accounts counts as 0 without a query.
    if (accounts.empty()) return 0;
    auto n = db::GetEmailCountByCategory(*DB, tab, accounts);
    return n ? *n : 0;
  };
  g.Counts = {count("imbox"), count("vip"), count("feed")};
  // Shared by the accounts, unread items and tabs of this group, then dropped, so the next
  // snapshot sees changed account settings.
  AccountCache cache(*DB);
  auto def = db::ResolveDefaultFrom(*DB, group_id);
  for (int64_t id : active ? *active : std::vector<int64_t>{}) {
    auto a = db::GetAccount(*DB, id);
    if (!a) continue;
    wire::LumbetAccount la;
    la.ID = id;
    la.Email = a->Email;
    la.Cloud = ServerSide || cache.Get(id).first;
    // If the default sender cannot be read, no account is marked as the default.
    la.DefaultFrom = def && *def == id;
    // An empty signature text leaves out the two switches along with it.
    if (auto sig = db::GetAccountSignature(*DB, id); sig && sig->found && !sig->signature.Text.empty()) {
      la.Signature = sig->signature.Text;
      la.SignatureOnNew = sig->signature.OnNew;
      la.SignatureOnReply = sig->signature.OnReply;
    }
    g.Accounts.push_back(std::move(la));
  }
  // The total is a count of its own, while the items stop at 50 and reach back 30 days, so the
  // total can be larger than the list.
  if (auto n = db::CountUnreadByGroup(*DB, group_id)) g.Unread.Total = *n;
  if (auto rows = db::RecentUnread(*DB, group_id, kUnreadWindowDays, kUnreadItems, now())) {
    for (const auto& row : *rows) g.Unread.Items.push_back(lumbetItem(cache, row));
    // These rows do not go through lumbetRows, so both marks have to be called here.
    markLumbetNotes(g.Unread.Items);
    markSendStates(g.Unread.Items);
  }
  if (auto n = db::CountSetAsideByGroup(*DB, group_id)) g.SetAsideCount = *n;
  g.Tabs = buildTabs(group_id, accounts, cache);
  // A group has either the model's priorities or the action box's list.
  g.AIEnabled = Sources.AIEnabled && Sources.AIEnabled(group_id);
  if (!g.AIEnabled && Sources.AIOff) g.AIOff = Sources.AIOff(group_id);
  if (g.AIEnabled) {
    aiStep(ctx, g);
  } else if (Sources.ActionBox) {
    if (auto asks = Sources.ActionBox->ListActionBox(group_id)) g.NeedsYou = needsYouFrom(*asks);
  }
  return g;
}

// Group ids are taken in the order given, and that is the order of snap.Groups. Without a database
// the result still carries its time, with no groups.
wire::LumbetSnapshot LumbetBuilder::BuildLumbetSnapshot(const Context& ctx, const std::vector<int64_t>& group_ids) {
  wire::LumbetSnapshot snap;
  // Read once, so the stamp, calendar, day labels and to-do cutoff agree on the same moment even
  // if the build takes long.
  const TimePoint at = now();
  snap.GeneratedAt = UnixMillis(at);
  if (!DB) return snap;
  std::vector<std::pair<int64_t, std::vector<int64_t>>> members;
  for (int64_t id : group_ids) {
    auto g = db::GetAccountGroup(*DB, id);
    // Skipping here leaves the group out of both snap.Groups and members, so the two lists keep
    // the same groups in the same order.
    if (!g) continue;
    snap.Groups.push_back(buildGroup(ctx, id, g->Name));
    auto ids = db::ListActiveAccountIDsByGroup(*DB, id);
    // A failed account read still adds an entry with no accounts, which keeps members in step with
    // the groups.
    members.emplace_back(id, ids ? *ids : std::vector<int64_t>{});
  }
  CalendarOptions opts;
  opts.hub = ServerSide;
  opts.zones = Zones;
  // The steps from here on work on the groups already in the snapshot, so they must follow the
  // loop.
  fillCalendar(*DB, snap, members, at, opts);
  fillDayLabels(*DB, snap, at);
  fillTasks(snap, at);
  fillCalendars(snap);
  return snap;
}

}  // namespace kestiva::services::lumbet
