// Handing things to the desktop: links in mail, sign-in pages, meeting
// links, saved attachments, the logs folder. Everything passes a check
// first: links must be web links with a host, files must be absolute and
// of a type the desktop would not run, and no target can be read by the
// opener as an option. The desktop's opener (xdg-open) is started without
// a shell and not waited for.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva::platform {

// "platform: refusing to open an executable file type". OpenFile wraps it
// with the file's name; callers recognise it with Is() (the attachment
// opener then shows the file's folder instead).
extern const Error errExecutableFileType;

// Starts the opener with `target` as its one argument and returns at once;
// a background thread reaps it. Refuses an empty target and one starting
// with "-".
Error OpenPath(const std::string& target);

// The link in its normal form, or why it cannot be opened: only http and
// https links with a host.
Result<std::string> ValidateExternalURL(std::string_view text);

// ValidateExternalURL, then OpenPath of the normal form.
Error OpenURL(std::string_view text);

// Why `path` must not be handed to the opener, or no error: it must be
// absolute and name a regular file that would open rather than run. Refused
// with errExecutableFileType: an executable name (IsExecutableFileName), an
// execute bit, or content that runs whatever the name
// (LooksExecutableContent). Every way of opening a local file checks this.
Error CheckOpenableFile(const std::string& path);

// CheckOpenableFile, then OpenPath.
Error OpenFile(const std::string& path);

// The file's first bytes say it runs: an ELF or PE ("MZ") binary, a "#!"
// script, or a desktop entry or action group ("[Desktop Entry]",
// "[KDE Desktop Entry]", "[Desktop Action") anywhere in its first 4 KiB,
// since comments and blank lines may come before the group.
bool LooksExecutableContent(const std::string& path);

// Whether the name's extension is one the desktop would run. Dots and
// blanks at the end do not hide it ("setup.exe. " counts as ".exe").
bool IsExecutableFileName(std::string_view name);

}  // namespace kestiva::platform
