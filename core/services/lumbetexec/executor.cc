#include "core/services/lumbetexec/executor.h"
#include "core/services/lumbetexec/answer.h"
#include "core/services/lumbetexec/kinds.h"

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/sends.h"
#include "core/net/transient.h"
#include "core/services/agenttools/proposal.h"
#include "core/services/assistant/ask_service.h"
#include "core/services/compose/forward_body.h"
#include "core/services/email/email_service.h"
#include "core/services/lumbet/builder.h"
#include "core/services/lumbetexec/edition.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/send/send.h"
#include "core/wire/lumbet.h"
#include "core/wire/lumbet_command.h"

namespace kestiva::services::lumbetexec {

namespace {

constexpr std::string_view kNotOnHub = "That message isn't on the sync server yet.";
constexpr std::string_view kUploadGone =
    "An attachment is no longer on your sync server. Remove it and attach it again, then send.";

std::string OK() { return R"({"ok":true})"; }

std::string Status(std::string_view status) {
  OrderedJson j;
  j["ok"] = true;
  j["status"] = std::string(status);
  return DumpJSON(j);
}

int64_t Millis(const std::string& rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  return t ? UnixMillis(*t) : 0;
}

class Exec {
 public:
  Exec(const Context& ctx, const ExecInputs& in, wire::LumbetCommand cmd) : ctx_(ctx), in_(in), c_(std::move(cmd)) {}

  // Every kind the executor answers, with how it answers: the one list
  // that IsLumbetExecutorKind reads too.
  using Handler = std::string (*)(Exec&);
  struct Kind {
    std::string_view type;
    Handler run;
  };
  static const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = {
        {"ask", [](Exec& x) { return x.ask(); }},
        {"folders", [](Exec& x) { return x.folders(); }},
        {"list", [](Exec& x) { return lumbetList(x.in_, x.c_); }},
        {"mailbox", [](Exec& x) { return lumbetMailbox(x.ctx_, x.in_, x.c_); }},
        {"contacts", [](Exec& x) { return lumbetContacts(x.in_, x.c_); }},
        {"contact-search", [](Exec& x) { return lumbetContactSearch(x.in_, x.c_); }},
        {"search", [](Exec& x) { return lumbetSearch(x.ctx_, x.in_, x.c_); }},
        {"read", [](Exec& x) { return x.read(); }},
        {"thread", [](Exec& x) { return x.thread(); }},
        {"refresh", [](Exec& x) { return x.refresh(); }},
        {"done", [](Exec& x) { return x.done(); }},
        {"triage", [](Exec& x) { return x.triage(); }},
        {"edition", [](Exec& x) { return EditionCommand(x.ctx_, x.in_, x.c_); }},
        {"new", [](Exec& x) { return x.sendNew(); }},
        {"reply", [](Exec& x) { return x.sendReply(); }},
        {"reply-all", [](Exec& x) { return x.sendReply(); }},
        {"forward", [](Exec& x) { return x.sendReply(); }},
        {"send-retry", [](Exec& x) { return x.sendRetry(); }},
        {"send-discard", [](Exec& x) { return x.sendDiscard(); }},
        {"send_state", [](Exec& x) { return x.sendState(); }},
    };
    return kinds;
  }

  std::string Run() {
    for (const Kind& k : Kinds()) {
      if (k.type == c_.Type) return k.run(*this);
    }
    return Refuse(kUnsupported);
  }

