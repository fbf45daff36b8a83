/*
 * Turns unread mail into stored receipt extracts by picking, on each pass, between idling, an
 * incremental read and a full walk. RunPass first settles the time zone and, at intervals,
 * reconciles moved or restored mail; it then compares the highest row ids with those of the last
 * finished pass. Both kinds of walk pull id batches through a callback into walk, and receiptBatch
 * turns each batch into writes and marks stored by one call. The in-memory fingerprint decides
 * idling, while the stored scan mark lets a restarted process continue incrementally. Per-account
 * coverage is written last, once the outcome is known.
 */
#include "core/services/receiptpass/receiptpass.h"

#include <algorithm>
#include <exception>
#include <set>
#include <unordered_map>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/receipts/receipts.h"
#include "core/db/senders/classifications.h"
#include "core/db/senders/enrichment.h"
#include "core/receipts/extract/extract.h"
#include "core/services/receipts/receipts.h"
#include "core/tz/tz.h"

namespace kestiva::services::receiptpass {

namespace {

// Raising this makes a stored scan mark of a lower version fail the check in RunPass, which forces
// a full walk.
constexpr int64_t kVersion = 1;
constexpr const char* kPass = "receipts";
constexpr int kDefaultBatch = 500;
constexpr auto kDefaultPause = std::chrono::milliseconds(150);
constexpr int kDefaultMaxBatches = 40;
constexpr auto kReconcileEvery = std::chrono::seconds(600);
constexpr int64_t kFullWalkEvery = 86400;  // seconds
constexpr int kReconcileLimit = 2000;
constexpr size_t kBodyChunk = 50;

int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Sent mail and drafts are skipped without being parked; the other three types are also in
// ParkingFolder. An unknown folder arrives as an empty type and matches neither list, so its mail
// can still be read.
bool SkippedFolder(const std::string& type) {
  return type == "sent" || type == "drafts" || type == "trash" || type == "spam" || type == "blocked";
}

bool ParkingFolder(const std::string& type) { return type == "trash" || type == "spam" || type == "blocked"; }

}  // namespace

// What one pass carries from step to step.
struct ReceiptJob::Pass {
  TimePoint start{};
  Clock* clock = nullptr;
  int batch = kDefaultBatch;
  Duration pause = kDefaultPause;
  int max_batches = kDefaultMaxBatches;
  tz::Zone zone = tz::Zone::UTC();
  // Lives for one pass, so a changed folder type is seen by the next one. An empty optional
  // records a failed lookup, which is not repeated for each message in that folder.
  std::unordered_map<int64_t, std::optional<db::Folder>> folders;
  // Sorted because RunPass compares it element by element with the list in the stored mark.
  std::vector<int64_t> accounts;  // ascending
  TagPassReport report;
  bool reconciled = false;
  // Taken before the walk starts; empty when either query failed.
  std::optional<Fingerprint> fp;
  db::ReceiptScanMark mark;
  bool have_mark = false;
};

// Empty tables count as 0. A failed query gives no fingerprint, which rules out both idling and
// the incremental path. Moving mail between folders changes neither number, which is why RunPass
// reconciles before its idle check.
std::optional<ReceiptJob::Fingerprint> ReceiptJob::fingerprint() {
  db::Row mail = DB->QueryRow("SELECT COALESCE(MAX(rowid), 0) FROM emails");
  if (!mail.ok()) return std::nullopt;
  db::Row bodies = DB->QueryRow("SELECT COALESCE(MAX(rowid), 0) FROM email_bodies");
  if (!bodies.ok()) return std::nullopt;
  return Fingerprint{mail.Int64(0), bodies.Int64(0)};
}

// An exception ends up as the same empty result as mail without a receipt. The caller still marks
// the message, so one bad email neither fails its batch nor comes back on the next pass.
std::optional<::kestiva::receipts::Result> ReceiptJob::safeExtract(std::string_view subject, std::string_view name,
                                                        std::string_view address, std::string_view html,
                                                        std::string_view text, TimePoint sent) {
  try {
    return extract ? extract(subject, name, address, html, text, sent)
                   : ::kestiva::receipts::Extract(subject, name, address, html, text, sent);
  } catch (const std::exception& e) {
    Logf("receipts: extractor panic (email skipped): %s", e.what());
  } catch (...) {
    Logf("receipts: extractor panic (email skipped): unknown exception");
  }
  return std::nullopt;
}

// Collects everything first and stores it in the single call at the end. A failure before that
// returns with nothing from the batch written or marked. The result is the number of store rows
// changed.
Result<int64_t> ReceiptJob::receiptBatch(Pass& p, const std::vector<std::string>& ids) {
  db::Database& db = *DB;
  auto rows = db::EmailsDBByIDs(db, ids);
  if (!rows) return Fail(rows.error());
  std::set<std::string> paper_trail;
  // A failed tag lookup does not fail the batch: the set stays empty and the subject and tab
  // decide alone.
  if (auto tags = db::ClassificationsForEmails(db, ids, {"rule", "tab"})) {
    for (const auto& [id, list] : *tags) {
      for (const auto& c : list) {
        if (c.Tag == "rule:paper_trail" || c.Tag == "tab:paper_trail") paper_trail.insert(id);
      }
    }
  }
  std::vector<db::ReceiptExtractWrite> writes;
  std::vector<db::TagScanMark> marks;
  // Points into rows, which must stay unmodified until the body loop is done.
  std::vector<const db::EmailDB*> to_read;
  std::set<std::string> found;
  for (const db::EmailDB& e : *rows) {
    found.insert(e.ID);
    auto f = p.folders.find(e.FolderID);
    if (f == p.folders.end()) {
      auto got = db::GetFolderByID(db, e.FolderID);
      f = p.folders.emplace(e.FolderID, got ? std::optional<db::Folder>(*got) : std::nullopt).first;
    }
    const std::string type = f->second && f->second->FolderType ? *f->second->FolderType : "";
    const std::string tab(TrimSpace(e.SplitInboxID.value_or("")));
    // The folder type overrides everything else; after that any one of the subject check, the tab
    // or a tag is enough to have the message read.
    const bool read = !SkippedFolder(type) &&
                      (::kestiva::receipts::Precheck(e.Subject) || tab == "paper_trail" || paper_trail.count(e.ID) > 0);
    if (read) {
      to_read.push_back(&e);
      continue;
    }
    // Mail that is not read still gets a write without a result and a mark, but does not count as
    // Scanned. Parked tells trash, spam and blocked mail apart from the rest, so it can be picked
    // up again after it is restored.
    db::ReceiptExtractWrite w;
    w.EmailID = e.ID;
    w.AccountID = e.AccountID;
    w.Parked = ParkingFolder(type);
    writes.push_back(std::move(w));
    marks.push_back({e.ID, false});
  }
  // Loads bodies for at most 50 messages at a time to limit memory: 120 messages take three
  // lookups of 50, 50 and 20.
  for (size_t at = 0; at < to_read.size(); at += kBodyChunk) {
    std::vector<std::string> chunk_ids;
    for (size_t i = at; i < std::min(to_read.size(), at + kBodyChunk); ++i) chunk_ids.push_back(to_read[i]->ID);
    auto bodies = db::BodiesByID(db, chunk_ids);
    if (!bodies) return Fail(bodies.error());
    for (size_t i = at; i < std::min(to_read.size(), at + kBodyChunk); ++i) {
      const db::EmailDB& e = *to_read[i];
      TimePoint sent = db::parseReceiptTime(e.Timestamp).value_or(TimePoint{});
      auto b = bodies->find(e.ID);
      const bool has_body = b != bodies->end();
      // Without a body row the preview stands in as the text, and the mark below is flagged
      // partial. When the body arrives, the late-body phase reads the message again and clears the
      // flag.
      std::optional<::kestiva::receipts::Result> r =
          has_body ? safeExtract(e.Subject, e.SenderName, e.SenderEmail, b->second.HTML, b->second.Text, sent)
                   : safeExtract(e.Subject, e.SenderName, e.SenderEmail, "", e.Preview, sent);
      db::ReceiptExtractWrite w;
      w.EmailID = e.ID;
      w.AccountID = e.AccountID;
      w.MessageID = e.MessageID.value_or("");
      w.Timestamp = e.Timestamp;
      w.Result = std::move(r);
      writes.push_back(std::move(w));
      marks.push_back({e.ID, !has_body});
      ++p.report.Scanned;
    }
  }
  // An id whose email row did not come back gets a mark but no write, so the whole batch ends up
  // marked.
  for (const std::string& id : ids) {
    if (!found.count(id)) marks.push_back({id, false});
  }
  db::CountResult put = db::PutReceiptExtracts(db, writes, kVersion, marks, p.zone);
  if (put.err) return Fail(put.err);
  return put.count;
}

// Returns how many accounts had their coverage changed. A complete scan leaves ScannedFrom empty;
// an incomplete one stores the cursor time for each account, and with no cursor there is nothing
// to record.
int64_t ReceiptJob::storeCoverage(Pass& p, bool complete, const std::string& cursor_ts, bool refresh) {
  std::string scanned_from;
  if (!complete) {
    if (cursor_ts.empty()) return 0;
    if (auto t = db::parseReceiptTime(cursor_ts)) {
      scanned_from = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*t));
    }
  }
  int64_t changed = 0;
  for (int64_t account : p.accounts) {
    auto it = held_.find(account);
    // The oldest mail time is cached across passes and queried again on refresh, since deletions
    // can change it. A failed lookup skips that account for now and keeps any earlier cached
    // value.
    if (it == held_.end() || refresh) {
      auto oldest = oldestHook ? oldestHook(account) : db::OldestMailTimestamp(*DB, account);
      if (!oldest) continue;
      it = held_.insert_or_assign(account, *oldest).first;
    }
    db::ReceiptCoverage c;
    c.AccountID = account;
    c.ScannedFrom = scanned_from;
    c.HeldFrom = it->second;
    c.Complete = complete;
    if (auto got = db::SetReceiptCoverage(*DB, c); got && *got) ++changed;
  }
  return changed;
}

