/*
 * Checks the event log, triage failures, alert preferences and the body cache, each in a typed
 * suite run over StoreKinds. Every test opens its own store on a fake clock, so rows are aged
 * either by an explicit timestamp or by advancing the clock. Retention shows up as a side effect
 * of writing: the tests insert a row and then read back what is left. User ids such as "u1" are
 * used without creating the user first.
 */
#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {
namespace {

template <class K>
class EventStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(EventStoreTest, StoreKinds, StoreKindNames);

template <class K>
class TriageStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(TriageStoreTest, StoreKinds, StoreKindNames);

template <class K>
class NotifyPrefsStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(NotifyPrefsStoreTest, StoreKinds, StoreKindNames);

template <class K>
class BodyCacheStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(BodyCacheStoreTest, StoreKinds, StoreKindNames);


// An empty severity and a zero time are left for the store to fill in; the first test expects
// "info" and the present time for them.
Event Ev(std::string kind, std::string user = "", std::string severity = "", int64_t ts = 0) {
  Event e;
  e.Kind = std::move(kind);
  e.UserID = std::move(user);
  e.Severity = std::move(severity);
  e.TS = ts;
  return e;
}

TriageFailure Tf(std::string account, std::string kind) {
  TriageFailure t;
  t.Account = std::move(account);
  t.Kind = std::move(kind);
  return t;
}

// The clock is declared first because the store is opened on its address and must be destroyed
// before it.
struct EventFixture {
  FakeClock clock;
  std::unique_ptr<Store> s = OpenTestStore(&clock);
};

TYPED_TEST(EventStoreTest, DefaultsRetentionAndFilters) {
  EventFixture f;
  ASSERT_OK(f.s->RecordEvent(Ev("lifecycle")));
  ASSERT_OK(f.s->RecordEvent(Ev("ancient", "", "", f.s->NowMillis() - 20LL * 24 * 3600 * 1000)));
  ASSERT_OK(f.s->RecordEvent(Ev("device_revoked", "u1", "warn")));
  ASSERT_OK(f.s->RecordEvent(Ev("boom", "u2", "error")));
  auto all = f.s->EventsSince(0, "", 10);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);  // the 20-day-old one went with its own insert
  EXPECT_EQ((*all)[0].Severity, "info");
  EXPECT_EQ((*all)[0].TS, f.s->NowMillis());
  struct Filter {
    const char* min;
    size_t want;
  };
  // A minimum takes its own level and those above it, so "warn" finds the warn and the error
  // event. "Warn" is not matched as a level and filters nothing, which gives all 3.
  for (const Filter& c : {Filter{"warn", 2}, Filter{"error", 1}, Filter{"Warn", 3}, Filter{"info", 3}}) {
    EXPECT_EQ(f.s->EventsSince(0, c.min, 10)->size(), c.want) << c.min;
  }
  // Events recorded without a user do not show up in a user's own list.
  auto mine = f.s->EventsSinceForUser("u1", 0, "", 10);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].Kind, "device_revoked");
  // The starting id is exclusive, so reading after the last event finds nothing.
  EXPECT_TRUE(f.s->EventsSince((*all)[2].ID, "", 10)->empty());
}

TYPED_TEST(EventStoreTest, Limits) {
  EventFixture f;
  // With 2100 events stored, each result below is set by the limit and not by running out of rows.
  for (int i = 0; i < 2100; ++i) ASSERT_OK(f.s->RecordEvent(Ev("k")));
  struct Case {
    int64_t limit;
    size_t want;
  };
  // A limit out of range falls back to 500 and is not cut to the nearest allowed value: 5000 gives
  // 500, though 2000 is honoured.
  for (const Case& c : {Case{0, 500}, Case{5000, 500}, Case{2000, 2000}, Case{7, 7}}) {
    EXPECT_EQ(f.s->EventsSince(0, "", c.limit)->size(), c.want) << c.limit;
  }
}

TYPED_TEST(TriageStoreTest, CaseInsensitiveAccountAndRetention) {
  EventFixture f;
  ASSERT_OK(f.s->RecordTriageFailure("u1", Tf("me@example.com", "move")));
  f.clock.Advance(std::chrono::hours(24 * 15));
  // A failed send's notice keeps the record of the hub's last try.
  TriageFailure send = Tf("Me@Example.com", "send");
  send.Outcome = R"({"said":"answer","protocol":"smtp","stage":"request","code":554})";
  // This insert is what prunes the older row; advancing the clock alone removes nothing.
  ASSERT_OK(f.s->RecordTriageFailure("u1", send));
  // The account is written in one case and read in another, and the limit of 0 stands for the
  // default page.
  auto rows = f.s->TriageFailuresSince("u1", "ME@EXAMPLE.COM", 0, 0);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);  // the 15-day-old one was pruned
  EXPECT_EQ((*rows)[0].Kind, "send");
  EXPECT_EQ((*rows)[0].Outcome, send.Outcome);
  // The same address under another user finds nothing, as failures are kept per user.
  EXPECT_TRUE(f.s->TriageFailuresSince("u2", "me@example.com", 0, 10)->empty());
}

TYPED_TEST(NotifyPrefsStoreTest, UpsertReadClear) {
  EventFixture f;
  EXPECT_FALSE(*f.s->GetNotifyPrefs("u1"));
  // The length keeps the NUL inside the token, which would otherwise end after its first byte. The
  // empty severity is read back as "warn".
  ASSERT_OK(f.s->SetNotifyPrefs("u1", true, "chat-1", std::string("\x01\x00token", 7), ""));
  auto p = f.s->GetNotifyPrefs("u1");
  ASSERT_OK(p);
  ASSERT_TRUE(*p);
  EXPECT_TRUE((*p)->Enabled);
  EXPECT_EQ((*p)->MinSeverity, "warn");
  EXPECT_EQ(*(*p)->SealedToken, std::string("\x01\x00token", 7));
  // Setting replaces the whole entry: passing no token removes the stored one and does not leave
  // it in place.
  ASSERT_OK(f.s->SetNotifyPrefs("u1", false, "chat-2", std::nullopt, "error"));
  EXPECT_FALSE((*f.s->GetNotifyPrefs("u1"))->SealedToken);
  ASSERT_OK(f.s->ClearNotifyPrefs("u1"));
  // Cleared preferences read as absent, just as before the first write, and not as disabled ones.
  EXPECT_FALSE(*f.s->GetNotifyPrefs("u1"));
}

TYPED_TEST(BodyCacheStoreTest, AccountCaseFoldsMessageIDDoesNot) {
  EventFixture f;
  ASSERT_OK(f.s->PutBody("u1", "Me@Example.com", "<Abc@x>", "plain", "<p>html</p>"));
  auto hit = f.s->GetBody("u1", "me@example.COM", "<Abc@x>");
  ASSERT_OK(hit);
  ASSERT_TRUE(*hit);
  EXPECT_EQ((*hit)->html, "<p>html</p>");
  // Message ids are compared exactly, so a change of case is a miss even though the account
  // matches in any case.
  EXPECT_FALSE(*f.s->GetBody("u1", "me@example.com", "<abc@x>"));
  // Empty strings are ordinary keys here, neither refused nor taken as missing.
  ASSERT_OK(f.s->PutBody("u1", "", "", "empty keys work", ""));
  EXPECT_TRUE(*f.s->GetBody("u1", "", ""));
}

}  // namespace
}  // namespace kestiva::server::store
