/*
 * Converts content records to ordered JSON objects and fills an attachment browser request from
 * parsed JSON. Each writer starts by replacing whatever j held with a fresh object, then adds keys
 * in the order they should appear in the text, so moving an assignment changes the output. The
 * functions share no state; the reader body's writer builds on the plain body's one.
 */
#include "core/services/content/content_json.h"

#include <nlohmann/json.hpp>

namespace kestiva::wire {

using services::content::AttachmentBrowserRequest;
using services::content::EmailBody;
using services::content::EmailDebugInfo;
using services::content::EnsureBodiesResult;
using services::content::ReaderBody;
using services::content::ReaderPart;

void to_json(OrderedJson& j, const EmailBody& b) {
  j = OrderedJson::object();
  j["plain"] = b.Plain;
  j["html"] = b.HTML;
  // A body without links has no "driveLinks" key at all, not an empty array, while "plain" and
  // "html" are written even when empty.
  if (!b.DriveLinks.empty()) {
    OrderedJson links = OrderedJson::array();
    for (const auto& l : b.DriveLinks) {
      OrderedJson o = OrderedJson::object();
      o["url"] = l.URL;
      o["fileId"] = l.FileID;
      o["kind"] = l.Kind;
      o["title"] = l.Title;
      links.push_back(std::move(o));
    }
    j["driveLinks"] = std::move(links);
  }
}

void to_json(OrderedJson& j, const ReaderBody& b) {
  // Has to run first: it resets j, so a size written before it would be lost.
  to_json(j, b.Body);
  if (b.HTMLBytes > 0) j["htmlBytes"] = b.HTMLBytes;
  if (b.TextBytes > 0) j["textBytes"] = b.TextBytes;
}

void to_json(OrderedJson& j, const ReaderPart& p) {
  j = OrderedJson::object();
  // Exactly one of "text" and "html" is written, even if its value is empty, so the key present
  // tells which kind of part this is.
  if (p.IsText) {
    j["text"] = p.Text;
  } else {
    j["html"] = p.HTML;
  }
  j["parts"] = p.Parts;
}

void to_json(OrderedJson& j, const EmailDebugInfo& d) {
  j = OrderedJson::object();
  // Leaves a key out when its string is empty; fields assigned directly appear even as "", 0 or
  // false.
  auto opt = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["email_id"] = d.EmailID;
  j["account_id"] = d.AccountID;
  j["account_email"] = d.AccountEmail;
  j["provider"] = d.Provider;
  j["folder_id"] = d.FolderID;
  j["folder_remote_name"] = d.FolderRemoteName;
  opt("folder_type", d.FolderType);
  j["uid"] = d.UID;
  j["provider_message_id"] = d.ProviderMessageID;
  opt("rfc_message_id", d.RFCMessageID);
  j["subject"] = d.Subject;
  j["timestamp"] = d.Timestamp;
  if (!d.Labels.empty()) j["labels"] = d.Labels;
  j["local_is_read"] = d.LocalIsRead;
  j["local_is_important"] = d.LocalIsImportant;
  j["local_is_done"] = d.LocalIsDone;
  j["local_is_deleted"] = d.LocalIsDeleted;
  j["local_has_attachment"] = d.LocalHasAttachment;
  j["server_is_read"] = d.ServerIsRead;
  j["server_is_flagged"] = d.ServerIsFlagged;
  j["server_state_ok"] = d.ServerStateOK;
  opt("server_state_error", d.ServerStateError);
  opt("local_body_plain", d.LocalBodyPlain);
  opt("local_body_html", d.LocalBodyHTML);
  opt("raw_rfc822", d.RawRFC822);
  opt("raw_source_error", d.RawSourceError);
}

void to_json(OrderedJson& j, const EnsureBodiesResult& r) {
  j = OrderedJson::object();
  // These keys are capitalised like the fields, unlike the snake_case of the debug record, and
  // zero counts are written too.
  j["Requested"] = r.Requested;
  j["AlreadyHad"] = r.AlreadyHad;
  j["Fetched"] = r.Fetched;
  j["Failed"] = r.Failed;
  j["Skipped"] = r.Skipped;
}

void from_json(const Json& j, AttachmentBrowserRequest& r) {
  // Anything but an object leaves r as the caller had it, so a default-constructed request keeps
  // its defaults.
  if (!j.is_object()) return;
  ReadKey(j, "group_id", r.GroupID);
  ReadKey(j, "account_ids", r.AccountIDs);
  ReadKey(j, "mime_type_prefix", r.MimeTypePrefix);
  ReadKey(j, "category", r.Category);
  ReadKey(j, "sender_email", r.SenderEmail);
  ReadKey(j, "filename_query", r.FilenameQuery);
  ReadKey(j, "date_from", r.DateFrom);
  ReadKey(j, "date_to", r.DateTo);
  ReadKey(j, "sort", r.Sort);
  ReadKey(j, "limit", r.Limit);
  ReadKey(j, "offset", r.Offset);
  ReadKey(j, "include_decorative", r.IncludeDecorative);
  ReadKey(j, "drive_kind", r.DriveKind);
}

}  // namespace kestiva::wire
