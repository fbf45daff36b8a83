// Moves to a folder type (archive, trash, spam, inbox, snoozed, blocked)
// for one message, a list and a conversation, and the managed folders the
// service creates on a server that lacks a folder of the type.
#include <cstdio>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/cloud_copies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/trash_origins.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/payloads.h"
#include "core/db/sqlite/sqlite.h"
#include "core/db/triage/triage.h"
#include "core/db/views/participants.h"
#include "core/services/mailbox/internal.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/named_folder.h"
#include "core/services/operations/service.h"

namespace kestiva::services::mailbox {

using namespace std::chrono_literals;

namespace {

// Lifetime of the context that ensureCustomFolder works under, and also the limit it passes for
// reading the new folder's state.
constexpr Duration kManagedFolderWhole = 30s;
// Limit for the create call and for the relist, each counted on its own.
constexpr Duration kManagedFolderCall = 15s;

// Equal to the pattern, or ending in "/" or "." followed by it.
bool MatchesManaged(const std::string& lower, const std::string& pattern) {
  if (lower == pattern) return true;
  // The size check has to come before the index below: with a shorter or equally long name the
  // unsigned subtraction would wrap around.
  if (lower.size() <= pattern.size()) return false;
  // The character just before the suffix must be a separator, so that a longer word ending in the
  // pattern does not match. For "inbox.kestiva.done" (18 characters) and "kestiva.done" (12) it is
  // index 5, a ".".
  char sep = lower[lower.size() - pattern.size() - 1];
  return (sep == '/' || sep == '.') && lower.compare(lower.size() - pattern.size(), pattern.size(), pattern) == 0;
}

// A folder stored without a type gives "", which matches none of the type lists tested below.
std::string FolderTypeOf(const db::Folder& f) { return f.FolderType.value_or(""); }

}  // namespace

// Works from the name alone, ignoring ASCII case, and accepts the managed name by itself or nested
// under other levels. "INBOX.Kestiva.Done" gives "archive". A name that is not a managed one gives
// "custom", even if it is "Trash" or "Archive".
std::string classifyManagedFolderType(const std::string& name) {
  std::string lower = ToLowerASCII(name);
  // The managed names may also come back with "." as the level separator.
  auto matches = [&](const char* slash_form) {
    // Only the pattern is rewritten, "kestiva/done" to "kestiva.done". The name keeps its own
    // separators, so a parent joined with either separator can stand before either form.
    std::string dotted = slash_form;
    for (char& c : dotted)
      if (c == '/') c = '.';
    return MatchesManaged(lower, slash_form) || MatchesManaged(lower, dotted);
  };
  if (matches("kestiva/done") || matches("tovrinmail/done")) return "archive";
  if (matches("kestiva/snoozed") || matches("tovrinmail/snoozed")) return "snoozed";
  if (matches("kestiva/blocked")) return "blocked";
  return "custom";
}

// Takes the number before the first colon, so "1700:42" gives 1700. An empty cursor, one without a
// colon, and one whose head is not a whole decimal number all fail. A negative number passes here;
// ensureCustomFolder filters it out with its test for a value above zero.
Result<int64_t> parseValidityFromCursor(const std::string& cursor) {
  if (cursor.empty()) return Fail(Error::New("empty cursor"));
  auto colon = cursor.find(':');
  if (colon == std::string::npos) return Fail(Errorf("malformed cursor %s", Quote(cursor).c_str()));
  std::string head = cursor.substr(0, colon);
  try {
    size_t used = 0;
    long long v = std::stoll(head, &used, 10);
    // stoll by itself skips leading space, accepts a "+" and stops quietly at the first non-digit.
    // For "12ab" it returns 12 with used = 2, and the comparison with the head's size of 4 turns
    // that into a failure.
    if (used != head.size() || head.empty() || head[0] == '+' || std::isspace((unsigned char)head[0]))
      throw std::invalid_argument("trailing");
    return static_cast<int64_t>(v);
  } catch (...) {
    // Reached for an empty head and for a number too large for long long as well, since stoll
    // throws on both; all of them get the same message.
    Error cause = Errorf("strconv.ParseInt: parsing %s: invalid syntax", Quote(head).c_str());
    return Fail(Around("parse validity: ", cause));
  }
}

// Only adds rows: a stored folder keeps its type and sync position, and one missing from the given
// list is not removed. Names are compared exactly, including case. A row that cannot be created is
// logged and skipped, and the result is still success, so callers must look the folder up rather
// than rely on the return value.
Error MailboxActions::syncFoldersIntoDB(int64_t account_id, const std::vector<mailprovider::ProviderFolder>& folders) {
  auto stored = db::ListFoldersByAccount(DB(), account_id);
  std::set<std::string> have;
  if (stored)
    for (const auto& f : *stored) have.insert(f.RemoteName);
  for (const auto& pf : folders) {
    if (have.count(pf.Name)) continue;
    db::Folder f;
    f.AccountID = account_id;
    f.RemoteName = pf.Name;
    f.FolderType = classifyManagedFolderType(pf.Name);
    auto r = db::CreateFolder(DB(), f);
    if (!r) {
      Warnf("syncFoldersIntoDB: create %s: %s", Quote(pf.Name).c_str(), C(r.error()));
      continue;
    }
    // Keeps a name that occurs twice in the list from being inserted twice.
    have.insert(pf.Name);
  }
  return Error();
}

// Creates the folder on the server, relists, stores the new rows and then looks the folder up
// among them, because the server decides the final spelling. It waits on the network. Failure is
// reported as nullopt, and the callers then choose another way to move. Every exit after the
// provider is acquired must both release the handle and cancel the context.
std::optional<db::Folder> MailboxActions::ensureCustomFolder(int64_t account_id, const std::string& name) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kManagedFolderWhole);
  auto h = acquireProviderBackground(ctx, account_id);
  if (!h) {
    cancel();
    // For this one refusal a debug line is enough; other reasons for getting no provider are
    // logged as warnings.
    if (Is(h.error(), errCloudSynced)) {
      Debugf("ensureCustomFolder account %lld (%s): %s", (long long)account_id, C(name), C(h.error()));
    } else {
      Warnf("ensureCustomFolder account %lld: acquire provider: %s", (long long)account_id, C(h.error()));
    }
    return std::nullopt;
  }
  sync::ProviderPtr p = h->provider;
  if (Error err = propagateWithDeadline(p, kManagedFolderCall, "create_folder",
                                        [p, name](const Context& c) { return p->CreateFolder(c, name); })) {
    Warnf("ensureCustomFolder account %lld: create %s: %s", (long long)account_id, Quote(name).c_str(), C(err));
    // Released with false when the create or the relist failed, and with true on the later exits.
    h->release(false);
    cancel();
    return std::nullopt;
  }
  // The lambda holds its own reference, so the vector lives as long as the call that fills it,
  // whatever happens to this stack frame.
  auto listed = std::make_shared<std::vector<mailprovider::ProviderFolder>>();
  if (Error err = propagateWithDeadline(p, kManagedFolderCall, "list_folders", [p, listed](const Context& c) -> Error {
        auto r = p->ListFolders(c);
        if (!r) return r.error();
        *listed = std::move(*r);
        return Error();
      })) {
    Warnf("ensureCustomFolder account %lld: relist: %s", (long long)account_id, C(err));
    h->release(false);
    cancel();
    return std::nullopt;
  }
  // The result can be ignored because the lookup that follows decides whether the folder is there.
  Ignore(syncFoldersIntoDB(account_id, *listed));

  // The exact name first; a server that nests with "." or keeps the folder
  // under its inbox lists it under another spelling of the same type.
  std::optional<db::Folder> found;
  if (auto stored = db::ListFoldersByAccount(DB(), account_id)) {
    for (const auto& f : *stored)
      if (EqualFoldASCII(f.RemoteName, name)) found = f;
    std::string want = classifyManagedFolderType(name);
    // Both the type derived from the name and the stored type must agree. For "kestiva/done" this
    // finds a row "INBOX.kestiva.done" stored as "archive". The "custom" type is left out because
    // it would match any unmanaged folder.
    if (!found && want != "custom")
      for (const auto& f : *stored)
        if (classifyManagedFolderType(f.RemoteName) == want && FolderTypeOf(f) == want) found = f;
  }
  if (!found) {
    h->release(true);
    cancel();
    return std::nullopt;
  }
  std::string remote = found->RemoteName;
  auto state = sync::runIMAPWithDeadline<mailprovider::FolderState>(
      ctx, p, kManagedFolderWhole, "propagate folder_state", [p, remote, ctx] { return p->FolderState(ctx, remote); },
      sync::errIMAPOpStalled);
  // Failing to read the state does not fail the whole: the folder exists by now and is returned
  // with the values already stored.
  if (state) {
    auto validity = parseValidityFromCursor(state->NextCursor);
    if (validity && *validity > 0) {
      // UIDs mean something only together with their validity value, so the last seen UID goes
      // back to 0 in the same statement that stores the validity.
      auto w = DB().Exec("UPDATE folders SET last_uid = 0, uid_validity = ? WHERE id = ?", {*validity, found->ID});
      if (!w) {
        Warnf("ensureCustomFolder: stamp validity for %s: %s", Quote(remote).c_str(), C(w.error()));
      } else {
        // The returned copy changes only after the write succeeded, so it agrees with the row.
        found->UIDValidity = *validity;
        found->LastUID = 0;
      }
    }
  }
  if (opts_.trigger_sync) {
    if (Error err = opts_.trigger_sync(account_id))
      Warnf("ensureCustomFolder: trigger sync %lld: %s", (long long)account_id, C(err));
  }
  h->release(true);
  cancel();
  return found;
}

