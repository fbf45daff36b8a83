/*
 * Stamps records with clocks, settles which copy of a record wins, and moves records between a
 * local store and a hub over HTTP. Clock texts go through ParseHLC before Compare orders them,
 * while Receive moves the local clock past one seen from elsewhere. Drainer takes pending entries
 * from the store and hands them to the client, which sends them as JSON. A refused request comes
 * back with a StatusError inside the error; Do reads it to renew the token, and Drainer, through
 * IsRejection, to tell refused records from a passing failure. Payloads are sealed with their
 * clock inside, and opening one checks it against the record's clock.
 */
#include "core/metasync/metasync.h"

#include <charconv>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/keys/keys.h"
#include "core/net/http_handler.h"

namespace kestiva::metasync {
namespace {

constexpr size_t kMaxErrorBody = 2048;
constexpr const char* kChangesPath = "/sync/changes";

// "+"-prefixed or bare decimal digits, within int64.
Error ParseWall(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  // std::from_chars accepts no leading plus, so it is removed first: "+12" reads as 12, and a lone
  // "+" leaves nothing and fails.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": invalid syntax");
  bool neg = false;
  if (digits[0] == '-') return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": invalid syntax");
  }
  // With only digits left, size is what can still fail: 9223372036854775808 is one past int64 and
  // is reported as out of range.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": value out of range");
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    return Error::New("strconv.ParseInt: parsing " + Quote(s) + ": invalid syntax");
  }
  if (neg) out = -out;
  return {};
}

// Stricter than ParseWall: a leading plus is refused too. The limit is uint32, so 4294967295
// passes and 4294967296 is out of range.
Error ParseCounter(std::string_view s, uint32_t& out) {
  if (s.empty()) return Error::New("strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax");
  for (char c : s) {
    if (c < '0' || c > '9') return Error::New("strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax");
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) return Error::New("strconv.ParseUint: parsing " + Quote(s) + ": value out of range");
  if (ec != std::errc() || p != s.data() + s.size()) return Error::New("strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax");
  return {};
}

// Go's url.QueryEscape: unreserved bytes stay, a blank becomes "+".
std::string QueryEscape(std::string_view s) { return net::PercentEncode(s, true); }

// A member by name, letter case ignored, as the hub's decoder would.
const Json* FoldMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The exact spelling goes first, so an object holding both "NS" and "ns" yields "ns". The
  // pointer returned points into obj and must not outlive it.
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &*it;
  }
  return nullptr;
}

// An absent or null member is a success that leaves `out` as it was, so callers see their own
// default; any other type than a string is an error.
Error TextField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FoldMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), std::string(key).c_str());
  out = v->get<std::string>();
  return {};
}

// Missing members keep their defaults, and the clock is taken as plain text without parsing;
// ClockWins deals with one that does not parse.
Result<SyncRecord> RecordFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal %s into a record", j.type_name()));
  SyncRecord r;
  if (Error e = TextField(j, "ns", r.Namespace)) return Fail(e);
  if (Error e = TextField(j, "k", r.LogicalKey)) return Fail(e);
  if (Error e = TextField(j, "p", r.Payload)) return Fail(e);
  if (Error e = TextField(j, "h", r.HLC)) return Fail(e);
  if (Error e = TextField(j, "o", r.Origin)) return Fail(e);
  if (const Json* d = FoldMember(j, "d"); d != nullptr && !d->is_null()) {
    if (!d->is_boolean()) return Fail(Error::New("json: cannot unmarshal into field d of type bool"));
    r.Deleted = d->get<bool>();
  }
  return r;
}

Result<SyncClient::Page> DecodePage(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("json: cannot unmarshal into the answer object"));
  SyncClient::Page page;
  if (const Json* recs = FoldMember(*j, "records"); recs != nullptr && !recs->is_null()) {
    if (!recs->is_array()) return Fail(Error::New("json: records is not an array"));
    // One bad record fails the whole page, so the caller gets no cursor that would step past it.
    for (const Json& e : *recs) {
      auto r = RecordFromJSON(e);
      if (!r) return Fail(r.error());
      page.records.push_back(std::move(*r));
    }
  }
  if (Error e = TextField(*j, "cursor", page.cursor)) return Fail(e);
  if (const Json* more = FoldMember(*j, "more"); more != nullptr && more->is_boolean()) page.more = more->get<bool>();
  return page;
}

}  // namespace

