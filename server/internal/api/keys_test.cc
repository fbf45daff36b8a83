// Key custody, devices and account erasure over the real chain.
#include <gtest/gtest.h>

#include "core/encryption/base64.h"
#include "server/internal/api/fake_engine_test.h"
#include "server/internal/api/hub_test.h"

namespace kestiva::server::api {
namespace {

// Base64 of 32 equal bytes, the length keysEscrow demands. Different letters give keys that can be
// told apart.
std::string Dek(char c) { return encryption::Base64Encode(std::string(32, c)); }

// Follows one user's key through refusal, escrow, replacement and serving, then through a grant
// and a copy to another user. The steps build on each other: later event counts include what
// earlier requests caused.
TEST(EscrowTest, EscrowReplaceAndHandOut) {
  TestHub hub;
  TestHub::Device d = hub.NewDevice();
  struct Bad {
    const char* name;
    std::string body;
    std::string want;
  };
  // The lengths lie on both sides of the 32 bytes required. The broken JSON gets the other
  // message, since the body is parsed before the key is decoded.
  const Bad bad[] = {
      {"31 bytes", R"({"dek":")" + encryption::Base64Encode(std::string(31, 'x')) + R"("})", "dek must be base64 of a 32-byte key\n"},
      {"33 bytes", R"({"dek":")" + encryption::Base64Encode(std::string(33, 'x')) + R"("})", "dek must be base64 of a 32-byte key\n"},
      {"not base64", R"({"dek":"%%%"})", "dek must be base64 of a 32-byte key\n"},
      {"not JSON", "{", "bad request\n"},
  };
  for (const Bad& b : bad) {
    Answer a = hub.Send(Via::kSealed, "POST", "/keys/escrow", b.body, d.access);
    EXPECT_EQ(a.status, 400) << b.name;
    EXPECT_EQ(a.body, b.want) << b.name;
  }
  // Still 404, so none of the refused bodies left a key behind.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/keys/escrow", "", d.access).status, 404);
  // The first request finds no row and emits key_escrowed; the second finds the key made of 'a'
  // and emits key_replaced. One event of each kind shows that the two cases are not mixed up.
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/keys/escrow", R"({"dek":")" + Dek('a') + R"("})", d.access).status, 204);
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/keys/escrow", R"({"dek":")" + Dek('b') + R"("})", d.access).status, 204);
  EXPECT_EQ(hub.Events("key_escrowed").size(), 1u);
  EXPECT_EQ(hub.Events("key_replaced").size(), 1u);
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/keys/escrow", "", d.access).body, "{\"escrowed\":true}\n");

  // The escrowed key goes out in plain over private paths only, once
  // audited per day and device.
  for (int i = 0; i < 2; ++i) {
    // Asked twice, so that the second answer falls within the audit window: both must carry the
    // key, yet only one event may appear. Getting 'b' shows that the replacement is what is
    // served.
    Answer sealed = hub.Send(Via::kSealed, "GET", "/keys/for?deviceId=" + d.device, "", d.access);
    ASSERT_EQ(sealed.status, 200);
    EXPECT_EQ(sealed.json()["dek"], Dek('b'));
  }
  EXPECT_EQ(hub.Events("key_served_fallback").size(), 1u);
  // The same session and device over the relay get 426, not the 404 that keysFor gives when it has
  // no key to hand out.
  EXPECT_EQ(hub.Send(Via::kRelay, "GET", "/keys/for?deviceId=" + d.device, "", d.access).status, 426);
  // Not for a device id of somebody else.
  TestHub::Device stranger = hub.NewDevice();
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/keys/for?deviceId=" + stranger.device, "", d.access).status, 404);

  // A grant takes precedence, even on loopback.
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/keys/grant", R"({"deviceId":")" + d.device + R"(","wrappedDek":"w1"})",
                     d.access).status,
            204);
  // Loopback would also allow the escrowed key in plain, so a wrapped key here shows that the
  // grant is looked up first.
  EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/keys/for?deviceId=" + d.device, "", d.access).json()["wrappedDek"], "w1");
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/keys/grant", R"({"deviceId":")" + stranger.device + R"(","wrappedDek":"w"})",
                     d.access).status,
            404);
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/keys/grant", R"({"wrappedDek":"w"})", d.access).status, 400);

  // The escrow is bound to its user: copied to another user's row it does
  // not open, and the hub falls back to "not granted yet".
  auto sealed_row = hub.store().UserKey(d.user);
  // The sealed bytes are copied unchanged into the other user's row, so only the place they are
  // opened at differs.
  ASSERT_OK(hub.store().PutUserKey(stranger.user, **sealed_row));
  // The stranger asks for their own device over the sealed channel, which passes both of keysFor's
  // conditions. Only the failed open is left to cause the 404.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/keys/for?deviceId=" + stranger.device, "", stranger.access).status, 404);
  EXPECT_EQ(hub.Events("key_unseal_failed").size(), 1u);
}

