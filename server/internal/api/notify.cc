// The live signal: an event stream for devices on the hub's machine, and
// short-lived signed tickets with which the relay learns a user's live key
// for devices elsewhere. The signal carries no content.
#include <chrono>
#include <cstdlib>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/keys/bytes.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

// Each open stream has its own Signal, so one user can hold several at once. The caller has to
// pass this same pointer to Unsubscribe, or the entry stays in the set and goes on being notified.
std::shared_ptr<Signal> Server::NotifyHub::Subscribe(const std::string& user_id) {
  auto s = std::make_shared<Signal>();
  std::lock_guard lock(mu);
  subs[user_id].insert(s);
  return s;
}

void Server::NotifyHub::Unsubscribe(const std::string& user_id, const std::shared_ptr<Signal>& s) {
  std::lock_guard lock(mu);
  auto it = subs.find(user_id);
  if (it == subs.end()) return;
  it->second.erase(s);
  // Without this the map would keep an empty set for each user who ever had a stream open.
  if (it->second.empty()) subs.erase(it);
}

void Server::NotifyHub::Publish(const std::string& user_id) {
  if (user_id.empty()) return;
  std::lock_guard lock(mu);
  auto it = subs.find(user_id);
  if (it == subs.end()) return;
  // Notify runs under mu, so no stream can join or leave during the walk and invalidate the
  // iterator.
  for (const auto& s : it->second) s->Notify();
}

void Server::NotifyHub::PublishAll() {
  std::lock_guard lock(mu);
  for (const auto& [user, set] : subs) {
    for (const auto& s : set) s->Notify();
  }
}

void Server::PublishNotify(const std::string& user_id) {
  if (user_id.empty()) return;
  // With other processes on this store, the news goes round through the
  // store and comes back to this process's listener like to theirs.
  if (store::SharedState* sh = shared()) {
    Error e = sh->Publish(user_id);
    // The listener delivers to this process as well, so a local delivery now would signal the same
    // change twice. A failed publish falls through instead, so that at least the streams here
    // still hear of it.
    if (!e) return;
    Logf("live: cross-process publish failed: %s", e.Message().c_str());
  }
  deliverNotify(user_id);
}

std::string Server::SignTicket(const std::string& live_key, int64_t expiry_ms) {
  // The first caller fixes the key for the life of this Server, and concurrent callers wait for
  // it. Without a configured LiveSecret the key is random, so tickets do not outlive a restart.
  std::call_once(live_once_, [this] {
    if (!LiveSecret.empty()) {
      live_secret_ = LiveSecret;
      return;
    }
    auto bytes = TryRandomBytes(32);
    if (!bytes) {
      Logf("live tickets: no randomness: %s", bytes.error().Message().c_str());
      std::abort();
    }
    live_secret_ = std::move(*bytes);
  });
  OrderedJson claims;
  claims["k"] = live_key;
  claims["e"] = expiry_ms;
  const std::string text = DumpJSON(claims);
  // The MAC covers the very bytes that travel in the ticket, so verifying never rebuilds the JSON.
  // Base64url has no dot, which makes the first dot the one separator.
  return keys::Base64URL(text) + "." + keys::Base64URL(keys::HMACSHA256(live_secret_, {text}));
}

std::optional<std::string> Server::VerifyTicket(const std::string& ticket, int64_t now_ms) {
  size_t dot = ticket.find('.');
  if (dot == std::string::npos) return std::nullopt;
  auto claims = keys::DecodeBase64URL(std::string_view(ticket).substr(0, dot));
  auto mac = keys::DecodeBase64URL(std::string_view(ticket).substr(dot + 1));
  if (!claims || !mac) return std::nullopt;
  // A ticket verified before any was signed fails here too (fresh key).
  SignTicket("", 0);
  // The MAC is checked before the claims are parsed, so JSON that this key did not sign is never
  // interpreted.
  if (!keys::ConstantTimeEqual(*mac, keys::HMACSHA256(live_secret_, {*claims}))) return std::nullopt;
  auto j = ParseJSON(*claims);
  if (!j || !j->is_object()) return std::nullopt;
  std::string key;
  if (GetString(*j, "k", key) || key.empty()) return std::nullopt;
  const Json* e = Member(*j, "e");
  // The expiry millisecond itself still passes: with "e" at 1000 a ticket verifies at 1000 and
  // fails at 1001.
  if (e == nullptr || !e->is_number_integer() || e->get<int64_t>() < now_ms) return std::nullopt;
  return key;
}

void Server::liveTicket(net::ServerRequest& r, net::ResponseWriter& w) {
  // Issued with or without a relay: a device that reaches this hub directly
  // presents the ticket here (relayStream), one behind the relay there.
  const std::string uid = UserOf(r);
  if (uid.empty()) return Plain(w, 401, "unauthorized");
  const int64_t expiry = UnixMillis(clock->Now()) + 10 * 60 * 1000;
  OrderedJson j;
  j["ticket"] = SignTicket(LiveKey(uid), expiry);
  j["expiresAt"] = expiry;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::liveVerify(net::ServerRequest& r, net::ResponseWriter& w) {
  auto key = VerifyTicket(r.query.Get("t"), UnixMillis(clock->Now()));
  if (!key) return Plain(w, 401, "bad ticket");
  OrderedJson j;
  j["key"] = *key;
  WriteJSON(w, 200, DumpJSON(j));
}

void Server::notifyStream(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string uid = UserOf(r);
  if (uid.empty()) return Plain(w, 401, "unauthorized");
  streamSignals(r, w, uid);
}

void Server::relayStream(net::ServerRequest& r, net::ResponseWriter& w) {
  // The ticket is checked once, at the opening. A stream opened in time runs on after its ticket
  // has expired.
  auto key = VerifyTicket(r.query.Get("t"), UnixMillis(clock->Now()));
  if (!key) return Plain(w, 401, "bad ticket");
  streamSignals(r, w, LiveSubscriber(*key));
}

// The prefix keeps ticketed streams apart from the plain user ids of notifyStream, since both
// share the map in NotifyHub.
std::string Server::LiveSubscriber(const std::string& live_key) { return "live:" + live_key; }

void Server::streamSignals(net::ServerRequest& r, net::ResponseWriter& w, const std::string& subscriber) {
  if (!w.CanFlush()) return Plain(w, 500, "streaming unsupported");
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("X-Accel-Buffering", "no");
  w.SetStatus(200);
  // Subscribing comes before the greeting, so a change published the moment the client reads
  // "connected" already finds this stream.
  auto sub = notify_->Subscribe(subscriber);
  // Unsubscribes on each way out of the function. It holds references, so it has to be declared
  // after sub, which then outlives it.
  struct Leave {
    NotifyHub& hub;
    const std::string& key;
    const std::shared_ptr<Signal>& sub;
    ~Leave() { hub.Unsubscribe(key, sub); }
  } leave{*notify_, subscriber, sub};
  if (w.Write("retry: 3000\n: connected\n\n") || w.Flush()) return;
  const Context ctx = WithClock(r.ctx, *clock);
  while (!ctx.Done()) {
    // Each round waits at most 30 seconds on the server's clock. A round without a signal sends a
    // comment line, which event-stream clients ignore but which shows a dead connection through
    // the failed write.
    auto [tick, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
    const bool signalled = sub->Wait(tick);
    cancel();
    // The end of the request also ends the wait, and without this check it would be answered with
    // one more ping.
    if (ctx.Done()) break;
    if (w.Write(signalled ? "event: changed\ndata: 1\n\n" : ": ping\n\n") || w.Flush()) break;
  }
}

}  // namespace kestiva::server::api
