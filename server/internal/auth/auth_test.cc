#include "server/internal/auth/auth.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base/assert_ok.h"
#include "core/base/log_capture.h"
#include "core/base/text.h"

namespace kestiva::server::auth {
namespace {

using std::chrono::seconds;

class RecordingSender : public EmailSender {
 public:
  Error Send(const std::string& address, const std::string& token) override {
    last_address = address;
    last_token = token;
    return {};
  }
  std::string last_address, last_token;
};

struct AuthFixture {
  FakeClock clock;
  std::unique_ptr<store::Store> st = std::move(*store::Store::Open(":memory:", &clock));
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  std::unique_ptr<Service> svc = std::make_unique<Service>(*st, sender);
  int64_t Count(const std::string& sql) {
    return st->backend().Control().With([&](db::Conn& c) { return c.QueryRow(sql).Int64(0); });
  }
};

TEST(RefreshTest, RotationGraceAndReuse) {
  struct Case {
    const char* name;
    seconds gap;
    bool restart;
    bool want_replay;  // else ErrRefreshReused and the device's sessions gone
  };
  const Case cases[] = {
      {"a repeat 10 s later gets the same pair", seconds(10), false, true},
      {"a repeat at exactly 60 s still does", seconds(60), false, true},
      {"61 s later it is reuse", seconds(61), false, false},
      {"after a restart a repeat is reuse at once", seconds(1), true, false},
  };
  for (const Case& c : cases) {
    AuthFixture f;
    auto started = f.svc->StartDeviceNamed("desk-1", "pk", "Desk", true);
    ASSERT_OK(started) << c.name;
    auto first = f.svc->RefreshSessionReplay(started->tokens.refreshToken, true);
    ASSERT_OK(first) << c.name;
    EXPECT_FALSE(first->replayed);
    EXPECT_NE(first->tokens.accessToken, started->tokens.accessToken);
    f.clock.Advance(c.gap);
    if (c.restart) f.svc = std::make_unique<Service>(*f.st, f.sender);
    auto again = f.svc->RefreshSessionReplay(started->tokens.refreshToken, true);
    if (c.want_replay) {
      ASSERT_OK(again) << c.name;
      EXPECT_TRUE(again->replayed) << c.name;
      EXPECT_EQ(again->tokens.accessToken, first->tokens.accessToken) << c.name;
      EXPECT_EQ(again->tokens.refreshToken, first->tokens.refreshToken) << c.name;
    } else {
      ASSERT_FALSE(again) << c.name;
      EXPECT_TRUE(Is(again.error(), ErrRefreshReused)) << c.name;
      EXPECT_TRUE(Is(again.error(), ErrSessionInvalid)) << c.name;
      EXPECT_EQ(f.Count("SELECT COUNT(*) FROM sessions WHERE device_id = 'desk-1'"), 0) << c.name;
      EXPECT_EQ(f.st->ResolveSessionInfo(first->tokens.accessToken)->UserID, "") << c.name;
    }
  }
}

TEST(RefreshTest, ExpiredOrphanedAndDevicelessTokens) {
  AuthFixture f;
  auto a = f.svc->StartDeviceNamed("desk-1", "pk", "", true);
  auto b = f.svc->StartDeviceNamed("desk-2", "pk", "", true);
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Orphaned: the device was revoked.
  ASSERT_OK(f.st->RevokeDevice(b->user_id, "desk-2"));
  EXPECT_TRUE(Is(f.svc->RefreshSessionReplay(b->tokens.refreshToken, true).error(), ErrSessionInvalid));
  // Device-less (an e-mail sign-in) rotates without a device check; tokens
  // are trimmed.
  auto id = f.svc->StartChallenge("  Ann@Example.COM ");
  ASSERT_OK(id);
  EXPECT_EQ(f.sender->last_address, "ann@example.com");
  auto signed_in = f.svc->VerifyChallenge(*id, f.sender->last_token, true);
  ASSERT_OK(signed_in);
  EXPECT_OK(f.svc->RefreshSessionReplay(" " + signed_in->refreshToken + "\n", true));
  // Expired: invalid, and still invalid (not reuse) the second time.
  f.clock.Advance(std::chrono::hours(24 * 91));
  for (int i = 0; i < 2; ++i) {
    auto r = f.svc->RefreshSessionReplay(a->tokens.refreshToken, true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSessionInvalid));
    EXPECT_FALSE(Is(r.error(), ErrRefreshReused));
  }
}

TEST(ClaimTest, CodesAndDeviceIDs) {
  AuthFixture f;
  auto owner = f.svc->StartDeviceNamed("desk-1", "pk", "", true);
  ASSERT_OK(owner);
  auto code = f.svc->MintPairingCode(owner->user_id, "");
  ASSERT_OK(code);
  ASSERT_EQ(code->size(), 9u);
  EXPECT_EQ((*code)[4], '-');
  for (char ch : *code) {
    if (ch != '-') {
      EXPECT_NE(std::string_view("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(ch), std::string_view::npos);
    }
  }
  struct BadID {
    const char* name;
    std::string id;
  };
  const BadID bad[] = {{"empty", ""}, {"129 bytes", std::string(129, 'x')}, {"a blank", "my phone"},
                       {"a control byte", "a\tb"}, {"non-ASCII", "t\xc3\xa9l"}};
  for (const BadID& b : bad) {
    auto r = f.svc->ClaimPairingCodeBoundAs(*code, b.id, "pk", "", false, "", true);
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(Is(r.error(), ErrDeviceIDRequired)) << b.name;
  }
  EXPECT_OK(CheckDeviceID(std::string(128, '~')));
  // Typed in lower case with a trailing space: still the stored code.
  std::string typed = *code;
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto claimed = f.svc->ClaimPairingCodeBoundAs(typed + " ", "laptop-2", "pk2", "Laptop", false, "", true);
  ASSERT_OK(claimed);
  EXPECT_EQ(claimed->user_id, owner->user_id);
  auto info = f.st->ResolveSessionInfo(claimed->tokens.accessToken);
  EXPECT_EQ(info->DeviceID, "laptop-2");
  EXPECT_TRUE(info->E2E);

  // A phone claim with the id of a device that has a live sealed desktop
  // session is refused, and the code is spent.
  auto phone_code = f.svc->MintPairingCode(owner->user_id, "lumbet");
  auto r = f.svc->ClaimPairingCodeBoundAs(*phone_code, "desk-1", "pk", "", false, "", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeviceIDInUse));
  EXPECT_TRUE(Is(f.svc->ClaimPairingCodeBoundAs(*phone_code, "phone-1", "pk", "", false, "", true).error(),
                 ErrPairingInvalid));
  EXPECT_EQ(f.svc->MintBoundPairingCode(owner->user_id, "").error().Message(), "auth: empty bind tag");
}

// The store holds a keyed hash of each half of a code: a copy of the
// store does not hand out codes, the near-miss count still finds the codes
// that share a half, and a process with the same key claims what another
// minted.
TEST(ClaimTest, CodesAreStoredAsKeyedHashesOfTheirHalves) {
  AuthFixture f;
  f.svc->SetCodeKey(std::string(32, 'k'));
  auto owner = f.svc->StartDeviceNamed("desk-1", "pk", "", true);
  ASSERT_OK(owner);
  auto code = f.svc->MintPairingCode(owner->user_id, "");
  ASSERT_OK(code);
  auto stored = f.st->backend().Control().With(
      [](db::Conn& c) { return c.QueryRow("SELECT code FROM pairing_codes").Text(0); });
  EXPECT_EQ(stored, f.svc->StoredCode(*code));
  EXPECT_EQ(stored.find(code->substr(0, 4)), std::string::npos);
  EXPECT_EQ(stored.find(code->substr(5)), std::string::npos);
  EXPECT_EQ(f.Count("SELECT COUNT(*) FROM pairing_codes WHERE code = '" + *code + "'"), 0);
  // The stored text is no code either.
  EXPECT_TRUE(Is(f.svc->ClaimPairingCodeBoundAs(stored, "x-1", "pk", "", false, "", true).error(), ErrPairingInvalid));

  // Five misses that share a half with it burn it; misses of another
  // shape count against nothing.
  for (const char* odd : {"ABCDE-FGH", "ABCD", "-"}) ASSERT_OK(f.svc->NotePairingFailure(odd));
  EXPECT_EQ(f.Count("SELECT SUM(failures) FROM pairing_codes"), 0);
  const std::string first = code->substr(0, 4), second = code->substr(5);
  const std::string other_half = "0000";  // never a half of a code: no 0 in the alphabet
  for (int i = 0; i < 4; ++i) {
    const std::string miss = i % 2 ? ToLowerASCII(first) + "-" + other_half : " " + other_half + "-" + second;
    ASSERT_OK(f.svc->NotePairingFailure(miss));
  }
  EXPECT_EQ(f.Count("SELECT consumed FROM pairing_codes"), 0);
  // Another process of the same address (the same key) claims it.
  Service peer(*f.st, f.sender);
  peer.SetCodeKey(std::string(32, 'k'));
  auto claimed = peer.ClaimPairingCodeBoundAs(*code, "laptop-2", "pk2", "", false, "", true);
  ASSERT_OK(claimed);
  EXPECT_EQ(claimed->user_id, owner->user_id);

  auto burnt = f.svc->MintPairingCode(owner->user_id, "");
  ASSERT_OK(burnt);
  for (int i = 0; i < 5; ++i) ASSERT_OK(f.svc->NotePairingFailure(burnt->substr(0, 4) + "-" + other_half));
  EXPECT_TRUE(Is(f.svc->ClaimPairingCodeBoundAs(*burnt, "laptop-3", "pk", "", false, "", true).error(),
                 ErrPairingInvalid));
  // A key of its own claims nothing.
  auto code3 = f.svc->MintPairingCode(owner->user_id, "");
  Service stranger(*f.st, f.sender);
  EXPECT_TRUE(Is(stranger.ClaimPairingCodeBoundAs(*code3, "laptop-4", "pk", "", false, "", true).error(),
                 ErrPairingInvalid));
}

TEST(ChallengeTest, InvalidAddressesAndNoTokenInTheLog) {
  AuthFixture f;
  for (const char* bad : {"", "   ", "no-at-sign"}) {
    auto r = f.svc->StartChallenge(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "invalid email");
  }
  LogCapture log;
  Service quiet(*f.st, nullptr);
  ASSERT_OK(quiet.StartChallenge("b@example.com"));
  EXPECT_NE(log.Text().find("[auth] challenge created (no email sender configured; the token is not logged)"),
            std::string::npos);
  auto id = f.svc->StartChallenge("c@example.com");
  EXPECT_FALSE(f.svc->VerifyChallenge(*id, "guess", true));
  auto first = f.svc->VerifyChallenge(*id, f.sender->last_token, false);
  ASSERT_OK(first);
  EXPECT_FALSE(f.st->ResolveSessionInfo(first->accessToken)->E2E);
}

TEST(PairingCodeTest, DrawsSpreadOverTheAlphabet) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto c = PairingCode();
    ASSERT_OK(c);
    for (char ch : *c) seen.insert(ch);
  }
  EXPECT_EQ(seen.size(), 32u);  // 31 letters and digits, and the dash
}

}  // namespace
}  // namespace kestiva::server::auth
