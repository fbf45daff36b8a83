// Bodies and attachments of cloud-mode accounts, one request each, and the
// per-account back-off of background body requests; see cloudcontent.h.
#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/services/cloudcontent/cloudcontent.h"
#include "core/services/cloudpull/puller.h"

namespace kestiva::services::cloudcontent {

namespace {

using std::chrono::seconds;

// Each wait after a busy answer is clamped to this range: no usable Retry-After (zero) becomes 5
// s, "12" stays 12 s and "120" becomes 30 s. A wait above the minimum also holds back priority
// warm-ups.
constexpr Duration kBackoffMin = seconds(5);
constexpr Duration kBackoffMax = seconds(30);

// The answer's JSON "code" is "reauth_required".
bool ReauthAnswer(const hubclient::HubStatus& s) {
  // A 409 with another code, or with a body that is no JSON object, is not a sign-in problem and
  // is reported by its status.
  if (s.status != 409) return false;
  auto j = ParseJSON(s.body);
  if (!j || !j->is_object()) return false;
  auto it = j->find("code");
  return it != j->end() && it->is_string() && it->get<std::string>() == "reauth_required";
}

// Takes whole seconds only. A date, a sign or a fraction gives zero, which the clamp in
// noteCloudPrefetchBusyFor then raises to the minimum.
Duration RetryAfter(const std::string& header) {
  std::string v(TrimSpace(header));
  // Nine digits at most keep std::stoll from throwing, and 999999999 s still fits in 64 bits when
  // counted in nanoseconds.
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Duration::zero();
  }
  return seconds(std::stoll(v));
}

// A text member of the answer; anything else (absent, null) is "".
bool TextMember(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // A value of another type spoils the whole answer: both callers turn false into "transport".
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

CloudContent::CloudContent(std::shared_ptr<db::Database> db, std::shared_ptr<hubclient::CloudHost> host,
                           std::shared_ptr<cloudpull::CloudPuller> puller)
    : DB(std::move(db)), Host(std::move(host)), Puller(std::move(puller)) {}

// The back-off, the gone set and the held failures must share one clock, or their holds would end
// at unrelated times. The pointer is kept, so the clock has to outlive this object.
void CloudContent::SetClock(Clock* clock) {
  clock_ = clock;
  bodyGone.clock = clock;
  bodyFailing.clock = clock;
}

Context CloudContent::clocked(const Context& ctx) const { return WithClock(ctx, *clock_); }

// The time scale of the stored back-off ends and of the end of the last user open; in those
// atomics 0 means that none was noted yet.
int64_t CloudContent::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
}

// Host is tested first because the other conditions dereference it.
bool CloudContent::usable() { return Host && Host->SyncEnabled() && !Host->Bearer().empty() && !Host->BaseURL().empty(); }

// priority has an effect only together with prefetch; without prefetch it changes neither the
// back-off test nor the request.
content::HubClient::CloudBody CloudContent::FetchCloudBody(const Context& ctx, const std::string& account,
                                                           const std::string& message_id, bool prefetch,
                                                           bool priority) {
  return fetchCloudBodyReq(ctx, account, message_id, prefetch, priority);
}

// The sweep's way in: without priority, any back-off running for the account gives "busy" and no
// request is sent.
content::HubClient::CloudBody CloudContent::fetchCloudBodyPrefetch(const Context& ctx, const std::string& account,
                                                                   const std::string& message_id) {
  return fetchCloudBodyReq(ctx, account, message_id, true, false);
}

// On success Outcome stays empty and at least one of Plain and HTML has text; otherwise Outcome
// names the reason and the texts stay empty. The backfill relies on this to tell a body from a
// failure.
content::HubClient::CloudBody CloudContent::fetchCloudBodyReq(const Context& ctx, const std::string& account,
                                                              const std::string& message_id, bool prefetch,
                                                              bool priority) {
  CloudBody out;
  if (message_id.empty()) {
    out.Outcome = "no-message-id";
    return out;
  }
  if (!usable()) {
    out.Outcome = "disabled";
    return out;
  }
  // Foreground opens never wait on the back-off; a priority warm-up only on
  // the hub's long hold.
  if (prefetch && cloudPrefetchBackedOffFor(account) && (!priority || cloudPrefetchHubHoldFor(account))) {
    out.Outcome = "busy";
    return out;
  }
  std::string path = "/mail/body?messageId=" + hubclient::QueryEscape(message_id);
  if (prefetch) path += "&prefetch=1";
  if (prefetch && priority) path += "&prio=1";
  path += "&privacy=0";
  auto body = Host->Requester()->Get(ctx, path, account);
  if (!body) {
    const Error& err = body.error();
    if (Is(err, hubclient::kErrHubUnreachable)) {
      Host->setReachErr(err);
      out.Outcome = "transport";
      return out;
    }
    const hubclient::HubStatus* st = hubclient::FindHubStatus(err);
    if (!st) {
      out.Outcome = "transport";
      return out;
    }
    // Tested before the general status case: as "http-409" the backfill would blame the message
    // and put it off, though it is the account that needs a sign-in.
    if (ReauthAnswer(*st)) {
      out.Outcome = "reauth_required";
      return out;
    }
    // The back-off is noted before returning, since the backfill looks at it, not at "busy", to
    // decide whether to queue the message again. A foreground open that meets a 503 gets
    // "http-503" and starts no back-off.
    if (st->status == 503 && prefetch) {
      noteCloudPrefetchBusyFor(account, RetryAfter(st->retry_after));
      out.Outcome = "busy";
      return out;
    }
    // The hub's plain "body not available"; a JSON 404 is some other miss
    // (an unknown route or account) and says nothing of the message.
    if (st->status == 404 && !TrimSpace(st->body).starts_with("{")) bodyGone.note(account, message_id);
    out.Outcome = "http-" + std::to_string(st->status);
    return out;
  }
  // Done before parsing: even a malformed answer shows that the hub was reached.
  Host->setReachErr({});
  auto j = ParseJSON(*body);
  std::string plain, html, subject;
  if (!j || !j->is_object() || !TextMember(*j, "bodyPlain", plain) || !TextMember(*j, "bodyHtml", html) ||
      !TextMember(*j, "subject", subject)) {
    out.Outcome = "transport";
    return out;
  }
  // A subject alone is no body. Unlike "transport", "empty" makes the backfill hold this message
  // back for a while.
  if (plain.empty() && html.empty()) {
    out.Outcome = "empty";
    return out;
  }
  out.Plain = std::move(plain);
  out.HTML = std::move(html);
  out.Subject = std::move(subject);
  return out;
}

content::HubClient::CloudAttachment CloudContent::FetchCloudAttachment(const std::string& account,
                                                                       const std::string& message_id,
                                                                       const std::string& part_num) {
  return fetchCloudAttachment(Context::Background(), account, message_id, part_num);
}

// Attachments neither consult nor start the back-off, so a 503 here is simply "http-503". Cause
// stays empty on success.
content::HubClient::CloudAttachment CloudContent::fetchCloudAttachment(const Context& ctx, const std::string& account,
                                                                       const std::string& message_id,
                                                                       const std::string& part_num) {
  CloudAttachment out;
  if (message_id.empty()) {
    out.Cause = "no-message-id";
    return out;
  }
  if (part_num.empty()) {
    out.Cause = "no-part-num";
    return out;
  }
  if (!usable()) {
    out.Cause = "disabled";
    return out;
  }
  auto body = Host->Requester()->Get(
      ctx, "/mail/attachment?messageId=" + hubclient::QueryEscape(message_id) + "&part=" + hubclient::QueryEscape(part_num),
      account);
  if (!body) {
    const Error& err = body.error();
    if (Is(err, hubclient::kErrHubUnreachable)) {
      Host->setReachErr(err);
      out.Cause = "transport";
    } else if (const hubclient::HubStatus* st = hubclient::FindHubStatus(err)) {
      out.Cause = ReauthAnswer(*st) ? "reauth_required" : "http-" + std::to_string(st->status);
    } else {
      out.Cause = "transport";
    }
    return out;
  }
  Host->setReachErr({});
  std::string content;
  {
    // The block ends the life of the parsed tree, which holds a second copy of the content, before
    // decoding starts.
    auto j = ParseJSON(*body);
    if (!j || !j->is_object() || !TextMember(*j, "content", content)) {
      out.Cause = "transport";
      return out;
    }
  }
  // A 25 MiB attachment is about 35 MB of answer text; only the decoded
  // bytes are kept.
  body->clear();
  // clear() alone would keep the capacity allocated.
  body->shrink_to_fit();
  if (content.empty()) {
    out.Cause = "empty";
    return out;
  }
  auto bytes = encryption::Base64Decode(content);
  if (!bytes) {
    out.Cause = "bad-base64";
    return out;
  }
  out.Bytes = std::move(*bytes);
  return out;
}

void CloudContent::noteCloudPrefetchBusyFor(const std::string& account, Duration retry_after) {
  const Duration d = std::clamp(retry_after, kBackoffMin, kBackoffMax);
  int64_t end = nowNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const std::string key = goneAccountKey(account);
  {
    std::lock_guard lk(backoff_mu_);
    int64_t& busy = busy_until_[key];
    // A later, shorter wait never cuts a longer one: with 30 s noted and a 5 s answer 10 s later,
    // the end stays at 30 s, not 15 s. A new key starts at 0.
    end = std::max(end, busy);
    busy = end;
    if (d > kBackoffMin) hold_until_[key] = end;
  }
  // Raises the end shared by all accounts without a lock. A failed exchange reloads seen, and the
  // loop stops once another thread has stored an end as late as this one.
  int64_t seen = prefetchBusyUntilNano.load();
  while (seen < end && !prefetchBusyUntilNano.compare_exchange_weak(seen, end)) {
  }
}

bool CloudContent::cloudPrefetchBackedOffFor(const std::string& account) {
  return cloudPrefetchBackoffRemaining(account) > Duration::zero();
}

bool CloudContent::cloudPrefetchHubHoldFor(const std::string& account) {
  std::lock_guard lk(backoff_mu_);
  auto it = hold_until_.find(goneAccountKey(account));
  return it != hold_until_.end() && it->second > nowNanos();
}

// Ended entries stay in the map and count as zero. A backfill worker sleeps for the time returned
// here before its next request.
Duration CloudContent::cloudPrefetchBackoffRemaining(const std::string& account) {
  int64_t until = 0;
  {
    std::lock_guard lk(backoff_mu_);
    auto it = busy_until_.find(goneAccountKey(account));
    if (it == busy_until_.end()) return Duration::zero();
    until = it->second;
  }
  const int64_t left = until - nowNanos();
  return left > 0 ? std::chrono::nanoseconds(left) : Duration::zero();
}

// True while the latest back-off of any account still runs, so it cannot tell which account is
// held.
bool CloudContent::cloudPrefetchBackedOff() {
  const int64_t until = prefetchBusyUntilNano.load();
  return until != 0 && until > nowNanos();
}

}  // namespace kestiva::services::cloudcontent
