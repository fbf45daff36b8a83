// The hub's tunnel: the shared relay tunnel with the hub's certificate,
// reclaim, mailbox label, request counting and process-wide limits.
#include "core/base/log.h"
#include "core/base/text.h"
#include "server/internal/relayagent/internal.h"
#include "server/internal/relayagent/relayagent.h"
#include "server/internal/reqstats/reqstats.h"
#include "server/internal/transport/transport.h"

namespace kestiva::server::relayagent {

// Runs the hub's tunnel by filling the shared relay tunnel's config with callbacks and passing it
// to relaytunnel::Run. A certificate that arrives through OnCert is saved by StoreCert, and when
// the relay refuses the hub, Reclaimer reads it back to restore the registration. Observe wraps
// each request to count it. Limits is one object for the process, created on first use, so tunnels
// started side by side draw on the same limits.
ProcessLimits& Limits() {
  static ProcessLimits limits;
  return limits;
}

namespace {

// After a refused stream: the relay lost this hub's registration when the
// stored certificate restores it. At most once per `every`.
class Reclaimer {
 public:
  Reclaimer(const Config& cfg, Duration every) : cfg_(cfg), every_(every) {}
  // Returns true only when the registration was restored just now. The certificate is read afresh
  // each time, so one saved after the tunnel started is found.
  bool Try(const Context& ctx) {
    if (cfg_.CertPath.empty() || cfg_.Token.empty()) return false;
    std::string cert = ReadCert(cfg_.CertPath, cfg_.TunnelID, cfg_.Token);
    if (cert.empty()) return false;
    TimePoint now = ctx.clock().Now();
    // A missing certificate returns earlier and does not use up the interval. The time is noted
    // before the request, so failed tries count too: with ten minutes, a try at 0 blocks one at 4
    // and allows one at 10.
    if (last_ && now - *last_ < every_) return false;
    last_ = now;
    Error e = ReclaimHub(ctx, cert, cfg_.RelayURL, cfg_.TunnelID, cfg_.Token, cfg_.CAFile);
    if (!e) {
      Logf("relayagent: relay lost this hub's registration; restored it from the ownership certificate (id=%s)",
           cfg_.TunnelID.c_str());
      return true;
    }
    // ErrNoReclaim is passed over without a log line. Other errors go through RedactErr first,
    // which is given the token to keep it out of the log.
    if (!Is(e, ErrNoReclaim)) {
      Logf("relayagent: hub reclaim failed (id=%s): %s", cfg_.TunnelID.c_str(),
           RedactErr(e, cfg_.Token).Message().c_str());
    }
    return false;
  }

 private:
  const Config cfg_;
  const Duration every_;
  std::optional<TimePoint> last_;  // only the tunnel's connection loop calls Try
};

// Does nothing without a path or a usable "cert" string. A failed save is only logged, so the
// tunnel goes on without a stored certificate.
void StoreCert(const Config& cfg, std::string_view data) {
  if (cfg.CertPath.empty()) return;
  auto j = ParseJSON(data);
  if (!j || !j->is_object() || !(*j)["cert"].is_string()) return;
  std::string cert = (*j)["cert"].get<std::string>();
  if (cert.empty()) return;
  if (Error e = SaveCert(cfg.CertPath, cfg.TunnelID, cfg.Token, cert)) {
    Logf("relayagent: store hub certificate (id=%s): %s", cfg.TunnelID.c_str(), e.Message().c_str());
  }
}

// Each relayed request runs as the relay's class and is counted under its
// route; one the relay gave up on is counted as late.
relaytunnel::RequestObserver Observe(net::ServerRequest& req) {
  const TimePoint start = req.ctx.clock().Now();
  auto [nctx, note] = reqstats::WithNote(req.ctx);
  // The handler must see the new context, as the note it fills in there is what served reads
  // afterwards.
  req.ctx = transport::With(nctx, transport::Class::kRelay);
  // Shared by both callbacks: served writes label and duration, late reads them, so late has to
  // run after served.
  auto state = std::make_shared<std::pair<std::string, Duration>>();
  relaytunnel::RequestObserver obs;
  // The context and method are copied, so the callback does not depend on req. The label is built
  // here because the route's pattern is known only once the request was handled.
  obs.served = [state, note, start, rctx = req.ctx, method = req.method](int status, int64_t in, int64_t out) {
    std::string label = reqstats::WithOutcome(reqstats::Route(method, note->Pattern()), note->Outcome());
    if (std::string inner = note->Inner(); !inner.empty()) label += " > " + inner;
    Duration elapsed = rctx.clock().Now() - start;
    reqstats::Process().Observe("relay", label, status, in, out, elapsed);
    *state = {label, elapsed};
  };
  obs.late = [state](int status) { reqstats::Process().Late(state->first, status, state->second); };
  return obs;
}

}  // namespace

Error Run(const Context& ctx, net::Handler handler, Config cfg, const Tuning& tuning) {
  if (cfg.RelayURL.empty()) return ErrEmptyRelayURL;
  if (cfg.TunnelID.empty()) return ErrEmptyTunnelID;
  if (auto parts = SplitRelayURL(cfg.RelayURL); !parts) return parts.error();
  // Held by shared_ptr so that copies of the callback share one last_ and thus one interval.
  auto reclaimer = std::make_shared<Reclaimer>(cfg, tuning.reclaim_every);
  relaytunnel::Config tc;
  tc.RelayURL = cfg.RelayURL;
  tc.TunnelID = cfg.TunnelID;
  tc.Token = cfg.Token;
  tc.Mailboxes = cfg.Mailboxes;
  tc.ReportNow = cfg.ReportNow;
  if (cfg.Label) {
    // The label is copied into the callback. Without one, reports go out undecorated.
    tc.DecorateReport = [label = *cfg.Label](OrderedJson& body) {
      body["label"] = {{"platform", label.Platform}, {"kind", label.Kind}, {"app_version", label.AppVersion}};
    };
  }
  tc.OnConnect = cfg.OnConnect;
  tc.OnDisconnect = cfg.OnDisconnect;
  tc.OnCert = [cfg](std::string_view data) { StoreCert(cfg, data); };
  tc.OnUnauthorized = [reclaimer](const Context& c) { return reclaimer->Try(c); };
  tc.UnauthorizedError = ErrUnauthorized;
  tc.Observe = Observe;
  tc.AllowLegacyToken = cfg.AllowLegacyToken;
  tc.CAFile = cfg.CAFile;
  tc.LogPrefix = "relayagent";
  relaytunnel::Tuning tt;
  tt.workers = tuning.workers;
  tt.limits = &Limits();
  tt.idle = tuning.idle;
  tt.first_delay = tuning.first_delay;
  tt.max_delay = tuning.max_delay;
  tt.report_every = tuning.report_every;
  tt.max_line = tuning.max_line;
  return relaytunnel::Run(ctx, std::move(handler), std::move(tc), tt);
}

}  // namespace kestiva::server::relayagent
