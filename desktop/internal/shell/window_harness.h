// Support for programs that drive the real window without a desktop: a
// private Xvfb server and script evaluation in the page. Used by the window
// test and the bridge benchmark; not part of the program.
#pragma once

#include <chrono>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::shell {

class App;

// Test programs start and stop their X servers in parallel, and a server
// that is going away removes its display's socket file on the way out: a
// server that picked the same number meanwhile loses the file, and the web
// process, whose sandbox sees only the file and not the abstract socket,
// cannot reach its display. Every test program that runs an X server of its
// own holds this while the server starts (until it answers) and while it
// stops (until it is gone), so the two never overlap.
class XServerLock {
 public:
  XServerLock();
  ~XServerLock();
  XServerLock(const XServerLock&) = delete;
  XServerLock& operator=(const XServerLock&) = delete;

 private:
  int fd_;
};

// Starts Xvfb on a free display and points GTK at it (X11, software
// rendering). screen is Xvfb's "WxHxDepth". False when the server could not
// start within 20 s.
bool StartPrivateXServer(const std::string& screen = "1920x1200x24");
void StopPrivateXServer();

// Runs body as an async function in the page, with args as named
// parameters (strings and numbers), and answers its result as JSON. Waits at
// most `wait`; call from any thread but the main one. `world` names the
// script world to run in; empty is the page's own.
Result<Json> EvalInPage(App& app, const std::string& body, const Json& args = Json::object(),
                        std::chrono::seconds wait = std::chrono::seconds(30), const std::string& world = "");

}  // namespace kestiva::shell
