// The hub AI in the phone's commands, through the engine's real executor
// as kestiva-sync wires it: an approved event proposal reaches the
// provider calendar once however often it is approved, a crowded one never;
// an approved invitation answer is the phone's own reader command and
// reaches the provider once; the memory command has its stage; a question
// takes the model of the message's group; an edition built for the phone
// passes the user's edition AI hook. Approved working hours and free times
// are the phone's own availability commands; a phone question reads other
// people's free/busy through the hub calendar. Every command travels as
// the phone's does: sealed, through the hub's "/lumbet/rpc" route.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "core/calendarapi/clients/google.h"
#include "core/db/calendar/calendar.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/netguard/netguard.h"
#include "core/services/ai/persona.h"
#include "core/services/calendar/working_hours.h"
#include "server/internal/api/hub_test.h"
#include "server/internal/cloudsync/calendar/calendar_api.h"
#include "server/internal/cloudsync/fixture_test.h"
#include "server/internal/cloudsync/lumbet/engine_phone.h"
#include "server/internal/cloudsync/oauth_refresher.h"
#include "server/internal/cloudsync/testing/memory_lumbet.h"
#include "server/internal/hubai/engine_host.h"
#include "server/internal/hubcalendar/fixture_test.h"
#include "server/internal/store/store.h"
#include "testing/fake_gcal/fake_gcal.h"
#include "testing/fake_model/fake_model.h"

namespace kestiva::server::hubmail {
namespace {

namespace ca = calendarapi;
using hubcalendar::fixture::FixedToken;

const std::string kKey(32, 'k');

class PhoneAITest : public cloudsync::EngineTest {
 protected:
  void SetUp() override {
    netguard::SetAllowPrivateForTesting(true);
    auto g = kestiva::testing::FakeGoogleCalendar::Start("me@gmail.com");
    ASSERT_OK(g);
    gcal_ = std::move(*g);
    gcal_->AddCalendar({{"id", "me@gmail.com"}, {"summary", "Me"}, {"primary", true}, {"accessRole", "owner"}});
    cloudsync::calendarProviderFactory = [this](std::shared_ptr<ca::TokenSource>,
                                                const hubcalendar::CalendarCredential& c) -> std::shared_ptr<ca::Provider> {
      auto p = std::make_shared<ca::Google>();
      p->Tokens = std::make_shared<FixedToken>("gcal-token");
      p->BaseURL = gcal_->BaseURL();
      p->AccountEmail = c.address;
      return p;
    };
    MakeEngine(false);
    cloudsync::installCalendarHooks(*engine_);
    AttachPhone(*engine_, &lumbet_);
    hub_ = std::make_unique<api::TestHub>();
    hub_->configure = [this](api::Server& s) { s.Engine = engine_.get(); };
    hub_->Restart();
    phone_ = hub_->NewDevice("lumbet");
    user_ = phone_.user;
    auto sealed = sealer_.Seal(cloudsync::UserKeyPlace(user_), kKey);
    ASSERT_OK(sealed);
    store_.SetUserKey(user_, *sealed);
    auto records = store::Store::Open(records_dir_.path());
    ASSERT_OK(records);
    records_ = std::move(*records);
    host_ = hubai::NewEngineHost(*engine_, *records_);
    ai_ = std::make_shared<hubai::HubAI>(host_.get(), &engine_->clock());
    hubai::InstallLumbetAI(*engine_, ai_, hubai::NewEngineHost(*engine_, *records_));
    PhoneOf(*engine_)->EnableExecute([](const std::string&) {});

    auto us = engine_->getUserSync(user_);
    ASSERT_OK(us);
    us_ = *us;
    cloudsync::StandinCredential c;
    c.AccountEmail = "me@gmail.com";
    c.Provider = "gmail";
    c.AuthType = "oauth2";
    auto row = us_->ensureAccount(c);
    ASSERT_OK(row);
    account_ = row->ID;
    group_ = row->GroupID;
    cloudsync::accountSession session;
    session.session = std::make_shared<services::sync::PersistentSession>(*us_->svc, account_);
    session.cancel = [] {};
    session.email = c.AccountEmail;
    std::lock_guard lk(us_->mu);
    us_->sessions[account_] = session;
    us_->creds[account_] = {c, "refresh-1"};
    us_->refreshers[account_] = std::make_shared<cloudsync::oauthRefresher>("refresh-1", "gmail");
  }
  void TearDown() override {
    hub_.reset();
    if (ai_) ai_->Stop();
    if (engine_) engine_->Shutdown();
    engine_.reset();
    us_.reset();
    ai_.reset();
    host_.reset();
    records_.reset();
    cloudsync::calendarProviderFactory = nullptr;
    gcal_.reset();
    netguard::SetAllowPrivateForTesting(false);
  }