 private:
  std::string ask() {
    std::shared_ptr<const agent::llm::Completer> model;
    if (in_.Model) model = in_.Model(c_.GroupID);
    if (!model) return Refuse("AI is not set up for this mailbox.");
    assistant::EmailAskService svc;
    svc.DB = in_.DB;
    svc.Override = model;
    svc.ServerSide = true;
    svc.ToolHost = in_.ToolHost;
    svc.Tools = in_.Tools.get();
    svc.ToolZone = Trim(c_.TimeZone);
    auto fail = [](const Error& e) {
      if (Is(e, agent::llm::ErrNoCompleter)) return Refuse("AI is not set up for this mailbox.");
      return Refuse("Kestiva could not answer that right now.");
    };
    OrderedJson j;
    j["ok"] = true;
    std::vector<agenttools::ActionProposal> actions;
    if (!Trim(c_.EmailID).empty() && Trim(c_.FocusEmailID).empty()) {
      auto a = svc.Ask(ctx_, Trim(c_.EmailID), c_.Question);
      if (!a) return fail(a.error());
      j["answer"] = a->Answer;
      j["model"] = a->Model;
      actions = a->Actions;
    } else {
      auto a = svc.AskInboxFocused(ctx_, c_.GroupID, c_.Question, c_.FocusEmailID, {});
      if (!a) return fail(a.error());
      if (a->PendingDownload && Trim(a->Answer).empty()) {
        return Refuse("That question needs a message that isn't downloaded yet.");
      }
      j["answer"] = a->Answer;
      j["model"] = a->Model;
      actions = a->Actions;
    }
    if (j["answer"].get<std::string>().empty()) j.erase("answer");
    if (j["model"].get<std::string>().empty()) j.erase("model");
    if (!actions.empty()) {
      OrderedJson list = OrderedJson::array();
      for (const auto& p : actions) list.push_back(OrderedJson::parse(agenttools::ActionProposalJSON(p)));
      j["actions"] = std::move(list);
    }
    return DumpJSON(j);
  }

  std::string folders() {
    std::map<std::string, int64_t> counts;
    if (c_.GroupID > 0 && in_.DB) {
      std::shared_ptr<email::EmailService> svc = mail();
      email::SideDrawerCounts n = svc->SideDrawerCounts(c_.GroupID);
      counts = {{"done", n.Done}, {"blocked", n.Blocked}, {"snoozed", n.Snoozed}};
    }
    return lumbetFolders(in_, c_, counts);
  }

  std::string read() {
    const std::string id = Trim(c_.EmailID);
    if (id.empty()) return Refuse("No message to open.");
    if (!in_.DB) return Refuse(kNotOnHub);
    auto row = db::GetEmailWithoutBody(*in_.DB, id);
    if (!row) return Refuse(kNotOnHub);
    OrderedJson j;
    j["ok"] = true;
    const std::string from = Trim(row->SenderName).empty() ? Trim(row->SenderEmail) : Trim(row->SenderName);
    if (!from.empty()) j["from"] = from;
    if (!row->Subject.empty()) j["subject"] = row->Subject;
    if (int64_t ms = Millis(row->Timestamp); ms != 0) j["date"] = ms;
    if (in_.FullBody && (in_.Mail || in_.Mailbox)) {
      if (auto body = in_.FullBody(id)) {
        if (!body->first.empty()) j["body"] = body->first;
        if (!body->second.empty()) j["html"] = body->second;
      }
    }
    return DumpJSON(j);
  }