bool ReceiptJob::pauseAfterFullBatch(const Context& ctx, Pass& p) {
  DB->YieldToForegroundWrites();
  if (!SleepFor(ctx, p.pause)) {
    p.report.Yielded = true;
    return false;
  }
  return true;
}

// Stop conditions are checked between batches, so a batch that has begun is completed. With
// batches of 5 and a cap of 2, 12 messages end capped after 10, and the next pass reads the last 2
// and returns true. Exactly 10 messages also end capped, and the next pass finishes on an empty
// batch.
Result<bool> ReceiptJob::walk(const Context& ctx, Pass& p, const std::function<Result<std::vector<std::string>>()>& next) {
  TagPassReport& rep = p.report;
  for (;;) {
    if (ctx.Done() || (Busy && Busy())) {
      rep.Yielded = true;
      return false;
    }
    // Batches is shared by both phases of an incremental pass, so the late-body walk can start
    // with the cap already reached.
    if (rep.Batches >= p.max_batches) {
      rep.Capped = true;
      return false;
    }
    auto ids = next();
    if (!ids) return Fail(ids.error());
    if (ids->empty()) return true;
    auto changed = receiptBatch(p, *ids);
    if (!changed) return Fail(changed.error());
    ++rep.Batches;
    rep.Changed += *changed;
    // Tested before the cap, so a short last batch counts as finished even when it uses up the
    // allowance.
    if (static_cast<int>(ids->size()) < p.batch) return true;
    if (rep.Batches >= p.max_batches) {
      rep.Capped = true;
      return false;
    }
    if (!pauseAfterFullBatch(ctx, p)) return false;
  }
}

