// Attachments are read whole into memory; the size check runs over the
// total. Once the total is over the limit the remaining files are only
// measured, not read, so a huge pick fails without loading it.
#include "core/services/compose/attachments.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "core/base/text.h"
#include "core/services/compose/cid.h"

namespace kestiva::services::compose {

// Turns the attachment references of an outgoing message into loaded attachments, or into
// descriptions that carry no bytes. ResolveSendAttachments walks the references in order, gets the
// bytes from a local file, a resolved path or a fetch, has DetectMIME pick the type, and weighs
// the running total against the limit. StructuredAttachments describes the same references by path
// or by source message and part. CheckRequestAttachments and ResolveSendAttachments share this
// error for local paths in requests from another device, and StatPickedFiles measures files before
// they are attached.
const Error kErrRemotePath = Error::New("send: attachments from another device cannot name a local file");

namespace {

// Extension (with the dot, lower case) -> type, from the system's list;
// a few common types when the list is missing.
const std::unordered_map<std::string, std::string>& ExtensionTable() {
  // Built once, on first use, and never freed, so it stays valid for code that runs while the
  // program shuts down.
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, std::string>{
        {".pdf", "application/pdf"}, {".png", "image/png"},       {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},       {".webp", "image/webp"},     {".txt", "text/plain"},    {".html", "text/html"},
        {".htm", "text/html"},       {".zip", "application/zip"}, {".ics", "text/calendar"}, {".csv", "text/csv"},
    };
    // A line such as "image/jpeg jpeg jpg" adds .jpeg and .jpg. Entries from the file replace the
    // built-in ones, and a later line wins over an earlier one.
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      while (words >> ext) (*t)["." + ToLowerASCII(ext)] = type;
    }
    return t;
  }();
  return *table;
}

