// Opening a cached attachment, or the folder that holds it, with the
// desktop's default application.
//
// The file is handed to the program-wide opener (platform::OpenPath: xdg-open
// with one argument, never through a shell) after the program-wide check
// (platform::CheckOpenableFile), the same one that platform::OpenFile makes:
// files that would run rather than open are refused with
// errExecutableRefused, by name (.desktop, .sh, .run, .AppImage, .jar, .exe,
// ...), by execute bit and by content (ELF and PE binaries, "#!" scripts,
// desktop entries), whatever name they carry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace kestiva::services::content {

// Stands in for the platform opener in tests: receives {"xdg-open", path}.
using SpawnFunc = std::function<Error(const std::vector<std::string>& argv)>;

Error OpenFileWithDesktop(const std::string& path, const SpawnFunc& spawn = {});
Error OpenPathWithDesktop(const std::string& dir, const SpawnFunc& spawn = {});

}  // namespace kestiva::services::content
