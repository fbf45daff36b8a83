// Sync records: push, pull and the engine's status.
#include <unistd.h>

#include <charconv>

#include "core/base/log.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

// The feed page when a device asks for none or for more (the store also
// ends a page at 16 MiB of payloads, so that a page always seals: answers
// are bounded at 64 MiB).
constexpr int64_t kMaxPage = 5000;
// A record's payload: the largest a device writes (a sealed settings or
// triage record) is a few KiB. Far larger ones are refused before the
// store, the feed and every device's pull copy them again and again.
constexpr size_t kMaxRecordPayload = 1048576;

Result<metasync::SyncRecord> RecordFrom(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("record is not an object"));
  metasync::SyncRecord r;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"ns", &r.Namespace}, {"k", &r.LogicalKey},
                          {"p", &r.Payload}, {"h", &r.HLC}, {"o", &r.Origin}}) {
    if (Error e = GetString(j, key, *out)) return Fail(e);
  }
  if (Error e = GetBool(j, "d", r.Deleted)) return Fail(e);
  return r;
}

}  // namespace

void Server::pushChanges(net::ServerRequest& r, net::ResponseWriter& w) {
  auto body = DecodeObject(r.body);
  if (!body) return Plain(w, 400, "bad request");
  std::vector<metasync::SyncRecord> records;
  if (const Json* list = Member(*body, "records"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return Plain(w, 400, "bad request");
    records.reserve(list->size());
    for (const Json& e : *list) {
      auto rec = RecordFrom(e);
      if (!rec) return Plain(w, 400, "bad request");
      if (rec->Payload.size() > kMaxRecordPayload) {
        return Plain(w, 413,
                     "record too large: its payload is " + std::to_string(rec->Payload.size()) +
                         " bytes; a record may carry at most 1 MiB (1048576 bytes)");
      }
      records.push_back(std::move(*rec));
    }
  }
  const std::string uid = UserOf(r);
  auto put = Store->PushRecords(uid, records);
  if (!put) {
    // A clock that does not parse: a refusal the device's drainer
    // understands (it pushes one by one and drops what stays refused).
    if (Is(put.error(), store::ErrBadRecordClock)) return Plain(w, 400, "bad request: " + put.error().Message());
    if (Is(put.error(), db::kErrUnavailable)) {
      noteStoreFailure("sync/changes: a push", put.error());
    } else {
      Logf("sync/changes: user=%s push: %s", uid.c_str(), put.error().Message().c_str());
    }
    return StoreFailure(w, put.error());
  }
  if (Engine != nullptr && !put->accepted.empty()) Engine->ApplyConfigRecords(uid, put->accepted);
  if (!records.empty() && !put->published) PublishNotify(uid);
  OrderedJson j;
  j["cursor"] = put->cursor;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::pullChanges(net::ServerRequest& r, net::ResponseWriter& w) {
  int64_t limit = 0;
  const std::string text = r.query.Get("limit");
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || p != text.data() + text.size()) limit = 0;
  // No limit, or none worth having, is a full page with "more" after it:
  // the whole feed at once could outgrow what an answer can carry.
  if (limit <= 0 || limit > kMaxPage) limit = kMaxPage;
  auto page = Store->RecordsSincePage(UserOf(r), r.query.Get("since"), limit);
  if (!page) return StoreFailure(w, page.error());
  OrderedJson j;
  j["records"] = OrderedJson::array();
  for (const auto& rec : page->records) j["records"].push_back(metasync::RecordObject(rec));
  j["cursor"] = page->cursor;
  j["more"] = page->more;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::syncStatus(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  if (uid.empty()) return Plain(w, 401, "unauthorized");
  if (Engine == nullptr) return Plain(w, 501, "cloud sync engine not configured on this server");
  std::string accounts = "[]";
  for (const UserStatus& s : Engine->Status()) {
    if (s.UserID == uid && !s.AccountsJSON.empty()) accounts = s.AccountsJSON;
  }
  auto parsed = ParseOrderedJSON(accounts);
  OrderedJson j;
  j["accounts"] = parsed && parsed->is_array() ? *parsed : OrderedJson::array();
  j["now"] = UnixMillis(clock->Now());
  // Which store answers and which process: on a shared store the one
  // running the user's mail engine, its part in the hub, and which
  // process runs which users' engines.
  if (Store != nullptr) j["store"] = processStatus();
  if (PhoneStatus) j["lumbet"] = PhoneStatus();
  WriteJSON(w, 200, DumpJSON(j));
}

}  // namespace kestiva::server::api
