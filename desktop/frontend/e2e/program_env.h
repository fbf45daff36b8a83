// A private environment for starting the built `kestiva` program from a test
// or a benchmark: its own HOME and XDG folders, a session bus of its own,
// and the automation door's folder; and a look into a running program's
// database. Nothing of the user's own session (the
// running program's single-instance claim, the keyring, the data folders)
// is reached. Header-only so that the end-to-end test and the frontend
// benchmark share it without a library of their own.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "desktop/internal/shell/automation.h"
#include "testing/process.h"

namespace kestiva::e2e {

// The whole of a file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points the program started next at test servers on loopback: it trusts
// their own CAs through OpenSSL's usual variable (as it would a company's CA
// installed on the system), may reach private addresses, and keeps its data
// in data_dir. The CAs are written to root/test-cas.pem.
inline void UseTestServers(const std::string& root, const std::vector<std::string>& ca_files,
                           const std::string& data_dir) {
  const std::string cas = root + "/test-cas.pem";
  std::ofstream out(cas);
  for (const auto& f : ca_files) out << ReadWholeFile(f);
  out.close();
  ::setenv("SSL_CERT_FILE", cas.c_str(), 1);
  ::setenv(shell::kAutomationPrivateServersEnv, "1", 1);
  ::setenv("KESTIVA_DATA_DIR", data_dir.c_str(), 1);
}

// Makes root's folders (all 0700) and points HOME, the XDG folders and the
// automation door inside it; answers the door's socket path.
inline std::string PrepareProgramEnv(const std::string& root) {
  for (const char* d : {"home", "xdg-data", "config", "cache", "run", "door"}) {
    std::filesystem::create_directories(root + "/" + d);
    ::chmod((root + "/" + d).c_str(), 0700);
  }
  ::setenv("HOME", (root + "/home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/xdg-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  ::unsetenv("KESTIVA_DEBUG");
  // The program under test never tells the usage service it ran.
  ::setenv("KESTIVA_USAGE_PING", "0", 1);
  const std::string door = root + "/door/automation.sock";
  ::setenv(shell::kAutomationSocketEnv, door.c_str(), 1);
  return door;
}

// Starts a session bus that only this run uses and points
// DBUS_SESSION_BUS_ADDRESS at it. It starts no services on demand, so no
// keyring daemon is woken: the program falls back to its key file.
inline Result<std::unique_ptr<testing::Process>> StartPrivateSessionBus(const std::string& root) {
  const std::string conf = root + "/session-bus.conf";
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir="
                      << root
                      << "/run</listen><auth>EXTERNAL</auth>"
                         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  auto bus = testing::Process::Start({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"},
                                     testing::ProcessIO{false, true, ""});
  if (!bus) return Fail(bus.error());
  std::string address;
  char buf[512];
  pollfd p{(*bus)->stdout_fd(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (address.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read((*bus)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    address.append(buf, static_cast<size_t>(n));
  }
  if (address.find('\n') == std::string::npos) {
    return Fail(Error::New("dbus-daemon printed no address within 20 s (it printed \"" + address + "\")"));
  }
  address.resize(address.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return bus;
}

}  // namespace kestiva::e2e
