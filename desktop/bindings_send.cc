/*
 * Turns the page's calls into calls on the send service, its operation queue and the draft
 * service, and turns their results back into JSON. A request object is read in full and checked
 * before the service sees it, so a malformed one changes nothing. Handlers run after the binding
 * function has returned, so they hold copies of the raw service pointers, and the services must
 * outlive their use. Where a handler needs a service it tests the pointer first and answers a "not
 * running" error for a null one. Sending and drafts are tested separately, so one can work without
 * the other.
 */
#include "core/base/text.h"
#include "core/db/messages/drafts_store.h"
#include "core/services/compose/data_images.h"
#include "core/services/detached/detached.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/operations/service.h"
#include "core/services/send/drafts.h"
#include "core/services/send/move_targets.h"
#include "core/services/send/send.h"
#include "desktop/bindings_internal.h"
#include "desktop/internal/shell/bind.h"

namespace kestiva::desktop {

namespace {

namespace send = services::send;

// Reads the page's request objects: absent keys and nulls keep the
// defaults, a value of the wrong type is refused with the key's name.
class Reader {
 public:
  explicit Reader(const Json& j) : j_(j) {}
  // A refused value leaves out as it was and only records the error. The caller goes on reading
  // the other keys and asks err() once at the end, so what was read must not be used before that
  // check.
  void Text(const char* key, std::string& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_string()) return Bad(key, "text");
      out = v->get<std::string>();
    }
  }
  void Int(const char* key, int64_t& out) {
    if (const Json* v = Find(key)) {
      // The value must convert to int64_t through ExactInteger; otherwise out keeps its default
      // and the key is refused.
      auto n = ExactInteger<int64_t>(*v);
      if (!n) return Bad(key, "a whole number");
      out = *n;
    }
  }
  void Bool(const char* key, bool& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_boolean()) return Bad(key, "true or false");
      out = v->get<bool>();
    }
  }
  // Appends to out instead of replacing it. With ["a", 5] the "a" is already in out when the 5 is
  // refused, so the list may be partial whenever an error is set. A null inside the list is
  // refused too, although a null in place of the whole list counts as absent.
  void Texts(const char* key, std::vector<std::string>& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_array()) return Bad(key, "a list of text");
      for (const auto& e : *v) {
        if (!e.is_string()) return Bad(key, "a list of text");
        out.push_back(e.get<std::string>());
      }
    }
  }
  void Attachments(const char* key, std::vector<services::compose::SendAttachmentRef>& out) {
    const Json* v = Find(key);
    if (!v) return;
    if (!v->is_array()) return Bad(key, "a list of attachments");
    for (const auto& e : *v) {
      if (!e.is_object()) return Bad(key, "a list of attachments");
      // Each entry gets a Reader of its own, so absent keys keep an attachment's defaults just as
      // they do at the top level.
      Reader r(e);
      services::compose::SendAttachmentRef a;
      r.Text("path", a.Path);
      r.Text("sourceEmailId", a.SourceEmailID);
      r.Text("partNum", a.PartNum);
      r.Text("filename", a.Filename);
      r.Text("contentId", a.ContentID);
      r.Bool("inline", a.Inline);
      // The entry's error is handed up and reading stops before the entry is added. The message
      // names the inner key alone: {"attachments": [{"path": 5}]} gives "path: want text".
      if (r.err_) return void(err_ = r.err_);
      out.push_back(std::move(a));
    }
  }
  Error err() const { return err_; }

 private:
  // Folds three cases into nullptr: j_ is no object, the key is absent, or its value is null. That
  // is what lets the readers treat null as "keep the default". The pointer leads into j_ and is
  // good only while that document lives and is unchanged.
  const Json* Find(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    // An error already recorded is kept. ReadCompose reads subject before body, so {"subject": 1,
    // "body": 2} gives "subject: want text".
    if (!err_) err_ = Errorf("%s: want %s", key, want);
  }
  // Borrowed, not copied: the document must outlive the Reader.
  const Json& j_;
  Error err_;
};

