// Mailbox changes of cloud-mode accounts, carried to the hub. See route.h.
#include <exception>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/operations/sends.h"
#include "core/net/transient.h"
#include "core/services/cloudroute/route.h"
#include "core/services/operations/errors.h"
#include "core/wire/wire.h"

namespace kestiva::services::cloudroute {

namespace {

// Turns queued mailbox changes into hub requests, posts them, and hands back errors the queue can
// weigh. A single change goes from routeCloudTriage through cloudTriageFromOp to PostCloudTriage.
// Changes that cloudTriageBatchable lets through can go together: runCloudTriageBatch builds the
// requests and postCloudTriageBatch sends them, falling back to single posts when the hub lacks
// the batch route. Failed posts pass through triageError, which separates an absent hub from a
// refusal. A missing host_ means nothing is routed, and triage_batch_unsupported_ stays set once
// the batch route was found missing.
bool TriageKind(const std::string& kind) {
  return kind == db::kOpMove || kind == db::kOpSetFlag || kind == db::kOpDelete;
}

// The batch answer: {"results": [{"status", "error"}, ...]}.
Result<std::vector<wire::TriageBatchResult>> ReadBatchResults(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    std::vector<wire::TriageBatchResult> out;
    // A missing or null "results" reads as an empty list, not an error; the caller's count check
    // then fails the batch.
    if (!j.is_object() || !j.contains("results") || j["results"].is_null()) return out;
    for (const auto& r : j.at("results")) {
      wire::TriageBatchResult res;
      wire::ReadKey(r, "status", res.Status);
      wire::ReadKey(r, "error", res.Error);
      out.push_back(std::move(res));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(Errorf("cloud triage batch: decode answer: %s", e.what()));
  }
}

// A triage post's error as the queue weighs it: the hub's status, and
// whether the hub was away (nothing answered, a relay without the hub
// behind it, or the call ran out of time), which is no refusal.
Error triageError(const Error& err, bool timed_out) {
  const int code = hubclient::StatusCode(err);
  // The hub no longer serves the account (it was withdrawn from it, or the
  // hub holds no sign-in for it), in its own words: no failure of the
  // change, which waits here until this device can make it.
  if (code == 410) {
    const std::string why = hubclient::HubReason(err);
    return Error::WithCause(why.empty() ? err.Message() : err.Message() + ": " + why,
                            operations::errWaitingForSignIn);
  }
  // The status goes on first, so an away error still carries it underneath.
  Error out = withQueueStatus(err);
  // A busy hub that says when to come back is there, and asked for later.
  const bool busy = code == 503 && net::retryAfterHintOf(err) > Duration(0);
  // With 503, a Retry-After of 300 makes the hub busy, while no hint makes it away. The timeout
  // counts only when no status came back, since an answer outweighs the clock.
  const bool away = Is(err, hubclient::kErrHubUnreachable) || code == 502 || (code == 503 && !busy) || code == 504 ||
                    (timed_out && code == 0);
  if (!away) return out;
  return Error::WithPayload(out.Message(), operations::HubAway{}, out);
}

}  // namespace

Error withQueueStatus(const Error& err) {
  const int code = hubclient::StatusCode(err);
  // Zero means the error carries no HTTP status, so there is nothing to attach.
  if (code == 0) return err;
  return Error::WithPayload(err.Message(), operations::HubStatus{code}, err);
}

// Gives nullopt for a kind that is not triage, a move or flag payload that does not parse, or a
// blank Message-ID.
std::optional<wire::CloudTriageRequest> cloudTriageFromOp(const db::Operation& op) {
  wire::CloudTriageRequest req;
  req.RFCMessageID = op.RFCMessageID;
  req.ProviderMsgID = op.ProviderMsgID;
  req.SourceRemote = op.SourceRemote;
  if (op.Kind == db::kOpMove) {
    auto p = db::ParseMovePayload(op.Payload);
    if (!p) return std::nullopt;
    // A named folder wins over the folder type, and MarkDone is then not sent.
    if (!p->TargetFolder.empty()) {
      req.Kind = "move_folder";
      req.TargetFolder = p->TargetFolder;
      req.CreateTarget = p->CreateTarget;
      req.KeepSource = p->KeepSource;
    } else {
      req.Kind = "move";
      req.FolderType = p->TargetFolderType;
      req.MarkDone = p->MarkDone;
    }
  } else if (op.Kind == db::kOpDelete) {
    req.Kind = "delete";
  } else if (op.Kind == db::kOpSetFlag) {
    auto p = db::ParseSetFlagPayload(op.Payload);
    if (!p) return std::nullopt;
    req.Kind = "flag";
    req.Flag = p->Flag;
    req.Value = p->Value;
  } else {
    return std::nullopt;
  }
  // Trimming serves this test alone; the ID is sent with its white space as stored.
  if (TrimSpace(req.RFCMessageID).empty()) return std::nullopt;
  req.HLC = db::ChangeClockOf(op.Payload);
  return req;
}

HubRoute::HubRoute(std::shared_ptr<db::Database> db, std::shared_ptr<hubclient::CloudHost> host,
                   std::shared_ptr<net::RoundTripper> transport)
    : db_(std::move(db)), host_(std::move(host)) {
  // Without a host uploads_ stays unset, and the routing methods below turn changes away by
  // testing host_ first.
  if (!host_) return;
  uploads_ = std::make_shared<hubclient::HubRequester>(host_);
  if (transport) uploads_->SetTransport(std::move(transport));
  uploads_->SetRequestLimit(kUploadLimit);
}

bool HubRoute::cloudAccount(int64_t account_id) {
  // An account that cannot be read counts as not cloud-mode, so its changes are not routed to the
  // hub.
  auto a = db::GetAccount(*db_, account_id);
  return a && a->CloudMode;
}

void HubRoute::noteSelf() {
  if (NoteSelfTriage) NoteSelfTriage();
}

bool HubRoute::FetchCloudCredentialIfMissing(int64_t account_id) {
  return FetchCredential && FetchCredential(account_id);
}

// The first value says whether the change was taken. False leaves it to the caller's other paths,
// and true with an error means it was tried or dropped here.
std::pair<bool, Error> HubRoute::routeCloudTriage(const db::Operation& op) {
  if (!host_ || !cloudAccount(op.AccountID)) return {false, {}};
  if (auto req = cloudTriageFromOp(op)) {
    auto account = db::GetAccount(*db_, op.AccountID);
    if (!account) return {false, {}};
    return {true, PostCloudTriage(Context::Background(), account->Email, std::move(*req))};
  }
  // An unbuildable triage change is still taken, with errTargetGone, so that it does not fall
  // through to another path.
  if (TriageKind(op.Kind)) {
    Logf("cloud triage: op %s (%s) not server-routable (no rfc message-id) \xE2\x80\x94 dropping", op.ID.c_str(),
         op.Kind.c_str());
    return {true, operations::errTargetGone};
  }
  return {false, {}};
}

bool HubRoute::cloudTriageBatchable(const db::Operation& op) {
  if (!host_ || !TriageKind(op.Kind)) return false;
  if (!op.RFCMessageID.empty()) {
    // A change to a message whose own send is still waiting stays out of the batch. A failed
    // lookup does not hold it back.
    auto held = db::HasUnsentSend(*db_, op.AccountID, op.RFCMessageID);
    if (held && *held) return false;
  }
  return cloudAccount(op.AccountID) && cloudTriageFromOp(op).has_value();
}

Error HubRoute::PostCloudTriage(const Context& ctx, const std::string& address, wire::CloudTriageRequest req) {
  if (host_->BaseURL().empty()) return triageError(hubclient::kErrHubUnreachable, false);
  req.Account = address;
  auto [bounded, cancel] = WithTimeout(ctx, kHubCallLimit);
  auto got = host_->Requester()->Post(bounded, "/mail/triage", "", wire::JSONText(req));
  // True only when this call's own limit ran out, not when the caller's context ended. It is read
  // before cancel() so that ending the call here cannot pass for a timeout.
  const bool timed_out = !ctx.Done() && bounded.Done();
  cancel();
  if (!got) {
    if (hubclient::StatusCode(got.error()) == 409) return operations::errCloudTriageNotYet;
    return triageError(got.error(), timed_out);
  }
  noteSelf();
  return {};
}

// Returns one error per request, in the same order; an empty error means the hub applied that
// change.
std::vector<Error> HubRoute::postCloudTriageBatch(const Context& ctx, const std::string& address,
                                                  const std::vector<wire::CloudTriageRequest>& reqs) {
  const size_t n = reqs.size();
  std::vector<Error> out(n);
  if (n == 0) return out;
  if (host_->BaseURL().empty()) {
    out.assign(n, triageError(hubclient::kErrHubUnreachable, false));
    return out;
  }
  auto singly = [&] {
    for (size_t i = 0; i < n; ++i) out[i] = PostCloudTriage(ctx, address, reqs[i]);
    return out;
  };
  if (n == 1 || triage_batch_unsupported_.load()) return singly();

  wire::TriageBatchRequest batch;
  batch.Account = address;
  batch.Items = reqs;
  for (auto& item : batch.Items) item.Account.clear();
  auto [bounded, cancel] = WithTimeout(ctx, kHubCallLimit);
  auto got = host_->Requester()->Post(bounded, "/mail/triage/batch", "", wire::JSONText(batch));
  const bool timed_out = !ctx.Done() && bounded.Done();
  cancel();
  if (!got) {
    const int code = hubclient::StatusCode(got.error());
    // A missing route applied nothing, so posting all the changes again singly repeats none. The
    // exchange keeps the log line to the first discovery.
    if (code == 404 || code == 405) {
      if (!triage_batch_unsupported_.exchange(true)) {
        Logf("cloud triage: the sync server has no batch route (%d) \xE2\x80\x94 posting changes one by one", code);
      }
      return singly();
    }
    out.assign(n, triageError(got.error(), timed_out));
    return out;
  }
  auto results = ReadBatchResults(*got);
  if (!results) {
    out.assign(n, results.error());
    return out;
  }
  // Results are matched to requests by position alone, so a wrong count leaves no way to tell
  // which change succeeded, and all of them fail.
  if (results->size() != n) {
    out.assign(n, Errorf("cloud triage batch: %zu results for %zu items", results->size(), n));
    return out;
  }
  bool applied = false;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = (*results)[i];
    if (r.Status >= 200 && r.Status <= 299) {
      applied = true;
    } else if (r.Status == 409) {
      out[i] = operations::errCloudTriageNotYet;
    } else {
      out[i] = triageError(hubclient::StatusError(r.Status, r.Error, ""), false);
    }
  }
  // One note covers the whole batch, and none is made when no change was applied.
  if (applied) noteSelf();
  return out;
}

