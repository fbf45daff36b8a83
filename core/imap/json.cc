// The JSON the frontend reads for connection tests and fetched messages.
#include "core/base/json.h"
#include "core/imap/client.h"

namespace kestiva::imap {
namespace {

// Turns the client's result structs into JSON text, with the folder and attachment helpers
// building the nested objects. Absence is shown in two ways: a value passed through OrNull keeps
// its key in the output, while a string tested for empty leaves its key out altogether. The key
// names are what the frontend reads, so renaming one changes that contract.
OrderedJson AttachmentJSON(const AttachmentInfo& a) {
  OrderedJson j;
  j["filename"] = a.Filename;
  j["mime_type"] = a.MimeType;
  j["size"] = a.Size;
  j["part_num"] = a.PartNum;
  if (!a.Encoding.empty()) j["encoding"] = a.Encoding;
  if (!a.ContentID.empty()) j["content_id"] = a.ContentID;
  return j;
}

// Shared by the single-folder output and the connection result, so both give a folder the same
// keys, whether or not it carries an error.
OrderedJson FolderJSON(const FolderStatus& s) {
  OrderedJson j;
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
  return j;
}

}  // namespace

std::string ToJSON(const FolderStatus& s) { return DumpJSON(FolderJSON(s)); }

std::string ToJSON(const ConnectionResult& r) {
  OrderedJson j;
  j["success"] = r.Success;
  j["message"] = r.Message;
  // No list gives null and a list without entries gives [], so the reader can tell the two apart.
  if (r.Folders) {
    j["folders"] = OrderedJson::array();
    for (const auto& f : *r.Folders) j["folders"].push_back(FolderJSON(f));
  } else {
    j["folders"] = nullptr;
  }
  return DumpJSON(j);
}

std::string ToJSON(const FetchedMessage& m) {
  OrderedJson j;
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
  // As with folders, null means that no attachment list was set, and [] that it was set but is
  // empty.
  if (m.Attachments) {
    j["attachments"] = OrderedJson::array();
    for (const auto& a : *m.Attachments) j["attachments"].push_back(AttachmentJSON(a));
  } else {
    j["attachments"] = nullptr;
  }
  // From here on an empty value drops its key, so a reader must take a missing key as empty.
  if (!m.InReplyTo.empty()) j["in_reply_to"] = m.InReplyTo;
  if (!m.References.empty()) j["references"] = m.References;
  if (!m.Cc.empty()) j["cc"] = m.Cc;
  if (!m.ListUnsubscribe.empty()) j["list_unsubscribe"] = m.ListUnsubscribe;
  if (!m.ListUnsubscribePost.empty()) j["list_unsubscribe_post"] = m.ListUnsubscribePost;
  if (!m.Precedence.empty()) j["precedence"] = m.Precedence;
  return DumpJSON(j);
}

// The UIDs may be unset and go through OrNull; the sequence numbers are written as they are.
std::string ToJSON(const SyncRange& r) {
  OrderedJson j;
  j["folder_name"] = r.FolderName;
  j["messages_fetched"] = r.MessagesFetched;
  j["highest_uid"] = OrNull(r.HighestUID);
  j["lowest_uid"] = OrNull(r.LowestUID);
  j["highest_seq"] = r.HighestSeq;
  j["lowest_seq"] = r.LowestSeq;
  return DumpJSON(j);
}

}  // namespace kestiva::imap
