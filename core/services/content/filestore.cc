/*
 * Stores messages below a root folder, each as a markdown file with a header block, and its
 * attachments in a folder of the same base name beside it. emailPaths derives both places afresh
 * from the account address, timestamp, UID and subject, so saving a message and its attachments
 * needs no order between them. Subjects, addresses and file names become path parts only after
 * being slugged or sanitized, and boundComponent then limits their length. The only state shared
 * across calls is the default root, under a mutex of its own. The last functions read and search a
 * message's attachment list.
 */
#include "core/services/content/filestore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/base/json_text.h"
#include "core/base/text.h"
#include "core/base/unicode_text.h"

namespace kestiva::services::content {
namespace {

namespace fs = std::filesystem;

std::mutex default_root_mu;  // guards default_root
std::string default_root;

bool IsAlnumASCII(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Lower-cased, runs of anything but ASCII letters and digits as one "-",
// no "-" at either end.
std::string SlugBody(std::string_view text) {
  std::string out;
  bool dash = false;
  for (unsigned char c : text) {
    if (IsAlnumASCII(c)) {
      // The dash is written only when another letter or digit follows, which keeps it off both
      // ends: " Re: Hello!" gives "re-hello".
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      dash = true;
    }
  }
  return out;
}

std::string ErrnoText(int e) { return std::strerror(e); }

Error SysError(const std::string& what, int e) { return Errorf("%s: %s", what.c_str(), ErrnoText(e).c_str()); }

std::string FormatQ(std::string_view s) { return Quote(s); }

// The folder name of a time stamp: year and month as written in the stamp's
// own offset.
std::pair<std::string, std::string> YearMonth(const std::string& stamp) {
  // RFC 3339 puts the local year and month first, so reading them from the
  // text keeps the stamp's own offset.
  if (stamp.size() >= 7 && ParseRFC3339(stamp).has_value()) {
    auto t = ParseRFC3339(stamp);
    // Go's zero time, which some writers store for "no date".
    if (t && stamp.rfind("0001-01-01T00:00:00", 0) != 0) {
      // For example "2024-03-31T23:30:00-08:00" is filed under 2024 and 03, although it is already
      // April in UTC.
      std::string y = stamp.substr(0, 4), m = stamp.substr(5, 2);
      bool digits = true;
      for (char c : y + m) digits = digits && c >= '0' && c <= '9';
      if (digits && stamp[4] == '-') return {y, m};
    }
  }
  return {"unknown", "unknown"};
}

}  // namespace

// ---- Names.

std::string truncateBytes(std::string_view s, int limit) {
  if (limit < 1) return "";
  if (s.size() <= static_cast<size_t>(limit)) return std::string(s);
  // Cuts back to a whole character: "aé" with a limit of 2 would end inside the é, so "a" is
  // returned. Text within the limit is returned without any UTF-8 check.
  size_t n = static_cast<size_t>(limit);
  while (n > 0 && !IsValidUTF8(s.substr(0, n))) --n;
  return std::string(s.substr(0, n));
}

std::string slugify(std::string_view text) {
  if (text.empty()) return "no-subject";
  std::string s = SlugBody(text);
  if (s.size() > 60) s.resize(60);
  return s.empty() ? "no-subject" : s;
}

std::string sanitizeAccountDir(std::string_view address) {
  std::string s = SlugBody(address);
  return s.empty() ? "unknown" : s;
}

// Case and everything from the first dot on are ignored, so "nul.txt" and "Com1.tar.gz" are
// reserved, while "com0" and "com10" are not.
bool isWindowsReservedName(std::string_view name) {
  std::string up;
  for (char c : name) up += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  size_t dot = up.find('.');
  if (dot != std::string::npos) up.resize(dot);
  std::string_view t = TrimSpace(up);
  if (t == "CON" || t == "PRN" || t == "AUX" || t == "NUL") return true;
  if (t.size() == 4 && (t.substr(0, 3) == "COM" || t.substr(0, 3) == "LPT") && t[3] >= '1' && t[3] <= '9') return true;
  return false;
}

// Makes one path component out of a name: "../../etc/passwd" ends up as "____etc_passwd". The
// result is empty when nothing is left after trimming, as for ".", so callers need a fallback
// name.
std::string sanitizeFilename(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '_';
  }
  for (size_t i; (i = s.find("..")) != std::string::npos;) s.replace(i, 2, "_");
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = '_';
    if (std::strchr(":*?\"<>|", c) && c != '\0') c = '_';
  }
  std::string t(TrimUnicodeSpace(s));
  while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
  // The prefix can add a byte, so the length bound comes last.
  if (!t.empty() && isWindowsReservedName(t)) t = "_" + t;
  return boundComponent(t);
}

