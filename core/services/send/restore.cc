// A cancelled send back into a draft. See restore.h.
#include "core/services/send/restore.h"

#include <gmime/gmime.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/operations/operations.h"
#include "core/mailheader/address.h"
#include "core/services/compose/cid.h"
#include "core/services/send/sent_copy.h"

namespace kestiva::services::send {

namespace {

// Deeper nesting than any message this program builds.
constexpr int kMaxDepth = 16;
// Counted in bytes, not characters.
constexpr size_t kMaxFileName = 200;

// The library must be initialised before its first use; call_once lets several threads get here at
// the same time.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Takes over a string allocated by GLib, copies it and frees it. Use it only for results the
// caller owns, never for borrowed ones such as a file name or subject. Null gives "".
std::string Owned(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string MediaType(GMimeObject* obj) {
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (!ct) return "text/plain";
  return ToLowerASCII(Owned(g_mime_content_type_get_mime_type(ct)));
}

// Returns the content with its transfer encoding undone, as raw bytes with no character set
// conversion. A part without content, or one that fails to decode, gives "".
std::string Decoded(GMimePart* part) {
  std::string out;
  GMimeDataWrapper* dw = g_mime_part_get_content(part);
  if (!dw) return out;
  GMimeStream* mem = g_mime_stream_mem_new();
  if (g_mime_data_wrapper_write_to_stream(dw, mem) >= 0) {
    // The byte array belongs to the stream, so it is copied before the stream is released.
    GByteArray* ba = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    if (ba && ba->len > 0) out.assign(reinterpret_cast<const char*>(ba->data), ba->len);
  }
  g_object_unref(mem);
  return out;
}

// Visits the MIME tree in order and sorts its leaves. The first plain text and the first HTML that
// are neither attached nor named become the bodies; every other leaf becomes an entry in Parts.
// The two flags are shared by the whole walk, so a second text part is kept as a file instead of
// replacing the body.
void Walk(GMimeObject* obj, bool in_related, int depth, OutboxMessage& out, bool& have_text, bool& have_html) {
  if (!obj || depth > kMaxDepth) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    // Once inside multipart/related, everything below counts as related, however deep.
    const bool related = in_related || MediaType(obj) == "multipart/related";
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      Walk(g_mime_multipart_get_part(mp, i), related, depth + 1, out, have_text, have_html);
    }
    return;
  }
  if (GMIME_IS_MESSAGE_PART(obj)) {
    // A message attached whole stays one file.
    OutboxPart p;
    p.MIMEType = "message/rfc822";
    p.Filename = "message.eml";
    if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))) {
      p.Bytes = Owned(g_mime_object_to_string(GMIME_OBJECT(inner), nullptr));
    }
    out.Parts.push_back(std::move(p));
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  GMimePart* part = GMIME_PART(obj);
  const std::string type = MediaType(obj);
  const char* filename = g_mime_part_get_filename(part);
  const char* disposition = g_mime_object_get_disposition(obj);
  const bool attached = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
  const bool body = !attached && (!filename || !*filename) && (type == "text/plain" || type == "text/html");
  if (body && ((type == "text/plain" && !have_text) || (type == "text/html" && !have_html))) {
    // A text part is converted to UTF-8 by the library, which Decoded would not do.
    std::string text = GMIME_IS_TEXT_PART(obj) ? Owned(g_mime_text_part_get_text(GMIME_TEXT_PART(obj))) : Decoded(part);
    if (type == "text/plain") {
      out.Text = std::move(text);
      have_text = true;
    } else {
      out.HTML = std::move(text);
      have_html = true;
    }
    return;
  }
  OutboxPart p;
  p.MIMEType = type;
  p.Filename = filename ? filename : "";
  if (const char* cid = g_mime_object_get_content_id(obj)) p.ContentID = cid;
  // Many senders give related pictures a Content-ID but no disposition, so the two together count
  // as inline.
  p.Inline = (disposition && g_ascii_strcasecmp(disposition, "inline") == 0) || (in_related && !p.ContentID.empty());
  p.Bytes = Decoded(part);
  out.Parts.push_back(std::move(p));
}