  std::string thread() {
    const std::string id = Trim(c_.EmailID);
    if (id.empty()) return Refuse("No message to open.");
    if (!in_.DB) return Refuse(kNotOnHub);
    auto row = db::GetEmailWithoutBody(*in_.DB, id);
    if (!row) return Refuse(kNotOnHub);
    std::vector<db::Email> rows;
    const std::string tid = Trim(row->ThreadID.value_or(""));
    if (!tid.empty()) {
      std::optional<int64_t> group;
      if (auto a = db::GetAccount(*in_.DB, row->AccountID)) group = a->GroupID;
      if (auto got = mail()->GetThread(tid, group)) rows = std::move(*got);
    }
    if (rows.empty()) {
      if (auto one = mail()->GetEmailByID(id); one && one->has_value()) rows.push_back(**one);
    }
    lumbet::LumbetBuilder b;
    b.DB = in_.DB;
    b.ServerSide = true;
    b.clock = in_.clock;
    b.Sources.SendStates = lumbet::SendStatesFrom(in_.Send);
    lumbet::AccountCache cache(*in_.DB);
    std::vector<wire::LumbetUnreadItem> items;
    std::map<int64_t, bool> junk;
    for (const db::Email& r : rows) {
      wire::LumbetUnreadItem item = b.lumbetItem(cache, r);
      auto it = junk.find(r.FolderID);
      if (it == junk.end()) {
        bool j = false;
        if (auto f = db::GetFolderByID(*in_.DB, r.FolderID)) {
          const std::string type = ToLowerASCII(f->FolderType.value_or(""));
          j = type == "trash" || type == "spam";
        }
        it = junk.emplace(r.FolderID, j).first;
      }
      item.Junk = it->second;
      items.push_back(std::move(item));
    }
    b.markSendStates(items);
    b.markLumbetNotes(items);
    OrderedJson j;
    j["ok"] = true;
    if (!row->Subject.empty()) j["subject"] = row->Subject;
    if (!items.empty()) j["messages"] = items;
    return DumpJSON(j);
  }

  std::string refresh() {
    if (in_.Snapshot) {
      if (Error e = in_.Snapshot()) return Refuse("Could not refresh right now.");
    }
    return OK();
  }

  std::string done() {
    if (!in_.Mailbox) return Refuse("Archiving isn't available right now.");
    const std::string id = Trim(c_.EmailID);
    if (id.empty()) return Refuse("No message to archive.");
    if (in_.DB) {
      if (auto row = db::GetEmailWithoutBody(*in_.DB, id)) {
        if (auto no = unserved(row->AccountID)) return *no;
      }
    }
    if (Error e = in_.Mailbox->MarkEmailDone(id)) return Refuse("Kestiva could not archive that right now.");
    return OK();
  }

  std::string triage() {
    if (!in_.Mailbox || !in_.DB) return Refuse("That isn't available right now.");
    const std::string id = Trim(c_.EmailID);
    if (id.empty()) return Refuse("No message to change.");
    auto row = db::GetEmailWithoutBody(*in_.DB, id);
    if (!row) return Refuse(kNotOnHub);
    if (c_.Action != "trash" && c_.Action != "read" && c_.Action != "unread") return Refuse(kUnsupported);
    if (auto no = unserved(row->AccountID)) return *no;
    const std::string tid = Trim(row->ThreadID.value_or(""));
    std::optional<int64_t> group;
    if (auto a = db::GetAccount(*in_.DB, row->AccountID)) group = a->GroupID;
    Error err;
    if (c_.Action == "trash") {
      err = tid.empty() ? in_.Mailbox->TrashEmail(id) : in_.Mailbox->TrashThread(tid, group);
    } else if (c_.Action == "read" || c_.Action == "unread") {
      const bool read = c_.Action == "read";
      if (!tid.empty()) {
        err = in_.Mailbox->MarkThreadRead(tid, group, read);
      } else {
        err = read ? in_.Mailbox->MarkEmailRead(id) : in_.Mailbox->MarkEmailUnread(id);
      }
    } else {
      return Refuse(kUnsupported);
    }
    if (err) return Refuse("Kestiva could not do that right now.");
    if (in_.PostSync) in_.PostSync(row->AccountID);
    return OK();
  }

  // The refusal of a change or send of the account that nothing would
  // carry out; nullopt: it goes ahead.
  std::optional<std::string> unserved(int64_t account_id) {
    if (!in_.Unserved || account_id == 0) return std::nullopt;
    if (Error why = in_.Unserved(account_id)) return Refuse(why.Message());
    return std::nullopt;
  }

  // ---- Sends.

  bool alreadyAccepted(int64_t account_id, const std::string& message_id) {
    const std::string mid = Trim(message_id);
    return !mid.empty() && in_.AlreadyAccepted && in_.AlreadyAccepted(account_id, mid);
  }

