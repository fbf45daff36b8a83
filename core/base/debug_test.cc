/*
 * Runs a table of raw switch values through ParseDebugSwitch, the pure parsing step, so no case
 * depends on the environment or on the answer the process holds.
 */
#include "core/base/debug.h"

#include <gtest/gtest.h>

namespace kestiva {
namespace {

TEST(ParseDebugSwitch, Table) {
  const std::pair<const char*, bool> cases[] = {{nullptr, false},  {"", false},      {"0", false}, {" Off ", false},
                                                {"NO", false},     {"false", false}, {"1", true},  {"yes", true},
                                                {"verbose", true}, {" on ", true}};
  for (const auto& [raw, want] : cases) EXPECT_EQ(ParseDebugSwitch(raw), want) << (raw ? raw : "(unset)");
}

}  // namespace
}  // namespace kestiva
