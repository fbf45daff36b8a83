// The drive link store, its background fill and the browser. See
// drive_links.h.
#include "core/db/attachments/drive_links.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.h"
#include "core/base/unicode_text.h"
#include "core/db/accounts/settings.h"
#include "core/db/attachments/attachments.h"
#include "core/db/attachments/internal.h"

namespace kestiva::db {

// The header's extern declaration gives this const its external linkage; without it the name would
// be local to this translation unit.
const Error ErrDriveLinksFillOutOfBudget = Error::New("drive links fill: pass out of budget");

namespace {

// Covers choosing candidates and extracting links. The final write runs on the caller's context
// instead, so a spent budget does not throw finished work away.
constexpr auto kPassBudget = std::chrono::milliseconds(300);
// Bodies are loaded this many at a time, which bounds memory and gives the pass a point between
// queries to notice that its budget is gone.
constexpr size_t kExtractChunk = 50;
// Counts messages read, not links returned: kind, title, duplicates and paging are all worked out
// afterwards on what these messages hold.
constexpr int kBrowserScanCap = 5000;

// For account 7 the key is "drive_links_drained_v1:7". Reader and writer of the latch both build
// it here, so they cannot drift apart.
std::string LatchKey(int64_t account_id) { return "drive_links_drained_v1:" + std::to_string(account_id); }

// Keeps the cause in the text while wrapping the sentinel, so callers can still recognise the
// error by identity.
Error OutOfBudget(const Error& cause) {
  return Error::WithCause(ErrDriveLinksFillOutOfBudget.Message() + ": " + cause.Message(), ErrDriveLinksFillOutOfBudget);
}

struct Candidate {
  std::string id;
  int64_t body_rowid = 0;
};

// next is the row id of the last body row looked at, candidate or not. done means that the table
// ran out before either the window or the limit did.
struct Walk {
  std::vector<Candidate> candidates;
  int64_t next = 0;
  bool done = false;
};

// Walks body rows from high to low row ids. Whether a row qualifies is selected as a column rather
// than filtered in WHERE, so rows of other accounts or already filled ones still use up the window
// and move the cursor. One pass thus reads a bounded number of rows even when few qualify.
Result<Walk> ChooseCandidates(const Context& ctx, Database& db, const std::vector<int64_t>& account_ids,
                              int64_t before, int window, int limit) {
  // The query uses a strict "<", so starting from the top needs a bound above any real row id.
  int64_t cursor = before < 1 ? std::numeric_limits<int64_t>::max() : before;
  auto rows = db.QueryContext(ctx,
                              "SELECT b.rowid, e.id, e.drive_links IS NULL AND e.account_id IN (SELECT value FROM "
                              "json_each(?)) FROM email_bodies b JOIN emails e ON e.id = b.email_id WHERE b.rowid < ? "
                              "ORDER BY b.rowid DESC LIMIT ?",
                              {JSONList(account_ids), cursor, window});
  if (!rows) return Fail(Wrap("drive links candidates", rows.error()));
  Walk w;
  w.next = before;
  int read = 0;
  while (rows->Next()) {
    ++read;
    // Set before the limit check, so the row that fills the limit counts as passed and the next
    // pass starts right below it.
    w.next = rows->Int64(0);
    if (rows->Bool(2)) w.candidates.push_back({rows->Text(1), rows->Int64(0)});
    if (static_cast<int>(w.candidates.size()) >= limit) break;
  }
  if (Error err = rows->Err()) return Fail(Wrap("drive links candidates", err));
  // With a window of 2000 and a limit of 200, reading 1500 rows with 30 candidates is done.
  // Reaching either bound exactly is not, even on the last row; the following pass then reads
  // nothing and reports done.
  w.done = read < window && static_cast<int>(w.candidates.size()) < limit;
  return w;
}

}  // namespace

std::string encodeDriveLinks(const std::vector<DriveLink>& links) {
  // The browser query leaves out messages by comparing the column with the text '[]', so an empty
  // list has to be stored in exactly this form.
  if (links.empty()) return "[]";
  return drivelinks::MarshalDriveLinks(links);
}

// Text that does not parse gives an empty list, not an error, so one damaged row cannot fail a
// whole listing.
std::vector<DriveLink> decodeDriveLinks(const std::string& text) {
  if (text.empty() || text == "[]") return {};
  auto links = drivelinks::UnmarshalDriveLinks(text);
  return links ? *links : std::vector<DriveLink>{};
}

Result<std::pair<std::vector<DriveLink>, bool>> GetEmailDriveLinks(Database& db, const std::string& email_id) {
  Row r = db.pointQueryRow("SELECT drive_links FROM emails WHERE id = ?", {email_id});
  // Tested before the general failure check, which would otherwise turn an unknown message into an
  // error.
  if (Is(r.Err(), kErrNoRows)) return std::pair<std::vector<DriveLink>, bool>{{}, false};
  if (!r.ok()) return Fail(r.Err());
  if (r.IsNull(0)) return std::pair<std::vector<DriveLink>, bool>{{}, false};
  return std::pair<std::vector<DriveLink>, bool>{decodeDriveLinks(r.Text(0)), true};
}

std::string emailSubject(Database& db, const std::string& email_id) {
  Row r = db.pointQueryRow("SELECT subject FROM emails WHERE id = ?", {email_id});
  return r.ok() ? r.Text(0) : std::string();
}

// Picks candidates, extracts their links chunk by chunk outside any transaction, then stores
// everything in one short write. Results stay in memory until then, so a failure on the way leaves
// the column untouched.
Result<DriveLinksFillResult> FillMissingDriveLinks(const Context& ctx, Database& db,
                                                   const std::vector<int64_t>& account_ids,
                                                   const DriveLinksFillPass& pass) {
  if (account_ids.empty()) return DriveLinksFillResult{0, pass.Before, true};
  const TimePoint start = db.clock().Now();
  // Derived from ctx, so a cancelled caller ends the budget as well. That is why ctx is examined
  // whenever the budget is done: only then can the two causes be told apart.
  auto [budget, cancel] = WithTimeout(ctx, kPassBudget);
  // Calls cancel on every return path. It holds a reference, so it must be declared after cancel
  // in order to be destroyed first.
  struct CancelAtExit {
    CancelFunc& f;
    ~CancelAtExit() { f(); }
  } cancel_at_exit{cancel};
  const int window = pass.Window < 1 ? 2000 : pass.Window;
  const int limit = pass.Limit >= 1 && pass.Limit <= 500 ? pass.Limit : 200;

  auto walk = ChooseCandidates(budget, db, account_ids, pass.Before, window, limit);
  if (!walk) {
    if (budget.Done() && !ctx.Done()) return Fail(OutOfBudget(walk.error()));
    return Fail(walk.error());
  }
  // Still progress: the cursor moves past the rows examined even though none needed filling.
  if (walk->candidates.empty()) return DriveLinksFillResult{0, walk->next, walk->done};

  std::vector<std::pair<std::string, std::string>> results;  // message id, JSON
  bool stopped = false;
  for (size_t at = 0; at < walk->candidates.size() && !stopped; at += kExtractChunk) {
    size_t n = std::min(kExtractChunk, walk->candidates.size() - at);
    std::vector<std::string> ids;
    for (size_t i = 0; i < n; ++i) ids.push_back(walk->candidates[at + i].id);
    Error failure;
    // A spent budget is turned into a failed result, so it takes the same route as a query that
    // timed out. The descending order in the query matches the walk, which the cursor calculation
    // below relies on.
    auto rows = budget.Done() ? Result<Rows>(Fail(budget.Err()))
                              : db.QueryContext(budget,
                                                "SELECT e.id, COALESCE(e.subject, ''), COALESCE(b.content, ''), "
                                                "COALESCE(b.content_html, '') FROM email_bodies b JOIN emails e ON "
                                                "e.id = b.email_id WHERE e.id IN (SELECT value FROM json_each(?)) "
                                                "AND e.drive_links IS NULL ORDER BY b.rowid DESC",
                                                {JSONList(ids)});
    if (!rows) {
      failure = Wrap("drive links bodies", rows.error());
    } else {
      while (rows->Next()) {
        auto links = drivelinks::Extract(rows->Text(3), rows->Text(2), rows->Text(1));
        results.emplace_back(rows->Text(0), encodeDriveLinks(links));
        // Checked after the result is kept, so even one very slow message is finished and the next
        // pass can begin below it.
        if (db.clock().Now() - start > kPassBudget) {
          stopped = true;
          break;
        }
      }
      if (!stopped && rows->Err()) failure = Wrap("drive links bodies", rows->Err());
    }
    // The order decides the outcome: a cancelled caller gets its own error, a real failure
    // discards the pass, and a spent budget is an error only when nothing was extracted. Otherwise
    // the partial results are kept.
    if (failure) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (!budget.Done()) return Fail(failure);
      if (results.empty()) return Fail(OutOfBudget(failure));
      stopped = true;
    }
  }

