/*
 * Runs an HTTP server whose single handler plays the relay to both sides: hubs that hold a tunnel
 * open, and public clients whose requests are carried through it. A public request enters Forward,
 * which queues an event on the hub's stream and blocks; the /agent/stream handler writes the event
 * out, and the hub's post to /agent/response wakes Forward with the answer. Handlers, join threads
 * and the test's own calls share one State, under one mutex and one condition variable. Whoever
 * changes something another may wait for must call notify_all, as waiters sleep until their own
 * condition holds or a timeout passes.
 */
#include "testing/relay/fake_relay.h"

#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/join/join.h"
#include "core/net/http_handler.h"

namespace kestiva::testing {

using nlohmann::json;

namespace {

// One open /agent/stream. Forward and SendRaw append to `out`, and the stream's handler drains it,
// under State::mu. It is held by shared_ptr because Forward still uses it after the handler has
// taken it off the hub's list.
struct Stream {
  std::string out;
  bool closed = false;
  std::set<std::string> rids;  // forwarded on this stream, not yet answered
};

struct JoinRequest {
  std::string email;
  std::vector<std::string> answers;
  bool released = false;
};

std::string Lower(std::string s) { return ToLowerASCII(s); }

// Base64 in the URL alphabet without padding: the single byte 0xFB encodes as "+w==" and comes out
// as "-w".
std::string B64URL(const std::string& s) {
  std::string b = encryption::Base64Encode(s);
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// The reverse of B64URL: padding is put back up to a multiple of four, so "-w" becomes "+w=="
// before decoding. Input that does not decode gives an empty string, which ParseOr then turns into
// an empty object.
std::string FromB64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  auto d = encryption::Base64Decode(s);
  return d ? *d : "";
}

// Declared here because State::CertFor needs it before its definition below.
std::string Sha256Hex(const std::string& s);

void Reply(net::ResponseWriter& w, int status, const std::string& body) {
  w.SetHeader("Content-Type", "application/json");
  w.SetStatus(status);
  if (!body.empty()) Ignore(w.Write(body));
}

// The `false` turns parse exceptions off, so malformed input gives an empty object and the
// handlers fall back to their defaults. Valid JSON of another kind, such as an array, is returned
// as it is.
json ParseOr(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

}  // namespace

// Forward and Authed lock `mu` themselves and the mutex is not recursive, so a handler must call
// them before it takes the lock.
struct FakeRelay::State {
  FakeRelayOptions opts;
  std::string host_name;  // the relay's own host, without port
  std::mutex mu;          // guards everything below
  std::condition_variable cv;
  std::map<std::string, RelayHubRecord> hubs;
  // By hub id, in the order the streams connected; an entry may stay behind with an empty list.
  std::map<std::string, std::vector<std::shared_ptr<Stream>>> streams;
  // By rid. An empty optional means the hub has not answered yet; Forward adds the entry and
  // removes it when its wait ends.
  std::map<std::string, std::optional<Answer>> pending;
  std::map<std::string, JoinRequest> joins;
  // Only ever grows: /relay/notify handlers remember an index into it, so removing entries would
  // make them miss or repeat changes.
  std::vector<std::string> notify_keys;
  std::vector<std::string> auth_forms;
  uint64_t notify_gen = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  FakeRelay* self = nullptr;

