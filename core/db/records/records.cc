#include "core/db/records/records.h"

#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva::db {
namespace {

using OJ = nlohmann::ordered_json;

// A JSON array of texts; absent, empty or undecodable gives an empty list.
std::vector<std::string> DecodeTextList(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  auto j = ParseJSON(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return {};  // a wrongly typed element spoils the whole list
    }
  }
  return out;
}

// Reads a field of a JSON object into `out`; a missing key or null leaves
// it as it is, a value that `has_type` rejects fails.
template <class T, class Out>
bool ReadField(const Json& obj, const char* key, bool (Json::*has_type)() const noexcept, Out& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!((*it).*has_type)()) return false;
  out = it->get<T>();
  return true;
}

bool ReadText(const Json& obj, const char* key, std::string& out) {
  return ReadField<std::string>(obj, key, &Json::is_string, out);
}
bool ReadOptText(const Json& obj, const char* key, std::optional<std::string>& out) {
  return ReadField<std::string>(obj, key, &Json::is_string, out);
}
bool ReadInt(const Json& obj, const char* key, int64_t& out) {
  return ReadField<int64_t>(obj, key, &Json::is_number_integer, out);
}
bool ReadBool(const Json& obj, const char* key, bool& out) {
  return ReadField<bool>(obj, key, &Json::is_boolean, out);
}

// Decodes a JSON array of objects with `read` per element; any failure
// gives an empty list.
template <class T, class F>
std::vector<T> DecodeObjectList(const std::optional<std::string>& text, F read) {
  std::vector<T> out;
  if (!text || text->empty()) return out;
  auto j = ParseJSON(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    T item;
    if (!v.is_null()) {
      if (!v.is_object() || !read(v, item)) return {};
    }
    out.push_back(std::move(item));
  }
  return out;
}

bool ReadAttachment(const Json& v, AttachmentInfo& a) {
  return ReadText(v, "filename", a.Filename) && ReadText(v, "mime_type", a.MimeType) &&
         ReadInt(v, "size", a.Size) && ReadText(v, "part_num", a.PartNum) &&
         ReadText(v, "encoding", a.Encoding) && ReadText(v, "content_id", a.ContentID) &&
         ReadText(v, "local_path", a.LocalPath);
}

std::string OrEmpty(const std::optional<std::string>& v) { return v.value_or(std::string()); }

}  // namespace

std::vector<AttachmentInfo> DecodeAttachmentMetadata(const std::string& text) {
  return DecodeObjectList<AttachmentInfo>(std::optional<std::string>(text), ReadAttachment);
}

std::string EncodeAttachmentMetadata(const std::vector<AttachmentInfo>& list) {
  OJ arr = OJ::array();
  for (const auto& a : list) arr.push_back(a);
  return DumpJSON(arr);
}

Email ToEmail(const EmailDB& e) {
  Email out;
  out.ID = e.ID;
  out.AccountID = e.AccountID;
  out.FolderID = e.FolderID;
  out.UID = e.UID;
  out.MessageID = e.MessageID;
  out.Sender = {e.SenderName, e.SenderEmail, e.SenderAvatar};
  out.Subject = e.Subject;
  out.Preview = e.Preview;
  out.Content = e.Content;
  out.Timestamp = e.Timestamp;
  out.IsRead = e.IsRead;
  out.IsDone = e.IsDone;
  out.IsImportant = e.IsImportant;
  out.HasAttachment = e.HasAttachment;
  out.NeedsSenderDecision = e.NeedsSenderDecision;
  out.Labels = DecodeTextList(e.Labels);
  out.SplitInboxID = e.SplitInboxID;
  out.FolderName = e.FolderName;
  out.AttachmentCount = e.AttachmentCount;
  out.Attachments = DecodeObjectList<AttachmentInfo>(e.AttachmentMetadata, ReadAttachment);
  out.ContentHTML = OrEmpty(e.ContentHTML);
  out.IsDeleted = e.IsDeleted;
  out.ProviderMessageID = e.ProviderMessageID;
  out.InReplyTo = OrEmpty(e.InReplyTo);
  out.ThreadID = OrEmpty(e.ThreadID);
  out.References = DecodeTextList(e.References);
  out.CcAddrs = DecodeTextList(e.CcAddrs);
  out.ToAddrs = DecodeTextList(e.ToAddrs);
  out.ManualSplitInboxID = OrEmpty(e.ManualSplitInboxID);
  out.HasListUnsubscribe = e.ListUnsubscribe && !TrimSpace(*e.ListUnsubscribe).empty();
  out.IsSetAside = e.IsSetAside;
  out.SetAsideAt = OrEmpty(e.SetAsideAt);
  out.IsSnoozed = e.IsSnoozed;
  out.SnoozeUntil = OrEmpty(e.SnoozeUntil);
  out.SnoozedAt = OrEmpty(e.SnoozedAt);
  out.SnoozeKind = OrEmpty(e.SnoozeKind);
  out.SnoozeCondition = OrEmpty(e.SnoozeCondition);
  out.SnoozeFiredAt = OrEmpty(e.SnoozeFiredAt);
  return out;
}

