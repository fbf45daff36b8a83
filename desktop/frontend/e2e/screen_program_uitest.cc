// The built program on a small screen at twice the scale (1400x900 device
// pixels, 700x450 logical), as a laptop with GDK_SCALE=2 has it: the window
// must fit the screen, so none of its own controls lies beyond the edge.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "desktop/frontend/e2e/program_driver.h"
#include "desktop/frontend/e2e/program_env.h"
#include "desktop/internal/shell/automation.h"
#include "testing/process.h"

namespace kestiva {
namespace {

using std::chrono::seconds;
using testing::Process;

std::string g_root;
std::string g_door;

TEST(ScaledScreenProgram, TheWindowAndItsControlsFitASmallScaledScreen) {
  ::setenv("GDK_SCALE", "2", 1);
  ::setenv("KESTIVA_DATA_DIR", (g_root + "/kestiva").c_str(), 1);
  auto program = Process::Start({KESTIVA_PROGRAM}, testing::ProcessIO{false, false, g_root + "/program.err"});
  ASSERT_TRUE(program) << program.error().Message();
  auto logs = [] { return e2e::ProgramLogs(g_root + "/program.err", g_root + "/kestiva"); };
  auto client = shell::AutomationClient::Connect(g_door, seconds(60));
  ASSERT_TRUE(client) << client.error().Message() << "\n" << logs();
  e2e::ProgramDriver driver(logs);
  driver.Attach(client->get());

  // The first-run form is the page a new user meets; its button must be
  // inside the window, and the window inside the screen.
  Json shown = driver.WaitFor(
      "const f = document.querySelector('form.add-account'); if (!f) return null;"
      "const b = f.querySelector('button[type=submit]').getBoundingClientRect();"
      "return { w: innerWidth, h: innerHeight, sw: screen.width, sh: screen.height, scale: devicePixelRatio,"
      "  button: { right: b.right, bottom: b.bottom } };",
      seconds(120));
  ASSERT_TRUE(shown.is_object()) << shown;
  std::printf("window on the screen: %s\n", shown.dump().c_str());
  EXPECT_EQ(shown["scale"], 2) << shown;
  EXPECT_EQ(shown["sw"], 700) << shown;
  EXPECT_EQ(shown["sh"], 450) << shown;
  EXPECT_LE(shown["w"].get<double>(), 700) << shown;
  EXPECT_LE(shown["h"].get<double>(), 450) << shown;
  // Reachable: the submit button lies inside the window's width, and the
  // page scrolls it into view where the height is short.
  EXPECT_LE(shown["button"]["right"].get<double>(), shown["w"].get<double>()) << shown;
  Json scrolled = driver.WaitFor(
      "const b = document.querySelector('form.add-account button[type=submit]'); if (!b) return null;"
      "b.scrollIntoView({ block: 'nearest' }); const r = b.getBoundingClientRect();"
      "return r.top >= 0 && r.bottom <= innerHeight ? true : { top: r.top, bottom: r.bottom };");
  EXPECT_EQ(scrolled, true) << scrolled;

  client->reset();
  EXPECT_EQ((*program)->Stop(seconds(20)), 0) << logs();
}

}  // namespace
}  // namespace kestiva

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return kestiva::e2e::RunProgramTests("kestiva-screen", kestiva::g_root, kestiva::g_door, "1400x900x24");
}
