// One-off posts to the relay: join answers and releases, leaving the
// directory, and the debounced change notifier.
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/join/join.h"
#include "server/internal/relayagent/internal.h"
#include "server/internal/relayagent/relayagent.h"

namespace kestiva::server::relayagent {

// Sends the hub's single posts to the relay and gathers change keys into batches. Answers and
// releases go through PostJoin, which turns the status into an error; Leave reads a count from the
// reply, and LeaveDone tells whether its error is final. In the Notifier, Notify collects keys in
// pending_ and starts one delayed task, Flush posts them, and Again puts them back with a growing
// wait. The flag armed_ marks a waiting task, and mu_ guards this state; Close ends it and waits
// for the tasks.
const Error ErrLeaveUnsupported = Error::New("relayagent: relay does not support POST /hub/leave");
const Error ErrLeaveUnauthorized = Error::New("relayagent: relay rejected the hub credentials for POST /hub/leave");
const Error ErrLeaveNeedsIdentity = Error::New("relayagent: Leave needs the hub id and token");

namespace {

Error PostJoin(const Context& ctx, const std::string& endpoint, const std::string& body, const Config& cfg) {
  auto p = SplitRelayURL(cfg.RelayURL);
  if (!p) return ErrRelayNotAbsolute;
  auto resp = PostHub(ctx, RelayClient(cfg.CAFile), EndpointURL(*p, endpoint, true), body, cfg);
  if (!resp) return RedactErr(resp.error(), cfg.Token);
  // For an answer, 410 means a newer request took this one's place. Wrapping join::ErrNewerRequest
  // lets callers test for it with Is; a release that gets 410 is an ordinary failure.
  if (resp->status == 410 && endpoint == "/join/answer") {
    return Wrap("relayagent: " + endpoint + " status " + StatusLine(resp->status), join::ErrNewerRequest);
  }
  if (resp->status < 300) return {};
  return Error::New("relayagent: " + endpoint + " status " + StatusLine(resp->status));
}

}  // namespace

// The blob is encoded as base64 since JSON strings can't carry raw bytes. An empty phase is left
// out of the body.
Error PostJoinAnswer(const Context& ctx, const std::string& request_id, const std::string& blob,
                     const std::string& phase, const Config& cfg) {
  OrderedJson j;
  j["requestId"] = request_id;
  j["blob"] = encryption::Base64Encode(blob);
  if (!phase.empty()) j["phase"] = phase;
  return PostJoin(ctx, "/join/answer", DumpJSON(j), cfg);
}

Error PostJoinRelease(const Context& ctx, const std::string& request_id, const Config& cfg) {
  return PostJoin(ctx, "/join/release", DumpJSON(Json{{"requestId", request_id}}), cfg);
}

// Returns the relay's "removed" count. A success without a readable count, such as a 204 with no
// body, gives 0.
Result<int64_t> Leave(const Context& ctx, bool deregister, const Config& cfg) {
  auto p = SplitRelayURL(std::string(TrimSpace(cfg.RelayURL)));
  if (!p) return Fail(ErrRelayNotAbsolute);
  if (TrimSpace(cfg.TunnelID).empty() || TrimSpace(cfg.Token).empty()) return Fail(ErrLeaveNeedsIdentity);
  auto resp = PostHub(ctx, RelayClient(cfg.CAFile), EndpointURL(*p, "/hub/leave", true),
                      deregister ? R"({"deregister":true})" : "{}", cfg);
  if (!resp) return Fail(RedactErr(resp.error(), cfg.Token));
  if (resp->status == 200 || resp->status == 204) {
    auto j = ParseJSON(std::string_view(resp->body).substr(0, 4096));
    if (j && j->is_object() && (*j)["removed"].is_number_integer()) return (*j)["removed"].get<int64_t>();
    return 0;
  }
  if (resp->status == 404 || resp->status == 405) return Fail(ErrLeaveUnsupported);
  if (resp->status == 401) return Fail(ErrLeaveUnauthorized);
  return Fail(Error::New("relayagent: /hub/leave status " + StatusLine(resp->status)));
}

// True when repeating Leave would not help: it worked, the relay lacks the endpoint, or it rejects
// the credentials. A network failure or a 500 gives false.
bool LeaveDone(const Error& err) {
  return !err || Is(err, ErrLeaveUnsupported) || Is(err, ErrLeaveUnauthorized);
}

std::string RelayBaseFromHubURL(const std::string& id_in, const std::string& hub_url) {
  std::string id(TrimSpace(id_in));
  auto p = SplitRelayURL(std::string(TrimSpace(hub_url)));
  if (!p || id.empty()) return "";
  // The dot keeps id h1 from matching the host h12.relay.test, while h1.relay.test leaves
  // relay.test.
  const std::string prefix = ToLowerASCII(id) + ".";
  if (!ToLowerASCII(p->host).starts_with(prefix)) return "";
  return (p->scheme.empty() ? "https" : p->scheme) + "://" + p->host.substr(prefix.size());
}

Result<std::shared_ptr<Notifier>> Notifier::New(const Config& cfg, Duration debounce, Duration retry_max) {
  auto p = SplitRelayURL(cfg.RelayURL);
  if (!p) return Fail(p.error());
  std::shared_ptr<Notifier> n(new Notifier());
  RelayParts no_query = *p;
  // The hub id is appended as the URL's own query below, so a query from the relay URL has to go
  // first.
  no_query.query.clear();
  n->url_ = EndpointURL(no_query, "/agent/notify", false) + "?id=" + QueryEscape(cfg.TunnelID);
  n->token_ = cfg.Token;
  n->allow_legacy_ = cfg.AllowLegacyToken;
  net::ClientOptions co;
  co.control = {};
  // Flush posts with a context that Close can't cancel, so this timeout bounds how long Close
  // waits for a post.
  co.timeout = std::chrono::seconds(10);
  co.ca_file = cfg.CAFile;
  n->client_ = net::Client(co);
  n->debounce_ = debounce;
  n->retry_max_ = retry_max;
  std::tie(n->life_, n->stop_) = WithCancel(Context::Background());
  return n;
}

// The tasks use a bare this pointer, so they must be joined before the members go away.
Notifier::~Notifier() { Close(); }

void Notifier::Close() {
  std::shared_ptr<void> flushes;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Copied so that JoinAll runs without mu_. Flush and Again take that lock, and waiting for
    // them while holding it would deadlock.
    flushes = flushes_;
  }
  // Cuts short a retry wait, whose keys are then dropped. A debounce wait does not listen to
  // life_: it runs out and its keys are still sent.
  if (stop_) stop_();
  if (flushes) static_cast<TaskGroup*>(flushes.get())->JoinAll();
}

