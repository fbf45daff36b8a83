// The passes on the real engine: an account start starts the user's two
// loops once, a sync pass kicks them, a stopped and restarted user gets new
// loops; publishing finds the group's id in the devices' "cloud_account"
// records and writes a sealed record stamped after the stored one.
#include "server/internal/hubpasses/engine_host.h"

#include "server/internal/hubpasses/readers.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "core/db/accounts/accounts.h"
#include "core/db/senders/classifications.h"
#include "core/db/senders/decisions.h"
#include "server/internal/cloudsync/fixture_test.h"

namespace kestiva::server::hubpasses {
namespace {

using cloudsync::Eventually;

// Runs UserPasses through Install on a real engine. The enrichment, tag and publish passes are
// stubs and the record store is a map, so what is tested is the wiring: when loops start, who gets
// kicked, and how records are keyed, stamped and sealed.
class EngineHostTest : public cloudsync::EngineTest {
 protected:
  void SetUp() override {
    MakeEngine(true);
    RecordStore rs;
    // Answers only the stored record's clock; an empty optional means nothing is stored under that
    // key, which is a success and not an error.
    rs.stamp = [this](const std::string&, const std::string& ns,
                      const std::string& key) -> Result<std::optional<std::string>> {
      std::lock_guard lk(mu_);
      auto it = stored_.find(ns + "/" + key);
      if (it == stored_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second.HLC);
    };
    // Overwrites under the same "namespace/key" string that stamp looks up, so a record seeded by
    // a test and one written by a pass meet in one entry.
    rs.put = [this](const std::string& user, const metasync::SyncRecord& r) -> Error {
      EXPECT_EQ(user, "u1");
      std::lock_guard lk(mu_);
      stored_[r.Namespace + "/" + r.LogicalKey] = r;
      return {};
    };
    // The callback configures a new UserPasses before its loops use the hooks; made_ therefore
    // counts how many were built for the engine.
    passes_ = Install(*engine_, rs, [this](UserPasses& p) {
      ++made_;
      // Runs on the loops' own tasks, hence the atomics. waits_ counts debounces too, so it
      // reaches 2 when both loops are in their first wait.
      p.onWait = [this](const char* what, Duration) {
        if (std::string(what) == "debounce") ++debounces_;
        ++waits_;
      };
      p.enrichPass = [](const Context&, db::Database&, std::function<bool()>) -> Result<EnrichReport> {
        return EnrichReport{};
      };
      p.tagPass = [](const Context&, db::Database&, std::function<bool()>) -> Result<TagPassReport> {
        return TagPassReport{};
      };
      // Offers one mixed-case address and returns the count and error pair the loop expects: 1
      // published, or 0 with the failure.
      p.publishGroup = [](db::Database&, int64_t, int, const PublishFunc& publish) {
        Error err = publish("Ann@Example.com", "{\"email\":\"ann@example.com\"}", false);
        return std::pair{err ? 0 : 1, err};
      };
    });
  }
  // Deposits a credential before starting, since the engine needs one for the account. The host is
  // loopback, so no outside mail server is contacted.
  void StartAccount() {
    cloudsync::StandinCredential c;
    c.AccountEmail = "me@example.com";
    c.Provider = "imap";
    c.AuthType = "password";
    c.IMAPHost = "127.0.0.1";
    c.IMAPPort = 1;
    // Differs on purpose from the "G-HOME" the devices' records carry, so a record published under
    // this id would fail the publishing test.
    c.GroupUUID = "hub-group";
    Deposit("u1", c, "pw");
    ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", "me@example.com"));
  }
  // Seals against the record r as it stands, so its namespace, key, clock and deleted flag must be
  // filled in before the call.
  std::string Sealed(const std::string& key, const metasync::SyncRecord& r, const std::string& plain) {
    auto s = metasync::SealPayload(key, r, plain);
    EXPECT_OK(s);
    return s ? *s : "";
  }