// Queues the server side of a move and leaves the local row alone. The source folder's remote name
// is passed in because the operation must name the folder the message is leaving, not the one it
// goes to. An empty clock means that no change was recorded for other devices.
Error MailboxActions::enqueueMoveOp(const db::EmailDB& email, const std::string& source_remote,
                                    const std::string& folder_type, bool mark_done, const std::string& batch_id,
                                    const std::string& clock) {
  db::Operation op;
  op.Kind = db::kOpMove;
  op.EmailID = email.ID;
  op.AccountID = email.AccountID;
  op.Payload = db::MovePayloadJSON(folder_type, mark_done, clock);
  op.SourceRemote = source_remote;
  op.ProviderMsgID = email.ProviderMessageID;
  op.RFCMessageID = email.MessageID.value_or("");
  op.BatchID = batch_id;
  auto r = db::AppendOperation(DB(), op);
  if (!r) {
    Logf("enqueueOp FAILED kind=move email=%s: %s — change will not propagate", C(email.ID), C(r.error()));
    return r.error();
  }
  // A batch wakes the drainer once it is all queued, so the drainer takes
  // it whole (one request for the hub of a cloud-mode account).
  if (batch_id.empty()) wakeDrainer();
  return Error();
}

// Gives the user a readable text while keeping kErrNoRows as the cause.
Error MessageGoneMeanwhile() {
  return Error::WithCause("the message is no longer here: it was moved or deleted meanwhile, perhaps on another device",
                          db::kErrNoRows);
}

