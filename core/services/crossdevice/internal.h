// Helpers that the engine's files share and nobody else uses.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::services::crossdevice {

// The text member `name` of an object, the name matched without regard to
// letter case; "" when absent or not text.
std::string FoldedText(const Json& j, std::string_view name);
// A request body; a value that cannot be written as JSON (text that is not
// UTF-8) is an error rather than a body with replaced characters.
Result<std::string> EncodeBody(const Json& j);
// "scheme://host[:port]", lower-cased; "" for text that is no URL.
std::string urlOrigin(std::string_view url);

}  // namespace kestiva::services::crossdevice
