// The local file store: the folder tree, browsable with a file manager, in
// which the desktop keeps fetched attachments, exported messages (one
// Markdown file each) and attachment previews.
//
//   <root>/raw/<account>/<yyyy>/<mm>/<uid>-<slug>.md
//   <root>/raw/<account>/<yyyy>/<mm>/<uid>-<slug>/<attachment file>
//   <root>/thumbnails/<attachment id>-s.png
//
// Every name below the root is made from mail (addresses, subjects, file
// names) and therefore cleaned here: no separator, no "..", no control
// character, no reserved device name, at most 200 bytes per component.
// Every file goes through a temporary name, fsync and rename, so a crash
// never leaves a torn file that a later resolution would take as good; the
// folders are private to the user (0700) and the files 0600.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/files.h"
#include "core/db/records/records.h"

namespace kestiva::services::content {

// The longest path component the store writes, in bytes.
inline constexpr size_t kMaxComponentBytes = 200;

// One attachment entry of a message's attachment list (the JSON form of
// emails.attachment_metadata).
using AttachmentEntry = db::AttachmentInfo;

class FileStore {
 public:
  std::string BasePath;
  bool Flat = false;

  // Writes the message's Markdown export; an existing export is replaced.
  Error SaveEmail(const std::string& account_email, const std::vector<AttachmentEntry>& attachments,
                  const std::string& body, const db::EmailDB& email) const;
  // Writes the attachment's bytes into the message's attachment folder and
  // returns the file's path. A file of the same name is replaced whole.
  Result<std::string> SaveAttachment(const std::string& account_email, std::string_view bytes, const db::EmailDB& email,
                                     const AttachmentEntry& att) const;

  // The message folder and the message's base name.
  struct EmailPaths {
    std::string dir;
    std::string base;
  };
  EmailPaths emailPaths(const std::string& account_email, const db::EmailDB& email) const;
};

// Opens (creating) the store at root; an empty root is the default root.
Result<FileStore> NewFileStore(const std::string& root);
// The root set last with SetDefaultFileStorePath, else "Kestiva" in the home
// directory, else the relative "Kestiva".
std::string DefaultFileStorePath();
void SetDefaultFileStorePath(const std::string& root);

std::string buildEmailMarkdown(const std::vector<AttachmentEntry>& attachments, const std::string& body,
                               const db::EmailDB& email);

// "no-subject" for text without letters or digits; at most 60 bytes.
std::string slugify(std::string_view text);
std::string sanitizeAccountDir(std::string_view address);
// May be empty (a name of only blanks and single dots): callers fall back.
std::string sanitizeFilename(std::string_view name);
bool isWindowsReservedName(std::string_view name);
// At most 200 bytes; longer components keep their extension and a hash of
// the whole so that two long names never collide.
std::string boundComponent(std::string_view component);
// The longest valid UTF-8 prefix of at most limit bytes.
std::string truncateBytes(std::string_view s, int limit);

// ---- File writing shared by the content code.

// True for an existing regular file (links followed).
bool RegularFileExists(const std::string& path);

// Creates dir and its parents with `mode` (less the umask) where they are
// missing; existing folders keep theirs.
Error MakeDirs(const std::string& dir, mode_t mode = 0700);
// WriteFileAtomic and WriteFileExclusive (core/base/files.h) write every file.
// Copies src to a fresh name as WriteFileExclusive does.
Result<std::string> CopyFileExclusive(const std::string& src, const std::string& dst);

// ---- The attachment list of a message.

// No text or empty text: an empty list. Undecodable JSON is an error.
Result<std::vector<AttachmentEntry>> parseAttachmentMetadata(const std::optional<std::string>& text);
// -1 when no entry has that part number.
int indexOfAttachment(const std::vector<AttachmentEntry>& list, std::string_view part_num);
// The first entry whose content id equals cid ignoring case; -1 when none.
int findAttachmentByCID(const std::vector<AttachmentEntry>& list, std::string_view cid);

}  // namespace kestiva::services::content