  Result<std::vector<send::SendAttachmentRef>> resolveRefs(const std::string& default_source,
                                                           std::vector<std::string>& used) {
    std::vector<send::SendAttachmentRef> out;
    for (const auto& a : c_.Attachments) {
      send::SendAttachmentRef ref;
      if (!Trim(a.UploadID).empty()) {
        std::optional<UploadResolver::File> f;
        if (in_.Uploads && in_.Uploads->resolve) f = in_.Uploads->resolve(a.UploadID);
        if (!f || Trim(f->path).empty()) return Fail(Error::New(std::string(kUploadGone)));
        ref.Path = f->path;
        ref.Filename = !Trim(f->filename).empty() ? f->filename : a.Filename;
        ref.ContentID = a.ContentID;
        ref.Inline = a.Inline;
        used.push_back(a.UploadID);
      } else if (!Trim(a.PartNum).empty()) {
        std::string source = Trim(a.SourceEmailID);
        if (source.empty()) source = default_source;
        if (source.empty()) continue;
        ref.SourceEmailID = source;
        ref.PartNum = a.PartNum;
        ref.Filename = a.Filename;
        ref.ContentID = a.ContentID;
        ref.Inline = a.Inline;
      } else {
        continue;
      }
      out.push_back(std::move(ref));
    }
    return out;
  }

  std::string sent(const Result<send::SendResult>& r, const std::vector<std::string>& used) {
    if (!r) {
      if (Is(r.error(), send::kErrAlreadyAccepted)) return Status("duplicate");
      // A server that never answered (the mail server behind a forward's
      // original, say) refused nothing, and one that asked for a later try
      // refused nothing for good: the phone's queue weighs them so.
      const net::AttemptEnd end = net::attemptEndOf(r.error());
      if (end == net::AttemptEnd::kAway || end == net::AttemptEnd::kLater) {
        return RefuseForNow(lumbetSendError(r.error()), end == net::AttemptEnd::kAway);
      }
      return Refuse(lumbetSendError(r.error()));
    }
    if (!used.empty() && in_.Uploads && in_.Uploads->consume) in_.Uploads->consume(used);
    return Status("queued");
  }

  std::string sendNew() {
    if (!in_.Send) return Refuse("Sending isn't available right now.");
    if (c_.AccountID == 0) return Refuse("Pick an account to send from.");
    if (c_.To.empty()) return Refuse("Add a recipient.");
    if (alreadyAccepted(c_.AccountID, c_.MessageID)) return Status("duplicate");
    if (auto no = unserved(c_.AccountID)) return *no;
    std::vector<std::string> used;
    auto refs = resolveRefs("", used);
    if (!refs) return Refuse(refs.error().Message());
    send::SendComposeRequest req;
    req.AccountID = c_.AccountID;
    req.Subject = c_.Subject;
    req.Body = c_.Body;
    req.To = c_.To;
    req.Cc = c_.Cc;
    req.Attachments = std::move(*refs);
    req.MessageID = c_.MessageID;
    return sent(in_.Send->SendCompose(&req), used);
  }

  std::string sendReply() {
    if (!in_.Send) return Refuse("Sending isn't available right now.");
    const std::string id = Trim(c_.EmailID);
    if (id.empty()) return Refuse("No message to " + c_.Type + ".");
    if (c_.Type != "forward" && Trim(c_.Body).empty()) return Refuse("Write a reply to send.");
    if (c_.Type == "forward" && c_.To.empty()) return Refuse("Add someone to forward to.");
    if (in_.DB) {
      if (auto row = db::GetEmailWithoutBody(*in_.DB, id)) {
        if (alreadyAccepted(row->AccountID, c_.MessageID)) return Status("duplicate");
        if (auto no = unserved(row->AccountID)) return *no;
      }
    }
    std::vector<std::string> used;
    auto refs = resolveRefs(id, used);
    if (!refs) return Refuse(refs.error().Message());
    send::SendReplyRequest req;
    req.ParentEmailID = id;
    req.Mode = c_.Type;
    req.Body = c_.Body;
    req.To = c_.To;
    req.Cc = c_.Cc;
    req.Attachments = std::move(*refs);
    req.MessageID = c_.MessageID;
    return sent(in_.Send->SendReply(&req), used);
  }

