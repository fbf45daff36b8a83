// Hub set-up in the real window (see page_harness.h) against the real
// kestiva-sync on loopback: onboarding's "Start here" warns of another sync
// server the relay lists for the address and goes on when confirmed, and
// Settings › Cross Device Sync lists that server and removes it; a
// connection link pasted in Settings › Cross Device Sync moves the account
// onto the hub while the progress card follows the steps, and the account's
// cloud-mode switch in Settings › Accounts takes it back to this computer
// and the sign-in off the hub, and the group's switch starts the group in
// cloud mode again; an account added on a joined computer follows the
// hub from its switch; and onboarding on a computer that holds an earlier
// install's server can move to a server elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/open.h"
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"
#include "core/events/emitter.h"
#include "core/netguard/netguard.h"
#include "core/join/testrelay_test.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/join_state.h"
#include "core/services/crossdevice/service.h"
#include "core/services/sync/history/history.h"
#include "core/services/sync/sync_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/shell/app.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/pairing/fake_hub_pairing.h"
#include "testing/fake_hub/records/fake_hub_records.h"
#include "testing/fake_hub/sealed/fake_hub_sealed.h"
#include "testing/sync_hub.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using services::crossdevice::CrossDeviceSyncService;

const std::string kJoinRid = "0123456789abcdef0123456789abcdef";

using pagetest::Until;

// A group "Personal" with one IMAP account on a closed port (any sync of it
// fails fast): the group's and the account's ids, 0 when they could not be
// made.
std::pair<int64_t, int64_t> OneAccount(db::Database& d, const std::string& email, bool completed) {
  db::NewAccountGroup ng;
  ng.Name = "Personal";
  auto group = db::CreateAccountGroup(d, ng);
  EXPECT_OK(group);
  if (!group) return {0, 0};
  db::NewAccount na;
  na.GroupID = group->ID;
  na.Email = email;
  na.Provider = "imap";
  // A closed port of a stand-in for a mail server on the internet.
  na.IMAPHost = "127.0.0.2";
  na.IMAPPort = 9;
  na.SetupCompleted = completed;
  auto account = db::CreateAccount(d, na);
  EXPECT_OK(account);
  return {group->ID, account ? account->ID : 0};
}

// Forwards to the page and keeps the steps of "hub:progress" in order.
class ToPage final : public events::Emitter {
 public:
  void Emit(const std::string& name, const nlohmann::json& payload) override {
    {
      std::lock_guard lk(mu_);
      ++counts_[name];
    }
    if (name == "hub:progress") {
      std::lock_guard lk(mu_);
      const std::string step = payload.value("step", "");
      if (!step.empty() && (steps_.empty() || steps_.back() != step)) steps_.push_back(step);
    }
    if (pagetest::g_app) pagetest::g_app->Emit(name, DumpJSON(payload));
  }
  bool IsAppFocused() const override { return true; }
  std::vector<std::string> Steps() {
    std::lock_guard lk(mu_);
    return steps_;
  }
  int Count(const std::string& name) {
    std::lock_guard lk(mu_);
    return counts_[name];
  }

 private:
  std::mutex mu_;
  std::vector<std::string> steps_;
  std::map<std::string, int> counts_;
};

struct World {
  testing::TempDir dir{"hubsetup-page"};
  testing::SyncHubProcess hub{KESTIVA_SYNC_BINARY, dir.path() + "/hub"};
  std::shared_ptr<db::Database> page_db;  // the page's services read it
  std::shared_ptr<ToPage> events = std::make_shared<ToPage>();
  std::shared_ptr<CrossDeviceSyncService> service;
  std::shared_ptr<db::Database> other_db;
  std::shared_ptr<CrossDeviceSyncService> other;
};
World* g_world = nullptr;

// Answers the first question of Settings › Cross Device Sync on a computer
// with nothing set up ("here", "server" or "join").
std::string Choose(const std::string& choice) {
  return "const b = document.querySelector('.xdevice-choices button[data-choice=" + choice +
         "]'); return b ? click(b) : null;";
}

// Opens what Settings › Cross Device Sync keeps behind "Change…" once
// something is set up.
const char kOpenChange[] =
    "const b = document.querySelector('button.xdevice-change'); if (!b) return null;"
    "if (b.getAttribute('aria-expanded') !== 'true') click(b);"
    "return document.querySelector('.xdevice-change-panels') ? true : null;";