// Needs p.fp to be set, which RunPass checks. The cursors are local: a pass that stops early
// leaves the stored mark alone, and the next one starts from it again.
Error ReceiptJob::incrementalPass(const Context& ctx, Pass& p) {
  // New mail, in row order after the mark.
  int64_t mail_cursor = p.mark.MailRow;
  auto mail_done = walk(ctx, p, [&]() -> Result<std::vector<std::string>> {
    auto cands = db::ReceiptNewMailCandidates(*DB, kVersion, mail_cursor, p.batch);
    if (!cands) return Fail(cands.error());
    std::vector<std::string> ids;
    for (const auto& c : *cands) ids.push_back(c.ID);
    if (!cands->empty()) mail_cursor = cands->back().Row;
    return ids;
  });
  if (!mail_done) {
    last_finished_ = false;
    return mail_done.error();
  }
  // Late bodies, in body row order after the mark, once new mail is done.
  Result<bool> bodies_done = false;
  if (*mail_done) {
    int64_t body_cursor = p.mark.BodyRow;
    bodies_done = walk(ctx, p, [&]() -> Result<std::vector<std::string>> {
      auto cands = db::ReceiptLateBodyCandidates(*DB, body_cursor, p.batch);
      if (!cands) return Fail(cands.error());
      std::vector<std::string> ids;
      for (const auto& c : *cands) ids.push_back(c.ID);
      if (!cands->empty()) body_cursor = cands->back().BodyRow;
      return ids;
    });
    if (!bodies_done) {
      last_finished_ = false;
      return bodies_done.error();
    }
  }
  // False after an early stop in either phase, which keeps the next pass from idling on an
  // unchanged fingerprint.
  last_finished_ = *bodies_done;
  if (*bodies_done) {
    last_fp_ = *p.fp;
    // Copying the old mark keeps FullAt, so incremental passes do not postpone the daily full
    // walk. The rows come from the fingerprint, not the cursors: if it said 120 and row 121
    // arrived meanwhile, the next fingerprint differs and that row is looked at.
    db::ReceiptScanMark m = p.mark;
    m.MailRow = std::max(m.MailRow, p.fp->mail);
    m.BodyRow = std::max(m.BodyRow, p.fp->bodies);
    if (Error err = db::SetReceiptScanMark(*DB, m)) Logf("receipts: scan mark: %s", err.Message().c_str());
    if (p.report.Scanned >= 1 || p.reconciled) p.report.Changed += storeCoverage(p, true, "", p.reconciled);
  }
  return Error();
}

