// What both backends do alike with a user's content, written once: the
// record feed's rules (which pushed writes are taken and how the feed is
// paged), the standin credentials' rules and the rows both backends read
// the same way. Each backend keeps only its SQL and its transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/metasync/metasync.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {

// A feed cursor as a sequence number; anything that does not parse is the
// start of the feed.
int64_t ParseSeq(std::string_view cursor);

// A record's identity: its namespace and logical key.
using RecordID = std::pair<std::string, std::string>;

// What the feed holds of one identity: its clock, whether it is a
// tombstone, and for a sender's decision its payload (empty for other
// kinds).
struct StoredClock {
  std::string hlc;
  bool deleted = false;
  std::string payload;
};

// The stored clocks of the given identities (identities with no row are
// left out).
using StoredClocks = std::function<Result<std::map<RecordID, StoredClock>>(const std::vector<RecordID>&)>;

// What a push of one batch takes.
struct PushPlan {
  // The winning writes in push order; accepted[i] is numbered with the
  // user's sequence + 1 + i.
  std::vector<metasync::SyncRecord> accepted;
  // For each identity with a winner, the index in `accepted` of its last
  // winning write, which is the row that stays (in identity order).
  std::vector<size_t> rows;
  // Identities whose stored row beat a write of the batch and which no
  // write of the batch replaced (in identity order). The store numbers
  // each stored row again after the accepted ones, so that the device
  // whose write lost reads what won in its next pull, and every device
  // ends with the same value.
  std::vector<RecordID> reserved;
};

// A pushed batch as the feed takes it: every record's origin dropped and
// a clock more than kMaxClockLeadMs ahead of `now_ms` taken as `now_ms`. A clock
// that does not parse could never be replaced by a later write of the
// same record, so it refuses the whole batch (ErrBadRecordClock).
Result<std::vector<metasync::SyncRecord>> PreparePush(const std::vector<metasync::SyncRecord>& records,
                                                      int64_t now_ms);

// The batch's record identities, each once, in the order they first occur;
// a sender's decision brings the identities of that sender's other
// decisions after it, which the push plan weighs it against.
std::vector<RecordID> DistinctRecordIDs(const std::vector<metasync::SyncRecord>& batch);

// Decides a prepared push: each record faces the stored clock of its
// identity or the batch's own earlier winner, and only a write that wins
// is taken. `stored` is asked once, for every identity DistinctRecordIDs
// gives (not at all for an empty batch).
//
// A sender has one decision, kept under one kind per decision (a block and
// a VIP of one sender are two identities): a live decision that wins its
// own identity also faces the sender's other live decisions. The newest by
// clock stands; an older live one is taken as a tombstone of itself,
// stamped with the newer decision's clock so that every device applies it
// (it follows the newer decision in the plan). A pushed decision older
// than a live one it meets is taken as a tombstone of its own clock, and
// the live one is fed again: the device that pushed it had put its own
// decision over that one.
Result<PushPlan> PlanPush(const std::vector<metasync::SyncRecord>& batch, const StoredClocks& stored);

// A record from the columns namespace, logical_key, payload, hlc, deleted.
template <class Rows>
metasync::SyncRecord RecordAt(const Rows& rows) {
  metasync::SyncRecord r;
  r.Namespace = rows.Text(0);
  r.LogicalKey = rows.Text(1);
  r.Payload = rows.Text(2);
  r.HLC = rows.Text(3);
  r.Deleted = rows.Int64(4) != 0;
  return r;
}

// The payload bytes of a feed page, beyond its first record: a page of
// records near their size limit would otherwise outgrow what a sealed
// answer can carry, and no device could read past it.
inline constexpr size_t kFeedPageBytes = size_t{16} << 20;

// One page of the feed after sequence `after` from rows of the record
// columns and server_seq, read in sequence order; a positive `limit` asks
// for limit + 1 rows, so that the page knows whether more follow. A paged
// read also ends once its payloads reach kFeedPageBytes.
template <class Rows>
Result<RecordsPage> ReadRecordsPage(Rows& rows, int64_t after, int64_t limit) {
  const bool paged = limit > 0;
  RecordsPage page;
  int64_t last = after;
  size_t bytes = 0;
  while (rows.Next()) {
    if (paged && (static_cast<int64_t>(page.records.size()) == limit ||
                  (!page.records.empty() && bytes + rows.Text(2).size() > kFeedPageBytes))) {
      page.more = true;
      break;
    }
    page.records.push_back(RecordAt(rows));
    bytes += page.records.back().Payload.size();
    last = rows.Int64(5);
  }
  if (Error e = rows.Err()) return Fail(e);
  page.cursor = std::to_string(last);
  return page;
}

// The records of rows of the record columns.
template <class Rows>
Result<std::vector<metasync::SyncRecord>> ReadRecords(Rows& rows) {
  std::vector<metasync::SyncRecord> out;
  while (rows.Next()) out.push_back(RecordAt(rows));
  if (Error e = rows.Err()) return Fail(e);
  return out;
}

// A standin credential as stored: the address lower-cased and the SMTP
// host trimmed.
StandinCredential StoredStandin(const StandinCredential& c);

// An SMTP change's host (trimmed) and port (587 when a host comes
// without one).
std::pair<std::string, int> StandinSMTP(std::string_view host, int port);

// A standin credential from the columns account_email, provider,
// auth_type, imap_host, imap_port, smtp_host, smtp_port, sealed,
// transport, group_uuid, group_name.
template <class Row>
StandinCredential StandinAt(const Row& row) {
  StandinCredential c;
  c.AccountEmail = row.Text(0);
  c.Provider = row.Text(1);
  c.AuthType = row.Text(2);
  c.IMAPHost = row.Text(3);
  c.IMAPPort = row.Int(4);
  c.SMTPHost = row.Text(5);
  c.SMTPPort = row.Int(6);
  const auto sealed = row.BlobAt(7);
  c.Sealed.assign(sealed.begin(), sealed.end());
  c.Transport = row.Text(8);
  c.GroupUUID = row.Text(9);
  c.GroupName = row.Text(10);
  return c;
}

// The first column of every row, as text.
template <class Rows>
Result<std::vector<std::string>> ReadTexts(Rows& rows) {
  std::vector<std::string> out;
  while (rows.Next()) out.push_back(rows.Text(0));
  if (Error e = rows.Err()) return Fail(e);
  return out;
}

// A page of triage failures is at most 100 long, 50 when the caller asks
// for nothing sensible.
inline int64_t TriagePageLimit(int64_t limit) { return limit < 1 || limit > 100 ? 50 : limit; }

// Triage failures from the columns id, account_email, message_id,
// subject, kind, detail, created_at.
template <class Rows>
Result<std::vector<TriageFailure>> ReadTriageFailures(Rows& rows) {
  std::vector<TriageFailure> out;
  while (rows.Next()) {
    out.push_back(TriageFailure{rows.Int64(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Text(4), rows.Text(5),
                                rows.Int64(6), rows.Text(7)});
  }
  if (Error e = rows.Err()) return Fail(e);
  return out;
}

// A statement's "did it touch a row" answer.
template <class R>
Result<bool> Touched(R r) {
  if (!r) return Fail(r.error());
  return r->rows_affected > 0;
}

}  // namespace kestiva::server::store
