// The phone web app's address for each way this computer reaches its hub,
// the hub id of a hub address, the relay identity file, and the names of
// the computer that answers the phone.
#include "core/services/lumbet/address.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/tempdir.h"

namespace kestiva::services::lumbet {
namespace {

// Each case names the mode, the two variables, the relay and the address wanted. Together they pin
// the precedence: a non-blank lumbet_url beats the rest, then a shared host with the hub id as
// path, then the hub's own address with "/lumbet/".
TEST(LumbetAddressTest, PairAddressForEachWayToTheHub) {
  // Hub addresses come with and without a trailing slash, and the wanted results show exactly one
  // slash before "lumbet/" either way.
  const SyncMode remote_sub{"remote_hub", "https://h1.relay.kestiva.app/", ""};
  const SyncMode remote_bare{"remote_hub", "https://relay.kestiva.app", ""};
  const SyncMode remote_deep{"remote_hub", "https://a.h1.relay.kestiva.app", ""};
  const SyncMode remote_own{"remote_hub", "https://mail.example.org:8443/", ""};
  const SyncMode local{"local_server", "", " hub-7 "};
  const SyncMode local_no_id{"local_server", "", ""};
  struct Case {
    const char* name;
    std::optional<SyncMode> mode;
    // Unset and empty differ for the host: nullopt gives the built-in lumbet.kestiva.app, while ""
    // switches the shared host off, so h1 is then reached at its own sub-domain.
    std::optional<std::string> url, host;
    std::string relay;
    std::string want;
  } cases[] = {
      {"no client, no variables", std::nullopt, std::nullopt, std::nullopt, "", "https://lumbet.kestiva.app/"},
      {"a complete address wins", remote_sub, " https://phone.example/x ", std::nullopt, "", "https://phone.example/x"},
      {"a blank address is ignored", std::nullopt, "  ", std::nullopt, "", "https://lumbet.kestiva.app/"},
      {"remote hub on a relay sub-domain", remote_sub, std::nullopt, std::nullopt, "",
       "https://lumbet.kestiva.app/h1"},
      {"no shared host: the hub's own address", remote_sub, std::nullopt, "", "",
       "https://h1.relay.kestiva.app/lumbet/"},
      {"the relay host itself has no hub id", remote_bare, std::nullopt, std::nullopt, "",
       "https://relay.kestiva.app/lumbet/"},
      {"two labels before the relay host", remote_deep, std::nullopt, std::nullopt, "",
       "https://a.h1.relay.kestiva.app/lumbet/"},
      {"a hub of its own", remote_own, std::nullopt, " phones.example ", "", "https://mail.example.org:8443/lumbet/"},
      {"local hub with a relay id", local, std::nullopt, std::nullopt, "", "https://lumbet.kestiva.app/hub-7"},
      {"local hub, no shared host, own relay", local, std::nullopt, "", "https://relay.example:9000/base",
       "https://hub-7.relay.example:9000/lumbet/"},
      {"local hub, no shared host, default relay", local, std::nullopt, "", "", "https://hub-7.relay.kestiva.app/lumbet/"},
      {"local hub without a relay id", local_no_id, std::nullopt, std::nullopt, "", "https://lumbet.kestiva.app/"},
  };
  for (const auto& c : cases) {
    // A fresh env for each case keeps one case's variables out of the next.
    AddressEnv env;
    env.lumbet_url = c.url;
    env.lumbet_host = c.host;
    EXPECT_EQ(lumbetURL(c.mode, c.relay, env), c.want) << c.name;
  }
  AddressEnv env;
  // The hub id is the label left of the relay host; both sides carry port 8443 here, and it does
  // not end up in the id.
  EXPECT_EQ(hubIDFromURL("https://h1.relay.example:8443", "https://relay.example:8443", env), "h1");
  EXPECT_EQ(hubIDFromURL("https://H1.relay.kestiva.app", "", env), "H1");  // no case folding
  // Surrounding blanks, the path and the query are all dropped, leaving the bare host.
  EXPECT_EQ(relayHost(" relay.example/x?y "), "relay.example");
  EXPECT_EQ(relayHost(""), "");
}

TEST(LumbetAddressTest, RelayIdentityFile) {
  kestiva::testing::TempDir dir("lumbet-addr");
  auto put = [&](const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned; each call overwrites the previous file.
    std::ofstream(dir.path() + "/relay-hub.json") << text;
    return dir.path() + "/relay-hub.json";
  };
  EXPECT_EQ(readRelayHubID(put(R"({"id":" hub-1 ","token":"t"})")), "hub-1");
  EXPECT_EQ(readRelayHubID(put("not json")), "");
  // A numeric id is not turned into "3": anything but a string reads as no id.
  EXPECT_EQ(readRelayHubID(put(R"({"id":3})")), "");
  EXPECT_EQ(readRelayHubID(dir.path() + "/missing.json"), "");
  EXPECT_EQ(readRelayHubID("  "), "");
}

TEST(LumbetAddressTest, ResponderNames) {
  const std::vector<LumbetDevice> devices = {{"dev-a", "Laptop"}, {"dev-b", "  "}, {"dev-c", "Desk"}};
  EXPECT_EQ(thisDeviceNameFrom(devices, " dev-a ", "host"), "Laptop");
  EXPECT_EQ(thisDeviceNameFrom(devices, "dev-b", "host"), "host");  // a blank name
  EXPECT_EQ(thisDeviceNameFrom(devices, "", "host"), "host");
  EXPECT_EQ(responderNameFrom(devices, "dev-c"), "Desk");
  // An unknown id is cut to its first 8 characters, so "hub-builder-1234" becomes "hub-buil".
  EXPECT_EQ(responderNameFrom(devices, "hub-builder-1234"), "computer hub-buil");
  // The device is known but its name is blank, so the id is used, whole because it has only 5
  // characters.
  EXPECT_EQ(responderNameFrom(devices, "dev-b"), "computer dev-b");
  EXPECT_EQ(responderNameFrom(devices, " "), "another computer");
  EXPECT_EQ(shortDeviceID("abc"), "computer abc");
}

}  // namespace
}  // namespace kestiva::services::lumbet
