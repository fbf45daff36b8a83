#include "core/netguard/sasl.h"

#include <gtest/gtest.h>

namespace kestiva::netguard {
namespace {

// The exact bytes matter: a server that meets a wrong separator refuses the
// token as if it had expired.
TEST(SASLTest, XOAUTH2InitialResponse) {
  EXPECT_EQ(XOAUTH2InitialResponse("a@b.c", "tok"), std::string("user=a@b.c\x01" "auth=Bearer tok\x01\x01"));
}

}  // namespace
}  // namespace kestiva::netguard
