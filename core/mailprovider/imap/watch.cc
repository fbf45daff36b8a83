// Folder watching with IDLE on connections of the watch's own.
//
// One session per watch keeps an IDLE connection on the folder and turns
// the server's unsolicited EXISTS, EXPUNGE and FETCH into events on a
// bounded queue. Offers never block: the callbacks run on the connection's
// reading thread, and a consumer that falls behind loses events rather
// than stalling the reader. The connection is replaced every 25 minutes,
// and at once when the server drops it (the reader sees the end of the
// stream), so the consumer hears about a lost connection straight away and
// can catch up on what it missed.
#include <algorithm>
#include <condition_variable>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/imap/seqset.h"
#include "core/mailprovider/imap/internal.h"
#include "core/mailprovider/imap/provider.h"

namespace kestiva::mailprovider::imap {

namespace kimap = kestiva::imap;

namespace {

constexpr Duration kIdleConnectTimeout = std::chrono::seconds(30);
constexpr Duration kIdleSelectTimeout = std::chrono::seconds(30);
constexpr Duration kBackoffStart = std::chrono::seconds(1);
constexpr Duration kBackoffMax = std::chrono::seconds(30);
// How long a polite end of IDLE (DONE) may take before the socket is cut.
constexpr Duration kIdleStopTimeout = std::chrono::seconds(5);

// A one-shot "finished" mark that others can wait on with a bound.
struct DoneSignal {
  std::mutex mu;  // guards closed
  std::condition_variable cv;
  bool closed = false;

  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [&] { return closed; });
  }
  bool IsClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

template <class E>
void Offer(const std::shared_ptr<EventQueue>& q, std::shared_ptr<E> ev) {
  (void)q->TrySend(std::move(ev));
}

struct DecodedFetch {
  uint32_t uid = 0;
  bool has_uid = false;
  bool has_flags = false;
  bool seen = false;
  bool flagged = false;
  uint64_t modseq = 0;
};

DecodedFetch decodeFetchItems(const kimap::Response& r) {
  DecodedFetch d;
  auto item = kimap::ParseFetchItem(r);
  if (!item) return d;
  d.uid = item->uid;
  d.has_uid = item->uid != 0;
  d.has_flags = item->has_flags;
  d.seen = item->HasFlag("\\Seen");
  d.flagged = item->HasFlag("\\Flagged");
  d.modseq = item->modseq;
  return d;
}

std::shared_ptr<EventStateChanged> stateChangedFromSnapshot(const std::string& folder, uint32_t validity,
                                                            const DecodedFetch& d) {
  if (!d.has_uid || !d.has_flags || d.uid == 0) return nullptr;
  auto ev = std::make_shared<EventStateChanged>();
  ev->Folder = folder;
  ev->MessageID = FormatMessageID(validity, d.uid);
  ev->IsRead = d.seen;
  ev->Flagged = d.flagged;
  ev->ModSeq = d.modseq;
  return ev;
}

}  // namespace

struct Provider::idleSession {
  std::string folder;
  CancelFunc cancel;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();

  void SetConn(std::shared_ptr<kimap::Client> c) {
    std::lock_guard lk(conn_mu);
    conn = std::move(c);
  }
  // Takes the connection out only when it is still `mine`: a connection put
  // there by another step since is left alone.
  bool TakeConnIf(const std::shared_ptr<kimap::Client>& mine) {
    std::lock_guard lk(conn_mu);
    if (conn != mine) return false;
    conn.reset();
    return true;
  }
  // Interrupts the connection in any state: logging in, selecting, idling.
  void forceClose() {
    std::shared_ptr<kimap::Client> c;
    {
      std::lock_guard lk(conn_mu);
      c.swap(conn);
    }
    if (c) (void)c->Close();
  }

 private:
  std::mutex conn_mu;  // guards conn
  std::shared_ptr<kimap::Client> conn;
};

