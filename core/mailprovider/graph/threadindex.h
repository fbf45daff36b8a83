// The conversation index a reply carries in its Thread-Index field: the
// parent's 22-byte header block and child blocks, plus one 5-byte child
// block for the reply (a time difference and four random bits).
#pragma once

#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace kestiva::mailprovider::graph {

// parent followed by one child block for a reply written at `now`.
// `random_byte` supplies the block's high nibble (its low nibble is 0).
std::string childConversationIndex(std::string_view parent, TimePoint now, unsigned char random_byte);

}  // namespace kestiva::mailprovider::graph
