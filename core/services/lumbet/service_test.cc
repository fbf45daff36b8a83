// The phone companion's desktop side against the fake hub, through the
// real cross-device engine's session: the responder lease and its renewal,
// the status the settings screen shows, the switch, the push loop's
// coalesced nudges and its gate, and the command loop's answers.
#include "core/services/lumbet/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/text.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/mail_fixture_test.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"
#include "core/services/crossdevice/service.h"
#include "core/services/lumbet/crossdevice_link.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/lumbet/fake_hub_lumbet.h"

namespace kestiva::services::lumbet {
namespace {

using kestiva::testing::FakeHub;
using kestiva::testing::FakeHubLumbet;

// The one data key of these tests. SetUp stores the same bytes in the engine, so what Seal makes
// the service can open, and what the service seals Open can read.
const std::string kKey(32, 'k');

// Waits (real time, bounded) for a condition another thread makes true.
template <class F>
bool Eventually(F cond) {
  // 2000 rounds of 5 ms give the other thread about 10 s. The condition runs on the test's thread,
  // so whatever it reads must be atomic or locked.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a condition that came true during the final sleep.
  return cond();
}

// A failure is recorded but does not end the test: gtest's fatal assertions need a function
// returning void, so the helper hands back an empty string instead.
std::string Seal(const std::string& plain) {
  auto s = keys::EncryptWithKey(kKey, plain);
  EXPECT_OK(s);
  return s ? *s : "";
}

// Returns a null Json when the blob cannot be decrypted or parsed, so the caller's comparison
// fails rather than an empty result being dereferenced.
Json Open(const std::string& sealed) {
  auto p = keys::DecryptWithKey(kKey, sealed);
  EXPECT_OK(p);
  if (!p) return Json();
  auto j = ParseJSON(*p);
  EXPECT_OK(j);
  return j ? *j : Json();
}

// Gives each test a service wired to a fake hub through a real engine that has an address, a
// session and the data key, the things the loops' gate asks for. The switch is left unset, so a
// test that needs it on calls SwitchOn.
class LumbetServiceTest : public db::MailStoreTest {
 protected:
  void SetUp() override {
    // The base fixture must come first: it provides db_, which the engine, the service and the
    // builder share below.
    db::MailStoreTest::SetUp();
    auto hub = FakeHub::Start();
    ASSERT_OK(hub);
    hub_ = std::move(*hub);
    lumbet_ = FakeHubLumbet::Attach(*hub_);
    engine_ = std::make_shared<crossdevice::CrossDeviceSyncService>(db_, nullptr, nullptr);
    ASSERT_OK(engine_->SetServerURL(hub_->BaseURL()));
    ASSERT_OK(engine_->storeTokens(hub_->token(), "refresh"));
    ASSERT_OK(engine_->storeDEK(kKey));
    auto me = engine_->deviceIdentity();
    ASSERT_OK(me);
    // The id this computer goes by at the hub, compared later with the lease's holder.
    me_ = me->id;
    svc_.DB = db_;
    svc_.Link = CrossDeviceHubLink(engine_);
    svc_.Builder = std::make_shared<LumbetBuilder>();
    svc_.Builder->DB = db_;
    // Replaces the default, which reads the process environment, so variables set on the machine
    // running the tests cannot change the pairing address.
    svc_.Env = AddressEnv{};
    svc_.Env.lumbet_url = std::nullopt;
    svc_.Env.lumbet_host = std::nullopt;
  }
  // Declared after a test's own clock and the locals its hooks capture:
  // the service's loops stop before those go, not in TearDown after them.
  struct StopFirst {
    LumbetService& s;
    ~StopFirst() { s.Stop(); }
  };
  void TearDown() override {
    // May be the second Stop, after StopFirst, and the service's destructor still follows, so Stop
    // has to allow repeated calls.
    svc_.Stop();
    db::MailStoreTest::TearDown();
  }
  // Writes the stored value directly rather than through EnableLumbet, so the requests and pushes
  // a test counts come from its own calls.
  void SwitchOn() { ASSERT_OK(db::SetAppSetting(db(), "lumbet.enabled", "1", false)); }
  // Every answer the hub holds, opened.
  std::map<int64_t, Json> Answers() {
    std::map<int64_t, Json> out;
    for (const auto& [id, blob] : lumbet_->Results()) out[id] = Open(blob);
    return out;
  }

