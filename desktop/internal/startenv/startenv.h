// The web engine's environment, tuned before anything starts: JavaScript
// engine limits (no JIT, one GC marker, a fixed heap size), the renderer
// that works without a GPU, the window's own drawing without OpenGL on a
// machine that has no GPU to run it, the X11 backend unless Wayland is
// forced, and the user's own scale. The engine reads these only at process start, so
// when anything changed the program executes itself again with them.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace kestiva::startenv {

// Reads one variable; null when unset.
using Getenv = std::function<const char*(const char* name)>;

// "1", "on", "yes" or "true", exactly.
bool FlagOn(const char* raw);

struct Plan {
  bool skip = false;                       // KESTIVA_ENV_REEXEC was set
  std::map<std::string, std::string> set;  // assignments to make
  bool changed = false;                    // re-execute once they are made
};

// Whether the machine has a GPU render node this process may open.
using RenderNodeProbe = std::function<bool()>;
// Looks for /dev/dri/renderD* that can be read and written.
bool HasRenderNode();

// What to change; KESTIVA_ENV_REEXEC=1 is always among the assignments
// (unless skipped) so the next image and every child skip the step.
Plan Compute(const Getenv& env, const RenderNodeProbe& has_render_node = HasRenderNode);

// Applies the plan and, when it changed anything, replaces the process with
// the same program and arguments. Returns only when it did not (nothing
// changed, or the re-execution failed, which is logged).
void ApplyAndReexec(const Plan& plan, char** argv);

}  // namespace kestiva::startenv
