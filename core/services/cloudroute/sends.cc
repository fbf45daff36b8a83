// Sends of cloud-mode accounts, handed to the hub. See route.h.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/net/transient.h"
#include "core/services/cloudroute/route.h"
#include "core/services/hubclient/session.h"
#include "core/services/operations/errors.h"
#include "core/wire/wire.h"

namespace kestiva::services::cloudroute {

namespace {

// A file's last path element ("" for a path ending in "/").
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The texts avoid the drainer's words for things that are gone for good:
// a file that is missing now may be put back, so the send is retried and
// never goes out without it.
Error MissingFile(const std::string& path) {
  return Errorf("read attachment: the file %s is missing from this computer \xE2\x80\x94 put it back or remove the "
                "attachment",
                Quote(path).c_str());
}

Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Fail(MissingFile(path));
    return Fail(Errorf("read attachment: %s", std::strerror(errno)));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(Errorf("read attachment: %s", std::strerror(errno)));
  return bytes;
}

// An error of a call to the hub that nothing answered (the hub or the
// way to it away, a relay or front with no hub behind it, a call that ran
// out of time) is marked as the hub's absence, whatever its words: the
// send waits for the hub, and says it waits for the sync server.
Error markHubAway(const Error& err) {
  if (!Is(err, hubclient::kErrHubUnreachable) && net::attemptEndOf(err) != net::AttemptEnd::kAway) return err;
  return Error::WithPayload(err.Message(), operations::HubAway{}, withQueueStatus(err));
}

// The hub's answer to a send, for the queue: a refusal that no retry can
// change ends the send at once with the hub's reason; an upload the hub
// has let go (410) is made again by a retry; a send of an account the hub
// no longer serves (410 too, told apart by the hub's words) waits here for
// a sign-in, spending nothing; and the sign-in, conflict and rate answers
// pass as they are.
Error sendAnswerError(const Error& err) {
  if (Error away = markHubAway(err); operations::hubAway(away)) return away;
  const int code = hubclient::StatusCode(err);
  // The hub handed this Message-ID to the mail server before and never
  // heard back: neither it nor this device can know whether it went, and
  // only the user sends it again.
  if (code == 409 && ToLowerASCII(hubclient::HubReason(err)).find("send outcome unknown") != std::string::npos) {
    return Error::WithPayload(operations::errSendOutcomeUnknown.Message() + " (the sync server's earlier try)",
                              operations::HubStatus{code}, operations::errSendOutcomeUnknown);
  }
  if (code == 410) {
    const std::string why = hubclient::HubReason(err);
    if (operations::saysHubNoLongerServes(why)) {
      return Error::WithCause(err.Message() + ": " + why, operations::errWaitingForSignIn);
    }
    return withQueueStatus(err);
  }
  if (!PermanentProviderStatus(code)) return withQueueStatus(err);
  std::string text = std::string(operations::kHubRefusedSend) + " (status " + std::to_string(code) + ")";
  if (std::string reason = hubclient::HubReason(err); !reason.empty()) text += ": " + reason;
  Error refused = Error::WithPayload(std::move(text), operations::HubStatus{code}, operations::errHubRefusedSend);
  // The hub's answer as its client recorded it stays the fact the queue's
  // readers go by.
  if (const AttemptOutcome* answered = OutcomeOf(err)) return WithOutcome(refused, *answered);
  return refused;
}

}  // namespace

Error HubRoute::SendRawViaServer(int64_t account_id, const std::vector<std::string>& recipients,
                                 const std::string& raw, const std::string& message_id,
                                 const std::string& sent_folder, const std::optional<db::SendRSVPRef>& reply) {
  if (host_->BaseURL().empty()) return hubclient::kErrHubUnreachable;
  auto account = db::GetAccount(*db_, account_id);
  if (!account) return Wrap("send-raw: resolve account " + std::to_string(account_id), account.error());
  wire::MailSendRawRequest req;
  req.Account = account->Email;
  req.Raw = encryption::Base64Encode(raw);
  req.Recipients = recipients;
  req.RFCMessageID = message_id;
  req.SentFolder = sent_folder;
  if (reply) {
    req.RSVP = wire::MailSendRSVP{reply->ICalUID,      reply->RecurrenceID, reply->AttendeeEmail, reply->Partstat,
                                  reply->PrevPartstat, reply->Sequence,     reply->DTStamp,       reply->Summary};
  }
  auto [bounded, cancel] = WithTimeout(Context::Background(), kHubCallLimit);
  auto got = host_->Requester()->Post(bounded, "/mail/send-raw", "", wire::JSONText(req));
  cancel();
  if (!got) return sendAnswerError(got.error());
  return {};
}

