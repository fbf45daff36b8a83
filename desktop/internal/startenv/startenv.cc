#include "desktop/internal/startenv/startenv.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/base/log.h"

extern char** environ;

namespace kestiva::startenv {

namespace {

std::optional<int64_t> Decimal(const char* raw) {
  if (!raw || !*raw) return std::nullopt;
  int64_t v = 0;
  const char* end = raw + std::strlen(raw);
  auto [p, ec] = std::from_chars(raw, end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

bool HasRenderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool FlagOn(const char* raw) {
  if (!raw) return false;
  std::string v = raw;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

Plan Compute(const Getenv& env, const RenderNodeProbe& has_render_node) {
  Plan plan;
  if (const char* re = env("KESTIVA_ENV_REEXEC"); re && *re) {
    plan.skip = true;
    return plan;
  }
  // The value each variable will have, the plan's assignments included.
  auto now = [&](const std::string& name) -> const char* {
    if (auto it = plan.set.find(name); it != plan.set.end()) return it->second.c_str();
    return env(name.c_str());
  };
  auto assign = [&](const std::string& name, const std::string& value) {
    plan.set[name] = value;
    plan.changed = true;
  };
  auto unset = [&](const char* name) {
    const char* v = now(name);
    return !v;
  };

  if (const char* scale = env("KESTIVA_UI_SCALE"); scale && *scale) {
    const char* gdk = now("GDK_SCALE");
    if (!gdk || std::strcmp(gdk, scale) != 0) assign("GDK_SCALE", scale);
  }
  if (const char* gc = env("KESTIVA_CONCURRENT_GC"); gc && *gc && unset("JSC_useConcurrentGC")) {
    std::string v = gc;
    assign("JSC_useConcurrentGC", (v == "1" || v == "true" || v == "on" || v == "yes") ? "true" : "false");
  }
  if (auto mb = Decimal(env("KESTIVA_JSC_RAM_MB"));
      mb && *mb > 0 && unset("JSC_forceRAMSize") && *mb <= INT64_MAX / 1048576) {
    assign("JSC_forceRAMSize", std::to_string(*mb * 1048576));
  }
  if (auto m = Decimal(env("KESTIVA_JSC_GC_MARKERS")); m && *m >= 0) {
    const char* cur = now("JSC_numberOfGCMarkers");
    if (!cur || std::to_string(*m) != cur) assign("JSC_numberOfGCMarkers", std::to_string(*m));
  }

  bool no_gpu = FlagOn(env("KESTIVA_NO_GPU"));
  std::map<std::string, std::string> defaults = {
      {"Malloc", "1"},
      {"JSC_useJIT", "false"},
      {"JSC_usePollingTraps", "false"},
      {"JSC_useConcurrentGC", "false"},
      {"JSC_forceRAMSize", "4294967296"},
      {"JSC_numberOfGCMarkers", "1"},
  };
  if (no_gpu) {
    defaults["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    defaults["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  } else {
    defaults["WEBKIT_DMABUF_RENDERER_FORCE_SHM"] = "1";
  }
  // Without a GPU, OpenGL in the window means Mesa's software rasteriser,
  // whose compiler alone stays resident at some 80 MiB in this process; the
  // toolkit's cairo renderer draws the same window with none of it, at the
  // same speed (the web engine keeps its own rendering).
  //
  // The web engine likewise: without a render node its pages are drawn by
  // the same software rasteriser, with its shader compiler and the frames
  // of the buffer exchange resident in the web process (some 150 MiB with
  // a mailbox open); its own CPU renderer and shared-memory frames draw
  // them without.
  if (!has_render_node()) {
    if (unset("GSK_RENDERER")) defaults["GSK_RENDERER"] = "cairo";
    defaults["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1";
    defaults["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  }
  for (const auto& [name, value] : defaults) {
    if (unset(name.c_str())) assign(name, value);
  }

  const char* wayland = env("KESTIVA_FORCE_WAYLAND");
  std::string backend = (wayland && std::strcmp(wayland, "1") == 0) ? "wayland" : "x11";
  const char* cur = now("GDK_BACKEND");
  if (!cur || backend != cur) assign("GDK_BACKEND", backend);

  plan.set["KESTIVA_ENV_REEXEC"] = "1";
  return plan;
}

void ApplyAndReexec(const Plan& plan, char** argv) {
  if (plan.skip) return;
  for (const auto& [name, value] : plan.set) setenv(name.c_str(), value.c_str(), 1);
  if (!plan.changed) return;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  execve(self, argv, environ);
  Logf("linux env re-exec failed, continuing without it: %s", std::strerror(errno));
}

}  // namespace kestiva::startenv
