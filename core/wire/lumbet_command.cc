#include "core/wire/lumbet_command.h"

namespace kestiva::wire {

namespace {

void ReadRef(const Json& j, LumbetAttachmentRef& r) {
  if (!j.is_object()) throw Json::type_error::create(302, "attachment must be an object", &j);
  ReadKey(j, "uploadId", r.UploadID);
  ReadKey(j, "sourceEmailId", r.SourceEmailID);
  ReadKey(j, "partNum", r.PartNum);
  ReadKey(j, "filename", r.Filename);
  ReadKey(j, "contentId", r.ContentID);
  ReadKey(j, "inline", r.Inline);
}

}  // namespace

Result<LumbetCommand> ParseLumbetCommand(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error::New("json: cannot unmarshal " + std::string(j->type_name()) +
                                              " into a command object"));
  LumbetCommand c;
  try {
    ReadKey(*j, "type", c.Type);
    ReadKey(*j, "groupId", c.GroupID);
    ReadKey(*j, "question", c.Question);
    ReadKey(*j, "emailId", c.EmailID);
    ReadKey(*j, "focusEmailId", c.FocusEmailID);
    ReadKey(*j, "to", c.To);
    ReadKey(*j, "cc", c.Cc);
    ReadKey(*j, "subject", c.Subject);
    ReadKey(*j, "body", c.Body);
    ReadKey(*j, "accountId", c.AccountID);
    ReadKey(*j, "action", c.Action);
    ReadKey(*j, "tabId", c.TabID);
    ReadKey(*j, "offset", c.Offset);
    ReadKey(*j, "limit", c.Limit);
    ReadKey(*j, "unreadFirst", c.UnreadFirst);
    ReadKey(*j, "bundleSender", c.BundleSender);
    ReadKey(*j, "bundleSubject", c.BundleSubject);
    ReadKey(*j, "mailbox", c.Mailbox);
    ReadKey(*j, "query", c.Query);
    ReadKey(*j, "deep", c.Deep);
    if (auto it = j->find("attachments"); it != j->end() && !it->is_null()) {
      if (!it->is_array()) throw Json::type_error::create(302, "attachments must be an array", &*it);
      for (const Json& a : *it) ReadRef(a, c.Attachments.emplace_back());
    }
    ReadKey(*j, "messageId", c.MessageID);
    ReadKey(*j, "timeZone", c.TimeZone);
    ReadKey(*j, "day", c.Day);
  } catch (const Json::exception& e) {
    return Fail(Error::New(e.what()));
  }
  return c;
}

void to_json(OrderedJson& j, const LumbetResult& v) {
  j = OrderedJson::object();
  j["ok"] = v.OK;
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) j[key] = s;
  };
  text("error", v.Error);
  text("answer", v.Answer);
  text("model", v.Model);
  text("status", v.Status);
  text("body", v.Body);
  text("html", v.HTML);
  text("from", v.From);
  text("subject", v.Subject);
  if (v.Date != 0) j["date"] = v.Date;
}

LumbetResult LumbetFailure(std::string text) {
  LumbetResult r;
  r.Error = std::move(text);
  return r;
}

}  // namespace kestiva::wire
