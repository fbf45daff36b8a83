// Helpers shared by the files of core/e2e.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/e2e/config.h"

namespace kestiva::e2e {

// How long a rotation statement vouches for the new identity.
inline constexpr int64_t kRotationLifetimeSeconds = 2592000;

// A key file's whole content. (Not ReadWholeFile: the program tests' helpers
// in this namespace have one of that signature, and the linker would take
// either for the other.)
Result<std::string> ReadKeyFile(const std::string& path);
// identity.pub in `dir` (made 0700 with its parents).
Error WriteIdentityPub(const std::string& dir, std::string_view pub);
// A rotation statement as stored, and read back: only a statement that
// still holds and that the old key signed for `current_pub`.
std::string RotationText(const Rotation& r);
std::optional<Rotation> ParseRotation(std::string_view text, std::string_view current_pub, TimePoint now);
// Creates the directory and its parents with mode 0700.
Error MakePrivateDir(const std::string& dir);

inline void PutU16(std::string& out, uint64_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
inline void PutU32(std::string& out, uint64_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void PutI64(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}
inline uint32_t GetU32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

inline int64_t UnixSeconds(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace kestiva::e2e
