/*
 * Runs the session, pairing code and login challenge rules of the store against each store kind in
 * StoreKinds. Each test builds a SessionFixture, which opens a fresh store on a fake clock and
 * creates one user, then drives the public store calls. Expiry is reached by advancing that clock,
 * never by waiting. Direct SQL checks what the calls do not return, such as consumed flags and
 * failure counts. Injected insert failures show which changes must be undone together.
 */
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {
namespace {

// The three suites have empty bodies and differ in name alone; a typed suite needs its own class
// template, and the setup comes from StoreKindTest.
template <class K>
class SessionStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(SessionStoreTest, StoreKinds, StoreKindNames);

template <class K>
class PairingStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(PairingStoreTest, StoreKinds, StoreKindNames);

template <class K>
class ChallengeStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(ChallengeStoreTest, StoreKinds, StoreKindNames);


using std::chrono::hours;
using std::chrono::minutes;

struct SessionFixture {
  // Order matters: the store is opened with the clock's address and the user is created through
  // the store, so clock must be built first and destroyed last.
  FakeClock clock;
  std::unique_ptr<Store> s = OpenTestStore(&clock);
  std::string user = *s->CreateUser();

  Error Exec(const std::string& sql) {
    return ExecSQL(*s, sql);
  }
  int64_t Count(const std::string& sql) {
    return CountSQL(*s, sql);
  }
};

TYPED_TEST(SessionStoreTest, AccessAndRefreshTokensResolveOnlyAsTheirKind) {
  SessionFixture f;
  ASSERT_OK(f.s->EnrollDevice(f.user, "d1", "pk"));
  // The fields run user, device, access token, refresh token, scope and the E2E flag, as the
  // checks below read them back.
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "d1", "acc", "ref", "lumbet", true}));
  auto info = f.s->ResolveSessionInfo("acc");
  ASSERT_OK(info);
  EXPECT_EQ(info->UserID, f.user);
  EXPECT_EQ(info->DeviceID, "d1");
  EXPECT_EQ(info->Scope, "lumbet");
  EXPECT_TRUE(info->E2E);
  // A token of the wrong kind is not an error: the call succeeds with an empty UserID, so callers
  // must test that field as well as the result.
  EXPECT_EQ(f.s->ResolveSessionInfo("ref")->UserID, "");
  EXPECT_EQ(f.s->RefreshSessionInfo("acc")->UserID, "");
  EXPECT_EQ(f.s->RefreshSessionInfo("ref")->UserID, f.user);
  EXPECT_EQ(f.s->RefreshSessionScope("ref"), "lumbet");
  EXPECT_EQ(f.s->RefreshSessionInfo("")->UserID, "");
  // Only hashes are stored.
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM sessions WHERE token_hash IN ('acc', 'ref')"), 0);
  // One minute past a day is enough to end the access token, and it then looks just like an
  // unknown one.
  f.clock.Advance(hours(24) + minutes(1));
  auto late = f.s->ResolveSessionInfo("acc");
  ASSERT_OK(late);
  EXPECT_EQ(late->UserID, "");
}

TYPED_TEST(SessionStoreTest, RotateRefresh) {
  SessionFixture f;
  ASSERT_OK(f.s->EnrollDevice(f.user, "d1", "pk"));
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "d1", "a0", "r0", "", true}));
  RefreshOutcome first = f.s->RotateRefresh("r0", "a1", "r1", true);
  ASSERT_OK(first.err);
  EXPECT_EQ(first.user_id, f.user);
  EXPECT_EQ(first.device_id, "d1");
  EXPECT_TRUE(f.s->ResolveSessionInfo("a1")->E2E);
  // Replaying a spent token gets its own error and still names the user and device it belonged to,
  // so a caller can tell whose token came back. The new pair offered with it is not stored, as the
  // a2 check shows.
  RefreshOutcome again = f.s->RotateRefresh("r0", "a2", "r2", true);
  EXPECT_TRUE(Is(again.err, ErrRefreshAlreadyUsed));
  EXPECT_EQ(again.user_id, f.user);
  EXPECT_EQ(again.device_id, "d1");
  EXPECT_EQ(f.s->ResolveSessionInfo("a2")->UserID, "");

  // Expired: consumed, not remembered, invalid again on a second try.
  f.clock.Advance(hours(24 * 91));
  // Both calls must give the same error. Had the expired token been remembered as spent, the
  // second would report ErrRefreshAlreadyUsed, as r0 did above.
  EXPECT_TRUE(Is(f.s->RotateRefresh("r1", "a3", "r3", true).err, ErrSessionInvalid));
  EXPECT_TRUE(Is(f.s->RotateRefresh("r1", "a3", "r3", true).err, ErrSessionInvalid));

  // A revoked device's token is refused; a device-less one rotates.
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "d1", "a4", "r4", "", true}));
  // An empty device id makes a session tied to no device, so the device check must not refuse it.
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "", "a5", "r5", "", true}));
  ASSERT_OK(f.Exec("DELETE FROM devices WHERE id = 'd1'"));
  EXPECT_TRUE(Is(f.s->RotateRefresh("r4", "a6", "r6", true).err, ErrSessionInvalid));
  EXPECT_OK(f.s->RotateRefresh("r5", "a7", "r7", false).err);
  // The pair was created with E2E true, so false here shows that the flag comes from the rotation
  // call and is not carried over.
  EXPECT_FALSE(f.s->ResolveSessionInfo("a7")->E2E);
}

