// The wire shapes devices and the hub share (testing/fixtures/hub), run
// against the real handlers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

// Replays the JSON fixtures of six areas against a live hub and checks each answer's status and,
// where the fixture gives them, its exact text or its JSON shape. Replace and Substitute put the
// paired device's id where a fixture says $DEVICE, in paths, bodies and expected responses. ViaOf
// picks the channel, and Match compares the parsed answer with the fixture. A new case needs only
// a fixture entry, not code here.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains the pattern
  // is not expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

Json Substitute(const Json& j, const std::string& device) {
  if (j.is_string()) return Replace(j.get<std::string>(), "$DEVICE", device);
  if (j.is_array() || j.is_object()) {
    Json out = j;
    // Dereferencing an object iterator gives the value, so $DEVICE is replaced in values at any
    // depth but never in keys.
    for (auto it = out.begin(); it != out.end(); ++it) *it = Substitute(*it, device);
    return out;
  }
  return j;
}

// Exact match, except the type placeholders; objects must hold exactly the
// fixture's keys.
void Match(const Json& want, const Json& got, const std::string& at) {
  if (want.is_string()) {
    const std::string w = want.get<std::string>();
    if (w == "<string>" || w == "<int>" || w == "<bool>") {
      // <int> accepts 3 but not 3.0, which JSON parsing stores as a float.
      const bool ok = w == "<string>" ? got.is_string() : w == "<int>" ? got.is_number_integer() : got.is_boolean();
      EXPECT_TRUE(ok) << at << ": " << got.dump();
      return;
    }
  }
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << at << ": " << got.dump();
    for (auto it = want.begin(); it != want.end(); ++it) {
      // Must be an ASSERT: got is const, and indexing a const object by a missing key is
      // undefined. It ends only this call, so an enclosing Match goes on with its other members.
      ASSERT_TRUE(got.contains(it.key())) << at << "." << it.key() << " missing in " << got.dump();
      Match(it.value(), got[it.key()], at + "." + it.key());
    }
    for (auto it = got.begin(); it != got.end(); ++it) EXPECT_TRUE(want.contains(it.key())) << at << "." << it.key() << " extra";
    return;
  }
  if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << at;
    // Sizes are compared before the loop, which indexes got by want's length.
    ASSERT_EQ(want.size(), got.size()) << at << ": " << got.dump();
    for (size_t i = 0; i < want.size(); ++i) Match(want[i], got[i], at + "[" + std::to_string(i) + "]");
    return;
  }
  EXPECT_EQ(want, got) << at;
}

Via ViaOf(const Json& c) {
  const std::string v = c.value("via", "sealed");
  if (v == "loopback") return Via::kLoopback;
  if (v == "relay") return Via::kRelay;
  // Sealed is both the default and the answer for an unknown name, so a misspelt via runs sealed
  // without complaint.
  return Via::kSealed;
}

TEST(ContractTest, HubFixtures) {
  const std::filesystem::path root = KESTIVA_HUB_FIXTURES;
  size_t files = 0;
  for (const char* area : {"sync", "devices", "keys", "pairing", "cache", "notify"}) {
    for (const auto& entry : std::filesystem::directory_iterator(root / area)) {
      if (entry.path().extension() != ".json") continue;
      ++files;
      std::ifstream f(entry.path());
      auto fixture = ParseJSON(std::string(std::istreambuf_iterator<char>(f), {}));
      ASSERT_OK(fixture) << entry.path();
      // A fresh hub and device for each file: cases within a file share state and run in order,
      // while files cannot affect one another.
      TestHub hub(HubOptions{.relay_notify = true, .replay_capacity = e2e::ReplayCache::kDefaultCapacity, .local_token = ""});
      TestHub::Device d = hub.NewDevice();
      for (const Json& c : (*fixture)["cases"]) {
        const std::string name = entry.path().filename().string() + ": " + c.value("name", "?");
        SCOPED_TRACE(name);
        std::string body;
        if (c.contains("body")) {
          Json b = Substitute(c["body"], d.device);
          // A string body is sent raw, which lets a fixture send text that is not JSON; other
          // values are serialized.
          body = b.is_string() ? b.get<std::string>() : b.dump();
        }
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.contains("headers")) {
          for (auto it = c["headers"].begin(); it != c["headers"].end(); ++it) headers.emplace_back(it.key(), it.value());
        }
        const std::string path = Replace(c["path"].get<std::string>(), "$DEVICE", d.device);
        Answer a = hub.Send(ViaOf(c), c["method"], path, body, c.value("token", true) ? d.access : "", headers);
        EXPECT_EQ(a.status, c["status"].get<int>()) << a.body;
        if (c.contains("text")) {
          EXPECT_EQ(a.body, c["text"].get<std::string>());
        }
        if (c.contains("response")) {
          auto got = ParseJSON(a.body);
          ASSERT_OK(got) << a.body;
          Match(Substitute(c["response"], d.device), *got, "response");
        }
      }
    }
  }
  // Guards against a pass with nothing run: if the area directories were empty, no case above
  // would execute.
  EXPECT_GE(files, 6u);
}

}  // namespace
}  // namespace kestiva::server::api