  nlohmann::json Call(const std::string& plain) {
    auto sealed = keys::EncryptWithKey(kKey, plain);
    EXPECT_OK(sealed);
    if (!sealed) return nullptr;
    api::Answer a = hub_->Send(api::Via::kSealed, "POST", "/lumbet/rpc",
                               Json{{"blob", encryption::Base64Encode(*sealed)}}.dump(), phone_.access);
    EXPECT_EQ(a.status, 200) << a.body;
    auto blob = encryption::Base64Decode(a.json().value("blob", ""));
    if (!blob) return nullptr;
    auto open = keys::DecryptWithKey(kKey, *blob);
    EXPECT_OK(open);
    return nlohmann::json::parse(open ? *open : "null", nullptr, false);
  }
  std::string Approve(const std::string& id, const std::string& args) {
    return R"({"type":"agent_action","decision":"approve","timeZone":"UTC","action":{"id":")" + id +
           R"(","tool":"event_create","args":)" + args + R"(,"say":"s","risk":"outward","groupId":)" +
           std::to_string(group_) + "}}";
  }
  std::string Proposal(const std::string& id, const std::string& tool, const std::string& args,
                       const std::string& extra = "") {
    return R"({"type":"agent_action","decision":"approve","timeZone":"UTC","action":{"id":")" + id +
           R"(","tool":")" + tool + R"(","args":)" + args + R"(,"say":"s","risk":"setting","groupId":)" +
           std::to_string(group_) + extra + "}}";
  }
  // The calendar list as the hub syncs it from the provider.
  void SyncCalendar() {
    cloudsync::kickCalendarAPISync(us_, account_, true);
    ASSERT_TRUE(cloudsync::Eventually([&] {
      auto n = us_->db->QueryRow("SELECT COUNT(*) FROM calendar_lists WHERE account_id = ?", {account_});
      return n.ok() && n.Int(0) >= 1;
    }));
  }
  void Mail(const std::string& id, int64_t account) {
    auto folder = us_->db->Exec("INSERT INTO folders (account_id, remote_name, folder_type) VALUES (?, 'INBOX', 'inbox')",
                                {account});
    ASSERT_OK(folder);
    ASSERT_OK(us_->db->Exec(
        "INSERT INTO emails (id, account_id, folder_id, uid, message_id, sender_name, sender_email, subject, preview, "
        "timestamp, thread_id, split_inbox_id) VALUES (?, ?, ?, 1, ?, '', 'ann@example.com', 'Hi', '', ?, ?, 'imbox')",
        {id, account, folder->last_insert_id, "<" + id + "@example.com>", FormatRFC3339(RealClock().Now()), "t-" + id}));
  }

  std::unique_ptr<kestiva::testing::FakeGoogleCalendar> gcal_;
  std::unique_ptr<api::TestHub> hub_;
  api::TestHub::Device phone_;
  std::string user_;
  cloudsync::testing::MemoryLumbetStore lumbet_;
  kestiva::testing::TempDir records_dir_{"phone-ai-store"};
  std::unique_ptr<store::Store> records_;
  std::unique_ptr<hubai::AIHost> host_;
  std::shared_ptr<hubai::HubAI> ai_;
  std::shared_ptr<cloudsync::userSync> us_;
  int64_t account_ = 0, group_ = 0;
};

