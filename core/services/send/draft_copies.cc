// The copy of a draft kept in the provider's Drafts folder, for accounts
// with a mail session on this device: each flush replaces the earlier copy
// carrying the draft's Message-ID, and deleting or sending the draft
// removes it. Cloud-mode accounts have no session here and are left alone.
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/drafts_store.h"
#include "core/db/messages/emails.h"
#include "core/services/operations/errors.h"
#include "core/services/send/drafts.h"
#include "core/services/send/send.h"
#include "core/services/sync/conn/deadline.h"

namespace kestiva::services::send {

namespace {

// Limits the wait for a provider session in both functions. deleteDraftServerCopy also uses it for
// each IMAP call, where a flush allows kDraftCall.
constexpr Duration kDraftLease = std::chrono::seconds(30);
constexpr Duration kDraftCall = std::chrono::seconds(15);
// Earlier copies removed per flush; a pile-up clears over later flushes.
constexpr int kMaxOldCopies = 25;

// One flush at a time in the process: two quick saves of one draft must not
// both find the same earlier copy and both append.
std::mutex g_flush_mu;

}  // namespace

// Checks the draft, builds the message, takes a session, deletes earlier copies and appends the
// new one. An empty Error means either that the copy was written or that there was nothing to do,
// so callers can't tell the two apart.
Error SendService::FlushDraftToServer(const Context& ctx, const std::string& draft_id) {
  std::lock_guard flush_lock(g_flush_mu);
  db::Database& db = *opts_.db;
  auto stored = db::GetDraft(db, draft_id);
  if (!stored) return stored.error();
  if (!*stored) return {};
  const db::Draft& d = **stored;
  // Without an account there is no mailbox, and without a Message-ID a later flush could not find
  // this copy to replace it.
  if (d.AccountID == 0 || d.MessageID.empty()) return {};
  if (db::IsJoinNoticeMessageID(d.MessageID)) return operations::errJoinNoticeRefused;
  auto to = decodeToAddrs(d.ToAddrs), cc = decodeToAddrs(d.CcAddrs);
  if (to.empty() && cc.empty()) return {};
  if (TrimSpace(d.Subject).empty() && TrimSpace(d.Body).empty()) return {};
  auto account = db::GetAccount(db, d.AccountID);
  if (!account) return account.error();

  auto folder = opts_.ops->resolveFolderByType(d.AccountID, "drafts");
  // A missing Drafts folder is created on the first flush. If that fails too, the flush ends
  // quietly without an error.
  if (!folder) folder = opts_.ops->ensureCustomFolder(ctx, d.AccountID, "Drafts");
  if (!folder) return {};

  std::vector<smtp::Attachment> attachments;
  // Attachments that can't be resolved don't stop the flush: the copy is then written with its
  // text and no attachments.
  if (auto refs = parseDraftAttachmentRefs(d.Attachments); !refs.empty()) {
    auto got = resolveAttachments(refs, *account, Origin::kThisMachine);
    if (got) {
      attachments = std::move(*got);
    } else {
      Logf("flush draft: resolve attachments %s: %s", d.MessageID.c_str(), got.error().Message().c_str());
    }
  }
  smtp::Envelope env;
  env.FromName = account->DisplayName ? std::string(TrimSpace(*account->DisplayName)) : "";
  env.From = account->Email;
  env.To = to;
  env.Cc = cc;
  env.Subject = d.Subject;
  env.TextBody = d.Body;
  env.MessageID = d.MessageID;
  env.Attachments = std::move(attachments);
  // Built before any earlier copy is deleted, so a build failure leaves the copy on the server as
  // it was.
  auto built = smtp::BuildMessage(env, opts_.build);
  if (!built) return Wrap("flush draft: build", built.error());

  // The timeout covers only getting the session. The IMAP calls below run on ctx, each with its
  // own deadline.
  auto [lctx, cancel] = WithTimeout(ctx, kDraftLease);
  auto handle = opts_.ops->acquireProviderBackground(lctx, d.AccountID);
  cancel();
  if (!handle) {
    // An account synced in the cloud has no session here, which counts as success and not as a
    // failed flush.
    if (Is(handle.error(), operations::errAccountCloudSynced)) {
      Debugf("flush draft %s: %s", draft_id.c_str(), handle.error().Message().c_str());
      return {};
    }
    return handle.error();
  }
  sync::ProviderPtr provider = handle->Provider;
  // Copied into locals so that the lambdas below can capture them by value and refer to nothing on
  // this stack frame.
  const std::string where = folder->RemoteName, mid = d.MessageID;
  // Each round searches again and deletes one match. With 30 old copies, 25 go now and 5 stay
  // beside the new one; the next flush finds those 6 and removes them all before appending.
  for (int i = 0; i < kMaxOldCopies; ++i) {
    auto found = sync::runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
        ctx, provider, kDraftCall, "propagate find_draft",
        [provider, ctx, mid, where] { return provider->FindByRFCMessageID(ctx, mid, {where}); },
        sync::errIMAPOpStalled);
    // A failed search ends the loop just as an empty result does, and the append still goes ahead.
    if (!found || !*found || (*found)->MessageID.empty()) break;
    mailprovider::MessageLocation at = **found;
    if (at.Folder.empty()) at.Folder = where;
    Error err = sync::runIMAPWithDeadline(
        ctx, provider, kDraftCall, "propagate delete_draft",
        [provider, ctx, at] { return provider->DeleteMessage(ctx, at.Folder, at.MessageID); }, sync::errIMAPOpStalled);
    // The next search could return the same message again, so the loop stops here instead of
    // repeating the failure.
    if (err) {
      Logf("flush draft: delete old copy %s: %s", mid.c_str(), err.Message().c_str());
      break;
    }
  }
  std::string raw = std::move(built->Bytes);
  Error err = sync::runIMAPWithDeadline(
      ctx, provider, kDraftCall, "propagate append_draft",
      [provider, ctx, where, raw] { return provider->AppendDraft(ctx, where, raw); }, sync::errIMAPOpStalled);
  // Only the append decides what is reported to Release; a failed search or delete before it
  // doesn't count.
  handle->Release(!err);
  if (err) return Wrap("flush draft: append", err);
  return {};
}