std::vector<Error> HubRoute::runCloudTriageBatch(const Context& ctx, const std::vector<db::Operation>& ops) {
  std::vector<Error> out(ops.size());
  if (ops.empty()) return out;
  try {
    // The first operation's account is used for all, so the caller must pass operations of a
    // single account.
    auto account = db::GetAccount(*db_, ops.front().AccountID);
    if (!account) {
      out.assign(ops.size(), Is(account.error(), db::kErrNoRows)
                                 ? Errorf("account %lld not found", static_cast<long long>(ops.front().AccountID))
                                 : account.error());
      return out;
    }
    // Routability was checked when the batch was formed; an operation that
    // changed since is dropped as moot rather than sent half-built.
    std::vector<wire::CloudTriageRequest> reqs;
    // Maps request positions back to operations. If the second of three cannot be built, where is
    // {0, 2} and errs[1] lands in out[2].
    std::vector<size_t> where;
    for (size_t i = 0; i < ops.size(); ++i) {
      if (auto req = cloudTriageFromOp(ops[i])) {
        reqs.push_back(std::move(*req));
        where.push_back(i);
      } else {
        out[i] = operations::errTargetGone;
      }
    }
    auto errs = postCloudTriageBatch(ctx, account->Email, reqs);
    for (size_t k = 0; k < where.size(); ++k) out[where[k]] = errs[k];
  } catch (const std::exception& e) {
    Logf("drainer: recovered panic in cloud triage batch (%zu ops): %s\n%s", ops.size(), e.what(),
         "(no stack trace)");
    // Overwrites what was already settled too, so after an exception no operation reads as
    // applied.
    out.assign(ops.size(), Errorf("panic in cloud triage batch: %s", e.what()));
  }
  return out;
}

}  // namespace kestiva::services::cloudroute