TEST_F(PhoneAITest, AnApprovedEventProposalMakesOneEventAtTheProviderAndACrowdedOneNone) {
  const std::string event =
      R"({"accountEmail":"me@gmail.com","calendarId":"primary","event":{"summary":"Budget","start":"2025-03-04T10:00:00Z","end":"2025-03-04T11:00:00Z","attendees":[{"email":"ann@example.com"}]}})";
  nlohmann::json first = Call(Approve("p1", event));
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  const std::string id = first["result"].value("eventId", "");
  EXPECT_FALSE(id.empty()) << first.dump();
  ASSERT_EQ(gcal_->Count("events.insert"), 1u);
  auto made = gcal_->Event("me@gmail.com", id);
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["summary"], "Budget");
  EXPECT_EQ((*made)["attendees"][0]["email"], "ann@example.com");

  // A second tap, or the phone's retry of the same command: the first
  // result, no second event.
  EXPECT_EQ(Call(Approve("p1", event)), first);
  EXPECT_EQ(gcal_->Count("events.insert"), 1u);

  std::string guests = "[";
  for (int i = 0; i < 21; ++i) guests += (i ? "," : "") + std::string("{\"email\":\"g") + std::to_string(i) + "@example.com\"}";
  guests += "]";
  nlohmann::json crowded = Call(Approve(
      "p2", R"({"accountEmail":"me@gmail.com","event":{"summary":"All hands","start":"2025-03-04T10:00:00Z","end":"2025-03-04T11:00:00Z","attendees":)" +
                guests + "}}"));
  EXPECT_EQ(crowded.value("ok", true), false) << crowded.dump();
  EXPECT_NE(crowded.value("error", "").find("at most 20"), std::string::npos) << crowded.dump();
  EXPECT_EQ(gcal_->Count("events.insert"), 1u);
  EXPECT_EQ(gcal_->Count("events.patch"), 0u);
}

