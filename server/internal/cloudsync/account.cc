// Starting an account from its standin credential: the secret, the account
// and group rows, the session and its tasks, and the providers the core
// asks for, with their OAuth token source.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/operations/operations.h"
#include "core/mailprovider/gmailapi/limiter.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/graph/provider.h"
#include "core/mailprovider/imap/provider.h"
#include "core/oauth/oauth.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/errors.h"
#include "core/smtp/smtp_client.h"
#include "server/internal/api/mail_engine.h"
#include "server/internal/cloudsync/user_sync.h"
#include "server/internal/cloudsync/oauth_refresher.h"

namespace kestiva::server::cloudsync {

namespace {

// Copies by pointer and size, so a secret with a zero byte in it keeps its full length.
std::string secretText(const encryption::SecretString& s) { return std::string(s.data(), s.size()); }

}  // namespace

// Fills the SMTP server from the account row when the record names none. The record's own host
// wins, and host and port move together: a record with host "" and port 465 beside a row with
// "mail.example.org" and no port comes back with that host and port 0.
StandinCredential withAccountSMTP(const std::optional<db::Account>& row, StandinCredential rec) {
  if (!TrimSpace(rec.SMTPHost).empty() || !row || !row->SMTPHost) return rec;
  const std::string host(TrimSpace(*row->SMTPHost));
  if (host.empty()) return rec;
  rec.SMTPHost = host;
  rec.SMTPPort = row->SMTPPort.value_or(0);
  return rec;
}

// Picks the provider from the provider name, the auth type and the transport. The two API branches
// return first, and whatever they don't take falls through to IMAP: a "gmail" record with
// "app_password", or an "outlook" one with "oauth2" and transport "imap". The refresher may be
// null for the password types, which use the secret instead.
Result<std::unique_ptr<mailprovider::MailProvider>> buildProvider(const std::string& secret,
                                                                  std::shared_ptr<oauthRefresher> refresher,
                                                                  const StandinCredential& rec,
                                                                  const ProviderEndpoints& ep) {
  const std::string& addr = rec.AccountEmail;
  if (rec.Provider == "gmail" && rec.AuthType == "oauth2") {
    mailprovider::gmailapi::ProviderOptions o;
    if (!ep.gmail_api_root.empty()) o.api_root = ep.gmail_api_root;
    return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::gmailapi::Provider(
        addr, refresher, mailprovider::gmailapi::limiterFor(addr), std::move(o)));
  }
  if (rec.Provider == "outlook" && rec.AuthType == "oauth2" && rec.Transport != "imap") {
    mailprovider::graph::ProviderOptions o;
    if (!ep.graph_base_url.empty()) o.base_url = ep.graph_base_url;
    return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::graph::Provider(addr, refresher, o));
  }
  // Checked after the API branches because those need no IMAP server; a record that reaches this
  // point can't be dialled without a host and a positive port.
  if (TrimSpace(rec.IMAPHost).empty() || rec.IMAPPort <= 0) {
    return Fail(Errorf("account %s: missing IMAP host/port", addr.c_str()));
  }
  mailprovider::imap::Config cfg;
  cfg.email = addr;
  cfg.host = std::string(TrimSpace(rec.IMAPHost));
  cfg.port = static_cast<int>(rec.IMAPPort);
  cfg.imapOptions.ca_file = ep.imap_ca_file;
  // The record's SMTP host may still be empty and its port 0 here; the provider name and the IMAP
  // host go along so that a server can be worked out from them.
  auto [smtp_host, smtp_port] = smtp::ResolveServer(std::string(TrimSpace(rec.SMTPHost)),
                                                    static_cast<int>(rec.SMTPPort), rec.Provider, cfg.host);
  cfg.smtpHost = smtp_host;
  cfg.smtpPort = smtp_port;
  // The sign-in comes either from the shared refresher or from the fixed secret. Any other auth
  // type is an error rather than a provider without a sign-in.
  if (rec.AuthType == "oauth2") {
    cfg.authMode = mailprovider::imap::AuthMode::AuthModeOAuth;
    cfg.refresher = refresher;
  } else if (rec.AuthType == "password" || rec.AuthType == "app_password") {
    cfg.authMode = mailprovider::imap::AuthMode::AuthModePassword;
    cfg.password = secret;
  } else {
    return Fail(Errorf("account %s: unsupported auth type %s for cloud sync", addr.c_str(),
                       Quote(rec.AuthType).c_str()));
  }
  return std::unique_ptr<mailprovider::MailProvider>(new mailprovider::imap::Provider(std::move(cfg)));
}

