/*
 * Pages through unscanned mail and writes up to three tag sets per message: tabs and rules from
 * the tab walk, and a due date from the text. RunPass owns the loop, the cursor and the caches
 * kept for one pass; tagBatch turns one page of candidates into tag writes and scan marks and
 * stores them together. The tab sets come first, because a message's first tab helps decide
 * whether its text is searched for a date. A message is marked even when it gets no tag, which
 * normally keeps it out of the next pass.
 */
#include "core/services/tagpass/tagpass.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/db/messages/bodies_table.h"
#include "core/services/actionbox/rules.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/email_tasks.h"
#include "core/services/patterns/patterns.h"
#include "core/services/tabs/resolve/security.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::tagpass {

namespace {

// Defaults for TagJob fields left at 0 or less. Together they bound one pass to 40 × 500 = 20,000
// messages.
constexpr int kBatch = 500;
constexpr Duration kPause = std::chrono::milliseconds(150);
constexpr int kMaxBatches = 40;
constexpr size_t kDueChars = 6000;

// A folder that can't be found, or has no type, counts as taggable.
bool untaggedFolder(const std::optional<db::Folder>& f) {
  if (!f || !f->FolderType) return false;
  const std::string& t = *f->FolderType;
  return t == "sent" || t == "drafts" || t == "trash" || t == "spam" || t == "blocked";
}

// Mail in these folders is still tagged, but walkTags then gives none of its tags full confidence.
bool secondaryFolder(const std::optional<db::Folder>& f) {
  return f && f->FolderType && (*f->FolderType == "archive" || *f->FolderType == "all_mail");
}

bool feedLikeTab(std::string_view tab) { return tab == "feed" || tab == "calendar" || tab == "paper_trail"; }

db::Classification tag(std::string text, double confidence) {
  db::Classification c;
  c.Tag = std::move(text);
  c.Confidence = confidence;
  c.Source = "rules";
  return c;
}

// The first n code points of s, and whether it was longer.
std::pair<std::string_view, bool> firstChars(std::string_view s, size_t n) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    size_t len = 1;
    DecodeRune(s, i, &len);
    // Moves on by at least one byte, so the loop ends whatever length DecodeRune reports.
    i += std::max<size_t>(len, 1);
    ++chars;
  }
  // A text of exactly n code points is not reported as longer.
  return {s.substr(0, std::min(i, s.size())), i < s.size()};
}

// Adds the zone's offset before formatting, so the first ten characters are the local day: 23:30
// UTC on 2024-03-12 at an offset of +2 h gives 2024-03-13.
std::string dayOf(const dates::ZonedTime& t) { return FormatRFC3339(t.At + t.Zone.OffsetAt(t.At)).substr(0, 10); }

}  // namespace

FamilyTags walkTags(const std::vector<tabs::catHit>& hits, bool primary) {
  FamilyTags out;
  std::set<std::string> tabs_seen, rules_seen;
  for (size_t i = 0; i < hits.size(); ++i) {
    // Full confidence goes by position among the hits, not among the tags: when the first hit is
    // "other", its rule gets 1.0 and the first tab tag still gets 0.5.
    const double conf = (i == 0 && primary) ? 1.0 : 0.5;
    const auto& h = hits[i];
    if (!h.Tab.empty() && h.Tab != "other" && tabs_seen.insert(h.Tab).second) out.tab.push_back(tag("tab:" + h.Tab, conf));
    if (!h.Rule.empty() && rules_seen.insert(h.Rule).second) out.rule.push_back(tag("rule:" + h.Rule, conf));
  }
  return out;
}

FamilyTags tagFamiliesFor(const tabs::catContext& cat, const db::EmailDB& e, const std::optional<db::Folder>& folder,
                          const std::vector<std::string>& labels) {
  // tagBatch still writes these empty sets, which clears tags the message had before it moved
  // here.
  if (untaggedFolder(folder)) return {};
  std::vector<tabs::catHit> hits;
  // Done mail and a tab chosen by hand record no hits.
  tabs::categorizeWalkSelf(labels, cat.inboxes, cat.customs, e, &cat.allowed, &cat.vipSenders, &cat.self, &hits);
  return walkTags(hits, !secondaryFolder(folder));
}

