#include "core/services/actionbox/service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/json.h"
#include "core/db/accounts/settings.h"
#include "core/db/assistant/assistant.h"
#include "core/db/open.h"
#include "core/db/sqlite/test_dir.h"
#include "core/services/actionbox/fixture_test.h"
#include "core/services/actionbox/wire.h"
#include "core/services/calendar/working_hours.h"

namespace kestiva::services::actionbox {
namespace {

// What the golden file holds of each ask: its place, message, reasons and
// bands (the rest of the message row is the store's, tested there).
OrderedJson Projection(const std::vector<ActionAsk>& asks) {
  OrderedJson out = OrderedJson::array();
  for (const OrderedJson& a : ActionAsksJSON(asks)) {
    OrderedJson p;
    p["group"] = a["group"];
    p["email"] = a["email"]["id"];
    p["threadCount"] = a["email"]["threadCount"];
    p["reasons"] = a["reasons"];
    for (const char* k : {"recipient", "eventStart", "threshold", "engagement"}) {
      if (a.contains(k)) p[k] = a[k];
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string Golden(const std::string& name) { return std::string(KESTIVA_ACTIONBOX_TESTDATA) + "/" + name; }

void ExpectGolden(const std::string& name, const OrderedJson& got) {
  const std::string text = got.dump(2) + "\n";
  if (std::getenv("KESTIVA_UPDATE_GOLDEN")) {
    std::ofstream(Golden(name)) << text;
    return;
  }
  std::ifstream in(Golden(name));
  ASSERT_TRUE(in) << "missing " << Golden(name) << " (KESTIVA_UPDATE_GOLDEN=1 writes it)";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str());
}

// One mailbox with every group and every boundary the rules name. The
// listing's order, reasons and bands are the reviewed golden file.
class GoldenListingTest : public ActionBoxTest {
 protected:
  void SetUp() override {
    ActionBoxTest::SetUp();
    // One-time codes: 59 minutes counts, 61 does not; of four codes in the
    // hour the first three conversations stay.
    const std::string bank = "no-reply@bank.example";
    for (auto [thread, age] : std::vector<std::pair<std::string, int>>{
             {"code-1", 59}, {"code-2", 10}, {"code-3", 20}, {"code-4", 30}, {"code-5", 61}}) {
      Put({.id = thread, .thread = thread, .from = bank, .subject = "Your verification code is 482913",
           .at = Ago(minutes(age))});
    }
    // Promises: 10 days old still counts, 15 days old is only a silence,
    // and too old for that.
    for (auto [thread, age] : std::vector<std::pair<std::string, int>>{{"promise-10", 10}, {"promise-15", 15}}) {
      Put({.id = thread, .thread = thread, .from = "me@example.com", .subject = "Quote",
           .preview = "Thanks for the call. I'll send the revised quote by June 14.", .at = Ago(days(age)),
           .to = {"Bob <bob@client.example>"}, .folder = sent_});
    }
    // Waiting: Carol usually answers in 3 hours (a personal threshold of a
    // day); Dave's latency has too few samples, so two days apply; Erin
    // rarely answers and has waited three days.
    db::SenderFeatures carol;
    carol.SenderEmail = "carol@client.example";
    carol.SenderReplyLatencyMinutes = 180;
    carol.SenderReplyLatencySamples = 5;
    Features(carol);
    db::SenderFeatures dave = carol;
    dave.SenderEmail = "dave@client.example";
    dave.SenderReplyLatencySamples = 4;
    Features(dave);
    db::SenderFeatures erin;
    erin.SenderEmail = "erin@client.example";
    erin.SenderResponseSamples = 6;
    erin.SenderResponseRate = 1.0 / 6;
    Features(erin);
    for (auto [thread, who, age] : std::vector<std::tuple<std::string, std::string, int>>{
             {"wait-carol", "carol@client.example", 1},
             {"wait-dave", "dave@client.example", 1},
             {"wait-erin", "erin@client.example", 3}}) {
      Put({.id = thread, .thread = thread, .from = "me@example.com", .subject = "Slides",
           .preview = "Here are the slides.", .at = Ago(days(age)), .to = {who}, .folder = sent_});
    }
    // Bills: with an amount and a deadline; without an amount; paid.
    const std::string power = "billing@power.example";
    Put({.id = "bill-amount", .thread = "bill-amount", .from = power, .subject = "Your June invoice",
         .preview = "Amount due: $84.20. Payment due by June 20.", .at = Ago(days(2)), .bulk = true});
    Put({.id = "bill-noamount", .thread = "bill-noamount", .from = power, .subject = "Your June statement",
         .preview = "Payment due by June 20.", .at = Ago(days(2)), .bulk = true});
    Put({.id = "bill-paid", .thread = "bill-paid", .from = power, .subject = "Payment received",
         .preview = "Thank you for your payment of $84.20. Next payment due by July 20.", .at = Ago(days(2)),
         .bulk = true});
    // Travel codes of six and of five digits; a trial that runs out.
    const std::string air = "trips@air.example";
    Put({.id = "travel-6", .thread = "travel-6", .from = air, .subject = "Your flight to Oslo",
         .preview = "Booking reference: 482913. Departure June 12 at 09:10.", .at = Ago(days(3)), .bulk = true});
    Put({.id = "travel-5", .thread = "travel-5", .from = air, .subject = "Your flight to Rome",
         .preview = "Booking reference: 48291. Departure June 13 at 09:10.", .at = Ago(days(3)), .bulk = true});
    Put({.id = "trial", .thread = "trial", .from = "team@app.example", .subject = "Your trial",
         .preview = "Your trial ends soon. Cancel before June 9 to avoid charges.", .at = Ago(days(1)),
         .bulk = true});
    // Replies: asked in Cc only counts; in Cc beside someone in To does not.
    Put({.id = "reply-cc", .thread = "reply-cc", .from = "frank@client.example", .subject = "Budget",
         .preview = "Can you review the budget before Friday?", .at = Ago(minutes(330)), .to = {}, .cc = {"me@example.com"}});
    Put({.id = "reply-cc-others", .thread = "reply-cc-others", .from = "frank@client.example", .subject = "Budget",
         .preview = "Can you review the budget before Friday?", .at = Ago(minutes(330)),
         .to = {"gina@client.example"}, .cc = {"me@example.com"}});
    // Eleven more questions (thirteen replies in all): the oldest normal
    // one falls out of the shortlist; Pat 1 answers most threads.
    for (int i = 1; i <= 11; ++i) {
      char n[8];
      std::snprintf(n, sizeof n, "%02d", i);
      Put({.id = std::string("reply-") + n, .thread = std::string("reply-") + n,
           .from = std::string("pat") + n + "@people.example", .subject = "Quick question",
           .preview = "Could you send me the notes from today?", .at = Ago(hours(i))});
    }
    db::SenderFeatures pat;
    pat.SenderEmail = "pat01@people.example";
    pat.ReplyRate = 0.7;
    pat.ReplyRateSamples = 6;
    Features(pat);
    // Answers: done after the newest inbound message keeps it out; a newer
    // inbound message brings it back.
    Put({.id = "state-before", .thread = "state-before", .from = "henry@client.example", .subject = "Date",
         .preview = "Can you confirm the date?", .at = Ago(days(2))});
    State("state-before", "done", Ago(days(1)));
    Put({.id = "state-after-1", .thread = "state-after", .from = "ivy@client.example", .subject = "Venue",
         .preview = "Can you confirm the venue?", .at = Ago(days(3))});
    Put({.id = "state-after-2", .thread = "state-after", .from = "ivy@client.example", .subject = "Re: Venue",
         .preview = "Any news? Can you confirm the venue?", .at = Ago(minutes(30))});
    State("state-after", "done", Ago(days(2)));

    // Calendar: a VIP organiser's meeting in 2 h 59 min (and one in 3 h 30,
    // too late for a reminder), a weekly series whose occurrence is in an
    // hour, an invitation in 3 days (and one in 31), and an overlap of a
    // plain organiser's lunch with the VIP's call.
    const std::string vip = "vip@partner.example";
    VIP(vip);
    for (const char* id : {"cal-rem", "cal-late", "cal-weekly", "cal-rsvp", "cal-rsvp31", "cal-call", "cal-lunch"}) {
      Put({.id = id, .thread = std::string(id) + "-t", .from = vip, .subject = std::string("Invitation: ") + id,
           .at = Ago(days(4))});
    }
    auto board = Event("Board sync", kNow + minutes(179), minutes(30), vip, "cal-rem");
    auto late = Event("Late sync", kNow + minutes(210), minutes(30), vip, "cal-late");
    auto weekly = Event("Weekly standup", *ParseRFC3339("2024-05-01T13:00:00Z"), minutes(30), vip, "cal-weekly");
    weekly.RRule = "FREQ=WEEKLY";
    weekly.StartKind = "floating";  // read in the user's zone: UTC here
    auto rsvp = Event("Quarterly review", kNow + days(3), hours(1), vip, "cal-rsvp");
    rsvp.MyPartStat = "NEEDS-ACTION";
    rsvp.Method = "REQUEST";
    auto rsvp31 = Event("Offsite", kNow + days(31), hours(1), vip, "cal-rsvp31");
    rsvp31.MyPartStat = "NEEDS-ACTION";
    rsvp31.Method = "REQUEST";
    auto lunch = Event("Team lunch", kNow + days(5), hours(1), "lunch@client.example", "cal-lunch");
    auto call = Event("Partner call", kNow + days(5) + minutes(30), hours(1), vip, "cal-call");
    Events({board, late, weekly, rsvp, rsvp31, lunch, call});
  }
};

TEST_F(GoldenListingTest, TheListingMatchesTheReviewedFile) {
  auto got = List();
  ASSERT_OK(got);
  ExpectGolden("listing.golden.json", Projection(*got));
}

// The scope: no group lists nothing (an array, not null), one account of a
// group lists only its mail, every account excluded lists nothing.
TEST_F(GoldenListingTest, ScopeDecidesWhoseMailIsListed) {
  auto none = box_.ListActionBox(0, 0, {});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ActionAsksJSON(*none).dump(), "[]");
  auto lone = box_.ListActionBox(0, account_, {});
  ASSERT_OK(lone);
  EXPECT_TRUE(lone->empty());
  auto excluded = box_.ListActionBox(group_, 0, {account_});
  ASSERT_OK(excluded);
  EXPECT_TRUE(excluded->empty());
  const int64_t other = AddAccount("other@example.com");
  Put({.id = "other-q", .thread = "other-q", .from = "zed@client.example", .subject = "Q",
       .preview = "Can you check this for us?", .at = Ago(hours(2)), .to = {"other@example.com"}});
  ASSERT_TRUE(db().Exec("UPDATE emails SET account_id = ? WHERE id = 'other-q'", {other}));
  auto only = box_.ListActionBox(group_, other, {});
  ASSERT_OK(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].Email.ID, "other-q");
}

// The model's stored bands replace the rules' when the setting is on,
// without moving the asks.
TEST_F(GoldenListingTest, StoredRanksOverlayTheBandsWithoutReordering) {
  db::AgentOutput out;
  out.GroupID = group_;
  out.Kind = "ask.rank";
  out.SubjectKey = "reply-01";
  out.Payload = R"({"engagement":"low","decided_by":"model"})";
  out.CreatedAt = Ago(hours(1));
  ASSERT_OK(db::PutAgentOutput(db(), out));
  auto band_of = [&](const std::vector<ActionAsk>& asks) {
    for (size_t i = 0; i < asks.size(); ++i) {
      if (asks[i].Email.ID == "reply-01") return std::to_string(i) + " " + asks[i].Engagement;
    }
    return std::string("absent");
  };
  auto before = List();
  ASSERT_OK(before);
  for (const char* value : {" 1 ", "true"}) {
    ASSERT_OK(db::SetAppSetting(db(), "ai.rank_enabled", value, false));
    auto after = List();
    ASSERT_OK(after);
    const std::string pos = band_of(*before).substr(0, band_of(*before).find(' '));
    EXPECT_EQ(band_of(*after), pos + (std::string(value) == "true" ? " high" : " low")) << value;
  }
  auto art = box_.LatestAskArtifact(group_, "reply-01");
  ASSERT_TRUE(art);
  EXPECT_EQ(art->Payload, out.Payload);
  EXPECT_FALSE(box_.LatestAskArtifact(group_, "reply-02"));
}

// A series written in local time without a zone is read in the user's
// working-hours zone (UTC when none is set), never the process's.
TEST_F(ActionBoxTest, FloatingSeriesTimesFollowTheWorkingHoursZone) {
  const std::string vip = "vip@partner.example";
  VIP(vip);
  Put({.id = "cal-w", .thread = "cal-w-t", .from = vip, .subject = "Invitation: Standup", .at = Ago(days(4))});
  auto weekly = Event("Standup", *ParseRFC3339("2024-05-01T13:30:00Z"), minutes(30), vip, "cal-w");
  weekly.RRule = "FREQ=WEEKLY";
  weekly.StartKind = "floating";
  Events({weekly});
  auto starts = [&]() {
    auto got = List();
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& a : *got) out.push_back(a.Group + " " + a.EventStart);
    }
    return out;
  };
  EXPECT_EQ(starts(), (std::vector<std::string>{"reminder 2024-06-05T13:30:00Z"}));
  calendar::WorkingHours h = calendar::DefaultWorkingHours();
  h.TimeZone = "Asia/Tokyo";  // 13:30 there was 04:30 UTC: long past
  ASSERT_OK(calendar::writeWorkingHours(db(), h));
  EXPECT_TRUE(starts().empty());
  h.TimeZone = "Atlantic/Cape_Verde";  // 13:30 there is 14:30 UTC
  ASSERT_OK(calendar::writeWorkingHours(db(), h));
  EXPECT_EQ(starts(), (std::vector<std::string>{"reminder 2024-06-05T14:30:00Z"}));
}

