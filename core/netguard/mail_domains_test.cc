#include "core/netguard/mail_domains.h"

#include <gtest/gtest.h>

namespace kestiva::netguard {
namespace {

TEST(WellKnownProviderOf, OnlyTheProvidersOwnDomainsCount) {
  using P = WellKnownMailProvider;
  struct Case {
    const char* address;
    P want;
  } cases[] = {
      {"a@gmail.com", P::kGmail},
      {"a@GMAIL.com.", P::kGmail},
      {"a@googlemail.com", P::kGmail},
      {"a@me.com", P::kICloud},
      {"a@mail.iCloud.com", P::kICloud},  // a name under the provider's domain is the provider's
      {"a@hotmail.co.uk", P::kMicrosoft},
      {"a@live.com", P::kMicrosoft},
      {"a@yahoo.fr", P::kYahoo},
      // A provider's word inside someone else's domain.
      {"a@olive-garden.example", P::kNone},
      {"a@olive.example", P::kNone},
      {"a@notgmail.example", P::kNone},
      {"a@gmail.com.evil.example", P::kNone},
      {"a@evilgmail.com", P::kNone},
      {"a@acme.com", P::kNone},
      {"a@yahoo.co.jp", P::kNone},  // its own servers
      {"a@.gmail.com", P::kNone},
      {"a@b@gmail.com", P::kNone},
      {"gmail.com", P::kNone},
      {"a@", P::kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(WellKnownProviderOf(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace kestiva::netguard