// ---- Credentials.

namespace {

// One setting per account row: account 7 has "cloudsync.withdrawn.7".
std::string withdrawnKey(int64_t account_id) { return "cloudsync.withdrawn." + std::to_string(account_id); }

}  // namespace

// Withdrawn is stored as "1" and not withdrawn as the absence of the key, so clearing the mark
// deletes the setting.
Error markWithdrawn(db::Database& db, int64_t account_id, bool withdrawn) {
  return withdrawn ? db::SetAppSetting(db, withdrawnKey(account_id), "1", false)
                   : db::DeleteAppSetting(db, withdrawnKey(account_id));
}

// Both signs are needed: an inactive account without the mark was switched off for some other
// reason, and a mark left on an active account has no effect. A setting that can't be read counts
// as no mark.
bool withdrawnFromCloudSync(db::Database& db, const db::Account& account) {
  if (account.IsActive) return false;
  auto mark = db::GetAppSetting(db, withdrawnKey(account.ID));
  return mark && mark->value == "1";
}

// Returns an empty error when the account may go on. The withdrawn check comes first, so a
// credential still in the cache doesn't let a withdrawn account through. Both refusals carry
// ErrTriageNotServed as their cause, so callers can tell them from other failures.
Error refuseUnserved(userSync& us, const db::Account& account) {
  if (withdrawnFromCloudSync(*us.db, account)) {
    return Error::WithCause(account.Email + std::string(services::operations::kHubAccountRemoved),
                            api::ErrTriageNotServed);
  }
  {
    std::lock_guard lk(us.mu);
    // A cached credential settles it without a read of the store.
    if (us.creds.count(account.ID)) return {};
  }
  HubStore* store = us.engine->store();
  if (!store) return {};
  auto held = store->GetStandinCredential(us.userID, account.Email);
  // Refuses when the store answered and holds no record. A failed read is not taken as proof that
  // the sign-in is gone, so it falls through and the account goes on.
  if (held && !*held) {
    return Error::WithCause(std::string(services::operations::kHubHasNoSignIn) + account.Email +
                                ", so it cannot change its mail",
                            api::ErrTriageNotServed);
  }
  return {};
}

namespace {

// Goes from the account id to its row, from the row's address to the stored record, and from there
// to the opened secret, which it caches in creds for the next provide(). Each failing step returns
// before the cache is touched.
Result<credential> loadUserCredential(Engine& e, userSync& us, int64_t account_id) {
  auto row = db::GetAccount(*us.db, account_id);
  if (!row) return Fail(Errorf("no cloud credential registered for account %lld", ll(account_id)));
  // Withdrawn from cloud sync (Engine::StopAccount): the hub keeps its
  // mail and dials it no more, whatever sign-in the store still holds.
  if (withdrawnFromCloudSync(*us.db, *row)) {
    return Fail(Errorf("account %s was withdrawn from cloud sync", row->Email.c_str()));
  }
  auto rec = e.store()->GetStandinCredential(us.userID, row->Email);
  if (!rec) return Fail(rec.error());
  if (!*rec) return Fail(Errorf("no cloud credential registered for account %lld", ll(account_id)));
  // The place is built from the record's own address, as it is in StartAccount and
  // persistRotatedSecret; sealing and opening have to agree on it.
  auto secret = e.sealer()->Open(StandinPlace(us.userID, (*rec)->AccountEmail), (*rec)->Sealed);
  if (!secret) return Fail(Wrap("open sealed credential for " + row->Email, secret.error()));
  credential c{**rec, secretText(*secret)};
  // The lock is taken for the cache write alone, not across the store read and the opening, so
  // other users of the mutex don't wait for those. The caller must not hold it.
  std::lock_guard lk(us.mu);
  us.creds[account_id] = c;
  return c;
}

}  // namespace