// Rejects by sender, then by bulk and tab traits, then by calendar content. own is searched with
// the trimmed, lower-case address, so its entries must be in that form.
bool tagPersonMail(const db::EmailDB& e, const std::set<std::string>& own, const std::string& first_tab) {
  const std::string sender = ToLowerASCII(TrimSpace(e.SenderEmail));
  if (sender.empty() || own.count(sender)) return false;
  if (patterns::isAutomatedSender(sender)) return false;
  if (tabs::isBulkMail(e)) return false;
  if (feedLikeTab(first_tab)) return false;
  // first_tab is empty when the walk gave no tab, so the tab id stored on the row is checked as
  // well.
  if (e.SplitInboxID && feedLikeTab(TrimSpace(*e.SplitInboxID))) return false;
  if (!actionbox::calendarParts(e).empty()) return false;
  return !patterns::isCalendarInvitationSubject(e.Subject);
}

// Joins the subject and the start of the body into one text and takes the date emailDeadline finds
// there. noBody is set whether or not a date turns up, so a date from the preview still leads to a
// partial mark.
DueTag dueTagFor(db::Database& db, const db::EmailDB& e, const dates::ZonedTime& now) {
  DueTag out;
  const dates::ZonedTime sent = calendar::emailSentAt(&e, now);
  std::string body;
  if (auto b = db::CanonicalBody(db, e.ID); b) body = *b;
  // text is a view into body, so body must stay unchanged while text is in use.
  std::string_view text = TrimUnicodeSpace(body);
  if (text.empty()) {
    out.noBody = true;
    text = TrimUnicodeSpace(e.Preview);
  }
  std::string whole(TrimUnicodeSpace(e.Subject));
  whole += "\n\n";
  auto [cut, longer] = firstChars(text, kDueChars);
  whole += cut;
  if (longer) whole += "…";
  // Both times passed are the sent time, not the time of the pass, so mail read weeks later is
  // still judged from when it was sent.
  auto hit = calendar::emailDeadline(whole, sent, sent);
  if (!hit) return out;
  out.date = dayOf(hit->When);
  out.found = !out.date.empty();
  return out;
}

Result<int64_t> RequestRetag(db::Database* db, int64_t group_id) {
  if (!db || group_id <= 0) return int64_t{0};
  auto n = db::ResetTagScans(*db, group_id, kPass);
  if (!n) return n;
  // A failure here is returned although the first reset has been made. On success this second
  // count is dropped.
  if (auto r = db::ResetTagScans(*db, group_id, "receipts"); !r) return Fail(r.error());
  return n;
}

Result<TagPassReport> TagJob::RunPass(const Context& ctx) {
  Clock& clk = clock ? *clock : RealClock();
  const TimePoint start = clk.Now();
  TagPassReport rep;
  if (!DB) return rep;
  const int batch = Batch > 0 ? Batch : kBatch;
  const Duration pause = Pause > Duration{0} ? Pause : kPause;
  const int max_batches = MaxBatches > 0 ? MaxBatches : kMaxBatches;

  auto listed = db::ListAccounts(*DB);
  if (!listed) return Fail(listed.error());
  if (listed->empty()) return rep;
  std::map<int64_t, db::Account> accounts;
  for (const auto& a : *listed) accounts[a.ID] = a;
  // Fixed once, so that all batches of the pass work from the same moment.
  const dates::ZonedTime now = calendar::TaskNow(DB.get(), "", clk.Now());

  // Timestamp and row of the last candidate read; the next read goes on from there. The row tells
  // apart messages that share a timestamp.
  std::string cursor_ts;
  int64_t cursor_row = 0;
  // Filled by tagBatch and kept across batches, so an account's rules or a folder are loaded once
  // per pass. Changes made meanwhile show in the next pass.
  std::map<int64_t, std::unique_ptr<accountCtx>> contexts;
  std::map<int64_t, std::optional<db::Folder>> folders;
  auto done = [&]() -> Result<TagPassReport> {
    rep.Elapsed = clk.Now() - start;
    return rep;
  };
  while (rep.Batches < max_batches) {
    if (ctx.Done() || (Busy && Busy())) {
      rep.Yielded = true;
      break;
    }
    auto cands = db::TagScanCandidates(*DB, std::nullopt, kPass, kPassVersion, cursor_ts, cursor_row, batch);
    if (!cands) {
      rep.Elapsed = clk.Now() - start;
      return Fail(cands.error());
    }
    if (cands->empty()) break;
    cursor_ts = cands->back().Timestamp;
    cursor_row = cands->back().Row;
    auto changed = tagBatch(*cands, accounts, contexts, folders, now);
    if (!changed) {
      rep.Elapsed = clk.Now() - start;
      return Fail(changed.error());
    }
    rep.Batches++;
    rep.Scanned += static_cast<int64_t>(cands->size());
    rep.Changed += *changed;
    // A short page means no more candidates. It is tested before the cap, so with batches of 2 and
    // a cap of 2, three messages end uncapped, while six stop after four with Capped set.
    if (static_cast<int>(cands->size()) < batch) break;
    if (rep.Batches >= max_batches) {
      rep.Capped = true;
      break;
    }
    DB->YieldToForegroundWrites();
    // A sleep cut short through the context is reported the same way as a busy user.
    if (!SleepFor(ctx, pause)) {
      rep.Yielded = true;
      break;
    }
  }
  return done();
}

