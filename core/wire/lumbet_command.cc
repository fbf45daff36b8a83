/*
 * Turns a queued command's text into a LumbetCommand and a LumbetResult back into JSON. Parsing
 * checks the outer shape first, then reads key by key; type errors thrown on the way are caught
 * and returned as a failed Result. Failures pass through LumbetFailure, which rewords the error
 * text before to_json writes it.
 */
#include "core/wire/lumbet_command.h"

namespace kestiva::wire {

namespace {

// Throws on a non-object; the try block in ParseLumbetCommand turns that into a failed Result.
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
      // Each entry is added first and then filled in place. A bad entry throws with the list half
      // built, but c is dropped with it, so no partial command gets out.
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
  // Writes through the reference to j, so it must be called after j has become an object.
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

std::string LumbetErrorWords(std::string text) {
  static constexpr std::string_view kStatus = "sync server returned ";
  const size_t at = text.find(kStatus);
  if (text.find("can't reach the sync server") != std::string::npos) {
    return "Your computer can't reach your sync server right now. It keeps trying; try again in a moment.";
  }
  if (at == std::string::npos) return text;
  // substr stops at the end of the text: "sync server returned 401" gives "401", and a text ending
  // right after the phrase gives an empty code instead of throwing.
  const std::string_view code = std::string_view(text).substr(at + kStatus.size(), 3);
  if (code == "401" || code == "403") {
    return "Your computer is no longer signed in to your sync server (the device was removed there, or its sign-in "
           "ended). Pair it again in Kestiva on your computer.";
  }
  // The empty test must come first, since front() on an empty view is undefined. The first digit
  // decides, so 500 and 503 read the same, while 409 falls through unchanged.
  if (!code.empty() && code.front() == '5') {
    return "Your sync server could not answer just now. Try again in a moment.";
  }
  return text;
}

LumbetResult LumbetFailure(std::string text) {
  LumbetResult r;
  r.Error = LumbetErrorWords(std::move(text));
  return r;
}

}  // namespace kestiva::wire