// Only a missing row leads to the search for a copy standing in for the message; other errors are
// returned at once. If no copy is found, the first "no rows" error is returned. The row found may
// have a different ID from the one asked for, so callers must go on with the ID in the result.
Result<db::EmailDB> GetStandingEmail(db::Database& db, const std::string& email_id) {
  auto e = db::GetEmail(db, email_id);
  if (e || !Is(e.error(), db::kErrNoRows)) return e;
  auto standing = db::CopyStandingFor(db, email_id);
  if (!standing || !*standing) return e;
  return db::GetEmail(db, **standing);
}

// The empty batch ID makes the enqueue step wake the drainer itself.
Error MailboxActions::moveEmailToFolderType(const std::string& email_id, const std::string& folder_type,
                                            bool mark_done) {
  Error err = moveEmailToFolderTypeBatch(email_id, folder_type, mark_done, "");
  if (!err) emitRefresh();
  return err;
}

// Moves one message without refreshing the view. With a batch ID the caller must also wake the
// drainer after its last message. Depending on the folders and the account, the move is a
// dismissal, a queued operation with a local move, a queued operation that leaves the row in
// place, or a purely local change.
Error MailboxActions::moveEmailToFolderTypeBatch(const std::string& asked_id, const std::string& folder_type,
                                                 bool mark_done, const std::string& batch_id, ActionClock* action) {
  auto e = GetStandingEmail(DB(), asked_id);
  if (!e && Is(e.error(), db::kErrNoRows)) return MessageGoneMeanwhile();
  if (!e) return Around("get email: ", e.error());
  // The standing copy may have answered for the asked ID, so everything from here on uses the
  // row's own ID.
  const std::string email_id = e->ID;
  if (Error err = refuseForMessage(e->ID)) return err;
  auto source = db::GetFolderByID(DB(), e->FolderID);

  // Archiving a fired reminder that shows in no tab only dismisses it.
  if (folder_type == "archive" && source &&
      IsOneOf(FolderTypeOf(*source), {"spam", "trash", "sent", "drafts", "archive", "blocked"})) {
    auto sz = db::GetEmailSnoozeRow(DB(), email_id);
    // The reminder must already have fired; a pending one goes on to the ordinary move. The
    // dismissal queues no server operation and leaves the message in its folder.
    if (sz && sz->found && sz->row.Kind == "reminder" && !sz->row.FiredAt.empty()) {
      if (Error err = db::ClearEmailSnooze(DB(), email_id)) return Around("dismiss reminder: ", err);
      if (Error err = db::ClearEmailSplitInbox(DB(), email_id)) return Around("dismiss reminder: ", err);
      recordSynced(*e, "email_snooze", "", true, action);
      return Error();
    }
  }

  auto account = db::GetAccount(DB(), e->AccountID);
  bool cloud = account && account->CloudMode;
  // Whose move other devices weigh by its clock: a cloud-mode device's, and
  // the hub's own (the phone's, its passes', its replays').
  const bool clocked = cloud || opts_.server_primary;
  std::optional<db::Folder> target = operations::resolveFolderByType(DB(), e->AccountID, folder_type);
  std::string managed = operations::ManagedFolderFor(folder_type).value_or("");
  // A stored folder of the type is preferred; the server is contacted only when there is none and
  // the type has a managed name.
  if (!target && !managed.empty()) target = ensureCustomFolder(e->AccountID, managed);

  if (!target) {
    if (cloud) return moveCloudEmailWithoutLocalFolder(*e, folder_type, mark_done, batch_id, action);
    if (folder_type == "snoozed" || folder_type == "blocked") {
      // The server may be out of reach: the move still has to happen, so it
      // is queued with the managed folder to create on the way, and the row
      // stays until the server has it. A message that never reached the
      // server cannot be moved there at all.
      auto payload =
          operations::MoveCreatingManagedFolderPayload(*e, folder_type, mark_done, AwaitsServerMatch(DB(), e->ID));
      // Checked before anything is recorded or queued, so a message that cannot be moved leaves no
      // trace of the attempt.
      if (!payload) return payload.error();
      if (clocked) {
        recordSynced(*e, "email_folder", operations::folderChangePayload(folder_type, mark_done), false, action);
      }
      db::Operation op;
      op.Kind = db::kOpMove;
      op.EmailID = e->ID;
      op.AccountID = e->AccountID;
      op.Payload = std::move(*payload);
      op.SourceRemote = source ? source->RemoteName : "";
      op.ProviderMsgID = e->ProviderMessageID;
      op.RFCMessageID = e->MessageID.value_or("");
      op.BatchID = batch_id;
      auto r = db::AppendOperation(DB(), op);
      if (!r) return Around("enqueue move op: ", r.error());
      if (batch_id.empty()) wakeDrainer();
      // The row stays in its old folder for now, but its split inbox entry is cleared here.
      if (Error err = db::ClearEmailSplitInbox(DB(), e->ID)) return Around("local move: ", err);
      return Error();
    }
    Warnf("account %lld has no %s folder; %s → local-only fallback", (long long)e->AccountID,
          Quote(folder_type).c_str(), C(email_id));
    // Nothing is queued on this path. With mark_done the row is kept and marked, otherwise it is
    // deleted locally.
    if (mark_done) return db::MarkEmailDone(DB(), email_id);
    return db::DeleteEmail(DB(), email_id);
  }

  // Already in the target folder: there is nothing to queue, only the done mark may still be
  // missing.
  if (e->FolderID == target->ID) {
    if (mark_done) return db::MarkEmailDone(DB(), email_id);
    return Error();
  }
  if (!source) return Around("get source folder: ", source.error());
  // The record first: its clock goes to the hub with the move.
  std::string clock;
  if (clocked) {
    clock = recordSynced(*e, "email_folder", operations::folderChangePayload(folder_type, mark_done), false, action);
  }
  // Queued before the local move, so that a failed enqueue leaves the message where it was instead
  // of showing a move the server would never hear of.
  if (Error err = enqueueMoveOp(*e, source->RemoteName, folder_type, mark_done, batch_id, clock))
    return Around("enqueue move op: ", err);
  if (Error err = db::MoveEmailLocal(DB(), email_id, target->ID, target->RemoteName))
    return Around("local move: ", err);
  if (folder_type == "inbox" && !mark_done) settleBackInInbox(DB(), email_id);
  // A move between two folders of type trash must not overwrite the remembered origin with a trash
  // folder.
  if (folder_type == "trash" && FolderTypeOf(*source) != "trash") {
    // Restore puts it back here; without the row it goes to the inbox.
    if (Error err = db::RememberTrashOrigin(DB(), email_id, source->ID))
      Warnf("remember where %s came from: %s", C(email_id), C(err));
  }
  if (mark_done) {
    // Only a warning, because the move is already queued and applied locally by now.
    if (Error err = db::MarkEmailDone(DB(), email_id)) Warnf("mark done after archive %s: %s", C(email_id), C(err));
  }
  return Error();
}

