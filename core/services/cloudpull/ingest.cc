// One live feed row becomes the desktop's copy of the message: folded into
// a row this desktop synced from the provider itself when one exists,
// otherwise stored in a placeholder slot (negative uid from the
// Message-ID), keeping local decisions the hub may not know yet (a queued
// read or flag change, a Done row's tab, a manual tab).
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/attachments/attachments.h"
#include "core/db/attachments/attachments_tx.h"
#include "core/db/messages/cloud_copies.h"
#include "core/db/messages/bodies.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/ingest_tx.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/operations/masks.h"
#include "core/db/operations/payloads.h"
#include "core/services/cloudpull/internal.h"
#include "core/services/cloudpull/puller.h"
#include "core/services/operations/service.h"

namespace kestiva::services::cloudpull {

namespace {

constexpr Duration kBodyRetention = std::chrono::hours(24 * 45);
constexpr int kSlots = 16;

bool IsSentType(std::string_view t) { return EqualFoldASCII(TrimSpace(t), "sent"); }

std::optional<std::string> Opt(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

const char* C(const std::string& s) { return s.c_str(); }

}  // namespace

bool withinBodyRetention(const std::string& timestamp, TimePoint now) {
  if (timestamp.empty()) return true;
  auto t = ParseRFC3339(timestamp);
  if (!t) return true;
  return now - *t <= kBodyRetention;
}

std::string cloudThreadIDOrSelfRoot(const std::optional<std::string>& thread_id, const std::string& message_id,
                                    const std::string& record_id) {
  if (thread_id && !Blank(*thread_id)) return *thread_id;
  if (!message_id.empty()) return message_id;
  return record_id;
}

std::optional<db::Folder> CloudPuller::resolveCloudFolder(const db::Account& account, const std::string& name,
                                                          const std::string& folder_type) {
  if (name.empty()) return std::nullopt;
  // A managed folder is the type of mail it holds here, whatever type the
  // hub gives it: moves of that type find it by its type.
  if (auto f = db::GetFolderByRemoteName(*DB, account.ID, name)) return operations::WithManagedType(*DB, *f);
  db::Folder f;
  f.AccountID = account.ID;
  f.RemoteName = name;
  if (!folder_type.empty()) f.FolderType = folder_type;
  if (const std::string managed = operations::ManagedFolderType(name); !managed.empty()) f.FolderType = managed;
  auto made = db::CreateFolder(*DB, f);
  if (made) return *made;
  if (auto again = db::GetFolderByRemoteName(*DB, account.ID, name)) return operations::WithManagedType(*DB, *again);
  Logf("cloudpull: create folder %s: %s", Quote(name).c_str(), C(made.error().Message()));
  return std::nullopt;
}

namespace {

// The store one row is applied through. HandleStore: each call through the
// handle, each write its own transaction (the live pull). GroupStore: every
// read and write inside the group's one write transaction, so a row sees the
// group's earlier rows; what cannot run there (creating a folder, re-keying
// a placeholder, a join notice's test) marks the row for the handle.
struct HandleStore {
  CloudPuller& p;
  db::Database& db;

