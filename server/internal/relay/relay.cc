// The relay's routes, tunnels and wake-up streams.
//
// Tunnels and phone streams are detached event streams of core/net: no
// thread waits on an idle one. A relayed request waits on its worker for the
// hub's answer (at most relay_timeout), so the worker count is bounded by
// the connections in flight, not by the streams held open.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/join/join.h"
#include "core/keys/bytes.h"
#include "core/net/http_server.h"
#include "core/relaytunnel/gmail_notice.h"
#include "server/internal/relay/internal.h"

namespace kestiva::server::relay {

namespace {

constexpr size_t kSmallBody = 64 * 1024;
constexpr size_t kMailboxBody = 1024 * 1024;
constexpr size_t kTicketMax = 2048;
// A large body goes into its tunnel in pieces of this many bytes (a multiple
// of 3, so that the pieces' base64 joins into the whole's), each once fewer
// than kTunnelWindow bytes wait unsent on the tunnel.
constexpr size_t kFramePiece = 3 * 64 * 1024;
constexpr size_t kTunnelWindow = 1024 * 1024;
// Frames wait for the window before they are queued, so a tunnel's queue
// holds the window and one frame at most; past this it is lost.
constexpr size_t kAgentQueueLimit = 16 * 1024 * 1024;
constexpr auto kVerifyTimeout = std::chrono::seconds(10);
constexpr auto kSweepEvery = std::chrono::minutes(10);
// A Gmail notice is a nudge: the tunnel answers it at once, and one that is
// lost costs only the wait for the next poll. Past the cap of forwards on
// their way, further notices are dropped rather than queued.
constexpr auto kPushTimeout = std::chrono::seconds(10);
constexpr int kMaxPushForwards = 256;

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A hub's answer stays charged to the budget until it has been passed on.
  std::shared_ptr<net::BodyCharge> charge;
};

// The relay's own answer for a request the hub did not answer.
Answer Failure(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

struct Pending {
  std::string hub_id;
  bool done = false;
  // An answer post for it is being read: a second one is refused unread,
  // so that one request never has more than one answer's worth in flight.
  bool claimed = false;
  bool gone = false;  // no longer waited for
  Answer answer;
};

// A tunnel carries one frame at a time, each whole. A small frame goes
// before large ones still waiting, so that a few large requests cannot hold
// up everyone else's calls for longer than the one being written.
struct Lane {
  std::mutex mu;  // guards busy, small_waiting
  std::condition_variable cv;
  bool busy = false;
  int small_waiting = 0;

  bool Acquire(bool small, std::chrono::steady_clock::time_point deadline, const Context& ctx) {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    if (small) ++small_waiting;
    bool got = cv.wait_until(lock, deadline, [&] { return ctx.Done() || (!busy && (small || small_waiting == 0)); });
    if (small) --small_waiting;
    got = got && !ctx.Done();
    if (got) busy = true;
    if (!got) cv.notify_all();  // a large frame may go now that this one stopped waiting
    return got;
  }
  bool TryAcquire() {
    std::lock_guard lock(mu);
    if (busy || small_waiting > 0) return false;
    busy = true;
    return true;
  }
  void Release() {
    std::lock_guard lock(mu);
    busy = false;
    cv.notify_all();
  }
};

struct Agent {
  std::shared_ptr<net::DetachedStream> stream;
  std::shared_ptr<Lane> lane;
  uint64_t gen = 0;
  std::set<std::string> rids;
  std::string token_sha256;  // of the token the stream came with
};

struct NotifySub {
  std::string hub_id, key;
  std::shared_ptr<net::DetachedStream> stream;
  std::shared_ptr<Timer> expiry;
};

std::string Sha256Hex(std::string_view s) { return keys::Hex(keys::SHA256({s})); }

void JSONReply(net::ResponseWriter& w, int status, const std::string& body) {
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Cache-Control", "no-store");
  w.SetStatus(status);
  if (!body.empty()) Ignore(w.Write(body));
}

void ErrorReply(net::ResponseWriter& w, int status, const std::string& code) {
  JSONReply(w, status, DumpJSON(Json{{"error", code}}));
}

// The host a request names, without its port.
std::string HostOf(const net::ServerRequest& r) {
  std::string host = ToLowerASCII(TrimSpace(r.headers.Get("Host")));
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// Header fields a hop owns, never carried through the tunnel either way.
bool HopByHop(const std::string& lower) {
  static const std::set<std::string> kHop{"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                                           "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade",
                                           "content-length"};
  return kHop.count(lower) > 0;
}

// Headers only the relay sets: a client's are dropped.
bool RelayOwned(const std::string& lower) {
  return lower.starts_with("x-kestiva-") || lower.starts_with("x-forwarded-") || lower == "forwarded" ||
         lower == "x-real-ip" || lower == "cf-connecting-ip";
}

// The bodies held at once. A request body that may be large (declared over
// kSmallBody, or chunked) may use all but a reserve kept for small ones, so
// that a handful of large uploads cannot turn every device's small calls
// away while they last. The hubs' answers have a share of their own: the
// requests waiting for them must not keep them out.
class Budget : public net::BodyBudget {
 public:
  Budget(std::string own_host, size_t requests, size_t small_reserve, size_t answers)
      : own_host_(std::move(own_host)),
        requests_(requests),
        large_(requests > small_reserve ? requests - small_reserve : requests / 2),
        answers_(answers) {}
  std::unique_ptr<net::BodyCharge> Open(const net::ServerRequest& head) override {
    // A hub's answer post is charged by what its reader holds (AnswerSink).
    if (head.path == "/agent/response" && HostOf(head) == own_host_) return nullptr;
    bool small = false;
    if (!head.headers.Has("Transfer-Encoding")) {
      const std::string cl(TrimSpace(head.headers.Get("Content-Length")));
      small = !cl.empty() && cl.size() < 12 &&
              std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
              std::stoull(cl) <= kSmallBody;
    }
    return std::make_unique<Charge>(*this, requests_, small ? nullptr : &large_);
  }
  std::unique_ptr<net::BodyCharge> OpenAnswer() { return std::make_unique<Charge>(*this, answers_, nullptr); }

 private:
  struct Pool {
    explicit Pool(size_t c) : cap(c) {}
    const size_t cap;
    size_t used = 0;
  };
  // Charged to `pool`, and to `also` too when set; both or neither.
  class Charge : public net::BodyCharge {
   public:
    Charge(Budget& b, Pool& pool, Pool* also) : b_(b), pool_(pool), also_(also) {}
    ~Charge() override {
      std::lock_guard lock(b_.mu_);
      pool_.used -= n_;
      if (also_) also_->used -= n_;
    }
    bool Fits(size_t n) const override {
      std::lock_guard lock(b_.mu_);
      return pool_.used + n <= pool_.cap && (!also_ || also_->used + n <= also_->cap);
    }
    bool Add(size_t n) override {
      std::lock_guard lock(b_.mu_);
      if (pool_.used + n > pool_.cap || (also_ && also_->used + n > also_->cap)) return false;
      pool_.used += n;
      if (also_) also_->used += n;
      n_ += n;
      return true;
    }

   private:
    Budget& b_;
    Pool& pool_;
    Pool* const also_;
    size_t n_ = 0;
  };
  const std::string own_host_;
  std::mutex mu_;  // guards the pools' use
  Pool requests_, large_, answers_;
};

}  // namespace

struct Relay::State : std::enable_shared_from_this<Relay::State> {
  Options opts;
  Clock* clock = nullptr;
  std::unique_ptr<Store> store;
  std::string secret;
  RateLimiter register_limit, join_limit, public_limit, notify_limit;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::map<std::string, Agent> agents;
  std::map<std::string, std::shared_ptr<Pending>> pending;
  std::shared_ptr<Budget> budget;  // set by Listen
  uint64_t next_gen = 0;
  int push_forwards = 0;  // notices on their way to a tunnel
  uint64_t next_sub = 0;
  std::map<uint64_t, std::shared_ptr<NotifySub>> subs;
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> subs_by_key;
  bool stopping = false;

  WaitGroup tasks;
  std::thread ticker;
  std::unique_ptr<net::HttpServer> server;

  State(Options o, Clock& c)
      : opts(std::move(o)),
        clock(&c),
        register_limit(opts.limits.register_per_hour, std::chrono::hours(1), c),
        join_limit(opts.limits.join_per_minute, std::chrono::minutes(1), c),
        public_limit(opts.limits.public_per_minute, std::chrono::minutes(1), c),
        notify_limit(opts.limits.notify_per_minute, std::chrono::minutes(1), c) {}

  int64_t NowMs() const { return UnixMillis(clock->Now()); }

  std::string Tag(std::string_view kind, std::string_view value) {
    return keys::Hex(keys::HMACSHA256(secret, {kind, "|", value}));
  }
  std::string AddressTag(std::string_view email) { return Tag("addr", ToLowerASCII(TrimSpace(email))); }

  // ---- Certificates ----
  std::string CertFor(const std::string& id, const std::string& token_sha256) {
    OrderedJson p;
    p["hub_id"] = id;
    p["token_sha256"] = token_sha256;
    std::string signed_part = "rhc1." + keys::Base64URL(DumpJSON(p));
    return signed_part + "." + keys::Base64URL(keys::HMACSHA256(secret, {signed_part}));
  }
  // The (id, token digest) a certificate of this relay binds.
  std::optional<std::pair<std::string, std::string>> CheckCert(const std::string& cert) {
    if (!cert.starts_with("rhc1.") || cert.size() > 4096) return std::nullopt;
    size_t dot = cert.rfind('.');
    if (dot <= 5) return std::nullopt;
    std::string signed_part = cert.substr(0, dot);
    auto mac = keys::DecodeBase64URL(cert.substr(dot + 1));
    if (!mac || !keys::ConstantTimeEqual(*mac, keys::HMACSHA256(secret, {signed_part}))) return std::nullopt;
    auto payload = keys::DecodeBase64URL(signed_part.substr(5));
    if (!payload) return std::nullopt;
    auto j = ParseJSON(*payload);
    if (!j || !j->is_object() || !(*j)["hub_id"].is_string() || !(*j)["token_sha256"].is_string()) return std::nullopt;
    return std::make_pair((*j)["hub_id"].get<std::string>(), (*j)["token_sha256"].get<std::string>());
  }

  // ---- Who is calling ----
  std::string Source(const net::ServerRequest& r) { return net::ClientAddress(r, opts.trusted_front); }

  // The hub a request authenticates as, "" when refused. The token comes in
  // the header; the query form only where allowed (the tunnel stream).
  std::string AuthHub(const net::ServerRequest& r, const std::string& id, bool allow_query) {
    std::string token;
    std::string auth = r.headers.Get("Authorization");
    if (auth.starts_with("Bearer ")) token = std::string(TrimSpace(std::string_view(auth).substr(7)));
    if (token.empty() && allow_query) token = r.query.Get("token");
    if (id.empty() || token.empty() || !ValidHubID(id)) return "";
    auto hub = store->Hub(id);
    if (!hub || !keys::ConstantTimeEqual(Sha256Hex(token), hub->token_sha256)) return "";
    return id;
  }

  // ---- The tunnel ----
  static std::string Frame(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
  }

  // Writes one "req" frame, its body's base64 made and sent a piece at a
  // time as the tunnel drains: a large request costs its body and a small
  // window, not copies of itself. kSent: written whole; kNotSent: nothing
  // written (deadline or caller gone); kBroken: cut off midway, so the
  // tunnel is no longer readable and must be dropped.
  enum class Sent { kSent, kNotSent, kBroken };
  Sent SendRequest(net::DetachedStream& stream, Lane& lane, const OrderedJson& fields, const std::string& body,
                   std::chrono::steady_clock::time_point deadline, const Context& ctx) {
    std::string head = DumpJSON(fields);
    head.pop_back();  // the closing brace: the body comes last
    head.insert(0, "event: req\ndata: ");
    head += ",\"body\":\"";
    static constexpr std::string_view kTail = "\"}\n\n";
    const bool small = body.size() <= kFramePiece;
    if (!lane.Acquire(small, deadline, ctx)) return Sent::kNotSent;
    Sent sent = Sent::kSent;
    if (small) {
      head += encryption::Base64Encode(body);
      head += kTail;
      // A tunnel that drains nothing until the caller's deadline holds this
      // one back rather than queueing without end.
      if (!stream.WaitUnsentBelow(kTunnelWindow, deadline - std::chrono::steady_clock::now())) {
        sent = stream.closed() ? Sent::kBroken : Sent::kNotSent;
      } else if (!stream.Send(std::move(head))) {
        sent = Sent::kBroken;
      }
    } else if (!stream.Send(std::move(head))) {
      sent = Sent::kBroken;
    } else {
      // The client going away no longer matters: a frame once begun is
      // finished, or the hub would read the next one as part of it.
      for (size_t at = 0; at < body.size() && sent == Sent::kSent; at += kFramePiece) {
        if (!stream.WaitUnsentBelow(kTunnelWindow, opts.relay_timeout) ||
            !stream.Send(encryption::Base64Encode(std::string_view(body).substr(at, kFramePiece)))) {
          sent = Sent::kBroken;
        }
      }
      if (sent == Sent::kSent && !stream.Send(std::string(kTail))) sent = Sent::kBroken;
    }
    lane.Release();
    return sent;
  }

  // Carries one request to the hub and waits for its answer.
  Answer Forward(const std::string& hub_id, const std::string& method, const std::string& path,
                 const std::string& query, const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string body, const std::map<std::string, std::string>& relay_headers,
                 std::chrono::milliseconds timeout, const Context& ctx) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string rid = RandomHex(16);
    auto p = std::make_shared<Pending>();
    p->hub_id = hub_id;
    std::shared_ptr<net::DetachedStream> stream;
    std::shared_ptr<Lane> lane;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      auto it = agents.find(hub_id);
      if (it == agents.end() || stopping) return Failure(502, R"({"error":"hub offline"})");
      stream = it->second.stream;
      lane = it->second.lane;
      gen = it->second.gen;
      it->second.rids.insert(rid);
      pending[rid] = p;
    }
    Json h = Json::object();
    for (const auto& [n, v] : headers) h[net::CanonicalHeaderName(n)].push_back(v);
    OrderedJson frame;
    frame["rid"] = rid;
    frame["method"] = method;
    frame["path"] = path;
    frame["query"] = query;
    frame["headers"] = h;
    if (!relay_headers.empty()) frame["relayHeaders"] = relay_headers;
    const Sent sent = SendRequest(*stream, *lane, frame, body, deadline, ctx);
    // Gone into the tunnel: not held beside the answer while it comes.
    std::string().swap(body);
    if (sent == Sent::kBroken) DropAgent(hub_id, gen, true);
    Answer a = Failure(502, R"({"error":"hub offline"})");
    if (sent == Sent::kNotSent) a = Failure(504, R"({"error":"hub timeout"})");
    {
      auto reg = ctx.OnCancel([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      if (sent == Sent::kSent) {
        bool got = cv.wait_until(lock, deadline, [&] { return p->done || stopping || ctx.Done(); });
        if (p->done) {
          a = std::move(p->answer);
        } else if (!got) {
          a = Failure(504, R"({"error":"hub timeout"})");
        }
      }
      p->gone = true;
      pending.erase(rid);
      if (auto it = agents.find(hub_id); it != agents.end()) it->second.rids.erase(rid);
    }
    return a;
  }

  // Ends a hub's tunnel (and the phone streams it verified) when its
  // generation is still the current one; requests it carried fail at once.
  void DropAgent(const std::string& hub_id, uint64_t gen, bool close_stream) {
    std::shared_ptr<net::DetachedStream> stream;
    {
      std::lock_guard lock(mu);
      auto it = agents.find(hub_id);
      if (it == agents.end() || (gen != 0 && it->second.gen != gen)) return;
      for (const auto& rid : it->second.rids) {
        if (auto p = pending.find(rid); p != pending.end() && !p->second->done) {
          p->second->done = true;
          p->second->answer = Failure(502, R"({"error":"hub disconnected"})");
        }
      }
      stream = it->second.stream;
      agents.erase(it);
      cv.notify_all();
    }
    if (close_stream && stream) stream->Close();
    // No change of theirs can reach the phones any more: their streams end,
    // and they fetch new tickets once the hub is back, instead of holding a
    // stream that still hears the relay's comments but never a change.
    CloseHubSubs(hub_id);
  }

  void CloseHubSubs(const std::string& hub_id) {
    std::vector<std::shared_ptr<NotifySub>> gone;
    {
      std::lock_guard lock(mu);
      for (auto it = subs.begin(); it != subs.end();) {
        if (it->second->hub_id == hub_id) {
          gone.push_back(it->second);
          if (auto k = subs_by_key.find({hub_id, it->second->key}); k != subs_by_key.end()) {
            k->second.erase(it->first);
            if (k->second.empty()) subs_by_key.erase(k);
          }
          it = subs.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : gone) {
      if (s->expiry) s->expiry->Stop();
      s->stream->Close();
    }
  }

  void RemoveSub(uint64_t id) {
    std::shared_ptr<NotifySub> s;
    {
      std::lock_guard lock(mu);
      auto it = subs.find(id);
      if (it == subs.end()) return;
      s = it->second;
      auto k = subs_by_key.find({s->hub_id, s->key});
      if (k != subs_by_key.end()) {
        k->second.erase(id);
        if (k->second.empty()) subs_by_key.erase(k);
      }
      subs.erase(it);
    }
    if (s->expiry) s->expiry->Stop();
    s->stream->Close();
  }

  void Task(std::function<void()> fn) {
    tasks.Add();
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        Logf("relay: task failed: %s", e.what());
      }
      self->tasks.Done();
    }).detach();
  }

  // Forwards queued joins to a hub that has just connected.
  void DeliverQueued(const std::string& hub_id) {
    auto queued = store->Queued(hub_id);
    if (!queued) {
      Logf("relay: read join queue: %s", queued.error().Message().c_str());
      return;
    }
    for (const auto& q : *queued) {
      Answer a = Forward(hub_id, "POST", "/join/forward", "", {{"Content-Type", "application/json"}}, q.body,
                         {{"X-Kestiva-Relay-Join", "1"}}, opts.relay_timeout, Context::Background());
      if (a.status < 500) Ignore(store->Unqueue(hub_id, q.rid));
    }
  }

  void Tick() {
    auto next_sweep = clock->Now();
    // Phones hear from their stream more often than tunnels do: a phone
    // takes a stream that stays silent for long for one that died on the
    // way, and asks its hub itself.
    const auto every = std::min(opts.comment_every, opts.notify_comment_every);
    auto agents_due = std::chrono::steady_clock::now() + opts.comment_every;
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, every, [&] { return stopping; })) return;
      }
      const bool agents_too = std::chrono::steady_clock::now() >= agents_due;
      if (agents_too) agents_due = std::chrono::steady_clock::now() + opts.comment_every;
      struct Tunnel {
        std::string id;
        uint64_t gen;
        std::shared_ptr<Lane> lane;
        std::shared_ptr<net::DetachedStream> stream;
      };
      std::vector<Tunnel> tunnels;
      std::vector<std::shared_ptr<net::DetachedStream>> phones;
      {
        std::lock_guard lock(mu);
        if (agents_too) {
          for (const auto& [id, a] : agents) tunnels.push_back({id, a.gen, a.lane, a.stream});
        }
        for (const auto& [id, s] : subs) phones.push_back(s->stream);
      }
      for (auto& s : phones) s->Send(": ping\n\n");
      for (const auto& t : tunnels) {
        // A tunnel in the middle of a frame is busy, not idle.
        bool alive = !t.stream->closed();
        if (alive && t.lane->TryAcquire()) {
          alive = t.stream->Send(": ping\n\n");
          t.lane->Release();
        }
        // A hub whose tunnel ended (the hub stopped) is gone, and so are the
        // phone streams it verified; a revoked or deregistered hub loses
        // its open tunnel too.
        if (!alive) DropAgent(t.id, t.gen, false);
        else if (!store->Hub(t.id)) DropAgent(t.id, t.gen, true);
      }
      if (clock->Now() >= next_sweep) {
        if (Error e = store->Sweep()) Logf("relay: sweep: %s", e.Message().c_str());
        next_sweep = clock->Now() + kSweepEvery;
      }
    }
  }

  // ---- Routes ----
  void Serve(net::ServerRequest& r, net::ResponseWriter& w);
  void ServePublic(const std::string& hub_id, net::ServerRequest& r, net::ResponseWriter& w);
  void Register(net::ServerRequest& r, net::ResponseWriter& w);
  void Reclaim(net::ServerRequest& r, net::ResponseWriter& w);
  void AgentStream(net::ServerRequest& r, net::ResponseWriter& w);
  void AgentResponse(net::ServerRequest& r, net::ResponseWriter& w);
  void AgentNotify(net::ServerRequest& r, net::ResponseWriter& w);
  void Mailboxes(net::ServerRequest& r, net::ResponseWriter& w);
  void GmailPush(net::ServerRequest& r, net::ResponseWriter& w);
  void Leave(net::ServerRequest& r, net::ResponseWriter& w);
  void JoinRequest(net::ServerRequest& r, net::ResponseWriter& w);
  void JoinAnswerGet(net::ServerRequest& r, net::ResponseWriter& w);
  void JoinAnswerPost(net::ServerRequest& r, net::ResponseWriter& w);
  void JoinRelease(net::ServerRequest& r, net::ResponseWriter& w);
  void JoinCancel(net::ServerRequest& r, net::ResponseWriter& w);
  void Notify(const std::string& host_hub, net::ServerRequest& r, net::ResponseWriter& w);
};