  std::unique_ptr<FakeHub> hub_;
  std::shared_ptr<FakeHubLumbet> lumbet_;
  std::shared_ptr<crossdevice::CrossDeviceSyncService> engine_;
  std::string me_;
  // Declared last and so destroyed first: its destructor waits for the loops while the hub and
  // engine they use still exist.
  LumbetService svc_;
};

TEST_F(LumbetServiceTest, TheLeaseIsAskedForOnlyInItsLastThirtySeconds) {
  FakeClock clock;
  // The hub must read the same fake clock as the service, or the expiry it grants would not line
  // up with the time the service sees.
  lumbet_->SetNow([&clock] { return UnixMillis(clock.Now()); });
  const Context ctx = WithClock(Context::Background(), clock);

  EXPECT_TRUE(svc_.ensureLumbetLease(ctx, false));
  EXPECT_EQ(hub_->Count("/lumbet/lease"), 1u);
  EXPECT_EQ(lumbet_->Holder(), me_);
  // Relies on the lease request being the last thing ensureLumbetLease sends to the hub.
  auto sent = ParseJSON(hub_->Requests().back().body);
  ASSERT_OK(sent);
  // The 120000 is written out instead of using kLeaseTTLMs, so changing the constant shows up here
  // as a changed request.
  EXPECT_EQ(*sent, Json({{"deviceId", me_}, {"ttlMs", 120000}, {"force", false}}));

  clock.Advance(std::chrono::seconds(80));  // 40 s left: kept
  EXPECT_TRUE(svc_.ensureLumbetLease(ctx, false));
  EXPECT_EQ(hub_->Count("/lumbet/lease"), 1u);
  clock.Advance(std::chrono::seconds(20));  // 20 s left: renewed
  EXPECT_TRUE(svc_.ensureLumbetLease(ctx, false));
  EXPECT_EQ(hub_->Count("/lumbet/lease"), 2u);
  // A renewal counts from now and does not add to the time left: renewed at 100 s, the lease ends
  // at 220 s, not 240 s.
  EXPECT_EQ(lumbet_->HolderUntil(), UnixMillis(clock.Now()) + 120000);

  // A failing hub keeps what is known: held while it lasts.
  FakeHub::RouteMode broken;
  broken.error = "boom";
  broken.error_status = 500;
  hub_->SetMode("/lumbet/lease", broken);
  // The lease now ends at 220 s. At 200 s a renewal is due and the hub answers 500, but 20 s
  // remain, so the lease still counts as held. At 230 s it ran out 10 s ago and the answer turns
  // false.
  clock.Advance(std::chrono::seconds(100));
  EXPECT_TRUE(svc_.ensureLumbetLease(ctx, false));
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(svc_.ensureLumbetLease(ctx, false));
}

TEST_F(LumbetServiceTest, ARefusedComputerShowsTheHolderAndAClaimTakesTheLease) {
  // Real time, because neither the hub nor the context has a fake clock in this part. The other
  // computer's lease has a minute left, so an unforced request must be refused.
  const int64_t later = UnixMillis(std::chrono::system_clock::now()) + 60000;
  lumbet_->SetHolder("7f3a9c21-5d6e-other", later);
  EXPECT_FALSE(svc_.ensureLumbetLease(Context::Background(), false));
  LumbetStatusInfo st = svc_.LumbetStatus();
  EXPECT_FALSE(st.Answering);
  EXPECT_EQ(st.ResponderName, "computer 7f3a9c21");  // not among the devices

  lumbet_->SetDevices(Json::array({{{"id", "7f3a9c21-5d6e-other"}, {"name", "Work laptop"}},
                                   {{"id", me_}, {"name", "Home desktop"}, {"current", true}}}));
  // No new lease request is needed for the name: the status matches the known holder id against
  // the hub's current device list.
  EXPECT_EQ(svc_.LumbetStatus().ResponderName, "Work laptop");

  // The other lease is still running, so this succeeds only because the claim is sent with force,
  // which is checked below.
  ASSERT_OK(svc_.ClaimLumbetResponder());
  EXPECT_EQ(lumbet_->Holder(), me_);
  st = svc_.LumbetStatus();
  EXPECT_TRUE(st.Answering);
  EXPECT_EQ(st.ResponderName, "Home desktop");
  std::string last_lease;
  // Searches for the last lease request instead of taking the last request, since reading the
  // status after the claim may have sent others.
  for (const auto& r : hub_->Requests()) {
    if (r.path == "/lumbet/lease") last_lease = r.body;
  }
  auto sent = ParseJSON(last_lease);
  ASSERT_OK(sent);
  EXPECT_EQ((*sent)["force"], true);

  // The claim woke the push loop: its first pass runs without the 15 s.
  SwitchOn();
  FakeClock clock;
  StopFirst stop_first{svc_};
  // The claim came before the loops existed, so its nudge had to be kept until taken. The fake
  // clock never moves, which rules out the first-push timer as the cause of the pass.
  svc_.start(WithClock(Context::Background(), clock));
  ASSERT_TRUE(Eventually([&] { return svc_.PushPasses() == 1; }));
  EXPECT_EQ(lumbet_->Uploads().size(), 1u);
}

// Covers two rules. A stored setting decides the switch, and without one a paired phone turns it
// on. A device counts as a phone by its flag, or by its name when it has no flag, and this
// computer itself is not counted.
TEST_F(LumbetServiceTest, StatusCountsPhonesAndFollowsTheSwitch) {
  const Json phone{{"id", "p1"}, {"name", "Pixel"}, {"lumbet", true}};
  const Json named_phone{{"id", "p2"}, {"name", " Kestiva Lumbet on iPhone"}};
  const Json flag_says_not{{"id", "p3"}, {"name", "Kestiva Lumbet old"}, {"lumbet", false}};
  const Json me{{"id", "self"}, {"name", "Desk"}, {"current", true}, {"lumbet", true}};
  struct Case {
    // No value means the row is absent, which is not the same as "0": with one phone paired,
    // absent reads as on and "0" as off.
    std::optional<std::string> setting;
    Json devices;
    bool enabled;
    int64_t phones;
  };
  // In the fifth case the padded " 1 " still reads as on. Of its three devices the first counts by
  // name and the second by flag, while the third's false flag outweighs its matching name, which
  // makes 2.
  const Case cases[] = {
      {std::nullopt, Json::array({phone}), true, 1},
      {"0", Json::array({phone}), false, 1},
      {"1", Json::array({me}), true, 0},
      {std::nullopt, Json::array({me, flag_says_not}), false, 0},
      {" 1 ", Json::array({named_phone, phone, flag_says_not}), true, 2},
      {"yes", Json::array(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices.dump());
    if (c.setting) {
      ASSERT_OK(db::SetAppSetting(db(), "lumbet.enabled", *c.setting, false));
    } else {
      // The row has to be removed because an earlier case may have left its value there.
      ASSERT_OK(db::DeleteAppSetting(db(), "lumbet.enabled"));
    }
    lumbet_->SetDevices(c.devices);
    const LumbetStatusInfo st = svc_.LumbetStatus();
    EXPECT_EQ(st.Enabled, c.enabled);
    EXPECT_EQ(st.PhonesPaired, c.phones);
    // Pairing and key describe this computer's own session from SetUp, so both hold even in the
    // cases with no phones.
    EXPECT_TRUE(st.Paired);
    EXPECT_TRUE(st.HasKey);
  }
  // A loopback hub without a relay identity: the public phone address.
  EXPECT_EQ(svc_.LumbetStatus().PairURL, "https://lumbet.kestiva.app/");
  const OrderedJson j = ToJSON(svc_.LumbetStatus());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Checks the order of the keys as well as their names, and that the three pair-problem fields
  // are left out while there is no problem.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "phonesPaired", "paired", "hasKey", "pairUrl", "answering",
                                            "responderName", "pairPin"}));