  // The middle part is base64url, which has no dots, so /hub/reclaim can cut it out between the
  // first and the last dot. It holds the token's hash, not the token.
  std::string CertFor(const std::string& id, const std::string& token) {
    json p{{"hub_id", id}, {"token_sha256", Sha256Hex(token)}};
    return "rhc1." + B64URL(p.dump()) + ".fake-signature";
  }
  // The hub a request authenticates as ("" when refused).
  std::string Authed(const net::ServerRequest& r, bool allow_query) {
    std::string id = r.headers.Get("X-Hub-Id");
    if (id.empty()) id = r.query.Get("id");
    std::string auth = r.headers.Get("Authorization");
    std::string token;
    // With legacy_only the header is ignored, so endpoints that pass allow_query as false refuse
    // every hub.
    if (auth.starts_with("Bearer ") && !self->legacy_only.load()) token = auth.substr(7);
    if (token.empty() && allow_query) token = r.query.Get("token");
    std::lock_guard lock(mu);
    if (self->refuse_credentials.load()) return "";
    auto it = hubs.find(id);
    if (it == hubs.end() || token.empty() || it->second.token != token) return "";
    return id;
  }
};

namespace {

// Two lower-case digits per byte, high half first: 0x4F gives "4f", and the whole digest 64
// characters.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<FakeRelay>> FakeRelay::Start(FakeRelayOptions options) {
  std::unique_ptr<FakeRelay> r(new FakeRelay());
  // The state is filled in before the server starts, since a request may reach the handler before
  // Start returns.
  r->state_ = std::make_shared<State>();
  r->state_->opts = options;
  r->state_->self = r.get();
  bool tls = !options.tls_cert_file.empty();
  r->state_->host_name = tls ? "relay.localhost" : options.host;
  net::HttpServerOptions so;
  so.host = options.host;
  so.port = options.port;
  so.tls_cert_file = options.tls_cert_file;
  so.tls_key_file = options.tls_key_file;
  so.max_body_bytes = 128 * 1024 * 1024;
  so.read_timeout = std::chrono::minutes(5);
  so.max_connections_per_client = 0;
  so.log_prefix = "fake-relay: ";
  FakeRelay* self = r.get();
  auto server = net::HttpServer::Start(so, [self](net::ServerRequest& req, net::ResponseWriter& w) {
    State& s = *self->state_;
    const std::string host = Lower(req.headers.Get("Host"));
    // Cuts the port: "h1.relay.localhost:8443" becomes "h1.relay.localhost". A bracketed IPv6 host
    // has colons of its own and is kept whole by the next line.
    std::string host_only = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
    if (host.find(']') != std::string::npos) host_only = host;
    // A hub's public host: "<id>.<relay host>".
    std::string hub_id;
    // For "h1.relay.localhost" (18 characters) and a relay host of 15, the id is the first 18 - 15
    // - 1 = 2 characters, "h1". The host was lowered above, so a hub to be reached this way needs
    // a lower-case id.
    if (host_only.size() > s.host_name.size() + 1 && host_only.ends_with("." + s.host_name)) {
      hub_id = host_only.substr(0, host_only.size() - s.host_name.size() - 1);
    }
    if (hub_id.empty() && req.method == "POST" && req.path == "/e2e/v1") hub_id = req.headers.Get("X-Kestiva-Hub");
    // On a hub's host even paths like /hub/register go through the tunnel; only /relay/notify is
    // answered by the relay itself.
    if (!hub_id.empty() && req.path != "/relay/notify") {
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& [name, value] : req.headers.fields()) {
        std::string l = Lower(name);
        // This drops X-Kestiva-Hub too, once it has served to pick the hub.
        if (!self->pass_client_headers.load() &&
            (l.starts_with("x-kestiva-") || l.starts_with("x-forwarded-") || l == "forwarded")) {
          continue;
        }
        headers.emplace_back(name, value);
      }
      std::string peer = req.remote_addr.substr(0, req.remote_addr.rfind(':'));
      // Added after the client's own forwarding headers were dropped, so the hub sees just the
      // address the relay saw, without its port.
      if (!self->pass_client_headers.load()) headers.emplace_back("X-Forwarded-For", peer);
      // Blocks this handler until the hub answers or Forward gives up; its own 502 and 504 go to
      // the client like any hub answer.
      Answer a = self->Forward(hub_id, req.method, req.path, req.raw_query, headers, req.body);
      for (const auto& [n, v] : a.headers) w.AddHeader(n, v);
      w.SetStatus(a.status);
      Ignore(w.Write(a.body));
      return;
    }

    if (req.method == "POST" && req.path == "/hub/register") {
      self->registers++;
      auto [id, token] = self->AddHub();
      json j = ParseOr(req.body);
      Reply(w, 200,
            json{{"id", id}, {"token", token}, {"env", j.value("env", "prod")}, {"cert", s.CertFor(id, token)}}.dump());
      return;
    }
    // Does not go through Authed, because the relay may have no record of the hub left. The bearer
    // token must match the hash in the certificate and the id must match its hub_id.
    if (req.method == "POST" && req.path == "/hub/reclaim") {
      self->reclaims++;
      if (self->refuse_reclaim.load()) return Reply(w, 404, R"({"error":"not found"})");
      json j = ParseOr(req.body);
      std::string cert = j.value("cert", "");
      std::string id = req.headers.Get("X-Hub-Id");
      std::string auth = req.headers.Get("Authorization");
      std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
      size_t a = cert.find('.'), b = cert.rfind('.');
      // For "rhc1.AB.fake-signature" the dots are at 4 and 7, which gives "AB". With fewer than
      // two dots the claims are empty and the request ends in 403.
      json p = a != std::string::npos && b > a ? ParseOr(FromB64URL(cert.substr(a + 1, b - a - 1))) : json::object();
      if (p.value("hub_id", "") != id || p.value("token_sha256", "") != Sha256Hex(token) || id.empty()) {
        return Reply(w, 403, R"({"error":"bad certificate"})");
      }
      std::lock_guard lock(s.mu);
      // The new record has no mailboxes: the hub must report them again before joins find it.
      s.hubs[id] = RelayHubRecord{id, token, {}, ""};
      // Ends the refusal fault, so that a hub told to reclaim can get back in.
      self->refuse_credentials.store(false);
      return Reply(w, 200, "{}");
    }
    if (req.method == "GET" && req.path == "/agent/stream") {
      {
        std::lock_guard lock(s.mu);
        // Noted before the credentials are checked, so refused attempts are listed too.
        s.auth_forms.push_back(req.headers.Has("Authorization") ? "header" : "query");
      }
      std::string id = s.Authed(req, true);
      if (id.empty()) return Reply(w, 401, R"({"error":"unauthorized"})");
      auto stream = std::make_shared<Stream>();
      {
        std::lock_guard lock(s.mu);
        // The stream counts as connected before its first byte is written. Events forwarded
        // meanwhile wait in `out` until the loop below.
        s.streams[id].push_back(stream);
      }
      self->stream_connects++;
      s.cv.notify_all();
      // Taking the lock keeps the wake-up from falling between the waiter's check of its condition
      // and its going to sleep.
      auto reg = req.ctx.OnCancel([&s] {
        std::lock_guard lock(s.mu);
        s.cv.notify_all();
      });
      w.SetHeader("Content-Type", "text/event-stream");
      w.SetStatus(200);
      if (w.Write(": connected\n\n") || w.Flush()) return;
      for (;;) {
        std::string out;
        {
          std::unique_lock lock(s.mu);
          s.cv.wait_for(lock, s.opts.comment_every,
                        [&] { return !stream->out.empty() || stream->closed || s.stopping || req.ctx.Done(); });
          if (stream->closed || s.stopping || req.ctx.Done()) break;
          // Takes the queued events under the lock but writes them outside it, so a slow hub does
          // not hold up the others.
          out.swap(stream->out);
        }
        // What was queued has already been taken and is lost here; its Forward then runs into the
        // answer timeout or the end of the stream.
        if (self->silent.load()) continue;
        if (out.empty()) out = ": keep-alive\n\n";
        if (w.Write(out) || w.Flush()) break;
      }
      std::lock_guard lock(s.mu);
      auto& list = s.streams[id];
      list.erase(std::remove(list.begin(), list.end(), stream), list.end());
      // Requests carried by a stream that ended get a gateway error at once,
      // as the hub that would answer them is gone.
      for (const auto& rid : stream->rids) {
        auto it = s.pending.find(rid);
        // An answer that has already arrived is kept, even if Forward has not yet woken to collect
        // it.
        if (it != s.pending.end() && !it->second) it->second = Answer{502, {}, R"({"error":"hub disconnected"})"};
      }
      s.cv.notify_all();
      w.Abort();
      return;
    }
    if (req.method == "POST" && req.path == "/agent/response") {
      if (s.Authed(req, true).empty()) return Reply(w, 401, "");
      // The hub is told 204 as if the answer had arrived, while the Forward waiting for it hears
      // nothing.
      if (self->lose_answers.load() > 0) {
        self->lose_answers--;
        return Reply(w, 204, "");
      }
      json j = ParseOr(req.body);
      std::string rid = j.value("rid", "");
      std::lock_guard lock(s.mu);
      auto it = s.pending.find(rid);
      // Also the reply to an answer that comes too late, as Forward has removed the rid by then.
      if (it == s.pending.end()) return Reply(w, 404, "");
      Answer a;
      a.status = j.value("status", 0);
      // Indexing a missing key yields null here, so an answer without headers is accepted. Each
      // name maps to a list, and a name with two values becomes two header lines.
      if (j["headers"].is_object()) {
        for (auto& [n, vs] : j["headers"].items()) {
          for (auto& v : vs) a.headers.emplace_back(n, v.get<std::string>());
        }
      }
      auto body = encryption::Base64Decode(j.value("body", ""));
      a.body = body ? *body : "";
      it->second = std::move(a);
      self->answers++;
      s.cv.notify_all();
      return Reply(w, 204, "");
    }
    if (req.method == "POST" && req.path == "/hub/mailboxes") {
      std::string id = s.Authed(req, false);
      if (id.empty()) return Reply(w, 401, "");
      json j = ParseOr(req.body);
      std::lock_guard lock(s.mu);
      auto& hub = s.hubs[id];
      // A report replaces the hub's whole list. Addresses are lowered to match the lowered address
      // in /join/request.
      hub.mailboxes.clear();
      if (j["emails"].is_array()) {
        for (auto& e : j["emails"]) hub.mailboxes.push_back(Lower(e.get<std::string>()));
      }
      hub.label_json = j.contains("label") ? j["label"].dump() : "";
      self->reports++;
      s.cv.notify_all();
      return Reply(w, 204, "");
    }
    if (req.method == "POST" && req.path == "/agent/notify") {
      if (s.Authed(req, true).empty()) return Reply(w, 401, "");
      json j = ParseOr(req.body);
      std::lock_guard lock(s.mu);
      if (j["keys"].is_array()) {
        for (auto& k : j["keys"]) s.notify_keys.push_back(k.get<std::string>());
      }
      self->notifies++;
      s.notify_gen++;
      s.cv.notify_all();
      return Reply(w, 204, "");
    }
    if (req.method == "GET" && req.path == "/relay/notify") {
      // As the relay does: the ticket's expiry from its claims, its hub's
      // word on it through the tunnel, and the stream ends at the expiry.
      std::string target = req.query.Get("hub");
      if (!hub_id.empty()) {
        if (!target.empty() && target != hub_id) return Reply(w, 401, R"({"error":"bad ticket"})");
        target = hub_id;
      }
      const std::string ticket = req.query.Get("t");
      if (ticket.empty() || target.empty()) return Reply(w, 401, R"({"error":"bad ticket"})");
      int64_t expires_ms = 0;
      {
        // The claims are the part before the first dot, with the expiry "e" in milliseconds since
        // the epoch. Without an integer there, expires_ms stays 0 and the ticket is refused as
        // expired.
        json cj = ParseOr(FromB64URL(ticket.substr(0, ticket.find('.'))));
        if (cj.is_object() && cj["e"].is_number_integer()) expires_ms = cj["e"].get<int64_t>();
      }
      const auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      };
      if (expires_ms <= now_ms()) return Reply(w, 401, R"({"error":"bad ticket"})");
      Answer v = self->Forward(target, "GET", "/notify/verify", "t=" + net::PercentEncode(ticket, false), {}, "");
      // Only the hub's own refusal makes the ticket bad; an offline hub, a timeout or an unusable
      // answer gives 502 below.
      if (v.status == 401 || v.status == 403) return Reply(w, 401, R"({"error":"bad ticket"})");
      json vj = ParseOr(v.body);
      if (v.status != 200 || !vj.is_object() || !vj["key"].is_string() || vj["key"].get<std::string>().empty()) {
        return Reply(w, 502, R"({"error":"hub unreachable"})");
      }
      const std::string key = vj["key"];
      // Changes count from before the stream says it is open: one reported
      // once the phone has read "open" reaches it.
      size_t seen;
      {
        std::lock_guard lock(s.mu);
        seen = s.notify_keys.size();
      }
      w.SetHeader("Content-Type", "text/event-stream");
      w.SetStatus(200);
      if (w.Write("event: open\ndata: {}\n\n") || w.Flush()) return;
      auto reg = req.ctx.OnCancel([&s] {
        std::lock_guard lock(s.mu);
        s.cv.notify_all();
      });
      for (;;) {
        bool mine = false, news = false;
        {
          std::unique_lock lock(s.mu);
          // The wait is the shorter of the comment interval and the ticket's remaining life: with
          // 10000 ms between comments and 3000 ms left, it lasts at most 3000 ms and the stream
          // then ends.
          const auto left = std::chrono::milliseconds(std::max<int64_t>(0, expires_ms - now_ms()));
          news = s.cv.wait_for(lock, std::min<std::chrono::milliseconds>(s.opts.notify_comment_every, left),
                               [&] { return s.notify_keys.size() != seen || s.stopping || req.ctx.Done(); });
          if (s.stopping || req.ctx.Done() || now_ms() >= expires_ms) return;
          // Passes over other keys as well, so each is looked at once. With `seen` at 2 and five
          // keys, entries 2 to 4 are checked, and several matches make one event.
          for (; seen < s.notify_keys.size(); ++seen) mine = mine || s.notify_keys[seen] == key;
        }
        // The silent switch holds back comments only; a change is still sent.
        if (!news && !self->silent) {
          if (w.Write(": ping\n\n") || w.Flush()) return;
          continue;
        }
        if (!mine) continue;
        if (w.Write("event: changed\ndata: {}\n\n") || w.Flush()) return;
      }
    }
    if (req.method == "POST" && req.path == "/hub/leave") {
      std::string id = s.Authed(req, false);
      if (id.empty()) return Reply(w, 401, "");
      json j = ParseOr(req.body);
      std::lock_guard lock(s.mu);
      // Counted before the list is cleared, as the reply reports how many were removed.
      int64_t removed = static_cast<int64_t>(s.hubs[id].mailboxes.size());
      s.hubs[id].mailboxes.clear();
      if (j.value("deregister", false)) s.hubs.erase(id);
      self->leaves++;
      return Reply(w, 200, json{{"removed", removed}}.dump());
    }
    if (req.method == "POST" && req.path == "/join/request") {
      if (self->join_busy.load()) {
        w.SetHeader("Retry-After", "30");
        return Reply(w, 409, R"({"retryAfter":30})");
      }
      json j = ParseOr(req.body);
      std::string email = Lower(std::string(TrimSpace(j.value("email", ""))));
      std::string rid = RandomHex(16);
      std::set<std::string> exclude;
      if (j["excludeHubs"].is_array()) {
        for (auto& e : j["excludeHubs"]) exclude.insert(e.get<std::string>());
      }
      std::vector<std::string> targets;
      {
        std::lock_guard lock(s.mu);
        // Recorded even if no hub serves the address; the device gets the same 202 either way.
        s.joins[rid].email = email;
        for (const auto& [id, hub] : s.hubs) {
          if (exclude.count(id)) continue;
          if (std::find(hub.mailboxes.begin(), hub.mailboxes.end(), email) != hub.mailboxes.end()) {
            targets.push_back(id);
          }
        }
      }
      // As the real relay: neither the address nor the device name in clear.
      join::Forward f = join::BlindForward(rid, email, j.value("devicePub", ""), j.value("nonce", ""),
                                           join::CleanDeviceName(j.value("deviceName", "")));
      // The port is cut first, so one client address gives the same tag on each connection. The
      // tag is the first 32 of the 64 hex digits.
      f.IPTag = Sha256Hex("ip|" + req.remote_addr.substr(0, req.remote_addr.rfind(':'))).substr(0, 32);
      const std::string fwd = join::ForwardJSON(f);
      std::lock_guard lock(s.mu);
      for (const auto& id : targets) {
        // Forward blocks until the hub replies, so each hub gets its own thread and the device its
        // 202 at once. Forward's result is dropped: a hub's word for the device comes through
        // /join/answer.
        s.threads.emplace_back([self, id, body = fwd] {
          self->Forward(id, "POST", "/join/forward", "", {{"Content-Type", "application/json"}}, body,
                        {{"X-Kestiva-Relay-Join", "1"}});
        });
      }
      return Reply(w, 202, json{{"requestId", rid}}.dump());
    }
    if (req.method == "POST" && req.path == "/join/answer") {
      std::string id = s.Authed(req, false);
      if (id.empty()) return Reply(w, 401, "");
      json j = ParseOr(req.body);
      std::lock_guard lock(s.mu);
      auto it = s.joins.find(j.value("requestId", ""));
      if (it == s.joins.end()) return Reply(w, 404, "");
      // A list, since several hubs may serve the same address and each may answer.
      it->second.answers.push_back(j.value("blob", ""));
      s.cv.notify_all();
      return Reply(w, 200, "{}");
    }
    if (req.method == "GET" && req.path.starts_with("/join/answer/")) {
      std::lock_guard lock(s.mu);
      // 13 is the length of "/join/answer/". An unknown request and one without answers both give
      // 204, so a device can keep asking.
      auto it = s.joins.find(req.path.substr(13));
      if (it == s.joins.end() || it->second.answers.empty()) return Reply(w, 204, "");
      return Reply(w, 200, json{{"answers", it->second.answers}}.dump());
    }
    if (req.method == "POST" && req.path == "/join/release") {
      if (s.Authed(req, false).empty()) return Reply(w, 401, "");
      json j = ParseOr(req.body);
      std::lock_guard lock(s.mu);
      s.joins[j.value("requestId", "")].released = true;
      return Reply(w, 200, "{}");
    }
    if (req.method == "POST" && req.path == "/join/cancel") return Reply(w, 200, "{}");
    Reply(w, 404, R"({"error":"not found"})");
  });
  if (!server) return Fail(server.error());
  r->server_ = std::move(*server);
  return r;
}