namespace {

net::BodySink::Refusal JSONRefusal(int status, const std::string& code) {
  return {status, "application/json", DumpJSON(Json{{"error", code}})};
}

}  // namespace

// One hub answer post, judged and read as it arrives. Its head says which
// hub sends it and, from hubs that put it in the query, which request it
// answers; older hubs name the request first thing in the body. Either way
// an answer that nobody waits for, or that comes for a request whose answer
// is already on its way, is refused before the rest of it is read, and
// what is read is held once: decoded, and charged to the budget as it
// grows.
class AnswerSink : public net::BodySink {
 public:
  AnswerSink(std::shared_ptr<Relay::State> s, const net::ServerRequest& head)
      : s_(std::move(s)), reader_(s_->opts.max_body_bytes, [this](const std::string& rid) { return OnRid(rid); }) {
    const std::string id = head.query.Get("id");
    std::string token;
    const std::string auth = head.headers.Get("Authorization");
    if (auth.starts_with("Bearer ")) token = std::string(TrimSpace(std::string_view(auth).substr(7)));
    if (id.empty() || token.empty() || !ValidHubID(id)) {
      refused_ = JSONRefusal(401, "unauthorized");
      return;
    }
    const std::string digest = Sha256Hex(token);
    {
      // Only a connected hub has requests waiting: its token is the one
      // its stream came with.
      std::lock_guard lock(s_->mu);
      auto it = s_->agents.find(id);
      if (it == s_->agents.end()) {
        refused_ = JSONRefusal(404, "unknown request");
        return;
      }
      if (!keys::ConstantTimeEqual(digest, it->second.token_sha256)) {
        refused_ = JSONRefusal(401, "unauthorized");
        return;
      }
    }
    hub_id_ = id;
    query_rid_ = head.query.Get("rid");
    if (!query_rid_.empty() && !Claim(query_rid_)) return;
    if (s_->budget) charge_ = s_->budget->OpenAnswer();
    const std::string cl(TrimSpace(head.headers.Get("Content-Length")));
    if (!head.headers.Has("Transfer-Encoding") && !cl.empty() && cl.size() < 12 &&
        std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // The body decodes to at most three quarters of its text.
      const size_t room = std::min<size_t>(std::stoull(cl) / 4 * 3 + 3, s_->opts.max_body_bytes);
      if (charge_ && !charge_->Fits(room)) {
        refused_ = JSONRefusal(503, "busy");
        return;
      }
      reader_.Reserve(room);
    }
  }