  bool ForHandle(const db::CloudMailRow&) { return false; }
  std::optional<db::Folder> Folder(const db::Account& account, const db::CloudMailRow& row) {
    return p.resolveCloudFolder(account, row.Folder, row.FolderType);
  }
  std::optional<db::Folder> HeldFolder(const db::Account& account, const std::string& name) {
    auto f = db::GetFolderByRemoteName(db, account.ID, name);
    return f ? std::optional<db::Folder>(std::move(*f)) : std::nullopt;
  }
  std::optional<db::Folder> FolderByID(int64_t id) {
    auto f = db::GetFolderByID(db, id);
    return f ? std::optional<db::Folder>(std::move(*f)) : std::nullopt;
  }
  Error RepointPlaceholder(int64_t account_id, const db::CloudMailRow& row) {
    return db::RepointSentPlaceholder(db, account_id, row.PrevMessageID, row.MessageID);
  }
  Result<std::string> LiveServerRow(int64_t account_id, const std::string& message_id) {
    return db::LiveServerRowIDForMessageID(db, account_id, message_id);
  }
  Result<std::string> LiveServerRowInFolder(int64_t account_id, int64_t folder_id, const std::string& message_id) {
    return db::LiveServerRowIDInFolder(db, account_id, folder_id, message_id);
  }
  Result<db::SlotOccupant> SlotOccupant(int64_t account_id, int64_t folder_id, int64_t uid) {
    return db::EmailSlotOccupant(db, account_id, folder_id, uid);
  }
  Result<std::optional<db::SentPlaceholderRow>> SentPlaceholder(int64_t account_id, const std::string& message_id) {
    return db::SentPlaceholderForMessageID(db, account_id, message_id);
  }
  Result<db::EmailDB> GetEmail(const std::string& id) { return db::GetEmail(db, id); }
  bool BodyEquals(const std::string& id, const std::string& plain, const std::string& html) {
    return db::EmailBodyEquals(db, id, plain, html);
  }
  Error UpdateBody(const std::string& id, const std::string&, const std::string& plain, const std::string& html) {
    return db::UpdateEmailBody(db, id, plain, html);
  }
  Error PutPrivacy(const std::string& id, const db::CloudPrivacy& p) {
    return db::PutEmailPrivacy(db, id, p.Trackers, p.Services, p.Images, p.Version, "hub");
  }
  Error SetRead(const std::string& id, bool read) { return db::SetEmailReadState(db, id, read); }
  Error SetImportant(const std::string& id, bool important) { return db::MarkEmailImportant(db, id, important); }
  Error MarkUndone(const std::string& id) { return db::MarkEmailUndone(db, id); }
  Result<db::ExecResult> Exec(std::string_view sql, const db::Args& args) { return db.Exec(sql, args); }
  Result<bool> Upsert(const db::EmailDB& e) { return db::UpsertEmailIfPlaced(db, e); }
  Result<bool> AccountHere(int64_t account_id) {
    db::Row r = db.QueryRow("SELECT EXISTS (SELECT 1 FROM accounts WHERE id = ?)", {account_id});
    if (!r.ok()) return Fail(r.Err());
    return r.Bool(0);
  }
  // A stale copy of a message gives what the user set on it (notes,
  // snooze, marks) to the copy that stands for the message, and goes.
  Error MergeInto(const std::string& from, const std::string& to) {
    return db.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      auto gone = db::RemoveMirroredCopyTx(tx, from, to, db.clock().Now());
      return gone ? Error() : gone.error();
    });
  }
  Result<bool> TakeKeptState(int64_t account_id, const std::string& message_id, const std::string& email_id) {
    return db::TakeKeptState(db, account_id, message_id, email_id);
  }
  void MirrorAttachments(const db::EmailDB& e, const std::string& message_id) {
    if (auto m = db::MirrorAttachmentMetadata(db, e.ID, e.AccountID, *e.AttachmentMetadata); !m) {
      Logf("cloudpull: mirror attachments %s: %s", C(message_id), C(m.error().Message()));
    }
  }
};

struct GroupStore {
  db::Database& db;
  db::Tx& tx;
  // The account's folders by remote name, read before the group: the group
  // creates none.
  const std::map<std::string, db::Folder>& folders;
  bool forHandle = false;
  // The body-written hooks, for after the commit.
  std::vector<std::pair<std::string, imageprivacy::Analysis>> bodiesWritten;