// Runs first, while the page's database holds no account yet.
TEST(HubSetupPageTest, StartHereWarnsOfAnotherSyncServerForTheAddressGoesOnWhenConfirmedAndTheSettingsRemoveIt) {
  World& w = *g_world;
  auto relay = testing::FakeHub::Start();
  ASSERT_OK(relay);
  int lists = 0;
  (*relay)->HandleRelay("POST", "/directory/hubs", [&](const testing::FakeHub::Request&) {
    ++lists;
    return testing::FakeHub::Response{200, R"({"hubs":[{"handle":"h-other","kind":"desktop","platform":"linux"}]})"};
  });
  w.service->JoinRelayURL = (*relay)->BaseURL();
  // The first account is still being set up: the choice comes before it
  // finishes, and its address is the one the relay is asked about.
  const auto [group, first] = OneAccount(*w.page_db, "first@example.com", false);
  ASSERT_NE(first, 0);
  ASSERT_EQ(w.service->HubPlan(), "undecided");
  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const s = document.querySelector('section.onboarding-hub');"
                  "const b = s && byText('button', 'Start here', s); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.onboarding-hub-warning p'); return p ? p.textContent : null;"),
            "another sync server already gets mail for f***@example.com (desktop linux, asleep). If you set up here "
            "too, two sync servers get your mail and new devices cannot connect.");
  EXPECT_EQ(w.service->HubChoice(), "");
  ASSERT_EQ(Until("const b = byText('.onboarding-hub-warning button', 'Set up here anyway');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('section.onboarding-hub') ? null : true;"), true);
  EXPECT_EQ(w.service->HubChoice(), "local");
  EXPECT_EQ(lists, 1) << "confirmed from the listing already made";

  // Settings › Cross Device Sync lists that other sync server; removing it
  // asks the relay for exactly that one.
  std::string removal;
  (*relay)->HandleRelay("POST", "/directory/hubs/remove", [&](const testing::FakeHub::Request& r) {
    removal = r.body;
    return testing::FakeHub::Response{200, R"({"removed":1,"results":[{"handle":"h-other","removed":true}]})"};
  });
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
            true);
  ASSERT_EQ(Until(kOpenChange), true);
  ASSERT_EQ(Until("const b = byText('.xdevice-servers-ask button', 'Look up'); return b && !b.disabled ? click(b) : null;"),
            true);
  ASSERT_EQ(Until("const i = document.querySelector('.xdevice-servers li[data-handle=\"h-other\"] input');"
                  "return i && !i.disabled ? click(i) : null;"),
            true);
  ASSERT_EQ(Until("const b = byText('button', 'Remove the chosen'); return b && !b.disabled ? click(b) : null;"), true);
  EXPECT_EQ(Until("const n = [...document.querySelectorAll('.hint[role=status]')].find((e) => e.textContent.startsWith('Removed'));"
                  "return n ? n.textContent : null;"),
            "Removed 1.");
  EXPECT_EQ(Json::parse(removal), (Json{{"email", "first@example.com"}, {"handles", {"h-other"}}}));
  // The next test starts from an empty page database.
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
  ASSERT_OK(db::SetAppSetting(*w.page_db, "crossdevice.hub_choice", "", false));
  w.service->JoinRelayURL.clear();
}

// A computer that holds an earlier install's sync server: onboarding asks
// whether to keep it or to use a server elsewhere; the second stops it
// (its data kept), clears the mark and goes on to connecting, which a new
// start of the page still offers.
TEST(HubSetupPageTest, OnboardingOnAComputerWithAnEarlierInstallsServerCanMoveToOneElsewhere) {
  World& w = *g_world;
  db::Database& d = *w.page_db;
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.server_url", "http://127.0.0.1:9", false));
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.hub_choice", "local", false));
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.local_hub_adopted", "1", false));
  int retired = 0;
  w.service->RetireLocalHub = [&](const Context&) {
    ++retired;
    return Error();
  };
  StartPageOn(w.page_db, 0);
  EXPECT_EQ(Until("const p = document.querySelector('.onboarding-hub-adopted p'); return p ? p.textContent : null;"),
            "This computer already holds your Kestiva sync server from an earlier install.");
  ASSERT_EQ(Until("const b = byText('.onboarding-hub-adopted button', 'Use a sync server elsewhere');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('form.onboarding-hub-connect') ? true : null;"), true);
  EXPECT_EQ(w.service->HubChoice(), "connect");
  EXPECT_EQ(db::GetAppSetting(d, "crossdevice.local_hub_adopted")->value, "");
  EXPECT_EQ(retired, 1) << "the earlier install's server is stopped";
  EXPECT_EQ(w.service->BaseURL(), "") << "no longer pointed at it";
  // The choice is kept: a page started again still offers the connecting.
  StartPageOn(w.page_db, 0);
  EXPECT_EQ(Until("return document.querySelector('form.onboarding-hub-connect') ? true : null;"), true);
  w.service->RetireLocalHub = nullptr;
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.hub_choice", "", false));
  ASSERT_OK(db::SetAppSetting(d, "crossdevice.local_hub_adopted", "", false));
  ASSERT_OK(w.service->SetServerURL(""));
}