  ~AnswerSink() override {
    if (!p_) return;
    std::lock_guard lock(s_->mu);
    p_->claimed = false;
  }

  void Take(std::string_view bytes) override {
    if (refused_) return;
    if (p_) {
      std::lock_guard lock(s_->mu);
      // Given up on meanwhile (its caller's deadline, its tunnel gone).
      if (p_->done || p_->gone) {
        refused_ = JSONRefusal(404, "unknown request");
        return;
      }
    }
    if (!reader_.Feed(bytes)) {
      Refuse();
      return;
    }
    const size_t held = reader_.held();
    if (held > charged_) {
      if (charge_ && !charge_->Add(held - charged_)) {
        refused_ = JSONRefusal(503, "busy");
        return;
      }
      charged_ = held;
    }
  }

  std::optional<Refusal> Refused() const override { return refused_; }

  // After the whole body: hands the answer to the request waiting for it.
  void Finish(net::ResponseWriter& w) {
    if (!refused_ && !reader_.Finish()) Refuse();
    if (refused_) {
      w.SetHeader("Content-Type", refused_->content_type);
      w.SetHeader("Cache-Control", "no-store");
      w.SetStatus(refused_->status);
      Ignore(w.Write(refused_->body));
      return;
    }
    Answer a;
    // Only a final status answers a request: an interim one (1xx) sent on
    // as the answer would leave the device waiting for one that never comes.
    a.status = reader_.status() >= 200 && reader_.status() <= 599 ? reader_.status() : 502;
    a.headers = std::move(reader_.headers());
    a.body = std::move(reader_.body());
    a.charge = std::move(charge_);
    std::lock_guard lock(s_->mu);
    if (!p_ || p_->done || p_->gone) {
      w.SetStatus(404);
      return;
    }
    p_->answer = std::move(a);
    p_->done = true;
    s_->cv.notify_all();
    w.SetStatus(204);
  }

