// kestiva-sync: the personal sync hub and its own administration tool.
// With no argument it runs the hub; with a first argument it runs one
// sub-command and exits: 0 on success, 1 when the command failed (one log
// line with the command's prefix), 2 for an unknown command.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "core/base/text.h"
#include "server/cmd/kestiva-sync/cli.h"

namespace {

using namespace kestiva::server::cli;

// Picks one command by comparing the first argument in an if chain and turns its outcome into the
// exit code. Commands that return an Error pass through Finish, which logs a failure under the
// command's prefix; status supplies its own code. The data directory is looked up afresh for the
// commands that need it, so help, version, restart and stop work without one.
int Finish(const char* prefix, const kestiva::Error& err) {
  if (!err) return 0;
  kestiva::Logf("%s%s", prefix, err.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Serve();
  const std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  std::ostream& out = std::cout;
  if (cmd == "-h" || cmd == "help" || cmd == "--help") {
    out << UsageText() << std::flush;
    return 0;
  }
  if (cmd == "-v" || cmd == "version" || cmd == "--version") {
    out << CurrentVersion() << "\n" << std::flush;
    return 0;
  }
  Tools tools = Tools::Default();
  // Stays -1 when no branch matches. The commands give 0 or more, so the sign alone marks an
  // unknown name.
  int code = -1;
  if (cmd == "connect-link") code = Finish("connect-link: ", RunConnectLink(OneShotDataDir(), out, std::cerr));
  else if (cmd == "e2e") code = Finish("e2e: ", RunE2E(OneShotDataDir(), rest, out));
  else if (cmd == "status") code = RunServiceStatus(tools, OneShotDataDir(), out, std::cerr);
  else if (cmd == "stats") code = Finish("stats: ", RunStats(OneShotDataDir(), rest, out));
  else if (cmd == "store") code = Finish("store: ", RunStore(OneShotDataDir(), rest, out));
  else if (cmd == "devices") code = Finish("devices: ", RunDevices(OneShotDataDir(), rest, out));
  else if (cmd == "users") code = Finish("users: ", RunUsers(OneShotDataDir(), rest, out));
  else if (cmd == "restart") {
    kestiva::Error e = RunServiceAction(tools, "restart");
    // Printed only on success; Finish then reports the failure, if there was one.
    if (!e) out << "Restarted kestiva-sync.\n";
    code = Finish("restart: ", e);
  } else if (cmd == "stop") {
    kestiva::Error e = RunServiceAction(tools, "stop");
    if (!e) out << "Stopped kestiva-sync. Start it again with: kestiva-sync restart\n";
    code = Finish("stop: ", e);
  } else if (cmd == "update") code = Finish("update: ", RunSelfUpdate(DefaultUpdateOptions(tools), out));
  else if (cmd == "remove" || cmd == "uninstall") code = Finish("remove: ", RunRemove(rest, DefaultRemoveOptions(), out));
  // Flushed before the usage text goes to standard error, and on the path of every command that
  // reaches this point.
  out << std::flush;
  if (code >= 0) return code;
  std::cerr << "kestiva-sync: unknown command " << kestiva::Quote(cmd) << "\n\n" << UsageText() << std::flush;
  return 2;
}