// `stopping` is set first so that waiting handlers and Forwards return. The threads are joined
// without the lock because a Forward needs it to finish; one still sleeping for delay_ms sleeps to
// its end first.
FakeRelay::~FakeRelay() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  server_.reset();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string FakeRelay::url() const {
  if (!state_->opts.tls_cert_file.empty()) return "https://relay.localhost:" + std::to_string(server_->port());
  return "http://" + server_->address();
}

uint16_t FakeRelay::port() const { return server_->port(); }

// Adding an id that exists replaces its record: the old token stops working and the mailboxes are
// gone.
std::pair<std::string, std::string> FakeRelay::AddHub(const std::string& id_in) {
  std::string id = id_in.empty() ? "h" + RandomHex(4) : id_in;
  std::string token = RandomHex(20);
  std::lock_guard lock(state_->mu);
  state_->hubs[id] = RelayHubRecord{id, token, {}, ""};
  return {id, token};
}

// Streams already open go on and still carry forwards, since credentials are checked only when a
// request comes in.
void FakeRelay::ForgetHubs() {
  std::lock_guard lock(state_->mu);
  state_->hubs.clear();
}

// Only marks the streams; each handler takes its own off the list when it wakes, so OpenStreams
// may count them a little longer. Events still queued are not sent.
void FakeRelay::DropStreams() {
  std::lock_guard lock(state_->mu);
  for (auto& [id, list] : state_->streams) {
    for (auto& s : list) s->closed = true;
  }
  state_->cv.notify_all();
}

