// Sender profiles: the record built from a sender's data (signatures, the
// 600-character cut, the richest signature winning, facts and their
// thresholds, duration texts and short dates, a hash that ignores the build
// time), and the pass over a seeded mail database (order, budget and
// resumption, bulk and no-reply senders, a sender turning bulk, publishing
// with a failing publisher, an unchanged rebuild, and the payload applied
// on another database).
#include "core/services/enrichment/enrichment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/profiles.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/services/patterns/patterns.h"
#include "testing/tempdir.h"

namespace kestiva::services::enrichment {
namespace {

// A failed parse is recorded as a test failure and the default TimePoint is used, so the caller
// goes on without dereferencing an error.
dates::ZonedTime At(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_OK(t);
  return {t ? *t : TimePoint{}, tz::Zone()};
}

// The cases sit on both sides of each unit boundary, since every value is rounded up. 55 is
// already a multiple of five and stays "55 minutes"; 56 rounds to 60 and must switch unit to "1
// hour". 61 minutes is already "2 hours", and 1441 "2 days". Zero and negative input share the "5
// minutes" floor.
TEST(HumanWithinTest, Durations) {
  struct Case {
    int64_t m;
    const char* want;
  } cases[] = {{0, "5 minutes"},  {-3, "5 minutes"}, {55, "55 minutes"}, {56, "1 hour"},   {60, "1 hour"},
               {61, "2 hours"},  {1440, "1 day"},    {1441, "2 days"},    {10080, "1 week"}, {10081, "2 weeks"}};
  for (const auto& c : cases) EXPECT_EQ(humanWithin(c.m), c.want) << c.m;
}

TEST(ShortFactDateTest, TheYearOnlyOutsideTheCurrentOne) {
  // March 2025 shares this year and drops it; March 2024 does not and keeps it.
  const dates::ZonedTime now = At("2025-06-01T12:00:00Z");
  EXPECT_EQ(shortFactDate(At("2025-03-05T08:00:00Z").At, now), "Mar 5");
  EXPECT_EQ(shortFactDate(At("2024-03-05T08:00:00Z").At, now), "Mar 5, 2024");
}

// Builds records straight from hand-made input, with no database: tests fill in_ and pass it on
// with the fixed now_.
class RecordTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite parses a signature. The result tests true on
  // failure, hence ASSERT_FALSE.
  static void SetUpTestSuite() { ASSERT_FALSE(patterns::Init()); }
  // A recent message from Jane with this plain body.
  void Body(const std::string& id, const std::string& ts, const std::string& text) {
    // Messages are appended, so calls must go from newest to oldest to keep the order that Recent
    // promises. The map entry under the same id is what lets the builder find the body.
    in_.Recent.push_back({id, "jane@acme.example", "Jane Doe", ts, "Re: plans", true});
    in_.Bodies[id] = {text, ""};
  }
  SenderEnrichmentInput in_;
  dates::ZonedTime now_ = At("2025-06-01T12:00:00Z");
};

TEST_F(RecordTest, TheRichestSignatureWinsAndFallbacksFillThePhoneAndLinks) {
  // The 5 is the count for this year and feeds the this_year fact. The closing true marks the
  // sender as replied; without it the features below would be ignored.
  in_.Aggregate = {"jane@acme.example", {"jane@acme.example"}, 9, 4, "2024-01-02T10:00:00Z", "2025-05-30T10:00:00Z",
                   5, 0, true};
  // Newest first: two fields, then four (the winner), then three with a phone.
  Body("m1", "2025-05-30T10:00:00Z", "Sure.\n\nJane Doe\nHead of Marketing\nAcme Corp\n");
  Body("m2", "2025-05-20T10:00:00Z",
       "Ok.\n\nJane Doe — Founder — Acme — We build tools\nhttps://www.linkedin.com/in/jane-doe\n");
  Body("m3", "2025-05-10T10:00:00Z", "Thanks,\n\nJane Doe, VP Sales at Acme\n+44 20 7946 0958\n");
  db::SenderFeatures f;
  f.UserReplyLatencyMinutes = 61;
  f.UserReplyLatencySamples = 3;
  f.SenderReplyLatencyMinutes = 30;
  f.SenderReplyLatencySamples = 2;  // too few
  // The builder turns the rate back into a count: 0.5 of 6 threads gives the 3 replied threads
  // expected below.
  f.ReplyRate = 0.5;
  f.ReplyRateSamples = 6;
  in_.Features = f;

  SenderEnrichmentRecord r = BuildSenderEnrichment(now_, in_);
  EXPECT_EQ(r.Name, "Jane Doe");
  EXPECT_EQ(r.Title, "Founder");
  EXPECT_EQ(r.Company, "Acme");
  EXPECT_EQ(r.Tagline, "We build tools");
  EXPECT_EQ(r.Phone, "+44 20 7946 0958");
  // Each source names the message its value came from, so title and phone carry different dates:
  // the winner m2 has no phone and m3 supplies it.
  EXPECT_EQ(r.Sources["title"].EmailDate, "2025-05-20T10:00:00Z");
  EXPECT_EQ(r.Sources["phone"].EmailDate, "2025-05-10T10:00:00Z");
  EXPECT_EQ(r.Links.LinkedIn, "https://www.linkedin.com/in/jane-doe");
  EXPECT_EQ(r.Stats.RepliedThreads, 3);
  std::vector<std::string> kinds;
  for (const auto& fact : r.Facts) kinds.push_back(fact.Kind + ": " + fact.Text);
  // The order is the order in which the builder offers facts, and these four fill its limit. Their
  // reply speed is missing because 2 samples are below the 3 it needs.
  EXPECT_EQ(kinds, (std::vector<std::string>{"reply_speed: You usually reply within 2 hours",
                                             "reply_rate: You replied in 3 of 6 threads",
                                             "this_year: 5 emails this year", "last_email: Last email May 30"}));

  // The JSON and its hash: the build time stays out of the hash.
  auto j = nlohmann::json::parse(r.JSON());
  EXPECT_EQ(j["v"], 1);
  EXPECT_EQ(j["parser"], 2);
  EXPECT_EQ(j["stats"]["reply_minutes"], 61);
  // The figure stays in the stats although it had too few samples to become a fact.
  EXPECT_EQ(j["stats"]["their_reply_minutes"], 30);
  EXPECT_EQ(j["computed_at"], "2025-06-01T12:00:00Z");
  const std::string hash = r.contentHash();
  // Twelve digest bytes at two hex digits each.
  EXPECT_EQ(hash.size(), 24u);
  // Built an hour later from the same input: computed_at differs, the hash must not.
  EXPECT_EQ(BuildSenderEnrichment(At("2025-06-01T13:00:00Z"), in_).contentHash(), hash);
}

// The 620 filler characters alone push the block over the 600 limit. The parsed fields must
// survive while the block's text is dropped whole.
TEST_F(RecordTest, ALongBlockLosesOnlyItsTextAndFactsNeedEnoughSamples) {
  // Every fact is kept out by one value here: 2 emails this year is below 3, "not a time" gives no
  // last date, and the false at the end disables the reply features.
  in_.Aggregate = {"jane@acme.example", {}, 2, 1, "", "not a time", 2, 0, false};
  Body("m1", "2025-05-30T10:00:00Z",
       "Sure.\n\nJane Doe\nHead of Marketing\nAcme Corp\n+1 415 555 0100\n" + std::string(620, 'x') + "\n");
  db::SenderFeatures f;
  // Nine samples would be plenty for a reply_speed fact, so its absence shows that the replied
  // flag decides.
  f.UserReplyLatencyMinutes = 10;
  f.UserReplyLatencySamples = 9;
  in_.Features = f;  // not replied: left out
  SenderEnrichmentRecord r = BuildSenderEnrichment(now_, in_);
  EXPECT_EQ(r.Title, "Head of Marketing");
  EXPECT_TRUE(r.Signature.empty());
  EXPECT_EQ(r.Stats.ReplyMinutes, 0);
  EXPECT_TRUE(r.Facts.empty());  // 2 this year, no readable last time
  auto j = nlohmann::json::parse(r.JSON());
  // An empty fact list is still written as an array, unlike the empty signature, whose key is left
  // out.
  EXPECT_EQ(j["facts"], nlohmann::json::array());
  EXPECT_FALSE(j["stats"].contains("reply_minutes")) << "zero figures are left out";
  EXPECT_FALSE(j.contains("signature"));
}

TEST(RecordKeyTest, GroupKeyAndTrimmedLowerAddress) {
  // Trimming and lower-casing touch the address alone; the group key keeps its capital G.
  EXPECT_EQ(SenderEnrichmentLogicalKey("G1", "  Ann@Example.COM "), "G1|ann@example.com");
}

// Runs whole passes over a seeded mail database with a fake clock, then reads the stored state or
// publishes from it.
class EnrichPassTest : public db::MailStoreTest {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(patterns::Init()); }
  void SetUp() override {
    db::MailStoreTest::SetUp();
    e_.DB = db_;
    e_.clock = &clock_;
    // Zero would select the 300 ms default, so a negative value is needed to run batches without
    // waiting.
    e_.BatchPause = Duration(-1);
  }
  // The zero padding keeps these timestamps in date order when they are compared as text. Days run
  // from 1 to 31.
  std::string Ts(int day) {
    return "2025-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00Z";
  }
  void From(const std::string& id, const std::string& sender, int day, const std::string& thread = "",
            const std::string& body = "") {
    Insert({.id = id, .thread_id = thread.empty() ? std::optional<std::string>() : thread, .subject = "About " + id,
            .sender = sender, .timestamp = Ts(day)});
    if (!body.empty()) {
      ASSERT_OK(db().Exec("INSERT INTO email_bodies (email_id, content, content_html) VALUES (?, ?, '')", {id, body}));
    }
  }
  // Marks a stored message as bulk by giving it an unsubscribe header. Call it after From, as it
  // updates an existing row.
  void Bulk(const std::string& id) {
    ASSERT_OK(db().Exec("UPDATE emails SET list_unsubscribe = '<mailto:u@x.example>' WHERE id = ?", {id}));
  }
  SenderEnrichPassStats Pass() {
    auto [st, err] = e_.RunPass(Context::Background());
    EXPECT_FALSE(err) << err.Message();
    return st;
  }
  // Sorted by address, so an expected list has to be sorted before it is compared.
  std::vector<std::string> Done() {
    std::vector<std::string> out;
    auto rows = db().Query("SELECT email FROM sender_enrichment_state ORDER BY email");
    EXPECT_OK(rows);
    while (rows && rows->Next()) out.push_back(rows->Text(0));
    return out;
  }
  struct published {
    std::string address, payload;
    bool deleted;
  };
  // fail_at counts calls from one, and 0 means no failure. The failing call is not recorded, so
  // the result holds just the accepted ones and must match the returned count.
  std::vector<published> Publish(int fail_at = 0) {
    std::vector<published> out;
    auto [n, err] = PublishSenderEnrichments(db_.get(), group_, 200, [&](const std::string& a, const std::string& p,
                                                                           bool d) -> Error {
      if (fail_at && static_cast<int>(out.size()) + 1 == fail_at) return Error::New("store down");
      out.push_back({a, p, d});
      return {};
    });
    EXPECT_EQ(n, static_cast<int>(out.size()));
    // With fail_at 3 and three senders pending, two are recorded and 3 <= 3 expects the error.
    EXPECT_EQ(static_cast<bool>(err), fail_at != 0 && fail_at <= static_cast<int>(out.size()) + 1);
    return out;
  }