 private:
  // Takes the request's one place for an answer in flight.
  bool Claim(const std::string& rid) {
    std::lock_guard lock(s_->mu);
    auto it = s_->pending.find(rid);
    // Only the hub the request went to may answer it.
    if (it == s_->pending.end() || it->second->hub_id != hub_id_ || it->second->done) {
      refused_ = JSONRefusal(404, "unknown request");
      return false;
    }
    if (it->second->claimed) {
      refused_ = JSONRefusal(409, "answer in flight");
      return false;
    }
    it->second->claimed = true;
    p_ = it->second;
    return true;
  }

  bool OnRid(const std::string& rid) {
    if (query_rid_.empty()) return Claim(rid);
    if (rid == query_rid_) return true;
    refused_ = JSONRefusal(400, "bad request");
    return false;
  }

  void Refuse() {
    if (refused_) return;
    switch (reader_.fault()) {
      case AnswerReader::Fault::kBadBody:
        refused_ = JSONRefusal(400, "bad body");
        break;
      case AnswerReader::Fault::kTooLarge:
        refused_ = JSONRefusal(413, "body too large");
        break;
      default:
        refused_ = JSONRefusal(400, "bad request");
    }
  }

  const std::shared_ptr<Relay::State> s_;
  AnswerReader reader_;
  std::string hub_id_, query_rid_;
  std::shared_ptr<Pending> p_;  // claimed
  std::shared_ptr<net::BodyCharge> charge_;
  size_t charged_ = 0;
  std::optional<Refusal> refused_;
};

void Relay::State::Serve(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string host = HostOf(r);
  const std::string& mine = opts.public_host;
  if (host.size() > mine.size() + 1 && host.ends_with("." + mine)) {
    std::string id = host.substr(0, host.size() - mine.size() - 1);
    if (!ValidHubID(id)) return ErrorReply(w, 404, "unknown hub");
    if (r.path == "/relay/notify") return Notify(id, r, w);
    return ServePublic(id, r, w);
  }
  if (host != mine) return ErrorReply(w, 421, "misdirected request");
  const std::string& m = r.method;
  const std::string& p = r.path;
  if (m == "POST" && p == "/e2e/v1") {
    std::string id = r.headers.Get("X-Kestiva-Hub");
    if (!ValidHubID(id)) return ErrorReply(w, 404, "unknown hub");
    return ServePublic(id, r, w);
  }
  if (m == "POST" && p == "/hub/register") return Register(r, w);
  if (m == "POST" && p == "/hub/reclaim") return Reclaim(r, w);
  if (m == "GET" && p == "/agent/stream") return AgentStream(r, w);
  if (m == "POST" && p == "/agent/response") return AgentResponse(r, w);
  if (m == "POST" && p == "/agent/notify") return AgentNotify(r, w);
  if (m == "POST" && p == "/hub/mailboxes") return Mailboxes(r, w);
  if (m == "POST" && p == "/hub/leave") return Leave(r, w);
  if (m == "POST" && p == "/gmail/push") return GmailPush(r, w);
  if (m == "POST" && p == "/join/request") return JoinRequest(r, w);
  if (m == "POST" && p == "/join/answer") return JoinAnswerPost(r, w);
  if (m == "GET" && p.starts_with("/join/answer/")) return JoinAnswerGet(r, w);
  if (m == "POST" && p == "/join/release") return JoinRelease(r, w);
  if (m == "POST" && p == "/join/cancel") return JoinCancel(r, w);
  if (m == "GET" && p == "/relay/notify") return Notify("", r, w);
  if (m == "GET" && p == "/healthz") return JSONReply(w, 200, R"({"ok":true})");
  ErrorReply(w, 404, "not found");
}

