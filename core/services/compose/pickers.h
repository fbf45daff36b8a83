// The composer's file pickers: files to attach and pictures to insert,
// both through the window's native open dialog.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/services/compose/records.h"

namespace kestiva::services::compose {

// Opens the native dialog for several files with the given title; the
// chosen paths, none when cancelled. Empty when the program has no window.
using PickFiles = std::function<Result<std::vector<std::string>>(const std::string& title)>;

// "Attach files": the chosen files that can be attached.
Result<std::vector<PickedFile>> PickAttachmentFiles(const PickFiles& picker);

// "Insert images": the chosen pictures as data URLs; files that are not
// usable pictures are left out.
Result<std::vector<std::string>> PickComposeImages(const PickFiles& picker);

}  // namespace kestiva::services::compose