// Builds a provider from the cached credential, or loads it on a miss. OAuth providers of one
// account share a single refresher, so they work from one token source instead of each rotating
// the token on its own.
Result<std::unique_ptr<mailprovider::MailProvider>> userSync::provide(int64_t account_id) {
  std::optional<credential> cred;
  {
    // The credential is copied out under the lock because StartAccount or a rotation may replace
    // the entry while the provider is being built.
    std::lock_guard lk(mu);
    auto it = creds.find(account_id);
    if (it != creds.end()) cred = it->second;
    // A rotated token the store has not taken yet is the one that works.
    auto r = rotations.find(account_id);
    if (cred && r != rotations.end()) cred->secret = r->second.latest;
  }
  if (!cred) {
    auto loaded = loadUserCredential(*engine, *this, account_id);
    if (!loaded) return Fail(loaded.error());
    cred = *loaded;
  }
  StandinCredential rec = cred->rec;
  // Applied to a local copy: the host from the row serves this provider and is not written back to
  // the cache or the store.
  if (TrimSpace(rec.SMTPHost).empty()) {
    auto row = db::GetAccount(*db, account_id);
    rec = withAccountSMTP(row ? std::optional<db::Account>(*row) : std::nullopt, rec);
  }
  std::shared_ptr<oauthRefresher> refresher;
  if (rec.AuthType == "oauth2") {
    std::lock_guard lk(mu);
    auto& slot = refreshers[account_id];
    // The secret seeds a new refresher and is not passed to one that exists. To make a new upload
    // count, StartAccount erases the slot, and the next call here creates it afresh.
    if (!slot) {
      // The user owns the refresher through this map, so a strong pointer in the callbacks would
      // form a cycle and keep both alive.
      std::weak_ptr<userSync> weak = weak_from_this();
      const std::string address = rec.AccountEmail;
      slot = std::make_shared<oauthRefresher>(cred->secret, rec.Provider);
      // A refresh under way when the user stops still ends (its answer may
      // carry the only working token), so the write-back must not need the
      // user to be loaded any more.
      slot->onRotate = [weak, eng = engine, gate = engine->rotationGate_, user = userID, account_id, address](
                           const std::string& old_token, const std::string& new_token) {
        // The lock on the user may yield null, which persistRotatedSecret accepts; the user id and
        // address are captured by value so the store can be written all the same.
        const bool written =
            gate->through([&] { eng->persistRotatedSecret(weak.lock(), user, account_id, address, old_token, new_token); });
        // False means the gate was already shut and the write was not tried.
        if (!written) {
          Logf("cloudsync: user=%s account=%s: a refresh token rotated after shutdown was not stored", user.c_str(),
               address.c_str());
        }
      };
      slot->mayRefresh = [gate = engine->rotationGate_] { return gate->mayRefresh(); };
      // A write that failed earlier is tried again before the token is used. With the user gone
      // there is no pending entry to look up, so nothing happens.
      slot->beforeUse = [weak, gate = engine->rotationGate_, account_id] {
        gate->through([&] {
          if (auto u = weak.lock()) u->retryPendingRotation(account_id);
        });
      };
    }
    refresher = slot;
  }
  return buildProvider(cred->secret, refresher, rec, engine->Endpoints);
}

// Runs fn if the gate is open and counts it as inside meanwhile. The mutex is released while fn
// runs, so several callers can be inside at once and a slow store write blocks none of them at the
// door. False means fn did not run.
bool Engine::rotationGate::through(const std::function<void()>& fn) {
  {
    std::lock_guard lk(mu);
    // The test and the count share one lock hold; otherwise shut() could see zero between them and
    // return while fn was about to start.
    if (!open) return false;
    ++inside;
  }
  fn();
  std::lock_guard lk(mu);
  if (--inside == 0) cv.notify_all();
  return true;
}

bool Engine::rotationGate::mayRefresh() {
  std::lock_guard lk(mu);
  return refreshing;
}

// Leaves the gate open: no new refresh should begin, but one already under way can still store its
// answer until shut().
void Engine::rotationGate::stopRefreshes() {
  std::lock_guard lk(mu);
  refreshing = false;
}