// Names over the limit get the first 8 bytes of their SHA-256 as 16 hex digits. The hash covers
// the whole name, so two long names with the same beginning still end up different in practice.
std::string boundComponent(std::string_view component) {
  if (component.size() <= kMaxComponentBytes) return std::string(component);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(component.data(), component.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 8; ++i) {
    h += hex[digest[i] >> 4];
    h += hex[digest[i] & 15];
  }
  std::string ext;
  size_t slash = component.rfind('/');
  size_t dot = component.rfind('.');
  // Only a dot after the last slash starts an extension, and with its dot it may be at most 16
  // bytes; a longer tail stays part of the stem.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash) &&
      component.size() - dot <= 16) {
    ext = std::string(component.substr(dot));
  }
  // 183 bytes for stem and extension, one dash and 16 hex digits make at most 200. With ".pdf" the
  // stem gets 179.
  std::string stem =
      truncateBytes(component.substr(0, component.size() - ext.size()), 183 - static_cast<int>(ext.size()));
  while (!stem.empty() && std::strchr("-_. ", stem.back())) stem.pop_back();
  return stem.empty() ? h + ext : stem + "-" + h + ext;
}

// ---- Default root.

std::string DefaultFileStorePath() {
  {
    std::lock_guard lk(default_root_mu);
    if (!default_root.empty()) return default_root;
  }
  // The order is the root that was set, then a folder in HOME, then a relative path that depends
  // on the working directory.
  const char* home = std::getenv("HOME");
  if (home && *home) return (fs::path(home) / "Kestiva").string();
  return "Kestiva";
}

void SetDefaultFileStorePath(const std::string& root) {
  std::lock_guard lk(default_root_mu);
  default_root = root;
}

// ---- Files.

bool RegularFileExists(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts; an empty path, a folder or a
  // failed stat gives false.
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  std::error_code ec;
  fs::path p(dir);
  // One level at a time, so that each missing folder is made with the
  // mode and an existing one keeps its own.
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || fs::is_directory(cur, ec)) continue;
    // Another thread or process may create the folder after the check above, so EEXIST is
    // accepted, and the test after the loop catches a path that is not a folder.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir " + cur.string(), errno);
  }
  if (!fs::is_directory(p, ec)) return Errorf("mkdir %s: not a directory", dir.c_str());
  return {};
}