// The first key starts the wait and later ones join it without extending it: with a debounce of 2
// seconds, keys at 0 and 1 go out together at 2.
void Notifier::Notify(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  pending_.insert(key);
  if (armed_) return;
  armed_ = true;
  if (!flushes_) flushes_ = std::make_shared<TaskGroup>();
  static_cast<TaskGroup*>(flushes_.get())->Start([this] {
    SleepFor(Context::Background(), debounce_);
    Flush();
  });
}

void Notifier::Flush() {
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mu_);
    keys.assign(pending_.begin(), pending_.end());
    pending_.clear();
    // Cleared together with pending_, so a key that arrives during the post starts a new task
    // instead of being left behind.
    armed_ = false;
  }
  if (keys.empty()) return;
  const std::string body = DumpJSON(Json{{"keys", keys}});
  RelayAuth auth(token_, allow_legacy_);
  // Puts the fresh auth into the state an earlier 401 led to, so later flushes need not meet that
  // refusal again.
  if (legacy_.load()) auth.NoteUnauthorized();
  int status = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    auth.Apply(req);
    auto resp = client_.Do(Context::Background(), req);
    if (!resp) {
      Logf("relayagent: notify relay: %s", RedactErr(resp.error(), token_).Message().c_str());
      return Again(std::move(keys));
    }
    status = resp->status;
    // The only case for a second attempt: a first 401, with a token set and the legacy form
    // allowed.
    if (status == 401 && attempt == 0 && !token_.empty() && allow_legacy_) {
      legacy_.store(auth.NoteUnauthorized());
      continue;
    }
    break;
  }
  if (status != 204 && status != 404) Logf("relayagent: notify relay: status %d", status);
  // Server errors and 429 are tried again. Other statuses end the batch, and its keys are not
  // kept; the reset below lets the next failure start from a short wait.
  if (status >= 500 || status == 429) return Again(std::move(keys));
  std::lock_guard lock(mu_);
  retry_ = Duration::zero();
}

void Notifier::Again(std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  pending_.insert(keys.begin(), keys.end());
  // The wait starts at 1 second and doubles up to retry_max_: with a maximum of 5 it runs 1, 2, 4,
  // 5, 5.
  retry_ = retry_ == Duration::zero() ? std::chrono::seconds(1) : std::min(2 * retry_, retry_max_);
  // A Notify during the post may have started a task already; that one will carry these keys too.
  if (armed_) return;
  armed_ = true;
  if (!flushes_) flushes_ = std::make_shared<TaskGroup>();
  static_cast<TaskGroup*>(flushes_.get())->Start([this, wait = retry_] {
    if (!SleepFor(life_, wait)) return;
    Flush();
  });
}

}  // namespace kestiva::server::relayagent
