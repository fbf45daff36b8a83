// The Graph provider's connection and request layer; see provider.h.
#include "core/mailprovider/graph/provider.h"

#include "core/graphlimit/origin.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/net/transient.h"
#include "core/oauth/oauth.h"

namespace kestiva::mailprovider::graph {

// ---- Errors ---------------------------------------------------------------

std::string GraphError::Text() const {
  // 429 is tested first so that the text names the rate limit whether or not the body gave a code.
  // Other answers read like "graph: HTTP 404 ErrorItemNotFound: gone", or without the code when
  // there was none.
  if (Status == 429) return "graph: HTTP 429 " + Code + " (rate limit): " + Message;
  if (!Code.empty()) return "graph: HTTP " + std::to_string(Status) + " " + Code + ": " + Message;
  return "graph: HTTP " + std::to_string(Status) + ": " + Message;
}

const GraphError* FindGraphError(const Error& err) { return FindPayload<GraphError>(err); }

// The text and the outcome are both taken from ge before it is moved into the payload; reordering
// these lines would read an emptied struct.
Error MakeGraphError(GraphError ge) {
  std::string text = ge.Text();
  AttemptOutcome o = net::HTTPAnswerOutcome(ge.Status, ge.Wait, AttemptOutcome::Protocol::kHTTP, ge.Code, ge.Message);
  return WithOutcome(Error::WithPayload(std::move(text), std::move(ge)), std::move(o));
}

Duration RetryAfterOf(const Error& err) {
  const GraphError* ge = FindGraphError(err);
  return ge ? ge->Wait : Duration::zero();
}

// The codes are compared as well as the status, so a malformed id counts as not found even under a
// status such as 400. An error without a GraphError payload, such as a transport failure, gives
// false.
bool IsNotFound(const Error& err) {
  const GraphError* ge = FindGraphError(err);
  if (!ge) return false;
  return ge->Status == 404 || EqualFoldASCII(ge->Code, "ErrorItemNotFound") ||
         EqualFoldASCII(ge->Code, "ErrorInvalidIdMalformed");
}

GraphError GraphErrorFromBody(int status, std::string_view body) {
  GraphError ge;
  ge.Status = status;
  auto doc = ParseJSON(body);
  std::string code, message;
  // Each level is checked for its type before it is read, because the body may be any JSON, or
  // none, and get on the wrong type throws.
  if (doc && doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && it->is_object()) {
      if (auto c = it->find("code"); c != it->end() && c->is_string()) code = c->get<std::string>();
      if (auto m = it->find("message"); m != it->end() && m->is_string()) message = m->get<std::string>();
    }
  }
  // The raw body is used only when both fields are missing or empty. An error document with just a
  // code keeps an empty message.
  if (code.empty() && message.empty()) {
    ge.Message = std::string(TrimSpace(body));
  } else {
    ge.Code = std::move(code);
    ge.Message = std::move(message);
  }
  return ge;
}

Duration ParseRetryAfter(std::string_view text, TimePoint now) {
  return net::ParseRetryAfter(text, now, kMaxRetryAfter);
}

// The transport error's kind is asked first. Failing that, the texts of the whole cause chain are
// searched by substring, so "EOF" matches wherever it appears in a message.
bool IsTransientNet(const Error& err) {
  if (const net::TransportError* te = net::FindTransportError(err)) {
    if (te->kind == net::TransportErrorKind::kTimeout || te->kind == net::TransportErrorKind::kConnectionReset ||
        te->kind == net::TransportErrorKind::kConnectionRefused) {
      return true;
    }
  }
  static const char* kTexts[] = {"connection reset",      "connection refused", "broken pipe", "unexpected EOF",
                                 "TLS handshake timeout", "server misbehaving", "EOF"};
  for (Error e = err; e; e = e.Cause()) {
    for (const char* t : kTexts) {
      if (e.Message().find(t) != std::string::npos) return true;
    }
  }
  return false;
}