  // A service with neither database nor link: the status must still answer with defaults, and
  // calls that need the hub return an error instead of using the null link.
  LumbetService bare;
  bare.Env = AddressEnv{};
  EXPECT_EQ(bare.LumbetStatus().PairURL, "https://lumbet.kestiva.app/");
  EXPECT_FALSE(bare.LumbetStatus().Enabled);
  EXPECT_EQ(bare.LumbetStatus().ResponderName, "") << "no sync server: nobody answers the phone";
  EXPECT_EQ(bare.ClaimLumbetResponder().Message(), "lumbet: cross-device plane unavailable");
  EXPECT_EQ(bare.GenerateLumbetPairCode().error().Message(), "lumbet: cross-device plane unavailable");
}

TEST_F(LumbetServiceTest, SwitchingOnAPairedComputerMintsNoCode) {
  ASSERT_OK(svc_.EnableLumbet());
  EXPECT_EQ(hub_->Count("/pair/code"), 0u);
  EXPECT_EQ(hub_->Count("/pair/new"), 0u);
  EXPECT_TRUE(svc_.enabled());
  ASSERT_OK(svc_.DisableLumbet());
  EXPECT_FALSE(svc_.enabled());

  hub_->Handle("POST", "/pair/code", [](const FakeHub::Request& req) {
    FakeHub::Response r;
    // The code is given only for exactly this request body. Any other body gets an empty code,
    // which fails the comparison below.
    r.body = req.body == "{\"lumbet\":true}" ? "{\"code\":\"PHONE-1\"}" : "{\"code\":\"\"}";
    return r;
  });
  auto code = svc_.GenerateLumbetPairCode();
  ASSERT_OK(code);
  EXPECT_EQ(*code, "PHONE-1");

  ASSERT_OK(engine_->SetServerURL(""));
  EXPECT_EQ(svc_.EnableLumbet().Message(), kHubStarting);
  EXPECT_EQ(svc_.GenerateLumbetPairCode().error().Message(), kHubStarting);
}

