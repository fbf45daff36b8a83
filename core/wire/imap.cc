// The JSON forms of the IMAP client's results. See imap.h.
#include "core/wire/imap.h"

#include "core/wire/records.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const imap::FolderStatus& s) {
  j = OrderedJson::object();
  j["name"] = s.Name;
  j["exists"] = s.Exists;
  j["recent"] = s.Recent;
  j["unseen"] = OrNull(s.Unseen);
  j["flags"] = OrNull(s.Flags);
  j["permanent_flags"] = OrNull(s.PermanentFlags);
  j["uid_validity"] = OrNull(s.UIDValidity);
  j["uid_next"] = OrNull(s.UIDNext);
  j["highest_mod_seq"] = OrNull(s.HighestModSeq);
  j["error"] = OrNull(s.Error);
}

void to_json(OrderedJson& j, const imap::ConnectionResult& r) {
  j = OrderedJson::object();
  j["success"] = r.Success;
  j["message"] = r.Message;
  j["folders"] = OrNull(r.Folders);
}

void to_json(OrderedJson& j, const imap::FetchedMessage& m) {
  j = OrderedJson::object();
  j["uid"] = m.UID;
  j["message_id"] = OrNull(m.MessageID);
  j["subject"] = m.Subject;
  j["from_name"] = m.FromName;
  j["from_email"] = m.FromEmail;
  j["To"] = m.To;
  j["date"] = OrNull(m.Date);
  j["internal_date"] = m.InternalDate;
  j["body"] = m.Body;
  j["preview"] = m.Preview;
  j["folder_name"] = m.FolderName;
  j["is_seen"] = m.IsSeen;
  j["is_flagged"] = m.IsFlagged;
  j["is_answered"] = m.IsAnswered;
  j["is_draft"] = m.IsDraft;
  j["has_attachments"] = m.HasAttachments;
  if (m.Attachments) {
    // The store's cache path never travels with a fetched part.
    OrderedJson atts = OrderedJson::array();
    for (const auto& a : *m.Attachments) {
      OrderedJson& one = atts.emplace_back(OrderedJson::object());
      PutAttachmentFields(one, a);
    }
    j["attachments"] = std::move(atts);
  } else {
    j["attachments"] = nullptr;
  }
  if (!m.InReplyTo.empty()) j["in_reply_to"] = m.InReplyTo;
  if (!m.References.empty()) j["references"] = m.References;
  if (!m.Cc.empty()) j["cc"] = m.Cc;
  if (!m.ListUnsubscribe.empty()) j["list_unsubscribe"] = m.ListUnsubscribe;
  if (!m.ListUnsubscribePost.empty()) j["list_unsubscribe_post"] = m.ListUnsubscribePost;
  if (!m.Precedence.empty()) j["precedence"] = m.Precedence;
}

void to_json(OrderedJson& j, const imap::SyncRange& r) {
  j = OrderedJson::object();
  j["folder_name"] = r.FolderName;
  j["messages_fetched"] = r.MessagesFetched;
  j["highest_uid"] = OrNull(r.HighestUID);
  j["lowest_uid"] = OrNull(r.LowestUID);
  j["highest_seq"] = r.HighestSeq;
  j["lowest_seq"] = r.LowestSeq;
}

}  // namespace kestiva::wire