// The fields a reply and a new message share.
template <class Request>
void ReadMessageFields(Reader& r, Request& q) {
  // Works for both request types because their members have the same names; a field added here
  // must exist in both.
  r.Text("body", q.Body);
  r.Text("bodyHtml", q.BodyHtml);
  r.Texts("to", q.To);
  r.Texts("cc", q.Cc);
  r.Texts("bcc", q.Bcc);
  r.Text("messageId", q.MessageID);
  r.Attachments("attachments", q.Attachments);
  r.Text("remindAt", q.RemindAt);
  r.Text("remindCondition", q.RemindCondition);
  r.Text("draftId", q.DraftID);
}

// Has three outcomes: an error for a malformed request, an empty optional for null, and a filled
// one otherwise. The caller must test the Result before it looks at the optional.
Result<std::optional<send::SendReplyRequest>> ReadReply(const Json& j) {
  // Comes before the object test, which would otherwise refuse null as "want an object".
  if (j.is_null()) return std::optional<send::SendReplyRequest>();
  if (!j.is_object()) return Fail(Error::New("want an object"));
  Reader r(j);
  send::SendReplyRequest q;
  r.Text("parentEmailId", q.ParentEmailID);
  r.Text("mode", q.Mode);
  ReadMessageFields(r, q);
  if (r.err()) return Fail(r.err());
  return std::optional<send::SendReplyRequest>(std::move(q));
}

// Has the same three outcomes as ReadReply. An absent accountId is no error here: the request
// keeps its default and the send service has to deal with it.
Result<std::optional<send::SendComposeRequest>> ReadCompose(const Json& j) {
  if (j.is_null()) return std::optional<send::SendComposeRequest>();
  if (!j.is_object()) return Fail(Error::New("want an object"));
  Reader r(j);
  send::SendComposeRequest q;
  r.Int("accountId", q.AccountID);
  r.Text("subject", q.Subject);
  ReadMessageFields(r, q);
  if (r.err()) return Fail(r.err());
  return std::optional<send::SendComposeRequest>(std::move(q));
}

// Unlike the two send requests, a null draft is refused, as there is no optional to carry it. The
// keys are those DraftJSON writes, so a draft the page was given can be handed back; updated_at is
// the exception and is ignored on the way in. Address lists and attachments are single texts here,
// so an actual array under "attachments" is refused with "attachments: want text".
Result<db::Draft> ReadDraft(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("want an object"));
  Reader r(j);
  db::Draft d;
  r.Text("id", d.ID);
  r.Int("account_id", d.AccountID);
  r.Int("group_id", d.GroupID);
  r.Text("mode", d.Mode);
  r.Text("parent_email_id", d.ParentEmailID);
  r.Text("to_addrs", d.ToAddrs);
  r.Text("cc_addrs", d.CcAddrs);
  r.Text("bcc_addrs", d.BccAddrs);
  r.Text("subject", d.Subject);
  r.Text("body", d.Body);
  r.Text("body_html", d.BodyHtml);
  r.Text("message_id", d.MessageID);
  r.Text("attachments", d.Attachments);
  r.Text("send_at", d.SendAt);
  if (r.err()) return Fail(r.err());
  return d;
}

Json DraftJSON(const db::Draft& d) {
  // Attachments go out as text, not as a nested array. An empty field becomes the text "[]", so
  // the page gets a list it can parse even for a draft without attachments.
  return Json{{"id", d.ID},
              {"account_id", d.AccountID},
              {"group_id", d.GroupID},
              {"mode", d.Mode},
              {"parent_email_id", d.ParentEmailID},
              {"to_addrs", d.ToAddrs},
              {"cc_addrs", d.CcAddrs},
              {"bcc_addrs", d.BccAddrs},
              {"subject", d.Subject},
              {"body", d.Body},
              {"body_html", d.BodyHtml},
              {"message_id", d.MessageID},
              {"attachments", d.Attachments.empty() ? "[]" : d.Attachments},
              {"send_at", d.SendAt},
              {"updated_at", d.UpdatedAt}};
}