void Relay::State::ServePublic(const std::string& hub_id, net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string source = Source(r);
  if (!public_limit.Allow(source)) {
    w.SetHeader("Retry-After", "10");
    return ErrorReply(w, 429, "too many requests");
  }
  if (r.body.size() > opts.max_body_bytes) return ErrorReply(w, 413, "body too large");
  if (!store->Hub(hub_id)) return ErrorReply(w, 404, "unknown hub");
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : r.headers.fields()) {
    const std::string l = ToLowerASCII(name);
    if (RelayOwned(l) || HopByHop(l)) continue;
    headers.emplace_back(name, value);
  }
  headers.emplace_back("X-Forwarded-For", source);
  Answer a = Forward(hub_id, r.method, r.raw_path.empty() ? r.path : r.raw_path, r.raw_query, headers,
                     std::move(r.body), {}, opts.relay_timeout, r.ctx);
  for (const auto& [n, v] : a.headers) {
    if (!HopByHop(ToLowerASCII(n))) w.AddHeader(n, v);
  }
  if (a.status < 200 || a.status > 599) a.status = 502;
  w.SetStatus(a.status);
  // Written a piece at a time: the writer would otherwise gather a copy of
  // a large answer, and send a copy of that.
  if (a.body.size() > kFramePiece && r.method != "HEAD") w.SetHeader("Content-Length", std::to_string(a.body.size()));
  for (size_t at = 0; at < a.body.size(); at += kFramePiece) {
    if (w.Write(std::string_view(a.body).substr(at, kFramePiece))) break;
  }
}

void Relay::State::Register(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!register_limit.Allow(Source(r))) {
    w.SetHeader("Retry-After", "600");
    return ErrorReply(w, 429, "too many registrations");
  }
  auto j = ParseBoundedJSON(r.body.empty() ? "{}" : r.body);
  // "push": a desktop doorbell's identity, which takes Gmail notices but
  // serves no joins.
  std::string env = "prod";
  if (j && j->is_object() && (*j)["env"].is_string()) {
    const std::string_view asked = TrimSpace((*j)["env"].get<std::string>());
    if (asked == "dev" || asked == "push") env = std::string(asked);
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string id;
    while (id.size() < 16) {
      for (unsigned char b : RandomBytes(32)) {
        if (b < 252 && id.size() < 16) id += kAlphabet[b % 36];
      }
    }
    const std::string token = keys::Base64URL(RandomBytes(32));
    const std::string digest = Sha256Hex(token);
    if (store->AddHub(id, digest, env)) continue;  // an id already taken: draw again
    OrderedJson out;
    out["id"] = id;
    out["token"] = token;
    out["env"] = env;
    out["cert"] = CertFor(id, digest);
    return JSONReply(w, 200, DumpJSON(out));
  }
  ErrorReply(w, 503, "registration failed");
}

void Relay::State::Reclaim(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!register_limit.Allow(Source(r))) return ErrorReply(w, 429, "too many requests");
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object() || !(*j)["cert"].is_string()) return ErrorReply(w, 400, "bad request");
  const std::string id = r.headers.Get("X-Hub-Id");
  std::string auth = r.headers.Get("Authorization");
  std::string token = auth.starts_with("Bearer ") ? std::string(TrimSpace(std::string_view(auth).substr(7))) : "";
  auto bound = CheckCert((*j)["cert"].get<std::string>());
  // The certificate must be this relay's, for this id, and for the token
  // presented: holding one of the three is not enough.
  if (!bound || token.empty() || !ValidHubID(id) || bound->first != id ||
      !keys::ConstantTimeEqual(bound->second, Sha256Hex(token))) {
    return ErrorReply(w, 403, "certificate refused");
  }
  auto ok = store->ReclaimHub(id, bound->second);
  if (!ok) return ErrorReply(w, 500, "store");
  if (!*ok) return ErrorReply(w, 403, "certificate refused");
  Logf("relay: hub %s reclaimed its registration", id.c_str());
  JSONReply(w, 200, "{}");
}

void Relay::State::AgentStream(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string id = AuthHub(r, r.query.Get("id"), true);
  if (id.empty()) return ErrorReply(w, 401, "unauthorized");
  auto hub = store->Hub(id);
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("X-Accel-Buffering", "no");
  w.SetStatus(200);
  auto stream = w.Detach(kAgentQueueLimit);
  if (!stream) return;
  uint64_t gen;
  std::shared_ptr<net::DetachedStream> old;
  {
    std::lock_guard lock(mu);
    gen = ++next_gen;
    if (auto it = agents.find(id); it != agents.end()) old = it->second.stream;
  }
  // The newest stream wins: the old one's requests fail now, and phones
  // whose tickets the old hub process signed are told to fetch new ones.
  if (old) DropAgent(id, 0, true);
  CloseHubSubs(id);
  // Written before the tunnel is known, so that no request's frame can
  // begin first and have these land inside it.
  stream->Send(": connected\n\n");
  if (hub) stream->Send(Frame("cert", DumpJSON(Json{{"cert", CertFor(id, hub->token_sha256)}})));
  {
    std::lock_guard lock(mu);
    agents[id] = Agent{stream, std::make_shared<Lane>(), gen, {}, hub ? hub->token_sha256 : std::string()};
  }
  Ignore(store->TouchHub(id));
  std::weak_ptr<State> weak = weak_from_this();
  r.ctx.OnCancel([weak, id, gen] {
     if (auto self = weak.lock()) self->DropAgent(id, gen, false);
   }).Release();
  Task([this, id] { DeliverQueued(id); });
}

void Relay::State::AgentResponse(net::ServerRequest& r, net::ResponseWriter& w) {
  if (auto* sink = dynamic_cast<AnswerSink*>(r.body_sink.get())) return sink->Finish(w);
  // Called as a handler of its own (not through Listen): the body came whole.
  AnswerSink sink(shared_from_this(), r);
  if (!sink.Refused()) sink.Take(r.body);
  sink.Finish(w);
}

