#include "core/services/mailbox/action_service.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/mailbox/wire.h"
#include "core/wire/records.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

// Calls fn with a pointer to the request the page sent (null for JSON null,
// which the mailbox refuses itself), or fails with the reader's error.
template <class Req, class Fn>
Error WithMailboxRequest(const Result<std::optional<Req>>& req, Fn fn) {
  if (!req) return req.error();
  return fn(*req ? &**req : nullptr);
}

}  // namespace

// What the user does to stored mail, part of the mail service's face, and
// the queue that the page's optimistic list actions go through.
void BindMailboxServices(shell::Registry& r, const BoundServices& s) {
  namespace mailbox = services::mailbox;
  mailbox::MailboxActions* m = s.mailbox;
  auto need = [m]() -> Error { return m ? Error() : NotRunning("the mailbox actions"); };
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };

  // The many actions that take one message id and answer only an error.
  using ByID = Error (mailbox::MailboxActions::*)(const std::string&);
  auto by_id = [&](const char* method, ByID action) {
    bind(method, [m, need, action](std::string id) -> Error {
      if (Error err = need()) return err;
      return (m->*action)(id);
    });
  };
  by_id("MarkEmailRead", &mailbox::MailboxActions::MarkEmailRead);
  by_id("MarkEmailUnread", &mailbox::MailboxActions::MarkEmailUnread);
  bind("MarkEmailImportant", [m, need](std::string id, bool important) -> Error {
    if (Error err = need()) return err;
    return m->MarkEmailImportant(id, important);
  });
  by_id("MarkEmailDone", &mailbox::MailboxActions::MarkEmailDone);
  by_id("ArchiveEmail", &mailbox::MailboxActions::ArchiveEmail);
  by_id("TrashEmail", &mailbox::MailboxActions::TrashEmail);
  by_id("DeleteEmail", &mailbox::MailboxActions::DeleteEmail);
  by_id("MarkSpamEmail", &mailbox::MailboxActions::MarkSpamEmail);
  by_id("MarkNotSpamEmail", &mailbox::MailboxActions::MarkNotSpamEmail);

  using ByIDs = Error (mailbox::MailboxActions::*)(const std::vector<std::string>&);
  auto by_ids = [&](const char* method, ByIDs action) {
    bind(method, [m, need, action](std::vector<std::string> ids) -> Error {
      if (Error err = need()) return err;
      return (m->*action)(ids);
    });
  };
  by_ids("BulkArchiveEmails", &mailbox::MailboxActions::BulkArchiveEmails);
  by_ids("BulkTrashEmails", &mailbox::MailboxActions::BulkTrashEmails);
  by_ids("BulkMarkSpamEmails", &mailbox::MailboxActions::BulkMarkSpamEmails);
  by_ids("BulkMarkNotSpamEmails", &mailbox::MailboxActions::BulkMarkNotSpamEmails);

  using ByThread = Error (mailbox::MailboxActions::*)(const std::string&, mailbox::GroupArg);
  auto by_thread = [&](const char* method, ByThread action) {
    bind(method, [m, need, action](std::string thread_id, std::optional<int64_t> group) -> Error {
      if (Error err = need()) return err;
      return (m->*action)(thread_id, group);
    });
  };
  using ThreadFlag = Error (mailbox::MailboxActions::*)(const std::string&, mailbox::GroupArg, bool);
  auto thread_flag = [&](const char* method, ThreadFlag action) {
    bind(method, [m, need, action](std::string thread_id, std::optional<int64_t> group, bool on) -> Error {
      if (Error err = need()) return err;
      return (m->*action)(thread_id, group, on);
    });
  };
  by_thread("ArchiveThread", &mailbox::MailboxActions::ArchiveThread);
  by_thread("TrashThread", &mailbox::MailboxActions::TrashThread);
  thread_flag("MarkThreadDone", &mailbox::MailboxActions::MarkThreadDone);
  thread_flag("MarkThreadRead", &mailbox::MailboxActions::MarkThreadRead);
  thread_flag("MarkThreadImportant", &mailbox::MailboxActions::MarkThreadImportant);

  // Deleting and restoring tell no list themselves; the page's cached lists
  // (Trash above all) would show the message where it was until something
  // else changed.
  auto views_dirty = [m] {
    if (m && m->options().mark_views_dirty) m->options().mark_views_dirty({});
  };
  bind("PermanentlyDeleteEmail", [m, need, views_dirty](std::string id) -> Error {
    if (Error err = need()) return err;
    Error err = m->PermanentlyDeleteEmail(id);
    if (!err) views_dirty();
    return err;
  });
  bind("RestoreToInbox", [m, need, views_dirty](std::string id) -> Error {
    if (Error err = need()) return err;
    Error err = m->RestoreToInbox(id);
    if (!err) views_dirty();
    return err;
  });
  bind("RestoreThreadToInbox", [m, need, views_dirty](std::string thread_id, std::optional<int64_t> group) -> Error {
    if (Error err = need()) return err;
    Error err = m->RestoreThreadToInbox(thread_id, group);
    if (!err) views_dirty();
    return err;
  });
  bind("RestoreFromTrash", [m, need, views_dirty](std::string id) -> Error {
    if (Error err = need()) return err;
    Error err = m->RestoreFromTrash(id);
    if (!err) views_dirty();
    return err;
  });
  bind("RestoreThreadFromTrash", [m, need, views_dirty](std::string thread_id, std::optional<int64_t> group) -> Error {
    if (Error err = need()) return err;
    Error err = m->RestoreThreadFromTrash(thread_id, group);
    if (!err) views_dirty();
    return err;
  });
  bind("EmptyTrash", [m, need](std::optional<int64_t> group) -> Result<int64_t> {
    if (Error err = need()) return Fail(err);
    return m->EmptyTrash(group);
  });
  by_id("RecategorizeEmail", &mailbox::MailboxActions::RecategorizeEmail);
  bind("RecategorizeEmailResult", [m, need](std::string id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = m->RecategorizeEmailResult(id);
    if (!got) return Fail(got.error());
    return Json(mailbox::RecatResultJSON(*got));
  });

  bind("MoveEmailToSplitInbox", [m, need](Json req) -> Error {
    if (Error err = need()) return err;
    return WithMailboxRequest(mailbox::ReadMoveEmailRequest(req),
                              [m](const mailbox::MoveEmailRequest* q) { return m->MoveEmailToSplitInbox(q); });
  });
  by_id("ClearManualMove", &mailbox::MailboxActions::ClearManualMove);

  bind("SetAside", [m, need](Json req) -> Error {
    if (Error err = need()) return err;
    return WithMailboxRequest(mailbox::ReadSetAsideRequest(req),
                              [m](const mailbox::SetAsideRequest* q) { return m->SetAside(q); });
  });
  bind("ListSetAside", [m, need](std::optional<int64_t> group) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(m->ListSetAside(group));
  });
  bind("Snooze", [m, need](Json req) -> Error {
    if (Error err = need()) return err;
    return WithMailboxRequest(mailbox::ReadSnoozeRequest(req),
                              [m](const mailbox::SnoozeRequest* q) { return m->Snooze(q); });
  });
  by_id("Unsnooze", &mailbox::MailboxActions::Unsnooze);
  bind("ListSnoozed", [m, need](std::optional<int64_t> group) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    return Page(m->ListSnoozed(group));
  });
  bind("SendScheduledNow", [m, need](std::string draft_id) -> Result<bool> {
    if (Error err = need()) return Fail(err);
    return m->SendScheduledNow(draft_id);
  });

  // Blocking reports nothing back: a failure is the mailbox's to log, and
  // the block itself (the sender list) has already been written by then.
  // Only mail of an account another device removed from the sync server is
  // refused first, as every other action on it is: none of it would move.
  bind("MoveEmailsToBlocked", [m, need](std::vector<std::string> ids) -> Error {
    if (Error err = need()) return err;
    if (Error err = mailbox::RefuseIfRemovedElsewhere(m->DB(), ids)) return err;
    m->MoveEmailsToBlocked(ids);
    return Error();
  });
  using BySender = void (mailbox::MailboxActions::*)(int64_t, const std::string&);
  auto by_sender = [&](const char* method, BySender action) {
    bind(method, [m, need, action](int64_t account_id, std::string sender) -> Error {
      if (Error err = need()) return err;
      if (Error err = mailbox::RefuseIfRemovedElsewhere(m->DB(), account_id)) return err;
      (m->*action)(account_id, sender);
      return Error();
    });
  };
  by_sender("BlockSenderMail", &mailbox::MailboxActions::BlockSenderMail);
  by_sender("UnblockSenderMail", &mailbox::MailboxActions::UnblockSenderMail);
  by_sender("BlockSenderMailRecent", &mailbox::MailboxActions::BlockSenderMailRecent);
  by_sender("UnblockSenderMailRecent", &mailbox::MailboxActions::UnblockSenderMailRecent);
  bind("ReconcileBlockedSenders", [m, need](int64_t account_id) -> Error {
    if (Error err = need()) return err;
    if (Error err = mailbox::RefuseIfRemovedElsewhere(m->DB(), account_id)) return err;
    m->ReconcileBlockedSenders(account_id);
    return Error();
  });

  bind("MuteThread", [m, need](std::string email_id, bool mute) -> Error {
    if (Error err = need()) return err;
    return m->MuteThread(email_id, mute);
  });
  bind("IsThreadMuted", [m, need](std::string email_id) -> Result<bool> {
    if (Error err = need()) return Fail(err);
    return m->IsThreadMuted(email_id);
  });
  bind("Unsubscribe", [m, need](std::string email_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = m->Unsubscribe(email_id);
    if (!got) return Fail(got.error());
    return Json(mailbox::UnsubscribeResultJSON(*got));
  });

  mailbox::ActionService* a = s.actions;
  auto need_actions = [a]() -> Error { return a ? Error() : NotRunning("the action queue"); };
  auto bind_actions = [&](const char* method, auto fn) { shell::Bind(r, "services", "ActionService", method, fn); };
  // The request is read leniently (wrong types count as absent), so a
  // malformed one ends at the service's own "missing kind".
  bind_actions("Enqueue", [a, need_actions](Json req) -> Result<Json> {
    if (Error err = need_actions()) return Fail(err);
    mailbox::EnqueueRequest q;
    from_json(req, q);
    auto got = a->Enqueue(q);
    if (!got) return Fail(got.error());
    Json out;
    to_json(out, *got);
    return out;
  });
  bind_actions("QueueDepth", [a]() -> int64_t { return a ? a->QueueDepth() : 0; });
}

}  // namespace kestiva::desktop