// Best effort: nothing is returned, and a failed delete is only logged, so deleting or sending the
// draft is not held up by an error here.
void SendService::deleteDraftServerCopy(const Context& ctx, int64_t account_id, const std::string& message_id) {
  if (account_id == 0 || message_id.empty()) return;
  auto folder = opts_.ops->resolveFolderByType(account_id, "drafts");
  // Unlike a flush, this doesn't create the folder: without a Drafts folder there is no copy to
  // remove.
  if (!folder) return;
  auto [lctx, cancel] = WithTimeout(ctx, kDraftLease);
  auto handle = opts_.ops->acquireProviderBackground(lctx, account_id);
  cancel();
  if (!handle) return;
  sync::ProviderPtr provider = handle->Provider;
  const std::string where = folder->RemoteName;
  auto found = sync::runIMAPWithDeadline<std::optional<mailprovider::MessageLocation>>(
      ctx, provider, kDraftLease, "propagate find_draft",
      [provider, ctx, message_id, where] { return provider->FindByRFCMessageID(ctx, message_id, {where}); },
      sync::errIMAPOpStalled);
  if (found && *found && !(*found)->MessageID.empty()) {
    mailprovider::MessageLocation at = **found;
    // When the search result names no folder, the message is taken to be in the one folder
    // searched.
    if (at.Folder.empty()) at.Folder = where;
    Error err = sync::runIMAPWithDeadline(
        ctx, provider, kDraftLease, "propagate delete_draft",
        [provider, ctx, at] { return provider->DeleteMessage(ctx, at.Folder, at.MessageID); }, sync::errIMAPOpStalled);
    if (err) Logf("delete draft server copy %s: %s", message_id.c_str(), err.Message().c_str());
  }
  handle->Release(true);
}

}  // namespace kestiva::services::send
