// Thread mute: a muted conversation is marked read and archived at once,
// and again whenever a new message of it arrives.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/senders/inbox_suggestions.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"

namespace kestiva::services::mailbox {

// The mute flag is stored before the mail is touched, so an error from the archive step comes back
// with the thread already muted. Unmuting ends once the flag is stored and reported: nothing
// returns to the inbox or turns unread.
Error MailboxActions::MuteThread(const std::string& email_id, bool mute) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return Around("mute: email " + email_id + ": ", e.error());
  if (Error err = refuseForConversation(*e)) return err;
  std::string thread(TrimSpace(e->ThreadID.value_or("")));
  if (thread.empty()) return Errorf("mute: email %s has no thread", C(email_id));
  if (Error err = db::SetThreadMuted(DB(), e->AccountID, thread, mute)) return Around("mute: ", err);
  if (opts_.thread_mute_sync) {
    if (auto a = db::GetAccount(DB(), e->AccountID))
      opts_.thread_mute_sync(e->AccountID, ToLowerASCII(TrimSpace(a->Email)) + "|" + thread, !mute);
  }
  if (!mute) return Error();
  GroupArg group = groupOfAccount(e->AccountID);
  // A failure here is only logged, so that the conversation is still archived.
  if (Error err = MarkThreadRead(thread, group, true)) Logf("mute: mark thread %s read: %s", C(thread), C(err));
  return moveThreadToFolderType(thread, group, "archive", true);
}

// A message without a thread counts as not muted, while one that can't be loaded is an error.
Result<bool> MailboxActions::IsThreadMuted(const std::string& email_id) {
  auto e = db::GetEmail(DB(), email_id);
  if (!e) return Fail(e.error());
  std::string thread(TrimSpace(e->ThreadID.value_or("")));
  if (thread.empty()) return false;
  return db::IsThreadMuted(DB(), e->AccountID, thread);
}

// The task holds its own copies of the group and thread id, since the caller's reference may be
// gone by the time it runs. Its failures can only be logged.
void MailboxActions::EnforceMutedThreadNow(int64_t account_id, const std::string& thread_id) {
  GroupArg group = groupOfAccount(account_id);
  runDetached("thread-mute", "enforce mute", [this, group, thread_id](const Context&) {
    if (Error err = MarkThreadRead(thread_id, group, true)) Logf("mute: mark %s read: %s", C(thread_id), C(err));
    if (Error err = moveThreadToFolderType(thread_id, group, "archive", true))
      Logf("mute: archive %s: %s", C(thread_id), C(err));
  });
}

void enforceMutedArrivals(db::Database& db, int64_t account_id, const std::vector<db::EmailDB>& batch,
                          const std::function<void(int64_t account_id, const std::string& thread_id)>& hook) {
  if (!hook || account_id == 0 || batch.empty()) return;
  std::vector<std::string> threads;
  std::set<std::string> seen;
  for (const auto& e : batch) {
    if (!e.ThreadID || e.ThreadID->empty()) continue;
    // Each thread is looked up and reported once per batch: messages of t1, t1 and t2 give {t1,
    // t2}, and if only t2 is muted the hook runs once, for t2.
    if (seen.insert(*e.ThreadID).second) threads.push_back(*e.ThreadID);
  }
  if (threads.empty()) return;
  auto muted = db::MutedThreads(db, account_id, threads);
  if (!muted || muted->empty()) return;
  for (const auto& t : *muted) hook(account_id, t);
}

// Takes in a mute made elsewhere. A key without "|", with a blank thread or with an unknown
// address is no error: it returns with applied false. Only the flag is stored here; reading and
// archiving are left to the caller, which gets the account and thread back.
Result<AppliedMute> ApplySyncedThreadMute(db::Database& db, const std::string& key, bool mute) {
  AppliedMute out;
  auto bar = key.find('|');
  if (bar == std::string::npos) return out;
  std::string thread(TrimSpace(std::string_view(key).substr(bar + 1)));
  if (thread.empty()) return out;
  auto account = db::AccountIDByEmail(db, key.substr(0, bar));
  if (!account) return Fail(account.error());
  if (!*account) return out;
  out.account_id = **account;
  out.thread_id = thread;
  out.applied = true;
  if (Error err = db::SetThreadMuted(db, out.account_id, thread, mute)) return Fail(err);
  return out;
}

}  // namespace kestiva::services::mailbox
