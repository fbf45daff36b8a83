/*
 * Adapts the shared relay tunnel to the doorbell: the returned function copies one run's identity,
 * mailbox callback and timings into relaytunnel's settings, then stays in relaytunnel::Run until
 * ctx ends and passes on its error.
 */
#include "core/relaytunnel/relaytunnel.h"
#include "desktop/internal/pushdoorbell/doorbell.h"

namespace kestiva::pushdoorbell {

TunnelRun RelayTunnel(TunnelTimings timings) {
  // The timings are captured by value because the function is called after RelayTunnel has
  // returned.
  return [timings](const Context& ctx, net::Handler handler, TunnelConfig tc) {
    relaytunnel::Config cfg;
    cfg.RelayURL = tc.RelayURL;
    cfg.TunnelID = tc.TunnelID;
    cfg.Token = tc.Token;
    cfg.Mailboxes = tc.Mailboxes;
    cfg.LogPrefix = "pushdoorbell";
    relaytunnel::Tuning t;
    t.workers = 16;
    t.wait_for_worker = true;
    t.max_line = 16 * 1024 * 1024;
    t.idle = timings.idle;
    t.first_delay = timings.first_delay;
    t.max_delay = timings.max_delay;
    t.report_every = timings.report_every;
    t.post_timeout = timings.post_timeout;
    return relaytunnel::Run(ctx, std::move(handler), std::move(cfg), t);
  };
}

}  // namespace kestiva::pushdoorbell
