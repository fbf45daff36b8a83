// The service's plumbing (events, hooks, account scopes), provider leasing
// and the propagation routines that the operations drainer calls.
#include "core/services/mailbox/mailbox.h"

#include <cstdarg>
#include <cstdio>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/mailbox_writes.h"
#include "core/db/messages/message_state.h"
#include "core/db/sqlite/sqlite.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/detached/detached.h"
#include "core/services/mailbox/internal.h"
#include "core/services/operations/errors.h"

namespace kestiva::services::mailbox {

using namespace std::chrono_literals;

const Error errCloudSynced = Error::New("account is cloud-synced; this device runs no mail provider for it");
const Error& errTargetGone = operations::errTargetGone;

namespace {
constexpr Duration kPropagateWhole = 30s;
constexpr Duration kPropagateCall = 15s;
constexpr int kForeground = 0, kBackground = 1, kBackgroundTry = 2;
}  // namespace

void Warnf(const char* fmt, ...) {
  std::string line = "warn: ";
  va_list ap;
  va_start(ap, fmt);
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  line += buf;
  line += "\n";
  std::fputs(line.c_str(), stdout);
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
  auto j = ParseJSON(payload_json);
  if (j) opts_.events->Emit(name, *j);
}

void MailboxActions::emitRefresh() { emit("emails:new", R"({"refresh":true})"); }

void MailboxActions::wakeDrainer() {
  if (opts_.wake_drainer) opts_.wake_drainer();
}

void MailboxActions::recordSynced(const db::EmailDB& email, const std::string& kind, const std::string& payload,
                                  bool deleted) {
  // A message without a Message-ID has no logical key on other devices.
  if (!opts_.synced_change || !email.MessageID || email.MessageID->empty()) return;
  opts_.synced_change(email, kind, payload, deleted);
}

void MailboxActions::recordSyncedByID(const std::string& email_id, const std::string& kind, const std::string& payload,
                                      bool deleted) {
  if (!opts_.synced_change) return;
  auto e = db::GetEmail(DB(), email_id);
  if (e) recordSynced(*e, kind, payload, deleted);
}

void MailboxActions::runDetached(const std::string& scope, const std::string& name,
                                 std::function<void(const Context&)> fn) {
  if (opts_.detached) {
    opts_.detached->Run(scope, name, std::move(fn));
  } else {
    fn(Context::Background());
  }
}

AccountScope MailboxActions::resolveAccounts(GroupArg group) {
  if (!group || *group <= 0) return {};
  auto ids = db::ListActiveAccountIDsByGroup(DB(), *group);
  if (!ids || ids->empty()) return {-1};
  return *ids;
}

std::optional<int64_t> MailboxActions::groupOfAccount(int64_t account_id) {
  auto a = db::GetAccount(DB(), account_id);
  if (!a || a->GroupID == 0) return std::nullopt;
  return a->GroupID;
}

// ---- Provider leasing.

Result<ProviderHandle> MailboxActions::acquire(const Context& ctx, int64_t account_id, int mode) {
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
    Ignore(p->Close());
    return Fail(Around("provider connect: ", err));
  }
  ProviderHandle h;
  h.provider = p;
  h.release = [p](bool) { Ignore(p->Close()); };
  return h;
}

Result<ProviderHandle> MailboxActions::acquireProvider(const Context& ctx, int64_t account_id) {
  Context c = ctx;
  CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(c, cancel) = WithTimeout(ctx, opts_.foreground_lease_wait);
  auto r = acquire(c, account_id, kForeground);
  if (cancel) cancel();
  return r;
}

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
  return sync::runIMAPWithDeadline(
      bg, provider, deadline, "propagate " + op, [call = std::move(call), bg] { return call(bg); },
      sync::errIMAPOpStalled);
}

// ---- Propagation.

