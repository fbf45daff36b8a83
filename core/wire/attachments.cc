// The JSON forms of attachments, Drive links and handles. See attachments.h.
#include "core/wire/attachments.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::AttachmentRow& a) {
  // Starting from an empty object drops whatever j held before, so callers that add keys of their
  // own must do it after this call.
  j = OrderedJson::object();
  j["id"] = a.ID;
  j["emailId"] = a.EmailID;
  j["accountId"] = a.AccountID;
  j["partNum"] = a.PartNum;
  j["filename"] = a.Filename;
  j["mimeType"] = a.MimeType;
  j["sizeBytes"] = a.SizeBytes;
  // Writes the key only when the optional holds a value. The test is for presence, not content: an
  // empty string that is present is still written as "", while nullopt leaves the key out.
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  opt("contentId", a.ContentID);
  opt("encoding", a.Encoding);
  opt("localPath", a.LocalPath);
  opt("fetchedAt", a.FetchedAt);
  opt("previewPath", a.PreviewPath);
  opt("extractedText", a.ExtractedText);
  j["createdAt"] = a.CreatedAt;
}

// The browser's row is flat: the attachment's keys come first, then the message's. The call for
// a.Row has to stay first, since it resets j and would wipe keys set before it.
void to_json(OrderedJson& j, const db::AttachmentBrowserRow& a) {
  to_json(j, a.Row);
  j["senderName"] = a.SenderName;
  j["senderEmail"] = a.SenderEmail;
  j["subject"] = a.Subject;
  j["timestamp"] = a.Timestamp;
}

void to_json(OrderedJson& j, const db::DriveLinkBrowserRow& r) {
  // Each inner pair starts with a string, which makes nlohmann build an object from the list and
  // not an array of arrays.
  j = OrderedJson{{"type", r.Type},       {"emailId", r.EmailID},   {"accountId", r.AccountID},
                             {"url", r.URL},         {"fileId", r.FileID},     {"kind", r.Kind},
                             {"title", r.Title},     {"senderName", r.SenderName}, {"senderEmail", r.SenderEmail},
                             {"subject", r.Subject}, {"timestamp", r.Timestamp}};
}

void to_json(OrderedJson& j, const db::EmailHandle& h) {
  j = OrderedJson{{"emailId", h.EmailID}, {"kind", h.Kind}, {"value", h.Value}, {"url", h.URL}};
}

void to_json(OrderedJson& j, const db::HandleRef& h) {
  j = OrderedJson{{"kind", h.Kind}, {"value", h.Value}, {"count", h.Count}};
}

void to_json(OrderedJson& j, const db::HandleWithCount& h) {
  j = OrderedJson{{"kind", h.Kind}, {"value", h.Value}, {"url", h.URL}, {"count", h.Count}};
}

void to_json(OrderedJson& j, const db::HandleMessage& h) {
  j = OrderedJson{
      {"id", h.ID}, {"subject", h.Subject}, {"senderName", h.SenderName}, {"timestamp", h.Timestamp}};
}

}  // namespace kestiva::wire
