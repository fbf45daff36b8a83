/*
 * Checks what Compute decides without touching the process's real environment: variables come from
 * a map through Env and the GPU answer from a small function. Two of the tests feed the computed
 * assignments back in as the next environment and expect nothing left to change, since otherwise
 * the program would start itself again without end.
 */
#include "desktop/internal/startenv/startenv.h"

#include <gtest/gtest.h>

namespace kestiva::startenv {
namespace {

// The map sits behind a shared pointer, so copies of the returned function read the same strings
// and the pointers handed out stay valid while one copy lives.
Getenv Env(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

bool WithGPU() { return true; }

TEST(StartEnv, DefaultsFillOnlyWhatIsUnsetAndAskForOneReexec) {
  Plan p = Compute(Env({}), WithGPU);
  EXPECT_TRUE(p.changed);
  EXPECT_EQ(p.set["JSC_useJIT"], "false");
  EXPECT_EQ(p.set["JSC_forceRAMSize"], "4294967296");
  EXPECT_EQ(p.set["WEBKIT_DMABUF_RENDERER_FORCE_SHM"], "1");
  EXPECT_EQ(p.set.count("WEBKIT_DISABLE_DMABUF_RENDERER"), 0u);
  EXPECT_EQ(p.set["GDK_BACKEND"], "x11");
  EXPECT_EQ(p.set["KESTIVA_ENV_REEXEC"], "1");

  // The image started again with all of it set changes nothing more.
  std::map<std::string, std::string> after(p.set.begin(), p.set.end());
  // With the marker left in, the second plan would be a skip and would say nothing about the other
  // variables.
  after.erase("KESTIVA_ENV_REEXEC");
  Plan again = Compute(Env(after), WithGPU);
  EXPECT_FALSE(again.changed);
  // The marker is assigned even when changed is false, so a non-empty set does not by itself mean
  // a restart.
  EXPECT_EQ(again.set, (std::map<std::string, std::string>{{"KESTIVA_ENV_REEXEC", "1"}}));

  EXPECT_TRUE(Compute(Env({{"KESTIVA_ENV_REEXEC", "1"}}), WithGPU).skip);
}

TEST(StartEnv, UserKnobs) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* name;
    const char* want;  // nullptr: not assigned
  };
  // Sizes are in MiB: 512 * 1024 * 1024 = 536870912, while "-3" and "lots" fall back to the
  // default 4294967296. "TRUE" does not count as on, because flags match exactly. A value that
  // already equals the wanted one, such as GDK_SCALE=2, is not assigned again.
  const Case cases[] = {
      {{{"KESTIVA_UI_SCALE", "2"}, {"GDK_SCALE", "1"}}, "GDK_SCALE", "2"},
      {{{"KESTIVA_UI_SCALE", "2"}, {"GDK_SCALE", "2"}}, "GDK_SCALE", nullptr},
      {{{"KESTIVA_CONCURRENT_GC", "yes"}}, "JSC_useConcurrentGC", "true"},
      {{{"KESTIVA_CONCURRENT_GC", "TRUE"}}, "JSC_useConcurrentGC", "false"},
      {{{"KESTIVA_JSC_RAM_MB", "512"}}, "JSC_forceRAMSize", "536870912"},
      {{{"KESTIVA_JSC_RAM_MB", "-3"}}, "JSC_forceRAMSize", "4294967296"},
      {{{"KESTIVA_JSC_RAM_MB", "lots"}}, "JSC_forceRAMSize", "4294967296"},
      {{{"KESTIVA_JSC_GC_MARKERS", "0"}}, "JSC_numberOfGCMarkers", "0"},
      {{{"KESTIVA_NO_GPU", "on"}}, "WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {{{"KESTIVA_NO_GPU", "TRUE"}}, "WEBKIT_DISABLE_COMPOSITING_MODE", nullptr},
      {{{"KESTIVA_FORCE_WAYLAND", "1"}, {"GDK_BACKEND", "x11"}}, "GDK_BACKEND", "wayland"},
      {{{"GDK_BACKEND", "wayland"}}, "GDK_BACKEND", "x11"},
      {{{"Malloc", "0"}}, "Malloc", nullptr},
  };
  for (const auto& c : cases) {
    Plan p = Compute(Env(c.env), WithGPU);
    // Looked up with find, because operator[] would insert the missing name and hide that it was
    // not assigned.
    auto it = p.set.find(c.name);
    if (!c.want) {
      EXPECT_EQ(it, p.set.end()) << c.name;
    } else {
      ASSERT_NE(it, p.set.end()) << c.name;
      EXPECT_EQ(it->second, c.want) << c.name;
    }
  }
}

// The window's and the web engine's renderers: software ones only where no
// GPU render node can be opened, and never over the user's own choice; the
// image started again with them changes nothing more.
TEST(StartEnv, WindowAndPagesDrawWithoutOpenGLOnlyWithoutAGPU) {
  auto no_gpu = [] { return false; };
  const char* software[][2] = {
      {"GSK_RENDERER", "cairo"},
      {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
  };
  Plan p = Compute(Env({}), no_gpu);
  for (const auto& [name, value] : software) EXPECT_EQ(p.set[name], value) << name;
  std::map<std::string, std::string> after(p.set.begin(), p.set.end());
  after.erase("KESTIVA_ENV_REEXEC");
  EXPECT_FALSE(Compute(Env(after), no_gpu).changed);

  Plan gpu = Compute(Env({}), WithGPU);
  for (const auto& [name, value] : software) EXPECT_EQ(gpu.set.count(name), 0u) << name;
  EXPECT_EQ(gpu.set["WEBKIT_DMABUF_RENDERER_FORCE_SHM"], "1");

  // Being set is what counts, not the value: even "0" is kept as the user's choice.
  Plan own = Compute(Env({{"GSK_RENDERER", "ngl"}, {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}), no_gpu);
  EXPECT_EQ(own.set.count("GSK_RENDERER"), 0u);
  EXPECT_EQ(own.set.count("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), 0u);
}

}  // namespace
}  // namespace kestiva::startenv
