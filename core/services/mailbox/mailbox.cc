// The service's plumbing (events, hooks, account scopes) and provider
// leasing. What the operations queue carries to the server is done by its
// executors (core/services/operations), not here.
#include "core/services/mailbox/mailbox.h"

#include <cstdarg>
#include <cstdio>
#include <set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/mailbox_writes.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/removed_accounts.h"
#include "core/db/sqlite/sqlite.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/detached/detached.h"
#include "core/services/mailbox/internal.h"

namespace kestiva::services::mailbox {

// Supplies what the actions share: refusals for accounts whose mail cannot be changed here,
// wrappers that do nothing when their hook is unset, the translation of a group into accounts, and
// connections to mail providers. An action typically asks for a refusal, resolves its accounts,
// writes the store, and then reports through emitRefresh, recordSynced and wakeDrainer. Provider
// requests meet in acquire, which applies the cloud-mode gate and then leases from the pool or,
// without one, builds and connects a provider. Whoever gets a handle must call its release when
// done.
const Error errCloudSynced = Error::New("account is cloud-synced; this device runs no mail provider for it");
const Error errRemovedElsewhere =
    Error::New("account removed from the sync server on another device; this computer has no sign-in for it");

Error RefuseIfRemovedElsewhere(db::Database& db, int64_t account_id) {
  auto a = db::GetAccount(db, account_id);
  if (!a || !db::RemovedElsewhere(*a)) return Error();
  return Around(a->Email + ": ", errRemovedElsewhere);
}

Error RefuseIfRemovedElsewhere(db::Database& db, const std::vector<std::string>& email_ids) {
  // Each account is looked up once: fifty messages of two accounts cost two account checks.
  // Messages that cannot be read are passed over.
  std::set<int64_t> checked;
  for (const auto& id : email_ids) {
    auto e = db::GetEmail(db, id);
    if (!e || !checked.insert(e->AccountID).second) continue;
    if (Error err = RefuseIfRemovedElsewhere(db, e->AccountID)) return err;
  }
  return Error();
}

bool AwaitsServerMatch(db::Database& db, const std::string& email_id) {
  auto unmatched = db::UnmatchedAccountOfEmails(db, {email_id});
  // A failed lookup counts as not waiting.
  return unmatched && !unmatched->empty();
}

Error RefuseIfRemovedElsewhereInThread(db::Database& db, const std::string& thread_id, GroupArg group) {
  auto address = db::RemovedElsewhereAccountInThread(db, thread_id, group);
  // A failed read refuses the action here, unlike in the checks by account or message, which let
  // an unreadable row pass.
  if (!address) return Around("read the conversation's accounts: ", address.error());
  if (!address->empty()) return Around(*address + ": ", errRemovedElsewhere);
  return Error();
}

namespace {
// The mode picks the pool call and the prefix of its error; without a pool it has no effect.
constexpr int kForeground = 0, kBackground = 1, kBackgroundTry = 2;
}  // namespace

void Warnf(const char* fmt, ...) {
  std::string line = "warn: ";
  va_list ap;
  va_start(ap, fmt);
  // A longer message is cut to 2047 characters; vsnprintf never writes past the buffer and always
  // ends the text.
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  line += buf;
  line += "\n";
  std::fputs(line.c_str(), stdout);
  // Flushed per line, so a warning is not held back in the buffer when output goes to a pipe or
  // file.
  std::fflush(stdout);
}

bool IsOneOf(const std::string& v, std::initializer_list<const char*> set) {
  for (const char* s : set)
    if (v == s) return true;
  return false;
}

MailboxActions::MailboxActions(Options opts) : opts_(std::move(opts)) {}

TimePoint MailboxActions::now() const { return opts_.clock ? opts_.clock->Now() : opts_.db->clock().Now(); }

void MailboxActions::emit(const std::string& name, const std::string& payload_json) {
  if (!opts_.events) return;
  // A payload that is not valid JSON drops the event without an error.
  auto j = ParseJSON(payload_json);
  if (j) opts_.events->Emit(name, *j);
}

void MailboxActions::emitRefresh() { emit("emails:new", R"({"refresh":true})"); }

void MailboxActions::wakeDrainer() {
  if (opts_.wake_drainer) opts_.wake_drainer();
}

std::string MailboxActions::recordSynced(const db::EmailDB& email, const std::string& kind, const std::string& payload,
                                         bool deleted, ActionClock* action) {
  // A message without a Message-ID has no logical key on other devices.
  if (!opts_.synced_change || !email.MessageID || email.MessageID->empty()) return "";
  // The action's clock is empty for its first record, which asks the hook for a fresh one; later
  // records pass the clock already kept. When the hook answers "", nothing is kept and the next
  // record can still set it.
  std::string clock = opts_.synced_change(email, kind, payload, deleted, action ? action->clock : "");
  if (action) action->Took(clock);
  return clock;
}

void MailboxActions::recordSyncedByID(const std::string& email_id, const std::string& kind, const std::string& payload,
                                      bool deleted, ActionClock* action) {
  // Checked here too, to spare reading the row when there is no hook.
  if (!opts_.synced_change) return;
  auto e = db::GetEmail(DB(), email_id);
  if (e) recordSynced(*e, kind, payload, deleted, action);
}

void MailboxActions::runDetached(const std::string& scope, const std::string& name,
                                 std::function<void(const Context&)> fn) {
  if (opts_.detached) {
    opts_.detached->Run(scope, name, std::move(fn));
  } else {
    // Without a registry the work is finished before this returns, so the caller waits for it.
    fn(Context::Background());
  }
}

// Null, 0 or a negative group gives {}, meaning every account; a group whose active accounts are 7
// and 9 gives {7, 9}. A group with none, or one whose accounts cannot be read, gives {-1}: an
// empty list there would widen the action to all accounts.
AccountScope MailboxActions::resolveAccounts(GroupArg group) {
  if (!group || *group <= 0) return {};
  auto ids = db::ListActiveAccountIDsByGroup(DB(), *group);
  if (!ids || ids->empty()) return {-1};
  return *ids;
}

std::optional<int64_t> MailboxActions::groupOfAccount(int64_t account_id) {
  auto a = db::GetAccount(DB(), account_id);
  // Group 0 is no group and becomes nullopt, the form in which GroupArg says so.
  if (!a || a->GroupID == 0) return std::nullopt;
  return a->GroupID;
}

Error MailboxActions::refuseForMessage(const std::string& email_id) {
  return RefuseIfRemovedElsewhere(DB(), std::vector<std::string>{email_id});
}

Error MailboxActions::refuseForConversation(const db::EmailDB& email) {
  if (Error err = refuseForMessage(email.ID)) return err;
  std::string thread(TrimSpace(email.ThreadID.value_or("")));
  GroupArg group = groupOfAccount(email.AccountID);
  // Without a group the check of the conversation would cover every account, so the message's own
  // check has to be enough.
  if (thread.empty() || !group) return Error();
  return RefuseIfRemovedElsewhereInThread(DB(), thread, group);
}

// ---- Provider leasing.

Result<ProviderHandle> MailboxActions::acquire(const Context& ctx, int64_t account_id, int mode) {
  // The gate comes before both ways of getting a provider. An account that cannot be read is not
  // refused here; the lease or the factory deals with it.
  if (!opts_.server_primary) {
    auto a = db::GetAccount(DB(), account_id);
    if (a && a->CloudMode) return Fail(Around(a->Email + ": ", errCloudSynced));
  }
  if (opts_.pool) {
    Result<sync::LeasePtr> lease = mode == kForeground   ? opts_.pool->Lease(ctx, account_id)
                                   : mode == kBackground ? opts_.pool->LeaseBackground(ctx, account_id)
                                                         : opts_.pool->TryLeaseBackground(ctx, account_id);
    if (!lease) {
      const char* prefix = mode == kForeground   ? "lease imap conn: "
                           : mode == kBackground ? "lease imap conn (bg): "
                                                 : "try-lease imap conn (bg): ";
      return Fail(Around(prefix, lease.error()));
    }
    // Shared, because std::function needs a callable that can be copied. The release closure
    // thereby keeps the lease alive as long as the handle or a copy of it exists.
    std::shared_ptr<sync::Lease> held(std::move(*lease));
    ProviderHandle h;
    h.provider = held->Provider;
    h.release = [held](bool healthy) { held->Done(healthy); };
    return h;
  }
  if (!opts_.provider_factory) return Fail(Error::New("build mail provider: no provider factory"));
  auto built = opts_.provider_factory(account_id);
  if (!built) return Fail(Around("build mail provider: ", built.error()));
  sync::ProviderPtr p(std::move(*built));
  if (Error err = p->Connect(ctx)) {
    // Closed here because no handle will exist to do it. The error of Close is dropped in favour
    // of the connect error, which tells the caller more.
    Ignore(p->Close());
    return Fail(Around("provider connect: ", err));
  }
  ProviderHandle h;
  h.provider = p;
  // There is no pool to go back to, so the provider is closed whether it was healthy or not.
  h.release = [p](bool) { Ignore(p->Close()); };
  return h;
}

Result<ProviderHandle> MailboxActions::acquireProvider(const Context& ctx, int64_t account_id) {
  Context c = ctx;
  CancelFunc cancel;
  // Only a context without a deadline gets the foreground wait, 60 seconds by default; a caller's
  // own deadline stands, even a longer one.
  if (!ctx.Deadline()) std::tie(c, cancel) = WithTimeout(ctx, opts_.foreground_lease_wait);
  auto r = acquire(c, account_id, kForeground);
  // The timed context covers just the acquiring and is cancelled after success and failure alike.
  if (cancel) cancel();
  return r;
}

// Adds no deadline: how long this may wait is up to the caller's context.
Result<ProviderHandle> MailboxActions::acquireProviderBackground(const Context& ctx, int64_t account_id) {
  return acquire(ctx, account_id, kBackground);
}

Result<ProviderHandle> MailboxActions::acquireProviderBackgroundTry(const Context& ctx, int64_t account_id) {
  return acquire(ctx, account_id, opts_.pool ? kBackgroundTry : kBackground);
}

Result<std::unique_ptr<mailprovider::MailProvider>> MailboxActions::newSendProvider(int64_t account_id) {
  if (opts_.provider_factory) return opts_.provider_factory(account_id);
  return mailprovider::factory::NewForAccount(opts_.db, account_id);
}

Error propagateWithDeadline(sync::ProviderPtr provider, Duration deadline, const std::string& op,
                            std::function<Error(const Context&)> call) {
  Context bg = Context::Background();
  // The closure owns call and a copy of the context, so it relies on nothing in this frame. That
  // context has no deadline; the limit is applied from outside by runIMAPWithDeadline.
  return sync::runIMAPWithDeadline(
      bg, provider, deadline, "propagate " + op, [call = std::move(call), bg] { return call(bg); },
      sync::errIMAPOpStalled);
}

}  // namespace kestiva::services::mailbox