SenderProfile ToSenderProfile(const SenderProfileDB& p) {
  SenderProfile out;
  out.Email = p.Email;
  out.Name = p.Name;
  out.Avatar = p.Avatar;
  out.Title = OrEmpty(p.Title);
  out.Company = OrEmpty(p.Company);
  out.Location = OrEmpty(p.Location);
  out.Bio = OrEmpty(p.Bio);
  if (p.SocialLinks) {
    auto j = ParseJSON(*p.SocialLinks);
    SocialLinks links;
    if (j && j->is_object() && ReadOptText(*j, "linkedin", links.LinkedIn) &&
        ReadOptText(*j, "twitter", links.Twitter) && ReadOptText(*j, "website", links.Website) &&
        ReadOptText(*j, "github", links.GitHub)) {
      out.SocialLinks = std::move(links);
    }
  }
  out.RecentInteractions = DecodeObjectList<RecentInteraction>(
      p.RecentInteractions, [](const Json& v, RecentInteraction& r) {
        return ReadText(v, "interaction_type", r.Type) && ReadText(v, "description", r.Description) &&
               ReadText(v, "timestamp", r.Timestamp);
      });
  out.Notifications =
      DecodeObjectList<Notification>(p.Notifications, [](const Json& v, Notification& n) {
        return ReadText(v, "id", n.ID) && ReadText(v, "notification_type", n.Type) &&
               ReadText(v, "title", n.Title) && ReadText(v, "message", n.Message) &&
               ReadOptText(v, "action", n.Action) && ReadBool(v, "visible", n.Visible);
      });
  out.LastUpdated = p.LastUpdated;
  return out;
}

void to_json(OJ& j, const AttachmentInfo& a) {
  j = OJ::object();
  j["filename"] = a.Filename;
  j["mime_type"] = a.MimeType;
  j["size"] = a.Size;
  j["part_num"] = a.PartNum;
  if (!a.Encoding.empty()) j["encoding"] = a.Encoding;
  if (!a.ContentID.empty()) j["content_id"] = a.ContentID;
  if (!a.LocalPath.empty()) j["local_path"] = a.LocalPath;
}

void to_json(OJ& j, const EmailDB& e) {
  j = OJ::object();
  j["id"] = e.ID;
  j["account_id"] = e.AccountID;
  j["folder_id"] = e.FolderID;
  j["uid"] = e.UID;
  j["message_id"] = OrNull(e.MessageID);
  j["sender_name"] = e.SenderName;
  j["sender_email"] = e.SenderEmail;
  j["sender_avatar"] = OrNull(e.SenderAvatar);
  j["subject"] = e.Subject;
  j["preview"] = e.Preview;
  j["content"] = e.Content;
  j["timestamp"] = e.Timestamp;
  j["is_read"] = e.IsRead;
  j["is_done"] = e.IsDone;
  j["is_important"] = e.IsImportant;
  j["has_attachment"] = e.HasAttachment;
  j["needs_sender_decision"] = OrNull(e.NeedsSenderDecision);
  j["labels"] = OrNull(e.Labels);
  j["split_inbox_id"] = OrNull(e.SplitInboxID);
  j["folder_name"] = e.FolderName;
  j["attachment_count"] = e.AttachmentCount;
  j["attachment_metadata"] = OrNull(e.AttachmentMetadata);
  j["content_html"] = OrNull(e.ContentHTML);
  j["is_deleted"] = e.IsDeleted;
  j["provider_message_id"] = e.ProviderMessageID;
  j["in_reply_to"] = OrNull(e.InReplyTo);
  j["thread_id"] = OrNull(e.ThreadID);
  j["gmail_thread_id"] = OrNull(e.GmailThreadID);
  j["to_addrs"] = OrNull(e.ToAddrs);
  j["email_references"] = OrNull(e.References);
  j["cc_addrs"] = OrNull(e.CcAddrs);
  j["list_unsubscribe"] = OrNull(e.ListUnsubscribe);
  j["list_unsubscribe_post"] = OrNull(e.ListUnsubscribePost);
  j["precedence"] = OrNull(e.Precedence);
  j["manual_split_inbox_id"] = OrNull(e.ManualSplitInboxID);
  j["is_set_aside"] = e.IsSetAside;
  j["set_aside_at"] = OrNull(e.SetAsideAt);
  j["is_snoozed"] = e.IsSnoozed;
  j["snooze_until"] = OrNull(e.SnoozeUntil);
  j["snoozed_at"] = OrNull(e.SnoozedAt);
  j["snooze_kind"] = OrNull(e.SnoozeKind);
  j["snooze_condition"] = OrNull(e.SnoozeCondition);
  j["snooze_fired_at"] = OrNull(e.SnoozeFiredAt);
}