// Returns the last extension with its dot, so "a.tar.gz" gives ".gz". In "dir.d/file" the dot
// comes before the last slash and belongs to a folder, so the result is empty.
std::string Extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return std::string(name.substr(dot));
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Masked signature match of the sniffing standard.
bool Masked(std::string_view s, std::string_view pattern, std::string_view mask) {
  // The mask must be at least as long as the pattern, and the pattern must be zero where the mask
  // is zero, or the entry can never match.
  if (s.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool IsMP4(std::string_view s) {
  if (s.size() < 12) return false;
  // The first four bytes are the box length, high byte first. The casts keep bytes above 0x7F from
  // being read as negative numbers.
  uint32_t box = (static_cast<unsigned char>(s[0]) << 24) | (static_cast<unsigned char>(s[1]) << 16) |
                 (static_cast<unsigned char>(s[2]) << 8) | static_cast<unsigned char>(s[3]);
  if (box % 4 != 0 || box > s.size() || s.substr(4, 4) != "ftyp") return false;
  for (size_t i = 8; i + 3 <= box && i + 3 <= s.size(); i += 4) {
    // Bytes 8 to 11 hold the major brand and 12 to 15 its version, which is no brand; the
    // compatible brands start at 16. Comparing three bytes lets both "mp41" and "mp42" match.
    if (i == 12) continue;
    if (s.substr(i, 3) == "mp4") return true;
  }
  return false;
}

Error ReadWholeFile(const std::string& path, const std::string& name, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Wrap("send: read attachment " + Quote(name), Errorf("open %s: %s", path.c_str(), std::strerror(errno)));
  }
  std::ostringstream buf;
  // For an empty file this sets the fail bit on buf, not on in, so the check below passes and the
  // content is an empty string.
  buf << in.rdbuf();
  if (in.bad()) return Wrap("send: read attachment " + Quote(name), Errorf("read %s", path.c_str()));
  *out = std::move(buf).str();
  return {};
}

// True only for a file directly in the directory; one in a subfolder does not count. Both paths
// are resolved first, so ".." and symbolic links are followed before comparing. An empty directory
// or a failed resolution gives false.
bool InsideDir(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto d = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return false;
  return p.parent_path() == d;
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string SniffMIME(std::string_view bytes) {
  // Only the first 512 bytes are looked at, whatever the size of the file.
  std::string_view s = bytes.substr(0, 512);
  // Byte order marks first, then the HTML openings after white space.
  if (StartsWith(s, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (StartsWith(s, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (StartsWith(s, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  size_t ws = 0;
  while (ws < s.size() && (s[ws] == ' ' || s[ws] == '\t' || s[ws] == '\n' || s[ws] == '\r' || s[ws] == '\f')) ++ws;
  std::string_view rest = s.substr(ws);
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHTML) {
    // The tag needs one more byte after it, a space or ">", so "<b>" is HTML while "<bold" is not
    // taken for "<B".
    if (rest.size() <= tag.size() || !EqualFoldASCII(rest.substr(0, tag.size()), tag)) continue;
    char next = rest[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (StartsWith(rest, "<?xml")) return "text/xml; charset=utf-8";
  struct Signature {
    std::string_view pattern, mask, type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes, where a plain C string would end at the first one. Zero
  // mask bytes skip the length field in RIFF and FORM files, so the kind is told by what follows
  // it. Some literals are split so that a hex escape does not swallow the letter after it.
  static constexpr Signature kSignatures[] = {
      {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"sv},
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"sv},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"sv},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"sv},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
      {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"sv},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
      {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"sv},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"sv},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"sv},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
      {"\x1A\x45\xDF\xA3"sv, "\xFF\xFF\xFF\xFF"sv, "video/webm"sv},
      {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"sv},
      {"\x00"
       "asm"sv,
       "\xFF\xFF\xFF\xFF"sv, "application/wasm"sv},
  };
  for (const Signature& sig : kSignatures) {
    if (Masked(s, sig.pattern, sig.mask)) return std::string(sig.type);
  }
  if (IsMP4(s)) return "video/mp4";
  // Tab, line feed, form feed, carriage return and escape are allowed in text. Bytes from 0x80 up
  // pass too, so UTF-8 text without a byte order mark is still text.
  for (unsigned char c : s) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The extension wins over the content: "notes.TXT" is looked up as ".txt" and the bytes are not
// examined. Empty content is never sniffed, as SniffMIME would call it plain text.
std::string DetectMIME(std::string_view name, std::string_view bytes) {
  if (std::string ext = Extension(name); !ext.empty()) {
    const auto& table = ExtensionTable();
    if (auto it = table.find(ToLowerASCII(ext)); it != table.end()) return it->second;
  }
  if (!bytes.empty()) return SniffMIME(bytes);
  return "application/octet-stream";
}

// Refuses any local path in a request from another device. ResolveSendAttachments is less strict
// and lets such a path through if it lies in the inline store.
Error CheckRequestAttachments(const std::vector<SendAttachmentRef>& refs, bool remote_request) {
  if (!remote_request) return {};
  for (const auto& r : refs) {
    if (!TrimSpace(r.Path).empty()) return kErrRemotePath;
  }
  return {};
}

Result<std::vector<smtp::Attachment>> ResolveSendAttachments(const std::vector<SendAttachmentRef>& refs,
                                                             const AttachmentSources& sources,
                                                             const ResolveOptions& options) {
  std::vector<smtp::Attachment> out;
  if (refs.empty()) return out;
  int64_t limit = options.max_attachment_bytes > 0 ? options.max_attachment_bytes : kDefaultMaxAttachmentBytes;
  int64_t total = 0;
  // Counts the growth of base64, four bytes sent for three read. With a limit of 3,000,000, a
  // total of 2,250,000 comes to exactly the limit and passes; one byte more is over.
  auto over = [&] { return total * 4 / 3 > limit; };
  for (const SendAttachmentRef& r : refs) {
    smtp::Attachment a;
    std::string path;
    if (!TrimSpace(r.Path).empty()) {
      path = r.Path;
      if (options.remote_request && !InsideDir(path, options.inline_store_dir)) return Fail(kErrRemotePath);
    } else if (r.SourceEmailID.empty() || r.PartNum.empty()) {
      return Fail(Error::New("send: attachment ref has neither a path nor a source"));
    } else if (sources.resolve_path) {
      // A resolver that fails ends the whole call; fetch_bytes is used only when no resolver is
      // set.
      auto p = sources.resolve_path(r.SourceEmailID, r.PartNum);
      if (!p) return Fail(Wrap("send: resolve carried attachment", p.error()));
      path = *p;
    } else {
      if (!sources.fetch_bytes) return Fail(Wrap("send: fetch carried attachment", Error::New("no mail server")));
      auto part = sources.fetch_bytes(r.SourceEmailID, r.PartNum);
      if (!part) return Fail(Wrap("send: fetch carried attachment", part.error()));
      if (!part->found) {
        return Fail(
            Errorf("send: carried attachment part %s not found on its source message", Quote(r.PartNum).c_str()));
      }
      a.Filename = TrimSpace(r.Filename).empty() ? part->filename : r.Filename;
      a.Content = std::move(part->bytes);
    }
    // Fetched parts leave path empty and skip this block, since their name and content are already
    // set.
    if (!path.empty()) {
      a.Filename = TrimSpace(r.Filename).empty() ? BaseName(path) : r.Filename;
      if (over()) {
        // Already over: measure the rest for the message, do not load it.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
          return Fail(Wrap("send: read attachment " + Quote(a.Filename),
                           Errorf("stat %s: %s", path.c_str(), std::strerror(errno))));
        }
        total += st.st_size;
        // Nothing is added for this file, which loses nothing: the total never shrinks, so the
        // call is bound to fail at the end.
        continue;
      }
      if (Error err = ReadWholeFile(path, a.Filename, &a.Content)) return Fail(err);
    }
    a.MIMEType = DetectMIME(a.Filename, a.Content);
    a.ContentID = BareContentID(r.ContentID);
    // An inline part is one the body refers to by its Content-ID, so without an ID it becomes an
    // ordinary attachment.
    a.Inline = r.Inline && !a.ContentID.empty();
    total += static_cast<int64_t>(a.Content.size());
    out.push_back(std::move(a));
  }
  if (over()) {
    // The divisor is 3 times 1,048,576, which takes in the base64 growth: 31,457,280 bytes read
    // show as 40 MB.
    return Fail(Errorf("send: attachments too large — about %lld MB, over this account's %lld MB limit",
                       static_cast<long long>(total * 4 / 3145728), static_cast<long long>(limit / 1048576)));
  }
  return out;
}

std::vector<StructuredAttachment> StructuredAttachments(
    const std::vector<SendAttachmentRef>& refs,
    const std::function<Result<std::string>(const std::string& email_id)>& message_id_of) {
  std::vector<StructuredAttachment> out;
  for (const SendAttachmentRef& r : refs) {
    std::string cid = BareContentID(r.ContentID);
    bool inline_part = r.Inline && !cid.empty();
    if (!TrimSpace(r.Path).empty()) {
      out.push_back({.LocalPath = r.Path, .Filename = r.Filename, .ContentID = cid, .Inline = inline_part});
      continue;
    }
    // A carried part that cannot be named by its source's Message-ID is left out without an error,
    // so the result may be shorter than refs.
    if (r.SourceEmailID.empty() || r.PartNum.empty() || !message_id_of) continue;
    auto mid = message_id_of(r.SourceEmailID);
    if (!mid || mid->empty()) continue;
    out.push_back({.SourceMessageID = *mid,
                   .PartNum = r.PartNum,
                   .Filename = r.Filename,
                   .ContentID = cid,
                   .Inline = inline_part});
  }
  return out;
}

std::vector<PickedFile> StatPickedFiles(const std::vector<std::string>& paths) {
  std::vector<PickedFile> out;
  for (const std::string& p : paths) {
    if (TrimSpace(p).empty()) continue;
    struct stat st {};
    // Missing files and folders are skipped, not reported, so the result may be shorter than the
    // list of paths. stat follows symbolic links, so a link to a folder is skipped too.
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({.Path = p, .Name = BaseName(p), .Size = static_cast<int64_t>(st.st_size)});
  }
  return out;
}

}  // namespace kestiva::services::compose