Result<services::mailbox::MoveToFolderRequest> ReadMoveToFolder(const Json& j) {
  if (!j.is_object()) return Fail(Error::New("want an object"));
  Reader r(j);
  services::mailbox::MoveToFolderRequest q;
  r.Texts("emailIds", q.EmailIDs);
  r.Text("folder", q.Folder);
  r.Bool("create", q.Create);
  r.Bool("keepInInbox", q.KeepInInbox);
  r.Bool("threads", q.Threads);
  int64_t group = 0;
  // Int alone can't tell an absent group from a group of 0, so presence is noted separately:
  // without groupId, GroupID stays unset, while {"groupId": 0} sets it to 0. contains() has to
  // come first, because the const operator[] must not be used with an absent key.
  bool has_group = j.contains("groupId") && !j["groupId"].is_null();
  r.Int("groupId", group);
  if (r.err()) return Fail(r.err());
  if (has_group) q.GroupID = group;
  return q;
}

// Gives two flat lists side by side; accountId in both is what ties a target to its account.
Json MoveTargetsJSON(const send::MoveTargets& t) {
  Json accounts = Json::array(), targets = Json::array();
  for (const auto& a : t.accounts)
    accounts.push_back({{"accountId", a.AccountID}, {"email", a.Email}, {"labels", a.Labels}});
  for (const auto& f : t.targets)
    targets.push_back({{"accountId", f.AccountID}, {"name", f.Name}, {"excluded", f.Excluded}});
  return Json{{"accounts", accounts}, {"targets", targets}};
}

// Shared ending of SendReply and SendCompose: passes an error through, or answers just the message
// id, by which the page can later ask SendStates.
Result<Json> Sent(const Result<send::SendResult>& got) {
  if (!got) return Fail(got.error());
  return Json{{"messageId", got->MessageID}};
}

}  // namespace

