// A device's triage of a message, applied in the user's own mail service
// (core/services/cloudroute/apply.h). A message the hub's database lacks
// (older than the hub's window, say, while the device keeps more) is looked
// up at the provider by its Message-ID and stored first; one the provider
// does not hold either is acknowledged with a triage failure, which every
// device reads on its mail poll and shows. Other failures are the user's
// server events.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/net/transient.h"
#include "core/services/cloudroute/apply.h"
#include "core/services/ingest/batch/batch.h"
#include "core/services/operations/errors.h"
#include "core/services/sync/conn/deadline.h"
#include "core/services/sync/conn/pool.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

constexpr Duration kLookupCall = std::chrono::seconds(20);

// What became of a look-up: the Message-ID the stored row carries (the
// provider's spelling, angle brackets and all as the ingest keeps them),
// or none when the provider holds no such message.
using Lookup = std::optional<std::string>;

// The kind a triage failure names, as the devices' operations call it.
std::string FailureKind(const std::string& request_kind) {
  if (request_kind == "flag") return "set_flag";
  if (request_kind == "move_folder") return "move";
  return request_kind;
}

// Finds the message at the provider in the folders the hub syncs (the one
// the device named first) and stores it there. An error: the provider could
// not be asked now (no session, a failed call, ctx spent).
Result<Lookup> fetchByMessageID(const Context& ctx, userSync& us, const db::Account& account,
                                const wire::CloudTriageRequest& req) {
  if (!us.pool) return Fail(Error::New("triage lookup: no connection pool"));
  auto folders = db::ListFoldersByAccount(*us.db, account.ID);
  if (!folders) return Fail(Wrap("triage lookup: list folders", folders.error()));
  std::vector<std::string> names;
  auto add = [&](const std::string& name) {
    for (const auto& f : *folders) {
      if (f.RemoteName != name || f.IsExcluded) continue;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  };
  add(req.SourceRemote);
  for (const auto& f : *folders) add(f.RemoteName);
  if (names.empty()) return Lookup();

  auto lease = us.pool->LeaseBackground(ctx, account.ID);
  if (!lease) return Fail(Wrap("triage lookup: lease", lease.error()));
  std::shared_ptr<services::sync::Lease> held(std::move(*lease));
  services::sync::ProviderPtr provider = held->Provider;
  const std::string mid = req.RFCMessageID;
  auto loc = services::sync::runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
      ctx, provider, kLookupCall, "triage lookup " + Quote(mid),
      [provider, ctx, mid, names] { return provider->FindByRFCMessageID(ctx, mid, names); },
      services::sync::errIMAPOpStalled);
  if (!loc) {
    held->Done(false);
    return Fail(loc.error());
  }
  if (!*loc) {
    held->Done(true);
    return Lookup();
  }
  const std::string where = (*loc)->Folder, id = (*loc)->MessageID;
  auto msgs = services::sync::runIMAPWithDeadline<std::vector<mailprovider::ProviderMessage>>(
      ctx, provider, kLookupCall, "triage fetch " + Quote(mid),
      [provider, ctx, where, id]() -> Result<std::vector<mailprovider::ProviderMessage>> {
        Error err;
        auto got = provider->FetchByMessageIDs(ctx, where, {id}, &err);
        if (err) return Fail(err);
        return got;
      },
      services::sync::errIMAPOpStalled);
  held->Done(static_cast<bool>(msgs));
  if (!msgs) return Fail(msgs.error());
  // Gone between the search and the fetch.
  if (msgs->empty()) return Lookup();
  const db::Folder* folder = nullptr;
  for (const auto& f : *folders) {
    if (f.RemoteName == where) folder = &f;
  }
  if (folder == nullptr) return Lookup();
  auto rows = services::ingest::translateAndCategorize(*us.db, account, *msgs, false, *folder, us.db->clock().Now());
  if (rows.empty() || !rows[0].MessageID) return Lookup();
  // The user's own change waits on this write: it goes as one, not behind
  // the ingest's yielding to foreground writes.
  if (Error err = db::UpsertEmail(*us.db, rows[0])) return Fail(Wrap("triage lookup: store", err));
  Logf("cloudsync: triage of %s for %s: fetched from %s, which the hub did not hold", Quote(mid).c_str(),
       account.Email.c_str(), Quote(where).c_str());
  return Lookup(*rows[0].MessageID);
}

}  // namespace

