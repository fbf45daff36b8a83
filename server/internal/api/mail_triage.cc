// Triage changes and sends of cloud-mode accounts: the handlers check the
// request and hand it to the user's state in the engine, which holds the
// provider session.
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/encryption/base64.h"
#include "core/join/notice.h"
#include "core/net/transient.h"
#include "server/internal/api/mail_area.h"
#include "server/internal/api/mail_routes.h"

namespace kestiva::server::api {

namespace {

constexpr size_t kTriageBatchMax = 500;
// A request the hub could not carry out because its mail server did not
// answer: no refusal, so a front's status (503) says so to every queue.
constexpr std::string_view kMailServerAway = "the mail server is not answering";
// A request the hub could not carry out because its mail server answered
// that it cannot take it now (busy, grey listing, a limit of the hour): 503
// with a time to come back, which every queue weighs as a request for a
// later try (the hub's own queue waits such answers out by itself).
constexpr std::string_view kMailServerLater = "the mail server asked to try again later";
// The time to come back it names when the server named none.
constexpr Duration kMailServerLaterWait = std::chrono::minutes(1);

// The answer to a request the hub could not carry out for want of its mail
// server: one that asked for a later try, or one that did not answer.
// False when neither.
bool MailServerNotNow(net::ResponseWriter& w, const Error& err) {
  switch (net::attemptEndOf(err)) {
    case net::AttemptEnd::kLater: {
      const Duration wait = std::max(net::retryAfterHintOf(err), kMailServerLaterWait);
      w.SetHeader("Retry-After",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      Plain(w, 503, kMailServerLater);
      return true;
    }
    case net::AttemptEnd::kAway: Plain(w, 503, kMailServerAway); return true;
    default: return false;
  }
}

// How long a request may spend looking up at the provider the messages the
// hub does not hold; the rest of a batch answers "not yet synced" and the
// device asks again.
constexpr Duration kTriageLookupBudget = std::chrono::seconds(20);

// A body decoded into the route's record; false when it is not JSON of
// that shape.
template <class T>
bool DecodeRecord(const net::ServerRequest& r, T& out) {
  auto j = ParseBoundedJSON(r.body);
  if (!j || !j->is_object()) return false;
  try {
    out = j->get<T>();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

std::string ShortID(const std::string& id) { return id.size() > 24 ? std::string(CutUTF8(id, 24)) + "…" : id; }

bool Blank(const std::string& s) { return TrimSpace(s).empty(); }
bool AnyAddress(const std::vector<std::string>& list) {
  for (const auto& a : list) {
    if (!Blank(a)) return true;
  }
  return false;
}

// Upload ids name files in the user's upload directory: only the form the
// hub hands out is accepted.
bool ValidUploadID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void Reserved(net::ResponseWriter& w) { WriteSorted(w, 400, Json{{"error", "reserved_headers"}}); }

}  // namespace

bool RefuseJoinNoticeRaw(std::string_view raw, std::string_view message_id) {
  if (join::IsNoticeMessageID(message_id)) return true;
  auto decoded = encryption::Base64Decode(TrimSpace(raw));
  if (!decoded) return false;
  return join::CarriesNoticeMarkers(*decoded);
}

void MailTriage(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  wire::CloudTriageRequest req;
  if (!DecodeRecord(r, req)) return Plain(w, 400, "bad request body");
  const std::string account = RequestAccount(r, req.Account);
  if (account.empty()) return Plain(w, 400, "account required");
  req.Account = account;
  Logf("mail/triage recv: account=%s kind=%s flag=%s value=%s msgid=%s", account.c_str(), req.Kind.c_str(),
       req.Flag.c_str(), req.Value ? "true" : "false", ShortID(req.RFCMessageID).c_str());
  auto [lookup, done] = WithTimeout(r.ctx, kTriageLookupBudget);
  Error err = s.Mail->ApplyTriage(lookup, user, account, req);
  done();
  if (Is(err, ErrTriageNotYetOnServer)) return Plain(w, 409, "message not yet synced");
  if (Is(err, ErrAccountNotFound)) return Plain(w, 404, "account not found");
  if (Is(err, ErrTriageNotServed)) {
    Logf("mail/triage refused: user=%s account=%s kind=%s: %s", user.c_str(), account.c_str(), req.Kind.c_str(),
         err.Message().c_str());
    return Plain(w, 410, err.Message());
  }
  if (Is(err, ErrTriageRejected)) {
    Logf("mail/triage rejected: user=%s account=%s kind=%s: %s", user.c_str(), account.c_str(), req.Kind.c_str(),
         err.Message().c_str());
    return Plain(w, 422, err.Message());
  }
  if (err) {
    Logf("mail/triage: user=%s account=%s kind=%s: %s", user.c_str(), account.c_str(), req.Kind.c_str(),
         err.Message().c_str());
    if (MailServerNotNow(w, err)) return;
    return Plain(w, 500, "server error");
  }
  Logf("mail/triage ok: account=%s kind=%s flag=%s value=%s", account.c_str(), req.Kind.c_str(), req.Flag.c_str(),
       req.Value ? "true" : "false");
  WriteSorted(w, 200, Json{{"ok", true}});
}

void MailTriageBatch(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  wire::TriageBatchRequest batch;
  if (!DecodeRecord(r, batch)) return Plain(w, 400, "bad request body");
  const std::string account = RequestAccount(r, batch.Account);
  if (account.empty()) return Plain(w, 400, "account required");
  if (batch.Items.empty()) return WriteSorted(w, 200, Json{{"results", Json::array()}});
  if (batch.Items.size() > kTriageBatchMax) return Plain(w, 413, "too many items");

  Json results = Json::array();
  int applied = 0, not_ready = 0, refused = 0, failed = 0;
  auto [lookup, done] = WithTimeout(r.ctx, kTriageLookupBudget);
  for (auto& item : batch.Items) {
    item.Account = account;
    wire::TriageBatchResult res;
    if (Blank(item.RFCMessageID)) {
      res = {400, "rfcMessageId required"};
    } else if (Error err = s.Mail->ApplyTriage(lookup, user, account, item); !err) {
      res = {200, ""};
    } else if (Is(err, ErrTriageNotYetOnServer)) {
      res = {409, "message not yet synced"};
    } else if (Is(err, ErrAccountNotFound)) {
      res = {404, "account not found"};
    } else if (Is(err, ErrTriageNotServed)) {
      res = {410, err.Message()};
    } else if (Is(err, ErrTriageRejected)) {
      res = {422, err.Message()};
    } else {
      Logf("mail/triage/batch: user=%s account=%s kind=%s: %s", user.c_str(), account.c_str(), item.Kind.c_str(),
           err.Message().c_str());
      // An item's answer has no time to come back: a server that asked for
      // a later try is waited for as one that did not answer.
      switch (net::attemptEndOf(err)) {
        case net::AttemptEnd::kAway: res = {503, std::string(kMailServerAway)}; break;
        case net::AttemptEnd::kLater: res = {503, std::string(kMailServerLater)}; break;
        default: res = {500, "server error"}; break;
      }
    }
    if (res.Status == 200) {
      ++applied;
    } else if (res.Status == 409) {
      ++not_ready;
    } else if (res.Status == 410) {
      ++refused;
    } else {
      ++failed;
    }
    results.push_back(Json(OrderedJson(res)));
  }
  done();
  Logf("mail/triage/batch: account=%s items=%zu applied=%d not_ready=%d refused=%d failed=%d", account.c_str(),
       batch.Items.size(), applied, not_ready, refused, failed);
  WriteSorted(w, 200, Json{{"results", std::move(results)}});
}

void MailSend(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  wire::MailSendRequest req;
  if (!DecodeRecord(r, req)) return Plain(w, 400, "bad request body");
  const std::string account = RequestAccount(r, req.Account);
  if (account.empty()) return Plain(w, 400, "account required");
  req.Account = account;
  if (join::IsNoticeMessageID(req.MessageID)) return Reserved(w);
  req.Kind = ToLowerASCII(TrimSpace(req.Kind));
  // A file sent on its own is a message too: only one with neither text nor
  // an attachment is refused.
  if (req.Kind != "forward" && Blank(req.Body) && req.Attachments.empty()) return Plain(w, 400, "body required");
  if (req.Kind == "new") {
    if (Blank(req.Subject)) return Plain(w, 400, "subject required for new");
    if (!AnyAddress(req.To) && !AnyAddress(req.Cc) && !AnyAddress(req.Bcc)) {
      return Plain(w, 400, "at least one recipient required for new");
    }
  } else if (req.Kind == "reply") {
    if (Blank(req.SourceMessageID)) return Plain(w, 400, "sourceMessageId required for reply");
  } else if (req.Kind == "forward") {
    if (Blank(req.SourceMessageID)) return Plain(w, 400, "sourceMessageId required for forward");
    if (req.To.empty()) return Plain(w, 400, "to required for forward");
  } else {
    return Plain(w, 400, "kind must be reply, forward or new");
  }
  for (const auto& a : req.Attachments) {
    if (!a.UploadID.empty() && !ValidUploadID(a.UploadID)) return Plain(w, 400, "bad uploadId");
  }

  auto status = s.Mail->SendMail(user, account, req);
  if (!status) {
    const Error& err = status.error();
    if (Is(err, ErrSendSourceNotYet)) return Plain(w, 409, "source message not yet synced");
    if (Is(err, ErrSendOutcomeUnknown)) return Plain(w, 409, err.Message());
    if (Is(err, ErrAccountNotFound)) return Plain(w, 404, "account not found");
    if (Is(err, ErrTriageNotServed)) {
      Logf("mail/send refused: user=%s account=%s kind=%s: %s", user.c_str(), account.c_str(), req.Kind.c_str(),
           err.Message().c_str());
      return Plain(w, 410, err.Message());
    }
    Logf("mail/send: user=%s account=%s kind=%s: %s", user.c_str(), account.c_str(), req.Kind.c_str(),
         err.Message().c_str());
    const std::string text = err.Message();
    if (text.find(kUploadGone) != std::string::npos) return Plain(w, 410, kUploadGone);
    if (text.find("too large") != std::string::npos) {
      return Plain(w, 413, "This message is too large to send. Remove an attachment, then send it again.");
    }
    if (text.find(kForwardOriginalUnloadable) != std::string::npos) return Plain(w, 503, kForwardOriginalUnloadable);
    if (MailServerNotNow(w, err)) return;
    return Plain(w, 500, "server error");
  }
  Logf("mail/send ok: account=%s kind=%s status=%s", account.c_str(), req.Kind.c_str(), status->c_str());
  WriteSorted(w, 200, Json{{"ok", true}, {"status", *status}});
}

void MailSendRaw(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (NoMailEngine(s, w)) return;
  const std::string user = UserOf(r);
  wire::MailSendRawRequest req;
  if (!DecodeRecord(r, req)) return Plain(w, 400, "bad request body");
  const std::string account = RequestAccount(r, req.Account);
  if (account.empty()) return Plain(w, 400, "account required");
  if (Blank(req.Raw)) return Plain(w, 400, "raw required");
  if (req.Recipients.empty()) return Plain(w, 400, "recipients required");
  if (Blank(req.RFCMessageID)) return Plain(w, 400, "rfcMessageId required");
  if (RefuseJoinNoticeRaw(req.Raw, req.RFCMessageID)) return Reserved(w);
  // A reply to an invitation names the invitation and the answer it carries.
  if (req.RSVP && (Blank(req.RSVP->ICalUID) || Blank(req.RSVP->PartStat))) {
    return Plain(w, 400, "rsvp needs icalUid and partStat");
  }
  auto status = s.Mail->SendRawMail(user, account, req);
  if (!status) {
    if (Is(status.error(), ErrSendOutcomeUnknown)) return Plain(w, 409, status.error().Message());
    if (Is(status.error(), ErrAccountNotFound)) return Plain(w, 404, "account not found");
    if (Is(status.error(), ErrTriageNotServed)) {
      Logf("mail/send-raw refused: user=%s account=%s msgid=%s: %s", user.c_str(), account.c_str(),
           req.RFCMessageID.c_str(), status.error().Message().c_str());
      return Plain(w, 410, status.error().Message());
    }
    if (Is(status.error(), ErrRawNotBase64)) return Plain(w, 400, ErrRawNotBase64.Message());
    Logf("mail/send-raw: user=%s account=%s msgid=%s: %s", user.c_str(), account.c_str(), req.RFCMessageID.c_str(),
         status.error().Message().c_str());
    return Plain(w, 500, "server error");
  }
  Logf("mail/send-raw ok: account=%s status=%s", account.c_str(), status->c_str());
  WriteSorted(w, 200, Json{{"ok", true}, {"status", *status}});
}

}  // namespace kestiva::server::api
