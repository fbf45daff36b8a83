// The shell's own bound services: the build's identity for the page, and
// the native notification service.
#pragma once

#include "core/base/error.h"

namespace kestiva::shell {

class App;
class Registry;

// Binds "shell.AppInfo.*" and "shell.Notifications.*". app may be null when
// only the method list is wanted (generating the frontend's client).
Error BindShellServices(Registry& registry, App* app);

}  // namespace kestiva::shell