Result<TagPassReport> ReceiptJob::RunPass(const Context& ctx) {
  Pass p;
  p.clock = clock ? clock : &RealClock();
  p.start = p.clock->Now();
  if (!DB) return p.report;
  db::Database& db = *DB;
  if (Batch > 0) p.batch = Batch;
  if (Pause > Duration(0)) p.pause = Pause;
  if (MaxBatches > 0) p.max_batches = MaxBatches;
  auto finish = [&]() -> TagPassReport {
    p.report.Elapsed = p.clock->Now() - p.start;
    return p.report;
  };

  auto accounts = db::ListAccounts(db);
  if (!accounts) return Fail(accounts.error());
  if (accounts->empty()) return p.report;
  for (const auto& a : *accounts) p.accounts.push_back(a.ID);
  std::sort(p.accounts.begin(), p.accounts.end());

  p.zone = services::receipts::ReceiptZone(&db, "");
  // Existing months are re-keyed before anything new is stored, so old and new extracts are filed
  // under the same zone.
  if (db::ReceiptZoneApplied(db) != p.zone.Name()) {
    db::CountResult moved = db::RekeyReceiptMonths(db, p.zone);
    p.report.Changed += moved.count;
    if (moved.err) Logf("receipts: re-key months to %s: %s", p.zone.Name().c_str(), moved.err.Message().c_str());
  }

  const TimePoint now = p.clock->Now();
  // The first pass of a job always reconciles. The time is set before the work, so a failure waits
  // for the next cycle instead of repeating on each pass.
  if (last_reconcile_ == TimePoint{} || now - last_reconcile_ > kReconcileEvery) {
    last_reconcile_ = now;
    p.reconciled = true;
    if (auto n = db::ReconcileReceiptExtracts(db, kReconcileLimit, p.zone)) {
      p.report.Changed += *n;
    } else {
      Logf("receipts: reconcile: %s", n.error().Message().c_str());
    }
    // Takes one batch per cycle, outside walk, so it does not count towards the batch cap.
    if (auto restored = db::ReceiptRestoredCandidates(db, p.batch)) {
      if (!restored->empty()) {
        std::vector<std::string> ids;
        for (const auto& c : *restored) ids.push_back(c.ID);
        if (auto changed = receiptBatch(p, ids)) {
          p.report.Changed += *changed;
        } else {
          Logf("receipts: restored mail: %s", changed.error().Message().c_str());
        }
      }
    } else {
      Logf("receipts: restored mail: %s", restored.error().Message().c_str());
    }
  }

  p.fp = fingerprint();
  // Clears the request while reading it; a MarkDirty call during the walk sets it again for the
  // next pass.
  const bool was_dirty = dirty_.exchange(false);
  if (p.fp && last_finished_ && !was_dirty && *p.fp == last_fp_) {
    if (p.reconciled) p.report.Changed += storeCoverage(p, true, "", true);
    return finish();
  }

  ++walks_;
  std::tie(p.mark, p.have_mark) = db::GetReceiptScanMark(db);
  bool full = was_dirty || full_pending_;
  if (!full) {
    // Exactly 86400 seconds is still recent enough; 25 hours, or 90000 seconds, is not.
    full = !(p.have_mark && p.mark.Version >= kVersion && UnixSeconds(now) - p.mark.FullAt <= kFullWalkEvery);
  }
  // A fingerprint below the mark means the highest rows were deleted. SQLite can hand out such row
  // ids again, so row order would no longer show what is new. A changed account list also needs
  // the full walk.
  if (!full && p.fp && p.fp->mail >= p.mark.MailRow && p.fp->bodies >= p.mark.BodyRow &&
      p.accounts == p.mark.Accounts) {
    if (Error err = incrementalPass(ctx, p)) {
      finish();
      return Fail(err);
    }
    return finish();
  }

  // A full walk, newest first, resumable: marked mail is never offered again.
  if (p.have_mark) {
    // With the stored mark gone, a process restarted in the middle of the walk also chooses a full
    // one; full_pending_ does the same within this job.
    if (Error err = db::SetReceiptScanMark(db, std::nullopt)) Logf("receipts: scan mark: %s", err.Message().c_str());
  }
  full_pending_ = true;
  ++full_walks_;
  // The cursor starts over on each pass; resuming relies on the per-message marks.
  std::string cursor_ts;
  int64_t cursor_row = 0;
  auto walked = walk(ctx, p, [&]() -> Result<std::vector<std::string>> {
    auto cands = db::TagScanCandidates(db, std::nullopt, kPass, kVersion, cursor_ts, cursor_row, p.batch);
    if (!cands) return Fail(cands.error());
    std::vector<std::string> ids;
    for (const auto& c : *cands) ids.push_back(c.ID);
    if (!cands->empty()) {
      cursor_ts = cands->back().Timestamp;
      cursor_row = cands->back().Row;
    }
    return ids;
  });
  if (!walked) {
    last_finished_ = false;
    finish();
    return Fail(walked.error());
  }
  const bool finished = *walked;
  // A finished walk without a fingerprint has nothing to compare against later, so it stays
  // pending and is walked again.
  last_finished_ = p.fp.has_value() && finished;
  if (last_finished_) {
    last_fp_ = *p.fp;
    full_pending_ = false;
    db::ReceiptScanMark m;
    m.Version = kVersion;
    m.MailRow = p.fp->mail;
    m.BodyRow = p.fp->bodies;
    m.FullAt = UnixSeconds(p.clock->Now());
    m.Accounts = p.accounts;
    if (Error err = db::SetReceiptScanMark(db, m)) Logf("receipts: scan mark: %s", err.Message().c_str());
  }
  // Puts the request back after an early stop, so the next pass neither idles nor goes
  // incremental.
  if (!finished && was_dirty) dirty_.store(true);
  if (p.report.Scanned >= 1 || p.reconciled || was_dirty) {
    p.report.Changed += storeCoverage(p, finished, cursor_ts, p.reconciled);
  }
  return finish();
}

}  // namespace kestiva::services::receiptpass
