// The relay's sync-server directory and the onboarding choice, over a real
// store against a fake relay on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "core/db/accounts/settings.h"
#include "core/services/crossdevice/desktop_fixture_test.h"
#include "core/services/crossdevice/directory.h"
#include "testing/tempdir.h"

namespace kestiva::services::crossdevice {
namespace {

using kestiva::testing::FakeHub;
using testdesk::Desktop;

// A table test over the parsers for the relay's loosely typed fields. The raw strings are JSON
// fragments, so the quoted rows carry their own quotes and a bare number stays a number.
TEST(DirectoryTest, WireTimesKindsAndStates) {
  struct Time {
    const char* raw;
    // Milliseconds since the epoch. Ten-digit values are read as seconds, so 1700000000 becomes
    // 1700000000000, while a value already in milliseconds is left as it is. The +02:00 row is the
    // same instant as the Z row, as 00:13:20 less two hours is 22:13:20 the day before. Null,
    // empty and unreadable times all give 0.
    int64_t ms;
  } times[] = {
      {"1700000000", 1700000000000},
      {"1700000000000", 1700000000000},
      {"\"1700000000\"", 1700000000000},
      {"\"2023-11-14T22:13:20Z\"", 1700000000000},
      {"\"2023-11-15T00:13:20+02:00\"", 1700000000000},
      {"null", 0},
      {"\"\"", 0},
      {"\"yesterday\"", 0},
  };
  for (const auto& t : times) EXPECT_EQ(directory::wireTimeMillis(t.raw), t.ms) << t.raw;
  struct Norm {
    // The input is trimmed and case-folded before it is matched. An unknown kind such as "phone"
    // gives an empty string rather than an error.
    const char *in, *kind, *state;
  } norms[] = {
      {" SelfHosted ", "self-hosted", "asleep"}, {"desktop-local", "desktop", "asleep"}, {"phone", "", "asleep"},
  };
  for (const auto& n : norms) EXPECT_EQ(directory::normalizeKind(n.in), n.kind) << n.in;
  EXPECT_EQ(directory::normalizeState("Unused"), "likely-unused");
  EXPECT_EQ(directory::normalizeState("likely_unused"), "likely-unused");
  EXPECT_EQ(directory::normalizeState(" ONLINE"), "online");
  // An unknown state falls back to "asleep", so a new word from the relay never reads as online.
  EXPECT_EQ(directory::normalizeState("gone"), "asleep");
}

// Runs the engine against a fake relay whose replies each test sets through the fields below. The
// handlers read those fields at request time, so a test can change an answer between two calls.
class DirectoryServiceTest : public ::testing::Test {
 protected:
  // The last argument of setenv is 0, so a key already present in the environment is kept.
  void SetUp() override {
    ::setenv("KESTIVA_ENCRYPTION_KEY", "directory-test-key", 0);
    auto r = FakeHub::Start();
    ASSERT_OK(r);
    relay_ = std::move(*r);
    // Every listing is counted, whichever credential asks. The push credential gets its own
    // answer, always with status 200, so status_ affects the other listings only.
    relay_->HandleRelay("POST", "/directory/hubs", [this](const FakeHub::Request& req) {
      ++lists_;
      const std::string bearer = req.Header("Authorization");
      if (bearer == "Bearer push-token") return FakeHub::Response{200, push_answer_};
      return FakeHub::Response{status_, answer_};
    });
    // Keeps the request body for the test to check. The canned results spell the reason "live" for
    // h1 and "Live" for h2, which shows whether the engine compares it exactly.
    relay_->HandleRelay("POST", "/directory/hubs/remove", [this](const FakeHub::Request& req) {
      removed_body_ = req.body;
      return FakeHub::Response{200,
                               R"({"removed":1,"results":[{"handle":"h1","removed":false,"reason":"live"},)"
                               R"({"handle":"h2","removed":false,"reason":"Live"},{"handle":"h3","removed":true}]})"};
    });
    d_.Open(kUUID);
    // The trailing slash is deliberate input: the engine has to join the path so that it still
    // hits the handlers registered above.
    d_.engine->JoinRelayURL = relay_->BaseURL() + "/";
  }
  // Writes a credentials file into the temporary directory. The stream is a temporary, so the file
  // is flushed and closed before the call returns.
  void Creds(const std::string& name, const std::string& id, const std::string& token) {
    std::ofstream(dir_.path() + "/" + name) << Json{{"id", id}, {"token", token}}.dump();
  }