void Relay::State::AgentNotify(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string id = AuthHub(r, r.query.Get("id"), false);
  if (id.empty()) return ErrorReply(w, 401, "unauthorized");
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object() || !(*j)["keys"].is_array()) return ErrorReply(w, 400, "bad request");
  std::vector<std::shared_ptr<net::DetachedStream>> woken;
  {
    std::lock_guard lock(mu);
    for (const auto& k : (*j)["keys"]) {
      if (!k.is_string()) continue;
      auto it = subs_by_key.find({id, k.get<std::string>()});
      if (it == subs_by_key.end()) continue;
      for (uint64_t sid : it->second) woken.push_back(subs[sid]->stream);
    }
  }
  for (auto& s : woken) s->Send("event: changed\ndata: 1\n\n");
  w.SetStatus(204);
}

void Relay::State::Mailboxes(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string id = AuthHub(r, r.headers.Get("X-Hub-Id"), false);
  if (id.empty()) return ErrorReply(w, 401, "unauthorized");
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object() || !(*j)["emails"].is_array()) return ErrorReply(w, 400, "bad request");
  if ((*j)["emails"].size() > kMaxAddresses) return ErrorReply(w, 413, "too many addresses");
  std::vector<std::string> tags;
  for (const auto& e : (*j)["emails"]) {
    if (!e.is_string()) continue;
    std::string a = ToLowerASCII(TrimSpace(e.get<std::string>()));
    if (a.size() < 3 || a.size() > 320 || a.find('@') == std::string::npos) continue;
    tags.push_back(AddressTag(a));
  }
  if (Error e = store->SetAddresses(id, tags)) return ErrorReply(w, 500, "store");
  std::string label;
  if ((*j)["label"].is_object()) {
    Json l = Json::object();
    for (const char* k : {"platform", "kind", "app_version"}) {
      if ((*j)["label"][k].is_string()) l[k] = std::string(CutUTF8((*j)["label"][k].get<std::string>(), 64));
    }
    label = DumpJSON(l);
  }
  Ignore(store->SetLabel(id, label));
  w.SetStatus(204);
}

void Relay::State::GmailPush(net::ServerRequest& r, net::ResponseWriter& w) {
  if (opts.gmail_push_token.empty()) return ErrorReply(w, 404, "not found");
  if (!public_limit.Allow(Source(r))) {
    w.SetHeader("Retry-After", "10");
    return ErrorReply(w, 429, "too many requests");
  }
  const std::string token = r.query.Get("token");
  if (token.empty() || !keys::ConstantTimeEqual(Sha256Hex(token), Sha256Hex(opts.gmail_push_token))) {
    return ErrorReply(w, 403, "forbidden");
  }
  if (r.body.size() > kSmallBody) return ErrorReply(w, 413, "body too large");
  auto notice = DecodePubSubGmailPush(r.body);
  if (!notice) return ErrorReply(w, 400, "bad payload");
  auto hubs = store->HubsFor(AddressTag(notice->first), false);
  if (!hubs) return ErrorReply(w, 500, "store");
  const std::string body = relaytunnel::GmailNoticeBody({notice->first, notice->second});
  int dropped = 0;
  for (const auto& hub_id : *hubs) {
    {
      std::lock_guard lock(mu);
      // A tunnel that is not connected hears nothing: its accounts poll.
      if (!agents.count(hub_id) || stopping) continue;
      if (push_forwards >= kMaxPushForwards) {
        ++dropped;
        continue;
      }
      ++push_forwards;
    }
    Task([this, hub_id, body] {
      Answer a = Forward(hub_id, "POST", "/gmail/push", "", {{"Content-Type", "application/json"}}, body,
                         {{"X-Kestiva-Relay-Push", "1"}}, kPushTimeout, Context::Background());
      if (a.status >= 300) Logf("relay: gmail notice to hub %s: status %d", hub_id.c_str(), a.status);
      std::lock_guard lock(mu);
      --push_forwards;
    });
  }
  if (dropped > 0) Logf("relay: gmail notice dropped for %d tunnel(s): too many on their way", dropped);
  // Answered at once: the publish-subscribe service takes anything else as
  // a failure and sends the notice again.
  w.SetStatus(204);
}

void Relay::State::Leave(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string id = AuthHub(r, r.headers.Get("X-Hub-Id"), false);
  if (id.empty()) return ErrorReply(w, 401, "unauthorized");
  auto j = ParseBoundedJSON(r.body.empty() ? "{}" : r.body);
  bool deregister = j && j->is_object() && (*j)["deregister"].is_boolean() && (*j)["deregister"].get<bool>();
  auto removed = store->DropAddresses(id);
  if (!removed) return ErrorReply(w, 500, "store");
  if (deregister) {
    if (Error e = store->DeleteHub(id, false)) return ErrorReply(w, 500, "store");
    DropAgent(id, 0, true);
    CloseHubSubs(id);
  }
  JSONReply(w, 200, DumpJSON(Json{{"removed", *removed}}));
}

void Relay::State::JoinRequest(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string source = Source(r);
  if (!join_limit.Allow(source)) {
    w.SetHeader("Retry-After", "60");
    return ErrorReply(w, 429, "too many requests");
  }
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object()) return ErrorReply(w, 400, "bad request");
  auto str = [&](const char* k) { return (*j)[k].is_string() ? (*j)[k].get<std::string>() : std::string(); };
  const std::string email = std::string(TrimSpace(str("email")));
  auto parsed = join::ParseRequestFields(email, str("devicePub"), str("nonce"), str("deviceName"));
  const std::string cancel_hash = str("cancelHash");
  bool hash_ok = cancel_hash.empty() || (cancel_hash.size() == 64 && keys::DecodeHex(cancel_hash).has_value());
  if (!parsed || !hash_ok) return ErrorReply(w, 400, "bad request");
  std::set<std::string> exclude;
  if ((*j)["excludeHubs"].is_array()) {
    for (const auto& e : (*j)["excludeHubs"]) {
      if (e.is_string()) exclude.insert(e.get<std::string>());
    }
  }
  const std::string tag = AddressTag(email);
  const std::string network = NetworkOf(source);
  // The busy slot is the address's from one network: a stranger elsewhere
  // can neither hold it for the user nor replace the user's request.
  const std::string slot_tag = tag + "/" + Tag("net", network).substr(0, 32);
  const int64_t now = NowMs();
  std::string superseded;
  if (auto live = store->SlotByTag(slot_tag)) {
    const int64_t busy_until = live->created_ms + std::chrono::duration_cast<std::chrono::milliseconds>(kJoinBusy).count();
    if (live->state == "live" && now < busy_until) {
      const int64_t wait = std::max<int64_t>(1, (busy_until - now + 999) / 1000);
      w.SetHeader("Retry-After", std::to_string(wait));
      return JSONReply(w, 409, DumpJSON(Json{{"retryAfter", wait}}));
    }
    superseded = live->rid;
  }
  JoinSlot slot{slot_tag, RandomHex(16), ToLowerASCII(cancel_hash), "live", now,
                now + std::chrono::duration_cast<std::chrono::milliseconds>(kJoinLife).count()};
  if (Error e = store->PutSlot(slot, superseded)) return ErrorReply(w, 500, "store");
  auto hubs = store->HubsFor(tag);
  if (!hubs) return ErrorReply(w, 500, "store");
  // No forward carries the address or the device name: a hub finds the
  // address again from the tag over its own and only then reads the name.
  join::Forward f = join::BlindForward(slot.rid, email, str("devicePub"), str("nonce"), parsed->DeviceName);
  f.Supersedes = superseded;
  join::Forward online = f;
  online.IPTag = Tag("ip", network).substr(0, 32);
  join::Forward queued = f;
  queued.QueuedAt = now;
  const std::string online_body = join::ForwardJSON(online), queued_body = join::ForwardJSON(queued);
  for (const auto& hub_id : *hubs) {
    if (exclude.count(hub_id)) continue;
    Ignore(store->AddTarget(slot.rid, hub_id));
    bool connected;
    {
      std::lock_guard lock(mu);
      connected = agents.count(hub_id) > 0;
    }
    if (!connected) {
      Ignore(store->Queue(hub_id, slot.rid, queued_body));
      continue;
    }
    Task([this, hub_id, rid = slot.rid, online_body, queued_body] {
      Answer a = Forward(hub_id, "POST", "/join/forward", "", {{"Content-Type", "application/json"}}, online_body,
                         {{"X-Kestiva-Relay-Join", "1"}}, opts.relay_timeout, Context::Background());
      // A hub that went away meanwhile gets the request when it is back.
      if (a.status == 502) Ignore(store->Queue(hub_id, rid, queued_body));
    });
  }
  JSONReply(w, 202, DumpJSON(Json{{"requestId", slot.rid}}));
}

