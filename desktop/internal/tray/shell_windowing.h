// The tray's window side in the program: the shell's application and window,
// bounded main-thread calls, GTK dialogs and the StatusNotifierItem.
#pragma once

#include <memory>

#include "desktop/internal/tray/tray.h"

namespace kestiva::shell {
class App;
}  // namespace kestiva::shell
namespace kestiva::uiloop {
class MainThreadGuard;
}  // namespace kestiva::uiloop

namespace kestiva::tray {

// Both must outlive the tray. Icon clicks go to on_activate.
std::unique_ptr<Windowing> NewShellWindowing(shell::App* app, uiloop::MainThreadGuard* guard,
                                             std::function<void()> on_activate = nullptr);

}  // namespace kestiva::tray