// Closes first and waits second, so newcomers are turned away and the count can only fall. Calling
// it from inside through() would wait for itself.
void Engine::rotationGate::shut() {
  std::unique_lock lk(mu);
  open = false;
  cv.wait(lk, [&] { return inside == 0; });
}

// Replaces the stored secret if it is still the one the rotation started from. Example: the store
// holds A and the write of A to B failed, leaving base A and latest B pending. When B rotates to
// C, the old token equals latest, so base becomes A again, the store matches, and C is written.
// Without the base, the stored A would look like a newer upload and C would be dropped. `us` may
// be null, and its mutex must not be held by the caller.
void Engine::persistRotatedSecret(const std::shared_ptr<userSync>& us, const std::string& user_id,
                                  int64_t account_id, const std::string& address, const std::string& old_secret,
                                  const std::string& new_secret) {
  if (!store_ || !sealer_) return;
  // A rotation while an earlier one is still unwritten starts from what
  // the store still holds.
  std::string base = old_secret;
  if (us) {
    std::lock_guard lk(us->mu);
    auto r = us->rotations.find(account_id);
    if (r != us->rotations.end() && r->second.latest == old_secret) base = r->second.base;
    // The old token no longer works: providers built from now on use the
    // new one, whatever happens to the write.
    auto c = us->creds.find(account_id);
    // The comparison protects a newer upload: a cached secret other than the old one stays.
    if (c != us->creds.end() && c->second.secret == old_secret) c->second.secret = new_secret;
  }
  // Whatever keeps the write from happening, the new token stays pending
  // and is written at the next use or at shutdown: the old one is revoked.
  auto fail = [&](const char* what, const Error& err) {
    Logf("cloudsync: %s rotated refresh token for %s: %s", what, address.c_str(), err.Message().c_str());
    // With no user loaded there is nowhere to keep the token pending, so the log line is all that
    // remains of the failure.
    if (!us) return;
    {
      std::lock_guard lk(us->mu);
      // Keeps the base found above, not the old token, so a chain of failed writes still points at
      // what the store holds.
      us->rotations[account_id] = pendingRotation{address, base, new_secret};
    }
    nlohmann::json d = {{"error", err.Message()}};
    us->emit("credential_persist_failed", "warn", address,
             "a renewed sign-in could not be saved; retrying so the account survives a restart", &d);
  };
  auto forget = [&] {
    if (!us) return;
    std::lock_guard lk(us->mu);
    us->rotations.erase(account_id);
  };
  auto rec = store_->GetStandinCredential(user_id, address);
  if (!rec) return fail("read the stored sign-in for the", rec.error());
  // The sign-in was removed: there is nothing left to renew.
  if (!*rec) return forget();
  const SealPlace place = StandinPlace(user_id, (*rec)->AccountEmail);
  auto stored = sealer_->Open(place, (*rec)->Sealed);
  if (!stored) return fail("open the stored sign-in for the", stored.error());
  const std::string stored_text = secretText(*stored);
  // Written already, or a newer upload replaced the secret and wins.
  if (stored_text == new_secret || stored_text != base) return forget();
  auto sealed = sealer_->Seal(place, new_secret);
  if (!sealed) return fail("seal", sealed.error());
  StandinCredential next = **rec;
  next.Sealed = *sealed;
  // The other fields of the record are written back as they were read; the sealed secret is the
  // one change.
  if (Error err = store_->PutStandinCredential(user_id, next)) return fail("persist", err);
  if (!us) return;
  std::lock_guard lk(us->mu);
  // Now that the store has the token, the pending entry goes, and the cached record is replaced so
  // its sealed form matches. A cached secret that is neither the old nor the new one came from an
  // upload made meanwhile and is left alone.
  us->rotations.erase(account_id);
  auto c = us->creds.find(account_id);
  if (c != us->creds.end() && (c->second.secret == old_secret || c->second.secret == new_secret)) {
    c->second = credential{next, new_secret};
  }
}

// Passes the pending token as both old and new. As old it matches the entry's latest, which brings
// back the entry's base; as new it is what gets written. If the store already has it, the entry is
// just dropped.
void userSync::retryPendingRotation(int64_t account_id) {
  std::optional<pendingRotation> p;
  {
    // Copied out and unlocked before the call below, which takes the same mutex.
    std::lock_guard lk(mu);
    auto it = rotations.find(account_id);
    if (it != rotations.end()) p = it->second;
  }
  if (!p) return;
  engine->persistRotatedSecret(shared_from_this(), userID, account_id, p->address, p->latest, p->latest);
}