// The NUL keeps pairs apart that would otherwise join to the same text, such as "ab" with "c" and
// "a" with "bc". It is built by length because a "\0" literal would append nothing.
std::string SyncRecord::Key() const { return Namespace + std::string(1, '\0') + LogicalKey; }

// Writes the short names that RecordFromJSON reads, so the two must change together. Empty texts
// and a false `d` are written as well.
OrderedJson RecordObject(const SyncRecord& r) {
  OrderedJson j;
  j["ns"] = r.Namespace;
  j["k"] = r.LogicalKey;
  j["p"] = r.Payload;
  j["h"] = r.HLC;
  j["d"] = r.Deleted;
  j["o"] = r.Origin;
  return j;
}

std::string RecordJSON(const SyncRecord& r) { return DumpJSON(RecordObject(r)); }

// The device goes last and unescaped because ParseHLC splits at the first two dashes only.
std::string HLC::String() const { return std::to_string(WallMillis) + "-" + std::to_string(Counter) + "-" + Device; }

Result<HLC> ParseHLC(std::string_view text) {
  size_t a = text.find('-');
  // Without a first dash, b takes npos as well, so the one test below covers both missing dashes.
  // "12-3-my-phone" gives wall 12, counter 3 and device "my-phone"; "12-3-" gives an empty device.
  size_t b = a == std::string_view::npos ? a : text.find('-', a + 1);
  if (b == std::string_view::npos) return Fail(Error::New("metasync: bad HLC " + Quote(text)));
  HLC h;
  if (Error err = ParseWall(text.substr(0, a), h.WallMillis)) return Fail(Wrap("metasync: HLC wall " + Quote(text), err));
  if (Error err = ParseCounter(text.substr(a + 1, b - a - 1), h.Counter)) {
    return Fail(Wrap("metasync: HLC counter " + Quote(text), err));
  }
  h.Device = std::string(text.substr(b + 1));
  return h;
}

