// The phone companion's tables, held join requests, Web Push, standin
// credentials and user secrets: the same answers from every kind of store.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/base/assert_ok.h"
#include "server/internal/store/kinds_test.h"
#include "server/internal/store/store.h"

namespace kestiva::server::store {
namespace {

template <class K>
class ExchangeStoreTest : public StoreKindTest<K> {};
TYPED_TEST_SUITE(ExchangeStoreTest, StoreKinds, StoreKindNames);

TYPED_TEST(ExchangeStoreTest, LumbetQueueResultsAndLease) {
  FakeClock clock;
  auto s = OpenTestStore(&clock);
  EXPECT_FALSE(*s->GetLumbetSnapshot("u1"));
  ASSERT_OK(s->PutLumbetSnapshot("u1", std::string("\0snap", 5), 7));
  ASSERT_OK(s->PutLumbetSnapshot("u1", "snap2", 9));
  EXPECT_EQ((*s->GetLumbetSnapshot("u1"))->Ciphertext, "snap2");
  EXPECT_EQ(**s->GetLumbetSnapshotUpdatedAt("u1"), 9);
  EXPECT_FALSE(*s->GetLumbetSnapshot("u2"));

  const int64_t a = *s->EnqueueLumbetCommand("u1", "c1");
  const int64_t b = *s->EnqueueLumbetCommand("u1", "c2");
  EXPECT_LT(a, b);
  auto drained = s->DrainLumbetCommands("u1", 1);
  ASSERT_OK(drained);
  ASSERT_EQ(drained->size(), 1u);
  EXPECT_EQ((*drained)[0].ID, a);
  EXPECT_EQ((*drained)[0].Ciphertext, "c1");
  EXPECT_EQ(s->DrainLumbetCommands("u1", 0)->size(), 1u);
  EXPECT_TRUE(s->DrainLumbetCommands("u1", 10)->empty());
  // An id is never handed out again once the queue drained.
  EXPECT_GT(*s->EnqueueLumbetCommand("u1", "c3"), b);

  ASSERT_OK(s->PutLumbetResult("u1", a, "r1", s->NowMillis()));
  EXPECT_EQ(**s->GetLumbetResult("u1", a), "r1");
  EXPECT_FALSE(*s->GetLumbetResult("u1", a));  // handed out once

  auto first = s->ClaimLumbetLease("u1", "phone-a", 60000, false);
  ASSERT_OK(first);
  EXPECT_TRUE(first->Granted);
  auto other = s->ClaimLumbetLease("u1", "phone-b", 60000, false);
  EXPECT_FALSE(other->Granted);
  EXPECT_EQ(other->Owner, "phone-a");
  EXPECT_TRUE(s->ClaimLumbetLease("u1", "phone-a", 60000, false)->Granted);
  EXPECT_TRUE(s->ClaimLumbetLease("u1", "phone-b", 60000, true)->Granted);
  clock.Advance(std::chrono::minutes(2));
  EXPECT_TRUE(s->ClaimLumbetLease("u1", "phone-a", 60000, false)->Granted);
  EXPECT_EQ((*s->GetLumbetLease("u1"))->Owner, "phone-a");
  EXPECT_FALSE(s->EnqueueLumbetCommand("../x", "c"));
}

TYPED_TEST(ExchangeStoreTest, LumbetQueueIsCappedAndTwoDrainsNeverShareACommand) {
  auto s = OpenTestStore();
  for (int64_t i = 0; i < kLumbetQueueCap; ++i) ASSERT_OK(s->EnqueueLumbetCommand("u1", "c"));
  auto full = s->EnqueueLumbetCommand("u1", "c");
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), ErrLumbetQueueFull));
  std::vector<std::vector<LumbetCommand>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        auto d = s->DrainLumbetCommands("u1", 37);
        if (!d || d->empty()) return;
        got[t].insert(got[t].end(), d->begin(), d->end());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> ids;
  size_t total = 0;
  for (const auto& g : got) {
    total += g.size();
    for (const auto& c : g) ids.insert(c.ID);
  }
  EXPECT_EQ(total, static_cast<size_t>(kLumbetQueueCap));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kLumbetQueueCap));
}

TYPED_TEST(ExchangeStoreTest, JoinHeldKeepsTheNewestLiveRowsPerUser) {
  auto s = OpenTestStore();
  const int64_t now = 1'000'000;
  for (int i = 0; i < 22; ++i) {
    ASSERT_OK(s->PutJoinHeld(now, JoinHeld{"r" + std::to_string(100 + i), "u1", "Ann@Example.com", "dev", now + i,
                                           now + 86400000}));
  }
  ASSERT_OK(s->PutJoinHeld(now, JoinHeld{"other", "u2", "b@example.com", "", now, now + 10}));
  auto list = s->ListJoinHeld("u1", now);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front().RequestID, "r102");
  EXPECT_EQ(list->back().RequestID, "r121");
  EXPECT_FALSE(*s->GetJoinHeld("u2", "r110", now));  // another user's request
  EXPECT_TRUE(*s->GetJoinHeld("u1", "r110", now));
  EXPECT_FALSE(*s->GetJoinHeld("u2", "other", now + 10));  // expired
  ASSERT_OK(s->DeleteJoinHeldBefore("u1", "ann@EXAMPLE.com", now + 20, "r105"));
  list = s->ListJoinHeld("u1", now);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].RequestID, "r105");
  EXPECT_EQ((*list)[1].RequestID, "r120");
  ASSERT_OK(s->DeleteJoinHeld("r121"));
  EXPECT_EQ(s->ListJoinHeld("u1", now)->size(), 2u);
  EXPECT_FALSE(s->PutJoinHeld(now, JoinHeld{"", "u1", "a", "", now, now + 1}).ok());
}

