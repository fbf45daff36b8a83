/*
 * Turns stored draft rows into send requests and runs a draft's life around them: saving,
 * mirroring to the server, scheduling, sending and deleting. Two converters decide whether a draft
 * can be sent, and SendScheduledDraft picks one of them and hands the result to the SendService.
 * Work on the server's copy goes through runBackground, so its outcome never reaches the caller.
 * Saving, deleting and sending each compare or release the files a draft names, which is why they
 * read the stored row before changing anything. The SendService is borrowed, not owned.
 */
#include "core/services/send/drafts.h"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/messages/mailbox_writes.h"
#include "core/services/send/restore.h"

namespace kestiva::services::send {

namespace {

// Blank text is read as an empty JSON list, so a column that was never filled gives no addresses.
std::vector<std::string> stringList(const std::string& text) {
  std::string t(TrimSpace(text));
  return decodeToAddrs(t.empty() ? std::optional<std::string>("[]") : std::optional<std::string>(t));
}

}  // namespace

std::vector<SendAttachmentRef> parseDraftAttachmentRefs(const std::string& text) {
  std::vector<SendAttachmentRef> out;
  std::string t(TrimSpace(text));
  // With exceptions off, broken JSON gives a discarded value. That value is not an array, so the
  // next check turns it into an empty list instead of a throw.
  auto j = nlohmann::json::parse(t.empty() ? "[]" : t, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return out;
  auto text_of = [](const nlohmann::json& e, const char* key) {
    auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    SendAttachmentRef r;
    r.Path = text_of(e, "path");
    r.Filename = text_of(e, "name");
    // A forward's files are parts of the forwarded message, not files on
    // disk; a draft that dropped them would go out without them.
    if (r.Path.empty()) {
      // Only an entry without a path is read as a message part, and it needs both ids:
      // {"sourceEmailId":"m1"} alone is dropped, while adding "partNum":"2" keeps it. When a path
      // is present, the part ids are not read.
      r.SourceEmailID = text_of(e, "sourceEmailId");
      r.PartNum = text_of(e, "partNum");
      if (r.SourceEmailID.empty() || r.PartNum.empty()) continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<SendComposeRequest> composeRequestFromDraft(const db::Draft& d) {
  SendComposeRequest r;
  r.AccountID = d.AccountID;
  r.Subject = d.Subject;
  r.Body = d.Body;
  r.BodyHtml = d.BodyHtml;
  r.To = stringList(d.ToAddrs);
  r.Cc = stringList(d.CcAddrs);
  r.Bcc = stringList(d.BccAddrs);
  r.Attachments = parseDraftAttachmentRefs(d.Attachments);
  r.MessageID = d.MessageID;
  r.DraftID = d.ID;
  // A new message needs an account and a subject and body that are more than whitespace. One
  // address in any of To, Cc or Bcc is then enough.
  if (r.AccountID == 0 || TrimSpace(r.Subject).empty() || TrimSpace(r.Body).empty()) return std::nullopt;
  if (r.To.empty() && r.Cc.empty() && r.Bcc.empty()) return std::nullopt;
  return r;
}

std::optional<SendReplyRequest> replyRequestFromDraft(const db::Draft& d) {
  SendReplyRequest r;
  r.Attachments = parseDraftAttachmentRefs(d.Attachments);
  // The default has to be set before the body check below. An empty Mode counts as "reply" and so
  // needs a body, whereas "forward" may have a blank one, since it can consist of the forwarded
  // message alone.
  r.Mode = d.Mode.empty() ? "reply" : d.Mode;
  if (TrimSpace(d.ParentEmailID).empty()) return std::nullopt;
  if (r.Mode != "forward" && TrimSpace(d.Body).empty()) return std::nullopt;
  r.ParentEmailID = d.ParentEmailID;
  r.Body = d.Body;
  r.BodyHtml = d.BodyHtml;
  r.To = stringList(d.ToAddrs);
  r.Cc = stringList(d.CcAddrs);
  r.Bcc = stringList(d.BccAddrs);
  r.MessageID = d.MessageID;
  r.DraftID = d.ID;
  return r;
}

DraftService::DraftService(std::shared_ptr<db::Database> db, SendService* sender)
    : db_(std::move(db)), sender_(sender) {}

Error DraftService::SaveDraft(const db::Draft& in) {
  if (in.ID.empty()) return Error::New("save draft: empty id");
  db::Draft d = in;
  // Read before the upsert, which replaces the row: the old row supplies both the Message-ID to
  // keep and the list of files the draft used to name.
  auto stored = db::GetDraft(*db_, d.ID);
  if (d.MessageID.empty()) {
    if (stored && *stored && !(*stored)->MessageID.empty()) {
      d.MessageID = (*stored)->MessageID;
    } else {
      d.MessageID = NewUUID() + "@" + kDraftMessageIDDomain;
    }
  }
  if (Error e = db::UpsertDraft(*db_, d)) return e;
  // A file the user took off the draft is no longer the draft's; one it
  // still names stays, with nothing to look up at each save.
  if (sender_ && stored && *stored) {
    // Old paths minus new paths. If the row named a and b and the new draft names b and c, only a
    // is released. This runs after the upsert succeeded, so a failed save releases nothing.
    std::vector<std::string> taken_off = DraftFilePaths(**stored);
    const std::vector<std::string> named = DraftFilePaths(d);
    std::erase_if(taken_off, [&](const std::string& p) { return std::ranges::find(named, p) != named.end(); });
    if (!taken_off.empty()) ReleaseDraftFiles(*db_, taken_off, sender_->DraftFilesDir());
  }
  return {};
}

Result<int> DraftService::SweepDraftFiles() {
  if (!sender_) return 0;
  return send::SweepDraftFiles(*db_, sender_->DraftFilesDir());
}

Result<std::optional<db::Draft>> DraftService::GetDraft(const std::string& id) {
  if (id.empty()) return Fail(Error::New("get draft: empty id"));
  return db::GetDraft(*db_, id);
}

void DraftService::runBackground(const std::string& scope, const std::string& name,
                                 std::function<void(const Context&)> fn) {
  // Without a runner, fn has finished by the time this returns, on the caller's thread and under a
  // background context.
  if (run_) return run_(scope, name, std::move(fn));
  fn(Context::Background());
}

Error DraftService::FlushDraftToServer(const std::string& id) {
  if (id.empty() || !sender_) return {};
  // The task captures the SendService pointer and a copy of the id, not this, so it does not
  // depend on the DraftService still existing. The SendService must outlive the task.
  SendService* sender = sender_;
  runBackground("global", "draft server mirror", [sender, id](const Context& ctx) {
    if (ctx.Err()) return;
    if (Error err = sender->FlushDraftToServer(ctx, id)) {
      Logf("draft flush to server %s: %s", id.c_str(), err.Message().c_str());
    }
  });
  return {};
}

Error DraftService::DeleteDraft(const std::string& id) {
  if (id.empty()) return {};
  // A copy of the row, because its attachment paths are needed after the row is deleted. It is
  // filled only when sender_ is set, so the release at the end can use sender_ without another
  // check.
  std::optional<db::Draft> gone;
  if (sender_) {
    auto stored = db::GetDraft(*db_, id);
    if (stored && *stored) gone = **stored;
    // The server copy is found by account and Message-ID, so a draft lacking either has nothing to
    // look up there. Both are copied out for the task, which may run after the row is gone.
    if (stored && *stored && (*stored)->AccountID != 0 && !(*stored)->MessageID.empty()) {
      SendService* sender = sender_;
      int64_t account = (*stored)->AccountID;
      std::string mid = (*stored)->MessageID;
      runBackground("account:" + std::to_string(account), "draft server copy delete",
                    [sender, account, mid](const Context& ctx) {
                      if (!ctx.Err()) sender->deleteDraftServerCopy(ctx, account, mid);
                    });
    }
  }
  if (Error e = db::DeleteDraftRow(*db_, id)) return e;
  // The files a cancelled send left with its draft are the draft's own;
  // the send it became, when it was sent, may still read them.
  if (gone) ReleaseDraftFiles(*db_, DraftFilePaths(*gone), sender_->DraftFilesDir());
  return {};
}

Error DraftService::ScheduleSend(const std::string& id, const std::string& send_at) {
  if (id.empty()) return Error::New("schedule send: empty id");
  return db::ScheduleDraftSend(*db_, id, send_at);
}

Result<std::vector<db::Draft>> DraftService::ListDrafts() { return db::ListDrafts(*db_); }

Result<std::vector<db::Draft>> DraftService::ListDraftsForGroup(int64_t group_id) {
  return db::ListDraftsForGroup(*db_, group_id);
}

Result<int64_t> DraftService::CountDraftsForGroup(int64_t group_id) {
  // Counts the same list that ListDraftsForGroup returns, so the number and the list follow one
  // set of rules.
  auto got = db::ListDraftsForGroup(*db_, group_id);
  if (!got) return Fail(got.error());
  return static_cast<int64_t>(got->size());
}

// The outcome has three forms: sent; invalid, when the draft cannot make a send or there is no
// pipeline; and neither, with a reason, when reading the row or sending failed.
mailbox::DraftSendOutcome DraftService::SendScheduledDraft(const mailbox::ScheduledDraft& sd) {
  mailbox::DraftSendOutcome out;
  auto stored = db::GetDraft(*db_, sd.ID);
  if (!stored) {
    out.reason = stored.error().Message();
    return out;
  }
  if (!*stored || !sender_) {
    out.invalid = true;
    out.reason = !*stored ? "draft is gone" : "no send pipeline";
    return out;
  }
  db::Draft d = **stored;
  // The claimed draft's Message-ID wins over the row's: it is the one the
  // claim made stable.
  if (!sd.MessageID.empty()) d.MessageID = sd.MessageID;
  // A reply needs both a parent and one of these three modes. Anything else is treated as a new
  // message and must meet the compose rules, including a subject.
  bool reply =
      !TrimSpace(d.ParentEmailID).empty() && (d.Mode == "reply" || d.Mode == "reply-all" || d.Mode == "forward");
  Error err;
  if (reply) {
    auto req = replyRequestFromDraft(d);
    if (!req) {
      out.invalid = true;
      return out;
    }
    auto r = sender_->SendReply(&*req);
    if (!r) err = r.error();
  } else {
    auto req = composeRequestFromDraft(d);
    if (!req) {
      out.invalid = true;
      return out;
    }
    auto r = sender_->SendCompose(&*req);
    if (!r) err = r.error();
  }
  // A repeat of an already accepted send is the earlier send: done.
  if (err && !err.SameAs(kErrAlreadyAccepted)) {
    out.reason = err.Message();
    return out;
  }
  // The message holds the draft's files now (unless the sync server is to
  // build it: its send keeps them); the ticker drops the row.
  ReleaseDraftFiles(*db_, DraftFilePaths(d), sender_->DraftFilesDir(), d.ID);
  out.sent = true;
  return out;
}

Error SendPlainCompose(SendService& sender, const mailbox::ComposeRequest& req) {
  SendComposeRequest r;
  // No Message-ID or draft id is set, since this mail comes from no draft. Only success or the
  // error is passed back.
  r.AccountID = req.AccountID;
  r.To = req.To;
  r.Subject = req.Subject;
  r.Body = req.Body;
  auto res = sender.SendCompose(&r);
  return res ? Error() : res.error();
}

}  // namespace kestiva::services::send