  static constexpr const char* kUUID = "3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b";
  testing::TempDir dir_{"kestiva-directory"};
  std::unique_ptr<FakeHub> relay_;
  Desktop d_;
  // Listing requests seen so far. The tests use it to tell a cached answer from a fresh request.
  int lists_ = 0;
  int status_ = 200;
  std::string answer_ = R"({"hubs":[]})";
  std::string push_answer_ = R"({"hubs":[]})";
  std::string removed_body_;
};

TEST_F(DirectoryServiceTest, ListingsReportTheRelaysAnswerOrWhyThereIsNone) {
  // Each row pairs one relay reply with the listing it must give. The first holds two hubs but
  // expects one server, as an entry with a blank handle is dropped. An empty 200 body is an empty
  // listing without a reason, and only the 500 row carries error text.
  struct Case {
    int status;
    const char* body;
    const char* reason;
    const char* error;
    size_t servers;
  } cases[] = {
      {200, R"({"hubs":[{"handle":"  "},{"handle":"abcdefgh","kind":"Desktop","state":"online","live":true}]})", "",
       "", 1},
      {200, "", "", "", 0},
      {405, "", "unsupported", "", 0},
      {404, "", "unsupported", "", 0},
      {429, "", "rate_limited", "", 0},
      {500, "", "error", "directory: the relay answered with an error (HTTP 500)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    status_ = c.status;
    answer_ = c.body;
    auto l = d_.engine->ListSyncServers(d_.account);
    EXPECT_EQ(l.Reason, c.reason);
    EXPECT_EQ(l.Error, c.error);
    EXPECT_EQ(l.Servers.size(), c.servers);
  }
  answer_ = "{not json";
  status_ = 200;
  auto bad = d_.engine->ListSyncServers(d_.account);
  EXPECT_EQ(bad.Reason, "error");
  // Only the prefix is compared, because the text after it comes from the JSON parser.
  EXPECT_EQ(bad.Error.rfind("directory: bad answer from the relay: ", 0), 0u) << bad.Error;

  const int before = lists_;
  // An account id that does not exist must fail before anything is sent, hence the unchanged
  // request count.
  auto none = d_.engine->ListSyncServers(d_.account + 100);
  EXPECT_EQ(none.Reason, "error");
  EXPECT_EQ(none.Error, "no such account");
  EXPECT_EQ(lists_, before);
  // A relay address of spaces counts as no relay at all.
  d_.engine->JoinRelayURL = " ";
  EXPECT_EQ(d_.engine->ListSyncServers(d_.account).Reason, "relay_off");
}

TEST_F(DirectoryServiceTest, ThisComputersPushDoorbellIsToldApartAndTheSummaryReadsEachServer) {
  // With both credentials on disk the engine can list twice. The push listing marks "pushbell" as
  // itself, so that handle is taken out of the main listing and three hubs become two servers.
  Creds("relay-hub.json", "hub-1", "hub-token");
  Creds("relay-push.json", "push-1", "push-token");
  d_.engine->RelayCredsPath = dir_.path() + "/relay-hub.json";
  d_.engine->PushCredsPath = dir_.path() + "/relay-push.json";
  answer_ = R"({"hubs":[{"handle":"mine-hub1","self":true,"kind":"desktop","state":"online","live":true},
                        {"handle":"pushbell","kind":"desktop"},
                        {"handle":"xy","last_seen_at":0}]})";
  push_answer_ = R"({"hubs":[{"handle":"pushbell","self":true}]})";
  auto l = d_.engine->ListSyncServers(d_.account);
  ASSERT_EQ(l.Servers.size(), 2u);
  EXPECT_EQ(l.Servers[0].Handle, "mine-hub1");
  EXPECT_TRUE(l.Servers[0].ThisDevice);
  EXPECT_EQ(l.Servers[1].Handle, "xy");
  const TimePoint now = std::chrono::system_clock::now();
  // Ninety seconds ago is shown as "1m", rounded down. The time is set from the same `now` that
  // the summary receives, so the result does not depend on how long the test runs.
  l.Servers[0].LastSeenAt =
      std::chrono::duration_cast<std::chrono::milliseconds>((now - std::chrono::seconds(90)).time_since_epoch()).count();
  // Handles are cut to six characters, so "mine-hub1" prints as "mine-h". A missing kind or
  // platform prints as "?", a missing state as "asleep", and a last-seen time of 0 as "never".
  EXPECT_EQ(syncServerSummary(l, now), "2 [mine-h desktop ? online live self seen 1m; xy ? ? asleep - - seen never]");
  EXPECT_EQ(syncServerSummary({"rate_limited", "", {}}, now), "reason=rate_limited");

