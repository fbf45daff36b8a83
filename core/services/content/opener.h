// Opening a cached attachment, or the folder that holds it, with the
// desktop's default application.
//
// The file is handed to the program-wide opener (platform::OpenPath: xdg-open
// with one argument, never through a shell) and only as an absolute path (so
// it can never read as an option). The names refused are the platform's
// list (platform::IsExecutableFileName). Files that would run rather than open are refused with
// errExecutableRefused: launchers and scripts by name (.desktop, .sh, .run,
// .AppImage, .jar, .exe, ...) and by content (ELF and PE binaries, "#!"
// scripts, desktop entries), whatever name they carry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::services::content {

// Stands in for the platform opener in tests: receives {"xdg-open", path}.
using SpawnFunc = std::function<Error(const std::vector<std::string>& argv)>;

// The file's first bytes say it runs: ELF, PE ("MZ"), "#!", a desktop entry.
bool LooksExecutable(const std::string& path);

Error OpenFileWithDesktop(const std::string& path, const SpawnFunc& spawn = {});
Error OpenPathWithDesktop(const std::string& dir, const SpawnFunc& spawn = {});

}  // namespace kestiva::services::content