namespace {

using Session = Provider::idleSession;

struct IdleConn {
  std::shared_ptr<kimap::Client> client;
  std::unique_ptr<kimap::IdleCommand> idle;
};

Result<std::shared_ptr<kimap::Client>> connectWithHandler(const Context& ctx, const Config& cfg,
                                                          kimap::UnilateralHandler handler) {
  // Bounded on its own, but ended with the session too, so that stopping a
  // watch never waits out a slow login; a server slow to answer the
  // sign-in has the time it takes.
  auto [lctx, cancel] = WithTimeout(ctx, kIdleConnectTimeout + kSignInAnswerBound);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};
  kimap::ConnectOptions opts = cfg.imapOptions;
  opts.reach = kIdleConnectTimeout;
  opts.sign_in = kSignInAnswerBound;
  uint16_t port = static_cast<uint16_t>(cfg.port);
  if (cfg.authMode == AuthMode::AuthModeOAuth) {
    if (!cfg.refresher) return Fail(Error::New("idle connect (oauth): no token refresher configured"));
    auto token = cfg.refresher->AccessToken(lctx);
    if (!token) return Fail(token.error());
    auto c = kimap::Client::ConnectWithHandlerAndToken(lctx, cfg.host, port, cfg.email, *token, handler, opts);
    if (c || !Is(c.error(), kimap::ErrOAuthTokenRejected)) return c;
    auto fresh = cfg.refresher->ForceRefresh(lctx);
    if (!fresh) return Fail(fresh.error());
    return kimap::Client::ConnectWithHandlerAndToken(lctx, cfg.host, port, cfg.email, *fresh, handler, opts);
  }
  return kimap::Client::ConnectWithHandler(lctx, cfg.host, port, cfg.email, cfg.password, handler, opts);
}

Result<IdleConn> openIdle(const Context& ctx, const Config& cfg, const std::shared_ptr<Session>& s,
                          const std::shared_ptr<EventQueue>& queue) {
  // Written before IDLE starts, read by the flag callback on the reader.
  auto validity = std::make_shared<std::atomic<uint32_t>>(0);
  const std::string folder = s->folder;
  kimap::UnilateralHandler h;
  h.Exists = [queue, folder](uint32_t count) {
    auto ev = std::make_shared<EventNewMessages>();
    ev->Folder = folder;
    ev->ApproxCount = count;
    Offer(queue, ev);
  };
  h.Expunge = [queue, folder](uint32_t) {
    auto ev = std::make_shared<EventMessageGone>();
    ev->Folder = folder;
    Offer(queue, ev);
  };
  h.Fetch = [queue, folder, validity](const kimap::Response& r) {
    if (auto ev = stateChangedFromSnapshot(folder, validity->load(), decodeFetchItems(r))) Offer(queue, ev);
  };
  // Under QRESYNC expunges arrive as VANISHED with the UIDs; "EARLIER"
  // ones only answer a resynchronising SELECT, which this watcher never
  // sends.
  h.Other = [queue, folder, validity](const kimap::Response& r) {
    if (r.name != "VANISHED" || r.args.empty() || r.args[0].type == kimap::ArgType::kList) return;
    for (uint32_t uid : kimap::ParseSeqSet(r.args.back().value)) {
      auto ev = std::make_shared<EventMessageGone>();
      ev->Folder = folder;
      ev->MessageID = FormatMessageID(validity->load(), uid);
      if (!queue->TrySend(ev)) break;  // full: the rest would be dropped too
    }
  };
  auto c = connectWithHandler(ctx, cfg, h);
  if (!c) return Fail(Wrap("connect", c.error()));
  std::shared_ptr<kimap::Client> client = *c;
  s->SetConn(client);
  auto drop = [&] {
    s->TakeConnIf(client);
    (void)client->Close();
  };
  // With QRESYNC enabled the server names the UID in every flag change it
  // pushes (RFC 7162); without it servers such as Dovecot send the sequence
  // number alone, which yields no event. Where it cannot be enabled the
  // watch goes on without it.
  if (client->HasCapability("QRESYNC") && client->HasCapability("ENABLE")) {
    Error err =
        kimap::RunBounded(client, ctx, kIdleSelectTimeout, [](kimap::Client& cl) { return cl.Enable({"QRESYNC"}); });
    if (err && kimap::isConnDeadErr(err)) {
      drop();
      return Fail(Wrap("enable", err));
    }
  }
  auto sel = kimap::SelectFolderBounded(client, ctx, kIdleSelectTimeout, folder);
  if (!sel) {
    drop();
    return Fail(Wrap("select", sel.error()));
  }
  validity->store(*sel);
  auto idle = client->StartIdle();
  if (!idle) {
    drop();
    return Fail(Wrap("start idle", idle.error()));
  }
  return IdleConn{client, std::move(*idle)};
}

