// Microsoft Graph mail subscriptions. Each Outlook account the hub syncs
// through Graph holds one subscription on its mailbox's messages, notifying
// the hub's public "/graph/notify" endpoint (behind the relay). A
// notification is acted on only when it carries the subscription's client
// state, a secret the hub keeps only as a digest. Subscriptions expire
// within about three days: renewed from a task, stored per account in the
// user's mail database, and indexed by id in memory.
//
// Every ensure pass, renewal and delete of one account runs through the
// account's queue: two passes at once would each create a subscription,
// using up the mailbox's limit and doubling the notifications.
#include <future>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/keys/bytes.h"
#include "core/mailprovider/graph/provider.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

constexpr char kGraphSubScope[] = "hub.graph_subscription";
constexpr auto kSubLifetime = std::chrono::hours(70);
constexpr auto kSubReuseMargin = std::chrono::minutes(1);
constexpr auto kSubRenewWithin = std::chrono::hours(24);
constexpr auto kEnsureDeadline = std::chrono::seconds(90);
constexpr auto kDeleteDeadline = std::chrono::seconds(30);

std::string queueKey(const std::string& user_id, int64_t account_id) {
  return "graph|" + user_id + "|" + std::to_string(account_id);
}

std::string digest(std::string_view client_state) { return keys::Hex(keys::SHA256({client_state})); }

}  // namespace

std::string newClientState() { return RandomHex(24); }

// ---- Switch, records, index.

void Engine::EnableGraphPush(const std::string& base_in) {
  std::string base(TrimSpace(base_in));
  while (!base.empty() && base.back() == '/') base.pop_back();
  {
    std::lock_guard lk(graphMu_);
    graphBase_ = base;
  }
  if (!base.empty()) Logf("cloudsync: graph push enabled (notifications → %s%s)", base.c_str(), "/graph/notify");
}

std::string Engine::graphNotifyURL() {
  std::lock_guard lk(graphMu_);
  return graphBase_.empty() ? "" : graphBase_ + "/graph/notify";
}

bool userSync::graphCapable(int64_t account_id) {
  std::lock_guard lk(mu);
  auto it = creds.find(account_id);
  if (it == creds.end()) return false;
  const auto& r = it->second.rec;
  return r.AuthType == "oauth2" && r.Provider == "outlook" && r.Transport != "imap";
}

std::optional<graphSubRecord> userSync::loadGraphSub(int64_t account_id) {
  auto s = db::GetUserSetting(*db, kGraphSubScope, std::to_string(account_id));
  if (!s || !s->found || s->value.empty()) return std::nullopt;
  auto j = ParseJSON(s->value);
  if (!j || !j->is_object()) return std::nullopt;
  auto text = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  graphSubRecord r;
  r.ID = text("id");
  if (r.ID.empty()) return std::nullopt;
  r.ClientState = text("clientState");
  if (auto t = ParseRFC3339(text("expiresAt"))) r.ExpiresAt = *t;
  r.NotifyURL = text("notifyUrl");
  r.userID = userID;
  r.accountID = account_id;
  return r;
}

void userSync::saveGraphSub(int64_t account_id, const std::optional<graphSubRecord>& r) {
  std::string value;
  if (r) {
    nlohmann::ordered_json j;
    j["id"] = r->ID;
    j["clientState"] = r->ClientState;
    j["expiresAt"] = FormatRFC3339(r->ExpiresAt);
    j["notifyUrl"] = r->NotifyURL;
    value = DumpJSON(j);
  }
  if (Error err = db::SetUserSetting(*db, kGraphSubScope, std::to_string(account_id), value)) {
    Logf("cloudsync: persist graph subscription for account %lld: %s", ll(account_id), err.Message().c_str());
  }
}

void Engine::indexGraphSub(const graphSubRecord& r) {
  std::lock_guard lk(graphMu_);
  std::erase_if(graphSubs_, [&](const auto& kv) {
    return kv.second.userID == r.userID && kv.second.accountID == r.accountID && kv.first != r.ID;
  });
  graphSubs_[r.ID] = r;
}

void Engine::unindexGraphSub(const std::string& user_id, int64_t account_id) {
  std::lock_guard lk(graphMu_);
  std::erase_if(graphSubs_,
                [&](const auto& kv) { return kv.second.userID == user_id && kv.second.accountID == account_id; });
}

// ---- Ensure.

namespace {

Result<std::unique_ptr<mailprovider::MailProvider>> subscriberFor(userSync& us, int64_t account_id) {
  auto p = us.provide(account_id);
  if (!p) return Fail(p.error());
  if (!dynamic_cast<mailprovider::graph::Provider*>(p->get())) return Fail(mailprovider::ErrNotSupported);
  return std::move(*p);
}

}  // namespace

