// Helpers of the mail routes: the shared state, query parsing, the page
// body budget and the feed's inline body step.
#include <thread>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/services/content/reader_body.h"
#include "core/services/operations/errors.h"
#include "core/base/text.h"
#include "core/wire/feed.h"
#include "server/internal/api/mail_area.h"

namespace kestiva::server::api {

// A reference, not a copy: this name and the one in the operations service denote the same object,
// as with the two other references below.
const Error& ErrTriageNotYetOnServer = services::operations::errCloudTriageNotYet;
const Error ErrAgentNotFound = Error::New("not found");
const Error& ErrTriageRejected = services::operations::errCloudTriageRejected;
const Error& ErrTriageNotServed = services::operations::errCloudTriageNotServed;
const Error ErrBodyPrefetchBusy = Error::New("cloudsync: body prefetch declined (busy)");
// Wraps ErrBodyPrefetchBusy, so a test for busy with Is also matches this one. MailBody tests for
// busy first and then for brief, to choose how long the caller is told to wait.
const Error ErrBodyPrefetchBrief = Error::WithCause("cloudsync: body prefetch declined (busy): brief", ErrBodyPrefetchBusy);
const Error ErrSendSourceNotYet = Error::New("cloud send: source message not yet on server");
const Error ErrAccountNotFound = Error::New("account not found");
const Error ErrRawNotBase64 = Error::New("raw is not base64");
const Error ErrSendOutcomeUnknown = Error::New(
    "send outcome unknown: the sync server handed this message to the mail server before, but could not confirm "
    "that it was delivered. Check Sent before you send it again.");

// Refills lazily at each call from the time elapsed, so no timer is needed. After 200 calls at one
// instant the bucket holds 0 and the next is refused; 50 ms later 0.05 * 20 = 1 token is back and
// one call passes.
bool NotifyLimiter::Allow(TimePoint now) {
  std::lock_guard lock(mu_);
  if (!last_) {
    tokens_ = 200;
    last_ = now;
  }
  const double elapsed = std::chrono::duration<double>(now - *last_).count();
  // A `now` earlier than last_ adds nothing and, below, does not move last_ back, so the same
  // stretch of time is not credited twice. Fractions are kept: a refused call 25 ms later still
  // leaves its 0.5 token for the next.
  if (elapsed > 0) tokens_ = std::min(200.0, tokens_ + elapsed * 20);
  if (now > *last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

Server::MailArea::MailArea()
    : reader_bodies(std::make_shared<services::content::ReaderBodies>(nullptr, kPhonePartBytes)) {
  auto [c, cancel_fn] = WithCancel(Context::Background());
  ctx = c;
  cancel = cancel_fn;
}

void Server::MailArea::Stop(Duration bound) {
  cancel();
  std::unique_lock lock(mu);
  stopping = true;
  // The wait gives up mu while it sleeps, which the fetch threads need to count `running` down.
  // Threads that outlast the bound are detached and hold the area by shared_ptr, so its state
  // stays valid for them.
  if (!cv.wait_for(lock, bound, [&] { return running == 0; })) {
    Logf("mail/changes: %d inline body fetch(es) still running at shutdown", running);
  }
}

// A true answer must be paired with one ReleaseAgentCall; after false nothing was counted, so
// nothing may be released. A new user's entry starts at 0 and is raised at once, so no entry stays
// behind at 0.
bool Server::MailArea::AcquireAgentCall(const std::string& user) {
  std::lock_guard lock(agent_mu);
  int& n = agent_calls[user];
  if (n >= kAgentCallsPerUser) return false;
  ++n;
  return true;
}

void Server::MailArea::ReleaseAgentCall(const std::string& user) {
  std::lock_guard lock(agent_mu);
  // The entry goes with the user's last call, which keeps the map to users with calls running. A
  // user without an entry is ignored.
  if (auto it = agent_calls.find(user); it != agent_calls.end() && --it->second <= 0) agent_calls.erase(it);
}

bool NoMailEngine(const Server& s, net::ResponseWriter& w) {
  if (s.Mail != nullptr) return false;
  Plain(w, 501, kNoMailEngine);
  return true;
}

// Collects into a list of its own and replaces `out` only once every item has proved a string, so
// a failure halfway leaves `out` untouched. An empty list does empty it.
Error GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Errorf("%s is not a list", std::string(key).c_str());
  std::vector<std::string> got;
  for (const Json& item : *v) {
    if (!item.is_string()) return Errorf("%s holds a non-string", std::string(key).c_str());
    got.push_back(item.get<std::string>());
  }
  out = std::move(got);
  return {};
}

std::string QueryValue(const net::ServerRequest& r, std::string_view name) {
  auto values = r.query.Values(name);
  return values.empty() ? "" : values.front();
}

int64_t QueryInt(const net::ServerRequest& r, std::string_view name, int64_t fallback) {
  int64_t v = 0;
  return ParseInt64(QueryValue(r, name), v) ? v : fallback;
}

// Despite its name it does not pull a value to the nearest bound: with hi 500 and fallback 100,
// "600" gives 100, not 500. The range is checked in 64 bits, so the cast to int cannot overflow.
int ClampLimit(std::string_view text, int hi, int fallback) {
  int64_t v = 0;
  if (!ParseInt64(text, v) || v < 1 || v > hi) return fallback;
  return static_cast<int>(v);
}

void ApplyPageBodyBudget(std::vector<db::CloudMailRow>& rows) {
  int64_t total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    const int64_t size = static_cast<int64_t>(row.BodyPlain.size() + row.BodyHTML.size());
    // An emptied row adds nothing to the total, so a smaller one after it may still fit: with rows
    // of 1, 1.5 and 0.5 MiB the second loses its bodies and the third keeps them. A total of
    // exactly 2 MiB is allowed.
    if (i > 0 && total + size > kPageBodyBudget) {
      row.BodyPlain.clear();
      row.BodyHTML.clear();
      continue;
    }
    total += size;
  }
}

OrderedJson RowsJSON(const std::vector<db::CloudMailRow>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& row : rows) out.push_back(OrderedJson(row));
  return out;
}