// Looks for failures that happen before any request byte is written. This does not by itself
// permit a retry: DoOpts also requires IsTransientNet, so a kPrivateAddress failure matches here
// yet is not repeated unless its text looks transient.
bool IsPreWriteNetErr(const Error& err) {
  if (const net::TransportError* te = net::FindTransportError(err)) {
    if (te->kind == net::TransportErrorKind::kDNS || te->kind == net::TransportErrorKind::kConnectionRefused ||
        te->kind == net::TransportErrorKind::kConnect || te->kind == net::TransportErrorKind::kPrivateAddress) {
      return true;
    }
  }
  for (Error e = err; e; e = e.Cause()) {
    if (e.Message().find("connection refused") != std::string::npos ||
        e.Message().find("TLS handshake timeout") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// For 500 ms the result lies between 250 and 500 ms. The random half keeps callers that failed
// together from coming back at the same moment, and the fixed half keeps the wait from shrinking
// to nothing.
Duration Jitter(Duration d) {
  if (d <= Duration::zero()) return Duration::zero();
  static std::mutex mu;  // guards rng
  static std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const Duration::rep half = d.count() / 2;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<Duration::rep> dist(0, half);
  return Duration(half + dist(rng));
}

// ---- Construction and connection -------------------------------------------

namespace {

constexpr Duration kMaxBackoff = std::chrono::seconds(30);
// Counts sends, the first included. DoOpts applies it to network errors, 429 and 5xx; the resend
// after a 401 is bounded by its own flag instead.
constexpr int kMaxAttempts = 6;

net::ClientOptions DefaultClientOptions() {
  net::ClientOptions o = net::Transport();
  o.timeout = std::chrono::minutes(10);
  o.max_idle_conns_per_host = 8;
  // Large attachments and raw messages come back whole.
  o.max_body_bytes = 512 * 1024 * 1024;
  return o;
}

bool IsAbsolute(std::string_view target) {
  std::string lower = ToLowerASCII(target.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

// Members are initialised in the order the class declares them, and email_ comes first. The
// governor and folder cache lookups must use email_, since address has already been moved from.
Provider::Provider(std::string address, std::shared_ptr<TokenSource> refresher, ProviderOptions options)
    : email_(std::move(address)),
      refresher_(std::move(refresher)),
      base_url_(options.base_url),
      base_origin_(graphlimit::OriginOf(options.base_url)),
      http_(options.client ? *options.client : DefaultClientOptions()),
      gov_(options.governor ? options.governor : graphlimit::For(email_)),
      folders_(folderCacheFor(email_)) {}

std::unique_ptr<Provider> New(const std::string& address, std::shared_ptr<TokenSource> refresher) {
  return std::make_unique<Provider>(address, std::move(refresher));
}

// The lock is held across the probe, so concurrent callers wait and then find conn_ set instead of
// probing again. Nothing reached from GetJSON may lock mu_, which is not recursive: calling
// client() there would deadlock. A failed probe leaves conn_ false, and the next call tries
// afresh.
Error Provider::Connect(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (conn_) return {};
  if (!refresher_) return Errorf("graph: no token refresher configured for %s", email_.c_str());
  nlohmann::json me;
  Error err = GetJSON(ctx, "/me", &me);
  if (err) {
    // A cancelled or timed-out probe says nothing about the token, so its text leaves out the
    // token/scope hint.
    if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded))
      return Wrap("graph: connect " + email_ + " (GET /me)", err);
    return Wrap("graph: connect " + email_ + " (GET /me — token/scope)", err);
  }
  conn_ = true;
  return {};
}

Error Provider::client() const {
  std::lock_guard lock(mu_);
  if (!conn_) return Wrap("graph: not connected (call Connect first)", ErrNotConnected);
  return {};
}

// The flag is read again after Connect because a Close on another thread may have cleared it in
// between.
Error Provider::connected(const Context& ctx) {
  if (Error err = Connect(ctx)) return err;
  return client();
}

// Does not connect by itself: without an earlier successful Connect it fails before sending
// anything.
Error Provider::Ping(const Context& ctx) {
  if (Error err = client()) return err;
  return GetJSON(ctx, "/me", nullptr);
}

// Only clears the flag. Requests already under way run on, and a Connect in progress is waited
// for, since it holds the same lock.
Error Provider::Close() {
  std::lock_guard lock(mu_);
  conn_ = false;
  return {};
}

Result<std::string> Provider::token(const Context& ctx) {
  if (!refresher_) return Fail(Errorf("graph: no token refresher configured for %s", email_.c_str()));
  return refresher_->AccessToken(ctx);
}

// ---- Requests -------------------------------------------------------------

bool Provider::OnServiceRoot(const std::string& url) const {
  // An empty base origin matches nothing; otherwise a URL whose origin also came out empty would
  // compare equal and be given the token.
  return !base_origin_.empty() && graphlimit::OriginOf(url) == base_origin_;
}

// What an error text may say about a URL: the path on the service root,
// nothing of a foreign link, never a query.
std::string Provider::UrlLabel(const std::string& url) const {
  if (!OnServiceRoot(url)) return "(link)";
  std::string rest = url.substr(base_origin_.size());
  return rest.substr(0, rest.find_first_of("?#"));
}

net::Request Provider::NewRequest(const std::string& method, const std::string& target, const std::string* body) const {
  net::Request req;
  req.method = method;
  req.url = IsAbsolute(target) ? target : base_url_ + target;
  // A null body means no body and no Content-Type; a pointer to an empty string still sets the
  // header.
  if (body) {
    req.body = *body;
    req.headers.Set("Content-Type", "application/json");
  }
  req.headers.Set("Accept", "application/json");
  // Added rather than set, so the preferences GetJSONWithPrefer adds later stand beside this one.
  req.headers.Add("Prefer", "IdType=\"ImmutableId\"");
  return req;
}

// Each pass takes governor slots, sets the token, sends once, and then returns or loops. The loop
// has no bound of its own: every branch that continues is limited by kMaxAttempts or by the
// refreshed flag. Slots are given back before any sleep or refresh, so a waiting request does not
// block others on the same mailbox.
Result<Answer> Provider::DoOpts(const Context& ctx, net::Request req, RequestOpts opts) {
  const bool background = IsBackgroundPriority(ctx);
  Duration backoff = std::chrono::milliseconds(500);
  bool refreshed = false;
  // The token goes to the service root only; a link to anywhere else is
  // sent as if it were pre-authorised.
  const bool send_token = !opts.NoAuth && OnServiceRoot(req.url);
  // From 500 ms the steps are 1, 2, 4, 8 and 16 s. Six attempts have at most five waits between
  // them, so when the server names no wait the longest is 8 s before jitter.
  auto grow = [&backoff] { backoff = std::min(backoff * 2, kMaxBackoff); };

  for (int attempt = 1;; ++attempt) {
    auto rel = gov_->Acquire(ctx, {opts.Slots, opts.Cost, background});
    if (!rel) return Fail(rel.error());
    GovernorRelease release = *rel;

    // Asked for again on every attempt, after the wait for slots, so that a long pause or a forced
    // refresh does not leave an old token in the header.
    if (send_token) {
      auto tok = token(ctx);
      if (!tok) {
        release();
        return Fail(Wrap("graph: acquire access token", tok.error()));
      }
      req.headers.Set("Authorization", "Bearer " + *tok);
    } else {
      // Also drops a header the caller may have put on the request itself.
      req.headers.Del("Authorization");
    }

    auto resp = http_.Do(ctx, req);
    if (!resp) {
      release();
      Error err = resp.error();
      // When the context has ended, its own error is reported instead of the transport error that
      // followed from it.
      if (ctx.Done()) return Fail(ctx.Err());
      if (Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) return Fail(err);
      const bool transient = IsTransientNet(err);
      const bool pre_write = IsPreWriteNetErr(err);
      // A timeout shows the split: it is transient, so a plain request is repeated, but it does
      // not prove that nothing was sent, so a non-idempotent one fails at once.
      if (attempt >= kMaxAttempts || !transient || (opts.NonIdempotent && !pre_write)) {
        // Keep the link's query (a token may ride in it) out of the text.
        std::string text = err.Message();
        // The search text is the URL redacted and quoted, the form looked for in the transport's
        // message. If it is not there, the message stays as it is.
        std::string shown = Quote(RedactURL(req.url));
        if (size_t at = text.find(shown); at != std::string::npos) text.replace(at, shown.size(), UrlLabel(req.url));
        return Fail(Error::WithCause(text, err));
      }
      if (!SleepFor(ctx, Jitter(backoff))) return Fail(ctx.Err());
      grow();
      continue;
    }

    if (resp->status >= 200 && resp->status <= 299) {
      // Any success clears the latch, so AuthFailed reflects the latest outcome rather than an old
      // failure.
      auth_failed_.store(false);
      return Answer(std::move(*resp), release);
    }

    Duration wait = ParseRetryAfter(resp->headers.Get("Retry-After"), ctx.clock().Now());
    std::string_view body(resp->body);
    if (body.size() > 65536) body = body.substr(0, 65536);
    GraphError ge = GraphErrorFromBody(resp->status, body);
    ge.Wait = wait;
    release();
    const int status = resp->status;

    // A request sent without the token (pre-authorised, or a foreign
    // link) gets no refresh: a new token would not be sent either.
    if (status == 401 && send_token) {
      // A second 401 after a refresh means the new token is refused too. Stopping here keeps a
      // permanently refused account from refreshing forever.
      if (refreshed) {
        auth_failed_.store(true);
        return Fail(MakeGraphError(ge));
      }
      // The cast finds the optional interface on the same object and gives null when the source
      // lacks it. A revoked grant is returned with its cause so that callers can recognise it;
      // other refresh failures end in the general 401 below.
      if (auto* fr = dynamic_cast<ForceRefresher*>(refresher_.get())) {
        refreshed = true;
        auto fresh = fr->ForceRefresh(ctx);
        if (fresh) continue;
        if (Is(fresh.error(), oauth::ErrRefreshTokenRevoked)) {
          auth_failed_.store(true);
          return Fail(Wrap("graph: 401 and token refresh failed", fresh.error()));
        }
      }
      auth_failed_.store(true);
      return Fail(MakeGraphError({401, "InvalidAuthenticationToken",
                                  "401 unauthorized (token refresh unavailable or failed)", Duration::zero()}));
    }
    // Retried even for non-idempotent requests, because a throttled request was turned away and
    // not carried out. There is no sleep here: the governor is told the wait, and the next Acquire
    // goes through it.
    if (status == 429) {
      if (wait <= Duration::zero()) wait = Jitter(backoff);
      gov_->Throttled(wait, "429 " + ge.Code);
      if (attempt >= kMaxAttempts) return Fail(MakeGraphError(ge));
      grow();
      continue;
    }
    if (status >= 500 && status <= 599) {
      // After a 5xx the service may already have done the work, so a non-idempotent request is not
      // repeated.
      if (opts.NonIdempotent || attempt >= kMaxAttempts) return Fail(MakeGraphError(ge));
      // A 503 or 504 that names a wait is treated as throttling of the whole mailbox. Other 5xx
      // answers delay only this request, by Retry-After if given, else by the jittered back-off.
      if (wait > Duration::zero() && (status == 503 || status == 504)) {
        gov_->Throttled(wait, std::to_string(status) + " " + ge.Code);
      } else if (!SleepFor(ctx, wait > Duration::zero() ? wait : Jitter(backoff))) {
        return Fail(ctx.Err());
      }
      grow();
      continue;
    }
    return Fail(MakeGraphError(ge));
  }
}

namespace {

// A null dest skips parsing altogether, so an empty or non-JSON body is then no error. When
// parsing fails, *dest keeps its old value.
Error DecodeInto(const Answer& a, nlohmann::json* dest) {
  if (!dest) return {};
  auto j = ParseJSON(a.response.body);
  if (!j) return j.error();
  *dest = std::move(*j);
  return {};
}

}  // namespace

Error Provider::GetJSON(const Context& ctx, const std::string& path, nlohmann::json* dest) {
  return GetJSONWithPrefer(ctx, path, dest, {});
}

Error Provider::GetJSONWithPrefer(const Context& ctx, const std::string& path, nlohmann::json* dest,
                                  const std::vector<std::string>& prefer) {
  net::Request req = NewRequest("GET", path, nullptr);
  for (const auto& p : prefer) req.headers.Add("Prefer", p);
  auto a = DoOpts(ctx, std::move(req), {});
  if (!a) return a.error();
  return DecodeInto(*a, dest);
}

// The Answer lives only in this call, so its governor slots are free again once the body has been
// decoded.
Error Provider::SendJSONOpts(const Context& ctx, const std::string& method, const std::string& path,
                             nlohmann::json* dest, const std::string* body, RequestOpts opts) {
  auto a = DoOpts(ctx, NewRequest(method, path, body), opts);
  if (!a) return a.error();
  return DecodeInto(*a, dest);
}

// ---- $batch ---------------------------------------------------------------

namespace {

// Narrower than DoOpts, which repeats any 5xx: a sub-request answered with 501, for instance, is
// final.
bool RetryableSubStatus(int s) { return s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

std::string HeaderFold(const std::map<std::string, std::string>& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return "";
}

// Separate from HeaderFold, whose "" cannot tell an absent header from an empty one.
bool HasHeaderFold(const std::map<std::string, std::string>& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFoldASCII(k, name)) return true;
  }
  return false;
}

}  // namespace

// Ids must be unique over all of subs, not just within a chunk, because the results share one map
// keyed by id.
Result<std::map<std::string, BatchResult>> Provider::RunBatch(const Context& ctx, std::vector<BatchSub> subs) {
  const bool background = IsBackgroundPriority(ctx);
  // Graph accepts at most 20 requests in a batch. With 4 slots, 10 sub-requests go out as 4, 4 and
  // 2; the lower bound of 1 keeps the loop advancing when the governor reports no slots.
  const size_t chunk = static_cast<size_t>(std::clamp(gov_->MaxSlots(background), 1, 20));
  std::map<std::string, BatchResult> results;
  for (size_t i = 0; i < subs.size(); i += chunk) {
    std::vector<BatchSub> part(subs.begin() + i, subs.begin() + std::min(subs.size(), i + chunk));
    // An error drops the results of earlier chunks as well, although their sub-requests have
    // already run.
    if (Error err = RunBatchChunk(ctx, part, results)) return Fail(err);
  }
  return results;
}

Error Provider::RunBatchChunk(const Context& ctx, const std::vector<BatchSub>& subs,
                              std::map<std::string, BatchResult>& results) {
  const bool background = IsBackgroundPriority(ctx);
  std::vector<BatchSub> pending = subs;
  for (auto& s : pending) {
    // A caller's own Prefer is left untouched, so it must ask for immutable ids itself if it needs
    // them.
    if (!HasHeaderFold(s.headers, "Prefer")) s.headers["Prefer"] = "IdType=\"ImmutableId\"";
    if (!s.body.empty() && !HasHeaderFold(s.headers, "Content-Type")) s.headers["Content-Type"] = "application/json";
  }
  Duration backoff = std::chrono::milliseconds(500);
  for (int k = 1; !pending.empty(); ++k) {
    Json requests = Json::array();
    for (const auto& s : pending) {
      Json r = {{"id", s.id}, {"method", s.method}, {"url", s.url}};
      if (!s.headers.empty()) r["headers"] = s.headers;
      if (!s.body.empty()) {
        // The body goes in as a JSON value, not as a string, hence the parse. A body that does not
        // parse ends the chunk before this round is sent.
        auto b = ParseJSON(s.body);
        if (!b) return Wrap("graph: $batch: sub-request " + s.id + " body", b.error());
        r["body"] = std::move(*b);
      }
      requests.push_back(std::move(r));
    }
    std::string body = DumpJSON(Json{{"requests", std::move(requests)}});
    RequestOpts opts;
    // Slots and cost follow what is still pending, so a resend of 2 out of 20 is charged as 2.
    opts.Slots = std::min<int>(gov_->MaxSlots(background), static_cast<int>(pending.size()));
    opts.Cost = static_cast<double>(pending.size());
    Json envelope;
    if (Error err = SendJSONOpts(ctx, "POST", "/$batch", &envelope, &body, opts)) return Wrap("graph: $batch", err);

    // The pointers refer to elements of pending and hold until it is replaced at the end of the
    // round; what must be resent is copied into retry.
    std::map<std::string, const BatchSub*> by_id;
    for (const auto& s : pending) by_id[s.id] = &s;
    std::vector<BatchSub> retry;
    std::set<std::string> retried;
    Duration wait{0};
    bool throttled = false, retry_after_seen = false;
    std::string code;
    auto responses = envelope.find("responses");
    if (envelope.is_object() && responses != envelope.end() && responses->is_array()) {
      for (const auto& r : *responses) {
        if (!r.is_object()) continue;
        auto idv = r.find("id");
        if (idv == r.end() || !idv->is_string()) continue;
        std::string id = idv->get<std::string>();
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        BatchResult br;
        // A missing or non-integer status stays 0, which is not retryable, so the entry is kept as
        // the final answer.
        if (auto st = r.find("status"); st != r.end() && st->is_number_integer()) br.status = st->get<int>();
        if (auto h = r.find("headers"); h != r.end() && h->is_object()) {
          for (const auto& [hk, hv] : h->items()) {
            if (hv.is_string()) br.headers[hk] = hv.get<std::string>();
          }
        }
        if (auto b = r.find("body"); b != r.end() && !b->is_null()) br.body = DumpJSON(*b);
        // Rounds 1 to 5 may queue a resend and the sixth may not, which ends the loop. The insert
        // into retried stops an id that appears twice in one answer from being queued twice.
        if (RetryableSubStatus(br.status) && k <= 5 && retried.insert(id).second) {
          retry.push_back(*it->second);
          std::string ra = HeaderFold(br.headers, "Retry-After");
          if (!ra.empty()) retry_after_seen = true;
          // The longest wait named by any sub-answer applies to the whole resend, since it goes
          // out as one request.
          wait = std::max(wait, ParseRetryAfter(ra, ctx.clock().Now()));
          if (br.status == 429) {
            throttled = true;
            if (code.empty()) code = GraphErrorFromBody(br.status, br.body).Code;
          }
        }
        results[id] = std::move(br);
      }
    }
    // Picks up sub-requests the answer passed over: those with no entry in results go into the
    // next round.
    if (k <= 5) {
      for (const auto& s : pending) {
        if (!results.count(s.id) && retried.insert(s.id).second) retry.push_back(s);
      }
    }
    if (retry.empty()) return {};
    if (wait <= Duration::zero()) wait = Jitter(backoff);
    // As in DoOpts, throttling is handed to the governor and the next POST waits there; only plain
    // server errors and unanswered sub-requests sleep here.
    if (throttled || retry_after_seen) {
      gov_->Throttled(wait, "429 in $batch " + code);
    } else if (!SleepFor(ctx, wait)) {
      return ctx.Err();
    }
    pending = std::move(retry);
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  return {};
}

}  // namespace kestiva::mailprovider::graph