  std::shared_ptr<Passes> passes_;
  std::atomic<int> made_{0}, waits_{0}, debounces_{0};
  std::mutex mu_;
  std::map<std::string, metasync::SyncRecord> stored_;
};

TEST_F(EngineHostTest, AnAccountStartStartsTheLoopsOnceAndASyncPassKicksThem) {
  StartAccount();
  auto p = passes_->user("u1");
  ASSERT_TRUE(p);
  ASSERT_TRUE(Eventually([&] { return waits_.load() == 2; }));  // both loops in their start waits
  // A second start of the running account must reuse the user's passes: the count stays 1 and the
  // pointer stays the same.
  ASSERT_OK(engine_->StartAccount(Context::Background(), "u1", "me@example.com"));
  EXPECT_EQ(made_.load(), 1);
  EXPECT_EQ(passes_->user("u1"), p);

  auto us = engine_->loadedUser("u1");
  ASSERT_TRUE(us);
  us->postSync(1);
  // With the default pacing both debounces (25 s and 90 s) are shorter than the start waits (45 s
  // and 180 s), so one kick moves both loops into a debounce.
  ASSERT_TRUE(Eventually([&] { return debounces_.load() == 2; }));
  EXPECT_TRUE(p->Busy());  // the kick marks the user busy

  // A stopped user's loops end with its sync; starting again makes new ones.
  us.reset();
  engine_->StopUser("u1");
  StartAccount();
  EXPECT_EQ(made_.load(), 2);
  // p still holds the old object, so the new one cannot have been given its address and the
  // comparison is meaningful.
  EXPECT_NE(passes_->user("u1"), p);
}

TEST_F(EngineHostTest, PublishingSealsARecordUnderTheDevicesGroupIDStampedAfterTheStoredOne) {
  const std::string dek(32, '\x05');
  auto sealed_key = sealer_.Seal(cloudsync::UserKeyPlace("u1"), dek);
  ASSERT_OK(sealed_key);
  store_.SetUserKey("u1", *sealed_key);
  // The devices' records: one deleted, one of another account, one that
  // does not open, then the group's.
  auto cloud = [&](const std::string& key, const std::string& email, const std::string& uuid, bool deleted,
                   const std::string& seal_with) {
    // The payload starts empty because sealing takes the record itself; the next line fills it in.
    metasync::SyncRecord r{"cloud_account", key, "", "1700000000000-0-dev", deleted, ""};
    r.Payload = Sealed(seal_with, r, nlohmann::json{{"email", email}, {"group_uuid", uuid}}.dump());
    store_.AddRecord("u1", r);
  };
  cloud("k0", "me@example.com", "G-DELETED", true, dek);
  cloud("k1", "other@example.com", "G-OTHER", false, dek);
  // The address matches here and only the key is wrong, so a record that fails to open has to be
  // skipped without ending the search.
  cloud("k2", "me@example.com", "G-WRONGKEY", false, std::string(32, '\x06'));
  cloud("me@example.com", "", "G-HOME", false, dek);  // no address: the key names it
  StartAccount();
  auto p = passes_->user("u1");
  ASSERT_TRUE(p);
  {
    // Scoped so that mu_ is free again before publishing: the stamp and put callbacks lock the
    // same mutex and would deadlock otherwise.
    std::lock_guard lk(mu_);
    // A wall part far ahead of the present forces the stored clock to win: the new stamp keeps
    // 99999999999999 and raises the counter from 7 to 8.
    stored_["sender_enrichment/G-HOME|ann@example.com"].HLC = "99999999999999-7-dev";
  }
  EXPECT_EQ(p->PublishSenderEnrichments(), 1);
  std::lock_guard lk(mu_);
  const metasync::SyncRecord& r = stored_["sender_enrichment/G-HOME|ann@example.com"];
  EXPECT_EQ(r.HLC, "99999999999999-8-hub");
  EXPECT_FALSE(r.Deleted);
  auto open = metasync::OpenPayload(dek, r);
  ASSERT_OK(open);
  EXPECT_EQ(*open, "{\"email\":\"ann@example.com\"}");
}

TEST_F(EngineHostTest, TagReadersAnswerEmptyForAnUnknownUserOrAccountAndPageUpTo1000) {
  // No account has been started yet, so the user is not loaded; the readers answer with empty
  // results instead of an error.
  EXPECT_EQ(MailTagHead(engine_.get(), "u1", "me@example.com"), 0);
  auto none = MailTags(engine_.get(), "u1", "me@example.com", 7, 10);
  ASSERT_OK(none);
  EXPECT_TRUE(none->records.empty());
  // With nothing to read, the cursor passed in (7) comes back unchanged, so a caller can go on
  // from where it was.
  EXPECT_EQ(none->next, 7);
  EXPECT_FALSE(none->more);

  StartAccount();
  auto us = engine_->loadedUser("u1");
  ASSERT_TRUE(us);
  EXPECT_EQ(MailTags(engine_.get(), "u1", "ME@example.com", 0, 10)->next, 0) << "exactly that address";
  auto account = db::GetAccountByEmail(*us->db, "me@example.com");
  ASSERT_OK(account);
  // Folder and mail rows are inserted directly; the classifications written below refer to these
  // emails by id.
  auto folder = us->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                             {account->ID});
  ASSERT_OK(folder);
  std::vector<db::FamilyWrite> writes;
  for (int i = 0; i < 3; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_OK(us->db->Exec("INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, "
                           "subject, preview, timestamp) VALUES (?, ?, ?, ?, ?, '', 'a@x.example', 's', '', "
                           "'2024-01-01T00:00:00Z')",
                           {id, account->ID, folder->last_insert_id, int64_t{i + 1}, "<" + id + "@x>"}));
    db::Classification c;
    c.Tag = "tab:feed";
    writes.push_back({id, "tab", 2, {c}});
  }
  ASSERT_OK(db::PutClassificationsBatch(*us->db, writes));
  const int64_t head = MailTagHead(engine_.get(), "u1", "me@example.com");
  EXPECT_GT(head, 0);
  // Zero, negative and oversized limits all give a usable page. The three records fit in it, so
  // the cursor lands on the head with nothing more to fetch.
  for (int limit : {0, -1, 5000}) {
    auto page = MailTags(engine_.get(), "u1", "me@example.com", 0, limit);
    ASSERT_OK(page);
    EXPECT_EQ(page->records.size(), 3u) << limit;
    EXPECT_EQ(page->next, head);
    EXPECT_FALSE(page->more);
  }
  auto two = MailTags(engine_.get(), "u1", "me@example.com", 0, 2);
  ASSERT_OK(two);
  // Two of the three records fit, so the page must report that one is left.
  EXPECT_TRUE(two->more);
  EXPECT_TRUE(MailFeedHead(engine_.get(), "u1").has_value());

