// The hub's mail engine as the start-up sees it: made from the store, the
// vault and the data directory, with the hooks the start-up sets and the
// features that hang on it (image proxy, Web Push, push renewals, resumption,
// stall watchdog, hub AI, phone work). Until the engine exists the factory
// returns null and the hub runs without those features, as it does without
// a vault.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "server/internal/api/engine.h"
#include "server/internal/api/mail_engine.h"
#include "server/internal/api/server.h"
#include "server/internal/cloudsync/lumbet/lumbet.h"
#include "server/internal/relayagent/relayagent.h"
#include "server/internal/store/store.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server::cli {

struct EngineWiring {
  std::function<void(const std::string& user)> OnActivity;
  std::function<void(const std::string& user)> OnLumbetSnapshot;
  std::function<void(const std::string& user, const std::string& severity, const std::string& kind,
                     const std::string& message, const std::string& detail)>
      OnUserAlert;
  // The important-mail report (Web Push); unset: none.
  std::function<void(const std::string& user, const std::string& source,
                     const std::vector<cloudsync::LumbetImportantMail>& mails)>
      OnImportantMail;
  bool LocalAuth = false;
  // Whether this process runs the user's mail (unset: every user's), and
  // whether the engine resumes every such user's accounts itself once
  // made; false: the start-up resumes each user as it takes it.
  std::function<bool(const std::string& user)> OwnsUser;
  bool ResumeAll = true;
};

// Set to "1" by tests only: the stand-ins for internet servers on 127.0.0.2
// and 127.0.0.3 (fake image hosts, a test mail server) count as internet
// hosts for the hub's address guard, the image proxy's and the mail
// connections' alike; every other private and loopback address still meets
// it.
inline constexpr char kTestImageHostsEnv[] = "KESTIVA_SYNC_TEST_IMAGE_HOSTS";
// Set by tests only to a factor from 0.01 to 1: every wait of the users'
// queued mail changes before their next try, of their mail sessions
// before they connect again and of a new connection before its first full
// look at the mailbox is that much shorter (operations/settle.h), so
// that a program test walks the whole schedule quickly.
inline constexpr char kTestRetryPaceEnv[] = "KESTIVA_SYNC_TEST_RETRY_PACE";

// Says at start, when no Microsoft client id resolves (the environment,
// the ".env" file, the build's own), that Outlook accounts cannot renew
// their sign-in on this hub; true when it said so.
bool NoteMissingMicrosoftClient();

// Starts fn(ctx) as background work that lives until the process ends.
using StartBackground = std::function<void(std::function<void(Context)> fn)>;

std::unique_ptr<api::EngineAPI> NewEngine(store::Store* store, vault::Sealer* sealer, const std::string& dir,
                                          const EngineWiring& wiring, const StartBackground& go);
// The mail, calendar and AI routes' engine over the mail engine (null
// without one); it must go before the engine does.
std::unique_ptr<api::HubMailEngine> NewMailEngine(api::EngineAPI* engine);
// Graph and calendar push through the hub's public address.
void EnableRelayPush(api::EngineAPI* engine, const std::string& hub_url, const StartBackground& go);
// The API's relay join hooks, bound to a copy of the tunnel's settings.
// The relay credentials the join hooks post with: set once the hub is
// registered, which may come after the hub started serving.
class RelayJoinPath {
 public:
  void Set(const relayagent::Config& cfg, const std::string& hub_url, api::Server& server);
  std::optional<relayagent::Config> Get() const;

 private:
  mutable std::mutex mu_;  // guards cfg_
  std::optional<relayagent::Config> cfg_;
};

// The join hooks posting with `cfg` at once, or with what `path` holds when
// they run (an error before it holds anything).
void WireJoinHooks(api::Server& server, const relayagent::Config& cfg, const std::string& hub_url);
void WireJoinHooks(api::Server& server, const std::shared_ptr<RelayJoinPath>& path);

}  // namespace kestiva::server::cli
