// Two looks at one message on its server outside the sync: filling in the
// Cc list and References of a row that has none yet, and the debug record
// that sets what the database holds beside what the server reports now.
#include <nlohmann/json.hpp>

#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/events/emitter.h"
#include "core/services/content/content_service.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::content {
namespace {

// Bounds both the context, lease included, and the fetch call itself.
constexpr Duration kEnrichDeadline = std::chrono::seconds(15);
// The debug record's calls get a bound of their own, so a server that stops
// answering cannot hold the view open.
constexpr Duration kDebugCallDeadline = std::chrono::seconds(30);

}  // namespace

// Only a Cc list with entries counts as a visible change: a missing, blank, "[]" or "null" value
// gives false, and new References alone trigger no refresh.
bool enrichmentChangesRender(const std::optional<std::string>& cc) {
  if (!cc) return false;
  std::string_view t = TrimSpace(*cc);
  return !t.empty() && t != "[]" && t != "null";
}

Result<bool> ContentService::EnrichEmailEnvelopeMetadata(const std::string& id) {
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  // No server is contacted once both columns hold something, and the "[]" written below for an
  // absent value counts as something.
  if (row->CcAddrs && row->References) return false;
  auto folder = db::GetFolderByID(*DB, row->FolderID);
  if (!folder) return Fail(Wrap("get folder", folder.error()));
  auto account = db::GetAccount(*DB, row->AccountID);
  if (!account) return Fail(Wrap("get account", account.error()));
  auto [ctx, cancel] = WithTimeout(Context::Background(), kEnrichDeadline);
  // Cancels on each way out, so the timeout does not outlive the call.
  struct CancelAtEnd {
    CancelFunc f;
    ~CancelAtEnd() { f(); }
  } at_end{cancel};
  auto leased = leaseFunc(1)(ctx, row->AccountID);
  if (!leased) {
    // errCloudSynced is an expected answer, not a failure: nothing is enriched and the caller gets
    // false.
    if (Is(leased.error(), errCloudSynced)) return false;
    return Fail(Wrap("acquire provider", leased.error()));
  }
  sync::LeasePtr lease = std::move(*leased);
  sync::ProviderPtr p = lease->Provider;
  // Copied here and captured by value together with p, so the closure refers to nothing in this
  // frame.
  std::string remote = folder->RemoteName, pid = row->ProviderMessageID;
  auto envs = sync::runIMAPWithDeadline<std::vector<mailprovider::ProviderMessage>>(
      ctx, p, kEnrichDeadline, "enrich envelope",
      [p, ctx, remote, pid]() -> Result<std::vector<mailprovider::ProviderMessage>> {
        Error err;
        auto got = p->FetchByMessageIDs(ctx, remote, {pid}, &err);
        // An error that still brought messages is ignored; only an error with an empty result
        // fails the call.
        if (err && got.empty()) return Fail(err);
        return got;
      },
      sync::errIMAPOpStalled);
  if (!envs) {
    // The lease ends on both paths, by Discard after a failed fetch and by Release after one that
    // answered.
    lease->Discard();
    return Fail(Wrap("fetch envelope for enrichment", envs.error()));
  }
  lease->Release();
  // Nothing is written for a message the server did not return, so a later call asks again.
  if (envs->empty()) return false;
  const auto& env = envs->front();
  std::optional<std::string> cc, refs;
  if (!row->CcAddrs && !env.Cc.empty()) {
    cc = DumpJSONTexts(env.Cc);
  }
  if (!row->References && !env.References.empty()) refs = DumpJSONTexts(env.References);
  // The server has neither value, so each column still NULL becomes "[]"; without it every later
  // call would fetch the same message again.
  if (!cc && !refs) {
    if (!row->CcAddrs) cc = "[]";
    if (!row->References) refs = "[]";
  }
  auto changed = db::EnrichEmailEnvelopeMetadata(*DB, id, cc, refs);
  if (!changed) return Fail(Wrap("update enriched metadata", changed.error()));
  if (*changed > 0 && Emitter && enrichmentChangesRender(cc)) Emitter->Emit("emails:new", {{"refresh", true}});
  return *changed > 0;
}

