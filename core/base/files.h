// Crash-safe file writing. Every file the program writes (the database
// aside) goes through a temporary name beside its target, fsync and a rename
// or link, and then an fsync of the folder, so a crash leaves either the old
// file or the whole new one, never a torn file that later counts as good.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/base/error.h"

namespace kestiva {

// Writes data to a temporary file beside path, fsyncs it and renames it over
// path. The file gets mode (0600 unless told). On failure path is untouched
// and the temporary file gone.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Like WriteFileAtomic but never replaces: when path exists, "stem (2).ext"
// up to "stem (999).ext" are tried, each claimed atomically, so two
// concurrent saves of one name never overwrite each other. Returns the path
// written.
Result<std::string> WriteFileExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

// Writes data to a temporary file beside path and links it into place
// unless path exists: true when this call made path, false when it was
// there already (left as it was). Concurrent callers, in this process or
// others, never see a partly written file at path.
Result<bool> WriteFileIfAbsent(const std::string& path, std::string_view data, mode_t mode = 0600);

// Every connection a server holds is a descriptor: the soft limit (often
// 1,024) would cap a listener far below what the hard limit lets it hold.
// Raises the soft limit to the hard one (logged when refused) and returns
// the number of descriptors the process may use now.
size_t RaiseOpenFileLimit();

}  // namespace kestiva
