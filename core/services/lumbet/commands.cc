// The six command kinds the desktop answers for the phone: ask, read,
// reply, forward, new and refresh.
#include "core/services/lumbet/commands.h"

#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/db/messages/emails.h"
#include "core/mailtext/markdown.h"
#include "core/services/detached/detached.h"
#include "core/services/lumbet/service.h"

namespace kestiva::services::lumbet {

namespace {

const char kStillDownloading[] =
    "This message is still downloading on your computer. Open it once on the desktop, then try again.";
const char kNeedsDownload[] =
    "This needs a message that is not on the desktop yet. Open it on the desktop, then ask again.";

wire::LumbetResult SendAnswer(const Result<send::SendResult>& got) {
  wire::LumbetResult r;
  if (got) {
    r.OK = true;
    r.Status = "queued";
  } else if (Is(got.error(), send::kErrAlreadyAccepted)) {
    r.OK = true;
    r.Status = "duplicate";
  } else {
    r.Error = wire::LumbetErrorWords(got.error().Message());
  }
  return r;
}

wire::LumbetResult AskAnswer(const Result<LumbetAskAnswer>& got, bool inbox) {
  if (!got) return wire::LumbetFailure(got.error().Message());
  wire::LumbetResult r;
  r.OK = true;
  r.Answer = got->Answer;
  if (inbox && TrimSpace(r.Answer).empty() && got->NeedsDownload) r.Answer = kNeedsDownload;
  r.Model = got->Model;
  return r;
}

}  // namespace

std::vector<send::SendAttachmentRef> forwardAttachments(const std::vector<db::AttachmentInfo>& attachments,
                                                        const std::string& email_id) {
  std::vector<send::SendAttachmentRef> out;
  for (const auto& a : attachments) {
    if (TrimSpace(a.PartNum).empty() || !TrimSpace(a.ContentID).empty() || !mailheader::IsFileAttachment(a)) continue;
    send::SendAttachmentRef ref;
    ref.SourceEmailID = email_id;
    ref.PartNum = a.PartNum;
    ref.Filename = a.Filename;
    out.push_back(std::move(ref));
  }
  return out;
}

namespace {

// The body within the host's limit. The fetch runs on a task of its own
// under the pool's foreground mark, which it ends when its fetch returns,
// however long after the limit that is.
Result<LumbetBody> fetchReadBody(const LumbetCommandHost& h, const std::string& id, bool* timed_out) {
  *timed_out = false;
  if (h.BeginForeground) h.BeginForeground();
  auto out = std::make_shared<Channel<Result<LumbetBody>>>(1);
  GoDetached("global", "lumbet read body", [fetch = h.FetchFullBody, end = h.EndForeground, id, out](const Context&) {
    out->TrySend(fetch(id));
    if (end) end();
  });
  auto got = out->RecvFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(h.ReadBodyLimit));
  if (!got) {
    *timed_out = true;
    return Fail(Error::New("context deadline exceeded"));
  }
  return std::move(*got);
}

}  // namespace

wire::LumbetResult LumbetService::dispatchCommand(const Context& ctx, const wire::LumbetCommand& cmd) {
  const std::string kind = ToLowerASCII(TrimSpace(cmd.Type));
  const LumbetCommandHost& h = Commands;
  if (kind == "ask") {
    if (!h.AskEmail || !h.AskInbox) return wire::LumbetFailure("ask unavailable");
    const std::string q(TrimSpace(cmd.Question));
    if (q.empty()) return wire::LumbetFailure("ask what?");
    if (!TrimSpace(cmd.EmailID).empty() && TrimSpace(cmd.FocusEmailID).empty()) {
      return AskAnswer(h.AskEmail(ctx, cmd.EmailID, q), false);
    }
    return AskAnswer(h.AskInbox(ctx, cmd.GroupID, q, cmd.FocusEmailID), true);
  }
  if (kind == "read") {
    const std::string id(TrimSpace(cmd.EmailID));
    if (id.empty()) return wire::LumbetFailure("read what?");
    if (!DB || !h.FetchFullBody) return wire::LumbetFailure("reading is unavailable");
    auto row = db::GetEmail(*DB, id);
    if (!row) return wire::LumbetFailure("that message is not on this computer");
    bool timed_out = false;
    auto body = fetchReadBody(h, id, &timed_out);
    if (!body) return wire::LumbetFailure(timed_out ? kStillDownloading : body.error().Message());
    if (!row->IsRead && h.MarkRead) {
      if (Error e = h.MarkRead(id)) {
        Logf("lumbet: mark read %s: %s", id.c_str(), e.Message().c_str());
      } else {
        PushLumbetNow();
      }
    }
    wire::LumbetResult r;
    r.OK = true;
    r.Body = std::string(TrimSpace(mailtext::Canonical(body->Plain, body->HTML)));
    if (r.Body.empty() && TrimSpace(body->HTML).empty()) r.Body = "This message has no readable text.";
    r.HTML = body->HTML;
    r.From = std::string(TrimSpace(row->SenderName));
    if (r.From.empty()) r.From = std::string(TrimSpace(row->SenderEmail));
    r.Subject = row->Subject;
    if (auto t = ParseRFC3339(row->Timestamp)) r.Date = UnixMillis(*t);
    return r;
  }
  if (kind == "reply" || kind == "forward") {
    if (!h.SendReply) return wire::LumbetFailure("sending is unavailable");
    send::SendReplyRequest req;
    req.ParentEmailID = cmd.EmailID;
    req.Mode = kind;
    req.Body = cmd.Body;
    req.To = cmd.To;
    req.Cc = cmd.Cc;
    req.MessageID = cmd.MessageID;
    if (kind == "forward" && DB && !TrimSpace(cmd.EmailID).empty()) {
      if (auto row = db::GetEmail(*DB, cmd.EmailID); row && row->AttachmentMetadata) {
        req.Attachments = forwardAttachments(db::DecodeAttachmentMetadata(*row->AttachmentMetadata), cmd.EmailID);
      }
    }
    return SendAnswer(h.SendReply(req));
  }
  if (kind == "new") {
    if (!h.SendCompose) return wire::LumbetFailure("sending is unavailable");
    send::SendComposeRequest req;
    req.AccountID = cmd.AccountID;
    req.Subject = cmd.Subject;
    req.Body = cmd.Body;
    req.To = cmd.To;
    req.Cc = cmd.Cc;
    req.MessageID = cmd.MessageID;
    return SendAnswer(h.SendCompose(req));
  }
  if (kind == "refresh") {
    if (Error e = PushLumbetSnapshot(ctx)) return wire::LumbetFailure(e.Message());
    wire::LumbetResult r;
    r.OK = true;
    return r;
  }
  return wire::LumbetFailure("unknown command type " + Quote(cmd.Type));
}

}  // namespace kestiva::services::lumbet
