// Two devices against an in-process hub on a real listener, with the
// device side built from the protocol core: A pairs on the hub's machine,
// escrows its data key and mints a code; B claims it through the sealed
// channel, receives the key, and the two exchange sealed records.
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/log_capture.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/metasync/metasync.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(TwoDevicesTest, PairEscrowClaimPushPull) {
  LogCapture log;
  TestHub hub;
  const Context ctx = Context::Background();

  // A: the first device, on the hub's machine, over plain loopback.
  auto a_keys = keys::GenerateKeypair();
  ASSERT_OK(a_keys);
  OrderedJson pair_new;
  pair_new["deviceId"] = "desktop-a";
  pair_new["publicKey"] = keys::Hex(a_keys->pub);
  pair_new["deviceName"] = "Desktop A";
  Answer first = hub.Send(Via::kLoopback, "POST", "/pair/new", DumpJSON(pair_new));
  ASSERT_EQ(first.status, 200);
  const std::string a_token = first.json()["accessToken"];
  auto dek = keys::NewDEK();
  ASSERT_OK(dek);
  const std::string dek_b64 = encryption::Base64Encode(std::string_view(*dek));
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/keys/escrow", R"({"dek":")" + dek_b64 + R"("})", a_token).status, 204);
  const std::string code = hub.Send(Via::kSealed, "POST", "/pair/code", "{}", a_token).json()["code"];

  // B: elsewhere, sealed.
  auto b_keys = keys::GenerateKeypair();
  OrderedJson claim;
  claim["code"] = code;
  claim["deviceId"] = "laptop-b";
  claim["publicKey"] = keys::Hex(b_keys->pub);
  claim["deviceName"] = "Laptop B";
  auto b_transport = hub.Sealed();
  net::Request req;
  req.method = "POST";
  req.url = hub.url() + "/pair/claim";
  req.body = DumpJSON(claim);
  auto claimed = b_transport->RoundTrip(ctx, req);
  ASSERT_OK(claimed);
  ASSERT_EQ(claimed->status, 200) << claimed->body;
  Json b_answer = *ParseJSON(claimed->body);
  EXPECT_EQ(b_answer["dek"], dek_b64);
  const std::string b_token = b_answer["accessToken"];
  auto b_dek = encryption::Base64DecodeSecret(b_answer["dek"].get<std::string>());
  ASSERT_OK(b_dek);

  // A pushes records sealed with the data key; B pulls and opens them.
  auto a_transport = hub.Sealed();
  metasync::HTTPClient a_client(hub.url(), [&] { return a_token; });
  a_client.WithTransport(a_transport);
  metasync::HTTPClient b_client(hub.url(), [&] { return b_token; });
  b_client.WithTransport(b_transport);
  std::vector<metasync::SyncRecord> records;
  for (int i = 0; i < 3; ++i) {
    metasync::SyncRecord r{"sender_rules", "ann@example.com|" + std::to_string(i), "",
                           std::to_string(metasync::NowMillis()) + "-" + std::to_string(i) + "-desktop-a", false,
                           "desktop-a"};
    auto sealed = metasync::SealPayload(*dek, r, "PLAINTEXT-MARKER-" + std::to_string(i));
    ASSERT_OK(sealed);
    r.Payload = *sealed;
    records.push_back(r);
  }
  auto cursor = a_client.Push(ctx, records);
  ASSERT_OK(cursor);
  EXPECT_EQ(*cursor, "3");
  auto page = b_client.Pull(ctx, "");
  ASSERT_OK(page);
  ASSERT_EQ(page->records.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto plain = metasync::OpenPayload(*b_dek, page->records[i]);
    ASSERT_OK(plain);
    EXPECT_EQ(*plain, "PLAINTEXT-MARKER-" + std::to_string(i));
  }
  EXPECT_EQ(page->cursor, "3");

  // The hub keeps ciphertext only: neither the content database nor its
  // log holds a marker.
  const std::string user = hub.store().ResolveSessionInfo(a_token)->UserID;
  hub.Stop();
  std::string stored;
  for (const char* suffix : {".db", ".db-wal"}) stored += ReadFile(hub.dir() + "/users/" + user + suffix);
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("PLAINTEXT-MARKER"), std::string::npos);
  EXPECT_EQ(ReadFile(hub.dir() + "/control.db").find("PLAINTEXT-MARKER"), std::string::npos);
  // No token, code or key reached the process log.
  const std::string text = log.Text();
  for (const std::string& secret : {a_token, b_token, code, dek_b64}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// The routes a device calls on a hub it has not paired with read no
// Authorization: a token sent there by mistake changes nothing.
TEST(TwoDevicesTest, PublicRoutesIgnoreAuthorization) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"GET", "/healthz", ""},
      {"GET", "/e2e/v1/config", ""},
      {"POST", "/pair/new", R"({"deviceId":""})"},
      {"POST", "/pair/claim", R"({"code":"ZZZZ-ZZZZ","deviceId":"x"})"},
  };
  for (const Case& c : cases) {
    Answer bare = hub.Send(Via::kLoopback, c.method, c.path, c.body);
    Answer with = hub.Send(Via::kLoopback, c.method, c.path, c.body, d.access);
    Answer junk = hub.Send(Via::kLoopback, c.method, c.path, c.body, "not-a-session");
    EXPECT_EQ(bare.status, with.status) << c.path;
    EXPECT_EQ(bare.status, junk.status) << c.path;
    if (c.path != "/e2e/v1/config") {
      EXPECT_EQ(bare.body, with.body) << c.path;
    }
  }
}

}  // namespace
}  // namespace kestiva::server::api