void to_json(OJ& j, const Email& e) {
  auto text_unless_empty = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto list_unless_empty = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  j = OJ::object();
  j["id"] = e.ID;
  j["account_id"] = e.AccountID;
  j["folder_id"] = e.FolderID;
  j["uid"] = e.UID;
  j["message_id"] = OrNull(e.MessageID);
  j["sender"] = OJ{{"name", e.Sender.Name}, {"email", e.Sender.Email}, {"avatar", OrNull(e.Sender.Avatar)}};
  j["subject"] = e.Subject;
  j["preview"] = e.Preview;
  j["content"] = e.Content;
  j["timestamp"] = e.Timestamp;
  j["isRead"] = e.IsRead;
  j["isDone"] = e.IsDone;
  j["isImportant"] = e.IsImportant;
  j["hasAttachment"] = e.HasAttachment;
  j["needsSenderDecision"] = OrNull(e.NeedsSenderDecision);
  j["labels"] = e.Labels;
  j["splitInboxId"] = OrNull(e.SplitInboxID);
  text_unless_empty("splitInboxName", e.SplitInboxName);
  j["folderName"] = e.FolderName;
  j["attachmentCount"] = e.AttachmentCount;
  OJ atts = OJ::array();
  for (const auto& a : e.Attachments) atts.push_back(a);
  j["attachments"] = std::move(atts);
  j["contentHtml"] = e.ContentHTML;
  j["isDeleted"] = e.IsDeleted;
  j["providerMessageId"] = e.ProviderMessageID;
  j["inReplyTo"] = e.InReplyTo;
  j["threadId"] = e.ThreadID;
  j["threadCount"] = e.ThreadCount;
  list_unless_empty("threadParticipants", e.ThreadParticipants);
  if (e.IsBundle) j["isBundle"] = true;
  if (e.BundleCount != 0) j["bundleCount"] = e.BundleCount;
  text_unless_empty("bundleSender", e.BundleSender);
  text_unless_empty("bundleSubjectKey", e.BundleSubjectKey);
  if (e.BundleTotalsPending) j["bundleTotalsPending"] = true;
  list_unless_empty("references", e.References);
  list_unless_empty("ccAddrs", e.CcAddrs);
  j["toAddrs"] = e.ToAddrs;
  text_unless_empty("manualSplitInboxId", e.ManualSplitInboxID);
  if (e.HasListUnsubscribe) j["hasListUnsubscribe"] = true;
  j["isSetAside"] = e.IsSetAside;
  text_unless_empty("setAsideAt", e.SetAsideAt);
  if (e.IsSnoozed) j["isSnoozed"] = true;
  text_unless_empty("snoozeUntil", e.SnoozeUntil);
  text_unless_empty("snoozedAt", e.SnoozedAt);
  text_unless_empty("snoozeKind", e.SnoozeKind);
  text_unless_empty("snoozeCondition", e.SnoozeCondition);
  text_unless_empty("snoozeFiredAt", e.SnoozeFiredAt);
}

void to_json(OJ& j, const SenderProfileDB& p) {
  j = OJ::object();
  j["email"] = p.Email;
  j["name"] = p.Name;
  j["avatar"] = OrNull(p.Avatar);
  j["title"] = OrNull(p.Title);
  j["company"] = OrNull(p.Company);
  j["location"] = OrNull(p.Location);
  j["bio"] = OrNull(p.Bio);
  j["social_links"] = OrNull(p.SocialLinks);
  j["recent_interactions"] = OrNull(p.RecentInteractions);
  j["notifications"] = OrNull(p.Notifications);
  j["last_updated"] = p.LastUpdated ? OJ(FormatRFC3339(*p.LastUpdated, true)) : OJ(nullptr);
}

void to_json(OJ& j, const SenderProfile& p) {
  j = OJ::object();
  j["email"] = p.Email;
  j["name"] = p.Name;
  j["avatar"] = OrNull(p.Avatar);
  j["title"] = p.Title;
  j["company"] = p.Company;
  j["location"] = p.Location;
  j["bio"] = p.Bio;
  j["social_links"] = OJ{{"linkedin", OrNull(p.SocialLinks.LinkedIn)},
                         {"twitter", OrNull(p.SocialLinks.Twitter)},
                         {"website", OrNull(p.SocialLinks.Website)},
                         {"github", OrNull(p.SocialLinks.GitHub)}};
  OJ recent = OJ::array();
  for (const auto& r : p.RecentInteractions) {
    recent.push_back(OJ{{"interaction_type", r.Type}, {"description", r.Description}, {"timestamp", r.Timestamp}});
  }
  j["recent_interactions"] = std::move(recent);
  OJ notes = OJ::array();
  for (const auto& n : p.Notifications) {
    notes.push_back(OJ{{"id", n.ID},
                       {"notification_type", n.Type},
                       {"title", n.Title},
                       {"message", n.Message},
                       {"action", OrNull(n.Action)},
                       {"visible", n.Visible}});
  }
  j["notifications"] = std::move(notes);
  j["last_updated"] = p.LastUpdated ? OJ(FormatRFC3339(*p.LastUpdated, true)) : OJ(nullptr);
}

std::string EmailJSON(const Email& e) { return DumpJSON(OJ(e)); }

std::string SenderProfileJSON(const SenderProfile& p) { return DumpJSON(OJ(p)); }

}  // namespace kestiva::db
