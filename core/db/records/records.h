// The mail records that cross the whole system: EmailDB (a stored message
// with its side-table state) and Email (the message as services and the
// frontend see it), and the stored and presented sender profile.
//
// Records are plain structs; their JSON forms, the frontend's contract,
// live in core/wire. The conversions here are pure and never fail:
// undecodable JSON columns become empty lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/mailheader/records.h"

namespace kestiva::db {

// One stored attachment entry; the same record the protocol clients and
// the providers list (LocalPath is set only here).
using AttachmentInfo = mailheader::AttachmentInfo;

struct EmailDB {
  std::string ID;
  int64_t AccountID = 0;
  int64_t FolderID = 0;
  int64_t UID = 0;
  std::optional<std::string> MessageID;
  std::string SenderName;
  std::string SenderEmail;
  std::optional<std::string> SenderAvatar;
  std::string Subject;
  std::string Preview;
  std::string Content;
  std::string Timestamp;
  bool IsRead = false;
  bool IsDone = false;
  bool IsImportant = false;
  bool HasAttachment = false;
  std::optional<bool> NeedsSenderDecision;
  std::optional<bool> FirstContactPrompt;  // write only; never serialised
  std::optional<std::string> Labels;
  std::optional<std::string> SplitInboxID;
  std::string FolderName;
  int64_t AttachmentCount = 0;
  std::optional<std::string> AttachmentMetadata;
  std::optional<std::string> ContentHTML;
  bool IsDeleted = false;
  std::string ProviderMessageID;
  std::optional<std::string> InReplyTo;
  std::optional<std::string> ThreadID;
  std::optional<std::string> GmailThreadID;
  std::optional<std::string> ToAddrs;
  std::optional<std::string> References;
  std::optional<std::string> CcAddrs;
  std::optional<std::string> ListUnsubscribe;
  std::optional<std::string> ListUnsubscribePost;
  std::optional<std::string> Precedence;
  std::optional<std::string> ManualSplitInboxID;
  bool IsSetAside = false;
  std::optional<std::string> SetAsideAt;
  bool IsSnoozed = false;
  std::optional<std::string> SnoozeUntil;
  std::optional<std::string> SnoozedAt;
  std::optional<std::string> SnoozeKind;
  std::optional<std::string> SnoozeCondition;
  std::optional<std::string> SnoozeFiredAt;
};

struct Sender {
  std::string Name;
  std::string Email;
  std::optional<std::string> Avatar;
};

struct Email {
  std::string ID;
  int64_t AccountID = 0;
  int64_t FolderID = 0;
  int64_t UID = 0;
  std::optional<std::string> MessageID;
  db::Sender Sender;
  std::string Subject;
  std::string Preview;
  std::string Content;
  std::string Timestamp;
  bool IsRead = false;
  bool IsDone = false;
  bool IsImportant = false;
  bool HasAttachment = false;
  std::optional<bool> NeedsSenderDecision;
  std::vector<std::string> Labels;
  std::optional<std::string> SplitInboxID;
  std::string SplitInboxName;
  std::string FolderName;
  int64_t AttachmentCount = 0;
  std::vector<AttachmentInfo> Attachments;
  std::string ContentHTML;
  bool IsDeleted = false;
  std::string ProviderMessageID;
  std::string InReplyTo;
  std::string ThreadID;
  int64_t ThreadCount = 0;
  std::vector<std::string> ThreadParticipants;
  bool IsBundle = false;
  int64_t BundleCount = 0;
  std::string BundleSender;
  std::string BundleSubjectKey;
  int64_t BundleThreads = 0;  // never serialised
  int64_t BundleUnread = 0;   // never serialised
  bool BundleTotalsPending = false;
  std::vector<std::string> References;
  std::vector<std::string> CcAddrs;
  std::vector<std::string> ToAddrs;
  std::string ManualSplitInboxID;
  bool HasListUnsubscribe = false;
  bool IsSetAside = false;
  std::string SetAsideAt;
  bool IsSnoozed = false;
  std::string SnoozeUntil;
  std::string SnoozedAt;
  std::string SnoozeKind;
  std::string SnoozeCondition;
  std::string SnoozeFiredAt;
};

struct SenderProfileDB {
  std::string Email;
  std::string Name;
  std::optional<std::string> Avatar;
  std::optional<std::string> Title;
  std::optional<std::string> Company;
  std::optional<std::string> Location;
  std::optional<std::string> Bio;
  std::optional<std::string> SocialLinks;         // JSON object
  std::optional<std::string> RecentInteractions;  // JSON array
  std::optional<std::string> Notifications;       // JSON array
  std::optional<TimePoint> LastUpdated;
};

struct SocialLinks {
  std::optional<std::string> LinkedIn;
  std::optional<std::string> Twitter;
  std::optional<std::string> Website;
  std::optional<std::string> GitHub;
};

struct RecentInteraction {
  std::string Type;
  std::string Description;
  std::string Timestamp;
};

struct Notification {
  std::string ID;
  std::string Type;
  std::string Title;
  std::string Message;
  std::optional<std::string> Action;
  bool Visible = false;
};

struct SenderProfile {
  std::string Email;
  std::string Name;
  std::optional<std::string> Avatar;
  std::string Title;
  std::string Company;
  std::string Location;
  std::string Bio;
  db::SocialLinks SocialLinks;
  std::vector<RecentInteraction> RecentInteractions;
  std::vector<Notification> Notifications;
  std::optional<TimePoint> LastUpdated;
};

Email ToEmail(const EmailDB& e);
SenderProfile ToSenderProfile(const SenderProfileDB& p);

// The text of an attachment_metadata column, keys in the fixed writer
// order; and its reading (unknown keys ignored, an undecodable text gives
// an empty list).
std::string EncodeAttachmentMetadata(const std::vector<AttachmentInfo>& list);
std::vector<AttachmentInfo> DecodeAttachmentMetadata(const std::string& text);

}  // namespace kestiva::db