Error ApplyTriage(Engine& e, const Context& ctx, const std::string& user_id, const std::string& address,
                  const wire::CloudTriageRequest& req) {
  auto us = e.getUserSync(user_id);
  if (!us) return us.error();
  auto a = db::GetAccountByEmail(*(*us)->db, address);
  if (!a) {
    return Wrap("triage: account " + Quote(address),
                Is(a.error(), db::kErrNoRows) ? api::ErrAccountNotFound : a.error());
  }
  if (Error refused = refuseUnserved(**us, *a)) return refused;
  const services::mailbox::SyncedChangeHook mailbox_record =
      (*us)->mailbox ? (*us)->mailbox->options().synced_change : services::mailbox::SyncedChangeHook();
  // The hub's mail service publishes read, flag and folder changes of its
  // own; a snooze the hub gives a message as it moves it with its
  // conversation goes out too.
  const std::weak_ptr<userSync> weak = *us;
  const services::mailbox::SyncedChangeHook own_record =
      [mailbox_record, weak](const db::EmailDB& email, const std::string& ns, const std::string& payload, bool deleted,
                             const std::string& at) -> std::string {
    if (ns == "email_snooze" && !deleted) {
      auto u = weak.lock();
      return u ? u->recordOwnSnooze(email, payload) : std::string();
    }
    return mailbox_record ? mailbox_record(email, ns, payload, deleted, at) : std::string();
  };
  Error err = services::cloudroute::ApplyCloudTriage(*(*us)->send, *(*us)->db, a->ID, req, own_record);
  if (Is(err, api::ErrTriageNotYetOnServer)) {
    auto found = ctx.Done() ? Result<Lookup>(Fail(ctx.Err())) : fetchByMessageID(ctx, **us, *a, req);
    if (!found) {
      // Asked again by the device's next try; a provider that did not
      // answer at all (not the request's spent budget), or asked for a
      // later try, is said as such, so that the device waits for it
      // instead of counting a try as for a message not yet here.
      Logf("cloudsync: triage of %s for %s: not held, and the provider could not be asked: %s",
           Quote(req.RFCMessageID).c_str(), address.c_str(), found.error().Message().c_str());
      const net::AttemptEnd end = net::attemptEndOf(found.error());
      if (!ctx.Done() && (end == net::AttemptEnd::kAway || end == net::AttemptEnd::kLater)) return found.error();
      return err;
    }
    if (!*found) {
      HubTriageFailure f;
      f.Account = address;
      f.MessageID = req.RFCMessageID;
      f.Kind = FailureKind(req.Kind);
      f.Detail = services::operations::errCloudTriageGone.Message();
      if (HubStore* store = (*us)->engine->store()) {
        if (Error rec = store->RecordTriageFailure(user_id, f)) {
          Logf("cloudsync: record triage failure notice: %s", rec.Message().c_str());
        }
      }
      nlohmann::json detail = {{"kind", req.Kind}, {"error", f.Detail}};
      (*us)->emit("triage_error", "warn", address, "triage " + req.Kind + " failed", &detail);
      // Acknowledged: retrying cannot help, and the triage failure tells
      // every device what became of the change.
      return {};
    }
    wire::CloudTriageRequest stored = req;
    stored.RFCMessageID = **found;
    err = services::cloudroute::ApplyCloudTriage(*(*us)->send, *(*us)->db, a->ID, stored, own_record);
  }
  // The phone's glance shows the device's change as soon as the hub's copy
  // has it, not at the pace of the hub's own passes.
  if (!err) e.kickLumbetSnapshotSoon(user_id);
  if (!err || Is(err, api::ErrTriageNotYetOnServer)) return err;
  nlohmann::json detail = {{"kind", req.Kind}, {"error", err.Message()}};
  (*us)->emit("triage_error", "error", address, "triage " + req.Kind + " failed", &detail);
  return err;
}

}  // namespace kestiva::server::cloudsync