TYPED_TEST(SessionStoreTest, RotateRefreshFailureLeavesTheOldTokenUsable) {
  SessionFixture f;
  ASSERT_OK(f.s->EnrollDevice(f.user, "d1", "pk"));
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "d1", "a0", "r0", "", true}));
  // Only the refresh row is made to fail, so spending r0 and adding the new access token must be
  // undone with it.
  ASSERT_OK(InjectInsertFailure(*f.s, "sessions", "NEW.kind = 'refresh'"));
  RefreshOutcome failed = f.s->RotateRefresh("r0", "a1", "r1", true);
  ASSERT_FALSE(failed.err.ok());
  // A store failure must not look like a bad token, because r0 is still good and the caller can
  // try again.
  EXPECT_FALSE(Is(failed.err, ErrSessionInvalid));
  ASSERT_OK(LiftInsertFailure(*f.s, "sessions"));
  EXPECT_OK(f.s->RotateRefresh("r0", "a1", "r1", true).err);
}

TYPED_TEST(PairingStoreTest, ClaimRules) {
  SessionFixture f;
  ASSERT_OK(f.s->CreatePairingCode(f.user, "ABCD-EFGH", "", kPairingTTLMs));
  ASSERT_OK(f.s->CreateBoundPairingCode(f.user, "BOUN-DXYZ", "", "tag123", kPairingTTLMs));
  // Tokens are built from the device id, so a claim for d1 creates acc-d1 and ref-d1; the first is
  // resolved at the end of the test.
  auto claim = [&](std::string code, std::string tag, std::string device, bool phone = false) {
    return f.s->ClaimPairingCodeAndEnroll(
        ClaimRequest{code, tag, device, "pk", "Laptop", phone, true, "acc-" + device, "ref-" + device});
  };
  // A bound code: a wrong or empty tag leaves it claimable with the right one.
  EXPECT_TRUE(Is(claim("BOUN-DXYZ", "wrong", "d1").error(), ErrPairingInvalid));
  EXPECT_TRUE(Is(claim("BOUN-DXYZ", "", "d1").error(), ErrPairingInvalid));
  // The tag matches after outer spaces are dropped and case is ignored: it was bound as tag123.
  auto bound = claim("BOUN-DXYZ", " TAG123 ", "d1");
  ASSERT_OK(bound);
  EXPECT_EQ(bound->user_id, f.user);
  // An unbound code ignores the tag; a spent one is refused.
  ASSERT_OK(claim("ABCD-EFGH", "anything", "d2"));
  EXPECT_TRUE(Is(claim("ABCD-EFGH", "", "d3").error(), ErrPairingInvalid));
  EXPECT_TRUE(Is(claim("NONE-XIST", "", "d3").error(), ErrPairingInvalid));
  // Expired.
  ASSERT_OK(f.s->CreatePairingCode(f.user, "LATE-CODE", "lumbet", kPairingTTLMs));
  // Eleven minutes outlast kPairingTTLMs, while the access token from the earlier claim still
  // resolves below.
  f.clock.Advance(minutes(11));
  EXPECT_TRUE(Is(claim("LATE-CODE", "", "d4").error(), ErrPairingInvalid));
  // The new sessions carry their tags from the start.
  auto info = f.s->ResolveSessionInfo("acc-d1");
  ASSERT_OK(info);
  EXPECT_TRUE(info->E2E);
  EXPECT_EQ(info->Scope, "");
}

TYPED_TEST(PairingStoreTest, PhoneClaimOverADesktopDeviceSpendsTheCode) {
  SessionFixture f;
  ASSERT_OK(f.s->EnrollDevice(f.user, "desk", "pk"));
  ASSERT_OK(f.s->CreateSessionPair(SessionPair{f.user, "desk", "a", "r", "", true}));
  ASSERT_OK(f.s->CreatePairingCode(f.user, "PHON-EONE", "lumbet", kPairingTTLMs));
  auto r = f.s->ClaimPairingCodeAndEnroll(ClaimRequest{"PHON-EONE", "", "desk", "pk", "", false, true, "a2", "r2"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeviceIDInUse));
  // Unlike a wrong tag, a device id conflict spends the code, so the refusal has to commit that
  // change even though the claim fails.
  EXPECT_EQ(f.Count("SELECT consumed FROM pairing_codes WHERE code = 'PHON-EONE'"), 1);
  // A device id of another user is refused the same way.
  auto other = *f.s->CreateUser();
  ASSERT_OK(f.s->CreatePairingCode(other, "OTHE-RONE", "", kPairingTTLMs));
  auto taken = f.s->ClaimPairingCodeAndEnroll(ClaimRequest{"OTHE-RONE", "", "desk", "pk", "", false, true, "a3", "r3"});
  EXPECT_TRUE(Is(taken.error(), ErrDeviceIDInUse));
  auto kept = f.s->ListDevices(f.user, "");
  ASSERT_OK(kept);
  // Neither refused claim added a device or took desk away from its owner.
  ASSERT_EQ(kept->size(), 1u);
}

