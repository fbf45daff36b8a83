// Sends a device asks the hub for: structured sends (new mail, replies,
// forwards) and ready-made messages, through the user's send pipeline and
// operations queue. A Message-ID already accepted answers "duplicate"
// before anything else is looked at; a send of an account the hub no
// longer serves is refused next, before anything is queued.
#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/messages/resolve.h"
#include "core/encryption/base64.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/send/send.h"
#include "server/internal/cloudsync/device/device.h"
#include "server/internal/cloudsync/shared_sends.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

bool IsSendTooLarge(const Error& err) { return err && err.Message().find("too large") != std::string::npos; }

namespace {

Result<std::pair<std::shared_ptr<userSync>, db::Account>> sendAccount(Engine& e, const std::string& user_id,
                                                                      const std::string& address,
                                                                      const char* what) {
  auto us = e.getUserSync(user_id);
  if (!us) return Fail(us.error());
  auto a = db::GetAccountByEmail(*(*us)->db, address);
  if (!a) {
    return Fail(Wrap(std::string(what) + ": account " + Quote(address),
                     Is(a.error(), db::kErrNoRows) ? api::ErrAccountNotFound : a.error()));
  }
  return std::make_pair(*us, std::move(*a));
}

// The answer to a Message-ID sent before: "duplicate" for one accepted,
// the outcome-unknown refusal for one whose earlier attempt may have gone;
// nothing for one not seen before.
std::optional<Result<std::string>> EarlierAnswer(db::Database* d, int64_t account_id, const std::string& message_id) {
  switch (EarlierSend(d, account_id, message_id)) {
    case Earlier::kAccepted:
      return Result<std::string>(std::string("duplicate"));
    case Earlier::kOutcomeUnknown:
      return Result<std::string>(Fail(api::ErrSendOutcomeUnknown));
    case Earlier::kNone:
      break;
  }
  return std::nullopt;
}

// The device's answer as the hub's copy keeps it, under the hub's id of the
// account.
std::optional<db::SendRSVPRef> HandedReply(const db::Account& account, const std::optional<wire::MailSendRSVP>& rsvp) {
  if (!rsvp) return std::nullopt;
  db::SendRSVPRef ref;
  ref.AccountID = account.ID;
  ref.ICalUID = rsvp->ICalUID;
  ref.RecurrenceID = rsvp->RecurrenceID;
  ref.AttendeeEmail = rsvp->AttendeeEmail;
  ref.Partstat = rsvp->PartStat;
  ref.PrevPartstat = rsvp->PrevPartStat;
  ref.Sequence = rsvp->Sequence;
  ref.DTStamp = rsvp->DTStamp;
  ref.Summary = rsvp->Summary;
  return ref;
}

}  // namespace