// Sending and drafts. Requests from the page come from this machine, so a
// local attachment path in them is one the user picked here.
void BindSendServices(shell::Registry& r, const BoundServices& s) {
  send::SendService* sv = s.send;
  auto need = [sv]() -> Error { return sv ? Error() : NotRunning("sending"); };
  // Captures r by reference, which is fine only because it is called while this function runs; the
  // handlers themselves must capture by value. The page finds these methods under EmailService,
  // the same name the search methods use.
  auto bind = [&](const char* method, auto fn) { shell::Bind(r, "services", "EmailService", method, fn); };
  bind("SendReply", [sv, need](Json req) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto q = ReadReply(req);
    if (!q) return Fail(q.error());
    // A null request reaches the service as nullptr, so the answer to it is the service's.
    // Otherwise the pointer leads into the local q and is good only until this handler returns.
    return Sent(sv->SendReply(*q ? &**q : nullptr));
  });
  bind("SendCompose", [sv, need](Json req) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto q = ReadCompose(req);
    if (!q) return Fail(q.error());
    return Sent(sv->SendCompose(*q ? &**q : nullptr));
  });
  bind("SendStates", [sv, need](std::vector<std::string> ids) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->SendStates(ids);
    if (!got) return Fail(got.error());
    // Starts as an array so that no results give [] and not null, which is what a plain Json would
    // be.
    Json out = Json::array();
    for (const auto& st : *got) {
      // messageId, state and attempts are there for each entry, even with 0 attempts. The other
      // keys are left out when empty or false, so the page must read an absent key as "none" or
      // "no".
      Json j{{"messageId", st.MessageID}, {"state", st.State}};
      if (!st.Message.empty()) j["message"] = st.Message;
      if (!st.Detail.empty()) j["detail"] = st.Detail;
      j["attempts"] = st.Attempts;
      if (st.RetryAt) j["retryAt"] = FormatRFC3339(*st.RetryAt);
      if (st.OutcomeUnknown) j["outcomeUnknown"] = true;
      if (st.HeldElsewhere) j["heldElsewhere"] = true;
      out.push_back(std::move(j));
    }
    return out;
  });
  bind("RetrySend", [sv, need](std::string message_id) -> Error {
    if (Error err = need()) return err;
    return sv->RetrySend(message_id);
  });
  bind("DiscardSend", [sv, need](std::string message_id) -> Error {
    if (Error err = need()) return err;
    return sv->DiscardSend(message_id);
  });
  // A waiting send back into Drafts; the answer says what became of it.
  bind("CancelSend", [sv, need](std::string message_id, bool even_if_maybe_sent) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    // Runs under the program's background context, not one bound to the page's call.
    auto got = sv->CancelSend(services::BackgroundContext(), message_id, even_if_maybe_sent);
    if (!got) return Fail(got.error());
    // What became of the send is data, not an error: the page must look at outcome even when the
    // call succeeds. draftId comes only when there is a draft to point to.
    Json j{{"outcome", got->Outcome}, {"message", got->Message}};
    if (!got->Detail.empty()) j["detail"] = got->Detail;
    if (!got->DraftID.empty()) j["draftId"] = got->DraftID;
    return j;
  });

  bind("ForwardEarlierCount", [sv, need](std::string email_id) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->ForwardEarlierCount(email_id);
    if (!got) return Fail(got.error());
    return Json(*got);
  });
  bind("PickAttachmentFiles", [sv, need]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->PickAttachmentFiles();
    if (!got) return Fail(got.error());
    Json out = Json::array();
    for (const auto& f : *got) out.push_back({{"path", f.Path}, {"name", f.Name}, {"size", f.Size}});
    return out;
  });
  // Needs no send service, as the reading is done by a free function; it therefore works while
  // sending is not running.
  bind("ReadComposeImage", [](std::string path) -> Result<Json> {
    auto got = services::compose::ReadComposeImage(path);
    if (!got) return Fail(got.error());
    return Json(*got);
  });
  bind("PickComposeImages", [sv, need]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->PickComposeImages();
    if (!got) return Fail(got.error());
    return Json(*got);
  });
  bind("OpenExternalURL", [sv, need](std::string url) -> Error {
    if (Error err = need()) return err;
    return sv->OpenExternalURL(url);
  });
  // Also a free function, so a name can be checked without the send service.
  bind("ValidateFolderName", [](std::string name) -> Result<Json> {
    auto got = send::ValidateFolderName(name);
    if (!got) return Fail(got.error());
    return Json(*got);
  });
  bind("ListMoveTargets", [sv, need](std::vector<int64_t> account_ids) -> Result<Json> {
    if (Error err = need()) return Fail(err);
    // The function itself is free, but the database is reached through the send service's queue,
    // hence the need() above.
    auto got = send::ListMoveTargets(sv->Queue().DB(), account_ids);
    if (!got) return Fail(got.error());
    return MoveTargetsJSON(*got);
  });
  bind("MoveEmailsToFolder", [sv, need](Json req) -> Error {
    if (Error err = need()) return err;
    auto q = ReadMoveToFolder(req);
    if (!q) return q.error();
    return sv->MoveEmailsToFolder(*q);
  });
  // The queue's outbox counts and failed operations.
  bind("OutboxStatus", [sv, need]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->Queue().OutboxStatus();
    if (!got) return Fail(got.error());
    return Json{{"pending", got->Pending}, {"inflight", got->Inflight}, {"failed", got->Failed}};
  });
  // One shape for both failed and waiting operations, so the page can show them with the same
  // code. It captures nothing and is copied into the handlers that use it.
  auto op_list = [](const std::vector<services::operations::FailedOpInfo>& ops) {
    Json out = Json::array();
    for (const auto& f : ops) {
      out.push_back({{"id", f.ID},
                     {"kind", f.Kind},
                     {"summary", f.Summary},
                     {"detail", f.Detail},
                     {"subject", f.Subject},
                     {"attempts", f.Attempts},
                     {"messageId", f.MessageID}});
      // back() is the entry just pushed, so these optional keys must be added before the loop
      // moves on.
      if (!f.WaitsFor.empty()) out.back()["waitsFor"] = f.WaitsFor;
      if (f.RetryAt) out.back()["retryAt"] = FormatRFC3339(*f.RetryAt);
    }
    return out;
  };
  bind("FailedOperations", [sv, need, op_list]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->Queue().FailedOperations();
    if (!got) return Fail(got.error());
    return op_list(*got);
  });
  // What waits for its mail server to be reachable again: not failed.
  bind("WaitingOperations", [sv, need, op_list]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->Queue().WaitingOperations();
    if (!got) return Fail(got.error());
    return op_list(*got);
  });
  bind("RetryFailedOperations", [sv, need]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->Queue().RetryFailedOperations();
    if (!got) return Fail(got.error());
    return Json(*got);
  });
  bind("DismissFailedOperation", [sv, need](std::string id) -> Error {
    if (Error err = need()) return err;
    return sv->Queue().DismissFailedOperation(id);
  });
  bind("DismissAllFailedOperations", [sv, need]() -> Result<Json> {
    if (Error err = need()) return Fail(err);
    auto got = sv->Queue().DismissAllFailedOperations();
    if (!got) return Fail(got.error());
    return Json(*got);
  });

  // Drafts are a service of their own, with their own pointer test and the page-side name
  // DraftService.
  send::DraftService* d = s.drafts;
  auto need_drafts = [d]() -> Error { return d ? Error() : NotRunning("drafts"); };
  auto bind_drafts = [&](const char* method, auto fn) { shell::Bind(r, "services", "DraftService", method, fn); };
  bind_drafts("SaveDraft", [d, need_drafts](Json draft) -> Error {
    if (Error err = need_drafts()) return err;
    auto got = ReadDraft(draft);
    if (!got) return got.error();
    // The answer carries only success or an error, not the saved draft.
    return d->SaveDraft(*got);
  });
  bind_drafts("FlushDraftToServer", [d, need_drafts](std::string id) -> Error {
    if (Error err = need_drafts()) return err;
    return d->FlushDraftToServer(id);
  });
  bind_drafts("CountDraftsForGroup", [d, need_drafts](int64_t group_id) -> Result<Json> {
    if (Error err = need_drafts()) return Fail(err);
    auto got = d->CountDraftsForGroup(group_id);
    if (!got) return Fail(got.error());
    return Json(*got);
  });
  bind_drafts("GetDraft", [d, need_drafts](std::string id) -> Result<Json> {
    if (Error err = need_drafts()) return Fail(err);
    auto got = d->GetDraft(id);
    if (!got) return Fail(got.error());
    // No draft with this id is a success that answers null; only a failed lookup is an error.
    return *got ? DraftJSON(**got) : Json(nullptr);
  });
  bind_drafts("DeleteDraft", [d, need_drafts](std::string id) -> Error {
    if (Error err = need_drafts()) return err;
    return d->DeleteDraft(id);
  });
  bind_drafts("ScheduleSend", [d, need_drafts](std::string id, std::string send_at) -> Error {
    if (Error err = need_drafts()) return err;
    // send_at goes on as the page's text, unparsed; the draft service's verdict on it is the
    // answer.
    return d->ScheduleSend(id, send_at);
  });
  // Takes the whole Result, so both listings share the error path as well as the conversion. No
  // drafts give [].
  auto list = [](const Result<std::vector<db::Draft>>& got) -> Result<Json> {
    if (!got) return Fail(got.error());
    Json out = Json::array();
    for (const auto& x : *got) out.push_back(DraftJSON(x));
    return out;
  };
  bind_drafts("ListDrafts", [d, need_drafts, list]() -> Result<Json> {
    if (Error err = need_drafts()) return Fail(err);
    return list(d->ListDrafts());
  });
  bind_drafts("ListDraftsForGroup", [d, need_drafts, list](int64_t group_id) -> Result<Json> {
    if (Error err = need_drafts()) return Fail(err);
    return list(d->ListDraftsForGroup(group_id));
  });
}

}  // namespace kestiva::desktop