TYPED_TEST(PairingStoreTest, StoreFailureDuringClaimLeavesTheCodeUnspent) {
  SessionFixture f;
  ASSERT_OK(f.s->CreatePairingCode(f.user, "FAIL-ONCE", "", kPairingTTLMs));
  // The condition holds for any row, so the claim fails when it stores its sessions.
  ASSERT_OK(InjectInsertFailure(*f.s, "sessions", "1 = 1"));
  auto r = f.s->ClaimPairingCodeAndEnroll(ClaimRequest{"FAIL-ONCE", "", "d1", "pk", "", false, true, "a", "r"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ErrPairingInvalid));
  // A code left unspent and no device row show that the whole claim was rolled back, which lets
  // the same request succeed once the fault is lifted.
  EXPECT_EQ(f.Count("SELECT consumed FROM pairing_codes WHERE code = 'FAIL-ONCE'"), 0);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM devices"), 0);
  ASSERT_OK(LiftInsertFailure(*f.s, "sessions"));
  ASSERT_OK(f.s->ClaimPairingCodeAndEnroll(ClaimRequest{"FAIL-ONCE", "", "d1", "pk", "", false, true, "a", "r"}));
}

TYPED_TEST(PairingStoreTest, NearMissesBurnALiveCode) {
  SessionFixture f;
  ASSERT_OK(f.s->CreatePairingCode(f.user, "ABCD-WXYZ", "", kPairingTTLMs));
  ASSERT_OK(f.s->CreatePairingCode(f.user, "QRST-UVWX", "", kPairingTTLMs));
  // Halves that are not four characters each count against nothing.
  for (const char* miss : {"ABCDE-WXY", "ABCD", "ABC-WXYZ"}) ASSERT_OK(f.s->NotePairingFailure(miss));
  EXPECT_EQ(f.Count("SELECT SUM(failures) FROM pairing_codes"), 0);
  // Four guesses, each with one half right: the second half on even turns, the first on odd ones.
  // The leading space and lower case show that the text is normalized before it is compared.
  for (int i = 0; i < 4; ++i) ASSERT_OK(f.s->NotePairingFailure(i % 2 ? "abcd-0000" : " 0000-WXYZ"));
  EXPECT_EQ(f.Count("SELECT consumed FROM pairing_codes WHERE code = 'ABCD-WXYZ'"), 0);
  // The fifth near miss spends the code. The other live code shares neither half with these
  // guesses, so its count stays at 0.
  ASSERT_OK(f.s->NotePairingFailure("ABCD-1111"));
  EXPECT_EQ(f.Count("SELECT consumed FROM pairing_codes WHERE code = 'ABCD-WXYZ'"), 1);
  EXPECT_EQ(f.Count("SELECT failures FROM pairing_codes WHERE code = 'QRST-UVWX'"), 0);
  // The claimed text itself is not counted against a code of that text.
  ASSERT_OK(f.s->NotePairingFailure("QRST-UVWX"));
  EXPECT_EQ(f.Count("SELECT failures FROM pairing_codes WHERE code = 'QRST-UVWX'"), 0);
}

TYPED_TEST(ChallengeStoreTest, ConsumeOnce) {
  SessionFixture f;
  auto id = f.s->CreateChallenge("a@example.com", "tok", kChallengeTTLMs);
  ASSERT_OK(id);
  // A wrong token does not use up the challenge: the right one still returns the address on the
  // next line, and only that success spends it.
  EXPECT_TRUE(Is(f.s->ConsumeChallenge(*id, "wrong").error(), ErrChallengeInvalid));
  EXPECT_EQ(*f.s->ConsumeChallenge(*id, "tok"), "a@example.com");
  EXPECT_TRUE(Is(f.s->ConsumeChallenge(*id, "tok").error(), ErrChallengeInvalid));
  auto late = f.s->CreateChallenge("b@example.com", "tok", kChallengeTTLMs);
  // Sixteen minutes outlast kChallengeTTLMs, so even the right token is refused, with the same
  // error as a wrong or spent one.
  f.clock.Advance(minutes(16));
  EXPECT_TRUE(Is(f.s->ConsumeChallenge(*late, "tok").error(), ErrChallengeInvalid));
}

}  // namespace
}  // namespace kestiva::server::store