  DriveLinksFillResult out{static_cast<int>(results.size()), walk->next, walk->done};
  // An interrupted pass may not claim the whole walk. With candidates at rows 90, 80, 70 and 60
  // and the last result from 80, Next becomes 80 and the next pass resumes at 70.
  if (stopped) {
    out.Done = false;
    out.Next = pass.Before;
    if (!results.empty()) {
      for (const auto& c : walk->candidates) {
        if (c.id == results.back().first) out.Next = c.body_rowid;
      }
    }
  }
  if (results.empty()) return out;
  if (ctx.Done()) return Fail(ctx.Err());
  Error err = db.writeTxWithoutGenBump(ctx, [&](Tx& tx) -> Error {
    for (const auto& [id, json] : results) {
      // The NULL test is repeated because links may have been stored since the bodies were read;
      // those are left as they are.
      if (auto r = tx.Exec("UPDATE emails SET drive_links = ? WHERE id = ? AND drive_links IS NULL", {json, id}); !r) {
        return r.error();
      }
    }
    return {};
  });
  if (err) return Fail(err);
  return out;
}

// Anything but exactly "1", a failed read included, counts as not drained.
bool DriveLinksDrained(Database& db, int64_t account_id) {
  Row r = db.pointQueryRow("SELECT value FROM preferences WHERE key = ? AND group_id IS NULL", {LatchKey(account_id)});
  return r.ok() && r.Text(0) == "1";
}