// The only account finishes its set-up while onboarding still asks: this
// computer is then the sync server, connecting elsewhere is refused, and the
// refusal stays in view although the plan it was about has settled.
TEST(HubSetupPageTest, AConnectRefusedBecauseTheAccountFinishedSettingUpMeanwhileStaysInView) {
  World& w = *g_world;
  const auto [group, account] = OneAccount(*w.page_db, "late@example.com", false);
  ASSERT_NE(account, 0);
  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const s = document.querySelector('section.onboarding-hub');"
                  "return s && byText('button', 'Connect to my server', s) ? true : null;"),
            true);
  ASSERT_OK(db::MarkAccountSetupCompleted(*w.page_db, account));
  ASSERT_EQ(Until("const b = byText('.onboarding-hub button', 'Connect to my server');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  const std::string refusal =
      "Kestiva couldn't set up the sync. This computer is already set up as your sync server. To move to another "
      "server, open Settings \xE2\x86\x92 Cross Device Sync.";
  const std::string shown = "const e = document.querySelector('.onboarding-hub .error'); return e ? e.textContent : null;";
  ASSERT_EQ(Until(shown), refusal);
  // The page asked for its status again on the refusal; a status asked for
  // now is answered after that one, so the page has taken it in by then.
  EXPECT_EQ(Until("await kestiva.callByName('services.CrossDeviceSyncService.GetStatus', []);"
                  "await new Promise((r) => setTimeout(r, 0));" +
                  shown),
            refusal);
  EXPECT_EQ(w.service->HubChoice(), "");
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
}

// The relay's join endpoints and the hub that answers the search, with the
// Sent folder the search reads kept in memory; the relay is named so that
// the found hub's relay address reaches it too (its code endpoint).
struct JoinWorld {
  join::TestRelay relay{kJoinRid};
  join::TestJoinHub hub;
  std::shared_ptr<join::MemoryMailbox> box = std::make_shared<join::MemoryMailbox>();
  std::string url() const { return "http://relay.localhost" + relay.url().substr(relay.url().rfind(':')); }
  // The notice and the pending answer for the search now running.
  void Answer(CrossDeviceSyncService& s) {
    auto e = s.joinEntry(kJoinRid);
    ASSERT_OK(e);
    const join::Attempt& a = *(*e)->attempt;
    {
      std::lock_guard lk(box->mu_);
      box->candidates.clear();
    }
    box->Add(join::BuildNotice(hub.NoticeFor("join@example.com", kJoinRid, a.DevicePublic(), a.Nonce()))->raw);
    relay.Queue(hub.Answer("pending", kJoinRid, a.DevicePublic()));
    relay.ServeCodeFor(&hub, a.DevicePublic());
  }
  std::string SpacedSAS(CrossDeviceSyncService& s) {
    auto e = s.joinEntry(kJoinRid);
    if (!e) return "";
    const join::Attempt& a = *(*e)->attempt;
    const std::string sas = join::SAS(hub.identity.Public(), a.DevicePublic(), a.Nonce());
    return sas.substr(0, 3) + " " + sas.substr(3);
  }
};

class ReadMailbox final : public join::Mailbox {
 public:
  explicit ReadMailbox(std::shared_ptr<join::MemoryMailbox> box) : box_(std::move(box)) {}
  Result<std::vector<join::Candidate>> SentNotices(const Context& ctx, TimePoint since,
                                                   const std::string& rid) override {
    return box_->SentNotices(ctx, since, rid);
  }

 private:
  std::shared_ptr<join::MemoryMailbox> box_;
};

TEST(HubSetupPageTest, AJoinByAddressShowsTheComparisonCodeGoesOnInTheBackgroundAndCountsTypedCodesDown) {
  World& w = *g_world;
  JoinWorld j;
  w.service->JoinRelayURL = j.url();
  w.service->JoinMailbox = [box = j.box](int64_t) { return std::make_unique<ReadMailbox>(box); };
  const auto [group, account] = OneAccount(*w.page_db, "join@example.com", true);
  ASSERT_NE(account, 0);
  ASSERT_OK(db::SetAppSetting(*w.page_db, "crossdevice.hub_choice", "connect", false));

  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
            true);
  ASSERT_EQ(Until(Choose("join")), true);
  const std::string find = "const b = byText('.join-by-address button', 'Find my sync server');"
                           "return b && !b.disabled ? click(b) : null;";
  ASSERT_EQ(Until(find), true);
  EXPECT_EQ(Until("const p = document.querySelector('.join-by-address .join-state');"
                  "return p && p.textContent.startsWith('Looking for the notice') ? p.textContent : null;"),
            "Looking for the notice from your sync server in the Sent folder of join@example.com\xE2\x80\xA6");

  // The notice lands in Sent: the code is shown large, with where else to
  // see it; the search then goes on in the background and the move to the
  // found server is accepted there.
  j.Answer(*w.service);
  const std::string sas = j.SpacedSAS(*w.service);
  const std::string shown = "const p = document.querySelector('.join-by-address .join-sas');"
                            "return p ? p.textContent : null;";
  EXPECT_EQ(Until(shown), sas);
  EXPECT_EQ(Until("const p = document.querySelector('.join-by-address .hint'); return p ? p.textContent : null;"),
            "The same code is in the subject of the notice in the Sent folder of join@example.com. You can see it "
            "from any device or mail client connected to that account.");
  ASSERT_EQ(Until("const b = byText('.join-wait button', 'Continue in the background');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  ASSERT_EQ(Until("const b = byText('.join-by-address button', 'Done'); return b && !b.disabled ? click(b) : null;"),
            true);
  // The background loop's check announces the found server once.
  w.service->joinBackgroundTick();
  EXPECT_EQ(w.events->Count("join:found-later"), 1);
  EXPECT_EQ(Until("const p = document.querySelector('.join-background li[data-request=\"" + kJoinRid +
                  "\"] .join-sas'); return p ? p.textContent : null;"),
            sas);
  ASSERT_EQ(Until("const b = byText('.join-background button', 'Move this computer to it');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.join-background .join-state'); return p ? p.textContent : null;"),
            "This computer moves to it as soon as your sync server approves.");
  {
    auto e = w.service->joinEntry(kJoinRid);
    ASSERT_OK(e);
    std::lock_guard lk(w.service->joinSt->mu);
    EXPECT_EQ((*e)->mode, "background");
    EXPECT_TRUE((*e)->moveAccepted);
  }
  const int cancels = j.relay.cancels;
  ASSERT_EQ(Until("const b = byText('.join-background button', 'Stop looking'); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('.join-background li') ? null : true;"), true);
  EXPECT_EQ(j.relay.cancels, cancels + 1);

  // A new search: a wrong typed code counts the tries down; the right one
  // approves the search, and the page goes on to connect this computer.
  ASSERT_EQ(Until(find), true);
  ASSERT_EQ(Until("return document.querySelector('.join-by-address[data-request]') ? true : null;"), true);
  j.Answer(*w.service);
  EXPECT_EQ(Until(shown), j.SpacedSAS(*w.service));
  ASSERT_EQ(Until("const f = document.querySelector('form.join-code'); if (!f) return null;"
                  "type(f.querySelector('input'), '000 000'); return true;"),
            true);
  ASSERT_EQ(Until("const b = byText('form.join-code button', 'Connect with this code');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.join-by-address .error'); return p ? p.textContent : null;"),
            "Kestiva couldn't connect with that code. That code is not right. You have 4 tries left.");
  ASSERT_EQ(Until("const f = document.querySelector('form.join-code'); if (!f) return null;"
                  "type(f.querySelector('input'), '123-456'); return true;"),
            true);
  ASSERT_EQ(Until("const b = byText('form.join-code button', 'Connect with this code');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('.join-by-address.state-approved') ? true : null;"), true);
  EXPECT_EQ(j.hub.tries, 3);
  EXPECT_FALSE(j.hub.bind_key.empty());
  // No sync server listens behind the relay here, so connecting fails and
  // the page says so.
  EXPECT_EQ(Until("const p = document.querySelector('.join-by-address .error');"
                  "return p && !p.textContent.startsWith('that code') ? true : null;"),
            true);

  w.service->CancelJoin(kJoinRid);
  w.service->JoinRelayURL.clear();
  w.service->JoinMailbox = nullptr;
  ASSERT_OK(w.service->SetServerURL(""));
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
  ASSERT_OK(db::SetAppSetting(*w.page_db, "crossdevice.hub_choice", "", false));
}

TEST(HubSetupPageTest, AnApprovedSearchConnectsThisComputerToTheHubItFound) {
  World& w = *g_world;
  // The fake hub plays the relay too, under a name whose subdomains reach
  // it, so that the found hub's relay address is this server.
  auto started_hub = testing::FakeHub::Start();
  ASSERT_OK(started_hub);
  testing::FakeHub& hub = **started_hub;
  auto records = testing::FakeHubRecords::Attach(hub);
  auto pairing = testing::FakeHubPairing::Attach(hub);
  auto sealed = testing::FakeHubSealed::Attach(hub, "hub-a");
  join::TestJoinHub signer;
  signer.identity = sealed->Identity();
  const std::string rid = "abcdefabcdefabcdefabcdefabcdef01";
  std::mutex mu;  // guards answers
  std::vector<std::string> answers;
  hub.HandleRelay("POST", "/join/request", [&](const testing::FakeHub::Request&) {
    return testing::FakeHub::Response{202, R"({"requestId":")" + rid + R"("})"};
  });
  hub.HandleRelay("GET", "/join/answer/" + rid, [&](const testing::FakeHub::Request&) {
    std::lock_guard lk(mu);
    return testing::FakeHub::Response{200, Json{{"answers", answers}}.dump()};
  });
  hub.HandleRelay("POST", "/join/cancel", [](const testing::FakeHub::Request&) {
    return testing::FakeHub::Response{200, "{}"};
  });
  hub.Handle("GET", "/standin/credential/present",
             [](const testing::FakeHub::Request&) { return testing::FakeHub::Response{200, R"({"present":true})"}; });
  std::vector<std::string> synced;  // the accounts the hub was asked to sync; guarded by mu
  hub.Handle("POST", "/standin/sync", [&](const testing::FakeHub::Request& r) {
    std::lock_guard lk(mu);
    synced.push_back(r.Header("X-Kestiva-Account"));
    return testing::FakeHub::Response{202, "{}"};
  });
  // The desktop that made the sync user mints the code of the approval.
  testing::TempDir first_dir{"hubsetup-first"};
  auto first_db = db::OpenMailDatabase(first_dir.path());
  ASSERT_OK(first_db);
  CrossDeviceSyncService first(*first_db, nullptr, nullptr);
  ASSERT_OK(first.SetServerURL(hub.BaseURL()));
  ASSERT_OK(first.PairNew(Context()));
  auto code = first.GeneratePairingCode(Context());
  ASSERT_OK(code);

  JoinWorld j;  // only its Sent folder
  const std::string relay = "http://relay.localhost" + hub.BaseURL().substr(hub.BaseURL().rfind(':'));
  w.service->JoinRelayURL = relay;
  w.service->RelayURL = relay;
  w.service->JoinMailbox = [box = j.box](int64_t) { return std::make_unique<ReadMailbox>(box); };
  const auto [group, account] = OneAccount(*w.page_db, "join@example.com", true);
  ASSERT_NE(account, 0);
  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
            true);
  ASSERT_EQ(Until(Choose("join")), true);
  ASSERT_EQ(Until("const b = byText('.join-by-address button', 'Find my sync server');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  ASSERT_EQ(Until("return document.querySelector('.join-by-address[data-request]') ? true : null;"), true);
  {
    auto e = w.service->joinEntry(rid);
    ASSERT_OK(e);
    const join::Attempt& a = *(*e)->attempt;
    j.box->Add(join::BuildNotice(signer.NoticeFor("join@example.com", rid, a.DevicePublic(), a.Nonce()))->raw);
    std::lock_guard lk(mu);
    answers.push_back(encryption::Base64Encode(signer.Answer("approved", rid, a.DevicePublic(), *code)));
  }
  const std::string hub_url = "http://hub-a.relay.localhost" + hub.BaseURL().substr(hub.BaseURL().rfind(':'));
  EXPECT_EQ(Until("const p = [...document.querySelectorAll('.xdevice-role')].find((e) => "
                  "e.textContent.startsWith('This computer uses a sync server elsewhere')); return p ? p.textContent : null;"),
            "This computer uses a sync server elsewhere: " + hub_url);
  EXPECT_EQ(w.service->BaseURL(), hub_url);
  EXPECT_EQ(pairing->Devices().size(), 2u);
  EXPECT_FALSE(w.service->joinEntry(rid));

  // An account added later, here: its switch in Settings › Accounts hands
  // it to the joined server as the join did the first one.
  db::NewAccount later;
  later.GroupID = group;
  later.Email = "later@example.com";
  later.Provider = "imap";
  later.IMAPHost = "127.0.0.1";
  later.IMAPPort = 9;
  later.SetupCompleted = true;
  auto added = db::CreateAccount(*w.page_db, later);
  ASSERT_OK(added);
  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Accounts'); return b ? click(b) : null;"), true);
  const std::string later_row =
      "document.querySelector('.cloud-mode li[data-account=\"" + std::to_string(added->ID) + "\"]')";
  ASSERT_EQ(Until("const r = " + later_row + "; const i = r && r.querySelector('input');"
                  "return i && !i.checked && !i.disabled ? click(i) : null;"),
            true);
  EXPECT_EQ(Until("const r = " + later_row + "; return r && r.textContent.includes('synced by your sync server') ? true : null;"),
            true);
  EXPECT_TRUE(db::GetAccount(*w.page_db, added->ID)->CloudMode);
  {
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(synced.begin(), synced.end(), "later@example.com"), synced.end());
  }

  w.service->JoinRelayURL.clear();
  w.service->RelayURL.clear();
  w.service->JoinMailbox = nullptr;
  ASSERT_OK(w.service->SetServerURL(""));
  ASSERT_OK(w.service->storeTokens("", ""));
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
}

TEST(HubSetupPageTest, TheDevicesThatJoinedByAddressAndTheHeldRequestsAreListedRemovedAndFreed) {
  World& w = *g_world;
  auto hub = testing::FakeHub::Start();
  ASSERT_OK(hub);
  std::mutex mu;  // guards the lists and the posts
  std::vector<std::string> joined = {"rid-laptop"}, posts;
  (*hub)->Handle("GET", "/join/requests", [&](const testing::FakeHub::Request&) {
    std::lock_guard lk(mu);
    Json list = Json::array();
    for (const auto& rid : joined) {
      list.push_back({{"requestId", rid}, {"deviceId", "dev-" + rid}, {"deviceName", rid == "rid-laptop" ? "Work laptop" : "Home PC"},
                      {"account", "join@example.com"}, {"joinedAt", 1700000000000}, {"how", "code"}});
    }
    return testing::FakeHub::Response{200, Json{{"joined", list}}.dump()};
  });
  (*hub)->Handle("GET", "/join/held", [&](const testing::FakeHub::Request&) {
    return testing::FakeHub::Response{
        200, R"({"held":[{"requestId":"rid-held","account":"join@example.com","deviceName":"Phone",)"
             R"("createdAt":1700000000000,"holdUntil":1700086400000}]})"};
  });
  (*hub)->Handle("POST", "/join/remove", [&](const testing::FakeHub::Request& r) {
    std::lock_guard lk(mu);
    posts.push_back(r.body);
    joined.clear();
    return testing::FakeHub::Response{200, "{}"};
  });
  (*hub)->Handle("POST", "/join/free", [&](const testing::FakeHub::Request&) {
    return testing::FakeHub::Response{502, R"({"error":"relay_unreachable"})"};
  });
  const auto [group, account] = OneAccount(*w.page_db, "join@example.com", true);
  ASSERT_NE(account, 0);
  ASSERT_OK(w.service->SetServerURL((*hub)->BaseURL()));
  ASSERT_OK(w.service->storeTokens((*hub)->token(), ""));

  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
            true);
  ASSERT_EQ(Until(kOpenChange), true);
  EXPECT_EQ(Until("const l = document.querySelector('.join-joined li[data-request=\"rid-laptop\"]');"
                  "return l ? l.textContent.startsWith('Work laptop joined as join@example.com with a typed code') : null;"),
            true);
  // Freeing an address the relay cannot be reached for says so.
  ASSERT_EQ(Until("const b = byText('.join-held li[data-request=\"rid-held\"] button', 'Free the address');"
                  "return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = [...document.querySelectorAll('.settings-panel .error')].find((e) => "
                  "e.closest('.settings-panel').querySelector('.join-held')); return p ? p.textContent : null;"),
            "Kestiva couldn't finish that. The relay is unreachable. Try again.");
  ASSERT_EQ(Until("const b = byText('.join-joined button', 'Remove the device'); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("return document.querySelector('.join-joined li') ? null : true;"), true);
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(Json::parse(posts[0]), (Json{{"requestId", "rid-laptop"}}));
    joined = {"rid-home"};
  }
  // A new device joins: the watch's look announces it and the list follows.
  w.service->checkJoinRequests();
  EXPECT_EQ(Until("const l = document.querySelector('.join-joined li[data-request=\"rid-home\"] .join-device-name');"
                  "return l ? l.textContent : null;"),
            "Home PC");

  ASSERT_OK(w.service->SetServerURL(""));
  ASSERT_OK(w.service->storeTokens("", ""));
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
}

// A computer with nothing set up: Settings › Cross Device Sync says so and
// asks one question first; each answer shows only its own steps.
TEST(HubSetupPageTest, CrossDeviceSyncAsksFirstAndShowsOnlyTheStepsOfTheAnswer) {
  World& w = *g_world;
  const auto [group, account] = OneAccount(*w.page_db, "me@example.com", true);
  ASSERT_NE(account, 0);
  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
            true);
  // What the section offers, as the user sees it.
  const std::string offered = R"JS(
    const s = document.querySelector('.settings-sync');
    if (!s || !s.querySelector('.xdevice-choices')) return null;
    const has = (sel) => !!s.querySelector(sel);
    const button = (t) => [...s.querySelectorAll('button')].some((b) => b.textContent.trim() === t);
    return {
      state: s.querySelector('.xdevice-standing')?.textContent ?? '',
      choices: [...s.querySelectorAll('.xdevice-choices button strong')].map((b) => b.textContent),
      pressed: [...s.querySelectorAll('.xdevice-choices button[aria-pressed=true]')].map((b) => b.dataset.choice),
      startHere: button('Make this computer the sync server'),
      link: s.querySelector('form.xdevice-connect label')?.firstChild?.textContent ?? '',
      byAddress: has('.join-by-address'),
      overlapping: has('label.xdevice-switch') || has('form.xdevice-repair') || has('form.xdevice-server') ||
                   button('Pair another desktop') || button('Invite a device'),
    };)JS";
  Json first = Until(offered);
  ASSERT_TRUE(first.is_object()) << first;
  EXPECT_EQ(first["state"], "Cross-device sync is not set up on this computer.");
  EXPECT_EQ(first["choices"], Json({"This computer", "A server I run", "Join my other device"}));
  EXPECT_EQ(first["pressed"], Json::array());
  EXPECT_EQ(first["startHere"], false);
  EXPECT_EQ(first["link"], "");
  EXPECT_EQ(first["byAddress"], false);
  EXPECT_EQ(first["overlapping"], false);
  struct Case {
    const char* choice;
    bool start_here;
    const char* link;
    bool by_address;
  } cases[] = {
      {"here", true, "", false},
      {"server", false, "Connection link from your sync server", false},
      {"join", false, "Link from your other device", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Until(Choose(c.choice)), true) << c.choice;
    Json got = Until("const o = (() => {" + offered + "})(); return o && o.pressed[0] === " +
                     pagetest::Quoted(c.choice) + " ? o : null;");
    ASSERT_TRUE(got.is_object()) << c.choice << ": " << got;
    EXPECT_EQ(got["startHere"], c.start_here) << c.choice;
    EXPECT_EQ(got["link"], c.link) << c.choice;
    EXPECT_EQ(got["byAddress"], c.by_address) << c.choice;
    EXPECT_EQ(got["overlapping"], false) << c.choice;
  }
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
}