  // The relay already left the doorbell out: no second listing.
  lists_ = 0;
  answer_ = R"({"hubs":[{"handle":"other"}],"push_hidden":true})";
  EXPECT_EQ(d_.engine->ListSyncServers(d_.account).Servers.size(), 1u);
  EXPECT_EQ(lists_, 1);
}

TEST_F(DirectoryServiceTest, StartHereRefusesASecondHubUnlessConfirmedFromTheCache) {
  // The same address in another case is asked once.
  d_.AddAccount("ME@example.com");
  answer_ = R"({"hubs":[{"handle":"h-other","kind":"","platform":"","state":""}]})";
  // The refusal masks the address and fills in blank fields: an empty kind reads "sync server" and
  // an empty state "asleep".
  EXPECT_EQ(d_.engine->ChooseStartHere(false).Message(),
            "another sync server already gets mail for m***@example.com (sync server, asleep). If you set up here "
            "too, two sync servers get your mail and new devices cannot connect");
  EXPECT_EQ(lists_, 1);
  // A refused choice stores nothing.
  EXPECT_EQ(d_.engine->HubChoice(), "");
  // Confirmed: the listing comes from the cache, and the choice is stored.
  ASSERT_OK(d_.engine->ChooseStartHere(true));
  EXPECT_EQ(lists_, 1);
  EXPECT_EQ(d_.engine->HubChoice(), "local");

  // Only this computer's own hub listed: no warning. A removal drops the
  // cached listing first, so the next check asks again.
  ASSERT_OK(db::DeleteAppSetting(*d_.db, "crossdevice.hub_choice"));
  // Handles are trimmed and blank ones dropped before the request, so four inputs become three on
  // the wire. Only h1 is reported as live, since h2's "Live" does not match.
  auto removed = d_.engine->RemoveSyncServers(d_.account, {" h1 ", "", "h2", "h3"});
  ASSERT_OK(removed);
  EXPECT_EQ(removed->Removed, 1);
  EXPECT_EQ(removed->Live, std::vector<std::string>{"h1"});
  EXPECT_EQ(Json::parse(removed_body_)["handles"], Json::array({"h1", "h2", "h3"}));
  answer_ = R"({"hubs":[{"handle":"mine","self":true}]})";
  ASSERT_OK(d_.engine->ChooseStartHere(false));
  EXPECT_EQ(lists_, 2);
  // With only blank handles nothing is left to remove, and that is an error rather than an empty
  // success.
  EXPECT_EQ(d_.engine->RemoveSyncServers(d_.account, {" ", ""}).error().Message(),
            "directory: no sync server to remove");

  // A device on a remote hub is sent to the settings.
  ASSERT_OK(d_.engine->SetServerURL("https://hub.example.net"));
  EXPECT_EQ(d_.engine->ChooseStartHere(false).Message(),
            "this device is connected to a sync server. To make this computer the server, open Settings \xE2\x86\x92 "
            "Cross Device Sync");
}