// Covers a server without a Sealer, then the same user after the Sealer is back, when the hub
// mints the key itself.
TEST(EscrowTest, WithoutAVaultAndMintedAtStart) {
  TestHub hub;
  // Restart applies this hook. Clearing it and restarting again, as below, brings back the hub's
  // own Sealer.
  hub.configure = [](Server& s) { s.Sealer = nullptr; };
  hub.Restart();
  TestHub::Device d = hub.NewDevice();
  Answer a = hub.Send(Via::kSealed, "POST", "/keys/escrow", R"({"dek":")" + Dek('a') + R"("})", d.access);
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body, "key escrow not configured on this server\n");
  // False here means that there is no Sealer to seal with; below, the second call returns false
  // because a key is already stored.
  EXPECT_FALSE(*hub.server().EnsureEscrowedUserKey(d.user));
  hub.configure = nullptr;
  hub.Restart();
  EXPECT_TRUE(*hub.server().EnsureEscrowedUserKey(d.user));
  EXPECT_FALSE(*hub.server().EnsureEscrowedUserKey(d.user));
  auto minted = hub.Events("key_escrowed");
  ASSERT_EQ(minted.size(), 1u);
  EXPECT_EQ(minted[0].Message, "hub minted + escrowed its sync key");
  EXPECT_EQ(minted[0].Detail, R"({"deviceId":"hub"})");
  // No device has sent a key since the Sealer came back, so what is served here is the one the hub
  // minted.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/keys/for?deviceId=" + d.device, "", d.access).status, 200);
}

TEST(DevicesEndpointTest, ListRenameRevokeLeaveAndPending) {
  TestHub hub;
  TestHub::Device a = hub.NewDevice();
  // Passing a.user links the second device to the same user; the list and the count below depend
  // on it.
  TestHub::Device b = hub.NewDevice("", true, a.user);
  Answer list = hub.Send(Via::kSealed, "GET", "/devices", "", a.access);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["devices"].size(), 2u);
  EXPECT_TRUE(list.json()["devices"][0]["current"].get<bool>());
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/devices/count", "", a.access).body, "{\"count\":2,\"thisDevice\":true}\n");
  // Neither device has been granted a key, so both are pending, the asking one included.
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/keys/pending", "", a.access).json()["devices"].size(), 2u);

  // The name is sent with outer spaces, a tab and a newline; the list must show it as "Work
  // laptop".
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/devices/rename",
                     R"({"deviceId":")" + b.device + R"(","name":"  Work\tlaptop\n"})", a.access).status,
            204);
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/devices", "", a.access).json()["devices"][1]["name"], "Work laptop");
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/devices/rename", R"({"deviceId":"nope","name":"x"})", a.access).status, 404);
  // The body has a name but no deviceId, which presence refuses.
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/presence", R"({"deviceName":"x"})", a.access).status, 400);

  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/devices/revoke", R"({"deviceId":")" + b.device + R"("})", a.access).status,
            204);
  EXPECT_EQ(hub.Send(Via::kSealed, "GET", "/devices", "", b.access).status, 401);  // its sessions went with it
  // The device is already gone, so this gives 404 and no event, which is why exactly one
  // device_revoked is expected below.
  EXPECT_EQ(hub.Send(Via::kSealed, "POST", "/devices/revoke", R"({"deviceId":")" + b.device + R"("})", a.access).status,
            404);
  auto revoked = hub.Events("device_revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].Severity, "warn");

  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/devices/leave", "", a.access).status, 204);
  // The "self" mark sets a device that left by itself apart from one revoked by another.
  EXPECT_EQ(hub.Events("device_revoked").back().Detail, R"({"deviceId":")" + a.device + R"(","self":true})");
}

// The machine's local token has a user but no device, so leaving is refused while asking for the
// user id works.
TEST(DevicesEndpointTest, LocalTokenHasNoDevice) {
  const std::string token = "local-" + std::string(40, 't');
  TestHub hub(HubOptions{.relay_notify = false, .replay_capacity = e2e::ReplayCache::kDefaultCapacity, .local_token = token});
  Answer leave = hub.Send(Via::kLoopback, "POST", "/devices/leave", "", token);
  EXPECT_EQ(leave.status, 400);
  EXPECT_EQ(leave.body, "this session belongs to no device\n");
  EXPECT_EQ(hub.Send(Via::kLoopback, "GET", "/local-user-id", "", token).json()["userId"],
            hub.server().LocalUserID);
}