std::vector<std::string> Addresses(InternetAddressList* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    std::string s = Owned(internet_address_to_string(ia, nullptr, FALSE));
    if (!TrimSpace(s).empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string AddressKey(const std::string& entry) {
  if (auto mb = mailheader::ParseMailbox(entry)) return ToLowerASCII(mb->address);
  return ToLowerASCII(TrimSpace(entry));
}

Error MakePrivateDir(const std::string& dir) {
  // An existing path is accepted. Only the last level is created, so the parent must be there
  // already.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("create %s: %s", dir.c_str(), std::strerror(errno));
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

// The one folder of the draft files' root this path is directly inside;
// "" for any other path.
std::string FolderInRoot(const std::string& path, const std::string& root) {
  namespace fs = std::filesystem;
  if (root.empty() || path.empty()) return "";
  // Dots are resolved before the check, so "/d/files/ab/../../x" is seen as "/d/x" and does not
  // pass as being inside "/d/files".
  fs::path p = fs::path(path).lexically_normal();
  fs::path folder = p.parent_path();
  // With the root "/d/files", "/d/files/ab/x.pdf" gives "/d/files/ab". "/d/files/x.pdf" gives "",
  // since its folder is the root itself, and so does anything deeper than one folder.
  if (folder.parent_path() != fs::path(root).lexically_normal() || folder.filename().empty()) return "";
  return folder.string();
}

}  // namespace

Result<OutboxMessage> ReadOutboxMessage(std::string_view raw) {
  if (raw.empty()) return Fail(Error::New("read outbox message: empty"));
  InitGMime();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  // The parser holds its own reference to the stream, so this one can go right away.
  g_object_unref(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!msg) return Fail(Error::New("read outbox message: not a message"));
  OutboxMessage out;
  if (const char* subject = g_mime_message_get_subject(msg)) out.Subject = subject;
  out.To = Addresses(g_mime_message_get_to(msg));
  out.Cc = Addresses(g_mime_message_get_cc(msg));
  bool have_text = false, have_html = false;
  // Everything has to be copied into out before msg is released below, as the tree and its strings
  // belong to msg.
  Walk(g_mime_message_get_mime_part(msg), false, 0, out, have_text, have_html);
  g_object_unref(msg);
  return out;
}

// Turns a name taken from a message into one usable inside a folder: "C:\docs\a.pdf" and
// "../a.pdf" both become "a.pdf".
std::string DraftFileName(std::string_view name) {
  if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char c : name) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    out += c;
  }
  out = std::string(TrimSpace(out));
  if (out.size() > kMaxFileName) out = std::string(CutUTF8(out, kMaxFileName));
  // Covers the empty name as well as "." and "..", which would name a folder and not a file.
  if (out.find_first_not_of('.') == std::string::npos) return "attachment";
  return out;
}

