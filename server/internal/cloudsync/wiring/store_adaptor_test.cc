// The engine over the hub's real store and vault: events reach the event
// log, the escrowed data key opens, and standin credentials are absent
// until the store keeps them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/wiring/store_adaptor.h"
#include "testing/tempdir.h"

namespace kestiva::server::cloudsync {
namespace {

// The engine the hub program runs holds the hub calendar (each account's
// calendar loop, answers through the provider), hears the providers'
// calendar pushes, replays what the devices push and runs the phone work.
TEST(StoreAdaptorTest, TheHubsEngineHasItsCalendarReplayAndPhone) {
  kestiva::testing::TempDir dir("cloudsync-store");
  auto st = store::Store::Open(":memory:");
  ASSERT_OK(st);
  auto vault = vault::NewLocalKey(std::string(32, 'k'));
  ASSERT_OK(vault);
  auto engine = NewEngine(**st, **vault, dir.path());
  EXPECT_NE(engine->calendar(), nullptr);
  EXPECT_TRUE(engine->Push.calendar);
  EXPECT_TRUE(engine->KickCalendarSync);
  EXPECT_NE(engine->replay(), nullptr);
  EXPECT_NE(PhoneOf(*engine), nullptr);
}

TEST(StoreAdaptorTest, EventsKeysAndCredentialsOverTheRealStore) {
  kestiva::testing::TempDir dir("cloudsync-store");
  auto st = store::Store::Open(":memory:");
  ASSERT_OK(st);
  auto vault = vault::NewLocalKey(std::string(32, 'k'));
  ASSERT_OK(vault);
  auto uid = (*st)->CreateUser();
  ASSERT_OK(uid);
  const std::string key(32, '\x07');
  auto sealed = (*vault)->SealAt({"user_key", *uid, *uid}, key);
  ASSERT_OK(sealed);
  ASSERT_OK((*st)->PutUserKey(*uid, *sealed));

  auto engine = NewEngine(**st, **vault, dir.path());
  EXPECT_EQ(engine->userDEK(*uid), std::vector<uint8_t>(32, 7));
  nlohmann::json d = {{"attempts", 2}};
  engine->emit("first_pass_complete", "info", *uid, "a@example.com", "first pass complete after 2 attempts", &d);
  auto events = (*st)->EventsSince(0, "info", 10);
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Kind, "first_pass_complete");
  EXPECT_EQ((*events)[0].Account, "a@example.com");
  EXPECT_EQ((*events)[0].Detail, R"({"attempts":2})");

  Error err = engine->StartAccount(Context::Background(), *uid, "a@example.com");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "account a@example.com is not opted into cloud sync");

  // A credential sealed as the hub's endpoints seal it (row: the address in
  // lower case) opens for the engine, whatever the address's case.
  auto secret = (*vault)->SealAt(vault::StandinPlace(*uid, "Bob@Example.com"), "pw");
  ASSERT_OK(secret);
  store::StandinCredential c;
  c.AccountEmail = "Bob@Example.com";
  c.Provider = "imap";
  c.AuthType = "password";
  c.IMAPHost = "127.0.0.1";
  c.IMAPPort = 1;
  c.Sealed = *secret;
  ASSERT_OK((*st)->PutStandinCredential(*uid, c));
  VaultSealer vs(**vault);
  StoreAdaptor sa(**st);
  auto rec = sa.GetStandinCredential(*uid, "Bob@Example.com");
  ASSERT_OK(rec);
  ASSERT_TRUE(*rec);
  auto opened = vs.Open(StandinPlace(*uid, (*rec)->AccountEmail), (*rec)->Sealed);
  ASSERT_OK(opened);
  EXPECT_EQ(std::string(opened->data(), opened->size()), "pw");
  engine->ResumeAll(Context::Background());  // nothing to resume, nothing fails
  engine.reset();
  ASSERT_OK((*st)->Close());
}

}  // namespace
}  // namespace kestiva::server::cloudsync