// Two phones approve one proposal at the same moment: while the first
// approval's event is still on its way to the provider, the second is
// refused in words, and the provider gets one event. Once the first has
// its answer, a repeat gets that answer; an approval whose write failed
// can be approved again.
TEST_F(PhoneAITest, TwoApprovalsOfOneProposalAtOnceMakeOneEvent) {
  const std::string event =
      R"({"accountEmail":"me@gmail.com","calendarId":"primary","event":{"summary":"Budget","start":"2025-03-04T10:00:00Z","end":"2025-03-04T11:00:00Z"}})";
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  gcal_->SetBeforeAnswer([&](const std::string& route) {
    if (route != "events.insert") return;
    std::unique_lock lk(mu);
    if (held) return;  // only the first insert waits
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  auto first = std::async(std::launch::async, [&] { return Call(Approve("p9", event)); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  nlohmann::json second = Call(Approve("p9", event));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  nlohmann::json one = first.get();
  ASSERT_EQ(one.value("ok", false), true) << one.dump();
  EXPECT_EQ(second, nlohmann::json::parse(R"({"ok":false,"error":"This action is already being carried out."})"));
  EXPECT_EQ(gcal_->Count("events.insert"), 1u);
  EXPECT_EQ(Call(Approve("p9", event)), one);
  EXPECT_EQ(gcal_->Count("events.insert"), 1u);

  gcal_->FailNext("events.insert", {});
  EXPECT_EQ(Call(Approve("p10", event)).value("ok", true), false);
  nlohmann::json again = Call(Approve("p10", event));
  EXPECT_EQ(again.value("ok", false), true) << again.dump();
  EXPECT_EQ(gcal_->Count("events.insert"), 3u);
}

// An approved answer to an invitation is the phone's own "rsvp" command,
// run by the hub's reader: the provider calendar takes it, once.
TEST_F(PhoneAITest, AnApprovedInvitationAnswerReachesTheProviderOnce) {
  const auto start = std::chrono::floor<std::chrono::hours>(RealClock().Now()) + std::chrono::hours(48);
  gcal_->PutEvent("me@gmail.com",
                  {{"id", "plan"},
                   {"iCalUID", "plan@google.com"},
                   {"status", "confirmed"},
                   {"summary", "Quarterly planning"},
                   {"start", {{"dateTime", FormatRFC3339(start)}}},
                   {"end", {{"dateTime", FormatRFC3339(start + std::chrono::hours(1))}}},
                   {"organizer", {{"email", "olga@corp.example"}}},
                   {"attendees",
                    {{{"email", "olga@corp.example"}, {"organizer", true}, {"responseStatus", "accepted"}},
                     {{"email", "me@gmail.com"}, {"self", true}, {"responseStatus", "needsAction"}}}}});
  cloudsync::kickCalendarAPISync(us_, account_, true);
  ASSERT_TRUE(cloudsync::Eventually([&] {
    auto n = us_->db->QueryRow("SELECT COUNT(*) FROM calendar_events WHERE api_event_id = 'plan'", {});
    return n.ok() && n.Int(0) == 1;
  }));
  // The invitation as it came by mail.
  Mail("inv", account_);
  db::CalendarEvent inv;
  inv.AccountID = account_;
  inv.ICalUID = "plan@google.com";
  inv.DTStamp = db::FormatCalendarTime(RealClock().Now());
  inv.Method = "REQUEST";
  inv.Summary = "Quarterly planning";
  inv.OrganizerEmail = "olga@corp.example";
  inv.StartKind = "utc";
  inv.StartUTC = db::FormatCalendarTime(start);
  inv.EndUTC = db::FormatCalendarTime(start + std::chrono::hours(1));
  inv.StartLocal = inv.StartUTC->substr(0, 19);
  inv.EndLocal = inv.EndUTC->substr(0, 19);
  inv.MyPartStat = "NEEDS-ACTION";
  inv.SourceEmailID = "inv";
  ASSERT_OK(db::UpsertCalendarEvents(*us_->db, {inv}));

  const std::string approve =
      R"({"type":"agent_action","decision":"approve","timeZone":"UTC","action":{"id":"r1","tool":"rsvp","args":{"answer":"ACCEPTED"},"say":"s","risk":"outward","emailId":"inv","groupId":)" +
      std::to_string(group_) + "}}";
  nlohmann::json first = Call(approve);
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_EQ(first["result"]["via"], "calendar") << first.dump();
  auto answered = [&] {
    auto e = gcal_->Event("me@gmail.com", "plan");
    if (!e) return std::string();
    for (const auto& a : (*e)["attendees"]) {
      if (a.value("self", false)) return a.value("responseStatus", std::string());
    }
    return std::string();
  };
  EXPECT_EQ(answered(), "accepted");
  EXPECT_EQ(gcal_->Count("events.patch"), 1u);
  EXPECT_EQ(Call(approve), first);
  EXPECT_EQ(gcal_->Count("events.patch"), 1u) << "approved twice, answered once";
}

TEST_F(PhoneAITest, MemoryQuestionsAndEditionsReachTheHubAI) {
  // The memory command has its stage (the group has no learnings yet).
  EXPECT_EQ(Call(R"({"type":"memory","groupId":)" + std::to_string(group_) + "}"),
            nlohmann::json::parse(R"({"ok":true,"memory":[]})"));

  // A question about a message takes that message's group, whatever group
  // the phone named; without a message the phone's group stands.
  Mail("m1", account_);
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> asked;
  PhoneOf(*engine_)->Model = [&](const std::string& user, int64_t group) -> std::shared_ptr<const agent::llm::Completer> {
    std::lock_guard lk(mu);
    asked.emplace_back(user, group);
    return nullptr;
  };
  const nlohmann::json no_model = nlohmann::json::parse(R"({"ok":false,"error":"AI is not set up for this mailbox."})");
  EXPECT_EQ(Call(R"({"type":"ask","groupId":999,"emailId":" m1 ","question":"why?"})"), no_model);
  EXPECT_EQ(Call(R"({"type":"ask","groupId":7,"question":"why?"})"), no_model);
  EXPECT_EQ(Call(R"({"type":"ask","groupId":7,"emailId":"gone","question":"why?"})"), no_model);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{user_, group_}, {user_, 7}, {user_, 0}}));
  }

  // An edition built for the phone goes through the user's edition AI
  // hook (which leaves it alone: the group has no model).
  std::atomic<int> hooked{0};
  auto real = PhoneOf(*engine_)->EditionAI;
  ASSERT_TRUE(real);
  PhoneOf(*engine_)->EditionAI = [&, real](const Context& ctx, const std::string& user, services::edition::FeedEdition& e) {
    if (user == user_ && e.GroupID == group_) ++hooked;
    real(ctx, user, e);
  };
  nlohmann::json edition = Call(R"({"type":"edition","groupId":)" + std::to_string(group_) + R"(,"timeZone":"UTC"})");
  EXPECT_EQ(edition.value("ok", false), true) << edition.dump();
  EXPECT_EQ(edition["edition"]["groupId"], group_);
  EXPECT_FALSE(edition["edition"].contains("aiStatus"));
  EXPECT_EQ(hooked.load(), 1);
  EXPECT_EQ(Call(R"({"type":"edition","groupId":0})"),
            nlohmann::json::parse(R"({"ok":false,"error":"No edition to load."})"));
  EXPECT_EQ(Call(R"({"type":"edition","groupId":)" + std::to_string(group_) + R"(,"action":"lead"})"),
            nlohmann::json::parse(R"({"ok":false,"error":"No story to load."})"));
}