// Builds the draft from the fields stored with the send if there are any, otherwise from the
// message itself. Attachment bytes come from the message in both cases. Files are written last,
// after every check on the content, and nothing is stored in the database: the caller gets the
// draft and the folder of its files.
Result<RestoredDraft> RestoreDraft(const db::SendPayload& payload, std::string_view raw, const db::Account& account,
                                   const std::string& files_root, bool parent_exists) {
  auto msg = ReadOutboxMessage(raw);
  if (!msg) return Fail(msg.error());
  RestoredDraft out;
  db::Draft& d = out.Draft;
  d.AccountID = account.ID;
  d.GroupID = account.GroupID;
  std::vector<std::string> to, cc, bcc;
  std::string html;
  struct File {
    std::string name;
    // Points into msg->Parts, which must therefore stay alive and unchanged until the files are
    // written.
    const std::string* bytes;
  };
  std::vector<File> files;
  std::vector<smtp::Attachment> pictures;

  if (payload.Draft) {
    const db::SendDraft& f = *payload.Draft;
    d.ID = f.DraftID;
    d.Mode = f.Mode.empty() ? "compose" : f.Mode;
    d.ParentEmailID = f.ParentEmailID;
    d.MessageID = f.MessageID;
    to = f.To;
    cc = f.Cc;
    bcc = f.Bcc;
    d.Subject = f.Subject;
    d.Body = f.Body;
    html = f.BodyHTML;
    // Marks parts already taken, so that two attachments with the same name and size get a part
    // each.
    std::vector<bool> used(msg->Parts.size(), false);
    auto find = [&](const db::SendDraftAttachment& a, bool by_size) -> int {
      for (size_t i = 0; i < msg->Parts.size(); ++i) {
        const OutboxPart& p = msg->Parts[i];
        if (used[i]) continue;
        // An attachment with a Content-ID is matched by that alone; name and size are then not
        // looked at.
        if (!a.ContentID.empty()) {
          if (compose::CIDKey(p.ContentID) == compose::CIDKey(a.ContentID)) return static_cast<int>(i);
          continue;
        }
        if (p.Filename == a.Filename && (!by_size || static_cast<int64_t>(p.Bytes.size()) == a.Size)) {
          return static_cast<int>(i);
        }
      }
      return -1;
    };
    for (const auto& a : f.Attachments) {
      // Name and size are tried first, then the name alone. With two parts "a.pdf" of 10 and 20
      // bytes, a stored size of 20 picks the second, while a size that matches neither still finds
      // the first unused one.
      int at = find(a, true);
      if (at < 0) at = find(a, false);
      // Fails instead of handing back a draft that has silently lost a file.
      if (at < 0) return Fail(Errorf("the outbox message lacks the attachment %s", Quote(a.Filename).c_str()));
      used[static_cast<size_t>(at)] = true;
      const OutboxPart& p = msg->Parts[static_cast<size_t>(at)];
      // Pasted pictures belong in the body and go to sentCopyHTML with the HTML; the others become
      // files of the draft.
      if (a.Pasted) {
        pictures.push_back({p.Filename, p.MIMEType, p.Bytes, p.ContentID, true});
      } else {
        files.push_back({a.Filename.empty() ? p.Filename : a.Filename, &p.Bytes});
      }
    }
  } else {
    // Queued before its fields were kept: the message says what it can.
    d.Mode = "compose";
    d.Subject = msg->Subject;
    d.Body = msg->Text;
    html = msg->HTML;
    to = msg->To;
    cc = msg->Cc;
    std::unordered_set<std::string> shown;
    for (const auto& list : {to, cc}) {
      for (const auto& a : list) shown.insert(AddressKey(a));
    }
    // Bcc is not in the message, so it is worked out: recipients a and b with only a in To leave b
    // as Bcc. insert also reports repeats as known, so each address is added once.
    for (const auto& r : payload.Recipients.value_or(std::vector<std::string>{})) {
      if (shown.insert(AddressKey(r)).second) bcc.push_back(r);
    }
    const std::string lower_html = ToLowerASCII(html);
    for (const auto& p : msg->Parts) {
      const bool shows = !p.ContentID.empty() &&
                         lower_html.find("cid:" + compose::CIDKey(p.ContentID)) != std::string::npos;
      // A part that fails any of these tests is kept as a file, so nothing is lost when the HTML
      // does not show it.
      if (p.Inline && shows && p.MIMEType.rfind("image/", 0) == 0) {
        pictures.push_back({p.Filename, p.MIMEType, p.Bytes, p.ContentID, true});
      } else {
        files.push_back({p.Filename.empty() ? "attachment" : p.Filename, &p.Bytes});
      }
    }
  }
  // An answer to a message that is gone can still go, as a new message.
  if (d.Mode != "compose" && (!parent_exists || TrimSpace(d.ParentEmailID).empty())) {
    d.Mode = "compose";
    d.ParentEmailID.clear();
  }
  d.ToAddrs = DumpJSON(Json(to));
  d.CcAddrs = DumpJSON(Json(cc));
  d.BccAddrs = DumpJSON(Json(bcc));
  d.BodyHtml = sentCopyHTML(html, pictures);

  Json listed = Json::array();
  if (!files.empty()) {
    if (files_root.empty()) return Fail(Error::New("no folder is set for the files of drafts"));
    if (Error e = MakePrivateDir(files_root)) return Fail(e);
    // A fresh random folder for each restored draft keeps equal file names of different drafts
    // apart.
    const std::string folder = files_root + "/" + RandomHex(16);
    if (Error e = MakePrivateDir(folder)) return Fail(e);
    for (const auto& f : files) {
      auto written = WriteFileExclusive(folder + "/" + DraftFileName(f.name), *f.bytes, 0600);
      if (!written) {
        std::error_code ec;
        // Removes the files already written as well, so a failed restore leaves no half-filled
        // folder behind.
        std::filesystem::remove_all(folder, ec);
        return Fail(Wrap("write the draft's file", written.error()));
      }
      // The draft keeps the original name for display, while path says where the file really is.
      // The two can differ, because DraftFileName may have changed the name on disk.
      listed.push_back({{"name", f.name}, {"size", f.bytes->size()}, {"path", *written}});
    }
    out.FilesDir = folder;
  }
  d.Attachments = DumpJSON(listed);
  return out;
}

// Reads the paths out of the attachment list a draft is stored with. Text that does not parse
// gives no paths, and entries without a usable path are passed over.
std::vector<std::string> DraftFilePaths(const db::Draft& draft) {
  std::vector<std::string> out;
  if (TrimSpace(draft.Attachments).empty()) return out;
  auto list = ParseJSON(draft.Attachments);
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto it = e.find("path");
    if (it != e.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out.push_back(it->get<std::string>());
    }
  }
  return out;
}