// The device breaks ties of wall and counter, so every peer picks the same winner; 0 means all
// three are equal.
int Compare(const HLC& a, const HLC& b) {
  if (a.WallMillis != b.WallMillis) return a.WallMillis < b.WallMillis ? -1 : 1;
  if (a.Counter != b.Counter) return a.Counter < b.Counter ? -1 : 1;
  int c = a.Device.compare(b.Device);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Gives a clock later than `local`, and later than `remote` unless that one lies too far ahead.
// With local 100-3, remote 100-7 and now 90 the result is 100-8; with now 200 it is 200-0.
HLC Receive(const HLC& local, const HLC& remote, int64_t now_ms, std::string_view device) {
  // Tested by subtraction first, since adding to a time near INT64_MAX would overflow a signed
  // integer.
  const int64_t cap = now_ms > INT64_MAX - kMaxFutureMillis ? INT64_MAX : now_ms + kMaxFutureMillis;
  const bool remote_capped = remote.WallMillis > cap;
  const int64_t remote_wall = remote_capped ? cap : remote.WallMillis;
  HLC out;
  out.Device = std::string(device);
  out.WallMillis = std::max({local.WallMillis, remote_wall, now_ms});
  // A capped remote clock carries no counter: its own wall was not reached.
  const bool from_local = out.WallMillis == local.WallMillis;
  const bool from_remote = out.WallMillis == remote_wall && !remote_capped;
  uint64_t counter;
  if (from_local && from_remote) {
    counter = uint64_t(std::max(local.Counter, remote.Counter)) + 1;
  } else if (from_local) {
    counter = uint64_t(local.Counter) + 1;
  } else if (from_remote) {
    counter = uint64_t(remote.Counter) + 1;
  } else {
    counter = 0;
  }
  // The sum is held in 64 bits so that 4294967295 + 1 shows up here instead of wrapping to 0.
  // Moving the wall on by one millisecond keeps the result later even though the counter restarts.
  if (counter > UINT32_MAX) {
    out.WallMillis += 1;
    counter = 0;
  }
  out.Counter = static_cast<uint32_t>(counter);
  return out;
}

int64_t NowMillis() { return UnixMillis(std::chrono::system_clock::now()); }

bool IsSenderDecisionKind(std::string_view ns) {
  for (std::string_view k : kSenderDecisionKinds) {
    if (ns == k) return true;
  }
  return false;
}

// Only the clocks decide: a deletion competes like any other write, and payload and origin play no
// part.
bool Wins(const SyncRecord& incoming, const SyncRecord& stored) { return ClockWins(incoming.HLC, stored.HLC); }

// A clock that parses beats one that does not, and two that do not are compared as text. Equal
// clocks never win, so a record delivered again does not replace itself. Parsing matters for
// order: "10-0-a" beats "9-0-a", though as text it sorts lower.
bool ClockWins(std::string_view incoming, std::string_view stored) {
  auto a = ParseHLC(incoming);
  auto b = ParseHLC(stored);
  if (a && b) return Compare(*a, *b) > 0;
  if (a) return true;
  if (b) return false;
  return incoming > stored;
}

HLC HeldClock(HLC clock, int64_t now_ms) {
  const int64_t bound = now_ms > INT64_MAX - kMaxLeadMillis ? INT64_MAX : now_ms + kMaxLeadMillis;
  // The wall drops to now, not to the bound, while counter and device stay; ServedUnder accepts
  // just this kind of change.
  if (clock.WallMillis > bound) clock.WallMillis = now_ms;
  return clock;
}

const StatusError* FindStatusError(const Error& err) { return FindPayload<StatusError>(err); }

// True when the hub refused the records themselves, as with 400 or 422. The four codes left out
// concern access, timing or load, so the same records may pass later. An error without a
// StatusError, such as a lost connection, is no rejection either.
bool IsRejection(const Error& err) {
  const StatusError* s = FindStatusError(err);
  if (s == nullptr) return false;
  return s->Code >= 400 && s->Code <= 499 && s->Code != 401 && s->Code != 403 && s->Code != 408 && s->Code != 429;
}

Result<SyncClient::Page> PullPage(const Context& ctx, SyncClient& client, const std::string& since, int limit) {
  // A client without paging ignores `limit` and reports nothing more, so a caller looping on
  // `more` stops after one page.
  if (auto* paged = dynamic_cast<PagedPuller*>(&client)) return paged->PullPage(ctx, since, limit);
  auto page = client.Pull(ctx, since);
  if (!page) return page;
  page->more = false;
  return page;
}

// Trailing slashes are removed because the request paths begin with one.
HTTPClient::HTTPClient(std::string base_url, TokenFunc token) : token_(std::move(token)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  base_ = std::move(base_url);
  net::ClientOptions o = net::Transport();
  o.control = {};  // the hub is the device's own peer, often on loopback
  o.timeout = std::chrono::seconds(30);
  o.max_idle_conns = 16;
  o.max_idle_conns_per_host = 8;
  o.idle_conn_timeout = std::chrono::seconds(90);
  transport_ = std::make_shared<net::ClientRoundTripper>(net::Client(o));
}

HTTPClient& HTTPClient::WithTransport(std::shared_ptr<net::RoundTripper> transport) {
  if (transport) transport_ = std::move(transport);
  return *this;
}

// Makes a single attempt. A null `body` sends neither a body nor a Content-Type. Failures of the
// transport are passed on without a StatusError, which is how callers tell them from an answer
// with a bad status.
Result<std::string> HTTPClient::Once(const Context& ctx, const std::string& method, const std::string& path,
                                     const std::string* body, const std::string& token) {
  net::Request req;
  req.method = method;
  req.url = base_ + path;
  req.timeout = std::chrono::seconds(30);
  if (body != nullptr) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  auto [call_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  auto resp = transport_->RoundTrip(call_ctx, std::move(req));
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return std::move(resp->body);
  StatusError se{resp->status, method, path,
                 std::string(TrimSpace(CutUTF8(resp->body, kMaxErrorBody)))};
  // The text has to be built before `se` is moved into the error, as it reads the body from it.
  std::string text = "metasync: " + method + " " + path + " -> " + std::to_string(resp->status) + ": " + se.Body;
  return Fail(Error::WithPayload(std::move(text), std::move(se)));
}

Result<std::string> HTTPClient::Do(const Context& ctx, const std::string& method, const std::string& path,
                                   const std::string* body) {
  // Kept in a variable so that Reauth receives the very token that was refused.
  const std::string token = token_ ? token_() : "";
  auto first = Once(ctx, method, path, body, token);
  if (first) return first;
  const StatusError* se = FindStatusError(first.error());
  if (se == nullptr || se->Code != 401 || !Reauth) return first;
  if (!Reauth(token)) return first;
  // The token is fetched anew to pick up what Reauth obtained. This second result is final, even
  // if it is another 401.
  return Once(ctx, method, path, body, token_ ? token_() : "");
}

Result<std::string> HTTPClient::Push(const Context& ctx, const std::vector<SyncRecord>& records) {
  OrderedJson j;
  j["records"] = OrderedJson::array();
  for (const auto& r : records) j["records"].push_back(RecordObject(r));
  const std::string body = DumpJSON(j);
  auto resp = Do(ctx, "POST", kChangesPath, &body);
  if (!resp) return Fail(resp.error());
  // An unreadable answer fails the push even after a 2xx status. Such an error is no rejection, so
  // Drainer keeps the entries and marks them failed.
  auto parsed = ParseJSON(*resp);
  if (!parsed) return Fail(parsed.error());
  std::string cursor;
  if (parsed->is_object()) {
    if (Error e = TextField(*parsed, "cursor", cursor)) return Fail(e);
  } else {
    return Fail(Error::New("json: cannot unmarshal into the answer object"));
  }
  return cursor;
}

Result<SyncClient::Page> HTTPClient::PullPage(const Context& ctx, const std::string& since, int limit) {
  std::string query;
  if (limit > 0) query = "limit=" + std::to_string(limit);
  // A limit of 50 and a `since` of "a b" give "limit=50&since=a+b"; an empty `since` is left out.
  if (!since.empty()) query += (query.empty() ? "" : "&") + std::string("since=") + QueryEscape(since);
  auto resp = Do(ctx, "GET", std::string(kChangesPath) + (query.empty() ? "" : "?" + query), nullptr);
  if (!resp) return Fail(resp.error());
  auto page = DecodePage(*resp);
  if (!page) return page;
  // An empty page never announces more, otherwise a caller looping on `more` could go round
  // without progress.
  page->more = page->more && !page->records.empty();
  return page;
}

Result<SyncClient::Page> HTTPClient::Pull(const Context& ctx, const std::string& since) {
  auto page = PullPage(ctx, since, 0);
  if (!page) return page;
  page->more = false;
  return page;
}

DrainResult Drainer::DrainOnce(const Context& ctx) {
  auto entries = store_.PendingRecords(batch_);
  if (!entries) return DrainResult{0, entries.error()};
  if (entries->empty()) return DrainResult{};
  std::vector<SyncRecord> records;
  for (const auto& e : *entries) records.push_back(e.Record);
  auto pushed = client_.Push(ctx, records);
  if (pushed) {
    // The count below covers what the hub accepted, whether or not the removal from the store
    // succeeded.
    for (const auto& e : *entries) Ignore(store_.Remove(e));
    return DrainResult{static_cast<int>(entries->size()), {}};
  }
  // A single bad record can get the whole batch refused, so each entry is sent alone to let the
  // good ones through.
  if (IsRejection(pushed.error())) return PushOneByOne(ctx, *entries);
  for (const auto& e : *entries) Ignore(store_.MarkState(e.ID, "failed"));
  return DrainResult{0, pushed.error()};
}

DrainResult Drainer::PushOneByOne(const Context& ctx, const std::vector<OutboxEntry>& entries) {
  int count = 0;
  Error last_rejection;
  for (size_t i = 0; i < entries.size(); ++i) {
    const OutboxEntry& e = entries[i];
    auto pushed = client_.Push(ctx, {e.Record});
    if (pushed) {
      Ignore(store_.Remove(e));
      ++count;
      continue;
    }
    if (IsRejection(pushed.error())) {
      // The push just refused is counted too: an entry with 3 earlier attempts makes 4 and stays,
      // one with 4 makes 5 and is dropped.
      if (e.Attempts + 1 < 5) {
        Ignore(store_.MarkState(e.ID, "failed"));
      } else {
        Logf("metasync: dropping %s %s after %d rejected pushes: %s", e.Record.Namespace.c_str(),
             e.Record.LogicalKey.c_str(), e.Attempts + 1, pushed.error().Message().c_str());
        Ignore(store_.Remove(e));
      }
      last_rejection = pushed.error();
      continue;
    }
    // This failure is not about the record, so the rest would likely meet it too: sending stops,
    // and this entry and those after it are marked failed. Earlier ones are already settled.
    for (size_t k = i; k < entries.size(); ++k) Ignore(store_.MarkState(entries[k].ID, "failed"));
    return DrainResult{count, pushed.error()};
  }
  // A rejection is reported only when nothing got through: one accepted and two refused give a
  // count of 1 and no error.
  if (count > 0 || !last_rejection) return DrainResult{count, {}};
  return DrainResult{0, last_rejection};
}

// The clock is left out because it may be lowered after sealing; SealPayload puts it inside the
// sealed text instead.
std::string PayloadBinding(const SyncRecord& r) {
  // The leading byte keeps these bindings apart from the earlier ones
  // (namespace, key and clock), which no namespace begins with.
  return std::string("\x01") + r.Namespace + std::string(1, '\0') + r.LogicalKey;
}

namespace {

// What earlier builds bound a payload to.
std::string ClockBinding(const SyncRecord& r) {
  // Must stay byte for byte as it is, or payloads bound this way no longer open.
  return r.Namespace + std::string(1, '\0') + r.LogicalKey + std::string(1, '\0') + r.HLC;
}

// Whether a payload sealed under clock `sealed` may be served under
// `served`: the same clock, or the hub's clamp of it (a lower wall, the
// counter and device kept). Clocks that do not parse must match exactly.
bool ServedUnder(std::string_view sealed, std::string_view served) {
  if (sealed == served) return true;
  auto s = ParseHLC(sealed);
  auto v = ParseHLC(served);
  if (!s || !v) return false;
  // A payload sealed at "900-2-a" may be served under "500-2-a", but not under "950-2-a" or
  // "500-3-a".
  return v->Device == s->Device && v->Counter == s->Counter && v->WallMillis < s->WallMillis;
}

}  // namespace

// The record's clock must be final before this call, as it is sealed in front of the plain text
// with a NUL between them. `r.Payload` is not read; the caller stores the result.
Result<std::string> SealPayload(std::string_view data_key, const SyncRecord& r, std::string_view plain) {
  std::string inner = r.HLC;
  inner += '\0';
  inner += plain;
  return keys::EncryptStringBound(data_key, keys::Purpose::kRecords, PayloadBinding(r), inner);
}

Result<std::string> OpenPayload(std::string_view data_key, const SyncRecord& r) {
  // Plain texts were written before payloads were bound at all.
  if (std::string_view(r.Payload).substr(0, keys::kBoundPrefix.size()) != keys::kBoundPrefix) {
    return keys::DecryptString(data_key, r.Payload);
  }
  auto inner = keys::DecryptStringBound(data_key, keys::Purpose::kRecords, PayloadBinding(r), r.Payload);
  if (!inner) {
    // Sealed by an earlier build, bound to the clock.
    auto old = keys::DecryptStringBound(data_key, keys::Purpose::kRecords, ClockBinding(r), r.Payload);
    // No clock check is needed here, since the clock is part of this binding and another one would
    // not open it.
    if (old) return old;
    // Reports the failure of the current binding, not that of the older one.
    return Fail(inner.error());
  }
  // The first NUL ends the clock, so the plain text may itself contain NULs.
  const size_t cut = inner->find('\0');
  if (cut == std::string::npos) return Fail(Error::New("metasync: sealed payload carries no clock"));
  const std::string_view sealed(inner->data(), cut);
  if (!ServedUnder(sealed, r.HLC)) {
    return Fail(Errorf("metasync: payload sealed at %s served under %s", Quote(sealed).c_str(), Quote(r.HLC).c_str()));
  }
  return inner->substr(cut + 1);
}

}  // namespace kestiva::metasync