Result<std::string> CopyFileExclusive(const std::string& src, const std::string& dst) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + src, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close can overwrite errno, so the read error is saved first.
      int e = errno;
      ::close(fd);
      return Fail(SysError("read " + src, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Reached only once the whole source is in memory, so a read error leaves the destination
  // untouched.
  return WriteFileExclusive(dst, data);
}

// ---- The store.

Result<FileStore> NewFileStore(const std::string& root) {
  FileStore fs_;
  fs_.BasePath = root.empty() ? DefaultFileStorePath() : root;
  if (Error e = MakeDirs(fs_.BasePath)) return Fail(Wrap("create filestore root", e));
  return fs_;
}

FileStore::EmailPaths FileStore::emailPaths(const std::string& account_email, const db::EmailDB& email) const {
  fs::path dir(BasePath);
  if (!Flat) dir /= "raw";
  dir /= boundComponent(sanitizeAccountDir(account_email));
  auto [y, m] = YearMonth(email.Timestamp);
  dir /= y;
  dir /= m;
  // UID 42 with the subject "Hello, World!" gives "42-hello-world"; the UID keeps messages with
  // equal subjects apart.
  std::string base = boundComponent(std::to_string(email.UID) + "-" + slugify(email.Subject));
  return {dir.string(), base};
}

Error FileStore::SaveEmail(const std::string& account_email, const std::vector<AttachmentEntry>& attachments,
                           const std::string& body, const db::EmailDB& email) const {
  EmailPaths p = emailPaths(account_email, email);
  if (Error e = MakeDirs(p.dir)) return Wrap("create email dir", e);
  std::string md = buildEmailMarkdown(attachments, body, email);
  if (Error e = WriteFileAtomic((fs::path(p.dir) / (p.base + ".md")).string(), md)) {
    return Wrap("write email markdown", e);
  }
  return {};
}

Result<std::string> FileStore::SaveAttachment(const std::string& account_email, std::string_view bytes,
                                              const db::EmailDB& email, const AttachmentEntry& att) const {
  EmailPaths p = emailPaths(account_email, email);
  fs::path dir = fs::path(p.dir) / p.base;
  if (Error e = MakeDirs(dir.string())) return Fail(Wrap("create attachment dir", e));
  std::string name = sanitizeFilename(att.Filename);
  if (name.empty()) name = boundComponent("attachment-" + att.PartNum);
  // A part number from a hostile server could itself hold a separator.
  name = sanitizeFilename(name);
  if (name.empty()) name = "attachment";
  std::string path = (dir / name).string();
  if (Error e = WriteFileAtomic(path, bytes)) return Fail(Wrap("write attachment", e));
  return path;
}

std::string buildEmailMarkdown(const std::vector<AttachmentEntry>& attachments, const std::string& body,
                               const db::EmailDB& email) {
  std::string out = "---\n";
  out += "uid: " + std::to_string(email.UID) + "\n";
  if (email.MessageID) out += "message_id: " + FormatQ(*email.MessageID) + "\n";
  std::string from = email.SenderName.empty() ? email.SenderEmail : email.SenderName + " <" + email.SenderEmail + ">";
  // Free text is written through FormatQ; unquoted, a line break in a name or subject would start
  // a header line of its own.
  out += "from: " + FormatQ(from) + "\n";
  out += "date: " + FormatQ(email.Timestamp) + "\n";
  out += "subject: " + FormatQ(email.Subject) + "\n";
  out += "folder: " + FormatQ(email.FolderName) + "\n";
  if (email.SplitInboxID) out += "split_inbox: " + FormatQ(*email.SplitInboxID) + "\n";
  out += std::string("is_read: ") + (email.IsRead ? "true" : "false") + "\n";
  out += std::string("is_flagged: ") + (email.IsImportant ? "true" : "false") + "\n";
  out += std::string("has_attachments: ") + (email.HasAttachment ? "true" : "false") + "\n";
  if (email.IsDeleted) {
    out += "deleted_on_server: true\n";
    out += "deleted_at: " + FormatQ(FormatLocalRFC3339(RealClock().Now())) + "\n";
  }
  if (!attachments.empty()) {
    out += "attachments:\n";
    for (const auto& a : attachments) {
      out += "  - filename: " + FormatQ(a.Filename) + "\n";
      out += "    mime_type: " + FormatQ(a.MimeType) + "\n";
      out += "    size: " + std::to_string(a.Size) + "\n";
      if (!a.LocalPath.empty()) out += "    local_path: " + FormatQ(a.LocalPath) + "\n";
    }
  }
  out += "---\n\n";
  std::string text = body;
  // Without a body the preview stands in under a note; with neither, the file ends after the
  // header.
  if (text.empty() && !email.Preview.empty()) {
    text = "> Preview only — full body not yet downloaded.\n\n" + email.Preview;
  }
  out += text;
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

// ---- The attachment list.

Result<std::vector<AttachmentEntry>> parseAttachmentMetadata(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::vector<AttachmentEntry>{};
  // Serves only as a check: the list is decoded from the text again, and anything but a JSON list
  // of objects is an error.
  auto objs = ParseJSONObjectList(*text);
  if (!objs) return Fail(Error::New("attachment metadata is not a JSON list of objects"));
  return db::DecodeAttachmentMetadata(*text);
}

int indexOfAttachment(const std::vector<AttachmentEntry>& list, std::string_view part_num) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].PartNum == part_num) return static_cast<int>(i);
  }
  return -1;
}

int findAttachmentByCID(const std::vector<AttachmentEntry>& list, std::string_view cid) {
  for (size_t i = 0; i < list.size(); ++i) {
    // Attachments without a ContentID are skipped, so an empty cid matches nothing. Case is
    // ignored, but angle brackets are not stripped from either side.
    if (!list[i].ContentID.empty() && ToLowerUnicode(list[i].ContentID) == ToLowerUnicode(cid))
      return static_cast<int>(i);
  }
  return -1;
}

}  // namespace kestiva::services::content