// For a cloud-mode account with no local folder to put the row in. The change is recorded and
// queued, then the row is adjusted: trash deletes it, mark_done marks it, and otherwise it stays
// in its folder and only loses its split inbox entry. An unknown source folder is sent as an empty
// name.
Error MailboxActions::moveCloudEmailWithoutLocalFolder(const db::EmailDB& email, const std::string& folder_type,
                                                       bool mark_done, const std::string& batch_id,
                                                       ActionClock* action) {
  std::string source;
  if (auto f = db::GetFolderByID(DB(), email.FolderID)) source = f->RemoteName;
  const std::string clock =
      recordSynced(email, "email_folder", operations::folderChangePayload(folder_type, mark_done), false, action);
  if (Error err = enqueueMoveOp(email, source, folder_type, mark_done, batch_id, clock))
    return Around("enqueue move op: ", err);
  if (folder_type == "trash") return db::DeleteEmail(DB(), email.ID);
  if (mark_done) return db::MarkEmailDone(DB(), email.ID);
  return db::ClearEmailSplitInbox(DB(), email.ID);
}

// The check for messages removed elsewhere covers the whole selection before the first move. After
// that, a failing message does not stop or undo the others.
Error MailboxActions::bulkMoveToFolderType(const std::vector<std::string>& ids, const std::string& folder_type,
                                           bool mark_done) {
  if (ids.empty()) return Error();
  // The user's selection moves as a whole or not at all.
  if (Error err = RefuseIfRemovedElsewhere(DB(), ids)) return err;
  std::string batch = NewUUID();
  int failed = 0;
  Error first;
  for (const auto& id : ids) {
    if (Error err = moveEmailToFolderTypeBatch(id, folder_type, mark_done, batch)) {
      Logf("bulk %s: skip %s: %s", C(folder_type), C(id), C(err));
      // Only the first error is kept, as the cause and in the text: with 2 failures among 5
      // messages the result reads "bulk archive: 2 of 5 failed (first: ...)".
      if (!failed) first = err;
      ++failed;
    }
  }
  // Runs even after failures, since the messages that succeeded are queued and still need the
  // drainer.
  wakeDrainer();
  emitRefresh();
  if (failed)
    return Because(first, "bulk " + folder_type + ": " + std::to_string(failed) + " of " + std::to_string(ids.size()) +
                              " failed (first: " + first.Message() + ")");
  return Error();
}