  FakeClock clock_{TimePoint(std::chrono::seconds(1748779200))};  // 2025-06-01 12:00 UTC
  SenderEnricher e_;
};

TEST_F(EnrichPassTest, RepliedFirstThenNewestWithinTheBudgetAndNoRepeats) {
  for (int i = 0; i < 30; ++i) {
    const std::string s = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // s00 is the oldest, on day 1, and s29 the newest, on day 30, each in a thread of its own.
    From(s, s + "@example.com", i + 1, "t-" + s);
  }
  // The user answered s03 and s07.
  From("r03", "me@example.com", 31, "t-s03");
  // A message from the user's own address in the thread makes that sender replied. The own address
  // must not become a candidate itself, which the count of 30 below confirms.
  From("r07", "me@example.com", 31, "t-s07");
  e_.MaxPerPass = 12;
  e_.BatchSize = 4;
  std::vector<int> batches;
  e_.OnBatch = [&](int64_t, int n, int64_t, int64_t, Duration) { batches.push_back(n); };

  SenderEnrichPassStats first = Pass();
  // Candidates are counted before the budget cuts them to 12, which makes three batches of 4.
  EXPECT_EQ(first.Candidates, 30);
  EXPECT_EQ(first.Enriched, 12);
  EXPECT_EQ(first.Batches, 3);
  EXPECT_TRUE(first.More);
  EXPECT_EQ(batches, (std::vector<int>{4, 4, 4}));
  std::vector<std::string> want = {"s03@example.com", "s07@example.com"};
  // Two replied senders take the first places, although both are older, and the ten newest, s20 to
  // s29, use up the remaining budget.
  for (int i = 20; i < 30; ++i) want.push_back("s" + std::to_string(i) + "@example.com");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Done(), want);

  SenderEnrichPassStats second = Pass();
  // The backfill was cut, so this pass loads all senders again and drops 12 of the 30 by their
  // stored fingerprints.
  EXPECT_EQ(second.Candidates, 18) << "the first twelve are not looked at again";
  EXPECT_TRUE(second.More);
  SenderEnrichPassStats third = Pass();
  EXPECT_EQ(third.Enriched, 6);
  // The last 6 fit the budget, so the backfill is marked complete and later passes read changes
  // instead.
  EXPECT_FALSE(third.More);
  EXPECT_EQ(Done().size(), 30u);
  // Incremental from now on: no new mail, no work.
  SenderEnrichPassStats idle = Pass();
  EXPECT_EQ(idle.Candidates, 0);
  EXPECT_EQ(idle.Batches, 0);
}