// Reads first and writes once at the end, so an error on the way leaves this batch unmarked and a
// later pass meets it again.
Result<int64_t> TagJob::tagBatch(const std::vector<db::TagScanCandidate>& batch,
                                 const std::map<int64_t, db::Account>& accounts,
                                 std::map<int64_t, std::unique_ptr<accountCtx>>& contexts,
                                 std::map<int64_t, std::optional<db::Folder>>& folders, const dates::ZonedTime& now) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const auto& c : batch) ids.push_back(c.ID);
  auto rows = db::EmailsDBByIDs(*DB, ids);
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::vector<db::Classification>> dues;
  if (auto d = db::ClassificationsForEmails(*DB, ids, {"due"}); d) dues = std::move(*d);
  std::set<std::string> with_events;
  if (auto w = db::EmailIDsWithCalendarEvents(*DB, ids); w) with_events = std::move(*w);

  std::vector<db::FamilyWrite> writes;
  std::vector<db::TagScanMark> marks;
  std::set<std::string> found;
  for (const db::EmailDB& e : *rows) {
    found.insert(e.ID);
    auto ci = contexts.find(e.AccountID);
    if (ci == contexts.end()) {
      auto ai = accounts.find(e.AccountID);
      if (ai == accounts.end()) {
        // Its account is gone: scanned, nothing to tag.
        marks.push_back({e.ID, false});
        continue;
      }
      auto made = std::make_unique<accountCtx>();
      made->cat = tabs::loadCatContext(*DB, ai->second);
      made->own = calendar::calendarOwnAddresses(*DB, ai->second);
      ci = contexts.emplace(e.AccountID, std::move(made)).first;
    }
    const accountCtx& ac = *ci->second;
    auto fi = folders.find(e.FolderID);
    // A failed lookup is cached as no folder, which the folder checks treat as taggable and
    // primary.
    if (fi == folders.end()) {
      std::optional<db::Folder> f;
      if (auto got = db::GetFolderByID(*DB, e.FolderID); got) f = *got;
      fi = folders.emplace(e.FolderID, std::move(f)).first;
    }
    const std::optional<db::Folder>& folder = fi->second;

    FamilyTags fam = tagFamiliesFor(ac.cat, e, folder, tabs::parseLabelsJSON(e.Labels));
    // Must be read before fam.tab is moved from below. substr(4) drops the prefix, so "tab:vip"
    // gives "vip".
    const std::string first_tab = fam.tab.empty() ? "" : fam.tab.front().Tag.substr(4);
    writes.push_back({e.ID, "tab", 2, std::move(fam.tab)});
    writes.push_back({e.ID, "rule", 2, std::move(fam.rule)});

    auto di = dues.find(e.ID);
    const bool ai_due = di != dues.end() && std::any_of(di->second.begin(), di->second.end(),
                                                        [](const db::Classification& c) { return c.Source == "ai"; });
    // A due date from the "ai" source wins: no "due" set is written, so it stays, and the mark is
    // complete, so a body that comes later doesn't bring the message back.
    if (ai_due) {
      marks.push_back({e.ID, false});
      continue;
    }
    bool partial = false;
    std::vector<db::Classification> due;
    // Flags and set lookups go first, because dueTagFor reads the body from the database. Mail
    // turned away here keeps partial false, as its body would not be searched anyway.
    if (!untaggedFolder(folder) && !e.IsDone && !with_events.count(e.ID) && tagPersonMail(e, ac.own, first_tab)) {
      DueTag d = dueTagFor(*DB, e, now);
      partial = d.noBody;
      if (d.found) due.push_back(tag("due:" + d.date, 1.0));
    }
    // Written even when empty, so a date from an earlier scan goes once the message no longer
    // yields one.
    writes.push_back({e.ID, "due", 1, std::move(due)});
    marks.push_back({e.ID, partial});
  }
  // Deleted between the two reads: scanned, nothing to tag.
  for (const auto& id : ids) {
    if (!found.count(id)) marks.push_back({id, false});
  }
  auto put = db::PutTagsAndScans(*DB, writes, kPass, kPassVersion, marks);
  if (put.err) return Fail(put.err);
  return put.count;
}

}  // namespace kestiva::services::tagpass