void WriteSorted(net::ResponseWriter& w, int status, const Json& j) { WriteJSON(w, status, DumpJSON(j)); }


namespace {

// Room for the rows' text: their bodies and about 1 KiB of fields each.
size_t RowsTextEstimate(const std::vector<db::CloudMailRow>& rows) {
  size_t n = 2;
  for (const auto& row : rows) n += row.BodyPlain.size() + row.BodyHTML.size() + 1024;
  return n;
}

// Appends the array's text; takes the bodies out of `rows` on the way, so
// that the row written by the library is the bare one without copying
// megabytes of bodies into it first.
void AppendRowsText(std::string& out, std::vector<db::CloudMailRow>& rows) {
  // Must match what the library writes for a row with empty bodies: these two keys side by side,
  // in this order and without spaces. If the record's form changes, the search below misses and
  // the slower path takes over.
  static constexpr std::string_view kEmptyBodies = R"("bodyPlain":"","bodyHtml":"")";
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    db::CloudMailRow& row = rows[i];
    if (row.BodyPlain.empty() && row.BodyHTML.empty()) {
      out += DumpJSON(OrderedJson(row));
      continue;
    }
    std::string plain = std::exchange(row.BodyPlain, std::string());
    std::string html = std::exchange(row.BodyHTML, std::string());
    const std::string head = DumpJSON(OrderedJson(row));
    // Inside a string every quote is escaped, so the bare bodies' pair
    // appears unescaped only as the row's own keys.
    const size_t at = head.find(kEmptyBodies);
    // Without a place to splice, the bodies go back into the row and the library writes all of it:
    // slower, but the same text.
    if (at == std::string::npos) {
      row.BodyPlain = std::move(plain);
      row.BodyHTML = std::move(html);
      out += DumpJSON(OrderedJson(row));
      continue;
    }
    out.append(head, 0, at);
    out += "\"bodyPlain\":";
    AppendJSONString(out, plain);
    out += ",\"bodyHtml\":";
    AppendJSONString(out, html);
    out.append(head, at + kEmptyBodies.size());
  }
  out.push_back(']');
}

}  // namespace

std::string RowsText(const std::vector<db::CloudMailRow>& rows) {
  // AppendRowsText empties the bodies of the rows it is given, and the caller's are const, so it
  // works on a copy. WriteSortedWithRows takes its rows by value for the same reason.
  std::vector<db::CloudMailRow> copy = rows;
  std::string out;
  out.reserve(RowsTextEstimate(copy));
  AppendRowsText(out, copy);
  return out;
}

void WriteSortedWithRows(net::ResponseWriter& w, int status, SortedAnswer members, std::vector<db::CloudMailRow> rows) {
  // An empty list holds the place of the rows, so that the map sorts "emails" among the other
  // keys; the rows' text is spliced in there afterwards. A member already under that name is
  // replaced.
  members["emails"] = OrderedJson::array();
  OrderedJson out = OrderedJson::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  std::string text = DumpJSON(out);
  // The top-level key follows "{" or ","; nested texts escape their quotes.
  size_t at = text.find(R"({"emails":[])");
  if (at == std::string::npos) at = text.find(R"(,"emails":[])");
  if (at == std::string::npos) return WriteJSON(w, status, DumpJSON(out));
  // Both patterns have 10 characters before the "[", so one length serves either match. `list` is
  // the offset of "[", and list + 2 below skips the "[]" that AppendRowsText replaces with its own
  // brackets.
  const size_t list = at + std::string_view(R"({"emails":)").size();
  // One buffer for the whole answer and its line end, written once.
  std::string body;
  body.reserve(text.size() + RowsTextEstimate(rows) + 1);
  body.append(text, 0, list);
  AppendRowsText(body, rows);
  body.append(text, list + 2);
  WriteJSON(w, status, std::move(body));
}

