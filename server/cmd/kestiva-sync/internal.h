// Helpers shared by the files of kestiva-sync.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/json.h"

namespace kestiva::server::cli {

inline constexpr const char* kUnitName = "kestiva-sync.service";

// The variable's value, or the fallback when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback = "");
// $HOME, else the password database's entry; "" when unknown.
std::string HomeDir();
// Lenient readers of peer JSON: a missing or mistyped member reads as
// empty, zero or false.
std::string JsonString(const Json& j, const char* key);
int64_t JsonInt(const Json& j, const char* key);
bool JsonBool(const Json& j, const char* key);

}  // namespace kestiva::server::cli
