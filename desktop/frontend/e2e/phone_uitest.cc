// Settings › Phone in the real window (see page_harness.h) against the fake
// hub, through the cross-device engine's session: the pairing link carries
// the code and the hub's pinned key and its QR code shows; without the pin
// there is no link; which computer answers the phone follows a claim.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/base/assert_ok.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/db/open.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/services/crossdevice/service.h"
#include "core/services/lumbet/crossdevice_link.h"
#include "core/services/lumbet/service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "desktop/internal/lumbetwiring/lumbetwiring.h"
#include "testing/fake_hub/fake_hub.h"
#include "testing/fake_hub/lumbet/fake_hub_lumbet.h"
#include "testing/tempdir.h"

namespace kestiva {
namespace {

using services::lumbet::HubDevice;
using services::lumbet::LumbetHubLink;
using services::lumbet::SyncMode;

Json Until(const std::string& probe) { return pagetest::WaitFor(std::string(pagetest::kPageHelpers) + probe); }

// The engine's link with the hub's pin set by the test: pinning a key is
// the sealed channel's business, not the page's.
class PinnedLink final : public LumbetHubLink {
 public:
  explicit PinnedLink(std::shared_ptr<LumbetHubLink> inner) : inner_(std::move(inner)) {}
  void SetPin(std::string pin) {
    std::lock_guard lk(mu_);
    pin_ = std::move(pin);
  }
  // The relay as this computer's hub stands with it: its address and the
  // hub's id there (empty: the engine's own).
  void SetRelay(std::string url, std::string id) {
    std::lock_guard lk(mu_);
    relay_url_ = std::move(url);
    relay_id_ = std::move(id);
  }
  std::string OwnHubPin() override {
    std::lock_guard lk(mu_);
    return pin_;
  }
  std::string ServerURL() override { return inner_->ServerURL(); }
  bool HasSession() override { return inner_->HasSession(); }
  Result<std::string> GetJSON(const Context& ctx, const std::string& path) override {
    return inner_->GetJSON(ctx, path);
  }
  Result<std::string> PostJSON(const Context& ctx, const std::string& path, const std::string& body) override {
    return inner_->PostJSON(ctx, path, body);
  }
  std::optional<std::string> DataKey() override { return inner_->DataKey(); }
  Result<std::string> DeviceID() override { return inner_->DeviceID(); }
  std::string DefaultDeviceName() override { return inner_->DefaultDeviceName(); }
  Result<std::string> MintPairingCode(const Context& ctx, bool phone) override {
    return inner_->MintPairingCode(ctx, phone);
  }
  void AddNotifyHook(std::function<void()> fn) override { inner_->AddNotifyHook(std::move(fn)); }
  Result<std::vector<HubDevice>> ListDevices(const Context& ctx) override { return inner_->ListDevices(ctx); }
  SyncMode DeviceSyncMode() override {
    SyncMode m = inner_->DeviceSyncMode();
    std::lock_guard lk(mu_);
    if (!relay_url_.empty()) m.relay_id = relay_id_;
    return m;
  }
  std::string RelayURL() override {
    {
      std::lock_guard lk(mu_);
      if (!relay_url_.empty()) return relay_url_;
    }
    return inner_->RelayURL();
  }

