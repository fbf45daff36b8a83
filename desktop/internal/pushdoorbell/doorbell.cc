/*
 * Turns Gmail push notices arriving through a relay tunnel into syncs of local accounts. Refresh
 * decides whether the doorbell should run; Start obtains an identity and launches a tunnel task
 * and a watch task, and Stop cancels both and waits for them. A notice passes from route to
 * handleGmailPush, is matched to an account by address and triggers a background sync. mu_ guards
 * the running state, while sync bookkeeping sits in a shared object with its own lock. Without a
 * relay or an identity, Start logs the reason and returns no error.
 */
#include "desktop/internal/pushdoorbell/doorbell.h"

#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/sqlite/database.h"
#include "core/relaytunnel/gmail_notice.h"
#include "core/mailprovider/mailprovider.h"
#include "core/services/detached/detached.h"

namespace kestiva::pushdoorbell {

namespace {

constexpr size_t kMaxNotice = 65536;

std::string Key(const std::string& address) { return ToLowerASCII(TrimSpace(address)); }

}  // namespace

Result<std::pair<std::string, uint64_t>> decodeRelayGmailPush(std::string_view body) {
  // A longer body is cut, not refused. If its JSON value ends within the first 65536 bytes it
  // still decodes; a value cut in the middle fails to parse and is returned as an error.
  if (body.size() > kMaxNotice) body = body.substr(0, kMaxNotice);
  nlohmann::json j;
  try {
    std::istringstream in{std::string(body)};
    in >> j;  // one value; whatever follows it is not read
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("gmail push: ") + e.what()));
  }
  auto notice = relaytunnel::GmailNoticeFromJSON(j);
  if (!notice) return Fail(notice.error());
  return std::pair{notice->address, notice->history_id};
}

Doorbell::Doorbell(Config cfg) : cfg_(std::move(cfg)) {
  if (TrimSpace(cfg_.Env).empty()) cfg_.Env = "push";
  // Zero and negative timeouts both become 15 s, and a blank Env becomes "push".
  if (cfg_.Timeout <= Duration::zero()) cfg_.Timeout = std::chrono::seconds(15);
}

Doorbell::~Doorbell() { Ignore(Stop()); }

bool Doorbell::Active() {
  std::lock_guard lk(mu_);
  return running_;
}

// Picks active Gmail accounts that are not in cloud mode and have an address. A missing database
// or a failed listing gives an empty list, which Refresh treats as a reason to stop. It takes no
// lock, so Stop may call it while holding mu_.
std::vector<db::Account> Doorbell::localGmailAccounts() {
  std::vector<db::Account> out;
  if (!cfg_.DB) return out;
  auto all = db::ListAccounts(*cfg_.DB);
  if (!all) return out;
  for (const auto& a : *all) {
    if (!a.IsActive || a.CloudMode) continue;
    if (ToLowerASCII(TrimSpace(a.Provider)) != "gmail" || TrimSpace(a.Email).empty()) continue;
    out.push_back(a);
  }
  return out;
}

std::vector<std::string> Doorbell::localGmailEmails() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : localGmailAccounts()) {
    // Addresses that differ only in ASCII case or outer spaces count as one; the first spelling
    // found is the one returned.
    if (seen.insert(Key(a.Email)).second) out.push_back(a.Email);
  }
  return out;
}