  // The phone's profile table: a VIP alone is enough; a stranger has none.
  auto groups = db::ListAccountGroups(*us->db);
  ASSERT_OK(groups);
  ASSERT_FALSE(groups->empty());
  // Only a preference is stored, with no enrichment, so the profile has the VIP flag and an empty
  // facts array, and unknown fields are left out rather than set to null.
  ASSERT_OK(db::UpsertSenderPreference(*us->db, account->ID, "boss@x.example", "vip", "user"));
  auto vip = lumbetSenderProfile(us->db.get(), groups->front().ID, "boss@x.example");
  ASSERT_TRUE(vip);
  EXPECT_EQ((*vip)["facts"], nlohmann::json::array());
  EXPECT_EQ((*vip)["isVip"], true);
  for (const char* absent : {"title", "company", "social", "sources", "note", "enrichedAt"}) {
    EXPECT_FALSE(vip->contains(absent)) << absent;
  }
  EXPECT_FALSE(lumbetSenderProfile(us->db.get(), groups->front().ID, "nobody@x.example"));
}

// The result keeps the larger wall time. When the stored one is equal or ahead its counter goes up
// by one: at 5000, "5000-2" gives "5000-3". A counter of 4294967295, the 32-bit maximum, carries
// into the wall part, so "6000" becomes "6001-0". Text that does not parse counts as no stored
// clock.
TEST(HubRecordClockTest, LaterThanBothTheTimeAndTheStoredClock) {
  const TimePoint at{std::chrono::milliseconds(5000)};
  struct Case {
    std::optional<std::string> stored;
    std::string want;
  } cases[] = {
      {std::nullopt, "5000-0-hub"},
      {"4000-9-dev", "5000-0-hub"},
      {"5000-2-dev", "5000-3-hub"},
      {"6000-0-dev", "6000-1-hub"},
      {"6000-4294967295-dev", "6001-0-hub"},
      {"not a clock", "5000-0-hub"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HubRecordClock(at, c.stored), c.want) << c.stored.value_or("<none>");
  }
}

}  // namespace
}  // namespace kestiva::server::hubpasses