  std::string sendRetry() {
    if (!in_.Send) return Refuse("Sending isn't available right now.");
    if (Trim(c_.MessageID).empty()) return Refuse("No message to send again.");
    if (in_.Unserved && in_.DB) {
      if (auto waiting = db::SendOpStates(*in_.DB, {Trim(c_.MessageID)})) {
        for (const db::SendOpState& s : *waiting) {
          if (auto no = unserved(s.AccountID)) return *no;
        }
      }
    }
    if (Error e = in_.Send->RetrySend(c_.MessageID)) return Refuse("That message is no longer waiting to be sent.");
    return Status("queued");
  }

  // Where a send the phone handed over stands, by its Message-ID: still
  // to go ("sending": with what its server last said and when it is tried
  // next, once a try was put off) or "failed"; no state once it went.
  std::string sendState() {
    if (!in_.Send) return Refuse("Sending isn't available right now.");
    const std::string mid = Trim(c_.MessageID);
    if (mid.empty()) return Refuse("No message to look for.");
    auto states = in_.Send->SendStates({mid});
    if (!states) {
      // A read that failed is no word on the send: the phone asks again.
      Logf("lumbet: send state of %s: %s", mid.c_str(), states.error().Message().c_str());
      return RefuseForNow("Kestiva could not look at that message right now.");
    }
    OrderedJson j;
    j["ok"] = true;
    for (const send::SendStateInfo& st : *states) {
      j["sendState"] = st.State;
      if (!st.Message.empty()) j["sendMessage"] = st.Message;
      if (st.Attempts > 0) j["sendAttempts"] = st.Attempts;
      if (st.RetryAt) j["retryAt"] = UnixMillis(*st.RetryAt);
      break;
    }
    return DumpJSON(j);
  }

  std::string sendDiscard() {
    if (!in_.Send) return Refuse("Kestiva could not delete that right now.");
    if (Trim(c_.MessageID).empty()) return Refuse("No message to delete.");
    if (Error e = in_.Send->DiscardSend(c_.MessageID)) return Refuse("That message is no longer a failed send.");
    return OK();
  }

  std::shared_ptr<email::EmailService> mail() {
    if (in_.Mail) return in_.Mail;
    if (!own_) {
      own_ = std::make_shared<email::EmailService>();
      own_->DB = in_.DB;
      own_->ServerPrimary = true;
      own_->clock = in_.clock;
    }
    return own_;
  }

  const Context& ctx_;
  const ExecInputs& in_;
  wire::LumbetCommand c_;
  std::shared_ptr<email::EmailService> own_;
};

}  // namespace

bool IsLumbetExecutorKind(std::string_view type) {
  for (const auto& k : Exec::Kinds()) {
    if (k.type == type) return true;
  }
  return false;
}

std::string lumbetSendError(const Error& err) {
  if (!err) return "";
  if (Is(err, compose::kErrForwardLoad)) return err.Message();
  if (err.Message().find("too large") != std::string::npos) {
    return "This message is too large to send. Remove an attachment, then send it again.";
  }
  return "Kestiva could not send that right now. Your message was not sent — try again.";
}

Result<std::string> ExecuteLumbetCommandWithTools(const Context& ctx, std::string_view command,
                                                  const ExecInputs& in) {
  auto cmd = wire::ParseLumbetCommand(command);
  if (!cmd) return Refuse("Kestiva could not read that request.");
  return Exec(ctx, in, std::move(*cmd)).Run();
}

}  // namespace kestiva::services::lumbetexec
