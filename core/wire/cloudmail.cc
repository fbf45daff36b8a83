// The triage and send records of cloud mode. See cloudmail.h.
#include "core/wire/cloudmail.h"

namespace kestiva::wire {

namespace {

// Text, Flag and List append a key only when its value differs from the field's default. Leaving
// it out loses nothing, because a reader that finds no key keeps that same default.
void Text(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// There is no way to see an explicit false in the output: an absent key stands for it.
void Flag(OrderedJson& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void List(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Only kind and rfcMessageId are written unconditionally, even when empty. A "flag" change that
// clears a flag has Value false, so it carries "flag" but no "value" key, and the receiver reads
// the missing key as false.
void to_json(OrderedJson& j, const CloudTriageRequest& r) {
  j = OrderedJson::object();
  Text(j, "account", r.Account);
  j["kind"] = r.Kind;
  j["rfcMessageId"] = r.RFCMessageID;
  Text(j, "providerMsgId", r.ProviderMsgID);
  Text(j, "sourceRemote", r.SourceRemote);
  Text(j, "folderType", r.FolderType);
  Flag(j, "markDone", r.MarkDone);
  Text(j, "flag", r.Flag);
  Flag(j, "value", r.Value);
  Text(j, "targetFolder", r.TargetFolder);
  Flag(j, "createTarget", r.CreateTarget);
  Flag(j, "keepSource", r.KeepSource);
  Text(j, "hlc", r.HLC);
}

// Each item is written by the CloudTriageRequest overload, which leaves out its empty account; the
// batch names the account once for all items.
void to_json(OrderedJson& j, const TriageBatchRequest& r) {
  j = OrderedJson{{"account", r.Account}, {"items", r.Items}};
}

void to_json(OrderedJson& j, const TriageBatchResult& r) {
  j = OrderedJson{{"status", r.Status}};
  Text(j, "error", r.Error);
}

void to_json(OrderedJson& j, const MailSendAttachment& a) {
  // Every key of an attachment is optional. Starting from object() makes one with nothing set come
  // out as {} and not as null.
  j = OrderedJson::object();
  Text(j, "uploadId", a.UploadID);
  Text(j, "sourceMessageId", a.SourceMessageID);
  Text(j, "partNum", a.PartNum);
  Text(j, "filename", a.Filename);
  Text(j, "contentId", a.ContentID);
  Flag(j, "inline", a.Inline);
}

void to_json(OrderedJson& j, const MailSendRequest& r) {
  j = OrderedJson{{"kind", r.Kind}, {"account", r.Account}};
  Text(j, "sourceMessageId", r.SourceMessageID);
  List(j, "to", r.To);
  List(j, "cc", r.Cc);
  List(j, "bcc", r.Bcc);
  Text(j, "subject", r.Subject);
  // The body is written even when empty, unlike the subject or the HTML body, so a message without
  // text still has a "body" key.
  j["body"] = r.Body;
  Text(j, "bodyHtml", r.BodyHTML);
  Text(j, "messageId", r.MessageID);
  if (!r.Attachments.empty()) j["attachments"] = r.Attachments;
}

void to_json(OrderedJson& j, const MailSendRSVP& r) {
  j = OrderedJson::object();
  Text(j, "icalUid", r.ICalUID);
  Text(j, "recurrenceId", r.RecurrenceID);
  Text(j, "attendeeEmail", r.AttendeeEmail);
  Text(j, "partStat", r.PartStat);
  Text(j, "prevPartStat", r.PrevPartStat);
  // This tests whether a sequence is known, not whether it is nonzero: a known 0 is written as
  // "sequence":0, and only nullopt leaves the key out.
  if (r.Sequence) j["sequence"] = *r.Sequence;
  Text(j, "dtstamp", r.DTStamp);
  Text(j, "summary", r.Summary);
}

// The four keys in the list are written even when empty. The answer is nested under "rsvp" only
// when present; one that is present but has no fields set is written as {}.
void to_json(OrderedJson& j, const MailSendRawRequest& r) {
  j = OrderedJson{{"account", r.Account}, {"raw", r.Raw}, {"recipients", r.Recipients}, {"rfcMessageId", r.RFCMessageID}};
  Text(j, "sentFolder", r.SentFolder);
  if (r.RSVP) j["rsvp"] = *r.RSVP;
}

// Reads the keys that to_json writes. No key is required and the text of kind is not checked here,
// so code that acts on the request has to check both.
void from_json(const Json& j, CloudTriageRequest& r) {
  ReadKey(j, "account", r.Account);
  ReadKey(j, "kind", r.Kind);
  ReadKey(j, "rfcMessageId", r.RFCMessageID);
  ReadKey(j, "providerMsgId", r.ProviderMsgID);
  ReadKey(j, "sourceRemote", r.SourceRemote);
  ReadKey(j, "folderType", r.FolderType);
  ReadKey(j, "markDone", r.MarkDone);
  ReadKey(j, "flag", r.Flag);
  ReadKey(j, "value", r.Value);
  ReadKey(j, "targetFolder", r.TargetFolder);
  ReadKey(j, "createTarget", r.CreateTarget);
  ReadKey(j, "keepSource", r.KeepSource);
  ReadKey(j, "hlc", r.HLC);
}

void from_json(const Json& j, TriageBatchRequest& r) {
  ReadKey(j, "account", r.Account);
  // The elements are decoded through the CloudTriageRequest overload above, so a wrongly typed
  // value in one item fails the whole batch.
  ReadKey(j, "items", r.Items);
}

void from_json(const Json& j, MailSendAttachment& a) {
  ReadKey(j, "uploadId", a.UploadID);
  ReadKey(j, "sourceMessageId", a.SourceMessageID);
  ReadKey(j, "partNum", a.PartNum);
  ReadKey(j, "filename", a.Filename);
  ReadKey(j, "contentId", a.ContentID);
  ReadKey(j, "inline", a.Inline);
}

// Since empty lists and texts are left out by the writer, missing recipients or attachments are
// normal input and leave the fields empty.
void from_json(const Json& j, MailSendRequest& r) {
  ReadKey(j, "kind", r.Kind);
  ReadKey(j, "account", r.Account);
  ReadKey(j, "sourceMessageId", r.SourceMessageID);
  ReadKey(j, "to", r.To);
  ReadKey(j, "cc", r.Cc);
  ReadKey(j, "bcc", r.Bcc);
  ReadKey(j, "subject", r.Subject);
  ReadKey(j, "body", r.Body);
  ReadKey(j, "bodyHtml", r.BodyHTML);
  ReadKey(j, "messageId", r.MessageID);
  ReadKey(j, "attachments", r.Attachments);
}

void from_json(const Json& j, MailSendRSVP& r) {
  // All fields are optional, so without this check the shape alone would not tell an answer from
  // another kind of value. {} is accepted, while [] or a string throws the same exception type as
  // a wrongly typed key; 302 is nlohmann's id for a type mismatch.
  if (!j.is_object()) throw Json::type_error::create(302, "rsvp is not an object", &j);
  ReadKey(j, "icalUid", r.ICalUID);
  ReadKey(j, "recurrenceId", r.RecurrenceID);
  ReadKey(j, "attendeeEmail", r.AttendeeEmail);
  ReadKey(j, "partStat", r.PartStat);
  ReadKey(j, "prevPartStat", r.PrevPartStat);
  ReadKey(j, "sequence", r.Sequence);
  ReadKey(j, "dtstamp", r.DTStamp);
  ReadKey(j, "summary", r.Summary);
}

void from_json(const Json& j, MailSendRawRequest& r) {
  ReadKey(j, "account", r.Account);
  ReadKey(j, "raw", r.Raw);
  ReadKey(j, "recipients", r.Recipients);
  ReadKey(j, "rfcMessageId", r.RFCMessageID);
  ReadKey(j, "sentFolder", r.SentFolder);
  // A message that answers no invitation has no "rsvp" key, which leaves the optional empty. When
  // the key holds a value, the MailSendRSVP overload decodes it.
  ReadKey(j, "rsvp", r.RSVP);
}

}  // namespace kestiva::wire
