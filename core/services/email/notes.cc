// The user's own annotations of mail: a private note per message (kept in
// step across the user's devices), a title per conversation (this device
// only), and the per-sender switch that keeps subject threading from
// merging a sender's unrelated notifications into one conversation.
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/rethread.h"
#include "core/services/email/email_service.h"

namespace kestiva::services::email {

namespace {

std::string NormalizeSender(const std::string& sender) { return ToLowerASCII(TrimSpace(sender)); }

void RefreshLists(events::Emitter* events) {
  if (events) events->Emit("emails:new", Json{{"refresh", true}});
}

}  // namespace

Error EmailService::SetEmailNote(const std::string& email_id, const std::string& note) {
  if (email_id.empty()) return Error::New("set note: empty email id");
  if (Error err = db::SetEmailNote(*DB, email_id, note)) return err;
  publishNote(email_id, note);
  return Error();
}

// Only a message with a Message-ID on an account that takes part in
// cross-device sync has a key the other devices can find; the rest stay
// local. Never fails the caller.
void EmailService::publishNote(const std::string& email_id, const std::string& note) {
  if (!Metasync || !Metasync->SyncEnabled()) return;
  auto msg = db::GetEmail(*DB, email_id);
  if (!msg || !msg->MessageID) return;
  std::string message_id(TrimSpace(*msg->MessageID));
  if (message_id.empty()) return;
  auto acct = db::GetAccount(*DB, msg->AccountID);
  if (!acct) return;
  if (!Metasync->AccountRecordKey(msg->AccountID, message_id)) return;  // the account does not take part
  std::string key = ToLowerASCII(TrimSpace(acct->Email)) + "|" + message_id;
  if (TrimSpace(note).empty()) {
    Metasync->EnqueueChange("email_notes", key, "", true);
  } else {
    Metasync->EnqueueChange("email_notes", key, DumpJSON(Json{{"note", note}}), false);
  }
}

Result<std::string> EmailService::GetEmailNote(const std::string& email_id) {
  if (email_id.empty()) return std::string();
  return db::GetEmailNote(*DB, email_id);
}

Result<std::vector<db::EmailNoteRow>> EmailService::ListEmailNotesByGroup(int64_t group_id) {
  return db::ListEmailNotesByGroup(*DB, group_id);
}

Error EmailService::SetThreadTitle(const std::string& thread_id, const std::string& title) {
  if (thread_id.empty()) return Error::New("set thread title: empty thread id");
  return db::SetThreadTitle(*DB, thread_id, title);
}

Result<std::string> EmailService::GetThreadTitle(const std::string& thread_id) {
  if (thread_id.empty()) return std::string();
  return db::GetThreadTitle(*DB, thread_id);
}

Result<std::vector<db::ThreadTitleRow>> EmailService::ListThreadTitlesByGroup(int64_t group_id) {
  return db::ListThreadTitlesByGroup(*DB, group_id);
}

Error EmailService::DisableSenderThreading(int64_t account_id, const std::string& sender) {
  std::string s = NormalizeSender(sender);
  if (s.empty()) return Error::New("DisableSenderThreading: empty sender_email");
  if (Error err = db::SetSenderThreadingDisabled(*DB, account_id, s, true)) return Wrap("set disabled", err);
  auto unmerged = db::UndoSubjectThreadingForSender(*DB, account_id, s);
  if (!unmerged) return Wrap("undo existing threading", unmerged.error());
  Logf("DisableSenderThreading: account=%lld sender=%s \xE2\x80\x94 unmerged %lld rows",
       static_cast<long long>(account_id), s.c_str(), static_cast<long long>(*unmerged));
  RefreshLists(Events.get());
  return Error();
}

Error EmailService::EnableSenderThreading(int64_t account_id, const std::string& sender) {
  std::string s = NormalizeSender(sender);
  if (s.empty()) return Error::New("EnableSenderThreading: empty sender_email");
  if (Error err = db::SetSenderThreadingDisabled(*DB, account_id, s, false)) return Wrap("set enabled", err);
  // The re-merge is a best effort: the switch is already off, and the next
  // threading pass merges whatever this one missed.
  db::CountResult merged = db::RetroactiveSubjectThreading(*DB);
  if (merged.err) {
    Logf("EnableSenderThreading: backfill failed: %s", merged.err.Message().c_str());
  } else {
    Logf("EnableSenderThreading: account=%lld sender=%s \xE2\x80\x94 re-merged %lld rows",
         static_cast<long long>(account_id), s.c_str(), static_cast<long long>(merged.count));
  }
  RefreshLists(Events.get());
  return Error();
}

Result<bool> EmailService::IsSenderThreadingDisabled(int64_t account_id, const std::string& sender) {
  std::string s = NormalizeSender(sender);
  if (s.empty()) return false;
  return db::IsSenderThreadingDisabled(*DB, account_id, s);
}

}  // namespace kestiva::services::email