// Only a failed database read makes the whole call fail. Server trouble goes into ServerStateError
// or RawSourceError, so the local half is still returned.
Result<EmailDebugInfo> ContentService::GetEmailDebugInfo(const std::string& id) {
  auto row = db::GetEmail(*DB, id);
  if (!row) return Fail(Wrap("get email", row.error()));
  auto folder = db::GetFolderByID(*DB, row->FolderID);
  if (!folder) return Fail(Wrap("get folder", folder.error()));
  auto account = db::GetAccount(*DB, row->AccountID);
  if (!account) return Fail(Wrap("get account", account.error()));
  EmailDebugInfo info;
  info.EmailID = id;
  info.AccountID = row->AccountID;
  info.AccountEmail = account->Email;
  info.Provider = account->Provider;
  info.FolderID = row->FolderID;
  info.FolderRemoteName = folder->RemoteName;
  info.FolderType = folder->FolderType.value_or("");
  info.UID = row->UID;
  info.ProviderMessageID = row->ProviderMessageID;
  info.RFCMessageID = row->MessageID.value_or("");
  info.Subject = row->Subject;
  info.Timestamp = row->Timestamp;
  if (row->Labels) {
    // Labels that do not parse are left out without an error.
    if (auto labels = ParseJSONTexts(*row->Labels)) info.Labels = *labels;
  }
  info.LocalIsRead = row->IsRead;
  info.LocalIsImportant = row->IsImportant;
  info.LocalIsDone = row->IsDone;
  info.LocalIsDeleted = row->IsDeleted;
  info.LocalHasAttachment = row->HasAttachment;
  info.LocalBodyPlain = row->Content;
  info.LocalBodyHTML = row->ContentHTML.value_or("");

  if (account->CloudMode) {
    info.ServerStateError = info.RawSourceError =
        "live server state is not read on this device (the sync server owns IMAP for this account)";
    return info;
  }
  if (!NewProvider) {
    info.ServerStateError = "build provider: no provider factory configured";
    return info;
  }
  auto built = NewProvider(row->AccountID);
  if (!built) {
    info.ServerStateError = "build provider: " + built.error().Message();
    return info;
  }
  sync::ProviderPtr p(std::move(*built));
  // Carries no deadline of its own; each of the two fetches below is bounded separately, so they
  // may take 30 seconds apiece.
  Context ctx;
  if (Error e = sync::connectBounded(ctx, *p)) {
    info.ServerStateError = "connect: " + e.Message();
    Ignore(p->Close());
    return info;
  }
  std::string remote = folder->RemoteName, pid = row->ProviderMessageID;
  auto flags = sync::runIMAPWithDeadline<std::map<std::string, mailprovider::MessageFlags>>(
      ctx, p, kDebugCallDeadline, "debug flags", [p, ctx, remote, pid] { return p->FetchFlags(ctx, remote, {pid}); },
      sync::errIMAPOpStalled);
  if (!flags) {
    info.ServerStateError = "fetch flags: " + flags.error().Message();
  } else if (auto it = flags->find(pid); it != flags->end()) {
    info.ServerIsRead = it->second.IsRead;
    info.ServerIsFlagged = it->second.IsFlagged;
    info.ServerStateOK = true;
  } else {
    info.ServerStateError = "message not present at this pointer (may have been moved or expunged)";
  }
  // Tried even when the flags failed, because the two results have separate error fields.
  auto raw = sync::runIMAPWithDeadline<std::string>(
      ctx, p, kDebugCallDeadline, "debug raw source",
      [p, ctx, remote, pid] { return p->FetchRawSource(ctx, remote, pid); }, sync::errIMAPOpStalled);
  if (raw) {
    info.RawRFC822 = std::move(*raw);
  } else if (Is(raw.error(), mailprovider::ErrNotSupported)) {
    info.RawSourceError = "this provider doesn't expose raw RFC 822 source";
  } else {
    info.RawSourceError = raw.error().Message();
  }
  // Balances the built provider; the failed connect above closes it too.
  Ignore(p->Close());
  return info;
}

}  // namespace kestiva::services::content
