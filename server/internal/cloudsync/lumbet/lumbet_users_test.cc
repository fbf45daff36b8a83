// The engine's users as the phone work sees them: what a user brings, when
// it is loaded, the data key's presence, and the engine's hooks.
#include <gtest/gtest.h>

#include "core/services/email/email_service.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"

namespace kestiva::server::cloudsync {
namespace lumbet_users_test {
namespace {

class LumbetUsersTest : public EngineTest {
 protected:
  void SetUp() override { MakeEngine(true); }
  testing::MemoryLumbetStore lumbetStore_;
};

TEST_F(LumbetUsersTest, AUserIsLoadedOnlyWhenAskedAndCarriesItsHandles) {
  EXPECT_EQ(PhoneOf(*engine_), nullptr);
  engine_->kickLumbetSnapshot("u1");  // no phone work: nothing happens
  AttachPhone(*engine_, &lumbetStore_);
  ASSERT_NE(PhoneOf(*engine_), nullptr);
  LumbetUsers& users = *PhoneOf(*engine_)->lumbet->users();

  EXPECT_FALSE(users.User("u1", false));
  EXPECT_FALSE(users.User("", true));
  EXPECT_FALSE(users.User("../etc", true));
  auto u = users.User("u1", true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, "u1");
  ASSERT_NE(u->DB, nullptr);
  EXPECT_EQ(u->Records, &lumbetStore_);
  ASSERT_NE(u->Mail, nullptr);
  EXPECT_TRUE(u->Mail->ServerPrimary);
  EXPECT_EQ(users.User("u1", false)->Mail, u->Mail);  // one per user
  EXPECT_FALSE(u->Seeding());
  EXPECT_EQ(users.LiveUserIDs(), std::vector<std::string>{"u1"});

  // The data key: absent until escrowed; the callback sees 32 bytes.
  EXPECT_FALSE(u->WithDEK([](std::string_view) { ADD_FAILURE() << "ran without a key"; }));
  auto sealed = sealer_.Seal(UserKeyPlace("u1"), std::string(32, 'k'));
  ASSERT_OK(sealed);
  store_.SetUserKey("u1", *sealed);
  std::string seen;
  EXPECT_TRUE(u->WithDEK([&](std::string_view key) { seen = key; }));
  EXPECT_EQ(seen, std::string(32, 'k'));
}

TEST_F(LumbetUsersTest, TheHooksGoWhereTheStartUpPointedThem) {
  AttachPhone(*engine_, &lumbetStore_);
  Lumbet& l = *PhoneOf(*engine_)->lumbet;
  LumbetUsers& users = *l.users();
  // Unset hooks are skipped.
  users.OnActivity("u1");
  users.OnLumbetSnapshot("u1");
  users.OnImportantMail("u1", "glance", {});
  EXPECT_FALSE(users.ImportantMailWired());

  std::vector<std::string> calls;
  engine_->OnActivity = [&](const std::string& u) { calls.push_back("activity " + u); };
  engine_->OnLumbetSnapshot = [&](const std::string& u) { calls.push_back("snapshot " + u); };
  PhoneOf(*engine_)->OnImportantMail = [&](const std::string& u, const std::string& source,
                                 const std::vector<LumbetImportantMail>& mails) {
    calls.push_back("important " + u + " " + source + " " + mails.at(0).Kind);
  };
  l.setSnapshotKick([&](const std::string& u, bool) { calls.push_back("kick " + u); });
  l.setSnapshotBuild([&](const std::string& u) { calls.push_back("build " + u); });
  EXPECT_TRUE(users.ImportantMailWired());
  users.OnActivity("u1");
  users.OnLumbetSnapshot("u1");
  users.OnImportantMail("u1", "security", {LumbetImportantMail{"security", "e1"}});
  engine_->kickLumbetSnapshot("u1");
  engine_->kickLumbetSnapshot("");
  l.buildSnapshotNow("u1");
  EXPECT_EQ(calls, (std::vector<std::string>{"activity u1", "snapshot u1", "important u1 security security",
                                              "kick u1", "build u1"}));
}

TEST_F(LumbetUsersTest, TheSwitchesStayOnAndLogThroughTheirLoggers) {
  AttachPhone(*engine_, &lumbetStore_);
  Lumbet& l = *PhoneOf(*engine_)->lumbet;
  std::vector<std::string> snap, exec;
  l.snapshotLogf("before %d", 1);  // off: dropped
  EXPECT_FALSE(l.snapshotsOn());
  EXPECT_FALSE(l.executeOn());
  l.enableSnapshots([&](const std::string& line) { snap.push_back(line); });
  l.enableExecute([&](const std::string& line) { exec.push_back(line); });
  l.snapshotLogf("lumbet: built %s in %d ms", "u1", 12);
  l.execLogf("lumbet-exec: drain for %s: %s", "u1", "store down");
  EXPECT_TRUE(l.snapshotsOn());
  EXPECT_TRUE(l.executeOn());
  EXPECT_EQ(snap, std::vector<std::string>{"lumbet: built u1 in 12 ms"});
  EXPECT_EQ(exec, std::vector<std::string>{"lumbet-exec: drain for u1: store down"});
}

}  // namespace
}  // namespace lumbet_users_test
}  // namespace kestiva::server::cloudsync
