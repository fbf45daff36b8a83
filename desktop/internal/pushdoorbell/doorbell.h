// The push doorbell: instant new-mail delivery for the Gmail accounts this
// desktop syncs itself. Gmail publishes each mailbox's changes to a topic
// (a watch); the relay forwards the notices for the mailboxes this doorbell
// reports down a tunnel held under a relay identity of its own, and each
// notice makes that account sync now. While the doorbell is off the
// accounts simply poll.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/sync.h"
#include "core/db/accounts/accounts.h"
#include "core/net/http_handler.h"

namespace kestiva::db {
class Database;
}

namespace kestiva::pushdoorbell {

// One run of the relay tunnel: the identity, the mailboxes to report, and
// the handler every forwarded request goes to. Returns when ctx ends.
struct TunnelConfig {
  std::string RelayURL;
  std::string TunnelID;
  std::string Token;
  std::function<std::vector<std::string>()> Mailboxes;
};
using TunnelRun = std::function<Error(const Context& ctx, net::Handler handler, TunnelConfig cfg)>;

// The doorbell's timings of the relay tunnel; tests shorten them.
struct TunnelTimings {
  Duration idle = std::chrono::seconds(90);
  Duration first_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(30);
  Duration report_every = std::chrono::seconds(180);
  // Each answer post and mailbox report: a hung one must not hold a request
  // slot or the reporter (and with it push) for the whole run.
  Duration post_timeout = std::chrono::seconds(30);
};
// The shared relay tunnel as the doorbell runs it: 16 requests at a time
// (past that the stream waits, holding the relay back), stream lines of at
// most 16 MiB, the token in the "Authorization" header.
TunnelRun RelayTunnel(TunnelTimings timings = {});

// What the doorbell asks of the sync service.
struct SyncCalls {
  std::function<Error(int64_t account_id)> TriggerSync;
  std::function<Error(const Context& ctx, int64_t account_id, const std::string& topic)> StartGmailWatch;
  std::function<Error(const Context& ctx, int64_t account_id)> StopGmailWatch;
};

struct Config {
  std::string RelayURL;  // empty keeps the doorbell off
  std::string CredsPath;
  std::string Env;  // "" means "push"
  std::shared_ptr<db::Database> DB;
  SyncCalls Sync;
  std::string Topic;  // "" turns watch registration off
  Duration Timeout{0};  // of the identity registration; 0 means 15 s
  TunnelRun Tunnel;
  // Registers or reuses the doorbell's relay identity: (id, token).
  std::function<Result<std::pair<std::string, std::string>>(const std::string& relay_url, const std::string& path,
                                                            const std::string& env, Duration timeout)>
      Register;
};

class Doorbell {
 public:
  explicit Doorbell(Config cfg);
  ~Doorbell();

  // Never fails: every failure is logged and leaves the doorbell off.
  Error Start(const Context& ctx);
  Error Stop();
  bool Active();

  std::vector<db::Account> localGmailAccounts();
  // The mailboxes reported to the relay: one per address, however spelled.
  std::vector<std::string> localGmailEmails();
  void handleGmailPush(net::ServerRequest& req, net::ResponseWriter& w);
  // The tunnel's router: the one path, 404 elsewhere.
  void route(net::ServerRequest& req, net::ResponseWriter& w);
  void registerWatches(const Context& ctx);

 private:
  void watchLoop(const Context& ctx);
  // One sync per account at a time; notices that come meanwhile ask for
  // one more run, so a burst (or a forged flood) costs at most two.
  void triggerInBackground(int64_t account_id);

  Config cfg_;
  std::mutex mu_;  // guards running_ and cancel_
  bool running_ = false;
  CancelFunc cancel_;
  // The tunnel and watch tasks, which use this doorbell: Stop waits for
  // them, so none is still inside it when it goes.
  WaitGroup tasks_;

  // Shared with the sync tasks, which may outlive this doorbell.
  struct triggers {
    std::mutex mu;  // guards busy and again
    std::set<int64_t> busy;
    std::set<int64_t> again;
  };
  std::shared_ptr<triggers> trig_ = std::make_shared<triggers>();
};

// The relay's Gmail notice: the address as sent and the history id (0 when
// absent or null).
Result<std::pair<std::string, uint64_t>> decodeRelayGmailPush(std::string_view body);

}  // namespace kestiva::pushdoorbell

namespace kestiva::pushdoorbell {

// When the doorbell runs: the relay is on, the device's instant-push switch
// is not off, cross-device sync is off (the hub then watches the mail), this
// computer hosts its own hub, and a local Gmail account exists.
struct RunConditions {
  bool relay_disabled = false;
  std::function<bool()> local_push_on;
  std::function<bool()> cross_device_enabled;
  std::function<std::string()> hub_plan;
};
// Starts or stops the doorbell as the conditions now stand.
void Refresh(Doorbell& d, const RunConditions& c, const Context& ctx);

}  // namespace kestiva::pushdoorbell