// An empty result stands for every way of having no key: no store or vault, no user id, no
// escrowed key, or one that can't be opened. The last is logged, since there a key exists but is
// of no use.
std::vector<uint8_t> Engine::userDEK(const std::string& user_id) {
  if (!store_ || !sealer_ || user_id.empty()) return {};
  auto sealed = store_->UserKey(user_id);
  if (!sealed || !*sealed) return {};
  auto key = sealer_->Open(UserKeyPlace(user_id), **sealed);
  if (!key) {
    Logf("cloudsync: escrowed key for user=%s cannot be opened: %s", user_id.c_str(), key.error().Message().c_str());
    return {};
  }
  return std::vector<uint8_t>(key->begin(), key->end());
}

// ---- Account and group rows.

namespace {

Result<int64_t> ensureGroup(db::Database& d, const std::string& uuid, const std::string& name,
                            const std::string& address) {
  if (!uuid.empty()) {
    // A UUID without a name still names its own group: joining the first
    // group would hand the account another group's tabs, rules and AI.
    return db::UpsertAccountGroupByUUID(d, uuid, name.empty() ? address : name, std::nullopt, std::nullopt, 0);
  }
  auto groups = db::ListAccountGroups(d);
  if (!groups) return Fail(groups.error());
  // Without a UUID the account joins the first group listed; "Cloud" is created when there is none
  // at all.
  if (!groups->empty()) return groups->front().ID;
  auto g = db::CreateAccountGroup(d, db::NewAccountGroup{"Cloud", std::nullopt, std::nullopt, 0});
  if (!g) return Fail(g.error());
  return g->ID;
}

}  // namespace

// Finds the account row by address or creates it. An existing row is not overwritten from the
// record, except that an empty SMTP host is filled in.
Result<db::Account> userSync::ensureAccount(const StandinCredential& rec) {
  auto found = db::GetAccountByEmail(*db, rec.AccountEmail);
  if (found) {
    const std::string host(TrimSpace(rec.SMTPHost));
    if (!host.empty() && (!found->SMTPHost || TrimSpace(*found->SMTPHost).empty())) {
      // A host without a usable port gets 587, so a record with port 0 is stored as 587. A failure
      // here is logged and the row returned as found, since the account can start without it.
      auto changed = db::FillAccountSMTP(*db, found->ID, host, rec.SMTPPort > 0 ? rec.SMTPPort : 587);
      if (!changed) {
        Logf("cloudsync: fill smtp host for %s: %s", rec.AccountEmail.c_str(), changed.error().Message().c_str());
      } else if (*changed) {
        // Read again so the caller gets the row with the SMTP server in it.
        if (auto again = db::GetAccount(*db, found->ID)) return *again;
      }
    }
    return *found;
  }
  // Only a definite "no rows" leads on to creating; after any other read error the account may
  // well exist.
  if (!Is(found.error(), db::kErrNoRows)) return Fail(found.error());
  auto group = ensureGroup(*db, rec.GroupUUID, rec.GroupName, rec.AccountEmail);
  if (!group) return Fail(group.error());
  db::NewAccount na;
  na.GroupID = *group;
  na.Email = rec.AccountEmail;
  na.Provider = rec.Provider;
  na.IMAPHost = rec.IMAPHost;
  na.IMAPPort = rec.IMAPPort;
  const std::string host(TrimSpace(rec.SMTPHost));
  if (!host.empty()) {
    na.SMTPHost = host;
    na.SMTPPort = rec.SMTPPort > 0 ? rec.SMTPPort : 587;
  }
  na.AuthMethod = rec.AuthType;
  na.SetupCompleted = true;
  auto created = db::CreateAccount(*db, na);
  if (!created) {
    // If the row appeared between the lookup and the insert, the insert fails and the row that is
    // there now is returned.
    if (auto again = db::GetAccountByEmail(*db, rec.AccountEmail)) return *again;
    return Fail(created.error());
  }
  db::Account acc = *created;
  // A new account starts with a ceiling of 90 days. This is a separate update after the insert,
  // and its failure doesn't stop the start; the returned row is changed only when the update
  // succeeded, so it agrees with the database.
  auto set = db->Exec("UPDATE accounts SET backfill_ceiling_days = ? WHERE id = ?", {int64_t{90}, acc.ID});
  if (!set) {
    Logf("cloudsync: set default backfill ceiling (%dd) for account %lld: %s", 90, ll(acc.ID),
         set.error().Message().c_str());
  } else {
    acc.BackfillCeilingDays = 90;
  }
  return acc;
}