// Reopens until it succeeds or the session ends; each failure is reported
// and followed by a growing pause.
Result<IdleConn> openIdleWithBackoff(const Context& ctx, const Config& cfg, const std::shared_ptr<Session>& s,
                                     const std::shared_ptr<EventQueue>& queue, Duration delay) {
  for (;;) {
    auto got = openIdle(ctx, cfg, s, queue);
    if (got) return got;
    // An attempt cut short by the end of the watch is not a lost connection.
    if (ctx.Done()) return Fail(ctx.Err());
    auto ev = std::make_shared<EventConnectionLost>();
    ev->Folder = s->folder;
    ev->Err = got.error();
    Offer(queue, ev);
    if (!SleepFor(ctx, delay)) return Fail(ctx.Err());
    if (delay < kBackoffMax) delay = std::min(delay * 2, kBackoffMax);
  }
}

// Ends IDLE politely (DONE) when the server still listens, but never waits
// on it for long, then closes the socket.
void stopIdle(const std::shared_ptr<Session>& s, IdleConn& cur) {
  if (!cur.client) return;
  auto client = cur.client;
  auto cut = RealClock().AfterFunc(kIdleStopTimeout, [client] { (void)client->Close(); });
  (void)cur.idle->Close();
  cut->Stop();
  s->TakeConnIf(client);
  (void)client->Close();
}

// What woke the session loop.
struct Wake {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool renew = false;
  bool dropped = false;
  bool ended = false;
  Error drop_err;

  void Set(bool Wake::*flag, Error err = {}) {
    {
      std::lock_guard lk(mu);
      this->*flag = true;
      if (flag == &Wake::dropped) drop_err = std::move(err);
    }
    cv.notify_all();
  }
};

void runSessionLoop(Context ctx, std::shared_ptr<const Config> cfg, std::shared_ptr<Session> s,
                    std::shared_ptr<EventQueue> queue, IdleConn cur) {
  Clock& clock = ctx.clock();
  Duration drop_delay = kBackoffStart;
  for (;;) {
    auto wake = std::make_shared<Wake>();
    TimePoint opened_at = clock.Now();
    auto reg = ctx.OnCancel([wake] { wake->Set(&Wake::ended); });
    auto timer = clock.AfterFunc(kIdleRenewal, [wake] { wake->Set(&Wake::renew); });
    // The reader reports the end of the stream at once; this thread turns
    // that into a wake-up of the loop.
    kimap::IdleCommand* idle = cur.idle.get();
    std::thread watcher([idle, wake] { wake->Set(&Wake::dropped, idle->Wait()); });
    bool dropped;
    Error drop_err;
    {
      std::unique_lock lk(wake->mu);
      wake->cv.wait(lk, [&] { return wake->renew || wake->dropped || wake->ended; });
      dropped = wake->dropped && !wake->ended && !wake->renew;
      drop_err = wake->drop_err;
    }
    timer->Stop();
    stopIdle(s, cur);
    watcher.join();
    cur = IdleConn{};
    if (ctx.Done()) break;
    if (dropped) {
      auto ev = std::make_shared<EventConnectionLost>();
      ev->Folder = s->folder;
      ev->Err = drop_err ? Wrap("idle connection lost", drop_err)
                         : Error::New("idle connection lost: IDLE ended by the server");
      Offer(queue, ev);
      // A server that drops every connection at once must not be hammered.
      if (clock.Now() - opened_at < kBackoffMax) {
        if (!SleepFor(ctx, drop_delay)) break;
        drop_delay = std::min(drop_delay * 2, kBackoffMax);
      } else {
        drop_delay = kBackoffStart;
      }
    }
    auto next = openIdleWithBackoff(ctx, *cfg, s, queue, kBackoffStart);
    if (!next) break;
    cur = std::move(*next);
  }
  s->done->Close();
}

