/*
 * Checks how a store enrols, lists, prunes and revokes devices, and what happens to the sessions
 * and keys kept under them. The suite is typed over StoreKinds, and each test builds its own
 * DeviceFixture with a fake clock, a fresh store and one user. Time moves only when a test
 * advances the clock, so ages and cut-offs are exact. Most checks go through the store's methods;
 * Count and Exec reach the tables directly where a test needs to see or plant rows.
 */
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {
namespace {

template <class K>
class DeviceStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(DeviceStoreTest, StoreKinds, StoreKindNames);


using std::chrono::hours;

// The order of the members matters: the store is opened on the address of `clock`, and `user` is
// created through `s`. Destruction runs the other way, so the clock outlives the store.
struct DeviceFixture {
  FakeClock clock;
  std::unique_ptr<Store> s = OpenTestStore(&clock);
  std::string user = *s->CreateUser();
  Error Exec(const std::string& sql) {
    return ExecSQL(*s, sql);
  }
  int64_t Count(const std::string& sql) {
    return CountSQL(*s, sql);
  }
  // An unknown id gives a default Device, so a test checks that a device is still there by
  // comparing the ID it gets back.
  Device Find(const std::string& id) {
    auto list = s->ListDevices(user, "");
    for (const Device& d : *list) {
      if (d.ID == id) return d;
    }
    return {};
  }
};

TYPED_TEST(DeviceStoreTest, EnrolmentKeepsFirstTimeAndName) {
  DeviceFixture f;
  ASSERT_OK(f.s->EnrollDeviceNamed(f.user, "d1", "pk1", "Laptop"));
  const int64_t enrolled = f.Find("d1").EnrolledAt;
  // Without this hour a renewed LastSeen could not be told from the enrolment time.
  f.clock.Advance(hours(1));
  ASSERT_OK(f.s->EnrollDeviceNamed(f.user, "d1", "pk2", "Other name"));
  Device d = f.Find("d1");
  EXPECT_EQ(d.EnrolledAt, enrolled);
  EXPECT_EQ(d.Name, "Laptop");
  EXPECT_GT(d.LastSeen, enrolled);
  EXPECT_EQ(*f.s->DevicePublicKey(f.user, "d1"), "pk2");

  // A device id belongs to one user at a time. Plain enrolment by another user is refused and
  // leaves the first user's key alone; EnrollDeviceMoving takes the id over, after which the
  // former owner reads an empty key, not an error.
  auto other = *f.s->CreateUser();
  EXPECT_TRUE(Is(f.s->EnrollDeviceNamed(other, "d1", "evil", "x"), ErrDeviceIDInUse));
  EXPECT_EQ(*f.s->DevicePublicKey(f.user, "d1"), "pk2");
  ASSERT_OK(f.s->EnrollDeviceMoving(other, "d1", "pk3", "x"));
  EXPECT_EQ(*f.s->DevicePublicKey(other, "d1"), "pk3");
  EXPECT_EQ(*f.s->DevicePublicKey(f.user, "d1"), "");
}

TYPED_TEST(DeviceStoreTest, PhoneOnlyDevicesListedAndPruned) {
  DeviceFixture f;
  const int64_t t0 = f.s->NowMillis();
  // keep: the newly paired phone; old-phone: idle, phone sessions only;
  // bare: idle, no sessions; mixed: idle, an expired desktop session;
  // fresh: a phone seen after the cut-off.
  for (const char* id : {"keep", "old-phone", "bare", "mixed"}) ASSERT_OK(f.s->EnrollDevice(f.user, id, "pk"));
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "old-phone", "a1", "r1", "lumbet", true}));
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "mixed", "a2", "r2", "lumbet", true}));
  // This stored desktop session is what sets mixed apart from old-phone: though expired, it keeps
  // the device out of the prune below.
  ASSERT_OK(f.s->CreateSession("old-desk", f.user, "mixed", "access", 1));
  f.clock.Advance(hours(24 * 15));
  ASSERT_OK(f.s->EnrollDevice(f.user, "fresh", "pk"));
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "fresh", "a3", "r3", "lumbet", true}));
  EXPECT_TRUE(f.Find("fresh").Lumbet);
  EXPECT_FALSE(f.Find("mixed").Lumbet);  // a live phone session, but a desktop one stored too
  // The flag alone does not decide the prune: bare has no sessions and reads false here, yet it is
  // removed below.
  EXPECT_FALSE(f.Find("bare").Lumbet);

  // The four devices enrolled at t0 fall just before the cut-off of t0 + 1, and fresh, enrolled 15
  // days later, falls after it. Of the four, keep is spared by name and mixed by its desktop
  // session.
  auto [removed, err] = f.s->PruneIdleLumbetDevices(f.user, "keep", t0 + 1);
  ASSERT_OK(err);
  // The order of the removed ids is not part of what is checked, so they are sorted first.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"bare", "old-phone"}));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM sessions WHERE device_id = 'old-phone'"), 0);
  EXPECT_EQ(f.Find("keep").ID, "keep");
  EXPECT_EQ(f.Find("mixed").ID, "mixed");
  EXPECT_EQ(f.Find("fresh").ID, "fresh");
  EXPECT_TRUE(*f.s->AnyDeviceActiveSince(f.user, t0 + 1));
  // One millisecond past the present nothing can have been active yet.
  EXPECT_FALSE(*f.s->AnyDeviceActiveSince(f.user, f.s->NowMillis() + 1));
}