Error Doorbell::Start(const Context& ctx) {
  // Held through the registration as well, so two concurrent starts cannot both register; Active
  // and Stop wait meanwhile.
  std::lock_guard lk(mu_);
  if (running_) return {};
  if (TrimSpace(cfg_.RelayURL).empty()) {
    Logf("pushdoorbell: no relay URL configured; doorbell stays off (accounts poll)");
    return {};
  }
  if (!cfg_.Register || !cfg_.Tunnel) {
    Logf("pushdoorbell: push identity unavailable, doorbell off (accounts poll): no relay client in this build");
    return {};
  }
  auto id = cfg_.Register(cfg_.RelayURL, cfg_.CredsPath, cfg_.Env, cfg_.Timeout);
  if (!id) {
    Logf("pushdoorbell: push identity unavailable, doorbell off (accounts poll): %s", id.error().Message().c_str());
    return {};
  }
  auto [run, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  running_ = true;
  // The address list is passed as a function, so the tunnel can ask for the current accounts
  // instead of keeping those of the start.
  TunnelConfig tc{cfg_.RelayURL, id->first, id->second, [this] { return localGmailEmails(); }};
  struct DoneOnExit {
    WaitGroup& wg;
    ~DoneOnExit() { wg.Done(); }
  };
  // Counted before either task is launched; otherwise a quick Stop could find the group empty and
  // not wait.
  tasks_.Add(2);
  services::GoDetached("global", "push doorbell tunnel", [this, run = run, tc](const Context&) {
    DoneOnExit done{tasks_};
    Error err = cfg_.Tunnel(run, [this](net::ServerRequest& req, net::ResponseWriter& w) { route(req, w); }, tc);
    if (err && !run.Done()) Logf("pushdoorbell: agent run ended: %s", err.Message().c_str());
  });
  services::GoDetached("global", "push doorbell watches", [this, run = run](const Context&) {
    DoneOnExit done{tasks_};
    watchLoop(run);
  });
  Logf("pushdoorbell: started (id=%s)", id->first.c_str());
  return {};
}

Error Doorbell::Stop() {
  std::vector<db::Account> accounts;
  {
    // The lock covers only the change of state, so Active can answer during the wait below. A
    // second Stop finds running_ false and returns without waiting.
    std::lock_guard lk(mu_);
    if (!running_) return {};
    running_ = false;
    if (cancel_) cancel_();
    cancel_ = nullptr;
    accounts = localGmailAccounts();
  }
  // Cancelled, both end within their current request.
  if (!tasks_.WaitFor(std::chrono::seconds(30))) {
    Logf("pushdoorbell: the tunnel or the watch task has not ended 30 s after the stop");
  }
  if (cfg_.Sync.StopGmailWatch) {
    auto stop = cfg_.Sync.StopGmailWatch;
    // Captures copies of the hook and the account list instead of the doorbell, because this task
    // may still run after the doorbell is gone.
    services::GoDetached("global", "push doorbell unwatch", [stop, accounts](const Context& ctx) {
      for (const auto& a : accounts) {
        if (Error err = stop(ctx, a.ID)) {
          Logf("pushdoorbell: stop watch[%lld] failed (harmless): %s", static_cast<long long>(a.ID),
               err.Message().c_str());
        }
      }
    });
  }
  Logf("pushdoorbell: stopped");
  return {};
}

// Registers at once, then daily until the context ends. Gmail lets a watch lapse after seven days,
// so a failed day leaves further tries before that.
void Doorbell::watchLoop(const Context& ctx) {
  registerWatches(ctx);
  while (SleepFor(ctx, std::chrono::hours(24))) registerWatches(ctx);
}

void Doorbell::registerWatches(const Context& ctx) {
  if (TrimSpace(cfg_.Topic).empty() || !cfg_.Sync.StartGmailWatch) return;
  for (const auto& a : localGmailAccounts()) {
    if (ctx.Done()) return;
    Error err = cfg_.Sync.StartGmailWatch(ctx, a.ID, cfg_.Topic);
    // A provider that does not support watches is passed over silently. Other failures are logged
    // and the next account is still tried.
    if (err && !Is(err, mailprovider::ErrNotSupported)) {
      Logf("pushdoorbell: register watch[%lld] failed (account keeps polling): %s", static_cast<long long>(a.ID),
           err.Message().c_str());
    }
  }
}

void Doorbell::route(net::ServerRequest& req, net::ResponseWriter& w) {
  if (req.path == "/gmail/push") return handleGmailPush(req, w);
  w.SetStatus(404);
  Ignore(w.Write("404 page not found\n"));
}

// Merges rings per account: busy marks a running sync, again a ring that came during it. Three
// rings during one pass lead to one more pass, not three. The task holds the shared bookkeeping
// and a copy of the hook, so it does not depend on the doorbell's lifetime.
void Doorbell::triggerInBackground(int64_t account_id) {
  std::shared_ptr<triggers> trig = trig_;
  {
    std::lock_guard lk(trig->mu);
    if (trig->busy.count(account_id)) {
      trig->again.insert(account_id);
      return;
    }
    trig->busy.insert(account_id);
  }
  auto trigger = cfg_.Sync.TriggerSync;
  services::GoDetached(services::AccountScope(account_id), "push doorbell sync", [trig, trigger, account_id](
                                                                                       const Context&) {
    for (;;) {
      if (Error err = trigger(account_id)) {
        Logf("pushdoorbell: TriggerSync[%lld] failed: %s", static_cast<long long>(account_id), err.Message().c_str());
      }
      // Checking again and clearing busy under one lock means a ring is either seen here or finds
      // busy cleared and starts a new task. The lock is released before the next pass.
      std::lock_guard lk(trig->mu);
      if (!trig->again.erase(account_id)) {
        trig->busy.erase(account_id);
        return;
      }
    }
  });
}

void Doorbell::handleGmailPush(net::ServerRequest& req, net::ResponseWriter& w) {
  if (req.method != "POST") {
    w.SetStatus(405);
    Ignore(w.Write("method not allowed"));
    return;
  }
  auto notice = decodeRelayGmailPush(req.body);
  if (!notice) {
    w.SetStatus(400);
    Ignore(w.Write("bad payload"));
    return;
  }
  // The answer does not wait for the sync: an account without a live
  // session would hold one of the tunnel's few request slots for a whole
  // pass.
  if (cfg_.DB && cfg_.Sync.TriggerSync) {
    // Only the address is used; the history id in the notice is not passed on. An address with no
    // account is still answered with 200.
    if (auto a = db::GetAccountByEmail(*cfg_.DB, notice->first)) triggerInBackground(a->ID);
  }
  w.SetStatus(200);
}

}  // namespace kestiva::pushdoorbell

namespace kestiva::pushdoorbell {

// May be called whenever a condition changes, since Start does nothing while running and Stop
// nothing while stopped. Unset callbacks differ: local_push_on counts as on, cross_device_enabled
// as off, and a missing hub_plan keeps the doorbell off. The account lookup comes last, so the
// database is read only when all else allows a run.
void Refresh(Doorbell& d, const RunConditions& c, const Context& ctx) {
  const bool run = !c.relay_disabled && (!c.local_push_on || c.local_push_on()) &&
                   !(c.cross_device_enabled && c.cross_device_enabled()) && c.hub_plan && c.hub_plan() == "local" &&
                   !d.localGmailAccounts().empty();
  if (!run) {
    Ignore(d.Stop());
    return;
  }
  if (Error err = d.Start(ctx)) Logf("pushdoorbell: start failed (accounts keep polling): %s", err.Message().c_str());
}

}  // namespace kestiva::pushdoorbell