void Relay::State::JoinAnswerGet(net::ServerRequest& r, net::ResponseWriter& w) {
  // A device polls every few seconds while it waits: the public bucket.
  if (!public_limit.Allow(Source(r))) return ErrorReply(w, 429, "too many requests");
  const std::string rid = r.path.substr(std::string_view("/join/answer/").size());
  if (!join::ValidRequestID(rid)) return ErrorReply(w, 404, "unknown request");
  auto slot = store->SlotByRID(rid);
  if (!slot || slot->state == "cancelled") return ErrorReply(w, 404, "unknown request");
  auto answers = store->Answers(rid);
  if (!answers) return ErrorReply(w, 500, "store");
  if (answers->empty() && slot->state != "superseded") {
    w.SetStatus(204);
    return;
  }
  OrderedJson out;
  out["answers"] = *answers;
  if (slot->state == "superseded") out["state"] = "superseded";
  JSONReply(w, 200, DumpJSON(out));
}

void Relay::State::JoinAnswerPost(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string id = AuthHub(r, r.headers.Get("X-Hub-Id"), false);
  if (id.empty()) return ErrorReply(w, 401, "unauthorized");
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object() || !(*j)["requestId"].is_string() || !(*j)["blob"].is_string()) {
    return ErrorReply(w, 400, "bad request");
  }
  const std::string rid = (*j)["requestId"];
  const std::string blob = (*j)["blob"];
  auto raw = encryption::Base64Decode(blob);
  if (!raw || raw->size() != 1024) return ErrorReply(w, 400, "bad answer");
  auto slot = store->SlotByRID(rid);
  if (!slot || slot->state == "cancelled" || !store->IsTarget(rid, id)) return ErrorReply(w, 404, "unknown request");
  if (slot->state == "superseded") return ErrorReply(w, 410, "superseded");
  if (store->AnswerCount(rid) >= static_cast<int64_t>(kMaxAnswersPerRequest)) return ErrorReply(w, 429, "too many answers");
  if (Error e = store->AddAnswer(rid, blob)) return ErrorReply(w, 500, "store");
  JSONReply(w, 200, "{}");
}

void Relay::State::JoinRelease(net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string id = AuthHub(r, r.headers.Get("X-Hub-Id"), false);
  if (id.empty()) return ErrorReply(w, 401, "unauthorized");
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object() || !(*j)["requestId"].is_string()) return ErrorReply(w, 400, "bad request");
  const std::string rid = (*j)["requestId"];
  if (!store->IsTarget(rid, id)) return ErrorReply(w, 404, "unknown request");
  if (Error e = store->Release(rid, id)) return ErrorReply(w, 500, "store");
  JSONReply(w, 200, "{}");
}

void Relay::State::JoinCancel(net::ServerRequest& r, net::ResponseWriter& w) {
  if (!join_limit.Allow(Source(r))) return ErrorReply(w, 429, "too many requests");
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object() || !(*j)["requestId"].is_string() || !(*j)["cancelSecret"].is_string()) {
    return ErrorReply(w, 400, "bad request");
  }
  const std::string rid = (*j)["requestId"];
  auto secret_bytes = keys::DecodeHex((*j)["cancelSecret"].get<std::string>());
  auto slot = join::ValidRequestID(rid) ? store->SlotByRID(rid) : std::nullopt;
  if (!slot) return ErrorReply(w, 404, "unknown request");
  if (!secret_bytes || secret_bytes->size() != 32 || slot->cancel_hash.empty() ||
      !keys::ConstantTimeEqual(join::CancelHash(*secret_bytes), slot->cancel_hash)) {
    return ErrorReply(w, 403, "wrong cancel secret");
  }
  // A repeated cancel (a device that did not see the first answer) is done.
  if (slot->state != "cancelled") {
    if (Error e = store->SetSlotState(rid, "cancelled")) return ErrorReply(w, 500, "store");
  }
  JSONReply(w, 200, "{}");
}

void Relay::State::Notify(const std::string& host_hub, net::ServerRequest& r, net::ResponseWriter& w) {
  if (r.method != "GET") return ErrorReply(w, 405, "method not allowed");
  if (!notify_limit.Allow(Source(r))) return ErrorReply(w, 429, "too many requests");
  std::string hub_id = r.query.Get("hub");
  if (!host_hub.empty()) {
    if (!hub_id.empty() && hub_id != host_hub) return ErrorReply(w, 401, "bad ticket");
    hub_id = host_hub;
  }
  const std::string ticket = r.query.Get("t");
  if (ticket.empty() || ticket.size() > kTicketMax || !ValidHubID(hub_id)) return ErrorReply(w, 401, "bad ticket");
  // The ticket's expiry is read from its claims; only the hub that signed
  // it can say whether it is good, and it says so once.
  int64_t expires_ms = 0;
  if (auto claims = keys::DecodeBase64URL(ticket.substr(0, ticket.find('.')))) {
    if (auto cj = ParseJSON(*claims); cj && cj->is_object() && (*cj)["e"].is_number_integer()) {
      expires_ms = (*cj)["e"].get<int64_t>();
    }
  }
  if (expires_ms <= NowMs()) return ErrorReply(w, 401, "bad ticket");
  uint64_t gen_before;
  {
    std::lock_guard lock(mu);
    auto it = agents.find(hub_id);
    gen_before = it == agents.end() ? 0 : it->second.gen;
  }
  if (gen_before == 0) return ErrorReply(w, 502, "hub offline");
  std::string query = "t=";
  for (unsigned char c : ticket) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      query += static_cast<char>(c);
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      query += esc;
    }
  }
  Answer v = Forward(hub_id, "GET", "/notify/verify", query, {}, "", {}, kVerifyTimeout, r.ctx);
  if (v.status == 401 || v.status == 403) return ErrorReply(w, 401, "bad ticket");
  if (v.status != 200) return ErrorReply(w, 502, "hub unreachable");
  auto vj = ParseBoundedJSON(v.body);
  if (!vj || !vj->is_object() || !(*vj)["key"].is_string() || (*vj)["key"].get<std::string>().empty()) {
    return ErrorReply(w, 502, "hub unreachable");
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("X-Accel-Buffering", "no");
  w.SetStatus(200);
  auto stream = w.Detach();
  if (!stream) return;
  auto sub = std::make_shared<NotifySub>();
  sub->hub_id = hub_id;
  sub->key = (*vj)["key"].get<std::string>();
  sub->stream = stream;
  uint64_t sid;
  {
    std::lock_guard lock(mu);
    auto it = agents.find(hub_id);
    if (it == agents.end() || it->second.gen != gen_before) {
      stream->Close();  // the hub restarted while the ticket was checked
      return;
    }
    sid = ++next_sub;
    subs[sid] = sub;
    subs_by_key[{hub_id, sub->key}].insert(sid);
  }
  // The expiry is set before the stream says it is connected: a phone that
  // has read that has a subscription that ends with its ticket.
  std::weak_ptr<State> weak = weak_from_this();
  sub->expiry = clock->AfterFunc(FromUnixMillis(expires_ms) - clock->Now(), [weak, sid] {
    if (auto self = weak.lock()) self->RemoveSub(sid);
  });
  stream->Send("retry: 3000\n: connected\n\n");
  r.ctx.OnCancel([weak, sid] {
     if (auto self = weak.lock()) self->RemoveSub(sid);
   }).Release();
}

