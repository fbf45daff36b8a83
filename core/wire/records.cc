// The JSON forms of the mail records. See records.h.
#include "core/wire/records.h"

namespace kestiva::wire {

using OJ = OrderedJson;

// The reset to an object drops whatever j held; PutAttachmentFields only adds keys. local_path
// therefore comes last, and only when there is a path.
void to_json(OJ& j, const db::AttachmentInfo& a) {
  j = OJ::object();
  PutAttachmentFields(j, a);
  if (!a.LocalPath.empty()) j["local_path"] = a.LocalPath;
}

// The stored row nearly as it lies in the table: snake_case keys, all of them written, with null
// for an unset optional column. No key is left out here, so a reader can tell an unset column from
// an empty one.
void to_json(OJ& j, const db::EmailDB& e) {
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
  // Still the column's own text. A row holding ["Work","Later"] gives one JSON string with that
  // list inside it, whereas the Email form below gives a real array. The same goes for
  // attachment_metadata, to_addrs, cc_addrs and email_references.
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

// Three rules meet here: some keys are always written, some are null when unset, and some are left
// out when empty, zero or false. Moving a key from one rule to another changes what readers see,
// and ToEmailTest pins the rule for many of them.
void to_json(OJ& j, const db::Email& e) {
  // Both helpers hold a reference to j, not its content, so defining them before the reset below
  // is fine; calling them before it is not.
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
  // An empty list is written as [], unlike ccAddrs, references and threadParticipants, which go
  // through list_unless_empty and vanish.
  j["labels"] = e.Labels;
  // Null means unset; a set but empty id is written as "". The name on the next line is left out
  // when empty instead.
  j["splitInboxId"] = OrNull(e.SplitInboxID);
  text_unless_empty("splitInboxName", e.SplitInboxName);
  j["folderName"] = e.FolderName;
  j["attachmentCount"] = e.AttachmentCount;
  // Starts as an array, because a default-constructed value is null and a message without
  // attachments must give [].
  OJ atts = OJ::array();
  for (const auto& a : e.Attachments) atts.push_back(a);
  j["attachments"] = std::move(atts);
  // An empty body is "" here, while the stored form writes null for an unset one. inReplyTo and
  // threadId below behave the same way.
  j["contentHtml"] = e.ContentHTML;
  j["isDeleted"] = e.IsDeleted;
  j["providerMessageId"] = e.ProviderMessageID;
  j["inReplyTo"] = e.InReplyTo;
  j["threadId"] = e.ThreadID;
  j["threadCount"] = e.ThreadCount;
  list_unless_empty("threadParticipants", e.ThreadParticipants);
  if (e.IsBundle) j["isBundle"] = true;
  // A count of 0 is left out, while threadCount above is written even at 0.
  if (e.BundleCount != 0) j["bundleCount"] = e.BundleCount;
  text_unless_empty("bundleSender", e.BundleSender);
  text_unless_empty("bundleSubjectKey", e.BundleSubjectKey);
  if (e.BundleTotalsPending) j["bundleTotalsPending"] = true;
  list_unless_empty("references", e.References);
  list_unless_empty("ccAddrs", e.CcAddrs);
  j["toAddrs"] = e.ToAddrs;
  text_unless_empty("manualSplitInboxId", e.ManualSplitInboxID);
  if (e.HasListUnsubscribe) j["hasListUnsubscribe"] = true;
  // Written even when false; isSnoozed two lines down appears only when true.
  j["isSetAside"] = e.IsSetAside;
  text_unless_empty("setAsideAt", e.SetAsideAt);
  if (e.IsSnoozed) j["isSnoozed"] = true;
  text_unless_empty("snoozeUntil", e.SnoozeUntil);
  text_unless_empty("snoozedAt", e.SnoozedAt);
  text_unless_empty("snoozeKind", e.SnoozeKind);
  text_unless_empty("snoozeCondition", e.SnoozeCondition);
  text_unless_empty("snoozeFiredAt", e.SnoozeFiredAt);
}

// The stored profile: social_links, recent_interactions and notifications are passed on as the
// column's text or null, not taken apart.
void to_json(OJ& j, const db::SenderProfileDB& p) {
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
  j["last_updated"] = TimeOrNull(p.LastUpdated);
}

void to_json(OJ& j, const db::SenderProfile& p) {
  j = OJ::object();
  j["email"] = p.Email;
  j["name"] = p.Name;
  j["avatar"] = OrNull(p.Avatar);
  j["title"] = p.Title;
  j["company"] = p.Company;
  j["location"] = p.Location;
  j["bio"] = p.Bio;
  // All four keys are present in any case, each null when its link is unset, so a reader can index
  // them without a check.
  j["social_links"] = OJ{{"linkedin", OrNull(p.SocialLinks.LinkedIn)},
                         {"twitter", OrNull(p.SocialLinks.Twitter)},
                         {"website", OrNull(p.SocialLinks.Website)},
                         {"github", OrNull(p.SocialLinks.GitHub)}};
  // Built from an empty array so that no entries gives [] and not null; the notifications below do
  // the same.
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
  j["last_updated"] = TimeOrNull(p.LastUpdated);
}

}  // namespace kestiva::wire