// Approved working hours and free times run the phone's own availability
// stage: the hours are stored as the phone stores them (the synced record
// and the hub's setting), and the free times offered follow them.
TEST_F(PhoneAITest, ApprovedWorkingHoursAndFreeTimesAreThePhonesOwnAvailabilityCommands) {
  std::string days;
  for (int d = 0; d < 7; ++d) {
    const bool on = d >= 1 && d <= 5;
    days += (d ? "," : "") + std::string(R"({"day":)") + std::to_string(d) + R"(,"on":)" + (on ? "true" : "false") +
            R"(,"start":"10:00","end":"16:00"})";
  }
  const std::string hours = R"({"days":[)" + days + R"(],"timeZone":"Europe/Berlin","meetingMinutes":45,"clock24h":true})";
  nlohmann::json set = Call(Proposal("h1", "working_hours_set", R"({"workingHours":)" + hours + "}"));
  ASSERT_EQ(set.value("ok", false), true) << set.dump();
  const nlohmann::json saved = set["result"]["workingHours"];
  EXPECT_EQ(saved["saved"], true) << set.dump();
  EXPECT_EQ(saved["timeZone"], "Europe/Berlin");
  EXPECT_EQ(saved["meetingMinutes"], 45);
  EXPECT_EQ(saved["days"][1]["start"], "10:00");
  // What the phone itself reads back is what the approval answered.
  nlohmann::json read = Call(R"({"type":"working_hours","timeZone":"UTC"})");
  EXPECT_EQ(read["workingHours"], saved) << read.dump();
  auto records = lumbet_.RecordsInNamespace(user_, services::calendar::kWorkingHoursKind);
  ASSERT_OK(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].LogicalKey, "user");

  // Hours the stage cannot read are refused before it, and change nothing.
  EXPECT_EQ(Call(Proposal("h2", "working_hours_set", R"({"workingHours":{"days":"weekdays"}})")),
            nlohmann::json::parse(R"({"ok":false,"error":"Kestiva does not know these working hours."})"));
  EXPECT_EQ(Call(R"({"type":"working_hours","timeZone":"UTC"})")["workingHours"], saved);

  // Free times to offer in a reply: the saved meeting length when the
  // proposal names none, in the saved zone (the phone's "UTC" only
  // stands in while no zone is saved), inside the saved hours, at least
  // two hours ahead.
  Mail("m1", account_);
  const auto asked = RealClock().Now();
  nlohmann::json free = Call(Proposal("f1", "reply_with_availability", R"({"count":2,"durationMin":0})",
                                      R"(,"emailId":"m1","messageId":"<m1@example.com>")"));
  ASSERT_EQ(free.value("ok", false), true) << free.dump();
  const nlohmann::json r = free["result"];
  EXPECT_EQ(free["tool"], "reply_with_availability");
  EXPECT_EQ(r["groupId"], group_);
  EXPECT_EQ(r["timeZone"], "Europe/Berlin") << r.dump();
  EXPECT_EQ(r["durationMin"], 45);
  EXPECT_FALSE(r.value("text", "").empty()) << r.dump();
  ASSERT_EQ(r["slots"].size(), 2u) << r.dump();
  for (const auto& slot : r["slots"]) {
    const std::string start = slot["start"], end = slot["end"];
    auto from = ParseRFC3339(start), to = ParseRFC3339(end);
    ASSERT_TRUE(from && to) << slot.dump();
    EXPECT_EQ(*to - *from, std::chrono::minutes(45)) << slot.dump();
    EXPECT_GE(*from, asked + std::chrono::hours(2) - std::chrono::minutes(1)) << slot.dump();
    // Given in Berlin's local time, inside 10:00 to 16:00.
    const std::string clock = start.substr(11, 5), last = end.substr(11, 5);
    EXPECT_GE(clock, "10:00") << slot.dump();
    EXPECT_LE(last, "16:00") << slot.dump();
  }
}