TYPED_TEST(DeviceStoreTest, SessionKinds) {
  DeviceFixture f;
  // A device that was never enrolled is a normal answer with `exists` false, not an error.
  EXPECT_FALSE(f.s->DeviceSessionKinds(f.user, "d1")->exists);
  ASSERT_OK(f.s->EnrollDevice(f.user, "d1", "pk"));
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "d1", "a", "r", "lumbet", true}));
  // This pair has no kind and is not end to end, and it must not count as `other`.
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "d1", "a2", "r2", "", false}));  // not end to end
  auto k = f.s->DeviceSessionKinds(f.user, "d1");
  ASSERT_OK(k);
  EXPECT_TRUE(k->exists);
  EXPECT_TRUE(k->phone);
  EXPECT_FALSE(k->other);
}

TYPED_TEST(DeviceStoreTest, KeysRenameRevokeAndCount) {
  DeviceFixture f;
  ASSERT_OK(f.s->EnrollDevice(f.user, "d1", "pk1"));
  ASSERT_OK(f.s->EnrollDevice(f.user, "d2", ""));
  ASSERT_OK(f.s->EnrollDevice(f.user, "d3", "pk3"));
  // Only d1 is left pending: d2 has no public key to wrap for, and d3 has just been granted its
  // key.
  ASSERT_OK(f.s->GrantKey(f.user, "d3", "w3"));
  auto pending = f.s->PendingKeyDevices(f.user);
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].DeviceID, "d1");
  // The first star opens the Result and the second the optional inside it; a device without a key
  // gives an empty optional.
  EXPECT_EQ(**f.s->WrappedKeyFor(f.user, "d3"), "w3");
  EXPECT_FALSE(*f.s->WrappedKeyFor(f.user, "d1"));

  EXPECT_FALSE(*f.s->UserKey(f.user));
  EXPECT_EQ(f.s->PutUserKey(f.user, "").Message(), "sealed key required");
  // The length is given because the bytes start with a NUL: built from the literal alone, the
  // string would be empty and be refused like the one above.
  ASSERT_OK(f.s->PutUserKey(f.user, std::string("\x00\x01sealed", 8)));
  EXPECT_EQ(**f.s->UserKey(f.user), std::string("\x00\x01sealed", 8));

  // A name of 70 characters is cut to 64, and one of blanks becomes empty; both still count as a
  // successful rename.
  EXPECT_TRUE(*f.s->RenameDevice(f.user, "d1", std::string(70, 'n')));
  EXPECT_EQ(f.Find("d1").Name, std::string(64, 'n'));
  EXPECT_TRUE(*f.s->RenameDevice(f.user, "d1", "   "));
  EXPECT_EQ(f.Find("d1").Name, "");
  EXPECT_TRUE(*f.s->RenameDevice(f.user, "d2", std::string(66, 'x') + "\xc3\xa9"));
  // An unknown device answers false, while an empty id is an error.
  EXPECT_FALSE(*f.s->RenameDevice(f.user, "nope", "x"));
  EXPECT_EQ(f.s->RenameDevice(f.user, "", "x").error().Message(), "user id and device id required");

  // The count covers all of the user's devices, d2 without a key included; the id passed in only
  // sets `this_device`.
  auto count = f.s->DeviceCount(f.user, "d2");
  ASSERT_OK(count);
  EXPECT_EQ(count->count, 3);
  EXPECT_TRUE(count->this_device);
  EXPECT_FALSE(f.s->DeviceCount(f.user, "zz")->this_device);

  // Revoking an unknown device still clears what hangs under its id.
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "ghost", "ga", "gr", "", true}));
  ASSERT_OK(f.s->GrantKey(f.user, "ghost", "w"));
  ASSERT_OK(f.Exec("INSERT INTO push_subscriptions VALUES ('https://p', '" + f.user + "', 'ghost', 'k', 'a', 1)"));
  // False says that no device row was there, even though the rows under the id were removed.
  EXPECT_FALSE(*f.s->RevokeDevice(f.user, "ghost"));
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM sessions WHERE device_id = 'ghost'"), 0);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM device_keys WHERE device_id = 'ghost'"), 0);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM push_subscriptions"), 0);
  EXPECT_TRUE(*f.s->RevokeDevice(f.user, "d3"));
  EXPECT_FALSE(*f.s->WrappedKeyFor(f.user, "d3"));

  // The second argument marks the caller's own device as Current. Only d1 and d2 remain, as d3 was
  // revoked and ghost never had a device row.
  auto list = f.s->ListDevices(f.user, "d2");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "d1");
  EXPECT_FALSE((*list)[0].Current);
  EXPECT_TRUE((*list)[1].Current);
  EXPECT_TRUE(f.s->ListDevices(*f.s->CreateUser(), "")->empty());
}

}  // namespace
}  // namespace kestiva::server::store