TEST_F(LumbetServiceTest, TenNudgesDuringAPushCauseOneMorePush) {
  SwitchOn();
  std::mutex mu;
  std::condition_variable cv;
  bool in_upload = false, release = false;
  // Holds the first upload open inside the hub, so the nudges below arrive while a push is really
  // in progress.
  lumbet_->OnUpload([&] {
    std::unique_lock lk(mu);
    in_upload = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  FakeClock clock;  // the loops' timers never fall due
  StopFirst stop_first{svc_};
  svc_.start(WithClock(Context::Background(), clock));
  svc_.PushLumbetNow();
  {
    std::unique_lock lk(mu);
    // Without this wait the ten nudges could merge with the first one before the loop took it, and
    // a single pass would serve them all.
    cv.wait(lk, [&] { return in_upload; });
  }
  // The wake-up holds one nudge at most, so these ten leave one pending: the pass now running plus
  // one more makes two.
  for (int i = 0; i < 10; ++i) svc_.PushLumbetNow();
  {
    std::lock_guard lk(mu);
    // Stays true, so the second push passes through the hook without stopping.
    release = true;
  }
  cv.notify_all();
  // Two passes alone would not rule out a third on its way. An idle loop with no nudge pending
  // does.
  ASSERT_TRUE(Eventually([&] { return svc_.PushPasses() == 2 && svc_.PushIdle(); }));
  const auto uploads = lumbet_->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  // The upload opens with the data key into the glance snapshot.
  const Json snap = Open(uploads[0].blob);
  EXPECT_EQ(snap["v"], 3);
  ASSERT_EQ(snap["groups"].size(), 1u);
  EXPECT_EQ(snap["groups"][0]["id"], group_);
  // "caps" is one of the marks by which the service recognises a snapshot the hub built, so a
  // desktop's upload must not carry it.
  EXPECT_FALSE(snap.contains("caps"));
  EXPECT_GT(uploads[0].updated_at, 0);
}

TEST_F(LumbetServiceTest, TheLoopsStayShutWhileTheHubBuildsSnapshots) {
  // Has the "caps" of a hub-built snapshot. The last two cases show that this alone does not shut
  // the gate: the hub must also be doing its phone work.
  const std::string own = Seal(R"({"v":3,"groups":[],"caps":{"search":true}})");
  struct Case {
    const char* name;
    bool on;
    bool key;
    std::string stored;  // "" none
    bool hub_execution;
    bool open;
  };
  const Case cases[] = {
      {"switched off", false, true, "", false, false},
      {"no data key", true, false, "", false, false},
      {"nothing stored", true, true, "", false, true},
      {"a desktop's snapshot", true, true, Seal(R"({"v":3,"groups":[]})"), true, true},
      {"the hub's snapshot", true, true, own, true, false},
      {"the hub's, its phone work off", true, true, own, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, because the verdict on the hub's builds is kept for 180 s and
    // would carry over into the next one.
    LumbetService svc;
    svc.DB = db_;
    svc.Link = svc_.Link;
    svc.Builder = svc_.Builder;
    ASSERT_OK(db::SetAppSetting(db(), "lumbet.enabled", c.on ? "1" : "0", false));
    if (c.key) {
      ASSERT_OK(engine_->storeDEK(kKey));
    } else {
      ASSERT_OK(db::DeleteAppSetting(db(), "crossdevice.dek"));
    }
    lumbet_->StoreSnapshot(c.stored);
    lumbet_->SetHubExecution(c.hub_execution);
    // The fake hub keeps the uploads of earlier cases, so each case compares the growth and not
    // the total.
    const size_t before = lumbet_->Uploads().size();
    EXPECT_EQ(svc.gateOpen(Context::Background()), c.open);
    // A pass that may not upload reports no error.
    EXPECT_OK(svc.PushLumbetSnapshot(Context::Background()));
    // The push itself looks at the switch and the key but not at who builds the snapshots; that
    // check belongs to the loops' gate. In "the hub's snapshot" the gate is shut, yet a direct
    // push still uploads once.
    EXPECT_EQ(lumbet_->Uploads().size() - before, c.on && c.key ? 1u : 0u);
  }
}

TEST_F(LumbetServiceTest, EveryQueuedCommandGetsASealedAnswer) {
  SwitchOn();
  int sends = 0;
  // Stands in for the sending side's memory of message ids: the first use of an id is accepted and
  // a second one is reported as already accepted.
  std::set<std::string> accepted;
  svc_.Commands.SendReply = [&](const send::SendReplyRequest& req) -> Result<send::SendResult> {
    ++sends;
    // The command says " Reply ", so the type is trimmed and lower-cased before it becomes the
    // mode.
    EXPECT_EQ(req.Mode, "reply");
    EXPECT_EQ(req.To, std::vector<std::string>{"ann@example.com"});
    if (!accepted.insert(req.MessageID).second) return Fail(send::kErrAlreadyAccepted);
    return send::SendResult{req.MessageID};
  };
  const std::string reply = R"({"type":" Reply ","emailId":"e1","to":["ann@example.com"],"body":"yes","messageId":"m-1@x"})";
  // The fake hub keeps the bytes a blob encodes, so a list with a blob that
  // is not base64 is written by hand.
  hub_->Handle("GET", "/lumbet/commands", [&](const FakeHub::Request&) {
    FakeHub::Response r;
    // Commands 1 to 4 each fail one step later than the one before: base64, decryption, JSON, then
    // the command type. 5 and 6 are the same reply under one message id, 7 pushes a snapshot, and
    // 8 asks with no assistant hooked up.
    r.body = Json{{"commands",
                   Json::array({{{"id", 1}, {"blob", "%%%"}},
                                {{"id", 2}, {"blob", encryption::Base64Encode(std::string(8, 'x'))}},
                                {{"id", 3}, {"blob", encryption::Base64Encode(Seal("not json"))}},
                                {{"id", 4}, {"blob", encryption::Base64Encode(Seal(R"({"type":"snooze\n"})"))}},
                                {{"id", 5}, {"blob", encryption::Base64Encode(Seal(reply))}},
                                {{"id", 6}, {"blob", encryption::Base64Encode(Seal(reply))}},
                                {{"id", 7}, {"blob", encryption::Base64Encode(Seal(R"({"type":"refresh"})"))}},
                                {{"id", 8}, {"blob", encryption::Base64Encode(Seal(R"({"type":"ask"})"))}}})}}
                 .dump();
    return r;
  });
  svc_.drainCommands(Context::Background());
  const auto got = Answers();
  // One answer per command: a bad one is answered with its error and does not hold up those behind
  // it.
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.at(1)["ok"], false);
  EXPECT_TRUE(got.at(1)["error"].get<std::string>().starts_with("decode command: ")) << got.at(1);
  EXPECT_EQ(got.at(2), Json({{"ok", false}, {"error", "decrypt command: keys: ciphertext too short"}}));
  EXPECT_TRUE(got.at(3)["error"].get<std::string>().starts_with("parse command: ")) << got.at(3);
  // The type comes from the phone, so it is quoted with its newline escaped in the error text.
  EXPECT_EQ(got.at(4), Json({{"ok", false}, {"error", "unknown command type \"snooze\\n\""}}));
  EXPECT_EQ(got.at(5), Json({{"ok", true}, {"status", "queued"}}));
  // A repeat is reported as a success with its own status, so a phone that sends the same reply
  // again does not see a failure.
  EXPECT_EQ(got.at(6), Json({{"ok", true}, {"status", "duplicate"}}));
  EXPECT_EQ(got.at(7), Json({{"ok", true}}));
  // The command has no question either, so the missing assistant is checked before the question;
  // otherwise the error would be "ask what?".
  EXPECT_EQ(got.at(8), Json({{"ok", false}, {"error", "ask unavailable"}}));
  // Both replies reached the send hook. The duplicate is recognised there, by message id, and not
  // by the service.
  EXPECT_EQ(sends, 2);
  // The loops are not running here, so the refresh command uploaded within its own handling and
  // did not merely nudge the push loop.
  EXPECT_EQ(lumbet_->Uploads().size(), 1u);  // the refresh
}

TEST_F(LumbetServiceTest, ADrainStopsWhenItsContextEnds) {
  SwitchOn();
  auto [ctx, cancel] = WithCancel(Context::Background());
  int composed = 0;
  svc_.Commands.SendCompose = [&](const send::SendComposeRequest&) -> Result<send::SendResult> {
    ++composed;
    return send::SendResult{};
  };
  std::vector<Json> answered;
  hub_->Handle("POST", "/lumbet/result", [&, cancel = cancel](const FakeHub::Request& req) {
    auto j = ParseJSON(req.body);
    // Undoes the layers of a posted answer: base64 around the sealed bytes, then the seal around
    // the JSON.
    if (j) answered.push_back(Open(*encryption::Base64Decode((*j)["blob"].get<std::string>())));
    cancel();  // the desktop shuts down after the first answer
    return FakeHub::Response{};
  });
  for (int i = 0; i < 3; ++i) lumbet_->QueueCommand(Seal(R"({"type":"new","accountId":1})"));
  svc_.drainCommands(ctx);
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0], Json({{"ok", true}, {"status", "queued"}}));
  // The context is checked before a command runs, not just before its answer is posted: the second
  // and third commands are never composed.
  EXPECT_EQ(composed, 1);
}

}  // namespace
}  // namespace kestiva::services::lumbet