Result<std::string> SendMail(Engine& e, const std::string& user_id, const std::string& address,
                             const wire::MailSendRequest& req) {
  auto found = sendAccount(e, user_id, address, "send");
  if (!found) return Fail(found.error());
  auto& [us, account] = *found;
  const std::string kind = ToLowerASCII(TrimSpace(req.Kind));
  if (auto earlier = EarlierAnswer(us->db.get(), account.ID, req.MessageID)) return std::move(*earlier);
  // Queued here, it would wait for a provider the hub dials no more.
  if (Error refused = refuseUnserved(*us, account)) return Fail(refused);

  std::shared_ptr<UploadStore> uploads = e.Uploads ? e.Uploads : DirUploadStore(e.dataDir());
  std::vector<services::send::SendAttachmentRef> refs;
  std::vector<std::string> used;
  for (const auto& a : req.Attachments) {
    services::send::SendAttachmentRef ref;
    ref.ContentID = a.ContentID;
    ref.Inline = a.Inline;
    if (!a.UploadID.empty()) {
      auto u = uploads->Resolve(user_id, a.UploadID);
      if (!u) return Fail(Error::New(api::kUploadGone));
      ref.Path = u->path;
      ref.Filename = !u->filename.empty() ? u->filename : a.Filename;
      used.push_back(a.UploadID);
    } else if (!a.SourceMessageID.empty() && !a.PartNum.empty()) {
      auto src = db::ResolveEmailIDByMessage(*us->db, account.Email, a.SourceMessageID);
      if (!src) return Fail(Wrap("send: resolve carried source " + Quote(a.SourceMessageID), src.error()));
      // Sending without the part would lose it silently: the device asks
      // again once the hub holds the message.
      if (!*src) {
        return Fail(Error::WithCause("send: attachment source " + Quote(a.SourceMessageID) + " not yet on server",
                                     api::ErrSendSourceNotYet));
      }
      ref.SourceEmailID = **src;
      ref.PartNum = a.PartNum;
      ref.Filename = a.Filename;
    } else {
      continue;
    }
    refs.push_back(std::move(ref));
  }

  Result<services::send::SendResult> sent = Fail(Error());
  if (kind == "new") {
    services::send::SendComposeRequest r;
    r.AccountID = account.ID;
    r.Subject = req.Subject;
    r.Body = req.Body;
    r.BodyHtml = req.BodyHTML;
    r.To = req.To;
    r.Cc = req.Cc;
    r.Bcc = req.Bcc;
    r.MessageID = req.MessageID;
    r.Attachments = std::move(refs);
    sent = us->send->SendCompose(&r);
  } else if (kind == "reply" || kind == "forward") {
    auto parent = db::ResolveEmailIDByMessage(*us->db, account.Email, req.SourceMessageID);
    if (!parent) return Fail(Wrap("send: resolve source " + Quote(req.SourceMessageID), parent.error()));
    if (!*parent) return Fail(api::ErrSendSourceNotYet);
    services::send::SendReplyRequest r;
    r.ParentEmailID = **parent;
    r.Mode = kind;
    r.Body = req.Body;
    r.BodyHtml = req.BodyHTML;
    r.To = req.To;
    r.Cc = req.Cc;
    r.Bcc = req.Bcc;
    r.MessageID = req.MessageID;
    r.Attachments = std::move(refs);
    sent = us->send->SendReply(&r);
  } else {
    return Fail(Errorf("send: unsupported kind %s", Quote(req.Kind).c_str()));
  }
  if (!sent) {
    if (Is(sent.error(), services::send::kErrAlreadyAccepted)) return std::string("duplicate");
    nlohmann::json detail = {{"kind", kind}, {"error", sent.error().Message()}};
    us->emit("send_error", "error", account.Email, "send " + kind + " failed", &detail);
    return Fail(sent.error());
  }
  for (const auto& id : used) uploads->Remove(user_id, id);
  return std::string("queued");
}

Result<std::string> SendRawMail(Engine& e, const std::string& user_id, const std::string& address,
                                const std::string& raw_base64, const std::string& message_id,
                                const std::vector<std::string>& recipients, const std::string& sent_folder,
                                const std::optional<wire::MailSendRSVP>& rsvp) {
  auto found = sendAccount(e, user_id, address, "send-raw");
  if (!found) return Fail(found.error());
  auto& [us, account] = *found;
  auto raw = encryption::Base64Decode(raw_base64);
  if (!raw) return Fail(Error::WithCause("send-raw: decode raw: " + raw.error().Message(), api::ErrRawNotBase64));
  // A device that lost the answer to its first request asks again with the
  // same Message-ID: one already taken (queued, being sent or sent) is a
  // duplicate, as for a structured send; the queue alone would take a sent
  // one again while its copy is not yet in Sent. Nor does it take one
  // whose earlier attempt failed without an answer, which may have gone.
  if (auto earlier = EarlierAnswer(us->db.get(), account.ID, message_id)) return std::move(*earlier);
  if (Error refused = refuseUnserved(*us, account)) return Fail(refused);
  // The queue takes what it is given; a message the provider would refuse
  // for its size is refused here, before it waits in the outbox.
  auto status = [&]() -> Result<std::string> {
    if (Error err = services::send::checkMessageSize(
            raw->size(), mailprovider::factory::CapabilitiesFor(&account).MaxAttachmentBytes)) {
      return Fail(err);
    }
    return us->send->EnqueueRawSend(account.ID, recipients, *raw, message_id, sent_folder, HandedReply(account, rsvp));
  }();
  if (!status) {
    nlohmann::json detail = {{"error", status.error().Message()}};
    us->emit("send_error", "error", account.Email, "raw send failed", &detail);
    return Fail(status.error());
  }
  return status;
}

}  // namespace kestiva::server::cloudsync