std::vector<std::string> FakeRelay::Mailboxes(const std::string& hub_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->hubs.find(hub_id);
  return it == state_->hubs.end() ? std::vector<std::string>{} : it->second.mailboxes;
}

std::vector<std::string> FakeRelay::NotifyKeys() {
  std::lock_guard lock(state_->mu);
  return state_->notify_keys;
}

bool FakeRelay::JoinReleased(const std::string& request_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->joins.find(request_id);
  return it != state_->joins.end() && it->second.released;
}

std::vector<std::string> FakeRelay::AuthForms() {
  std::lock_guard lock(state_->mu);
  return state_->auth_forms;
}

bool FakeRelay::Connected(const std::string& hub_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->streams.find(hub_id);
  // A hub whose streams have ended can keep an empty list, so finding the entry is not enough.
  return it != state_->streams.end() && !it->second.empty();
}

size_t FakeRelay::OpenStreams(const std::string& hub_id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->streams.find(hub_id);
  return it == state_->streams.end() ? 0 : it->second.size();
}

bool FakeRelay::WaitConnected(const std::string& hub_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    auto it = state_->streams.find(hub_id);
    return it != state_->streams.end() && !it->second.empty();
  });
}

// The text goes out as given, so a complete event must bring its own closing blank line.
void FakeRelay::SendRaw(const std::string& hub_id, const std::string& text) {
  std::lock_guard lock(state_->mu);
  for (auto& s : state_->streams[hub_id]) s->out += text;
  state_->cv.notify_all();
}

