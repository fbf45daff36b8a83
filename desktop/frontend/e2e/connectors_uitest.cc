// Settings › Connectors in the real window over a mail database on disk
// (see page_harness.h), against real MCP peers from npm: the reference
// server added as a local server shows its writing tool as such until the
// user allows it, and the SDK's example server is connected by signing in
// (a test opener plays the browser).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/base/json.h"
#include "core/db/mcp/mcp_servers.h"
#include "core/db/testing/lists_fixture_test.h"
#include "core/netguard/netguard.h"
#include "core/services/mcp/mcp_service.h"
#include "desktop/bindings.h"
#include "desktop/frontend/e2e/page_harness.h"
#include "testing/fake_oauth/fake_oauth.h"
#include "testing/mcp_peers/peers.h"

namespace kestiva {
namespace {

using pagetest::StartPageOn;
using pagetest::WaitFor;

// Borrowed pointer to the service that main owns. The bind hook puts the same object into
// bound.mcp, so a test that calls it directly meets the state the window works with. It is null
// before bind has run and again after shutdown.
services::mcp::MCPService* g_connectors = nullptr;

// The name lands inside a double-quoted attribute value, so a name with a space such as "SDK
// example" works, while one holding a double quote would break the selector.
constexpr const char* kConnector = R"JS(
  const connector = (name) => document.querySelector(`.connector[data-connector="${name}"]`);
)JS";

// The helpers and `connector` are pasted in front of the probe as plain script text, so a probe
// must not declare those names again. Probes return null while the page is not ready and a value
// once it is.
Json Until(const std::string& probe) { return WaitFor(std::string(pagetest::kPageHelpers) + kConnector + probe); }

// The test opener plays the browser against the demo authorization server.
Error PlayBrowser(const std::string& url) {
  // The page that the sign-in ends on is dropped; just a failure to get there is passed back to
  // the service.
  auto page = testing::PlayBrowserAt(url);
  return page ? Error() : page.error();
}

class ConnectorsPageTest : public db::ListsTest {
 protected:
  void SetUp() override {
    db::ListsTest::SetUp();
    // This switch outlives a single test, so TearDown sets it back. GoogleTest runs TearDown even
    // when an assertion in SetUp fails, so the setting does not leak into the next test.
    netguard::SetAllowPrivateForTesting(true);
    StartPageOn(db_, group_);
    ASSERT_EQ(Until("const b = document.querySelector('button.open-settings'); return b ? click(b) : null;"), true);
    ASSERT_EQ(Until("const b = byText('.settings-nav button', 'Connectors'); return b ? click(b) : null;"), true);
  }
  void TearDown() override { netguard::SetAllowPrivateForTesting(false); }

