// The tray icon on a Linux panel: a StatusNotifierItem on the session bus
// with its menu exported through libdbusmenu. Every call, including the
// constructor, belongs on the thread that runs the default main context
// (the GTK main thread): bus calls and menu clicks are dispatched there.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/internal/tray/tray.h"

namespace kestiva::tray {

struct SniOptions {
  std::string id = "kestiva";
  std::string title = kProductName;
  // A left click on the icon (hosts that honour ItemIsMenu open the menu
  // instead).
  std::function<void()> on_activate;
};

// Null when there is no session bus. The item registers with the
// StatusNotifierWatcher, and again whenever a watcher appears.
std::unique_ptr<NativeTray> NewStatusNotifierItem(SniOptions opts);

// The tray's built-in icon: a closed envelope, drawn at `size` pixels.
IconImage EnvelopeIcon(int size);

}  // namespace kestiva::tray