// Queues the request for the hub under a fresh rid, then waits for /agent/response, or the end of
// the stream, to fill in that rid's answer.
FakeRelay::Answer FakeRelay::Forward(const std::string& hub_id, const std::string& method, const std::string& path,
                                     const std::string& query,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     const std::string& body, const std::map<std::string, std::string>& relay_headers) {
  // Sleeps before taking the lock, so a delayed forward does not hold up the rest of the relay.
  if (int d = delay_ms.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
  json h = json::object();
  // push_back turns the null of a new name into an array, so repeated headers keep all their
  // values in order.
  for (const auto& [n, v] : headers) h[n].push_back(v);
  json frame{{"rid", RandomHex(16)}, {"method", method}, {"path", path},
             {"query", query},       {"headers", h},     {"body", encryption::Base64Encode(body)}};
  if (!relay_headers.empty()) frame["relayHeaders"] = relay_headers;
  const std::string rid = frame["rid"];
  State& s = *state_;
  std::unique_lock lock(s.mu);
  auto it = s.streams.find(hub_id);
  if (it == s.streams.end() || it->second.empty()) return Answer{502, {}, R"({"error":"hub offline"})"};
  // Creates the entry without an answer; /agent/response turns away a rid that is not in the map.
  s.pending[rid];
  // The oldest stream carries the request when a hub has several. The shared_ptr is copied because
  // the wait below releases the lock and the list may change.
  auto stream = it->second.front();
  // dump() escapes line breaks inside strings, so the frame stays on one data line.
  stream->out += "event: req\ndata: " + frame.dump() + "\n\n";
  stream->rids.insert(rid);
  s.cv.notify_all();
  bool got = s.cv.wait_for(lock, s.opts.answer_timeout, [&] { return s.pending[rid].has_value() || s.stopping; });
  // A relay that is stopping also ends the wait; with no answer there, that gives 504 like a
  // timeout.
  Answer a = got && s.pending[rid] ? *s.pending[rid] : Answer{504, {}, R"({"error":"hub timeout"})"};
  s.pending.erase(rid);
  stream->rids.erase(rid);
  return a;
}

}  // namespace kestiva::testing