// ---- Start.

Error Engine::StartAccount(const Context& ctx, const std::string& user_id, const std::string& account) {
  (void)ctx;
  // The credential is read and opened before the user is loaded and any row is made, so an account
  // that isn't opted in or whose secret can't be opened leaves no row behind.
  if (!store_ || !sealer_) return Error::New("cloudsync: no store or vault");
  auto rec = store_->GetStandinCredential(user_id, account);
  if (!rec) return rec.error();
  if (!*rec) return Errorf("account %s is not opted into cloud sync", account.c_str());
  auto secret = sealer_->Open(StandinPlace(user_id, (*rec)->AccountEmail), (*rec)->Sealed);
  if (!secret) return Wrap("open sealed credential for " + account, secret.error());
  auto got = getUserSync(user_id);
  if (!got) return got.error();
  auto us = *got;
  auto row = us->ensureAccount(**rec);
  if (!row) return row.error();
  const int64_t id = row->ID;
  if (!row->IsActive) {
    // Withdrawn before (StopAccount): asked to start, it syncs again.
    const bool withdrawn = withdrawnFromCloudSync(*us->db, *row);
    // Whether it was withdrawn is read before this, because an active account no longer counts as
    // withdrawn. If clearing the mark then fails, the account is already active and the leftover
    // mark has no effect.
    if (Error err = db::SetAccountActive(*us->db, id, true)) return Wrap("switch the hub's copy on", err);
    if (Error err = markWithdrawn(*us->db, id, false)) return Wrap("switch the hub's copy on", err);
    if (withdrawn) Logf("cloudsync: user=%s account=%s: switched on again", user_id.c_str(), account.c_str());
  }

  // Runs after the row is active and before any session is looked up or started below.
  if (replay_) replay_->ReplayAtStart(*us, row->Email);
  // A fresh sign-in from the user's device: what waited for one goes now,
  // and what failed for want of one comes back.
  if (us->drainer) {
    if (int n = us->drainer->RequeueAfterSignIn(id); n > 0) {
      Logf("cloudsync: re-armed %d triage op(s) that failed for want of a sign-in for %s", n, account.c_str());
    }
  }

  std::shared_ptr<services::sync::PersistentSession> existing;
  Context existing_ctx;
  std::optional<firstPassState> fp;
  accountSession fresh;
  {
    std::lock_guard lk(us->mu);
    // Checked under the same lock that adds the session, so none is added once stopped is set.
    if (us->stopped) return Errorf("cloudsync: user %s is stopping", user_id.c_str());
    std::string opened = secretText(*secret);
    auto cached = us->creds.find(id);
    auto pending = us->rotations.find(id);
    // Example: the store holds A while base A, latest B is pending. Opening gives A, which equals
    // the base, so B goes into the cache and the refresher is kept. Had the store held a newly
    // uploaded C, neither the base nor the cache would match, and the refresher and the pending
    // rotation would both be dropped.
    if (pending != us->rotations.end() && pending->second.base == opened) {
      // The store still holds the token before a rotation that has not
      // been written yet: the rotated one is the live one.
      opened = pending->second.latest;
    } else if (cached == us->creds.end() || cached->second.secret != opened) {
      // A fresh upload replaces the token source and any rotation still
      // waiting to be written.
      us->refreshers.erase(id);
      us->rotations.erase(id);
    }
    us->creds[id] = credential{**rec, opened};
    // An account has one session at a time. A second start finds the existing one and takes its
    // context and first-pass state along, for use after the lock is released.
    auto it = us->sessions.find(id);
    if (it != us->sessions.end()) {
      existing = it->second.session;
      existing_ctx = it->second.ctx;
      auto f = us->firstPass.find(id);
      if (f != us->firstPass.end()) fp = f->second;
    } else {
      auto [sctx, cancel] = WithCancel(us->life);
      fresh.session = std::make_shared<services::sync::PersistentSession>(*us->svc, id);
      fresh.cancel = cancel;
      fresh.ctx = sctx;
      fresh.email = row->Email;
      fresh.startedAt = clock_->Now();
      // Registered before the lock is released, so a start arriving at the same moment finds this
      // session instead of making another.
      us->sessions[id] = fresh;
    }
  }
  if (fresh.session) indexAddSession(row->Email, fresh.session);
  if (existing) {
    if (EngineCalendar* cal = calendar()) cal->KickSync(us, id, true);  // the credential may be new
    // A session in any state but "auth_error" carries on by itself. Only one parked for want of a
    // sign-in is woken, and its watch and subscription are set up again.
    if (existing->Snapshot().ConnState != "auth_error") return {};
    Logf("cloudsync: user=%s account=%s: fresh credential — waking the parked session", user_id.c_str(),
         account.c_str());
    existing->Reauthorized();
    registerWatchAsync(us, id, row->Email);
    ensureGraphSubscriptionAsync(us, id, row->Email);
    if (fp && fp->phase != "complete") {
      Logf("cloudsync: user=%s account=%s: fresh credential and the first pass is not done — restarting its retries",
           user_id.c_str(), account.c_str());
      // Uses the context of the existing session, so the retries end with it.
      us->startFirstPassRetries(existing_ctx, id);
    }
    return {};
  }
  // The tasks capture the shared pointer to the user, which keeps it alive while they run.
  us->spawn([us, id, fresh] { us->runAccount(fresh.ctx, id, fresh.session); });
  us->spawn([us, id, fresh] { us->runSelfIdentityLoop(fresh.ctx, id); });
  if (EngineCalendar* cal = calendar()) us->spawn([us, id, fresh, cal] { cal->RunLoop(us, fresh.ctx, id); });
  registerWatchAsync(us, id, row->Email);
  ensureGraphSubscriptionAsync(us, id, row->Email);
  if (OnUserPasses) OnUserPasses(us, PassEvent::kAccountStarted);
  return {};
}