// ---- Answers on two devices.

class AnswersTest : public ActionBoxTest {
 protected:
  void SetUp() override {
    ActionBoxTest::SetUp();
    Put({.id = "q1", .thread = "t-q", .from = "zed@client.example", .subject = "Q",
         .preview = "Can you check the figures for us?", .at = Ago(hours(5))});
    // The second device: the same account and message.
    auto opened = db::OpenMailDatabase(other_dir_.path());
    ASSERT_OK(opened);
    other_ = *opened;
    db::NewAccountGroup g;
    g.Name = "Personal";
    auto group = db::CreateAccountGroup(*other_, g);
    ASSERT_OK(group);
    other_group_ = group->ID;
    db::NewAccount a;
    a.GroupID = other_group_;
    a.Email = "Me@Example.com";
    a.Provider = "imap";
    a.IMAPHost = "imap.example.com";
    a.IMAPPort = 993;
    auto acct = db::CreateAccount(*other_, a);
    ASSERT_OK(acct);
    other_account_ = acct->ID;
    auto folder = other_->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                               {acct->ID});
    ASSERT_TRUE(folder);
    PutIn(*other_, acct->ID, folder->last_insert_id,
          {.id = "q1-there", .thread = "t-q", .from = "zed@client.example", .subject = "Q",
           .preview = "Can you check the figures for us?", .at = Ago(hours(5))});
    there_.DB = other_;
    there_.clock = &clock_;
  }
  void TearDown() override {
    if (other_) (void)other_->Close();
    ActionBoxTest::TearDown();
  }

  // Applies what the outbox holds to the second database, as its sync
  // engine would, and empties it.
  std::vector<std::string> Deliver() {
    std::vector<std::string> lines;
    for (const auto& r : outbox_->Records()) {
      lines.push_back(r.ns + " " + r.key + (r.deleted ? " deleted" : " " + r.payload));
      EXPECT_OK(ApplySyncedThreadAskState(*other_, r.key, r.payload, r.deleted));
    }
    outbox_->Clear();
    return lines;
  }
  std::vector<std::string> Listed(ActionBoxService& s, int64_t group) {
    auto got = s.ListActionBox(group, 0, {});
    EXPECT_OK(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& a : *got) out.push_back(a.Group + " " + a.Email.ThreadID);
    }
    return out;
  }

  db::TestDir other_dir_;
  std::shared_ptr<db::Database> other_;
  int64_t other_group_ = 0;
  int64_t other_account_ = 0;
  ActionBoxService there_;
};