TEST(DevicesEndpointTest, SeenIsWrittenOncePerMinute) {
  // The clock first: it outlives the hub that reads it.
  FakeClock clock;
  TestHub hub;
  hub.server().clock = &clock;
  TestHub::Device d = hub.NewDevice();
  // Reads the column directly, since a request to list the devices would itself count as activity
  // and could change the value.
  auto last_seen = [&] {
    return hub.store().backend().Control().With([&](db::Conn& c) {
      return c.QueryRow("SELECT last_seen FROM devices WHERE id = ?", {d.device}).Int64(0);
    });
  };
  // 5 serves as a marker: if it is still there after a request, that request did not write the
  // column.
  ASSERT_OK(hub.SQL("UPDATE devices SET last_seen = 5 WHERE id = ?", {d.device}));
  hub.Send(Via::kSealed, "GET", "/devices", "", d.access);
  const int64_t first = last_seen();
  EXPECT_GT(first, 5);
  ASSERT_OK(hub.SQL("UPDATE devices SET last_seen = 5 WHERE id = ?", {d.device}));
  // 30 s after the first write is within the 60 s window, so the marker must survive the next
  // request.
  clock.Advance(std::chrono::seconds(30));
  hub.Send(Via::kSealed, "GET", "/devices", "", d.access);
  EXPECT_EQ(last_seen(), 5);
  // Now 61 s after the first write but only 31 s after the suppressed request. The write happens
  // because a suppressed request does not restart the window.
  clock.Advance(std::chrono::seconds(31));
  hub.Send(Via::kSealed, "GET", "/devices", "", d.access);
  EXPECT_GT(last_seen(), 5);
}

// Each refused or failed attempt must leave the user in place and write no event, so that the last
// one erases and tells exactly once.
TEST(AccountEndpointTest, EraseOnlyFromTheLastDevice) {
  TestHub hub;
  RecordingEngine engine;
  hub.configure = [&](Server& s) { s.Engine = &engine; };
  hub.Restart();
  TestHub::Device a = hub.NewDevice();
  TestHub::Device b = hub.NewDevice("", true, a.user);
  // Two devices are linked and the asking one is not counted, hence "devices":1 in the refusal.
  Answer refused = hub.Send(Via::kSealed, "DELETE", "/account", "", a.access);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"other devices are still linked — unlink them first","devices":1})" "\n");
  ASSERT_EQ(hub.Send(Via::kSealed, "POST", "/devices/revoke", R"({"deviceId":")" + b.device + R"("})", a.access).status,
            204);
  // The engine fails before the user's deletion is reached, so the user must still exist
  // afterwards.
  engine.purge_error = Error::New("disk on fire");
  Answer failed = hub.Send(Via::kSealed, "DELETE", "/account", "", a.access);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "purge mail store: disk on fire\n");
  EXPECT_TRUE(*hub.store().UserExists(a.user));
  engine.purge_error = {};
  // The event log cannot be written: nothing is erased (an erase whose
  // event failed after its commit would never be told), and the retry
  // erases and tells once.
  ASSERT_OK(hub.SQL("CREATE TRIGGER no_events BEFORE INSERT ON server_events BEGIN SELECT RAISE(ABORT, 'disk I/O "
                    "error'); END"));
  Answer unlogged = hub.Send(Via::kSealed, "DELETE", "/account", "", a.access);
  EXPECT_NE(unlogged.status, 200) << unlogged.body;
  EXPECT_TRUE(*hub.store().UserExists(a.user));
  ASSERT_OK(hub.SQL("DROP TRIGGER no_events"));
  // Checked before the successful attempt, so the single event at the end can only come from that
  // one.
  EXPECT_EQ(hub.Events("user_deleted").size(), 0u);
  Answer erased = hub.Send(Via::kSealed, "DELETE", "/account", "", a.access);
  ASSERT_EQ(erased.status, 200);
  EXPECT_EQ(erased.json()["deleted"], a.user);
  EXPECT_EQ(erased.json()["accounts"], 0);
  EXPECT_FALSE(*hub.store().UserExists(a.user));
  EXPECT_EQ(hub.Events("user_deleted").size(), 1u);
}

TEST(LumbetPruneTest, PhoneClaimRemovesIdlePhoneOnlyDevices) {
  TestHub hub;
  TestHub::Device desk = hub.NewDevice();
  TestHub::Device old_phone = hub.NewDevice("lumbet", true, desk.user);
  // Puts the old phone's last activity far before the 14-day cutoff. The desk device is left as it
  // was created.
  ASSERT_OK(hub.SQL("UPDATE devices SET last_seen = 1 WHERE id = ?", {old_phone.device}));
  const std::string code = hub.Send(Via::kSealed, "POST", "/pair/code", R"({"lumbet":true})", desk.access).json()["code"];
  // The claim carries no access token; the code alone ties the new device to the user.
  Answer phone = hub.Send(Via::kSealed, "POST", "/pair/claim", R"({"code":")" + code + R"(","deviceId":"phone-2"})");
  ASSERT_EQ(phone.status, 200);
  auto devices = hub.store().ListDevices(desk.user, "");
  // Three devices less the idle phone: the desk device and the newly paired phone remain.
  ASSERT_EQ(devices->size(), 2u);
  auto revoked = hub.Events("device_revoked");
  ASSERT_EQ(revoked.size(), 1u);
  // The message tells this removal apart from a revocation asked for by a device, which emits the
  // same kind of event.
  EXPECT_EQ(revoked[0].Message, "idle Lumbet device removed after a new Lumbet paired");
}

}  // namespace
}  // namespace kestiva::server::api