TEST_F(EnrichPassTest, BulkAndNoReplySendersAreSkippedAndTurningBulkPublishesADeletion) {
  From("n1", "noreply@shop.example", 1, "t-n");
  // The no-reply test comes before the replied flag is looked at, so an answer does not rescue
  // this address.
  From("n2", "me@example.com", 2, "t-n");  // replied to, still a no-reply address
  From("b1", "news@brand.example", 3);
  From("b2", "news@brand.example", 4);
  Bulk("b1");
  Bulk("b2");
  From("d1", "deals@x.example", 5);
  From("d2", "deals@x.example", 6);
  From("one", "once@solo.example", 7);  // one message, no signature, no reply
  SenderEnrichPassStats st = Pass();
  // The no-reply address and the brand, whose two messages are both bulk, are skipped; deals and
  // once are enriched.
  EXPECT_EQ(st.Skipped, 2);
  EXPECT_EQ(st.Enriched, 2);
  auto pub = Publish();
  ASSERT_EQ(pub.size(), 1u) << "a lone message without a signature stays on the hub";
  EXPECT_EQ(pub[0].address, "deals@x.example");
  EXPECT_FALSE(pub[0].deleted);
  EXPECT_EQ(nlohmann::json::parse(pub[0].payload)["stats"]["emails"], 2);

  // Three more, all bulk: the sender is skipped and its record withdrawn.
  for (const char* id : {"d3", "d4", "d5"}) {
    From(id, "deals@x.example", 8);
    Bulk(id);
  }
  EXPECT_EQ(Pass().Skipped, 1);
  pub = Publish();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].address, "deals@x.example");
  // A skipped sender is stored with an empty hash, which the publisher turns into a deletion
  // without payload.
  EXPECT_TRUE(pub[0].deleted);
  EXPECT_TRUE(pub[0].payload.empty());
  // The deletion was marked as published, so it is not sent a second time.
  EXPECT_TRUE(Publish().empty());
}