TEST_F(AnswersTest, DoneThenDismissedThenClearTravelAndAgree) {
  const std::vector<std::string> open = {"reply t-q"};
  ASSERT_EQ(Listed(box_, group_), open);
  ASSERT_EQ(Listed(there_, other_group_), open);
  const std::string at1 = FormatRFC3339(kNow);

  ASSERT_OK(box_.MarkAskDone("q1"));
  EXPECT_EQ(Deliver(), (std::vector<std::string>{"thread_ask_state me@example.com|t-q|done {\"decided_at\":\"" + at1 +
                                                 "\"}"}));
  EXPECT_TRUE(Listed(box_, group_).empty());
  EXPECT_TRUE(Listed(there_, other_group_).empty());

  // Done again: one record with the newer time, no deletion.
  clock_.Advance(minutes(1));
  const std::string at2 = FormatRFC3339(kNow + minutes(1));
  ASSERT_OK(box_.MarkAskDone("q1"));
  EXPECT_EQ(Deliver(), (std::vector<std::string>{"thread_ask_state me@example.com|t-q|done {\"decided_at\":\"" + at2 +
                                                 "\"}"}));

  clock_.Advance(minutes(1));
  const std::string at3 = FormatRFC3339(kNow + minutes(2));
  ASSERT_OK(box_.DismissAsk("q1"));
  EXPECT_EQ(Deliver(), (std::vector<std::string>{"thread_ask_state me@example.com|t-q|done deleted",
                                                 "thread_ask_state me@example.com|t-q|dismissed {\"decided_at\":\"" +
                                                     at3 + "\"}"}));
  auto there = db::GetThreadAskState(*other_, other_account_, "t-q");
  ASSERT_OK(there);
  ASSERT_TRUE(*there);
  EXPECT_EQ((*there)->State, "dismissed");
  EXPECT_EQ((*there)->DecidedAt, at3);

  ASSERT_OK(box_.ClearAskState("q1"));
  EXPECT_EQ(Deliver(), (std::vector<std::string>{"thread_ask_state me@example.com|t-q|dismissed deleted"}));
  EXPECT_EQ(Listed(box_, group_), open);
  EXPECT_EQ(Listed(there_, other_group_), open);

  // Clearing nothing, an unknown message or an unknown state records nothing.
  ASSERT_OK(box_.ClearAskState("q1"));
  ASSERT_OK(box_.MarkAskDone("no-such-message"));
  ASSERT_OK(box_.setAskState("q1", "snoozed"));
  EXPECT_TRUE(Deliver().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_ask_state"), 0);
}

// An inbound message after the decision reopens the ask; the user's own
// later message does not.
TEST_F(AnswersTest, OnlySomeoneElsesLaterMailReopensAnAsk) {
  ASSERT_OK(box_.SetAsideAsk("q1"));
  Deliver();
  Put({.id = "q1-mine", .thread = "t-q", .from = "me@example.com", .subject = "Re: Q", .preview = "Looking at it.",
       .at = In(minutes(5)), .to = {"zed@client.example"}, .folder = sent_});
  clock_.Advance(minutes(10));
  EXPECT_TRUE(Listed(box_, group_).empty());
  Put({.id = "q1-again", .thread = "t-q", .from = "zed@client.example", .subject = "Re: Q",
       .preview = "Any news? Can you check the figures for us?", .at = In(minutes(8))});
  EXPECT_EQ(Listed(box_, group_), (std::vector<std::string>{"reply t-q"}));
}

// Records stop at the gates: no outbox, an account that does not sync, the
// installation's switch off.
TEST_F(AnswersTest, AnswersStayLocalBehindTheGates) {
  outbox_->SetAccountSyncs(account_, false);
  ASSERT_OK(box_.MarkAskDone("q1"));
  outbox_->SetAccountSyncs(account_, true);
  outbox_->SetEnabled(false);
  ASSERT_OK(box_.DismissAsk("q1"));
  EXPECT_TRUE(Deliver().empty());
  box_.Metasync = nullptr;
  ASSERT_OK(box_.SetAsideAsk("q1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM thread_ask_state WHERE state = 'aside'"), 1);
}

}  // namespace
}  // namespace kestiva::services::actionbox