TYPED_TEST(ExchangeStoreTest, WebPushKeysAndSubscriptions) {
  auto s = OpenTestStore();
  int made = 0;
  auto gen = [&]() -> Result<std::pair<std::string, std::string>> {
    ++made;
    return std::make_pair("priv" + std::to_string(made), "pub" + std::to_string(made));
  };
  auto keys = s->VAPIDKeys(gen);
  ASSERT_OK(keys);
  EXPECT_EQ(keys->first, "pub1");
  EXPECT_EQ(keys->second, "priv1");
  EXPECT_EQ(s->VAPIDKeys(gen)->first, "pub1");
  EXPECT_EQ(made, 1);
  // Half a pair is made whole again.
  ASSERT_OK(ExecSQL(*s, "DELETE FROM control_meta WHERE key = 'vapid_private_key'"));
  EXPECT_EQ(s->VAPIDKeys(gen)->first, "pub2");

  ASSERT_OK(s->PutPushSubscription(" https://push/1 ", "u1", "d1", "p", "a"));
  ASSERT_OK(s->PutPushSubscription("https://push/2", "u1", "d1", "p", "a"));  // replaces d1's other endpoint
  ASSERT_OK(s->PutPushSubscription("https://push/3", "u1", "d2", "p", "a"));
  auto subs = s->ListPushSubscriptions("u1");
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_FALSE(*s->HasPushSubscription("u1", "https://push/1"));
  EXPECT_TRUE(*s->HasPushSubscription("u1", " https://push/2"));
  ASSERT_OK(s->DeletePushSubscription("u2", "https://push/2"));  // not theirs
  EXPECT_TRUE(*s->HasPushSubscription("u1", "https://push/2"));
  ASSERT_OK(s->DeletePushEndpoint("https://push/2"));
  EXPECT_EQ(s->ListPushSubscriptions("u1")->size(), 1u);
  EXPECT_FALSE(s->PutPushSubscription("https://push/4", "u1", "d", "", "a").ok());
}

TYPED_TEST(ExchangeStoreTest, StandinCredentialsAndSecrets) {
  auto s = OpenTestStore();
  StandinCredential c{"Ann@Example.com", "imap", "password", "imap.example.com", 993, "smtp.example.com", 465,
                      std::string("se\0aled", 7), "", "g1", "Group"};
  ASSERT_OK(s->PutStandinCredential("u1", c));
  // A device that sends no SMTP settings keeps the stored ones.
  c.SMTPHost = "";
  c.SMTPPort = 0;
  c.IMAPPort = 143;
  ASSERT_OK(s->PutStandinCredential("u1", c));
  ASSERT_OK(s->PutStandinCredential("u1", StandinCredential{"b@example.com", "gmail", "oauth", "", 0, "", 0, "t"}));
  auto got = s->GetStandinCredential("u1", "ANN@example.com");
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->AccountEmail, "ann@example.com");
  EXPECT_EQ((*got)->IMAPPort, 143);
  EXPECT_EQ((*got)->SMTPHost, "smtp.example.com");
  EXPECT_EQ((*got)->SMTPPort, 465);
  EXPECT_EQ((*got)->Sealed, std::string("se\0aled", 7));
  EXPECT_EQ(*s->StandinAccounts("u1"), (std::vector<std::string>{"ann@example.com", "b@example.com"}));
  EXPECT_TRUE(s->StandinAccounts("u2")->empty());
  EXPECT_FALSE(*s->GetStandinCredential("u2", "ann@example.com"));

  EXPECT_TRUE(*s->UpdateStandinCredentialGroup("u1", "ann@example.com", "", "Renamed"));
  EXPECT_EQ((*s->GetStandinCredential("u1", "ann@example.com"))->GroupUUID, "g1");
  EXPECT_EQ((*s->GetStandinCredential("u1", "ann@example.com"))->GroupName, "Renamed");
  EXPECT_FALSE(*s->UpdateStandinCredentialGroup("u1", "nobody@example.com", "g", "n"));
  EXPECT_TRUE(*s->UpdateStandinCredentialSMTP("u1", "b@example.com", " smtp.b ", 0));
  EXPECT_EQ((*s->GetStandinCredential("u1", "b@example.com"))->SMTPPort, 587);
  EXPECT_TRUE(*s->UpdateStandinCredentialSMTP("u1", "b@example.com", "", 0));
  EXPECT_FALSE(*s->UpdateStandinCredentialSMTP("u1", "nobody@example.com", "", 0));
  ASSERT_OK(s->DeleteStandinCredential("u1", "B@example.com"));
  EXPECT_EQ(s->StandinAccounts("u1")->size(), 1u);

  ASSERT_OK(s->PutUserSecret("u1", "k", std::string("\0\xff", 2)));
  ASSERT_OK(s->PutUserSecret("u1", "k", "v2"));
  EXPECT_EQ(**s->GetUserSecret("u1", "k"), "v2");
  EXPECT_FALSE(*s->GetUserSecret("u2", "k"));
  ASSERT_OK(s->DeleteUserSecret("u1", "k"));
  EXPECT_FALSE(*s->GetUserSecret("u1", "k"));
  EXPECT_FALSE(s->PutUserSecret("u/1", "k", "v").ok());
}

}  // namespace
}  // namespace kestiva::server::store
