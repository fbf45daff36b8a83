// A hub's sealed endpoint for tests, on core/net's server: it serves the
// signed key configuration and opens, checks (freshness, replay) and
// answers sealed requests the way the hub's dispatcher does, with hooks to
// misbehave on purpose.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/e2e/caches.h"
#include "core/e2e/config.h"
#include "core/e2e/envelope.h"
#include "core/e2e/ring.h"
#include "core/e2e/transport.h"
#include "core/net/http_server.h"

namespace kestiva::e2e {

class TestHub {
 public:
  using Inner = std::function<void(const OpenedRequest& req, RespHead& head, std::string& body)>;

  explicit TestHub(Clock& clock, std::string hub_id = "hub-a")
      : clock_(clock), hub_id_(std::move(hub_id)), identity_(*Identity::New()), started_(clock.Now()) {
    ring_ = std::move(*Ring::Open("", nullptr, &clock_));
    replay_ = std::make_unique<ReplayCache>();
    net::HttpServerOptions o;
    o.max_body_bytes = 70u << 20;
    server_ = std::move(*net::HttpServer::Start(o, [this](net::ServerRequest& r, net::ResponseWriter& w) { Serve(r, w); }));
  }

  std::string url() const { return "http://" + server_->address(); }
  const Identity& identity() const { return *signing_; }
  Identity& own_identity() { return identity_; }
  Ring& ring() { return *ring_; }
  TimePoint started() const { return started_; }

  // Signs configurations with `next` and carries `rot` from now on.
  void Rotate(Identity next, Rotation rot) {
    std::lock_guard lock(mu_);
    rotated_ = std::move(next);
    rot_ = std::move(rot);
    signing_ = &*rotated_;
  }
  // What a restart loses: the caches; the process start moves to now.
  void Restart() {
    std::lock_guard lock(mu_);
    replay_ = std::make_unique<ReplayCache>();
    started_ = clock_.Now();
  }
  void set_inner(Inner f) {
    std::lock_guard lock(mu_);
    inner_ = std::move(f);
  }
  // The next n sealed POSTs are answered 421 whatever they name.
  std::atomic<int> force_421{0};
  // The next sealed POSTs are answered with this outer status (0: off).
  std::atomic<int> outer_status{0};
  std::atomic<bool> sealed_off{false};
  std::atomic<int> config_fetches{0};
  std::atomic<int> posts{0};
  std::atomic<int> ran{0};

  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Plain(net::ResponseWriter& w, int status, const std::string& json) {
    w.SetHeader("Content-Type", "application/json");
    w.SetStatus(status);
    Ignore(w.Write(json));
  }
  void Sealed(net::ResponseWriter& w, const OpenedRequest& req, int status, const std::string& body) {
    auto sealed = SealResponse(req, RespHead{status, {{"Content-Type", {"application/json"}}}}, body);
    if (!sealed) return Plain(w, 500, R"({"error":"seal_failed"})");
    w.SetHeader("Content-Type", std::string(kMediaType));
    w.SetHeader("Cache-Control", "no-store");
    Ignore(w.Write(*sealed));
  }
  void Serve(net::ServerRequest& r, net::ResponseWriter& w) {
    if (sealed_off) return Plain(w, 404, "{}");
    // A hub behind a path prefix serves the same routes under it.
    auto ends = [&](std::string_view route) {
      return r.path.size() >= route.size() && r.path.compare(r.path.size() - route.size(), route.size(), route) == 0;
    };
    if (r.method == "GET" && ends(kConfigPath)) {
      config_fetches++;
      Config c;
      const Identity* signing;
      {
        std::lock_guard lock(mu_);
        c.HubID = hub_id_;
        c.Rot = rot_;
        signing = signing_;
      }
      c.Keys = ring_->Public();
      c.Time = UnixMillis(clock_.Now()) / 1000;
      if (Error err = SignConfig(*signing, c)) return Plain(w, 500, "{}");
      w.SetHeader("Cache-Control", "no-store");
      return Plain(w, 200, c.MarshalJSON());
    }
    if (r.method != "POST" || !ends(kSealedPath)) return Plain(w, 404, "{}");
    posts++;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r.body);
    }
    if (int s = outer_status.load()) return Plain(w, s, R"({"error":"relay"})");
    if (force_421 > 0) {
      force_421--;
      return Plain(w, 421, R"({"error":"unknown_kid"})");
    }
    auto opened = OpenRequest(r.body, hub_id_, *ring_);
    if (!opened) {
      if (Is(opened.error(), ErrUnknownEpochKey)) return Plain(w, 421, R"({"error":"unknown_kid"})");
      return Plain(w, 400, R"({"error":"bad_envelope"})");
    }
    TimePoint started;
    ReplayCache* replay;
    Inner inner;
    {
      std::lock_guard lock(mu_);
      started = started_;
      replay = replay_.get();
      inner = inner_;
    }
    const TimePoint now = clock_.Now();
    if (CheckFreshness(opened->head.TS, now, started)) {
      return Sealed(w, *opened, 425,
                    R"({"error":"clock_skew","time":)" + std::to_string(UnixMillis(now)) + "}");
    }
    ReplayResult seen = replay->Seen(opened->Kid, opened->Enc, opened->head.TS, now);
    if (seen.verdict == ReplayVerdict::kReplay) return Sealed(w, *opened, 409, R"({"error":"replay"})");
    if (seen.verdict == ReplayVerdict::kFull) return Plain(w, 503, R"({"error":"busy"})");
    ran++;
    RespHead head{200, {}};
    std::string body;
    if (inner) {
      inner(*opened, head, body);
    } else {
      body = opened->Body;
    }
    auto sealed = SealResponse(*opened, head, body);
    if (!sealed) return Plain(w, 500, R"({"error":"seal_failed"})");
    w.SetHeader("Content-Type", std::string(kMediaType));
    Ignore(w.Write(*sealed));
  }

  Clock& clock_;
  std::string hub_id_;
  Identity identity_;
  std::optional<Identity> rotated_;
  const Identity* signing_ = &identity_;
  std::unique_ptr<Ring> ring_;
  std::mutex mu_;  // guards rot_, rotated_, signing_, replay_, started_, inner_, seen_
  std::optional<Rotation> rot_;
  std::unique_ptr<ReplayCache> replay_;
  TimePoint started_;
  Inner inner_;
  std::vector<std::string> seen_;
  std::unique_ptr<net::HttpServer> server_;
};

// Pins in memory, with a log of what was asked and stored.
class MemoryPins : public PinStore {
 public:
  explicit MemoryPins(std::string pin = "") : pin_(std::move(pin)) {}
  Result<std::string> Pin(const std::string&) override {
    std::lock_guard lock(mu_);
    if (pin_.empty()) return Fail(kErrNotFound);
    return pin_;
  }
  Error UpdatePin(const std::string&, const std::string& key) override {
    std::lock_guard lock(mu_);
    pin_ = key;
    updates_++;
    return {};
  }
  std::string pin() {
    std::lock_guard lock(mu_);
    return pin_;
  }
  int updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

 private:
  std::mutex mu_;
  std::string pin_;
  int updates_ = 0;
};

}  // namespace kestiva::e2e