 private:
  std::shared_ptr<LumbetHubLink> inner_;
  std::mutex mu_;  // guards the fields below
  std::string pin_, relay_url_, relay_id_;
};

struct Phone {
  testing::TempDir dir{"phone-page"};
  std::shared_ptr<db::Database> db;
  std::unique_ptr<kestiva::testing::FakeHub> hub;
  std::shared_ptr<kestiva::testing::FakeHubLumbet> lumbet;
  std::shared_ptr<services::crossdevice::CrossDeviceSyncService> engine;
  std::shared_ptr<PinnedLink> link;
  services::lumbet::LumbetService service;
  std::shared_ptr<services::shellaudit::LumbetShellAuditService> audit;
  std::string me;
};
Phone* g_phone = nullptr;

class PhonePageTest : public db::ListsTest {
 protected:
  void OpenPhone() {
    pagetest::StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Phone'); return b ? click(b) : null;"), true);
  }
  static Json Click(const std::string& label) {
    return Until("const b = byText('button', " + pagetest::Quoted(label) +
                 "); return b && !b.disabled ? click(b) : null;");
  }
};

TEST_F(PhonePageTest, ThePairingLinkCarriesTheCodeAndThePinnedKeyAndItsQRCodeShows) {
  g_phone->link->SetPin("hubkey+/=");
  OpenPhone();
  ASSERT_EQ(Click("Pair a phone"), true);
  const Json link = Until("const i = document.querySelector('.phone-link input'); return i ? i.value : null;");
  ASSERT_TRUE(link.is_string());
  EXPECT_EQ(link, "https://lumbet.kestiva.app/lumbet/#code=PHONE-7&pk=hubkey%2B%2F%3D");
  EXPECT_EQ(Until("const s = document.querySelector('.phone-qr svg'); return s ? s.querySelectorAll('rect, path').length > 0 : null;"),
            true);
  // A size a phone's camera reads from a screen, not the window's width.
  const Json size = Until("const s = document.querySelector('.phone-qr svg'); if (!s) return null; "
                          "const r = s.getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)];");
  ASSERT_TRUE(size.is_array());
  EXPECT_GE(size[0].get<int>(), 160);
  EXPECT_LE(size[0].get<int>(), 320);
  EXPECT_EQ(size[0], size[1]);
}

TEST_F(PhonePageTest, NoLinkWhileTheHubKeyIsNotPinned) {
  g_phone->link->SetPin("");
  OpenPhone();
  ASSERT_EQ(Click("Pair a phone"), true);
  EXPECT_EQ(Until("const c = document.querySelector('.phone-code code'); return c ? c.textContent : null;"), "PHONE-7");
  EXPECT_EQ(Until("return document.querySelector('.phone-no-link') ? !document.querySelector('.phone-link') && "
                  "!document.querySelector('.phone-qr') : null;"),
            true);
}

// This computer's hub as it stands with the relay, changed by the test and
// by the hub's registration (the button, or its own retry).
struct Registration {
  std::mutex mu;
  services::lumbet::RelayStanding standing;
  int tries = 0;
  int fail_first = 0;  // registrations that fail before one succeeds
};

std::shared_ptr<Registration> StandWithRelay(services::lumbet::RelayStanding standing) {
  auto reg = std::make_shared<Registration>();
  reg->standing = std::move(standing);
  g_phone->service.Relay = [reg] {
    std::lock_guard lk(reg->mu);
    return reg->standing;
  };
  g_phone->service.RegisterRelay = [reg] {
    std::lock_guard lk(reg->mu);
    ++reg->tries;
    if (reg->tries <= reg->fail_first) return Error::New(reg->standing.problem);
    reg->standing.problem.clear();
    reg->standing.retrying = false;
    g_phone->link->SetRelay("https://relay.example", "h7");
    return Error();
  };
  g_phone->link->SetRelay("https://relay.example", "");
  return reg;
}

void ForgetRelay() {
  g_phone->service.Relay = nullptr;
  g_phone->service.RegisterRelay = nullptr;
  g_phone->link->SetRelay("", "");
}

const char kUnreachable[] =
    "const a = document.querySelector('.phone-unreachable'); if (!a) return null;"
    "return [a.querySelector('.phone-unreachable-why')?.textContent ?? '',"
    "        a.querySelector('.phone-unreachable-advice')?.textContent ?? '',"
    "        a.querySelector('.phone-unreachable-reason code')?.textContent ?? '',"
    "        !!a.querySelector('.error')];";

TEST_F(PhonePageTest, AHubTheRelayCannotRegisterSaysWhyInWordsAndKeepsTheRawErrorUnderDetails) {
  g_phone->link->SetPin("hubkey");
  const std::string retrying_advice =
      "Kestiva tries again by itself, waiting a little longer each time, and pairing opens here once the relay "
      "answers. A phone cannot pair over your local network meanwhile: the sync server answers only on this "
      "computer, and a phone's browser opens the companion only at a secure address, which the relay gives.";
  struct Case {
    const char* name;
    services::lumbet::RelayStanding standing;
    std::string why, advice;
  };
  const Case cases[] = {
      {"dns",
       {false, "https://relay.example", "POST https://relay.example/hub/register: Could not resolve host: relay.example",
        true},
       "Your phone cannot reach the sync server on this computer yet: it goes through the relay, and the relay's "
       "address, relay.example, could not be looked up: this computer may be offline, or its name service is not "
       "answering.",
       retrying_advice},
      {"refused status",
       {false, "https://relay.example", "relay /hub/register returned 503", true},
       "Your phone cannot reach the sync server on this computer yet: it goes through the relay, and the relay at "
       "relay.example turned the registration down (it answered with status 503).",
       retrying_advice},
      {"no retry",
       {false, "https://relay.example", "POST https://relay.example/hub/register: Connection refused", false},
       "Your phone cannot reach the sync server on this computer yet: it goes through the relay, and nothing answered "
       "at the relay's address, relay.example.",
       "Check that this computer is online, then try again."},
      {"switched off",
       {true, "", "", false},
       "Your phone cannot reach the sync server on this computer: the relay is switched off on this computer "
       "(KESTIVA_NO_RELAY is set).",
       "Start Kestiva without KESTIVA_NO_RELAY, then pair your phone."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandWithRelay(c.standing);
    OpenPhone();
    const Json shown = Until(kUnreachable);
    ASSERT_TRUE(shown.is_array());
    EXPECT_EQ(shown[0], c.why);
    EXPECT_EQ(shown[1], c.advice);
    // The raw error is there for whoever asks, not as the screen's news.
    EXPECT_EQ(shown[2], c.standing.problem);
    EXPECT_EQ(shown[3], false);
    if (std::string(c.name) == "dns") pagetest::Snapshot("phone-settings-relay-unreachable");
    // Pairing is off while a link would lead nowhere, and says why.
    EXPECT_EQ(Until("const b = byText('button', 'Pair a phone'); if (!b) return null;"
                    "const why = document.getElementById(b.getAttribute('aria-describedby') ?? '');"
                    "return { disabled: b.disabled, why: why?.textContent ?? '', title: b.title };"),
              Json({{"disabled", true}, {"why", c.why}, {"title", c.why}}));
    EXPECT_EQ(Until("return document.querySelector('.phone-unreachable') ? !document.querySelector('.phone-qr') && "
                    "!document.querySelector('.phone-link') : null;"),
              true);
  }
  ForgetRelay();
}

TEST_F(PhonePageTest, TheScreenFollowsARegistrationThatSucceedsByItselfAndPairingWaitsForTheRelay) {
  g_phone->link->SetPin("hubkey");
  // The hub's own retry succeeds while the screen is open.
  auto reg = StandWithRelay({false, "https://relay.example", "POST https://relay.example/hub/register: timed out", true});
  OpenPhone();
  ASSERT_TRUE(Until(kUnreachable).is_array());
  {
    std::lock_guard lk(reg->mu);
    reg->standing.problem.clear();
    g_phone->link->SetRelay("https://relay.example", "h7");
  }
  EXPECT_EQ(Until("return document.querySelector('.phone-unreachable') ? null : true;"), true);

  // The user's own tries: while the relay is out of reach "Pair a phone"
  // is off; "Try again now" asks the relay, keeps the reason while it is
  // still out of reach, and pairing opens once it answers.
  reg = StandWithRelay({false, "https://relay.example", "POST https://relay.example/hub/register: timed out", true});
  {
    std::lock_guard lk(reg->mu);
    reg->fail_first = 1;
  }
  OpenPhone();
  ASSERT_TRUE(Until(kUnreachable).is_array());
  EXPECT_EQ(Until("const b = byText('button', 'Pair a phone'); return b ? b.disabled : null;"), true);
  ASSERT_EQ(Click("Try again now"), true);
  ASSERT_TRUE(pagetest::Settles(
      "one more try at the relay after Try again now",
      [&] {
        std::lock_guard lk(reg->mu);
        return reg->tries;
      },
      1));
  EXPECT_EQ(Until("const b = byText('button', 'Try again now'); return b && !b.disabled && "
                  "document.querySelector('.phone-unreachable') && !document.querySelector('.phone-code') ? true : null;"),
            true);
  ASSERT_EQ(Click("Try again now"), true);
  EXPECT_EQ(Until("return document.querySelector('.phone-unreachable') ? null : true;"), true);
  ASSERT_EQ(Click("Pair a phone"), true);
  EXPECT_EQ(Until("const s = document.querySelector('.phone-qr svg'); return s ? true : null;"), true);
  {
    std::lock_guard lk(reg->mu);
    EXPECT_EQ(reg->tries, 2);
  }
  ForgetRelay();
}

// The phone app check agrees with the pairing screen: while this computer's
// hub goes through the relay but is not registered there, the check says
// so, and does not say the phone app avoids the relay.
TEST_F(PhonePageTest, ThePhoneAppCheckAgreesThatThePhoneGoesThroughTheRelay) {
  StandWithRelay({false, "https://relay.example", "POST https://relay.example/hub/register: timed out", true});
  OpenPhone();
  ASSERT_TRUE(Until(kUnreachable).is_array());
  EXPECT_EQ(Until("const p = document.querySelector('.shell-audit-detail'); return p ? p.textContent : null;"),
            "Lumbet goes through the relay, but this computer's sync server is not registered with the relay yet. The "
            "check runs once it is.");
  ForgetRelay();
}

TEST_F(PhonePageTest, TheResponderFollowsAClaim) {
  const int64_t later = UnixMillis(std::chrono::system_clock::now()) + 60000;
  g_phone->lumbet->SetHolder("9c1d2e3f-0000-laptop", later);
  g_phone->lumbet->SetDevices(Json::array({{{"id", "9c1d2e3f-0000-laptop"}, {"name", "Work laptop"}},
                                           {{"id", g_phone->me}, {"name", "Home desktop"}, {"current", true}}}));
  // The desktop learns the holder at its first lease request.
  EXPECT_FALSE(g_phone->service.ensureLumbetLease(Context::Background(), false));
  OpenPhone();
  EXPECT_EQ(Until("const a = document.querySelector('.phone-answering'); return a && a.textContent ? a.textContent : null;"),
            "Work laptop answers the phone");
  ASSERT_EQ(Click("Answer the phone from this computer"), true);
  EXPECT_EQ(Until("const a = document.querySelector('.phone-answering'); return a && a.textContent.startsWith('This') ? a.textContent : null;"),
            "This computer answers the phone");
  EXPECT_EQ(g_phone->lumbet->Holder(), g_phone->me);
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  static Phone phone;
  g_phone = &phone;
  auto hub = kestiva::testing::FakeHub::Start();
  if (!hub) {
    std::fprintf(stderr, "phone page: fake hub: %s\n", hub.error().Message().c_str());
    return 1;
  }
  phone.hub = std::move(*hub);
  phone.lumbet = kestiva::testing::FakeHubLumbet::Attach(*phone.hub);
  phone.hub->Handle("POST", "/pair/code", [](const kestiva::testing::FakeHub::Request& req) {
    kestiva::testing::FakeHub::Response r;
    r.body = req.body == "{\"lumbet\":true}" ? "{\"code\":\"PHONE-7\"}" : "{}";
    return r;
  });
  pagetest::PageExtras extras;
  // The engine seals its session with the key source the harness installs.
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>&) {
    Phone& p = *g_phone;
    auto opened = db::OpenMailDatabase(p.dir.path());
    if (!opened) std::abort();
    p.db = *opened;
    p.engine = std::make_shared<services::crossdevice::CrossDeviceSyncService>(p.db, nullptr, nullptr);
    auto me = p.engine->deviceIdentity();
    if (p.engine->SetServerURL(p.hub->BaseURL()) || p.engine->storeTokens(p.hub->token(), "refresh") ||
        p.engine->storeDEK(std::string(32, 'k')) || !me) {
      std::fprintf(stderr, "phone page: the engine's session could not be stored\n");
      std::abort();
    }
    p.me = me->id;
    p.link = std::make_shared<PinnedLink>(services::lumbet::CrossDeviceHubLink(p.engine));
    p.service.DB = p.db;
    p.service.Link = p.link;
    p.service.Env = services::lumbet::AddressEnv{};
    bound.lumbet = &p.service;
    // The phone app check as the program wires it, over the same engine: its
    // hub on this computer uses the relay and holds no registration there.
    p.engine->RelayURL = "https://relay.example";
    p.audit = desktop::lumbetwiring::MakeShellAudit(p.db, p.engine, nullptr);
    bound.shell_audit = p.audit.get();
  };
  extras.shutdown = [] { g_phone->service.Stop(); };
  return pagetest::RunPageTests("frontend_phone_test", std::move(extras));
}