TEST_F(DirectoryServiceTest, ConnectChoiceRetiresTheLocalHubOnlyWhileItIsStillThePlan) {
  int retired = 0, stopped = 0;
  // Both hooks only count their calls, which lets the steps below tell retiring the local hub from
  // stopping the server.
  d_.engine->RetireLocalHub = [&](const Context&) {
    ++retired;
    return Error();
  };
  d_.engine->StopServer = [&](const Context&) {
    ++stopped;
    return Error();
  };
  // A completed account means this computer already serves as the hub, so the choice is refused
  // until the flag is cleared again.
  ASSERT_OK(d_.db->Exec("UPDATE accounts SET setup_completed = 1"));
  EXPECT_EQ(d_.engine->ChooseConnectToHub(false).Message(),
            "this computer is already set up as your sync server. To move to another server, open Settings \xE2\x86\x92 "
            "Cross Device Sync");
  ASSERT_OK(d_.db->Exec("UPDATE accounts SET setup_completed = 0"));

  // On its own loopback hub: the hook runs, the accounts come back and the
  // address goes.
  ASSERT_OK(d_.engine->SetServerURL("http://127.0.0.1:9"));
  d_.events->Take();
  ASSERT_OK(d_.engine->ChooseConnectToHub(false));
  EXPECT_EQ(d_.engine->HubChoice(), "connect");
  EXPECT_EQ(retired, 1);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(d_.engine->BaseURL(), "");
  int told = 0;
  // Adds one for each event that has both the name and the reason, so an unrelated setup:changed
  // does not count.
  for (const auto& [name, p] : d_.events->Take()) told += name == "setup:changed" && p.value("reason", "") == "hub_choice_connect";
  EXPECT_EQ(told, 1);
  // Without a loopback address nothing is reverted.
  ASSERT_OK(d_.engine->RetireStrayLocalHub());
  EXPECT_EQ(retired, 2);
  EXPECT_EQ(stopped, 1);
  // A device on a remote hub: nothing at all.
  ASSERT_OK(d_.engine->SetServerURL("https://hub.example.net"));
  d_.events->Take();
  ASSERT_OK(d_.engine->ChooseConnectToHub(false));
  EXPECT_EQ(d_.events->Count("setup:changed"), 0);

  // The found hub is this computer's own: refused; unknown identity with a
  // local hub on disk: kept.
  CrossDeviceSyncService::OwnHubIdent own;
  own.IDs = {"h1"};
  own.Key = std::string(32, 'k');
  using R = CrossDeviceSyncService::JoinRetire;
  // Nothing found, so there is no conflict and the local hub may go even with the last argument
  // true.
  EXPECT_EQ(CrossDeviceSyncService::decideJoinRetire({}, own, true), R::kRetire);
  // A matching key is enough to refuse, even though the found hub's second field is blank.
  EXPECT_EQ(CrossDeviceSyncService::decideJoinRetire({{"r", "", std::string(32, 'k')}}, own, false), R::kRefuse);
  // A matching id is enough as well; " h1 " is trimmed before it is compared.
  EXPECT_EQ(CrossDeviceSyncService::decideJoinRetire({{"r", " h1 ", ""}}, own, false), R::kRefuse);
  // The own identity is empty here, so h2 cannot be ruled out as this computer's hub. Only the
  // last argument then decides between keeping and retiring.
  EXPECT_EQ(CrossDeviceSyncService::decideJoinRetire({{"r", "h2", ""}}, {}, true), R::kKeep);
  EXPECT_EQ(CrossDeviceSyncService::decideJoinRetire({{"r", "h2", ""}}, {}, false), R::kRetire);
}

}  // namespace
}  // namespace kestiva::services::crossdevice