// A computer that took part in sync before is told so on the entry
// screen, with the sign of it, above the same first question.
TEST(HubSetupPageTest, TheEntryScreenSaysWhenThisComputerSyncedBefore) {
  World& w = *g_world;
  const auto [group, account] = OneAccount(*w.page_db, "me@example.com", true);
  ASSERT_NE(account, 0);
  ASSERT_OK(db::SetAppSetting(*w.page_db, "crossdevice.paired_once", "1", false));
  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
            true);
  Json facts = Until(
      "const s = document.querySelector('.settings-sync'); if (!s || !s.querySelector('.xdevice-choices')) return null;"
      "const l = [...s.querySelectorAll('.xdevice-entry-facts li')].map((x) => x.textContent);"
      "return l.some((t) => t.includes('before')) ? l : null;");
  ASSERT_TRUE(facts.is_array()) << facts;
  EXPECT_EQ(facts[0],
            "This computer took part in cross-device sync before (this device held a sync session before): setting "
            "it up joins your devices again.");
  ASSERT_OK(db::DeleteAppSetting(*w.page_db, "crossdevice.paired_once"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
}

TEST(HubSetupPageTest, ALinkMovesTheAccountOntoTheHubAndItsCloudSwitchBringsItBack) {
  World& w = *g_world;
  db::Database& d = *w.page_db;
  // Its first sync never finished here (see the group's switch below).
  const auto [group, account] = OneAccount(d, "me@example.com", false);
  ASSERT_NE(account, 0);
  auto sealed = encryption::Encrypt("imap-password");
  ASSERT_OK(sealed);
  ASSERT_OK(db::CreateAccountCredential(d, account, "password", *sealed, std::nullopt, std::nullopt));

  // The other desktop made the sync user and shares a code.
  const std::string url = w.hub.URL();
  ASSERT_OK(w.other->SetServerURL(url));
  auto code = w.other->PairNew(Context());
  ASSERT_OK(code);

  StartPageOn(w.page_db, group);
  ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Cross Device Sync'); return b ? click(b) : null;"),
            true);
  ASSERT_EQ(Until(Choose("server")), true);
  ASSERT_EQ(Until("const f = document.querySelector('form.xdevice-connect'); if (!f) return null;"
                  "type(f.querySelector('input'), " +
                  pagetest::Quoted(url + "#code=" + *code) + "); return true;"),
            true);
  ASSERT_EQ(Until("const f = document.querySelector('form.xdevice-connect');"
                  "const b = f && byText('button', 'Connect', f); return b && !b.disabled ? click(b) : null;"),
            true);
  EXPECT_EQ(Until("const p = document.querySelector('.hub-progress.ok .hub-progress-headline');"
                  "return p ? p.textContent : null;"),
            "Your sync server is set up.");
  EXPECT_EQ(w.events->Steps(), (std::vector<std::string>{"identity", "signin", "accounts", "settings", "sync"}));
  EXPECT_TRUE(w.other->standinCredentialPresent(Context(), "me@example.com"));
  EXPECT_EQ(Until("const p = document.querySelector('.xdevice-role'); return p ? p.textContent : null;"),
            "This computer is the sync server for your accounts.");

  // Settings › Accounts: the account is synced by the hub; switched back.
  ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Accounts'); return b ? click(b) : null;"), true);
  const std::string row = "document.querySelector('.cloud-mode li[data-account=\"" + std::to_string(account) + "\"]')";
  ASSERT_EQ(Until("const r = " + row + "; const i = r && r.querySelector('input');"
                  "return i && i.checked && !i.disabled ? click(i) : null;"),
            true);
  EXPECT_EQ(Until("const r = " + row + "; return r && r.textContent.includes('synced by this computer') ? true : null;"),
            true);
  auto after = db::GetAccount(d, account);
  ASSERT_OK(after);
  EXPECT_FALSE(after->CloudMode);
  EXPECT_FALSE(w.other->standinCredentialPresent(Context(), "me@example.com"));
  EXPECT_TRUE(w.service->PendingCredentialDeletions().empty());

  // The group's switch: the group is chosen for cloud mode and starts
  // there with its account, this computer's changes are on the hub when
  // the switch settles, and the features send their state again.
  // The account's first sync never finished here: the group's move to the
  // sync server finishes its set-up.
  EXPECT_FALSE(db::GetAccount(d, account)->SetupCompleted);
  std::atomic<int> tails{0};
  w.service->TailBackfillers = {std::make_shared<services::crossdevice::FuncBackfiller>("features", [&tails] {
    ++tails;
    return Error();
  })};
  ASSERT_EQ(Until("const i = document.querySelector('.cloud-mode-group input');"
                  "return i && !i.checked && !i.disabled ? click(i) : null;"),
            true);
  EXPECT_EQ(Until("const i = document.querySelector('.cloud-mode-group input');"
                  "return i && i.checked && !i.disabled ? true : null;"),
            true);
  EXPECT_EQ(Until("const r = " + row + "; return r && r.textContent.includes('synced by your sync server') ? true : null;"),
            true);
  EXPECT_TRUE(db::GetAccount(d, account)->CloudMode);
  EXPECT_TRUE(w.other->standinCredentialPresent(Context(), "me@example.com"));
  EXPECT_EQ(w.service->OutboxDepth().value_or(-1), 0) << "uploaded before the switch settled";
  EXPECT_TRUE(pagetest::Settles("one history backfill started for the switched account", [&] { return tails.load(); }, 1));
  EXPECT_TRUE(pagetest::Eventually([&] { return db::GetAccount(d, account)->SetupCompleted; }))
      << "the switched account's set-up never completed";
  w.service->TailBackfillers.clear();
}