Error Engine::ensureGraphSubscription(const Context& ctx, const std::shared_ptr<userSync>& us, int64_t account_id,
                                      const std::string& address) {
  const std::string notify = graphNotifyURL();
  if (notify.empty() || !us || !us->graphCapable(account_id)) return {};
  auto prov = subscriberFor(*us, account_id);
  if (!prov) return prov.error();
  auto* sub = dynamic_cast<mailprovider::graph::Provider*>(prov->get());
  const TimePoint now = clock_->Now();
  auto rec = us->loadGraphSub(account_id);
  if (rec && rec->NotifyURL != notify) {
    // Made for an address this hub no longer has.
    Ignore(sub->DeleteSubscription(ctx, rec->ID));
    rec.reset();
  }
  if (rec && rec->ExpiresAt > now + kSubReuseMargin) {
    rec->email = address;
    indexGraphSub(*rec);
    if (rec->ExpiresAt - now > kSubRenewWithin) return {};
    auto renewed = sub->RenewSubscription(ctx, rec->ID, now + kSubLifetime);
    if (renewed) {
      rec->ExpiresAt = renewed->ExpiresAt;
      us->saveGraphSub(account_id, *rec);
      indexGraphSub(*rec);
      return {};
    }
    if (!mailprovider::graph::IsNotFound(renewed.error())) return Wrap("renew graph subscription", renewed.error());
  }
  const std::string state = newClientState();
  auto made = sub->CreateSubscription(ctx, notify, notify, state, now + kSubLifetime);
  if (!made) return Wrap("create graph subscription", made.error());
  graphSubRecord r;
  r.ID = made->ID;
  r.ClientState = digest(state);
  r.ExpiresAt = made->ExpiresAt;
  r.NotifyURL = notify;
  r.userID = us->userID;
  r.accountID = account_id;
  r.email = address;
  us->saveGraphSub(account_id, r);
  indexGraphSub(r);
  Logf("cloudsync: graph subscription for %s (expires %s)", address.c_str(), FormatRFC3339(r.ExpiresAt).c_str());
  return {};
}

Error Engine::ensureGraphSubscriptionQueued(const Context& ctx, const std::shared_ptr<userSync>& us,
                                            int64_t account_id, const std::string& address) {
  auto done = std::make_shared<std::promise<Error>>();
  auto fut = done->get_future();
  serially(queueKey(us->userID, account_id), [this, ctx, us, account_id, address, done] {
    auto [c, cancel] = WithTimeout(ctx, kEnsureDeadline);
    Error err = ensureGraphSubscription(c, us, account_id, address);
    cancel();
    done->set_value(err);
  });
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return Error::New("cloudsync: shutting down");
  }
}

void Engine::ensureGraphSubscriptionAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                                          const std::string& address) {
  if (graphNotifyURL().empty() || !us || !us->graphCapable(account_id)) return;
  serially(queueKey(us->userID, account_id), [this, us, account_id, address] {
    auto [c, cancel] = WithTimeout(root_, kEnsureDeadline);
    Error err = ensureGraphSubscription(c, us, account_id, address);
    cancel();
    if (!err) return;
    Logf("cloudsync: graph subscription %s: %s (polling continues)", address.c_str(), err.Message().c_str());
    nlohmann::json d = {{"error", err.Message()}};
    emit("graph_subscription_failed", "warn", us->userID, address,
         "outlook push subscription failed — mail still arrives by polling", &d);
  });
}

void Engine::deleteGraphSubscriptionAsync(const std::shared_ptr<userSync>& us, int64_t account_id,
                                          std::shared_ptr<mailprovider::MailProvider> provider) {
  if (!us) return;
  unindexGraphSub(us->userID, account_id);
  auto rec = us->loadGraphSub(account_id);
  if (!rec) return;
  us->saveGraphSub(account_id, std::nullopt);
  auto* sub = dynamic_cast<mailprovider::graph::Provider*>(provider.get());
  if (!sub) return;
  serially(queueKey(us->userID, account_id), [this, provider, sub, account_id, id = rec->ID] {
    auto [c, cancel] = WithTimeout(root_, kDeleteDeadline);
    Error err = sub->DeleteSubscription(c, id);
    cancel();
    if (err) Logf("cloudsync: delete graph subscription (account %lld): %s", ll(account_id), err.Message().c_str());
  });
}

// ---- Notifications.

