// The hub-side triage applier. See apply.h.
#include "core/services/cloudroute/apply.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/resolve.h"
#include "core/db/senders/decisions.h"
#include "core/db/triage/triage.h"
#include "core/db/views/participants.h"
#include "core/metasync/metasync.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/errors.h"
#include "core/services/operations/named_folder.h"
#include "core/services/operations/service.h"
#include "core/services/operations/synced_changes.h"

namespace kestiva::services::cloudroute {

namespace {

// The message's field a change sets, named as the record kind that carries
// the same change between devices.
const char* FieldOf(const wire::CloudTriageRequest& req) {
  if (req.Kind == "flag") return req.Flag == "flagged" ? operations::kChangeEmailFlagged : operations::kChangeEmailRead;
  return operations::kChangeEmailFolder;
}

Error Apply(send::SendService& send, db::Database& d, const db::Account& account, const wire::CloudTriageRequest& req);

// Devices' changes of one message are weighed one at a time, each in the
// message's turn.
KeyedMutex::Held MessageTurn(db::Database& d, const std::string& key) {
  static KeyedMutex messages;
  return messages.Lock(std::to_string(reinterpret_cast<uintptr_t>(&d)) + "\x1f" + key);
}

// Two folder decisions met on one message of a conversation, and the later
// one stands there: `lost` is the clock of the other, `stands` the clock of
// the one that stands.
struct ConversationFollow {
  std::string message_id;
  std::string lost, stands;
};

void FollowInConversation(send::SendService& send, db::Database& d, const db::Account& account,
                          const ConversationFollow& f, const mailbox::SyncedChangeHook& own_record);

// The sender of the message a block's move puts into Blocked; "" for any
// other change, or a message the hub does not hold.
std::string BlockMoveSender(db::Database& d, const db::Account& account, const wire::CloudTriageRequest& req) {
  if (req.Kind != "move" || req.FolderType != "blocked") return "";
  auto id = db::ResolveEmailIDByMessage(d, account.Email, req.RFCMessageID);
  if (!id || !*id) return "";
  auto row = db::GetEmail(d, **id);
  if (!row) return "";
  return ToLowerASCII(TrimSpace(row->SenderEmail));
}

// Whether a block's move of a message from `sender` into Blocked, made at
// `held`, was overtaken by a later decision about the sender that is not a
// block (a VIP another device made a moment after, an unblock): the
// decision that stands says where the sender's mail is, wherever the move
// and the decision's record arrive in turn. The move is the block's, so it
// is weighed as of the block: a device stamps its block's moves with the
// block's own clock, and one that stamped them a tick or more after it (an
// older one) has its move weighed by the block's clock when it is held
// here, so that a VIP taken between the block and its moves still wins.
constexpr std::string_view kBlockKind = "sender_block";

bool BlockMoveOvertaken(db::Database& d, const db::Account& account, const std::string& sender,
                        const std::string& held) {
  if (sender.empty()) return false;
  auto pref = db::GetSenderPreference(d, account.ID, sender);
  if (!pref || (*pref && (*pref)->Decision == "block")) return false;
  const std::string key = ToLowerASCII(TrimSpace(account.Email)) + "|" + sender;
  auto read = db::AppliedHLC(d, std::string(kBlockKind), key);
  const std::string block = read ? *read : "";
  // The block withdrawn after the move (its record's deletion).
  if (!block.empty() && metasync::ClockWins(block, held)) return true;
  const std::string& made = !block.empty() ? block : held;
  for (std::string_view kind : metasync::kSenderDecisionKinds) {
    if (kind == kBlockKind) continue;
    auto clock = db::AppliedHLC(d, std::string(kind), key);
    if (clock && !clock->empty() && metasync::ClockWins(*clock, made)) return true;
  }
  return false;
}

// The message's folder as a record of its own, stamped later than the
// refused move: the move counts as seen here (it changed nothing), and the
// place kept is the hub's later word. A device that took the move's record
// moves its copy back by this one (a copy it synced from the server itself
// takes its folder from such records, never from the hub's rows).
void PublishKeptPlace(db::Database& d, const wire::CloudTriageRequest& req, const std::string& key,
                      const std::string& held, const db::EmailDB& row, const mailbox::SyncedChangeHook& own_record) {
  if (!own_record) return;
  auto folder = db::GetFolderByID(d, row.FolderID);
  if (!folder) return;
  if (Error err = db::RecordAppliedHLC(d, operations::kChangeEmailFolder, key, held)) {
    Logf("cloud triage: record the clock of %s: %s", Quote(req.RFCMessageID).c_str(), err.Message().c_str());
  }
  const std::string type = folder->FolderType.value_or("");
  const std::string payload = type.empty() || type == "custom" ? operations::namedFolderChangePayload(folder->RemoteName)
                                                               : operations::folderChangePayload(type, false);
  own_record(row, operations::kChangeEmailFolder, payload, false, "");
}

}  // namespace

Error CheckCloudTriageRequest(const wire::CloudTriageRequest& req) {
  if (TrimSpace(req.RFCMessageID).empty()) return Error::New("cloud triage: missing rfc message-id");
  if (req.Kind == "flag") {
    // A flag the hub does not know would otherwise be carried out as some
    // other change of the message. The phone names the read state "read".
    if (req.Flag == "seen" || req.Flag == "read" || req.Flag == "flagged") return {};
    return Error::WithCause(operations::errCloudTriageRejected.Message() + ": unknown flag " + Quote(req.Flag),
                            operations::errCloudTriageRejected);
  }
  for (const char* kind : {"move", "delete", "move_folder"}) {
    if (req.Kind == kind) return {};
  }
  return Errorf("cloud triage: unknown kind %s", Quote(req.Kind).c_str());
}

namespace {

Error WeighAndApply(send::SendService& send, db::Database& d, int64_t account_id, const wire::CloudTriageRequest& req,
                    const mailbox::SyncedChangeHook& own_record, std::optional<ConversationFollow>* follow) {
  if (Error err = CheckCloudTriageRequest(req)) return err;
  auto account = db::GetAccount(d, account_id);
  if (!account) return Wrap("cloud triage: account " + std::to_string(account_id), account.error());
  // A change made before the one the hub holds for the field loses, as its
  // record loses in the records feed: every device then takes the later
  // one from there, and from the hub's row of the message. A change without
  // a clock (an older device) is applied as it comes.
  auto clock = metasync::ParseHLC(req.HLC);
  if (!clock) return Apply(send, d, *account, req);
  const std::string held = metasync::HeldClock(*clock, UnixMillis(d.clock().Now())).String();
  const char* field = FieldOf(req);
  const std::string key = operations::LogicalKey(account->Email, req.RFCMessageID);
  // Devices' changes of one message arrive on several requests at once;
  // each is weighed against the last one applied and applied in turn. A
  // managed folder a move needs is made before, so that the provider is not
  // asked while others wait.
  if (req.Kind == "move") {
    Ignore(send.Queue().resolveOrProvisionFolderType(Context::Background(), account_id, req.FolderType));
  }
  auto turn = MessageTurn(d, key);
  // A block's move is weighed against the sender's decision and queued in
  // the sender's turn: while no decision pushed by another device is half
  // stored or moving the sender's mail, so that a VIP taken a moment after
  // either finds the move queued (and brings the mail back behind it) or
  // overtakes it here.
  const std::string blocked_sender = BlockMoveSender(d, *account, req);
  std::optional<KeyedMutex::Held> sender_turn;
  if (!blocked_sender.empty()) sender_turn = db::SenderDecisionTurn(d, account->ID, blocked_sender);
  auto applied = db::AppliedHLC(d, field, key);
  if (!applied) return Wrap("cloud triage: read the applied clock", applied.error());
  if (!applied->empty() && !metasync::ClockWins(held, *applied)) {
    Logf("cloud triage: %s of %s at %s is older than the change applied at %s; kept that one", req.Kind.c_str(),
         Quote(req.RFCMessageID).c_str(), held.c_str(), applied->c_str());
    if (req.Kind == "move" && held != *applied) *follow = ConversationFollow{req.RFCMessageID, held, *applied};
    // The device that made it holds its copy where its change put it until
    // the hub's row says otherwise, and nothing about the row changes now:
    // it goes out again so that the device follows the change that stands.
    if (auto id = db::ResolveEmailIDByMessage(d, account->Email, req.RFCMessageID); id && *id) {
      if (Error err = db::RefeedEmail(d, **id)) {
        Logf("cloud triage: send %s again: %s", Quote(req.RFCMessageID).c_str(), err.Message().c_str());
      }
    }
    return {};
  }
  if (BlockMoveOvertaken(d, *account, blocked_sender, held)) {
    Logf("cloud triage: block move of %s at %s came after a later decision about its sender; kept its place",
         Quote(req.RFCMessageID).c_str(), held.c_str());
    if (auto id = db::ResolveEmailIDByMessage(d, account->Email, req.RFCMessageID); id && *id) {
      if (auto row = db::GetEmail(d, **id)) PublishKeptPlace(d, req, key, held, *row, own_record);
      if (Error err = db::RefeedEmail(d, **id)) {
        Logf("cloud triage: send %s again: %s", Quote(req.RFCMessageID).c_str(), err.Message().c_str());
      }
    }
    return {};
  }
  if (Error err = Apply(send, d, *account, req)) return err;
  if (Error err = db::RecordAppliedHLC(d, field, key, held)) {
    Logf("cloud triage: record the clock of %s: %s", Quote(req.RFCMessageID).c_str(), err.Message().c_str());
  }
  if (req.Kind == "move" && !applied->empty()) *follow = ConversationFollow{req.RFCMessageID, *applied, held};
  return {};
}

// A decision about a conversation moves each of its messages by itself,
// and two made about one conversation on two devices at nearly the same
// moment meet message by message: a snooze made from the inbox as another
// device's archive of the conversation arrives takes only what its device
// has not yet seen archived. Weighed one message at a time, the
// conversation would end split. Where the snooze is the later decision on a
// message the archive was also made for, the conversation's messages that
// the same archive put in the archive (their folder holds its clock) go to
// Snoozed with it and hold the same snooze, as a snooze of a conversation
// another device archived a moment before takes its archived messages: the
// conversation ends in one place, the later decision's, on the server and
// every device. A message whose folder another decision set since keeps its
// place.
void FollowInConversation(send::SendService& send, db::Database& d, const db::Account& account,
                          const ConversationFollow& f, const mailbox::SyncedChangeHook& own_record) {
  auto id = db::ResolveEmailIDByMessage(d, account.Email, f.message_id);
  if (!id || !*id) return;
  auto leader = db::GetEmail(d, **id);
  if (!leader || !leader->ThreadID || leader->ThreadID->empty()) return;
  auto at = db::GetFolderByID(d, leader->FolderID);
  if (!at) return;
  // A snooze is the one decision about a conversation that leaves part of
  // it where it is (what lies in the archive, for a snooze made from the
  // inbox), so the one that can end split.
  const std::string type = at->FolderType.value_or("");
  if (type != "snoozed") return;
  auto members = db::GetThreadMessages(d, *leader->ThreadID, {account.ID});
  if (!members) {
    Logf("cloud triage: the conversation of %s: %s", Quote(f.message_id).c_str(), members.error().Message().c_str());
    return;
  }
  std::optional<db::EmailSnoozeRow> snooze;
  if (type == "snoozed") {
    if (auto row = db::GetEmailSnoozeRow(d, leader->ID); row && row->found && row->row.FiredAt.empty()) {
      snooze = row->row;
    }
  }
  for (const db::Email& m : *members) {
    if (m.ID == leader->ID || !m.MessageID || TrimSpace(*m.MessageID).empty() || *m.MessageID == f.message_id) {
      continue;
    }
    auto from = db::GetFolderByID(d, m.FolderID);
    if (!from || from->FolderType.value_or("") != "archive") continue;
    const std::string key = operations::LogicalKey(account.Email, *m.MessageID);
    auto turn = MessageTurn(d, key);
    auto applied = db::AppliedHLC(d, operations::kChangeEmailFolder, key);
    if (!applied || *applied != f.lost) continue;
    wire::CloudTriageRequest move;
    move.Kind = "move";
    move.RFCMessageID = *m.MessageID;
    move.FolderType = type;
    move.MarkDone = leader->IsDone;
    Logf("cloud triage: %s follows %s of its conversation to %s: the change at %s that moved both lost there to the "
         "one at %s",
         Quote(*m.MessageID).c_str(), Quote(f.message_id).c_str(), Quote(at->RemoteName).c_str(), f.lost.c_str(),
         f.stands.c_str());
    if (Error err = Apply(send, d, account, move)) {
      Logf("cloud triage: move %s with its conversation: %s", Quote(*m.MessageID).c_str(), err.Message().c_str());
      continue;
    }
    if (Error err = db::RecordAppliedHLC(d, operations::kChangeEmailFolder, key, f.stands)) {
      Logf("cloud triage: record the clock of %s: %s", Quote(*m.MessageID).c_str(), err.Message().c_str());
    }
    auto row = db::GetEmail(d, m.ID);
    if (!row) continue;
    if (snooze) {
      if (Error err = db::ApplySyncedEmailSnooze(d, m.ID, snooze->SnoozeUntil, snooze->Condition, snooze->Kind,
                                                 snooze->CreatedAt, "")) {
        Logf("cloud triage: snooze %s with its conversation: %s", Quote(*m.MessageID).c_str(), err.Message().c_str());
      }
    }
    // Devices that sync the mail from the server themselves take the place
    // (and the snooze) from the hub's records, not from its rows.
    if (!own_record) continue;
    own_record(*row, operations::kChangeEmailFolder, operations::folderChangePayload(type, move.MarkDone), false, "");
    if (snooze) {
      operations::SnoozeRecord rec{snooze->SnoozeUntil, snooze->Condition, snooze->Kind, snooze->CreatedAt, ""};
      own_record(*row, "email_snooze", operations::SnoozeRecordPayload(rec), false, "");
    }
  }
}

}  // namespace

Error ApplyCloudTriage(send::SendService& send, db::Database& d, int64_t account_id,
                       const wire::CloudTriageRequest& req, const mailbox::SyncedChangeHook& own_record) {
  std::optional<ConversationFollow> follow;
  Error err = WeighAndApply(send, d, account_id, req, own_record, &follow);
  if (err || !follow) return err;
  // Out of the message's turn: each of the others is weighed in its own.
  if (auto account = db::GetAccount(d, account_id)) FollowInConversation(send, d, *account, *follow, own_record);
  return {};
}

namespace {

Error Apply(send::SendService& send, db::Database& d, const db::Account& account, const wire::CloudTriageRequest& req) {
  const int64_t account_id = account.ID;
  auto id = db::ResolveEmailIDByMessage(d, account.Email, req.RFCMessageID);
  if (!id) return Wrap("cloud triage resolve", id.error());
  if (!*id) return operations::errCloudTriageNotYet;
  auto row = db::GetEmail(d, **id);
  if (!row) return Wrap("cloud triage get email", row.error());
  std::string current;
  if (auto f = db::GetFolderByID(d, row->FolderID)) current = f->RemoteName;
  auto& ops = send.Queue();
  auto queue = [&](const char* kind, std::string payload) {
    db::Operation o;
    o.EmailID = row->ID;
    o.AccountID = account_id;
    o.Kind = kind;
    o.Payload = std::move(payload);
    o.SourceRemote = current;
    o.ProviderMsgID = row->ProviderMessageID;
    o.RFCMessageID = req.RFCMessageID;
    return ops.enqueueOp(std::move(o));
  };

  if (req.Kind == "flag") {
    const std::string flag = req.Flag == "flagged" ? "flagged" : "seen";
    if (Error err = queue(db::kOpSetFlag, db::SetFlagPayloadJSON(flag, req.Value))) {
      return Wrap("cloud triage enqueue flag op", err);
    }
    return flag == "seen" ? db::SetEmailReadState(d, row->ID, req.Value) : db::MarkEmailImportant(d, row->ID, req.Value);
  }
  if (req.Kind == "move") {
    auto target = ops.resolveOrProvisionFolderType(Context::Background(), account_id, req.FolderType);
    if (!target && operations::ManagedFolderFor(req.FolderType)) {
      // Its managed folder could not be made now (the server out of reach):
      // the move waits in the queue and makes the folder on the way. The
      // hub's copy stays where the server has it until the move lands, out
      // of the inbox tabs meanwhile, as a device's own move of it waits.
      auto payload = operations::MoveCreatingManagedFolderPayload(*row, req.FolderType, req.MarkDone);
      if (!payload) return payload.error();
      if (Error err = queue(db::kOpMove, std::move(*payload))) return Wrap("cloud triage enqueue move op", err);
      if (req.MarkDone) return db::MarkEmailDone(d, row->ID);
      return db::ClearEmailSplitInbox(d, row->ID);
    }
    if (!target) {
      // Nothing at the provider to move to: the hub's copy alone changes.
      if (req.MarkDone) return db::MarkEmailDone(d, row->ID);
      return db::MoveEmailToFolderTypeLocal(d, row->ID, req.FolderType);
    }
    if (target->ID != row->FolderID) {
      if (Error err = queue(db::kOpMove, db::MovePayloadJSON(req.FolderType, req.MarkDone))) {
        return Wrap("cloud triage enqueue move op", err);
      }
      if (Error err = db::MoveEmailLocal(d, row->ID, target->ID, target->RemoteName)) {
        // The move is queued all the same, and its answer files the row
        // (and tells the feed it left here): asking again would only queue
        // it twice.
        if (!db::IsSlotCollision(err)) return Wrap("cloud triage local move", err);
        Logf("cloud triage: %s stays in %s until the server has moved it", Quote(req.RFCMessageID).c_str(),
             Quote(current).c_str());
      }
    }
    if (req.MarkDone) {
      Ignore(db::MarkEmailDone(d, row->ID));
    } else if (req.FolderType == "inbox") {
      // Its tab is decided here, once, for every device that mirrors it.
      mailbox::settleBackInInbox(d, row->ID);
    }
    return {};
  }
  if (req.Kind == "delete") {
    if (Error err = queue(db::kOpDelete, "{}")) return Wrap("cloud triage enqueue delete op", err);
    return db::DeleteEmail(d, row->ID);
  }
  if (req.Kind == "move_folder") {
    send::CloudMoveRequest m{req.RFCMessageID, req.TargetFolder, req.CreateTarget, req.KeepSource};
    return send.applyCloudMoveToFolder(account_id, *row, current, m);
  }
  // Every kind is one CheckCloudTriageRequest let through.
  return Errorf("cloud triage: unknown kind %s", Quote(req.Kind).c_str());
}

}  // namespace

}  // namespace kestiva::services::cloudroute
