/*
 * Decides in memory which pushed records the feed takes, and normalises standin credentials. A
 * push goes through PreparePush, which checks and caps its clocks, and then PlanPush, which
 * fetches the stored clocks of the identities from DistinctRecordIDs and weighs each record
 * against them. PlanPush writes what it takes back into that clock map, so later records of a
 * batch face the earlier winners and the batch's order matters.
 */
#include "server/internal/store/content.h"

#include <charconv>
#include <set>

#include "core/base/text.h"

namespace kestiva::server::store {

const Error ErrBadRecordClock = Error::New("record clock does not parse");

// The whole text must be a number: "12" gives 12, while "12x", an empty cursor and a value too
// large for int64_t give 0.
int64_t ParseSeq(std::string_view cursor) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), v);
  if (ec != std::errc() || p != cursor.data() + cursor.size()) return 0;
  return v;
}

Result<std::vector<metasync::SyncRecord>> PreparePush(const std::vector<metasync::SyncRecord>& records,
                                                      int64_t now_ms) {
  std::vector<metasync::SyncRecord> batch;
  batch.reserve(records.size());
  for (const metasync::SyncRecord& in : records) {
    metasync::SyncRecord r = in;
    r.Origin.clear();
    auto clock = metasync::ParseHLC(r.HLC);
    if (!clock) return Fail(Error::WithCause("record clock does not parse: " + Quote(r.HLC), ErrBadRecordClock));
    // A clock that needs no capping keeps the exact text that was pushed, which lets PlanPush
    // recognise a retry of it by plain string equality.
    if (auto held = metasync::HeldClock(*clock, now_ms); held.WallMillis != clock->WallMillis) r.HLC = held.String();
    batch.push_back(std::move(r));
  }
  return batch;
}

std::vector<RecordID> DistinctRecordIDs(const std::vector<metasync::SyncRecord>& batch) {
  std::vector<RecordID> ids;
  std::set<RecordID> seen;
  auto add = [&](std::string_view ns, const std::string& key) {
    if (seen.emplace(std::string(ns), key).second) ids.emplace_back(std::string(ns), key);
  };
  for (const metasync::SyncRecord& r : batch) {
    add(r.Namespace, r.LogicalKey);
    if (!metasync::IsSenderDecisionKind(r.Namespace)) continue;
    // The list includes the record's own kind, which `seen` drops. An identity left out here would
    // look to PlanPush as if it had no stored row.
    for (std::string_view other : metasync::kSenderDecisionKinds) add(other, r.LogicalKey);
  }
  return ids;
}

Result<PushPlan> PlanPush(const std::vector<metasync::SyncRecord>& batch, const StoredClocks& stored) {
  PushPlan plan;
  if (batch.empty()) return plan;
  auto current = stored(DistinctRecordIDs(batch));
  if (!current) return Fail(current.error());
  std::map<RecordID, size_t> last;
  // Records whose stored copy beat what this push carried: the device that
  // pushed must read the standing copy again, after its own push.
  std::set<RecordID> lost;
  auto take = [&](metasync::SyncRecord r) {
    // The id is copied before the record is moved away, and the size before the push is the
    // record's index. When an identity wins twice, both writes stay in `accepted` but `last`
    // points at the later one.
    RecordID id{r.Namespace, r.LogicalKey};
    (*current)[id] = StoredClock{r.HLC, r.Deleted, metasync::IsSenderDecisionKind(r.Namespace) ? r.Payload : ""};
    last[id] = plan.accepted.size();
    plan.accepted.push_back(std::move(r));
  };
  for (const metasync::SyncRecord& in : batch) {
    RecordID id{in.Namespace, in.LogicalKey};
    if (auto it = current->find(id); it != current->end() && !metasync::ClockWins(in.HLC, it->second.hlc)) {
      // The same write again (a retried push) lost nothing.
      if (!last.contains(id) && it->second.hlc != in.HLC) lost.insert(id);
      continue;
    }
    // A tombstone only has to win its own identity; it is not weighed against the sender's other
    // decisions.
    if (in.Deleted || !metasync::IsSenderDecisionKind(in.Namespace)) {
      take(in);
      continue;
    }
    // The sender's other live decisions: the newest of them and this one
    // stands, the rest give way to it.
    bool stands = true;
    std::string newest_hlc = in.HLC;
    std::vector<RecordID> live;
    RecordID newest = id;
    // Say a live decision is stored at clock 5. One pushed under another kind at 7 gives the
    // pushed one at 7, then a tombstone of the old one at 7. Pushed at 3, it gives a tombstone of
    // itself at 3, then the stored one again at 5.
    for (std::string_view other : metasync::kSenderDecisionKinds) {
      if (other == in.Namespace) continue;
      auto it = current->find(RecordID{std::string(other), in.LogicalKey});
      if (it == current->end() || it->second.deleted) continue;
      live.push_back(it->first);
      if (metasync::ClockWins(it->second.hlc, newest_hlc)) {
        stands = false;
        newest_hlc = it->second.hlc;
        newest = it->first;
      }
    }
    if (stands) {
      take(in);
    } else {
      metasync::SyncRecord withdrawn = in;
      withdrawn.Payload.clear();
      withdrawn.Deleted = true;
      take(std::move(withdrawn));
      // A newest decision found in `last` was accepted from this batch already, so it is being fed
      // anyway.
      if (!last.contains(newest)) {
        const StoredClock held = current->at(newest);
        take(metasync::SyncRecord{newest.first, newest.second, held.payload, held.hlc, false, ""});
      }
    }
    for (const RecordID& o : live) {
      if (current->at(o).hlc == newest_hlc) continue;
      take(metasync::SyncRecord{o.first, o.second, "", newest_hlc, true, ""});
    }
  }
  plan.rows.reserve(last.size());
  for (const auto& [id, at] : last) plan.rows.push_back(at);
  // An identity may lose with one record and win with a later one; its accepted row then needs no
  // second renumbering.
  for (const RecordID& id : lost) {
    if (!last.contains(id)) plan.reserved.push_back(id);
  }
  return plan;
}

Result<std::string> Store::PutRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& records) {
  auto r = PutRecordsAccepted(user_id, records);
  if (!r) return Fail(r.error());
  return r->cursor;
}

StandinCredential StoredStandin(const StandinCredential& c) {
  StandinCredential out = c;
  out.AccountEmail = ToLowerASCII(c.AccountEmail);
  out.SMTPHost = std::string(TrimSpace(c.SMTPHost));
  return out;
}

std::pair<std::string, int> StandinSMTP(std::string_view host, int port) {
  std::string h(TrimSpace(host));
  // An empty host leaves port 0 as it is, and a port other than 0 is kept with or without a host.
  if (!h.empty() && port == 0) port = 587;
  return {std::move(h), port};
}

}  // namespace kestiva::server::store
