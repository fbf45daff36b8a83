// Connection links as this desktop builds them.
#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {
namespace {

// The rows cover a trailing slash, a key without a code, blanks around all three parts, an address
// alone, and a blank address, which gives no link whatever else is passed.
TEST(BuildConnectLinkTest, CodeAndKeyJoinTheFragmentAndReadBackTheSame) {
  struct Case {
    std::string url, code, pin, link;
  } cases[] = {
      {"https://h1.relay.example/", "ABCD-EFGH", "", "https://h1.relay.example#code=ABCD-EFGH"},
      {"https://h1.relay.example", "", "pk43", "https://h1.relay.example#pk=pk43"},
      {" https://h1.relay.example ", " ABCD-EFGH ", " pk43 ", "https://h1.relay.example#code=ABCD-EFGH&pk=pk43"},
      {"https://h1.relay.example", "", "", "https://h1.relay.example"},
      {"  ", "ABCD-EFGH", "pk43", ""},
  };
  for (const auto& c : cases) {
    const std::string link = buildConnectLinkPin(c.url, c.code, c.pin);
    EXPECT_EQ(link, c.link) << c.url << " " << c.code << " " << c.pin;
    // Reading back needs a link with a code, so just the first and third rows go on.
    if (link.empty() || c.code.empty()) continue;
    auto back = parseConnectLink(link);
    EXPECT_EQ(back.url, "https://h1.relay.example");
    EXPECT_EQ(back.code, "ABCD-EFGH");
    // For the first row this is empty: a link without a key reads back with an empty pin.
    EXPECT_EQ(back.pin, std::string(TrimSpace(c.pin)));
  }
}

}  // namespace
}  // namespace kestiva::services::crossdevice