// ---- Relay ----

Relay::Relay(std::shared_ptr<State> s) : s_(std::move(s)) {}

Relay::~Relay() { Stop(); }

Result<std::unique_ptr<Relay>> Relay::Open(Options options) {
  Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  options.public_host = ToLowerASCII(TrimSpace(options.public_host));
  if (options.public_host.empty()) return Fail(Error::New("relay: the public host is not set"));
  if (options.secret_file.empty()) options.secret_file = options.data_dir + "/relay-secret";
  auto s = std::make_shared<State>(options, clock);
  auto store = Store::Open(options.data_dir, clock);
  if (!store) return Fail(store.error());
  s->store = std::move(*store);
  std::ifstream in(s->opts.secret_file, std::ios::binary);
  if (in) {
    s->secret.assign(std::istreambuf_iterator<char>(in), {});
    if (s->secret.size() < 32) return Fail(Errorf("relay: the secret file %s is shorter than 32 bytes", s->opts.secret_file.c_str()));
  } else {
    // A new secret would turn every certificate and directory entry into
    // garbage: only a relay with no hubs yet may make one.
    if (s->store->HubCount() > 0) {
      return Fail(Errorf("relay: the secret file %s is missing but hubs are registered; restore it",
                         s->opts.secret_file.c_str()));
    }
    s->secret = RandomBytes(32);
    if (Error e = WriteFileAtomic(s->opts.secret_file, s->secret, 0600)) return Fail(Wrap("relay: write secret", e));
  }
  if (Error e = s->store->Sweep()) return Fail(e);
  s->ticker = std::thread([raw = s.get()] { raw->Tick(); });
  return std::unique_ptr<Relay>(new Relay(std::move(s)));
}

net::Handler Relay::Handler() {
  std::weak_ptr<State> weak = s_;
  return [weak](net::ServerRequest& r, net::ResponseWriter& w) {
    auto s = weak.lock();
    if (!s) return ErrorReply(w, 503, "stopping");
    s->Serve(r, w);
  };
}

Error Relay::Listen() {
  net::HttpServerOptions so;
  const std::string& listen = s_->opts.listen;
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Errorf("relay: listen address %s has no port", Quote(listen).c_str());
  so.host = listen.substr(0, colon);
  if (so.host.size() >= 2 && so.host.front() == '[') so.host = so.host.substr(1, so.host.size() - 2);
  if (so.host == "0.0.0.0" || so.host == "*") so.host = "";
  so.port = static_cast<uint16_t>(std::atoi(listen.c_str() + colon + 1));
  so.tls_cert_file = s_->opts.cert_file;
  so.tls_key_file = s_->opts.key_file;
  const size_t cap = s_->opts.max_body_bytes;
  // The hub's answer arrives as base64 inside JSON, a third larger.
  so.max_body_bytes = cap / 3 * 4 + kSmallBody;
  const std::string host = s_->opts.public_host;
  so.body_limit = [cap, host](const net::ServerRequest& head) -> size_t {
    // The relay's own routes are its own host's: on a hub's public host
    // the same paths are the hub's, within the hub's largest limit.
    const bool own = HostOf(head) == host;
    if (own && head.path == "/agent/response") return cap / 3 * 4 + kSmallBody;
    if (own && head.path == "/hub/mailboxes") return kMailboxBody;
    if (!own || head.path == "/e2e/v1") return cap;  // a hub's public host
    return kSmallBody;
  };
  const size_t budget = s_->opts.body_budget_bytes;
  // Room for at least the largest answer.
  s_->budget = std::make_shared<Budget>(host, budget, budget / 16, std::max(budget / 2, cap / 3 * 4 + kSmallBody));
  so.body_budget = s_->budget;
  std::weak_ptr<State> weak = s_;
  so.body_sink = [weak](const net::ServerRequest& head) -> std::shared_ptr<net::BodySink> {
    auto s = weak.lock();
    if (!s || head.method != "POST" || head.path != "/agent/response" || HostOf(head) != s->opts.public_host) {
      return nullptr;
    }
    return std::make_shared<AnswerSink>(s, head);
  };
  so.read_timeout = std::chrono::minutes(5);
  so.max_connections = s_->opts.max_connections;
  so.max_connections_per_client = s_->opts.max_connections_per_client;
  if (!s_->opts.trusted_front.empty()) so.uncapped_clients = {s_->opts.trusted_front};
  so.io_threads = 2;
  so.log_prefix = "relay: http: ";
  auto server = net::HttpServer::Start(so, Handler());
  if (!server) return Wrap("relay: listen", server.error());
  s_->server = std::move(*server);
  return {};
}

uint16_t Relay::port() const { return s_->server ? s_->server->port() : 0; }

void Relay::Stop() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return;
    s_->stopping = true;
    s_->cv.notify_all();
  }
  if (s_->server) Ignore(s_->server->Stop(std::chrono::seconds(5)));
  if (s_->ticker.joinable()) s_->ticker.join();
  s_->tasks.WaitFor(std::chrono::seconds(10));
  std::vector<std::shared_ptr<net::DetachedStream>> streams;
  {
    std::lock_guard lock(s_->mu);
    for (auto& [id, a] : s_->agents) streams.push_back(a.stream);
    for (auto& [id, sub] : s_->subs) {
      streams.push_back(sub->stream);
      if (sub->expiry) sub->expiry->Stop();
    }
    s_->agents.clear();
    s_->subs.clear();
    s_->subs_by_key.clear();
  }
  for (auto& st : streams) st->Close();
}

Result<std::vector<HubRow>> ListHubs(const std::string& data_dir) {
  auto store = Store::Open(data_dir, RealClock());
  if (!store) return Fail(store.error());
  return (*store)->Hubs();
}

Error RevokeHub(const std::string& data_dir, const std::string& id) {
  auto store = Store::Open(data_dir, RealClock());
  if (!store) return store.error();
  if (!(*store)->Hub(id)) return Errorf("no hub %s", Quote(id).c_str());
  return (*store)->DeleteHub(id, true);
}

}  // namespace kestiva::server::relay