void WriteSorted(net::ResponseWriter& w, int status, SortedAnswer members) {
  OrderedJson out = OrderedJson::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  WriteJSON(w, status, DumpJSON(out));
}

bool RecentFeedRow(std::string_view timestamp, TimePoint now) {
  if (timestamp.empty()) return false;
  auto t = ParseRFC3339(timestamp);
  if (!t) return false;
  return now - *t <= std::chrono::hours(48);
}

namespace {

// One request's share of the inline step: its results and its budget.
struct InlineRequest {
  // Set by the timer or once the request has taken its results; guarded, like `results`, by the
  // area's mu.
  bool expired = false;
  std::vector<std::pair<size_t, InlineBody>> results;
};

}  // namespace

int InlineNewBodies(const std::shared_ptr<Server::MailArea>& shared, std::vector<db::CloudMailRow>& rows,
                    std::function<InlineBody(const Context&, const std::string&)> fetcher, Clock& clock) {
  Server::MailArea& area = *shared;
  const TimePoint now = clock.Now();
  std::vector<size_t> picked;
  // Walks from the back of the page, where the newest rows are; `i-- > 0` lets the unsigned index
  // reach row 0 without wrapping.
  for (size_t i = rows.size(); i-- > 0 && picked.size() < kInlineRowsPerPage;) {
    const auto& row = rows[i];
    if (row.Deleted || row.BodyOmitted || row.MessageID.empty()) continue;
    if (!row.BodyPlain.empty() || !row.BodyHTML.empty()) continue;
    if (!RecentFeedRow(row.Timestamp, now)) continue;
    picked.push_back(i);
  }
  if (picked.empty()) return 0;

  // Tasks hold the area and the request's state: both outlive an answer
  // that went out before the fetch ended.
  auto req = std::make_shared<InlineRequest>();
  auto timer = clock.AfterFunc(kInlineBudget, [shared, req] {
    {
      // The flag changes under mu, so a waiter cannot test it, miss the change and then sleep
      // through the notify.
      std::lock_guard lock(shared->mu);
      req->expired = true;
    }
    shared->cv.notify_all();
  });

  size_t started = 0;
  {
    std::unique_lock lock(area.mu);
    for (size_t index : picked) {
      // The slots are shared by all requests, so this may wait on another request's fetch. It ends
      // at a free slot, at the end of the budget or at shutdown; rows not started by then go out
      // without a body.
      area.cv.wait(lock, [&] { return area.free_slots > 0 || req->expired || area.stopping; });
      if (req->expired || area.stopping) break;
      --area.free_slots;
      ++area.running;
      ++started;
      // The thread gets its own copy of the id and only an index for the row: `rows` belongs to
      // the caller and may be gone when a late fetch ends.
      std::string message_id = rows[index].MessageID;
      std::thread([shared, req, index, message_id = std::move(message_id), fetcher] {
        Server::MailArea& area = *shared;
        InlineBody body;
        try {
          body = fetcher(area.ctx, message_id);
        } catch (...) {
          // An exception leaving a detached thread would end the process. It counts as no body
          // instead, and the slot is still given back below.
          body.reset();
        }
        if (body && body->first.size() + body->second.size() > kInlineBodyMax) body.reset();
        {
          std::lock_guard lock(area.mu);
          // Empty results are recorded too, since the request waits until as many results as
          // started fetches are in.
          req->results.emplace_back(index, std::move(body));
          ++area.free_slots;
          --area.running;
        }
        area.cv.notify_all();
      }).detach();
    }
    area.cv.wait(lock, [&] { return req->results.size() == started || req->expired; });
  }
  timer->Stop();

  int filled = 0;
  std::vector<std::pair<size_t, InlineBody>> results;
  {
    std::lock_guard lock(area.mu);
    results = req->results;
    // Results that come in later are discarded with the request.
    req->expired = true;
  }
  for (auto& [index, body] : results) {
    if (!body || (body->first.empty() && body->second.empty())) continue;
    rows[index].BodyPlain = std::move(body->first);
    rows[index].BodyHTML = std::move(body->second);
    ++filled;
  }
  return filled;
}

}  // namespace kestiva::server::api