// Compares the session as well as the id: if it was replaced meanwhile, the newer one keeps its
// own start time.
void userSync::markSessionStarted(int64_t account_id, const std::shared_ptr<services::sync::PersistentSession>& s) {
  std::lock_guard lk(mu);
  auto it = sessions.find(account_id);
  if (it != sessions.end() && it->second.session == s) it->second.startedAt = engine->clock().Now();
}

// Makes the first attempt at the initial pass and reports whether the session should run. An
// unfinished pass doesn't hold the session back: its retries are started on the side and the
// result is still true. False means the context ended.
bool userSync::firstPassThenSession(const Context& ctx, int64_t account_id,
                                    const std::shared_ptr<services::sync::PersistentSession>& s) {
  auto [finished, retry] = firstPassFirstAttempt(ctx, account_id);
  if (ctx.Done()) return false;
  // StartAccount set the start time when it made the session; moving it here keeps the length of
  // the first attempt out of the session's age.
  markSessionStarted(account_id, s);
  if (!finished && retry) startFirstPassRetries(ctx, account_id);
  return true;
}

// The body of an account's main task. The first attempt comes before everything else, and if the
// context ended during it, neither the background jobs nor the session start.
void userSync::runAccount(const Context& ctx, int64_t account_id,
                          std::shared_ptr<services::sync::PersistentSession> s) {
  if (!firstPassThenSession(ctx, account_id, s)) return;
  spawn([this, account_id] { healImbox(account_id); });
  spawn([this, ctx, account_id] { backfill(ctx, account_id); });
  spawn([this, ctx, account_id] { archiveBackfill(ctx, account_id); });
  spawn([this, ctx, account_id] { sentAllowListBackfill(ctx, account_id); });
  spawn([this, ctx, account_id] { warmBodies(ctx, account_id); });
  // Comes last because the jobs above are spawned and run beside the session, while this call runs
  // on the account's own task.
  s->Run(ctx);
}

}  // namespace kestiva::server::cloudsync
