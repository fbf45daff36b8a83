/*
 * Reads settings from the environment and fields from loosely typed JSON, turning whatever is
 * missing or mistyped into a default instead of an error.
 */
#include "server/cmd/kestiva-sync/internal.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kestiva::server::cli {

// A variable set to "" counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Without HOME, the real user id's passwd entry decides.
std::string HomeDir() {
  std::string home = EnvOr("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string JsonString(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t JsonInt(const Json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // The cast drops the fraction: 2.9 gives 2, -2.9 gives -2.
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// No coercion: 1 and "true" both read as false.
bool JsonBool(const Json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace kestiva::server::cli
