/*
 * Turns stored mail and sender rows into the records shown to the user, and reads and writes the
 * JSON text kept in some of their columns. A column's text is parsed into flat objects, and small
 * typed readers then copy the known members into a struct. Decoding is all or nothing per column:
 * one member of the wrong kind discards that column's value, while the rest of the record is still
 * filled. The functions share no state and can be called in any order.
 */
#include "core/db/records/records.h"

#include "core/base/json_text.h"
#include "core/base/text.h"

namespace kestiva::db {
namespace {

// A JSON array of texts; absent, empty or undecodable gives an empty list.
std::vector<std::string> DecodeTextList(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  auto list = ParseJSONList(*text);
  if (!list) return out;
  for (auto& v : *list) {
    if (v.kind == JsonKind::kNull) {
      // A null becomes an empty text instead of being skipped, so later elements keep their
      // positions: ["a", null, "b"] gives three entries.
      out.emplace_back();
    } else if (v.kind == JsonKind::kText) {
      out.push_back(std::move(v.text));
    } else {
      return {};  // a wrongly typed element spoils the whole list
    }
  }
  return out;
}

// Reads a member of an object into `out`; a missing key or null leaves it
// as it is, a value of another kind fails.
template <class Out, class Get>
bool ReadField(const JsonFlatObject& obj, const char* key, JsonKind kind, Out& out, Get get) {
  const JsonScalar* v = obj.Find(key);
  if (!v || v->kind == JsonKind::kNull) return true;
  if (v->kind != kind) return false;
  out = get(*v);
  return true;
}

bool ReadText(const JsonFlatObject& obj, const char* key, std::string& out) {
  return ReadField(obj, key, JsonKind::kText, out, [](const JsonScalar& v) { return v.text; });
}
// Keeps absent and empty apart: a missing key leaves the optional unset, while an empty text sets
// it to "".
bool ReadOptText(const JsonFlatObject& obj, const char* key, std::optional<std::string>& out) {
  return ReadField(obj, key, JsonKind::kText, out, [](const JsonScalar& v) { return v.text; });
}
bool ReadInt(const JsonFlatObject& obj, const char* key, int64_t& out) {
  return ReadField(obj, key, JsonKind::kInt, out, [](const JsonScalar& v) { return v.integer; });
}
bool ReadBool(const JsonFlatObject& obj, const char* key, bool& out) {
  return ReadField(obj, key, JsonKind::kBool, out, [](const JsonScalar& v) { return v.boolean; });
}

// Decodes a JSON array of objects with `read` per element (a null element
// gives a default one); any failure gives an empty list.
template <class T, class F>
std::vector<T> DecodeObjectList(const std::optional<std::string>& text, F read) {
  std::vector<T> out;
  if (!text || text->empty()) return out;
  auto list = ParseJSONObjectList(*text);
  if (!list) return out;
  for (const auto& obj : *list) {
    T item;
    // Also drops the elements already read: if the third of three is bad, the caller gets none
    // rather than two.
    if (!read(obj, item)) return {};
    out.push_back(std::move(item));
  }
  return out;
}

// The key names must match those in EncodeAttachmentMetadata. Members the encoder leaves out keep
// the defaults of a fresh AttachmentInfo, so a short entry is still a valid one.
bool ReadAttachment(const JsonFlatObject& v, AttachmentInfo& a) {
  return ReadText(v, "filename", a.Filename) && ReadText(v, "mime_type", a.MimeType) &&
         ReadInt(v, "size", a.Size) && ReadText(v, "part_num", a.PartNum) &&
         ReadText(v, "encoding", a.Encoding) && ReadText(v, "content_id", a.ContentID) &&
         ReadText(v, "local_path", a.LocalPath) && ReadBool(v, "inline", a.Inline);
}

// For fields where the presented record does not tell a null column from an empty one. Fields that
// need the difference, such as MessageID, stay optional and are copied directly.
std::string OrEmpty(const std::optional<std::string>& v) { return v.value_or(std::string()); }

}  // namespace

// Gives every stored entry, including those ToEmail filters out because they are not files.
std::vector<AttachmentInfo> DecodeAttachmentMetadata(const std::string& text) {
  return DecodeObjectList<AttachmentInfo>(std::optional<std::string>(text), ReadAttachment);
}

std::string EncodeAttachmentMetadata(const std::vector<AttachmentInfo>& list) {
  std::vector<JsonFlatObject> entries;
  entries.reserve(list.size());
  for (const auto& a : list) {
    JsonFlatObject& o = entries.emplace_back();
    o.Add("filename", JsonScalar::Text(a.Filename));
    o.Add("mime_type", JsonScalar::Text(a.MimeType));
    o.Add("size", JsonScalar::Int(a.Size));
    o.Add("part_num", JsonScalar::Text(a.PartNum));
    // The four keys above are written for every entry, even when empty; these four only when they
    // hold something, which keeps the common entry short.
    if (!a.Encoding.empty()) o.Add("encoding", JsonScalar::Text(a.Encoding));
    if (!a.ContentID.empty()) o.Add("content_id", JsonScalar::Text(a.ContentID));
    if (!a.LocalPath.empty()) o.Add("local_path", JsonScalar::Text(a.LocalPath));
    if (a.Inline) o.Add("inline", JsonScalar::Bool(true));
  }
  return DumpJSONObjects(entries);
}

// Fills only what a single stored row can tell. SplitInboxName and the thread count, thread
// participants and bundle fields keep their defaults, so a caller that needs them must set them
// afterwards.
Email ToEmail(const EmailDB& e) {
  Email out;
  out.ID = e.ID;
  out.AccountID = e.AccountID;
  out.FolderID = e.FolderID;
  out.UID = e.UID;
  out.MessageID = e.MessageID;
  // Filled by position, and name and address are both strings: reordering the members of Sender
  // would swap them without a compile error.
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
  // The record is what the user is shown: the files, not a calendar body
  // listed for the calendar's reading.
  out.Attachments = DecodeObjectList<AttachmentInfo>(e.AttachmentMetadata, ReadAttachment);
  // Only the list is filtered. HasAttachment and AttachmentCount are the stored values and are not
  // recomputed from it.
  std::erase_if(out.Attachments, [](const AttachmentInfo& a) { return !mailheader::IsFileAttachment(a); });
  out.ContentHTML = OrEmpty(e.ContentHTML);
  out.IsDeleted = e.IsDeleted;
  out.ProviderMessageID = e.ProviderMessageID;
  out.InReplyTo = OrEmpty(e.InReplyTo);
  out.ThreadID = OrEmpty(e.ThreadID);
  out.References = DecodeTextList(e.References);
  out.CcAddrs = DecodeTextList(e.CcAddrs);
  out.ToAddrs = DecodeTextList(e.ToAddrs);
  out.ManualSplitInboxID = OrEmpty(e.ManualSplitInboxID);
  // Only the fact is passed on, not the header text. A null or blank header counts as none.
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
    auto obj = ParseJSONObject(*p.SocialLinks);
    SocialLinks links;
    // The links are read into a local and moved over only if all four pass. A good first link
    // followed by a number under "website" therefore leaves every link unset, not half of them.
    if (obj && ReadOptText(*obj, "linkedin", links.LinkedIn) && ReadOptText(*obj, "twitter", links.Twitter) &&
        ReadOptText(*obj, "website", links.Website) && ReadOptText(*obj, "github", links.GitHub)) {
      out.SocialLinks = std::move(links);
    }
  }
  // The JSON keys differ from the member names here, "interaction_type" going to Type. This list
  // and the notifications are decoded separately, so a bad entry in one does not empty the other.
  out.RecentInteractions = DecodeObjectList<RecentInteraction>(
      p.RecentInteractions, [](const JsonFlatObject& v, RecentInteraction& r) {
        return ReadText(v, "interaction_type", r.Type) && ReadText(v, "description", r.Description) &&
               ReadText(v, "timestamp", r.Timestamp);
      });
  out.Notifications =
      DecodeObjectList<Notification>(p.Notifications, [](const JsonFlatObject& v, Notification& n) {
        return ReadText(v, "id", n.ID) && ReadText(v, "notification_type", n.Type) &&
               ReadText(v, "title", n.Title) && ReadText(v, "message", n.Message) &&
               ReadOptText(v, "action", n.Action) && ReadBool(v, "visible", n.Visible);
      });
  out.LastUpdated = p.LastUpdated;
  return out;
}

}  // namespace kestiva::db