namespace kestiva::services::lumbet {
namespace {

// The read and ask kinds over a stored message, with the body and the
// assistant scripted.
class LumbetKindsTest : public db::MailStoreTest {
 protected:
  // No link is set: these tests call dispatchCommand directly and need just the database and the
  // scripted hooks.
  void SetUp() override {
    db::MailStoreTest::SetUp();
    svc_.DB = db_;
    db::TestMsg m;
    m.id = "unread";
    m.sender = "ann@example.com";
    m.timestamp = "2026-12-19T10:00:00Z";
    m.subject = "Lunch";
    Insert(m);
    // Reuses the same message, so "seen" differs from "unread" in its id and read flag, and after
    // the update below also in having no sender name.
    m.id = "seen";
    m.read = true;
    Insert(m);
    ASSERT_OK(db().Exec("UPDATE emails SET sender_name = ' Ann ' WHERE id = 'unread'", {}));
    svc_.Commands.FetchFullBody = [this](const std::string& id) -> Result<LumbetBody> {
      fetched_.push_back(id);
      return body_;
    };
    svc_.Commands.BeginForeground = [this] { ++foreground_; };
    svc_.Commands.EndForeground = [this] { --foreground_; };
    // Records the id and leaves the stored row alone, so "unread" stays unread in the database.
    svc_.Commands.MarkRead = [this](const std::string& id) {
      marked_.push_back(id);
      return Error();
    };
  }
  wire::LumbetResult Run(const std::string& json) {
    auto cmd = wire::ParseLumbetCommand(json);
    EXPECT_OK(cmd);
    // A command that fails to parse is recorded as a failure and replaced by an empty one, so no
    // empty result is dereferenced.
    return svc_.dispatchCommand(Context::Background(), cmd ? *cmd : wire::LumbetCommand{});
  }
  LumbetService svc_;
  LumbetBody body_{"Hello **there**", ""};
  std::vector<std::string> fetched_, marked_;
  // Atomic because the fetch runs in a task of its own, which may end its mark while the test's
  // thread is reading.
  std::atomic<int> foreground_{0};
};

TEST_F(LumbetKindsTest, ReadAnswersTheBodyAndMarksOnlyUnreadMail) {
  // The padded id still finds its message, and the sender name stored as " Ann " is answered
  // trimmed.
  wire::LumbetResult r = Run(R"({"type":"read","emailId":" unread "})");
  EXPECT_EQ(OrderedJson(r), OrderedJson::parse(R"({"ok":true,"body":"Hello **there**","from":"Ann",
      "subject":"Lunch","date":1797674400000})"));
  EXPECT_EQ(marked_, std::vector<std::string>{"unread"});
  // Taking the nudge also clears it, so the check after the second read sees only what that read
  // did.
  EXPECT_TRUE(svc_.TakePushNudge());  // the glance shows it read at once
  // The fetch's task ends the mark just after it handed the body over.
  EXPECT_TRUE(Eventually([&] { return foreground_.load() == 0; }));

  r = Run(R"({"type":"read","emailId":"seen"})");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.From, "ann@example.com");  // no name: the address
  EXPECT_EQ(marked_.size(), 1u);        // already read: not marked again
  EXPECT_FALSE(svc_.TakePushNudge());

