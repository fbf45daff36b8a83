#include "server/cmd/kestiva-sync/engine.h"

#include "server/cmd/kestiva-sync/internal.h"
#include "server/cmd/kestiva-sync/test_settings.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/netguard/netguard.h"
#include "core/oauth/oauth.h"
#include "core/services/operations/settle.h"
#include "core/tz/tz.h"
#include "server/internal/cloudsync/calendar/calendar_push.h"
#include "server/internal/cloudsync/engine.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/lumbet/lumbet_reader.h"
#include "server/internal/cloudsync/wiring/store_adaptor.h"
#include "server/internal/hubai/engine_host.h"
#include "server/internal/hubai/lumbet_ai.h"
#include "core/services/watch/watch_service.h"
#include "server/internal/hubmail/mail_engine.h"
#include "server/internal/hubpasses/engine_host.h"
#include "server/internal/hubpasses/readers.h"
#include "server/internal/imageproxy/service.h"

namespace kestiva::server::cli {

namespace {

// The hub AI made with its engine, until the mail routes' engine takes it
// over (and stops it before the engine goes).
struct hubAIHold {
  std::unique_ptr<hubai::AIHost> host;
  std::shared_ptr<hubai::HubAI> ai;
};
std::mutex hubAIMu;  // guards hubAIs
std::map<api::EngineAPI*, hubAIHold> hubAIs;

}  // namespace

bool NoteMissingMicrosoftClient() {
  if (oauth::MicrosoftClientCredentials()) return false;
  Logf("no Microsoft client id (KESTIVA_MICROSOFT_CLIENT_ID unset and none baked in) \xE2\x80\x94 Outlook "
       "(Microsoft Graph) accounts cannot refresh tokens on this hub");
  return true;
}

std::unique_ptr<api::EngineAPI> NewEngine(store::Store* store, vault::Sealer* sealer, const std::string& dir,
                                          const EngineWiring& wiring, const StartBackground& go) {
  std::unique_ptr<cloudsync::Engine> engine = cloudsync::NewEngine(*store, *sealer, dir);
  engine->OnActivity = wiring.OnActivity;
  engine->OnLumbetSnapshot = wiring.OnLumbetSnapshot;
  engine->OnUserAlert = wiring.OnUserAlert;
  engine->OwnsUser = wiring.OwnsUser;
  // Sender profiles, tags and receipts of every user with running mail sync.
  const hubpasses::RecordStore records{
      [store](const std::string& user, const std::string& ns, const std::string& key) {
        return store->RecordHLC(user, ns, key);
      },
      [store](const std::string& user, const metasync::SyncRecord& r) -> Error {
        auto put = store->PutRecordsAccepted(user, {r});
        return put ? Error{} : put.error();
      }};
  hubpasses::Install(*engine, records);
  cloudsync::Engine* e = engine.get();
  // Records the hub writes itself (a calendar switched on or off here, its
  // own read, flag and folder changes of a message).
  engine->PutUserRecord = [records, e](const std::string& user, const std::vector<uint8_t>& dek,
                                       const std::string& ns, const std::string& key, bool deleted,
                                       const std::string& payload, const std::string& after) {
    return hubpasses::PutHubRecord(records, user, dek, ns, key, deleted, payload, e->clock().Now(), after);
  };
  // The phone companion over the hub store's phone slice, which the hub's
  // engine comes with. The hub builds the phone's glance itself when told
  // to, and by default as a desktop's own local hub.
  cloudsync::EnginePhone* phone = cloudsync::PhoneOf(*engine);
  phone->OnImportantMail = wiring.OnImportantMail;
  // The API's join-notice routes answer the phone's join cards.
  phone->OutsideCaps.insert("joinapprove");
  const std::string snapshots = EnvOr("KESTIVA_LUMBET_SNAPSHOTS");
  if (snapshots == "1" || (snapshots != "0" && wiring.LocalAuth)) {
    phone->EnableSnapshots(nullptr);
  } else {
    Logf("hub Lumbet snapshots DISABLED (KESTIVA_LOCAL_AUTH=%s KESTIVA_LUMBET_SNAPSHOTS=%s) — the phone would get no "
         "hub-built glance",
         Quote(EnvOr("KESTIVA_LOCAL_AUTH")).c_str(), Quote(snapshots).c_str());
  }
  // The hub AI, kicked by every user's new mail from the first resumed
  // account on.
  const bool agent = hubai::AgentWantedFromEnv(), loop = hubai::LearningLoopWantedFromEnv();
  // The phone reader's sender profiles, and with the hub AI its summaries,
  // facts and learning nudges.
  cloudsync::LumbetReaderHooks readerHooks;
  readerHooks.SenderProfile = hubpasses::lumbetSenderProfile;
  if (agent || loop) {
    hubAIHold hold;
    hold.host = hubai::NewEngineHost(*e, *store);
    hold.ai = std::make_shared<hubai::HubAI>(hold.host.get(), &e->clock());
    std::weak_ptr<hubai::HubAI> weakAI = hold.ai;
    if (agent) {
      readerHooks.AIOn = [weakAI](const std::string& user, int64_t group) {
        auto ai = weakAI.lock();
        return ai && ai->resolveAgentConfig(user, group).second;
      };
      readerHooks.ThreadSummary = [weakAI](const Context&, const std::string& user, const std::string& account,
                                           const std::string& thread) -> Result<OrderedJson> {
        auto ai = weakAI.lock();
        if (!ai) return Fail(Error::New("hub AI stopped"));
        return ai->ThreadSummary(user, account, thread, false);
      };
      readerHooks.EmailFacts = [weakAI](const Context&, const std::string& user, const std::string& account,
                                        const std::string& message_id, const std::string&) {
        if (auto ai = weakAI.lock()) (void)ai->EmailFacts(user, account, message_id);
      };
    }
    readerHooks.NudgeDistill = [weakAI](const std::string& user) {
      if (auto ai = weakAI.lock()) ai->nudgeDistill(user);
    };
    if (cloudsync::LumbetSnapshots* snaps = phone->snapshots.get()) {
      // The glance's AI text and caught mail, and the watch finds worth a
      // push.
      snaps->SetAI(hubai::LumbetAI(hold.ai, std::shared_ptr<hubai::AIHost>(hubai::NewEngineHost(*e, *store))));
      hold.ai->reportWatchImportant = [phone, snaps](const std::string& user, int64_t group,
                                                     const std::vector<services::watch::WatchFinding>& findings) {
        auto u = phone->lumbet->users()->User(user, false);
        if (!u) return;
        std::vector<std::string> ids;
        for (const auto& f : findings) ids.push_back(f.EmailID);
        snaps->important().reportWatchImportant(*u, group, ids);
      };
    }
    // The phone's decisions on proposals, its memory commands, questions
    // and editions.
    hubai::InstallLumbetAI(*e, hold.ai, std::shared_ptr<hubai::AIHost>(hubai::NewEngineHost(*e, *store)));
    if (agent) {
      hold.ai->EnableAgent();
      hubai::InstallAgentKicks(*e, hold.ai);
      Logf("server-side AI agent enabled (proactive ask.rank on new mail; per-group config resolved from synced "
           "records + vault)");
    }
    if (loop) {
      hold.ai->EnableLearningLoop();
      Logf("hub learning loop enabled (distill hourly + after reactions; watches every 10m when AI is set up)");
    }
    std::lock_guard lk(hubAIMu);
    hubAIs[engine.get()] = std::move(hold);
  }
  phone->reader->setHooks(std::move(readerHooks));
  // Gmail push before the accounts resume, so every session started then
  // is in the push index.
  if (const std::string topic = oauth::ResolvedGmailPushTopic(); !topic.empty()) {
    e->EnablePush(topic);
    go([e](Context ctx) { e->RunWatchRenewal(ctx); });
    const char* addr = std::getenv("KESTIVA_SYNC_ADDR");
    Logf("gmail watch registration enabled (topic=%s); pushes arrive relay-forwarded on %s/gmail/push", topic.c_str(),
         addr && *addr ? addr : "127.0.0.1:8080");
  }
  // Tests' stand-ins for internet servers (image hosts, a mail server)
  // pass the address guard from here on, before any account resumes.
  if (EnvOr(kTestImageHostsEnv) == "1") {
    netguard::SetTestPublicAddressesForTesting(true);
    Logf("WARNING: %s=1: 127.0.0.2 and 127.0.0.3 count as internet hosts for this run (tests only)",
         kTestImageHostsEnv);
    // A stand-in Gmail and Google token endpoint for the same tests (the
    // tests' copy of the program only: test_settings.h), taken only on
    // those two addresses: a user's token never goes elsewhere.
    auto stand_in = [](const char* what, const std::string& url) {
      for (std::string_view host : netguard::kTestPublicAddresses) {
        const std::string base = "http://" + std::string(host) + ":";
        if (url.starts_with(base) && url.size() > base.size()) return url;
      }
      if (!url.empty()) Logf("WARNING: the stand-in %s ignored: not on a stand-in address", what);
      return std::string();
    };
    if (std::string root = stand_in("Gmail API", TestGmailAPI()); !root.empty()) {
      e->Endpoints.gmail_api_root = root;
      Logf("WARNING: Gmail accounts sync from %s for this run (tests only)", root.c_str());
    }
    if (std::string token = stand_in("Google token endpoint", TestGoogleTokenURL()); !token.empty()) {
      oauth::Settings s = oauth::CurrentSettings();
      s.endpoints.google_token_url = token;
      oauth::SetSettings(std::move(s));
      Logf("WARNING: Google sign-ins are refreshed at %s for this run (tests only)", token.c_str());
    }
  }
  // Tests walk the whole retry schedule at a fraction of its pace, before
  // any account resumes.
  if (const std::string pace_text = EnvOr(kTestRetryPaceEnv); !pace_text.empty()) {
    if (auto pace = services::operations::ParseRetryPace(pace_text)) {
      e->RetryPace = *pace;
      Logf("WARNING: %s=%s: the users' mail changes are tried again and their mail sessions connect again "
           "after %g of their usual waits for this run (tests only)",
           kTestRetryPaceEnv, pace_text.c_str(), *pace);
    } else {
      Logf("WARNING: %s ignored: %s is no factor from 0.01 to 1", kTestRetryPaceEnv, Quote(pace_text).c_str());
    }
  }
  // Image privacy: the hub fetches the remote images of its users' mail,
  // never the trackers, and devices load them from here. The engine is
  // the proxy's source before its first prefetch.
  std::shared_ptr<imageproxy::Service> proxy =
      imageproxy::FromEnvironment(dir, [](const char* name) { return EnvOr(name); });
  if (proxy) {
    e->EnableImagePrivacy(proxy);
    imageproxy::StartLogged(*proxy, Context::Background());
  } else {
    Logf("image privacy off (KESTIVA_IMAGE_PRIVACY=0): devices get no remote images through this hub");
  }
  // The phone's commands answered on the hub: with hub snapshots, on a
  // local hub unless switched off.
  const char* snaps_env = std::getenv("KESTIVA_LUMBET_SNAPSHOTS");
  const std::string snaps = snaps_env ? snaps_env : "";
  if (snaps == "1" || (snaps != "0" && wiring.LocalAuth)) {
    phone->EnableExecute(nullptr);
    Logf("hub Lumbet command execution enabled (ask + refresh answered on the hub)");
  }
  if (wiring.ResumeAll) go([e](Context ctx) { e->ResumeAll(ctx); });
  const Duration threshold = cloudsync::Engine::StallThresholdFromEnv();
  go([e, threshold](Context ctx) { e->RunStallWatchdog(ctx, threshold); });
  // Web Push hangs on the engine as its area brings it.
  return engine;
}

std::unique_ptr<api::HubMailEngine> NewMailEngine(api::EngineAPI* engine) {
  auto* e = dynamic_cast<cloudsync::Engine*>(engine);
  if (!e) return nullptr;
  std::shared_ptr<hubai::HubAI> ai;
  {
    std::lock_guard lk(hubAIMu);
    auto it = hubAIs.find(engine);
    if (it != hubAIs.end()) {
      ai = it->second.ai;
      // The host lives as long as the AI that calls it.
      auto host = std::shared_ptr<hubai::AIHost>(std::move(it->second.host));
      ai = std::shared_ptr<hubai::HubAI>(ai.get(), [ai, host, e](hubai::HubAI*) mutable {
        // The sweeps that report to the phone's builds end first, then the
        // builds that ask the AI, then the AI itself.
        ai->Stop();
        e->StopLumbetSnapshots();
        ai.reset();
        host.reset();
      });
      hubAIs.erase(it);
    }
  }
  return hubmail::New(*e, std::move(ai));
}

void EnableRelayPush(api::EngineAPI* engine, const std::string& hub_url, const StartBackground& go) {
  auto* e = dynamic_cast<cloudsync::Engine*>(engine);
  if (!e) return;
  // Calendar push channels and their renewal round.
  cloudsync::EnableCalendarPush(*e, hub_url);
  if (!cloudsync::CalendarPushBase(*e).empty()) {
    go([e](Context ctx) { cloudsync::RunCalendarPushRenewal(*e, ctx); });
  }
  if (!e || hub_url.empty()) return;
  e->EnableGraphPush(hub_url);
  go([e](Context ctx) { e->RunGraphSubscriptionRenewal(ctx); });
}

void WireJoinHooks(api::Server& server, const relayagent::Config& cfg, const std::string& hub_url) {
  auto path = std::make_shared<RelayJoinPath>();
  WireJoinHooks(server, path);
  path->Set(cfg, hub_url, server);
}

void WireJoinHooks(api::Server& server, const std::shared_ptr<RelayJoinPath>& path) {
  server.JoinAnswer = [path](const Context& ctx, const std::string& rid, const std::string& blob,
                             const std::string& phase) {
    auto cfg = path->Get();
    if (!cfg) return Error::New("join: the hub is not registered at the relay yet");
    return relayagent::PostJoinAnswer(ctx, rid, blob, phase, *cfg);
  };
  server.JoinRelease = [path](const Context& ctx, const std::string& rid) {
    auto cfg = path->Get();
    if (!cfg) return Error::New("join: the hub is not registered at the relay yet");
    return relayagent::PostJoinRelease(ctx, rid, *cfg);
  };
  server.JoinLocation = tz::Local().Name();
}

void RelayJoinPath::Set(const relayagent::Config& cfg, const std::string& hub_url, api::Server& server) {
  {
    std::lock_guard lk(mu_);
    cfg_ = cfg;
  }
  // Read only by joins the relay forwards, which come through the tunnel
  // that starts after this.
  server.JoinHubURL = hub_url;
}

std::optional<relayagent::Config> RelayJoinPath::Get() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

}  // namespace kestiva::server::cli