// Moves the members of a conversation under one batch and one action clock. Unlike the bulk move,
// a member that fails is only logged and the call still succeeds; errors come back only from the
// check and from loading the thread.
Error MailboxActions::moveThreadToFolderType(const std::string& thread_id, GroupArg group,
                                             const std::string& folder_type, bool mark_done) {
  if (Error err = RefuseIfRemovedElsewhereInThread(DB(), thread_id, group)) return err;
  AccountScope accounts = resolveAccounts(group);
  auto members = db::GetThreadMessages(DB(), thread_id, accounts);
  if (!members) return Around("get thread messages: ", members.error());
  std::string batch = NewUUID();
  ActionClock action;
  for (const auto& m : *members) {
    auto f = db::GetFolderByID(DB(), m.FolderID);
    // Sent mail, drafts and trashed members stay where they are. A member whose folder cannot be
    // read is not skipped.
    if (f && IsOneOf(FolderTypeOf(*f), {"sent", "drafts", "trash"})) continue;
    if (Error err = moveEmailToFolderTypeBatch(m.ID, folder_type, mark_done, batch, &action))
      Warnf("move thread message %s: %s", C(m.ID), C(err));
  }
  wakeDrainer();
  emitRefresh();
  return Error();
}

// Collects the members to snooze first and moves them afterwards in one batch. Failures are only
// logged, as there is no return value.
void MailboxActions::moveThreadToSnoozed(const std::string& email_id, const std::optional<std::string>& thread_id,
                                         GroupArg group, bool archived_too, ActionClock* action) {
  std::vector<std::string> ids;
  if (thread_id && !thread_id->empty()) {
    auto members = db::GetThreadMessages(DB(), *thread_id, resolveAccounts(group));
    if (members) {
      for (const auto& m : *members) {
        auto f = db::GetFolderByID(DB(), m.FolderID);
        if (f && IsOneOf(FolderTypeOf(*f), {"sent", "spam", "trash", "drafts", "snoozed"})) continue;
        // Archived members come along only when the caller asks for it.
        if (f && !archived_too && FolderTypeOf(*f) == "archive") continue;
        ids.push_back(m.ID);
      }
    }
  }
  // Covers a message without a thread, a failed lookup and a thread whose members were all
  // filtered out. The given message is then moved without passing the folder filter: with one sent
  // and one archived member and archived_too false, email_id is still snoozed.
  if (ids.empty()) ids.push_back(email_id);
  std::string batch = NewUUID();
  ActionClock own;
  // A caller's clock is used when given, so these moves share it with the rest of the caller's
  // action; otherwise the local one serves this batch.
  if (!action) action = &own;
  for (const auto& id : ids) {
    if (Error err = moveEmailToFolderTypeBatch(id, "snoozed", false, batch, action)) {
      Warnf("snooze move %s: %s", C(id), C(err));
    }
  }
  wakeDrainer();
  emitRefresh();
}

Error MailboxActions::MoveEmailsToFolder(const MoveToFolderRequest& req) {
  // The work is done by a callback from the options; without one the request is refused with an
  // error.
  if (!opts_.move_emails_to_folder) return Error::New("move to folder: not wired");
  return opts_.move_emails_to_folder(req);
}

}  // namespace kestiva::services::mailbox