  // The markup is passed on when it yields no text, so the phone still has something to show. With
  // neither text nor markup, as in the next case, a fixed sentence takes the body's place.
  body_ = {"", "<p><img src=x></p>"};  // HTML whose text is empty
  r = Run(R"({"type":"read","emailId":"seen"})");
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.HTML, "<p><img src=x></p>");
  body_ = {"  ", ""};
  EXPECT_EQ(Run(R"({"type":"read","emailId":"seen"})").Body, "This message has no readable text.");

  struct Case {
    const char* cmd;
    const char* error;
  };
  const Case refused[] = {
      {R"({"type":"read"})", "read what?"},
      {R"({"type":"read","emailId":"gone"})", "that message is not on this computer"},
  };
  for (const Case& c : refused) EXPECT_EQ(Run(c.cmd).Error, c.error) << c.cmd;
  svc_.Commands.FetchFullBody = nullptr;
  EXPECT_EQ(Run(R"({"type":"read","emailId":"seen"})").Error, "reading is unavailable");
}

TEST_F(LumbetKindsTest, AReadWhoseBodyIsLateSaysItIsStillDownloading) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, done = false;
  // Shortens the wait for a body to 50 ms. The fetch below blocks until the test lets it go, so
  // the limit is sure to pass first.
  svc_.Commands.ReadBodyLimit = std::chrono::milliseconds(50);
  svc_.Commands.FetchFullBody = [&](const std::string&) -> Result<LumbetBody> {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    return LumbetBody{"late", ""};
  };
  svc_.Commands.EndForeground = [&] {
    std::lock_guard lk(mu);
    done = true;
    // Notifies while still holding the lock: the test cannot leave its wait, and so destroy cv,
    // until this call is finished.
    cv.notify_all();
  };
  EXPECT_EQ(Run(R"({"type":"read","emailId":"unread"})").Error,
            "This message is still downloading on your computer. Open it once on the desktop, then try again.");
  // A message whose body never reached the phone must stay unread.
  EXPECT_TRUE(marked_.empty());
  // The late fetch still uses this test's locals, so the test has to release it and wait for its
  // end before they go out of scope.
  std::unique_lock lk(mu);
  go = true;
  cv.notify_all();
  cv.wait(lk, [&] { return done; });  // the fetch went on and ended its mark
}