int waitSessions(const std::map<std::string, std::shared_ptr<Session>>& sessions) {
  if (sessions.empty()) return 0;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(kCloseWaitTimeout);
  for (const auto& [name, s] : sessions) {
    if (!s->done->WaitUntil(deadline)) {
      int left = 0;
      for (const auto& [n2, s2] : sessions) left += s2->done->IsClosed() ? 0 : 1;
      return left;
    }
  }
  return 0;
}

}  // namespace

int Provider::endSessions(const std::map<std::string, std::shared_ptr<idleSession>>& sessions) {
  for (const auto& [name, s] : sessions) {
    s->cancel();
    s->forceClose();
  }
  return waitSessions(sessions);
}

Result<std::shared_ptr<Provider::idleSession>> Provider::startIdleSession(const Context& ctx, const std::string& folder,
                                                                          const std::shared_ptr<EventQueue>& queue) {
  auto [sctx, cancel] = WithCancel(ctx);
  auto s = std::make_shared<idleSession>();
  s->folder = folder;
  s->cancel = cancel;
  auto first = openIdle(sctx, *cfg_, s, queue);
  if (!first) {
    cancel();
    return Fail(first.error());
  }
  auto conn = std::make_shared<IdleConn>(std::move(*first));
  spawn([sctx = sctx, cfg = cfg_, s, queue, conn] { runSessionLoop(sctx, cfg, s, queue, std::move(*conn)); });
  return s;
}

Result<std::shared_ptr<EventQueue>> Provider::Watch(const Context& ctx, const std::vector<std::string>& folders) {
  auto c = current();
  if (!c) return Fail(c.error());
  {
    std::lock_guard lk(idleMu);
    if (!idleSessions.empty()) return Fail(Error::New("imap provider: Watch already running"));
  }
  if (folders.empty()) return Fail(Error::New("imap provider: Watch requires at least one folder"));
  // Push covers one folder; the others are kept current by sync passes.
  const std::string& folder = folders.front();
  auto queue = std::make_shared<EventQueue>(kWatchQueueCapacity);
  std::map<std::string, std::shared_ptr<idleSession>> sessions;
  auto s = startIdleSession(ctx, folder, queue);
  if (!s) {
    if (int left = endSessions(sessions)) {
      Logf("imap provider: Watch rollback gave up on %d session(s) after %s", left,
           FormatDuration(kCloseWaitTimeout).c_str());
    }
    return Fail(Wrap("watch " + Quote(folder), s.error()));
  }
  sessions[folder] = *s;
  {
    std::lock_guard lk(idleMu);
    idleSessions = sessions;
  }
  auto [tctx, tcancel] = WithCancel(ctx);
  {
    std::lock_guard lk(threads_mu_);
    tracker_stops_.push_back(tcancel);
    if (destroying_) tcancel();
  }
  spawn([this, tctx = tctx, ctx, sessions, queue] { runTracker(tctx, ctx, sessions, queue); });
  return queue;
}

void Provider::runTracker(const Context& tracker_ctx, const Context& watch_ctx,
                          std::map<std::string, std::shared_ptr<idleSession>> sessions,
                          std::shared_ptr<EventQueue> queue) {
  tracker_ctx.Wait();
  // Only this watch's own sessions: after Close and a new Watch the map
  // holds someone else's.
  if (int left = endSessions(sessions)) {
    Logf("imap provider: watch tracker gave up on %d session(s) after %s", left,
         FormatDuration(kCloseWaitTimeout).c_str());
  }
  auto ev = std::make_shared<EventConnectionLost>();
  ev->Err = watch_ctx.Err() ? watch_ctx.Err() : tracker_ctx.Err();
  Offer(queue, ev);
  queue->Close();
}

}  // namespace kestiva::mailprovider::imap