TEST_F(EnrichPassTest, AFailingPublisherLeavesTheRestPendingAndAnUnchangedRebuildPublishesNothing) {
  for (const char* s : {"a", "b", "c"}) {
    From(std::string(s) + "1", std::string(s) + "@people.example", 1);
    From(std::string(s) + "2", std::string(s) + "@people.example", 2);
  }
  Pass();
  // The first two are marked as they succeed, so just the third stays pending.
  EXPECT_EQ(Publish(3).size(), 2u);
  auto rest = Publish();
  ASSERT_EQ(rest.size(), 1u);
  // A rebuild of an unchanged sender stores the same hash.
  ASSERT_OK(db().Exec("UPDATE sender_enrichment_state SET fingerprint = 'stale'"));
  // Without the backfill mark the next pass loads all senders, and the stale fingerprints then
  // make them candidates although no mail arrived.
  ASSERT_OK(db().Exec("DELETE FROM user_settings WHERE key LIKE 'sender_enrich:backfill:%'"));
  // Gives the rebuilt records another build time, which must not make them pending.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Pass().Enriched, 3);
  EXPECT_TRUE(Publish().empty());
}

TEST_F(EnrichPassTest, ThePayloadShowsInAnotherDatabasesProfile) {
  // One unanswered message is enough to publish here, because the signature yields a title,
  // company and phone.
  From("j1", "jane@acme.example", 1, "", "Sure.\n\nJane Doe\nHead of Marketing\nAcme Corp\n+1 415 555 0100\n");
  ASSERT_OK(db().Exec("UPDATE emails SET sender_name = 'Jane Doe' WHERE id = 'j1'"));
  Pass();
  auto pub = Publish();
  ASSERT_EQ(pub.size(), 1u);

  kestiva::testing::TempDir dir{"enrichment-device"};
  auto other = db::OpenMailDatabase(dir.path());
  ASSERT_OK(other);
  db::NewAccountGroup g;
  g.Name = "Home";
  auto group = db::CreateAccountGroup(**other, g);
  ASSERT_OK(group);
  // The receiving database has its own group id, so the payload is applied under that one and not
  // under the sender's original group.
  ASSERT_OK(senders::ApplySyncedSenderEnrichment(**other, group->ID, pub[0].address, pub[0].payload, false));
  auto row = db::GetSenderProfileRow(**other, group->ID, "jane@acme.example");
  ASSERT_OK(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->Title, "Head of Marketing");
  EXPECT_EQ((*row)->Company, "Acme Corp");
  EXPECT_EQ((*row)->Phone, "+1 415 555 0100");
  EXPECT_EQ((*row)->EnrichmentOrigin, "hub");
  (void)(*other)->Close();
}

}  // namespace
}  // namespace kestiva::services::enrichment