// A phone question can read other people's busy times: the hub's tool
// host answers the assistant's free/busy tool from the group's calendar
// account at the provider.
TEST_F(PhoneAITest, APhoneQuestionReadsOtherPeoplesBusyTimesThroughTheHubCalendar) {
  auto model = kestiva::testing::FakeModelServer::Start();
  ASSERT_OK(model);
  auto completer = services::ai::NewModelCompleter((*model)->BaseURL(), "m1", "", "", {});
  ASSERT_TRUE(completer);
  PhoneOf(*engine_)->Model = [&](const std::string&, int64_t) { return completer; };
  SyncCalendar();
  auto tomorrow = [] { return std::chrono::floor<std::chrono::days>(RealClock().Now()) + std::chrono::days(1); };
  const auto before = tomorrow();
  gcal_->SetBusy("bob@corp.example", nlohmann::json::array({{{"start", FormatRFC3339(before + std::chrono::hours(10))},
                                                            {"end", FormatRFC3339(before + std::chrono::hours(11))}}}));
  Mail("m1", account_);
  (*model)->Push({.content = R"({"tool":{"name":"free_busy","args":{"emails":["Bob@corp.example"],"from":"tomorrow","to":"tomorrow"}}})"});
  (*model)->Push({.content = R"({"answer":"Bob is busy for an hour tomorrow."})"});

  nlohmann::json got = Call(R"({"type":"ask","groupId":)" + std::to_string(group_) +
                            R"(,"question":"When is Bob free tomorrow?","timeZone":"UTC"})");
  ASSERT_EQ(got.value("ok", false), true) << got.dump();
  EXPECT_EQ(got["answer"], "Bob is busy for an hour tomorrow.");
  ASSERT_EQ(gcal_->Count("freeBusy"), 1u);
  nlohmann::json asked;
  for (const auto& req : gcal_->Requests()) {
    if (req.path.ends_with("/freeBusy")) asked = nlohmann::json::parse(req.body, nullptr, false);
  }
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked["items"], nlohmann::json::parse(R"([{"id":"bob@corp.example"}])")) << asked.dump();
  // Tomorrow, whole, in the phone's zone (the question may have crossed
  // midnight).
  const auto after = tomorrow();
  auto from = ParseRFC3339(asked.value("timeMin", "")), to = ParseRFC3339(asked.value("timeMax", ""));
  ASSERT_TRUE(from && to) << asked.dump();
  EXPECT_TRUE(*from == before || *from == after) << asked.dump();
  EXPECT_EQ(*to, *from + std::chrono::days(1)) << asked.dump();

  auto turns = (*model)->Completions();
  ASSERT_EQ(turns.size(), 2u);
  const std::string told = turns[1].body;
  EXPECT_NE(told.find("TOOL free_busy RESULT"), std::string::npos) << told;
  EXPECT_NE(told.find("bob@corp.example busy:"), std::string::npos) << told;

  // The hub's tools propose too: the proposal reaches the phone to approve.
  (*model)->Push({.content = R"({"tool":{"name":"task_add_note","args":{"text":"Book a room with Bob"}}})"});
  (*model)->Push({.content = R"({"answer":"I proposed a to-do."})"});
  nlohmann::json proposed = Call(R"({"type":"ask","groupId":)" + std::to_string(group_) +
                                 R"(,"question":"Remind me to book a room","timeZone":"UTC"})");
  ASSERT_EQ(proposed.value("ok", false), true) << proposed.dump();
  ASSERT_EQ(proposed["actions"].size(), 1u) << proposed.dump();
  EXPECT_EQ(proposed["actions"][0]["tool"], "task_add_note");
  EXPECT_EQ(proposed["actions"][0]["args"]["text"], "Book a room with Bob");
  EXPECT_EQ(proposed["actions"][0]["groupId"], group_);
}

}  // namespace
}  // namespace kestiva::server::hubmail