bool Engine::OnGraphNotification(const std::string& subscription_id, const std::string& client_state,
                                 const std::string& change_type, const std::string& lifecycle_event) {
  (void)change_type;
  if (GraphCalendarNotification) {
    if (auto handled = GraphCalendarNotification(subscription_id, client_state, lifecycle_event)) return *handled;
  }
  graphSubRecord rec;
  {
    std::lock_guard lk(graphMu_);
    auto it = graphSubs_.find(subscription_id);
    if (it == graphSubs_.end() || client_state.empty()) return false;
    rec = it->second;
  }
  if (!keys::ConstantTimeEqual(digest(client_state), rec.ClientState)) return false;
  auto us = loadedUser(rec.userID);
  if (!us) return false;
  std::shared_ptr<services::sync::PersistentSession> session;
  {
    std::lock_guard lk(us->mu);
    auto it = us->sessions.find(rec.accountID);
    if (it != us->sessions.end()) session = it->second.session;
  }
  if (lifecycle_event == "subscriptionRemoved") {
    us->saveGraphSub(rec.accountID, std::nullopt);
    ensureGraphSubscriptionAsync(us, rec.accountID, rec.email);
    if (session) session->TriggerReconcile();
  } else if (lifecycle_event == "reauthorizationRequired") {
    ensureGraphSubscriptionAsync(us, rec.accountID, rec.email);
  } else if (session) {
    session->TriggerReconcile();
  }
  return true;
}

// ---- Renewal and status.

void Engine::renewAllGraphSubscriptions(const Context& ctx) {
  for (const auto& a : runningAccounts()) {
    if (ctx.Done()) return;
    if (!a.us->graphCapable(a.accountID)) continue;
    Error err = ensureGraphSubscriptionQueued(ctx, a.us, a.accountID, a.email);
    if (!err) continue;
    Logf("cloudsync: graph subscription renew %s: %s (polling continues)", a.email.c_str(), err.Message().c_str());
    auto rec = a.us->loadGraphSub(a.accountID);
    if (!rec || rec->ExpiresAt - clock_->Now() < std::chrono::hours(1)) {
      nlohmann::json d = {{"error", err.Message()}};
      emit("graph_subscription_failed", "warn", a.userID, a.email,
           "outlook push subscription could not be renewed — mail still arrives by polling", &d);
    }
  }
}

void Engine::RunGraphSubscriptionRenewal(const Context& ctx) {
  if (graphNotifyURL().empty()) return;
  if (!SleepFor(ctx, std::chrono::seconds(90))) return;
  do {
    renewAllGraphSubscriptions(ctx);
  } while (SleepFor(ctx, std::chrono::minutes(30)));
}

std::optional<PushStatus> Engine::graphPushStatus(userSync* us, int64_t account_id, TimePoint now) {
  if (graphNotifyURL().empty() || !us || !us->graphCapable(account_id)) return std::nullopt;
  PushStatus st{"graph_subscription", "pending", std::nullopt, std::nullopt};
  if (auto rec = us->loadGraphSub(account_id)) {
    st.ExpiresAt = rec->ExpiresAt;
    st.State = now > rec->ExpiresAt ? "lapsed" : "live";
  }
  return st;
}

}  // namespace kestiva::server::cloudsync

namespace kestiva::server::cloudsync {

void Engine::stopUserPush(const std::shared_ptr<userSync>& us, Duration limit) {
  auto accounts = db::ListAccounts(*us->db);
  if (!accounts) return;
  auto [ctx, cancel] = WithTimeout(root_, limit);
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::future<void>> waits;
  for (const auto& a : *accounts) {
    // Loads the credential from the store when the account is not running.
    auto p = us->provide(a.ID);
    if (!p) continue;
    std::shared_ptr<mailprovider::MailProvider> provider = std::move(*p);
    const bool gmail = pushEnabled() && us->pushCapable(a.ID);
    const bool graph = us->graphCapable(a.ID);
    std::optional<graphSubRecord> rec;
    if (graph) {
      unindexGraphSub(us->userID, a.ID);
      rec = us->loadGraphSub(a.ID);
      if (rec) us->saveGraphSub(a.ID, std::nullopt);
    }
    if (!gmail && !rec) continue;
    auto done = std::make_shared<std::promise<void>>();
    waits.push_back(done->get_future());
    // Behind what the account's queue already holds, so nothing registers
    // after this.
    const std::string key = gmail ? "gmail|" + ToLowerASCII(TrimSpace(a.Email)) : "graph|" + us->userID + "|" + std::to_string(a.ID);
    serially(key, [ctx, provider, gmail, rec, id = a.ID, address = a.Email, done] {
      if (gmail) {
        if (auto* w = dynamic_cast<mailprovider::watchCapable*>(provider.get())) {
          Error err = w->StopWatch(ctx);
          if (err && !Is(err, mailprovider::ErrNotSupported)) {
            Logf("cloudsync: gmail watch stop (%s): %s", address.c_str(), err.Message().c_str());
          }
        }
      }
      if (rec) {
        if (auto* g = dynamic_cast<mailprovider::graph::Provider*>(provider.get())) {
          if (Error err = g->DeleteSubscription(ctx, rec->ID)) {
            Logf("cloudsync: delete graph subscription (account %lld): %s", ll(id), err.Message().c_str());
          }
        }
      }
      done->set_value();
    });
  }
  for (auto& w : waits) {
    try {
      if (w.wait_until(until) != std::future_status::ready) break;
      w.get();
    } catch (const std::future_error&) {
    }
  }
  cancel();
}

}  // namespace kestiva::server::cloudsync