Result<uint64_t> MailboxActions::propagateFlagToServer(const std::string& email_id, const std::string& kind,
                                                       bool value) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) {
    if (Is(e.error(), db::kErrNoRows)) return Fail(errTargetGone);
    Warnf("propagate %s for %s: %s", C(kind), C(email_id), C(e.error()));
    return Fail(e.error());
  }
  auto folder = db::GetFolderByID(DB(), e->FolderID);
  if (!folder) {
    if (Is(folder.error(), db::kErrNoRows)) return Fail(errTargetGone);
    Warnf("propagate %s: get folder: %s", C(kind), C(folder.error()));
    return Fail(folder.error());
  }
  if (e->ProviderMessageID.empty() || e->UID < 0) return Fail(errTargetGone);
  if (kind != "read" && kind != "flagged") return Fail(Errorf("unknown flag kind %s", Quote(kind).c_str()));

  auto [ctx, cancel] = WithTimeout(Context::Background(), kPropagateWhole);
  auto h = acquireProviderBackground(ctx, e->AccountID);
  if (!h) {
    cancel();
    if (Is(h.error(), errCloudSynced)) {
      Debugf("propagate %s: account %lld: %s — dropping op (no device provider, no cloud route)", C(kind),
             (long long)e->AccountID, C(h.error()));
      return Fail(errTargetGone);
    }
    Warnf("propagate %s: acquire provider: %s", C(kind), C(h.error()));
    return Fail(h.error());
  }
  auto mod_seq = std::make_shared<uint64_t>(0);
  sync::ProviderPtr p = h->provider;
  std::string remote = folder->RemoteName, pid = e->ProviderMessageID;
  // A change made before a move that has not reached the server yet: the
  // row already shows the target folder, but the server copy (and the
  // provider id the row still holds) is in the move's source.
  if (auto source = db::OpenMoveSourceRemote(DB(), email_id); source && !source->empty()) remote = *source;
  bool flagged = kind == "flagged";
  Error err = propagateWithDeadline(
      p, kPropagateCall, flagged ? "mark_flagged" : "mark_read",
      [p, remote, pid, value, flagged, mod_seq](const Context& c) -> Error {
        if (auto* ms = dynamic_cast<mailprovider::modSeqMarker*>(p.get())) {
          auto r = flagged ? ms->MarkFlaggedModSeq(c, remote, pid, value) : ms->MarkReadModSeq(c, remote, pid, value);
          if (!r) return r.error();
          *mod_seq = *r;
          return Error();
        }
        return flagged ? p->MarkFlagged(c, remote, pid, value) : p->MarkRead(c, remote, pid, value);
      });
  cancel();
  if (err) {
    Warnf("propagate %s for %s: %s", C(kind), C(email_id), C(err));
    h->release(false);
    return Fail(err);
  }
  h->release(true);
  return *mod_seq;
}

Error MailboxActions::propagateMoveToServer(const std::string& email_id, int64_t account_id,
                                            const std::string& source_remote, const std::string& provider_msg_id,
                                            const db::Folder& target) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPropagateWhole);
  auto h = acquireProviderBackground(ctx, account_id);
  cancel();
  if (!h) {
    if (Is(h.error(), errCloudSynced)) {
      Debugf("propagate move: account %lld: %s — dropping op (no device provider, no cloud route)",
             (long long)account_id, C(h.error()));
      return errTargetGone;
    }
    Warnf("propagate move %s: acquire provider: %s", C(email_id), C(h.error()));
    return h.error();
  }
  sync::ProviderPtr p = h->provider;
  auto new_id = std::make_shared<std::string>();
  std::string to = target.RemoteName;
  Error err = propagateWithDeadline(p, kPropagateCall, "move",
                                    [p, source_remote, provider_msg_id, to, new_id](const Context& c) -> Error {
                                      auto r = p->MoveMessage(c, source_remote, provider_msg_id, to);
                                      if (!r) return r.error();
                                      *new_id = *r;
                                      return Error();
                                    });
  if (err) {
    Warnf("propagate move %s: %s", C(email_id), C(err));
    h->release(false);
    return err;
  }
  if (!new_id->empty()) {
    int64_t uid = 0;
    if (auto colon = new_id->find(':'); colon != std::string::npos) {
      try {
        size_t used = 0;
        std::string tail = new_id->substr(colon + 1);
        int64_t v = std::stoll(tail, &used);
        if (used == tail.size()) uid = v;
      } catch (...) {
        uid = 0;
      }
    }
    Error up = db::UpdateEmailLocation(DB(), email_id, target.ID, *new_id, uid);
    if (up) {
      auto other = db::FindEmailIDByLocation(DB(), account_id, target.ID, uid);
      if (other && !other->empty() && *other != email_id) {
        if (Error del = db::DeleteEmail(DB(), *other)) {
          Warnf("propagate move %s: drop duplicate %s: %s", C(email_id), C(*other), C(del));
        } else if (Error again = db::UpdateEmailLocation(DB(), email_id, target.ID, *new_id, uid)) {
          Warnf("propagate move %s: update location after dedup: %s", C(email_id), C(again));
        }
      } else {
        Warnf("propagate move %s: update location: %s", C(email_id), C(up));
      }
    }
  }
  h->release(true);
  return Error();
}

Error MailboxActions::propagateDeleteToServer(const std::string& email_id, int64_t account_id,
                                              const std::string& source_remote, const std::string& provider_msg_id) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kPropagateWhole);
  auto h = acquireProviderBackground(ctx, account_id);
  cancel();
  if (!h) {
    if (Is(h.error(), errCloudSynced)) {
      Debugf("propagate delete: account %lld: %s — dropping op (no device provider, no cloud route)",
             (long long)account_id, C(h.error()));
      return errTargetGone;
    }
    Warnf("propagate delete %s: acquire provider: %s", C(email_id), C(h.error()));
    return h.error();
  }
  sync::ProviderPtr p = h->provider;
  Error err = propagateWithDeadline(p, kPropagateCall, "delete", [p, source_remote, provider_msg_id](const Context& c) {
    return p->DeleteMessage(c, source_remote, provider_msg_id);
  });
  if (err) {
    Warnf("propagate delete %s: %s", C(email_id), C(err));
    h->release(false);
    return err;
  }
  h->release(true);
  return Error();
}

}  // namespace kestiva::services::mailbox
