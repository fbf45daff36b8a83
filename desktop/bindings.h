// The services bound to the frontend, in one list that both the program and
// the client generator use, so the page's client always matches.
#pragma once

#include "core/base/error.h"

namespace kestiva::shell {
class App;
class Registry;
}  // namespace kestiva::shell

namespace kestiva::uiloop {
class UILiveness;
}  // namespace kestiva::uiloop

namespace kestiva::desktop {

// app is null when only the method list is wanted.
// Registers every bound service. `liveness` may be null (the client
// generator binds without a running program).
Error BindServices(shell::Registry& registry, shell::App* app, uiloop::UILiveness* liveness);

}  // namespace kestiva::desktop