// "Use Kestiva on several devices?" on the first run stands in the form's
// column above it, never squeezed beside it, and the address field is not
// spell-checked; once the first account is added and while it is set up,
// the question is one banner line above the panes, not a heading.
TEST(HubSetupPageTest, TheSeveralDevicesQuestionSitsAboveTheFormThenOnOneLine) {
  World& w = *g_world;
  StartPageOn(w.page_db, 0);
  Json first = Until(R"JS(
    const q = document.querySelector('section.onboarding-hub');
    const f = document.querySelector('form.add-account');
    if (!q || !f) return null;
    const a = q.getBoundingClientRect(), b = f.getBoundingClientRect();
    return { above: a.bottom <= b.top, sameColumn: Math.abs(a.left - b.left) < 2 && Math.abs(a.width - b.width) < 2,
             spellcheck: f.querySelector('input[name=address]').spellcheck };)JS");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["above"], true);
  EXPECT_EQ(first["sameColumn"], true);
  EXPECT_EQ(first["spellcheck"], false);

  const auto [group, account] = OneAccount(*w.page_db, "first@example.com", false);
  ASSERT_NE(account, 0);
  StartPageOn(w.page_db, group);
  Json line = Until(R"JS(
    const q = document.querySelector('.app > section.onboarding-hub');
    if (!q || !document.querySelector('.panes')) return null;
    const h = q.querySelector('h2').getBoundingClientRect();
    const b = byText('button', 'Start here', q).getBoundingClientRect();
    const mid = (r) => r.top + r.height / 2;
    return { oneLine: Math.abs(mid(h) - mid(b)) < 6, height: q.getBoundingClientRect().height,
             heading: parseFloat(getComputedStyle(q.querySelector('h2')).fontSize) > parseFloat(getComputedStyle(document.body).fontSize) };)JS");
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["oneLine"], true) << line;
  EXPECT_LT(line["height"].get<double>(), 60) << line;
  EXPECT_EQ(line["heading"], false) << line;
  ASSERT_OK(w.page_db->Exec("DELETE FROM accounts"));
  ASSERT_OK(w.page_db->Exec("DELETE FROM account_groups"));
}

}  // namespace
}  // namespace kestiva

