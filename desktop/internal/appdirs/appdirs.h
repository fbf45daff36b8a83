// Where the desktop program keeps its files: the data directory (database,
// logs, keys, outbox, caches) and the archive directory (Markdown copies of
// messages), plus the one-time move of data left under the product's earlier
// name.
#pragma once

#include <string>

#include "core/base/error.h"

namespace kestiva::appdirs {

// `KESTIVA_DATA_DIR` when set and not empty (a relative value counts from
// the current folder; the answer is always absolute), else ".kestiva" in the
// home directory; created (with parents) before it is returned. Read afresh at
// every call. The directory must belong to the running user; a mode wider
// than 0700 is tightened to 0700 (also for ArchiveDir).
Result<std::string> AppDataDir();
// The same with another default name under home (the hub uses ".kestiva-dev").
Result<std::string> AppDataDirNamed(const std::string& default_name);
// `KESTIVA_ARCHIVE_DIR` when set and not empty, else "Kestiva" in the home
// directory; created before it is returned.
Result<std::string> ArchiveDir();

// Moves ".tovrin" to ".kestiva", its "tovrin.db" to "kestiva.db" and "Tovrin"
// to "Kestiva" in the home directory, never overwriting and deleting
// nothing. Works on the home directory's default places whatever the
// environment variables say.
Error MigrateLegacyDataDirs();

// The home directory: $HOME, else the password database.
Result<std::string> HomeDir();

}  // namespace kestiva::appdirs