namespace {

// One spelling of a path for comparing: symbolic links and "." and ".."
// resolved as far as the path exists, so that a file named one way in a
// draft and found another way on disk is known as the same file.
std::string SamePathKey(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  // If the path cannot be resolved, the key falls back to tidying the text alone.
  if (ec) return std::filesystem::path(path).lexically_normal().string();
  return p.string();
}

// What the drafts and the unsent sends refer to, by SamePathKey.
Result<std::unordered_set<std::string>> ReferencedFiles(db::Database& db, const std::string& leaving_draft) {
  std::unordered_set<std::string> out;
  auto drafts = db::ListDrafts(db);
  if (!drafts) return Fail(Wrap("list drafts", drafts.error()));
  for (const auto& d : *drafts) {
    // The draft being given up does not count as a user of its own files; an empty id makes every
    // draft count.
    if (!leaving_draft.empty() && d.ID == leaving_draft) continue;
    for (const auto& p : DraftFilePaths(d)) out.insert(SamePathKey(p));
  }
  // A queued send still needs its attachments, even after its draft is gone. Any failure in this
  // function is returned, since an incomplete set would make files in use look free.
  auto sends = db::ListUnsentSends(db);
  if (!sends) return Fail(Wrap("list unsent sends", sends.error()));
  for (const auto& op : *sends) {
    auto payload = db::ParseSendPayload(op.Payload);
    // A send whose payload does not read may still name a file.
    if (!payload) return Fail(Errorf("send %s does not read", op.ID.c_str()));
    if (!payload->Structured) continue;
    for (const auto& a : payload->Structured->Attachments) {
      if (!TrimSpace(a.LocalPath).empty()) out.insert(SamePathKey(a.LocalPath));
    }
  }
  return out;
}

}  // namespace

// Deletes the given files if they lie in a draft folder under files_root and no other draft or
// unsent send uses them. Paths elsewhere, such as a user's own documents, are left alone.
void ReleaseDraftFiles(db::Database& db, const std::vector<std::string>& paths, const std::string& files_root,
                       const std::string& leaving_draft) {
  std::vector<std::pair<std::string, std::string>> ours;  // path, its folder
  for (const auto& path : paths) {
    std::string folder = FolderInRoot(path, files_root);
    if (!folder.empty()) ours.emplace_back(std::filesystem::path(path).lexically_normal().string(), folder);
  }
  if (ours.empty()) return;
  auto referenced = ReferencedFiles(db, leaving_draft);
  // Without a full list of references no file can be shown to be unused, so all of them are kept.
  if (!referenced) {
    Logf("drafts: files kept: %s", referenced.error().Message().c_str());
    return;
  }
  std::unordered_set<std::string> folders;
  for (const auto& [path, folder] : ours) {
    // A file still in use stays, and its folder then stays too, because it is not empty.
    if (referenced->count(SamePathKey(path))) continue;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    folders.insert(folder);
  }
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::remove(folder, ec);  // only once it is empty
  }
}

// Removes the files in the draft folders that no stored draft or unsent send refers to, and
// returns how many went. Folders emptied on the way are removed but not counted. A missing root is
// not an error and gives 0.
Result<int> SweepDraftFiles(db::Database& db, const std::string& files_root) {
  namespace fs = std::filesystem;
  if (files_root.empty()) return 0;
  std::error_code ec;
  // symlink_status does not follow links, so a root that is itself a link is not swept.
  if (!fs::is_directory(fs::symlink_status(files_root, ec))) return 0;
  auto referenced = ReferencedFiles(db, "");
  if (!referenced) return Fail(Wrap("sweep draft files", referenced.error()));
  // Listed before anything is removed, so that no removal moves a listing.
  auto entries = [](const fs::path& dir) -> Result<std::vector<fs::path>> {
    std::error_code ec;
    std::vector<fs::path> out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(dir / it->path().filename());
    }
    if (ec) return Fail(Errorf("list %s: %s", Quote(dir.string()).c_str(), ec.message().c_str()));
    return out;
  };
  auto top = entries(files_root);
  if (!top) return Fail(Wrap("sweep draft files", top.error()));
  int removed = 0;
  auto drop = [&](const fs::path& p) {
    std::error_code rm;
    // Compared by resolved path, so a link whose target is in use is kept as well.
    if (referenced->count(SamePathKey(p.string()))) return;
    // A folder here is one a draft's files were put in; deeper ones were
    // never made by this program and are left alone.
    if (fs::is_directory(fs::symlink_status(p, rm))) return;
    // Removing a link deletes the link and not what it points to. A file that cannot be removed is
    // not counted, and the sweep goes on.
    if (fs::remove(p, rm)) ++removed;
  };
  for (const auto& dir : *top) {
    // A loose file or a link directly in the root is treated as a file, so a link to a folder is
    // never entered.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) {
      drop(dir);
      continue;
    }
    auto files = entries(dir);
    // A folder that cannot be listed is skipped, and the others are still swept.
    if (!files) continue;
    for (const auto& f : *files) drop(f);
    fs::remove(dir, ec);  // only once it is empty
  }
  return removed;
}

}  // namespace kestiva::services::send
