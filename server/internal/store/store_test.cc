/*
 * Checks that opening, idling and erasing leave the right rows and files behind. The StoreOpenTest
 * cases open SQLite stores themselves, in a temporary directory or in memory, because they look at
 * paths, permissions and the closing of each user's content database. The UsersTest cases run
 * against each store kind and reach past the store's calls with raw SQL, both to plant rows and to
 * count what is left. Where time matters a FakeClock is handed to the store, so age and idleness
 * change only when a test advances it.
 */
#include "server/internal/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"
#include "testing/tempdir.h"

namespace kestiva::server::store {
namespace {

// F_OK asks only whether the path can be found, not whether it can be read or written, so it
// serves for directories as well as files.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A failed open is recorded as a test failure and gives back null instead of ending the test, so a
// caller that wants to stop there has to assert on the pointer. A null clock is passed on to
// Store::Open as it is.
std::unique_ptr<Store> OpenOrDie(const std::string& dir, Clock* clock = nullptr) {
  auto s = Store::Open(dir, clock);
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

int64_t Count(Store& s, const std::string& sql) { return CountSQL(s, sql); }

// The parameter K picks the store kind through the fixture, so every TYPED_TEST below runs once
// for each entry of StoreKinds and must not assume SQLite files unless it asks for the current
// kind.
template <class K>
class UsersTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(UsersTest, StoreKinds, StoreKindNames);

TEST(StoreOpenTest, InMemoryStoresAreSeparateAndLeaveNoFiles) {
  testing::TempDir dir("hubstore");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Both stores are opened from inside the empty directory, so a name such as ":memory:" taken for
  // a relative path would leave its file where the last two checks look. The working directory
  // belongs to the whole process and is therefore put back right after the opens.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto a = OpenOrDie(":memory:");
  auto b = OpenOrDie(":memory:");
  ASSERT_EQ(::chdir(cwd), 0);
  auto id = a->CreateUser();
  ASSERT_OK(id);
  ASSERT_OK(a->PutBody(*id, "me@example.com", "<m1>", "plain", ""));
  EXPECT_FALSE(*b->UserExists(*id));
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // a body was found. A missing body is a success with nothing inside.
  auto other = b->GetBody(*id, "me@example.com", "<m1>");
  ASSERT_OK(other);
  EXPECT_FALSE(*other);
  // Dropping the content closes it and the data goes with it.
  ASSERT_OK(a->backend().DropUserContent(*id));
  auto gone = a->GetBody(*id, "me@example.com", "<m1>");
  ASSERT_OK(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(Exists(dir.path() + "/users"));
  EXPECT_FALSE(Exists(dir.path() + "/:memory:"));
}

TEST(StoreOpenTest, OldControlDatabaseGainsItsColumnsOnce) {
  testing::TempDir dir("hubstore");
  {
    // Builds a control database by hand whose sessions lack scope and e2e and whose pairing codes
    // lack failures, kind and bind_tag. The connection lives in its own block so that it is gone
    // before the store opens the same file.
    auto conn = db::Conn::Open("file:" + dir.path() + "/control.db", 6 /* READWRITE|CREATE */);
    ASSERT_OK(conn);
    ASSERT_OK((*conn)->ExecScript(
        "CREATE TABLE sessions (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT NOT NULL "
        "DEFAULT '', kind TEXT NOT NULL, expires_at INTEGER NOT NULL);"
        "CREATE TABLE pairing_codes (code TEXT PRIMARY KEY, user_id TEXT NOT NULL, expires_at INTEGER NOT NULL, "
        "consumed INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO sessions VALUES ('h', 'u', 'd', 'access', 1);"));
  }
  // The first round has to add the columns; the second opens a database that already has them,
  // where adding them again would be an SQL error. The old session row must survive both and read
  // back with the default values.
  for (int round = 0; round < 2; ++round) {
    auto s = OpenOrDie(dir.path());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Count(*s, "SELECT COUNT(*) FROM sessions WHERE scope = '' AND e2e = 0"), 1);
    // No pairing code was ever inserted, so the count is 0 whatever the defaults are. What matters
    // is that the query names the three new columns.
    EXPECT_EQ(Count(*s, "SELECT COUNT(*) FROM pairing_codes WHERE failures = 0 AND kind = '' AND bind_tag = ''"), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/users").c_str(), &st), 0);
  // The mask 077 keeps the group and other bits: mode 0700 gives 0, while 0750 would give 050 and
  // fail. Only the owner may enter the directory of content databases.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(StoreOpenTest, ContentDatabasesByUserID) {
  testing::TempDir dir("hubstore");
  auto s = OpenOrDie(dir.path());
  // The id becomes part of a file name, so separators, dots, spaces, control characters, non-ASCII
  // bytes and the empty id must all be refused before a path is built.
  for (const char* bad : {"", "a/b", "a.b", "a b", "\xc3\xa9t\xc3\xa9", "..", "x\n"}) {
    auto h = s->backend().UserContent(bad);
    ASSERT_FALSE(h) << bad;
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(h.error().Message().rfind("invalid user id \"", 0), 0u) << h.error().Message();
  }
  auto h1 = s->backend().UserContent("Abc-123_x");
  auto h2 = s->backend().UserContent("Abc-123_x");
  ASSERT_OK(h1);
  ASSERT_OK(h2);
  // Two requests for one user must share one content object, not open the database twice.
  EXPECT_EQ(h1->get(), h2->get());
  EXPECT_TRUE(Exists(dir.path() + "/users/Abc-123_x.db"));
  // Dropping content that was never opened counts as success, so an erasure need not know whether
  // the user ever stored anything.
  EXPECT_OK(s->backend().DropUserContent("never-opened"));
  // From here h1 is the test's only handle, and it is kept on purpose so that the drop meets
  // content still in use.
  h2->reset();
  // A request that still holds the handle of an erased user gets an error,
  // not a closed connection.
  ASSERT_OK(s->backend().DropUserContent("Abc-123_x"));
  Error late = (*h1)->With([](db::Conn& c) -> Error { return c.ExecScript("SELECT 1"); });
  EXPECT_TRUE(Is(late, ErrDatabaseClosed));
  h1->reset();
  ASSERT_OK(s->backend().DropUserContent("Abc-123_x"));
  EXPECT_FALSE(Exists(dir.path() + "/users/Abc-123_x.db"));
  // SQLite's write-ahead log can hold recently written pages, so erasing the user means removing
  // it along with the main file.
  EXPECT_FALSE(Exists(dir.path() + "/users/Abc-123_x.db-wal"));
}

TEST(StoreOpenTest, IdleContentDatabasesCloseAndReopen) {
  testing::TempDir dir("hubstore");
  FakeClock clock;
  auto s = OpenOrDie(dir.path(), &clock);
  ASSERT_OK(s->PutBody("u1", "a@example.com", "<1>", "kept", ""));
  ASSERT_OK(s->PutBody("u2", "a@example.com", "<1>", "x", ""));
  EXPECT_EQ(s->backend().OpenContentDatabases(), 2u);
  // Counted from the first writes, u2 is used again at minute 30 and u3 at minute 61. By then u1
  // has been idle for 61 minutes and u2 for 31, so the sweep leaves u2 and u3 open.
  clock.Advance(std::chrono::minutes(30));
  ASSERT_OK(s->PutBody("u2", "a@example.com", "<2>", "x", ""));
  clock.Advance(std::chrono::minutes(31));
  // A sweep on the next use closes what sat idle for an hour (u1 only).
  ASSERT_OK(s->PutBody("u3", "a@example.com", "<1>", "x", ""));
  EXPECT_EQ(s->backend().OpenContentDatabases(), 2u);
  // Closing an idle database must lose nothing: this read opens u1 again from its file.
  auto back = s->GetBody("u1", "a@example.com", "<1>");
  ASSERT_OK(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->plain, "kept");
}

TYPED_TEST(UsersTest, LocalUserIdentitiesAndWaitingList) {
  FakeClock clock;
  auto s = OpenTestStore(&clock);
  auto first = s->EnsureLocalUser();
  ASSERT_OK(first);
  EXPECT_EQ(*s->EnsureLocalUser(), *first);
  // With several users the oldest stands, ties broken by the lower id.
  ASSERT_OK(ExecSQL(*s, "INSERT INTO users VALUES ('0000-tie', " + std::to_string(UnixMillis(clock.Now())) +
                           "); INSERT INTO users VALUES ('aaaa-new', 9999999999999);"));
  // The clock has not moved, so the tie row is exactly as old as the first user, and either id may
  // sort lower. The 'aaaa-new' row is dated far in the future and must never win.
  EXPECT_EQ(*s->EnsureLocalUser(), std::min(*first, std::string("0000-tie")));

  auto u = s->CreateUserWithIdentity("ann@example.com");
  ASSERT_OK(u);
  EXPECT_EQ(*s->UserForEmail("ann@example.com"), *u);
  // An address nobody holds is reported as an empty id, not as an error.
  EXPECT_EQ(*s->UserForEmail("bob@example.com"), "");
  const int64_t users = Count(*s, "SELECT COUNT(*) FROM users");
  // The address is taken, so the call must fail as a whole; the unchanged count shows that no user
  // without an identity stays behind.
  EXPECT_FALSE(s->CreateUserWithIdentity("ann@example.com"));
  EXPECT_EQ(Count(*s, "SELECT COUNT(*) FROM users"), users);
  // Linking an address that already has an owner moves it to the new user.
  ASSERT_OK(s->LinkIdentity(*first, "ann@example.com"));
  EXPECT_EQ(*s->UserForEmail("ann@example.com"), *first);

  EXPECT_TRUE(*s->AddBetaSignup("x@example.com", "1.2.3.4", "ua", "site"));
  // A repeated signup answers false and keeps the details of the first one, which the count below
  // confirms.
  EXPECT_FALSE(*s->AddBetaSignup("x@example.com", "5.6.7.8", "other", "other"));
  EXPECT_EQ(Count(*s, "SELECT COUNT(*) FROM beta_signups WHERE ip = '1.2.3.4' AND user_agent = 'ua'"), 1);
  EXPECT_FALSE(*s->UserExists(""));
}

// The row beside a user's engine lock: the newest owner's, and removed only
// by the process it names (an old owner letting go after another took
// over leaves the new row).
TYPED_TEST(UsersTest, EngineOwnersNameTheLastProcessThatTookTheUser) {
  auto s = OpenTestStore();
  EXPECT_FALSE(*s->GetEngineOwner("u1"));
  // The row for u2 goes in first so that the listing further down proves an order by user id, not
  // by insertion.
  ASSERT_OK(s->PutEngineOwner({"u2", "p1", "127.0.0.1:8081", 10}));
  ASSERT_OK(s->PutEngineOwner({"u1", "p1", "127.0.0.1:8081", 11}));
  ASSERT_OK(s->PutEngineOwner({"u1", "p2", "127.0.0.1:8082", 12}));
  auto got = s->GetEngineOwner("u1");
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Process, "p2");
  EXPECT_EQ((*got)->Address, "127.0.0.1:8082");
  EXPECT_EQ((*got)->Since, 12);
  // Naming a process that no longer owns the row is not an error; the call succeeds and removes
  // nothing.
  ASSERT_OK(s->DropEngineOwner("u1", "p1"));
  EXPECT_TRUE(*s->GetEngineOwner("u1"));
  auto all = s->ListEngineOwners();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].UserID, "u1");
  EXPECT_EQ((*all)[1].UserID, "u2");
  EXPECT_EQ((*all)[1].Process, "p1");
  ASSERT_OK(s->DropEngineOwner("u1", "p2"));
  EXPECT_FALSE(*s->GetEngineOwner("u1"));
}

TYPED_TEST(UsersTest, DeleteUserRemovesEverythingOfThatUserOnly) {
  testing::TempDir dir("hubstore");
  // Only the SQLite kind has a file per user to look for, so it gets a real directory; other kinds
  // use the fixture's store.
  const bool files = CurrentStoreKind() == StoreKind::kSqlite;
  auto s = files ? OpenOrDie(dir.path()) : OpenTestStore();
  auto a = s->CreateUserWithIdentity("a@example.com");
  auto b = s->CreateUserWithIdentity("b@example.com");
  ASSERT_OK(a);
  ASSERT_OK(b);
  // Both users get the same set of rows, so a delete that reaches too far shows up as a loss for
  // b.
  for (const std::string& u : {*a, *b}) {
    ASSERT_OK(s->EnrollDevice(u, "dev-" + u, "pk"));
    ASSERT_OK(s->CreateSessionPair(SessionPair{u, "dev-" + u, "acc-" + u, "ref-" + u, "", true}));
    ASSERT_OK(s->GrantKey(u, "dev-" + u, "wrapped"));
    ASSERT_OK(s->PutUserKey(u, "sealed"));
    ASSERT_OK(s->CreatePairingCode(u, "CODE-" + u.substr(0, 4), "", kPairingTTLMs));
    ASSERT_OK(s->SetNotifyPrefs(u, true, "chat", std::string("sealed-bot-token"), "warn"));
    ASSERT_OK(s->PutBody(u, "a@example.com", "<m>", "body", ""));
    ASSERT_OK(s->PutRecords(u, {metasync::SyncRecord{"settings", "k", "p", "1-0-d", false, ""}}));
    ASSERT_OK(s->PutUserSecret(u, "key", "sealed"));
    ASSERT_OK(s->PutEngineOwner({u, "p1", "127.0.0.1:1", 1}));
    ASSERT_OK(ExecSQL(*s, "INSERT INTO push_subscriptions VALUES ('https://push/" + u + "', '" + u +
                              "', 'd', 'p', 'a', 1); INSERT INTO join_held VALUES ('r" + u + "', '" + u +
                              "', 'x@y', '', 1, 2);"));
  }
  EXPECT_EQ(s->DeleteUser("").Message(), "user id required");
  // For SQLite this clears the user's control rows first and drops the content database after
  // that.
  ASSERT_OK(s->DeleteUser(*a));
  for (const char* table : {"sessions", "devices", "device_keys", "user_keys", "pairing_codes", "user_identities",
                            "push_subscriptions", "join_held", "user_notify_prefs", "engine_owners", "users"}) {
    // The users table is keyed by id, the other tables by user_id.
    EXPECT_EQ(Count(*s, std::string("SELECT COUNT(*) FROM ") + table + " WHERE " +
                            (std::string(table) == "users" ? "id" : "user_id") + " = '" + *a + "'"),
              0)
        << table;
    EXPECT_GE(Count(*s, std::string("SELECT COUNT(*) FROM ") + table), 1) << table << " lost the other user";
  }
  if (files) {
    EXPECT_FALSE(Exists(dir.path() + "/users/" + *a + ".db"));
    EXPECT_TRUE(Exists(dir.path() + "/users/" + *b + ".db"));
  }
  // (Reading the erased user's content makes an empty file again.)
  EXPECT_TRUE(s->RecordsSince(*a, "")->records.empty());
  EXPECT_FALSE(*s->GetUserSecret(*a, "key"));
  EXPECT_FALSE(*s->GetBody(*a, "a@example.com", "<m>"));
  EXPECT_EQ(s->RecordsSince(*b, "")->records.size(), 1u);
  EXPECT_TRUE(*s->GetUserSecret(*b, "key"));
}

}  // namespace
}  // namespace kestiva::server::store
