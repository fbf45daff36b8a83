// The desktop's route through the hub for accounts whose mail the hub
// syncs (cloud mode): the operations queue hands it the mailbox changes and
// sends of those accounts, and it carries them to the hub's mail routes.
//
// Mailbox changes become triage requests keyed by the message's RFC
// Message-ID, each with the clock of the change's cross-device record,
// posted alone ("/mail/triage") or up to 100 of one account at a time
// ("/mail/triage/batch"). A hub without the batch route (404 or
// 405) gets single posts from then on, for the life of the process. The
// hub's answer decides the operation's fate through the drainer's rules:
// 409 (the hub has not synced the message yet) and other failures are
// retried, 422 (the hub refused the change) fails it at once, 410 (the hub
// no longer serves the account) keeps it waiting here
// (operations::errWaitingForSignIn). A hub that
// does not answer at all (nothing listens, a relay without the hub behind
// it, a call that runs out of time) refuses nothing: the change waits for
// it however long it is away (operations::HubAway).
//
// Sends go as fields ("/mail/send", the hub builds the message against its
// own copy of the source) when the queue holds a structured descriptor,
// else as the raw bytes ("/mail/send-raw"). Attachments that are files on
// this device are sealed with the group data key and uploaded first
// ("/lumbet/upload").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/database.h"
#include "core/net/round_tripper.h"
#include "core/services/hubclient/cloud_host.h"
#include "core/services/operations/service.h"
#include "core/wire/cloudmail.h"

namespace kestiva::services::cloudroute {

// The most changes of one account the device puts into one batch post.
inline constexpr size_t kTriageBatchMax = 100;
// Every triage post and send is bounded by this; uploads by kUploadLimit.
inline constexpr Duration kHubCallLimit = std::chrono::seconds(30);
inline constexpr Duration kUploadLimit = std::chrono::seconds(120);
// The hub refuses a decrypted upload above this; a larger file is refused
// here before it is read.
inline constexpr int64_t kUploadMaxBytes = int64_t{25} << 20;

// The triage request of a queued mailbox change; nullopt when the
// operation cannot be routed (another kind, an undecodable payload, a
// Message-ID that is blank once trimmed). The Message-ID is sent as stored.
std::optional<wire::CloudTriageRequest> cloudTriageFromOp(const db::Operation& op);

class HubRoute final : public operations::CloudRoute {
 public:
  // Uploads go through `transport` with their own limit of kUploadLimit;
  // null: through the host's own transport (the router, which seals traffic
  // to a remote hub).
  HubRoute(std::shared_ptr<db::Database> db, std::shared_ptr<hubclient::CloudHost> host,
           std::shared_ptr<net::RoundTripper> transport = nullptr);

  // ---- Hooks, set before the drainer starts; each may stay unset.
  // Opens the window in which the hub's change signals are taken for the
  // echo of this device's own change.
  std::function<void()> NoteSelfTriage;
  // The account's sign-in fetched from the hub when this device lacks it.
  std::function<bool(int64_t account_id)> FetchCredential;

  // ---- operations::CloudRoute.
  std::pair<bool, Error> routeCloudTriage(const db::Operation& op) override;
  bool cloudTriageBatchable(const db::Operation& op) override;
  std::vector<Error> runCloudTriageBatch(const Context& ctx, const std::vector<db::Operation>& ops) override;
  Error SendRawViaServer(int64_t account_id, const std::vector<std::string>& recipients, const std::string& raw,
                         const std::string& message_id, const std::string& sent_folder,
                         const std::optional<db::SendRSVPRef>& reply) override;
  Error SendStructuredViaServer(const Context& ctx, int64_t account_id, const std::string& message_id,
                                const db::StructuredSend& structured) override;
  bool FetchCloudCredentialIfMissing(int64_t account_id) override;

  // ---- The hub calls.
  // No error when the hub answered 2xx.
  Error PostCloudTriage(const Context& ctx, const std::string& address, wire::CloudTriageRequest req);
  // One error per request, in order; none where the hub applied it.
  std::vector<Error> postCloudTriageBatch(const Context& ctx, const std::string& address,
                                          const std::vector<wire::CloudTriageRequest>& reqs);
  // The structured send's status at the hub ("queued" or "duplicate").
  Result<std::string> sendStructured(const Context& ctx, const std::string& message_id,
                                     const db::StructuredSend& structured);
  // The hub's id of the sealed upload of one local file.
  Result<std::string> uploadAttachment(const Context& ctx, const std::string& path, const std::string& filename);

  // Set once the batch route answered 404 or 405; never cleared.
  bool BatchUnsupported() const { return triage_batch_unsupported_.load(); }

 private:
  bool cloudAccount(int64_t account_id);
  void noteSelf();

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<hubclient::CloudHost> host_;
  // The requests whose answer may take longer than a POST's own limit.
  std::shared_ptr<hubclient::HubRequester> uploads_;
  std::atomic<bool> triage_batch_unsupported_{false};
};

// The drainer reads a hub answer's status from operations::HubStatus; the
// hub client's error gains it (same text, same chain). Other errors pass.
Error withQueueStatus(const Error& err);

}  // namespace kestiva::services::cloudroute
