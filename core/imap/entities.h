// The table of HTML named character references (sorted by name).
#pragma once

#include <cstddef>

namespace kestiva::imap {

struct EntityEntry {
  const char* name;   // without "&", with ";" where the standard has it
  const char* value;  // UTF-8
};
extern const EntityEntry kEntities[];
extern const size_t kEntityCount;

}  // namespace kestiva::imap
