#include "server/internal/store/content.h"

#include <charconv>
#include <set>

#include "core/base/text.h"

namespace kestiva::server::store {

const Error ErrBadRecordClock = Error::New("record clock does not parse");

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
    if (auto held = metasync::HeldClock(*clock, now_ms); held.WallMillis != clock->WallMillis) r.HLC = held.String();
    batch.push_back(std::move(r));
  }
  return batch;
}

std::vector<RecordID> DistinctRecordIDs(const std::vector<metasync::SyncRecord>& batch) {
  std::vector<RecordID> ids;
  std::set<RecordID> seen;
  for (const metasync::SyncRecord& r : batch) {
    if (seen.emplace(r.Namespace, r.LogicalKey).second) ids.emplace_back(r.Namespace, r.LogicalKey);
  }
  return ids;
}

Result<PushPlan> PlanPush(const std::vector<metasync::SyncRecord>& batch, const StoredClocks& stored) {
  PushPlan plan;
  if (batch.empty()) return plan;
  auto current = stored(DistinctRecordIDs(batch));
  if (!current) return Fail(current.error());
  std::map<RecordID, size_t> last;
  std::set<RecordID> lost;
  for (const metasync::SyncRecord& r : batch) {
    RecordID id{r.Namespace, r.LogicalKey};
    if (auto it = current->find(id); it != current->end()) {
      metasync::SyncRecord old;
      old.HLC = it->second;
      if (!metasync::Wins(r, old)) {
        // The same write again (a retried push) lost nothing.
        if (!last.contains(id) && old.HLC != r.HLC) lost.insert(id);
        continue;
      }
    }
    (*current)[id] = r.HLC;
    last[id] = plan.accepted.size();
    plan.accepted.push_back(r);
  }
  plan.rows.reserve(last.size());
  for (const auto& [id, at] : last) plan.rows.push_back(at);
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
  if (!h.empty() && port == 0) port = 587;
  return {std::move(h), port};
}

}  // namespace kestiva::server::store