Error HubRoute::SendStructuredViaServer(const Context& ctx, int64_t, const std::string& message_id,
                                        const db::StructuredSend& structured) {
  auto status = sendStructured(ctx, message_id, structured);
  return status ? Error() : status.error();
}

Result<std::string> HubRoute::sendStructured(const Context& ctx, const std::string& message_id,
                                             const db::StructuredSend& s) {
  if (host_->BaseURL().empty()) return Fail(hubclient::kErrHubUnreachable);
  wire::MailSendRequest req;
  req.Account = s.AccountEmail;
  req.Kind = s.Kind;
  req.SourceMessageID = s.ParentMessageID;
  req.To = s.To;
  req.Cc = s.Cc;
  req.Bcc = s.Bcc;
  req.Subject = s.Subject;
  req.Body = s.BodyPlain;
  req.BodyHTML = s.BodyHTML;
  req.MessageID = message_id;
  for (const auto& a : s.Attachments) {
    wire::MailSendAttachment w;
    w.Filename = a.Filename;
    w.ContentID = a.ContentID;
    w.Inline = a.Inline;
    if (!TrimSpace(a.LocalPath).empty()) {
      auto id = uploadAttachment(ctx, a.LocalPath, a.Filename);
      if (!id) return Fail(markHubAway(Wrap("send-structured: upload " + Quote(a.Filename), id.error())));
      w.UploadID = *id;
    } else if (!TrimSpace(a.SourceMessageID).empty() && !TrimSpace(a.PartNum).empty()) {
      w.SourceMessageID = a.SourceMessageID;
      w.PartNum = a.PartNum;
    } else {
      continue;  // nothing the hub could attach
    }
    req.Attachments.push_back(std::move(w));
  }
  auto [bounded, cancel] = WithTimeout(ctx, kHubCallLimit);
  auto got = host_->Requester()->Post(bounded, "/mail/send", "", wire::JSONText(req));
  cancel();
  if (!got) return Fail(sendAnswerError(got.error()));
  std::string status;
  try {
    auto j = nlohmann::json::parse(*got);
    if (j.is_object()) wire::ReadKey(j, "status", status);
  } catch (const std::exception& e) {
    return Fail(Errorf("send-structured: decode answer: %s", e.what()));
  }
  return status;
}

Result<std::string> HubRoute::uploadAttachment(const Context& ctx, const std::string& path,
                                               const std::string& filename) {
  auto key = host_->dek();
  if (!key || key->size() != keys::kDEKSize) return Fail(Error::New("no data key on this device"));
  // The size first: a file the hub would refuse is never read into memory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(MissingFile(path));
    return Fail(Errorf("read attachment: %s", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read attachment: %s is not a file", Quote(path).c_str()));
  if (st.st_size > kUploadMaxBytes) {
    return Fail(Errorf("attachment %s is too large to send through your sync server (%lld MB; the limit is %lld MB)",
                       Quote(BaseName(path)).c_str(), static_cast<long long>((st.st_size + (1 << 20) - 1) >> 20),
                       static_cast<long long>(kUploadMaxBytes >> 20)));
  }
  auto bytes = ReadWhole(path);
  if (!bytes) return Fail(bytes.error());
  auto blob = keys::EncryptWithKey(*key, *bytes);
  if (!blob) return Fail(Wrap("seal attachment", blob.error()));
  bytes->clear();
  std::string name(TrimSpace(filename));
  if (name.empty()) name = BaseName(path);
  auto meta = keys::EncryptWithKey(*key, nlohmann::json{{"filename", name}}.dump());
  if (!meta) return Fail(Wrap("seal attachment meta", meta.error()));
  nlohmann::json body = {{"meta", encryption::Base64Encode(*meta)}, {"blob", encryption::Base64Encode(*blob)}};
  blob->clear();
  auto [bounded, cancel] = WithTimeout(ctx, kUploadLimit);
  auto got = uploads_->Post(bounded, "/lumbet/upload", "", body.dump());
  cancel();
  if (!got) return Fail(withQueueStatus(got.error()));
  std::string id;
  try {
    auto j = nlohmann::json::parse(*got);
    if (j.is_object()) wire::ReadKey(j, "uploadId", id);
  } catch (const std::exception& e) {
    return Fail(Errorf("upload: decode answer: %s", e.what()));
  }
  if (TrimSpace(id).empty()) return Fail(Error::New("upload returned no id"));
  return id;
}

}  // namespace kestiva::services::cloudroute