  std::optional<db::MCPServerRow> Row(const std::string& name) {
    // A failed query and a missing row both come back as an empty optional, so ASSERT_TRUE(row)
    // does not tell them apart.
    auto r = db::GetMCPServer(db(), group_, name);
    return r && *r ? *r : std::optional<db::MCPServerRow>();
  }
};

TEST_F(ConnectorsPageTest, LocalServerWritingToolIsAllowedExplicitly) {
  auto cmd = testing::EverythingStdio();
  // The arguments travel as a JSON array, which is also a valid script literal, so quotes and
  // backslashes survive. The page joins them with newlines because the field takes one argument
  // per line.
  Json script = Json::array();
  for (const auto& a : cmd.args) script.push_back(a);
  ASSERT_EQ(Until(std::string(R"JS(
    const form = document.querySelector('form[aria-label="Add local server"]');
    if (!form) return null;
    type(form.querySelector('input[name="name"]'), "everything");
    type(form.querySelector('input[name="command"]'), )JS") +
                  Json(cmd.program).dump() + R"JS();
    type(form.querySelector('textarea[name="args"]'), )JS" + script.dump() + R"JS(.join("\n"));
    return true;)JS"),
            true);
  // Typing and clicking are separate probes: this one returns null while the button is disabled
  // and is tried again until the form accepts what was typed.
  ASSERT_EQ(Until(R"JS(
    const form = document.querySelector('form[aria-label="Add local server"]');
    const b = byText("button", "Add local server", form);
    return b && !b.disabled ? click(b) : null;)JS"),
            true);
  // Listed as local, stored as a command connector.
  Json badges = Until(R"JS(
    const c = connector("everything");
    return c ? [...c.querySelectorAll(".badge")].map((b) => b.textContent) : null;)JS");
  // The whole array is compared, so a missing badge, an extra one or another order fails.
  EXPECT_EQ(badges, Json::array({"local", "connected"}));
  auto row = Row("everything");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Transport, "stdio");
  // Equality here shows that splitting the text area's lines gave back the list that was joined
  // above.
  EXPECT_EQ(row->Args, cmd.args);

  // Its tools: toggle-simulated-logging writes and is off until allowed.
  ASSERT_EQ(Until("const c = connector('everything'); const b = c && byText('button', 'Tools', c); return b ? click(b) : null;"),
            true);
  Json tool = Until(R"JS(
    const t = document.querySelector('.tool[data-tool="toggle-simulated-logging"]');
    if (!t) return null;
    return { writes: !!t.querySelector('.badge-writes'), allowed: t.querySelector('input[role="switch"]').checked };)JS");
  EXPECT_EQ(tool, (Json{{"writes", true}, {"allowed", false}}));
  // The contrast to the tool above: one that does not write carries no badge and is allowed from
  // the start.
  Json echo = Until(R"JS(
    const t = document.querySelector('.tool[data-tool="echo"]');
    return t ? { writes: !!t.querySelector('.badge-writes'), allowed: t.querySelector('input[role="switch"]').checked } : null;)JS");
  EXPECT_EQ(echo, (Json{{"writes", false}, {"allowed", true}}));
  // This call goes past the window, so it shows that the service itself refuses the tool and that
  // the switch is more than display.
  auto refused = g_connectors->CallServerTool(Context(), group_, "everything", "toggle-simulated-logging", "{}");
  ASSERT_FALSE(refused);
  // The wording is checked so that an unrelated failure, such as a server that did not start, does
  // not pass for the refusal.
  EXPECT_NE(refused.error().Message().find("can modify data"), std::string::npos);

  ASSERT_EQ(Until(R"JS(
    const s = document.querySelector('input[aria-label="Allow toggle-simulated-logging"]');
    return s && !s.disabled ? click(s) : null;)JS"),
            true);
  // The row is read after the switch is both checked and enabled again, not straight after the
  // click.
  ASSERT_EQ(Until(R"JS(
    const s = document.querySelector('input[aria-label="Allow toggle-simulated-logging"]');
    return s && s.checked && !s.disabled ? true : null;)JS"),
            true);
  // The earlier row is a copy and does not follow the database, so it is fetched anew.
  row = Row("everything");
  ASSERT_TRUE(row);
  EXPECT_NE(std::find(row->AllowedTools.begin(), row->AllowedTools.end(), "toggle-simulated-logging"),
            row->AllowedTools.end());
  // The same call with the same arguments as the refused one; the user's permission is what
  // changed in between.
  auto ran = g_connectors->CallServerTool(Context(), group_, "everything", "toggle-simulated-logging", "{}");
  EXPECT_TRUE(ran) << ran.error().Message();
}

TEST_F(ConnectorsPageTest, ConnectsTheSDKExampleBySigningIn) {
  auto peer = testing::NodePeer::StartSDKOAuthExample();
  ASSERT_TRUE(peer) << peer.error().Message();
  // The two inputs are taken by position, name first and address second, so a new input before
  // them in the panel would shift both.
  ASSERT_EQ(Until(R"JS(
    const p = document.querySelector('.add-address');
    if (!p) return null;
    const [name, url] = p.querySelectorAll('input');
    type(name, "SDK example");
    type(url, )JS" + Json((*peer)->URL()).dump() +
                  R"JS();
    return true;)JS"),
            true);
  ASSERT_EQ(Until(R"JS(
    const b = byText('.add-address button', 'Connect with sign-in');
    return b && !b.disabled ? click(b) : null;)JS"),
            true);
  Json badges = Until(R"JS(
    const c = connector("SDK example");
    return c ? [...c.querySelectorAll(".badge")].map((b) => b.textContent) : null;)JS");
  // No "local" badge here, unlike the command connector. The peer's log is printed on a mismatch,
  // since a failed sign-in may show up there.
  EXPECT_EQ(badges, Json::array({"connected"})) << (*peer)->LogTail();
  auto row = Row("SDK example");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->AuthType, "oauth");
  EXPECT_EQ(row->Resource, (*peer)->URL());
  // The stored token is only checked for being present; its content differs from run to run.
  EXPECT_FALSE(row->TokenEnc.empty());
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  using namespace kestiva;
  ::testing::InitGoogleTest(&argc, argv);
  static std::unique_ptr<services::mcp::MCPService> connectors;
  pagetest::PageExtras extras;
  extras.bind = [](desktop::BoundServices& bound, const std::shared_ptr<db::Database>& initial) {
    connectors = std::make_unique<services::mcp::MCPService>();
    connectors->DB = initial;
    // Set before the service is handed to the page, so a sign-in started there reaches the test
    // opener.
    connectors->OpenBrowser = PlayBrowser;
    g_connectors = connectors.get();
    bound.mcp = connectors.get();
  };
  // The database is swapped inside the existing service, which keeps g_connectors and bound.mcp
  // pointing at a live object.
  extras.use_database = [](const std::shared_ptr<db::Database>& database) { connectors->DB = database; };
  extras.shutdown = [] {
    // Cleared before the owner lets go, so the global does not dangle.
    g_connectors = nullptr;
    connectors.reset();
  };
  return pagetest::RunPageTests("frontend_connectors_test", std::move(extras));
}