namespace kestiva {
services::sync::SyncService g_sync;
std::unique_ptr<services::sync::history::HistoryService> g_history;
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  ::setenv("KESTIVA_ENCRYPTION_KEY", "hubsetup-page-key", 0);
  // 127.0.0.2 stands for a mail server on the internet.
  netguard::SetTestPublicAddressesForTesting(true);
  static World world;
  g_world = &world;
  if (!::testing::GTEST_FLAG(list_tests)) {
    if (Error e = world.hub.Start()) {
      std::fprintf(stderr, "%s\n", e.Message().c_str());
      return 1;
    }
  }
  std::filesystem::create_directories(world.dir.path() + "/other");
  auto other = db::OpenMailDatabase(world.dir.path() + "/other");
  if (!other) {
    std::fprintf(stderr, "%s\n", other.error().Message().c_str());
    return 1;
  }
  world.other_db = *other;
  world.other = std::make_shared<CrossDeviceSyncService>(world.other_db, nullptr, nullptr);
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    g_world->page_db = initial;
    auto metasync = std::make_shared<services::crossdevice::MetasyncService>(initial);
    g_world->service = std::make_shared<CrossDeviceSyncService>(initial, metasync, g_world->events);
    bound.crossdevice = g_world->service.get();
    // The onboarding operations the cloud switches finish a set-up with;
    // the sync service itself is not bound (it would start sessions).
    g_sync.DB = initial;
    g_history = std::make_unique<services::sync::history::HistoryService>(g_sync);
    bound.history = g_history.get();
  };
  extras.shutdown = [] {
    g_history.reset();
    g_world->service.reset();
    g_world->other.reset();
    g_world->hub.Stop();
  };
  return pagetest::RunPageTests("frontend_hubsetup_test", std::move(extras));
}