  bool ForHandle(const db::CloudMailRow& row) {
    return (!row.PrevMessageID.empty() && row.PrevMessageID != row.MessageID) ||
           db::IsJoinNoticeMessageID(row.MessageID);
  }
  std::optional<db::Folder> Folder(const db::Account&, const db::CloudMailRow& row) {
    if (row.Folder.empty()) return std::nullopt;
    if (auto it = folders.find(row.Folder); it != folders.end()) return it->second;
    forHandle = true;
    return std::nullopt;
  }
  std::optional<db::Folder> HeldFolder(const db::Account&, const std::string& name) {
    if (auto it = folders.find(name); it != folders.end()) return it->second;
    return std::nullopt;
  }
  std::optional<db::Folder> FolderByID(int64_t id) {
    for (const auto& [name, f] : folders) {
      if (f.ID == id) return f;
    }
    return std::nullopt;
  }
  Error RepointPlaceholder(int64_t, const db::CloudMailRow&) { return {}; }  // such rows go to the handle
  Result<std::string> LiveServerRow(int64_t account_id, const std::string& message_id) {
    return db::LiveServerRowIDForMessageIDTx(tx, account_id, message_id);
  }
  Result<std::string> LiveServerRowInFolder(int64_t account_id, int64_t folder_id, const std::string& message_id) {
    return db::LiveServerRowIDInFolderTx(tx, account_id, folder_id, message_id);
  }
  Result<db::SlotOccupant> SlotOccupant(int64_t account_id, int64_t folder_id, int64_t uid) {
    return db::EmailSlotOccupantTx(tx, account_id, folder_id, uid);
  }
  Result<std::optional<db::SentPlaceholderRow>> SentPlaceholder(int64_t account_id, const std::string& message_id) {
    return db::SentPlaceholderForMessageIDTx(tx, account_id, message_id);
  }
  Result<db::EmailDB> GetEmail(const std::string& id) { return db::GetEmailTx(tx, id); }
  bool BodyEquals(const std::string& id, const std::string& plain, const std::string& html) {
    return db::EmailBodyEqualsTx(tx, id, plain, html);
  }
  Error UpdateBody(const std::string& id, const std::string& subject, const std::string& plain,
                   const std::string& html) {
    auto analysis = db::UpdateEmailBodyTx(tx, id, subject, plain, html);
    if (!analysis) return analysis.error();
    bodiesWritten.emplace_back(id, std::move(*analysis));
    return {};
  }
  Error PutPrivacy(const std::string& id, const db::CloudPrivacy& p) {
    return db::PutEmailPrivacyTx(tx, id, p.Trackers, p.Services, p.Images, p.Version, "hub");
  }
  Error SetRead(const std::string& id, bool read) { return db::SetEmailReadStateTx(tx, id, read); }
  Error SetImportant(const std::string& id, bool important) { return db::MarkEmailImportantTx(tx, id, important); }
  Error MarkUndone(const std::string& id) { return db::MarkEmailUndoneTx(tx, id); }
  Result<db::ExecResult> Exec(std::string_view sql, const db::Args& args) { return tx.Exec(sql, args); }
  Result<bool> Upsert(const db::EmailDB& e) { return db::UpsertEmailIfPlacedTx(tx, e); }
  Result<bool> AccountHere(int64_t account_id) {
    db::Row r = tx.QueryRow("SELECT EXISTS (SELECT 1 FROM accounts WHERE id = ?)", {account_id});
    if (!r.ok()) return Fail(r.Err());
    return r.Bool(0);
  }
  Error MergeInto(const std::string& from, const std::string& to) {
    auto gone = db::RemoveMirroredCopyTx(tx, from, to, db.clock().Now());
    return gone ? Error() : gone.error();
  }
  Result<bool> TakeKeptState(int64_t account_id, const std::string& message_id, const std::string& email_id) {
    return db::TakeKeptStateTx(tx, account_id, message_id, email_id);
  }
  void MirrorAttachments(const db::EmailDB& e, const std::string& message_id) {
    if (auto m = db::MirrorAttachmentMetadataTx(tx, e.ID, e.AccountID, *e.AttachmentMetadata); !m) {
      Logf("cloudpull: mirror attachments %s: %s", C(message_id), C(m.error().Message()));
    }
  }
};

template <class S>
std::pair<int64_t, std::string> ResolvePlaceholderSlot(S& s, int64_t account_id, int64_t folder_id,
                                                       const std::string& message_id, int64_t start_uid) {
  int64_t uid = start_uid;
  for (int i = 0; i < kSlots; ++i) {
    if (i > 0) uid = db::PlaceholderUID(message_id + "#" + std::to_string(i));
    auto occ = s.SlotOccupant(account_id, folder_id, uid);
    if (!occ || !occ->Found) return {uid, ""};
    if (occ->MessageID == message_id) return {uid, occ->ID};
  }
  // Every slot holds another message: further alternates until a free one,
  // so that no other message's row is overwritten.
  Logf("cloudpull: placeholder slots of %s full (account %lld, folder %lld)", C(message_id),
       static_cast<long long>(account_id), static_cast<long long>(folder_id));
  for (int i = kSlots;; ++i) {
    uid = db::PlaceholderUID(message_id + "#" + std::to_string(i));
    auto occ = s.SlotOccupant(account_id, folder_id, uid);
    if (!occ || !occ->Found) return {uid, ""};
    if (occ->MessageID == message_id) return {uid, occ->ID};
  }
}

template <class S>
void StoreCloudPrivacy(S& s, const std::string& email_id, const db::CloudMailRow& row) {
  if (!row.Privacy || email_id.empty()) return;
  if (Error err = s.PutPrivacy(email_id, *row.Privacy)) {
    Logf("cloudpull: privacy %s: %s", C(row.MessageID), C(err.Message()));
  }
}

// The occupant's read and important states where a queued local change of
// them has not reached the hub yet. The operations queue is not written by
// the ingest, so it is read through the handle.
void KeepPendingState(db::Database& db, const db::EmailDB& occupant, bool* read, bool* important) {
  if (*read == occupant.IsRead && *important == occupant.IsImportant) return;
  auto ops = db::OpenOpsForEmails(db, {occupant.ID});
  if (!ops) return;
  auto it = ops->find(occupant.ID);
  if (it == ops->end()) return;
  const db::OpMask mask = db::MaskForOps(it->second);
  if (mask.Seen) *read = occupant.IsRead;
  if (mask.Flagged) *important = occupant.IsImportant;
}

// Moves a row onto the hub's tab ("" for none) unless the user's own choice
// holds it: a tab set by hand, or, where `done_holds`, a Done mark (the
// inbox's own: out of the inbox a tab shows nowhere, and the hub's is the
// one every device keeps).
template <class S>
Error AdoptTab(S& s, const db::EmailDB& row, const std::string& tab, bool done_holds = true) {
  if ((done_holds && row.IsDone) || row.ManualSplitInboxID || row.SplitInboxID.value_or("") == tab) return {};
  auto r = s.Exec("UPDATE emails SET split_inbox_id = NULLIF(?, '') WHERE id = ? AND split_inbox_id IS NOT NULLIF(?, '')",
                  {tab, row.ID, tab});
  return r ? Error() : r.error();
}

// The tab of a message is the hub's, decided once for every device: the
// tab its row carries, and none where it carries none, except in the
// inbox, where a message always has a tab: there a row the hub left
// without one takes this device's (nullopt).
std::optional<std::string> HubTab(const db::CloudMailRow& row, const std::string& folder_type) {
  if (!Blank(row.SplitInboxID)) return std::string(TrimSpace(row.SplitInboxID));
  if (EqualFoldASCII(TrimSpace(folder_type), "inbox")) return std::nullopt;
  return std::string();
}

// Whether a move or delete of the row made on this device is still on its
// way to the hub (the hub's rows do not show it yet).
bool LocalMovePending(db::Database& db, const std::string& email_id) {
  auto ops = db::OpenOpsForEmails(db, {email_id});
  if (!ops) return true;
  auto it = ops->find(email_id);
  return it != ops->end() && db::MaskForOps(it->second).MoveOrDelete;
}

// The hub's read and important states onto a local row of the message.
template <class S>
Error TakeHubFlags(S& s, db::Database& db, const db::EmailDB& held, const db::CloudMailRow& row, bool sent) {
  bool read = row.IsRead || sent;
  bool important = row.IsImportant;
  if (read == held.IsRead && important == held.IsImportant) return {};
  KeepPendingState(db, held, &read, &important);
  if (read != held.IsRead) {
    if (Error err = s.SetRead(held.ID, read)) return err;
  }
  if (important != held.IsImportant) {
    if (Error err = s.SetImportant(held.ID, important)) return err;
  }
  return {};
}

// The hub's read, important and tab onto a local row that stands for the
// message in the hub row's folder.
template <class S>
Error TakeHubState(S& s, db::Database& db, const db::Folder& folder, const db::EmailDB& held,
                   const db::CloudMailRow& row) {
  const std::string type = !row.FolderType.empty() ? row.FolderType : folder.FolderType.value_or("");
  if (Error err = TakeHubFlags(s, db, held, row, IsSentType(type))) return err;
  const std::optional<std::string> tab = HubTab(row, type);
  if (!tab) return {};
  db::EmailDB now = held;
  // The hub holds the message in its inbox, in a tab: it is no longer Done
  // there (put back in the Inbox on another device), unless this device's
  // own Done is still on its way.
  if (now.IsDone && !tab->empty() && EqualFoldASCII(TrimSpace(type), "inbox") && !LocalMovePending(db, now.ID)) {
    if (Error err = s.MarkUndone(now.ID)) return err;
    now.IsDone = false;
  }
  return AdoptTab(s, now, *tab, EqualFoldASCII(TrimSpace(type), "inbox"));
}

template <class S>
Error CorrectHeldServerRow(S& s, db::Database& db, const db::Account& account, const db::CloudMailRow& row) {
  auto folder = s.HeldFolder(account, row.Folder);
  if (!folder) return {};
  auto held_id = s.LiveServerRowInFolder(account.ID, folder->ID, row.MessageID);
  if (!held_id) return held_id.error();
  if (held_id->empty()) return {};
  auto held = s.GetEmail(*held_id);
  if (!held) return held.error();
  return TakeHubState(s, db, *folder, *held, row);
}

// On Gmail one message sits in several folders at once (its labels) and the
// hub sends a row per label, so a row in another folder is no move there.
bool FoldersAreLabels(const db::Account& account) {
  if (EqualFoldASCII(account.Provider, "gmail")) return true;
  const std::string host = ToLowerASCII(TrimSpace(account.IMAPHost));
  for (std::string_view d : {"gmail.com", "googlemail.com"}) {
    if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// A copy this desktop synced from the provider before the account moved to
// the hub follows a move made elsewhere: when the hub's row is in another
// folder, this desktop holds no copy of its own there and has no local
// move or delete of the message still on its way (the user's own move wins
// until the hub has it), the copy moves into the hub's folder. Its uid there is a
// placeholder slot, as for every row the hub owns: the provider's uid meant
// the old folder only. Thread, body and flags stay on the row; its tab
// becomes the hub's. The moved row, or nothing when the copy stays where it
// is.
template <class S>
Result<std::optional<db::EmailDB>> FollowHubFolder(S& s, db::Database& db, const db::Account& account,
                                                   const db::CloudMailRow& row, const std::string& held_id) {
  if (row.Folder.empty() || FoldersAreLabels(account)) return std::optional<db::EmailDB>();
  auto held = s.GetEmail(held_id);
  if (!held) return Fail(held.error());
  if (auto target = s.HeldFolder(account, row.Folder); target && target->ID == held->FolderID) {
    return std::optional<db::EmailDB>();
  }
  // Only from a folder known to be the copy's own, and never between a Sent
  // copy and another: those are two copies of one message, not a move.
  auto current = s.FolderByID(held->FolderID);
  if (!current || current->AccountID != account.ID || IsSentType(current->FolderType.value_or("")) ||
      IsSentType(row.FolderType)) {
    return std::optional<db::EmailDB>();
  }
  auto folder = s.Folder(account, row);
  if (!folder || folder->ID == held->FolderID || IsSentType(folder->FolderType.value_or(""))) {
    return std::optional<db::EmailDB>();
  }
  // A read or flag change on its way does not hold the copy back: it goes
  // to the hub by Message-ID wherever the copy is, and the hub's tombstone
  // for the folder it left would take a copy that stayed. Nor does this
  // device's own move into the hub row's folder: the row is its answer
  // (the copy may have waited where it was for want of that folder here).
  std::string type = operations::ManagedFolderType(folder->RemoteName);
  if (type.empty()) type = !row.FolderType.empty() ? row.FolderType : folder->FolderType.value_or("");
  auto moving = db::MovingCopyOutside(db, account.ID, row.MessageID, folder->ID, type, folder->RemoteName);
  if (!moving) return Fail(moving.error());
  if (*moving == held->ID) return std::optional<db::EmailDB>();
  // A copy into the hub row's folder that keeps its source leaves this one
  // where it is: the hub's row there is the new copy, not this one moved.
  auto ops = db::OpenOpsForEmails(db, {held->ID});
  if (!ops) return Fail(ops.error());
  if (auto it = ops->find(held->ID); it != ops->end()) {
    for (const auto& op : it->second) {
      if (op.Kind != db::kOpMove) continue;
      if (auto p = db::ParseMovePayload(op.Payload); p && p->KeepSource) return std::optional<db::EmailDB>();
    }
  }
  auto there = s.LiveServerRowInFolder(account.ID, folder->ID, row.MessageID);
  if (!there) return Fail(there.error());
  if (!there->empty()) return std::optional<db::EmailDB>();
  auto [uid, occupant_id] =
      ResolvePlaceholderSlot(s, account.ID, folder->ID, row.MessageID, db::PlaceholderUID(row.MessageID));
  if (!occupant_id.empty()) return std::optional<db::EmailDB>();  // the hub's own copy is already there
  auto moved = s.Exec("UPDATE emails SET folder_id = ?, folder_name = ?, uid = ? WHERE id = ? AND uid > 0",
                      {folder->ID, row.Folder, uid, held->ID});
  if (!moved) return Fail(moved.error());
  Logf("cloudpull: own copy of %s follows the hub from %s to %s", C(row.MessageID), C(Quote(current->RemoteName)),
       C(Quote(row.Folder)));
  held->FolderID = folder->ID;
  held->FolderName = row.Folder;
  held->UID = uid;
  if (Error err = TakeHubState(s, db, *folder, *held, row)) return Fail(err);
  return std::optional<db::EmailDB>(std::move(*held));
}

template <class S>
Result<CloudPuller::Ingested> IngestCloudRow(S& s, db::Database& db, TimePoint now, const db::Account& account,
                                             const db::CloudMailRow& row, const tabs::catContext& cat) {
  CloudPuller::Ingested out;
  if (row.MessageID.empty()) return out;
  // The account was removed here while its rows were on their way from the
  // hub: nothing of it is stored (its folders are gone with it).
  auto here = s.AccountHere(account.ID);
  if (!here) return Fail(here.error());
  if (!*here) {
    Logf("cloudpull: %s: the account %s is no longer on this computer; the hub's row is skipped", C(row.MessageID),
         C(account.Email));
    return out;
  }
  const bool body_kept = (!row.BodyPlain.empty() || !row.BodyHTML.empty()) && withinBodyRetention(row.Timestamp, now);

  if (!row.PrevMessageID.empty() && row.PrevMessageID != row.MessageID) {
    if (Error err = s.RepointPlaceholder(account.ID, row)) {
      Logf("cloudpull: repoint sent placeholder %s: %s", C(row.MessageID), C(err.Message()));
    }
  }

  // A row this desktop synced from the provider stands for the message.
  if (auto held = s.LiveServerRow(account.ID, row.MessageID); held && !held->empty()) {
    if (body_kept && !s.BodyEquals(*held, row.BodyPlain, row.BodyHTML)) {
      if (Error err = s.UpdateBody(*held, row.Subject, row.BodyPlain, row.BodyHTML)) {
        Logf("cloudpull: body onto existing row %s: %s", C(row.MessageID), C(err.Message()));
      }
    }
    StoreCloudPrivacy(s, *held, row);
    auto moved = FollowHubFolder(s, db, account, row, *held);
    if (!moved) return Fail(moved.error());
    if (*moved) return out;
    if (Error err = CorrectHeldServerRow(s, db, account, row)) return Fail(err);
    return out;
  }

  auto folder = s.Folder(account, row);
  if (!folder) {
    if (row.Folder.empty()) return out;
    return Fail(Errorf("resolve folder %s", Quote(row.Folder).c_str()));
  }
  // The managed folders are known by their names: a hub that stored one as
  // "custom" still means the folder this device's own move of that type
  // goes to.
  std::string folder_type = operations::ManagedFolderType(folder->RemoteName);
  if (folder_type.empty()) folder_type = !row.FolderType.empty() ? row.FolderType : folder->FolderType.value_or("");
  const bool sent = IsSentType(folder_type);
  int64_t start_uid = db::PlaceholderUID(row.MessageID);

  // This device's own move (or deletion) of the message has not reached the
  // hub yet, so the hub's row still shows it where it was: a copy made there
  // now would stay beside the moved one, whichever change wins. The hub
  // sends the row again once it has the move; until then only its read and
  // flagged states are taken.
  if (!sent && !FoldersAreLabels(account)) {
    auto moving = db::MovingCopyOutside(db, account.ID, row.MessageID, folder->ID, folder_type, folder->RemoteName);
    if (!moving) return Fail(moving.error());
    if (!moving->empty()) {
      auto held = s.GetEmail(*moving);
      if (!held) return Fail(held.error());
      if (Error err = TakeHubFlags(s, db, *held, row, false)) return Fail(err);
      return out;
    }
    // A copy this device moved is elsewhere while the hub's row, the answer
    // to that move, is here: the hub applied the move (and the copy waited
    // where it was for want of the folder here), or kept another device's
    // later change, and then no tombstone of the folder this device's move
    // went to comes. That copy follows the hub's row, with what the user
    // set on it, rather than a second copy being made beside it; where the
    // hub's copy is here already, it takes over what the other one held.
    auto stale = db::MovedCopyOutside(db, account.ID, row.MessageID, folder->ID, folder_type, folder->RemoteName);
    if (!stale) return Fail(stale.error());
    if (!stale->empty()) {
      auto [slot, occupant_id] = ResolvePlaceholderSlot(s, account.ID, folder->ID, row.MessageID, start_uid);
      if (occupant_id.empty()) {
        auto moved = s.Exec("UPDATE emails SET folder_id = ?, folder_name = ?, uid = ? WHERE id = ?",
                            {folder->ID, row.Folder, slot, *stale});
        if (!moved) return Fail(moved.error());
      } else if (Error err = s.MergeInto(*stale, occupant_id)) {
        return Fail(err);
      }
      Logf("cloudpull: this device's moved copy of %s follows the hub to %s", C(row.MessageID),
           C(Quote(row.Folder)));
    }
  }

  if (sent) {
    auto optimistic = s.SentPlaceholder(account.ID, row.MessageID);
    if (optimistic && *optimistic) {
      const auto& o = **optimistic;
      if (o.FolderID != folder->ID) {
        if (body_kept) {
          if (Error err = s.UpdateBody(o.ID, row.Subject, row.BodyPlain, row.BodyHTML)) {
            Logf("cloudpull: body onto optimistic Sent row %s: %s", C(row.MessageID), C(err.Message()));
          }
        }
        StoreCloudPrivacy(s, o.ID, row);
        return out;
      }
      start_uid = o.UID;
    }
  }

  auto [uid, occupant_id] = ResolvePlaceholderSlot(s, account.ID, folder->ID, row.MessageID, start_uid);

  db::EmailDB e;
  e.ID = NewUUID();
  e.AccountID = account.ID;
  e.FolderID = folder->ID;
  e.UID = uid;
  e.MessageID = row.MessageID;
  e.SenderName = row.SenderName;
  e.SenderEmail = row.SenderEmail;
  e.Subject = row.Subject;
  e.Preview = row.Preview;
  e.Timestamp = row.Timestamp;
  e.IsRead = row.IsRead;
  e.IsImportant = row.IsImportant;
  e.HasAttachment = row.HasAttach;
  e.FolderName = row.Folder;
  e.ToAddrs = Opt(row.ToAddrs);
  e.CcAddrs = Opt(row.CcAddrs);
  e.InReplyTo = Opt(row.InReplyTo);
  e.References = Opt(row.References);
  e.Labels = Opt(row.Labels);
  e.ListUnsubscribe = Opt(row.ListUnsubscribe);
  e.Precedence = Opt(row.Precedence);
  e.ThreadID = cloudThreadIDOrSelfRoot(Opt(row.ThreadID), row.MessageID, e.ID);
  if (!row.AttachmentMetadata.empty()) {
    e.AttachmentMetadata = row.AttachmentMetadata;
    e.AttachmentCount = row.AttachmentCount;
  }

  std::optional<db::EmailDB> occupant;
  if (!occupant_id.empty()) {
    if (auto got = s.GetEmail(occupant_id)) occupant = std::move(*got);
  }
  const bool has_occupant = !occupant_id.empty();

  const std::optional<std::string> hub_tab = HubTab(row, folder_type);
  if (hub_tab) {
    e.SplitInboxID = hub_tab->empty() ? std::nullopt : std::optional<std::string>(*hub_tab);
  } else {
    const auto labels = tabs::parseLabelsJSON(e.Labels);
    const tabs::ResolveResult r = has_occupant ? cat.resolve(labels, e, folder) : cat.resolveArrival(labels, e, folder);
    e.SplitInboxID = r.tab;
    if (!has_occupant && r.firstContactRescue) e.FirstContactPrompt = true;
  }
  if (row.FirstContactPrompt.value_or(false)) e.FirstContactPrompt = true;
  if (!has_occupant && row.NeedsSenderDecision.value_or(false)) e.NeedsSenderDecision = true;

  if (occupant) {
    KeepPendingState(db, *occupant, &e.IsRead, &e.IsImportant);
    if (occupant->IsDone) e.SplitInboxID = occupant->SplitInboxID;
  }
  if (sent) e.IsRead = true;

  auto placed = s.Upsert(e);
  if (!placed) {
    Logf("cloudpull: upsert %s: %s", C(row.MessageID), C(placed.error().Message()));
    return Fail(placed.error());
  }
  if (!*placed) {
    Logf("cloudpull: %s: the account %s or its folder %s was removed on this computer meanwhile; the hub's row is "
         "skipped",
         C(row.MessageID), C(account.Email), C(Quote(row.Folder)));
    return out;
  }
  if (has_occupant) e.ID = occupant_id;
  // The message's copy here, new or not (a try cut short after the upsert
  // comes back to it as the occupant): what the user set on a copy of it
  // that went is this one's, where this one holds nothing of that kind.
  if (auto took = s.TakeKeptState(account.ID, row.MessageID, e.ID); !took) {
    Logf("cloudpull: kept state onto %s: %s", C(row.MessageID), C(took.error().Message()));
    return Fail(took.error());
  }
  if (occupant && hub_tab) {
    if (Error err = AdoptTab(s, *occupant, *hub_tab)) {
      Logf("cloudpull: adopt server category for %s: %s", C(row.MessageID), C(err.Message()));
    }
  }
  if (e.AttachmentMetadata) s.MirrorAttachments(e, row.MessageID);
  if (body_kept && (!has_occupant || !s.BodyEquals(e.ID, row.BodyPlain, row.BodyHTML))) {
    if (Error err = s.UpdateBody(e.ID, e.Subject, row.BodyPlain, row.BodyHTML)) {
      Logf("cloudpull: body %s: %s", C(row.MessageID), C(err.Message()));
    }
  }
  StoreCloudPrivacy(s, e.ID, row);
  out.stored = true;
  out.isNew = !has_occupant;
  out.record = std::move(e);
  return out;
}

}  // namespace

std::pair<int64_t, std::string> CloudPuller::resolvePlaceholderSlot(int64_t account_id, int64_t folder_id,
                                                                    const std::string& message_id,
                                                                    int64_t start_uid) {
  HandleStore s{*this, *DB};
  return ResolvePlaceholderSlot(s, account_id, folder_id, message_id, start_uid);
}

void CloudPuller::storeCloudPrivacy(const std::string& email_id, const db::CloudMailRow& row) {
  HandleStore s{*this, *DB};
  StoreCloudPrivacy(s, email_id, row);
}

Error CloudPuller::correctHeldServerRow(const db::Account& account, const db::CloudMailRow& row) {
  HandleStore s{*this, *DB};
  return CorrectHeldServerRow(s, *DB, account, row);
}

Result<CloudPuller::Ingested> CloudPuller::ingestCloudMailErr(const db::Account& account, const db::CloudMailRow& row,
                                                              const tabs::catContext& cat) {
  HandleStore s{*this, *DB};
  return IngestCloudRow(s, *DB, clock->Now(), account, row, cat);
}

void ingestCloudRows(CloudPuller& p, const Context& ctx, const db::Account& account,
                     const std::vector<db::CloudMailRow>& rows, size_t begin, size_t end, const tabs::catContext& cat,
                     const std::function<bool(size_t, const Result<CloudPuller::Ingested>&)>& done) {
  db::Database& db = *p.DB;
  size_t at = begin;
  while (at < end && !ctx.Done()) {
    std::map<std::string, db::Folder> folders;
    if (auto listed = db::ListFoldersByAccount(db, account.ID)) {
      for (auto& f : *listed) {
        db::Folder typed = operations::WithManagedType(db, std::move(f));
        std::string name = typed.RemoteName;
        folders.emplace(std::move(name), std::move(typed));
      }
    }
    std::vector<Result<CloudPuller::Ingested>> got;
    // The row that ends the group early: it failed, or it goes through the
    // handle.
    std::optional<Result<CloudPuller::Ingested>> stopped_with;
    bool for_handle = false;
    std::vector<std::pair<std::string, imageprivacy::Analysis>> bodies;
    const TimePoint now = p.clock->Now();
    Error err = db.WriteTx(ctx, db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      got.clear();
      stopped_with.reset();
      for_handle = false;
      GroupStore g{db, tx, folders, false, {}};
      for (size_t i = at; i < end; ++i) {
        if (g.ForHandle(rows[i])) {
          for_handle = true;
          break;
        }
        if (auto r = tx.Exec("SAVEPOINT cloud_row"); !r) return r.error();
        const size_t bodies_before = g.bodiesWritten.size();
        auto one = IngestCloudRow(g, db, now, account, rows[i], cat);
        if (g.forHandle || !one) {
          // Undo what the row wrote; the rows before it stay in the group.
          if (auto r = tx.Exec("ROLLBACK TO cloud_row"); !r) return r.error();
          if (auto r = tx.Exec("RELEASE cloud_row"); !r) return r.error();
          g.bodiesWritten.resize(bodies_before);
          if (g.forHandle) {
            for_handle = true;
          } else {
            stopped_with = std::move(one);
          }
          break;
        }
        if (auto r = tx.Exec("RELEASE cloud_row"); !r) return r.error();
        got.push_back(std::move(one));
        // A user's write waiting for the connection goes next.
        if (db.ForegroundWritePending(Duration::zero())) break;
      }
      bodies = std::move(g.bodiesWritten);
      return {};
    });
    if (err) {
      // The group as a whole did not commit (its transaction could not be
      // had, was lost or did not commit): its rows one at a time through
      // the handle, as the live pull applies them.
      if (ctx.Done()) return;
      Logf("cloudpull: account %s: group of %zu row(s) not applied at once (%s); one by one",
           account.Email.c_str(), end - at, C(err.Message()));
      for (; at < end && !ctx.Done(); ++at) {
        if (!done(at, p.ingestCloudMailErr(account, rows[at], cat))) return;
      }
      return;
    }
    for (const auto& [id, analysis] : bodies) db::FireBodyWritten(db, id, analysis);
    for (auto& one : got) {
      if (!done(at++, one)) return;
    }
    if (stopped_with) {
      if (!done(at++, *stopped_with)) return;
    } else if (for_handle) {
      if (!done(at, p.ingestCloudMailErr(account, rows[at], cat))) return;
      ++at;
    }
  }
}

}  // namespace kestiva::services::cloudpull