TEST_F(LumbetKindsTest, AskPicksTheMessageOrTheFocusedInbox) {
  std::vector<std::string> asked;
  svc_.Commands.AskEmail = [&](const Context&, const std::string& id, const std::string& q) -> Result<LumbetAskAnswer> {
    asked.push_back("email " + id + " " + q);
    return LumbetAskAnswer{"about it", "m1", false};
  };
  svc_.Commands.AskInbox = [&](const Context&, int64_t group, const std::string& q,
                               const std::string& focus) -> Result<LumbetAskAnswer> {
    asked.push_back("inbox " + std::to_string(group) + " " + q + " [" + focus + "]");
    // The assistant's own error text reaches the phone unchanged, as the "model down" case shows.
    if (q == "fail") return Fail(Error::New("model down"));
    return LumbetAskAnswer{q == "blank" ? " " : "inbox answer", "m2", q == "blank"};
  };
  struct Case {
    const char* cmd;
    const char* asked;
    const char* answer;
  };
  // An email id alone asks about that message. With a focused message as well, the question goes
  // to the group's inbox with the focus passed along, so the second case reaches "inbox 4" with
  // [e2] and e1 is not used.
  const Case cases[] = {
      {R"({"type":"ask","question":" why? ","emailId":"e1"})", "email e1 why?",
       R"({"ok":true,"answer":"about it","model":"m1"})"},
      {R"({"type":"ask","question":"why?","emailId":"e1","focusEmailId":"e2","groupId":4})", "inbox 4 why? [e2]",
       R"({"ok":true,"answer":"inbox answer","model":"m2"})"},
      {R"({"type":"ASK","question":"blank","groupId":4})", "inbox 4 blank []",
       R"({"ok":true,"answer":"This needs a message that is not on the desktop yet. Open it on the desktop, then ask again.","model":"m2"})"},
      {R"({"type":"ask","question":"fail","groupId":4})", "inbox 4 fail []", R"({"ok":false,"error":"model down"})"},
      {R"({"type":"ask","question":"  "})", "", R"({"ok":false,"error":"ask what?"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    asked.clear();
    EXPECT_EQ(OrderedJson(Run(c.cmd)), OrderedJson::parse(c.answer));
    // The blank question expects no recorded call, which shows it is refused before either hook
    // runs.
    EXPECT_EQ(asked.empty() ? "" : asked[0], c.asked);
  }
}

TEST(LumbetForwardTest, OnlyRealAttachmentsAreCarriedOver) {
  auto att = [](std::string name, std::string part, std::string cid) {
    db::AttachmentInfo a;
    a.Filename = std::move(name);
    a.PartNum = std::move(part);
    a.ContentID = std::move(cid);
    return a;
  };
  // One file of each kind: a real attachment, an inline image marked by its content id, and one
  // whose part number is blank, leaving nothing to fetch it by.
  const std::vector<db::AttachmentInfo> list = {att("a.pdf", "2", ""), att("logo.png", "3", "logo@x"),
                                                att("nopart.txt", " ", "")};
  auto refs = forwardAttachments(list, "e9");
  // Three go in and one comes out: the content id rules out the logo and the blank part number
  // rules out the text file.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].SourceEmailID, "e9");
  EXPECT_EQ(refs[0].PartNum, "2");
  EXPECT_EQ(refs[0].Filename, "a.pdf");
  EXPECT_TRUE(forwardAttachments({list[1]}, "e9").empty());  // only an inline image: nothing
}

}  // namespace
}  // namespace kestiva::services::lumbet