Error MarkDriveLinksDrained(Database& db, int64_t account_id) {
  return SetPreference(db, LatchKey(account_id), std::nullopt, "1");
}

// Filters by kind and title run before duplicates are dropped, so a document whose newest link
// does not match can still appear from an older message that does.
Result<std::vector<DriveLinkBrowserRow>> ListDriveLinksForBrowser(const Context& ctx, Database& db,
                                                                  const DriveLinkListFilter& f) {
  std::vector<DriveLinkBrowserRow> rows_out;
  if (f.AccountIDs.empty()) return rows_out;
  // Values are pushed in the order of the placeholders: accounts, sender, from, to, scan cap. A
  // new condition must add its text and its value at the same point.
  Args args{JSONList(f.AccountIDs)};
  std::string where =
      "e.drive_links IS NOT NULL AND e.drive_links <> '[]' AND e.account_id IN (SELECT value FROM json_each(?)) AND "
      "e.is_deleted = 0 AND NOT " +
      quarantineCondition("e");
  if (!f.SenderEmail.empty()) {
    where += " AND e.sender_email = ?";
    args.push_back(f.SenderEmail);
  }
  if (!f.DateFrom.empty()) {
    where += " AND e.timestamp >= ?";
    args.push_back(f.DateFrom);
  }
  if (!f.DateTo.empty()) {
    where += " AND e.timestamp <= ?";
    args.push_back(f.DateTo);
  }
  const bool asc = f.Sort == "date_asc";
  args.push_back(kBrowserScanCap);
  // INDEXED BY makes SQLite reject the statement when that index is missing or unusable, so
  // changes to the conditions must be checked against it.
  auto rows = db.QueryContext(ctx,
                              "SELECT e.id, e.account_id, e.drive_links, COALESCE(e.sender_name, ''), e.sender_email, "
                              "COALESCE(e.subject, ''), e.timestamp FROM emails e INDEXED BY idx_emails_drive_links "
                              "WHERE " +
                                  where + " ORDER BY e.timestamp " + (asc ? "ASC" : "DESC") + " LIMIT ?",
                              args);
  if (!rows) return Fail(Wrap("list drive links", rows.error()));
  const std::string title_query = ToLowerUnicode(TrimUnicodeSpace(f.TitleQuery));
  std::unordered_map<std::string, size_t> by_file;  // file id -> index in rows_out
  std::vector<bool> removed;
  while (rows->Next()) {
    for (const auto& link : decodeDriveLinks(rows->Text(2))) {
      if (!f.Kind.empty() && f.Kind != link.Kind) continue;
      if (!title_query.empty() && ToLowerUnicode(link.Title).find(title_query) == std::string::npos) continue;
      DriveLinkBrowserRow r;
      r.EmailID = rows->Text(0);
      r.AccountID = rows->Int64(1);
      r.URL = link.URL;
      r.FileID = link.FileID;
      r.Kind = link.Kind;
      r.Title = link.Title;
      r.SenderName = rows->Text(3);
      r.SenderEmail = rows->Text(4);
      r.Subject = rows->Text(5);
      r.Timestamp = rows->Text(6);
      auto it = by_file.find(link.FileID);
      if (it != by_file.end()) {
        if (!asc) continue;  // newest first: the first row seen stays
        // Oldest first, a later row is the newer one and replaces the earlier. The old row is only
        // flagged, since erasing it would shift the positions kept in by_file.
        removed[it->second] = true;
      }
      by_file[link.FileID] = rows_out.size();
      rows_out.push_back(std::move(r));
      removed.push_back(false);
    }
  }
  if (Error err = rows->Err()) return Fail(Wrap("list drive links", err));
  std::vector<DriveLinkBrowserRow> kept;
  kept.reserve(rows_out.size());
  for (size_t i = 0; i < rows_out.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(rows_out[i]));
  }
  if (f.Sort == "name_asc") {
    // Rows arrive newest first here, and the stable sort keeps that order among titles that are
    // equal when lower-cased.
    std::stable_sort(kept.begin(), kept.end(), [](const DriveLinkBrowserRow& a, const DriveLinkBrowserRow& b) {
      return ToLowerUnicode(a.Title) < ToLowerUnicode(b.Title);
    });
  }
  size_t offset = f.Offset < 0 ? 0 : static_cast<size_t>(f.Offset);
  size_t limit = f.Limit >= 1 && f.Limit <= 500 ? static_cast<size_t>(f.Limit) : 100;
  // Paging works on the list without duplicates. This check also keeps the iterator arithmetic
  // below within the vector.
  if (offset >= kept.size()) return std::vector<DriveLinkBrowserRow>{};
  auto first = kept.begin() + offset;
  auto last = kept.begin() + std::min(kept.size(), offset + limit);
  return std::vector<DriveLinkBrowserRow>(std::make_move_iterator(first), std::make_move_iterator(last));
}

}  // namespace kestiva::db
