// kestiva-relay: the relay service that gives hubs behind home routers a
// public address, forwards joins by mailbox and wakes phones. With no
// argument (or "serve" and flags) it runs; "help", "version", "hubs" and
// "revoke <id>" run one command and exit: 0 on success, 1 when the command
// failed, 2 for an unknown command.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/version/version.h"
#include "server/internal/relay/relay.h"

namespace {

using namespace kestiva;
using namespace kestiva::server::relay;

std::string CurrentVersion() {
  std::string v(TrimSpace(version::Version()));
  // An empty or all-blank version string becomes "dev", so the help and version output have a word
  // to print.
  return v.empty() ? "dev" : v;
}

std::string Usage() {
  return "kestiva-relay " + CurrentVersion() +
         " — the Kestiva relay service.\n\n"
         "It gives every registered hub the public address https://<hub id>.<host>, carries\n"
         "requests to the hub through the hub's own outbound tunnel, forwards joins by\n"
         "mailbox and wakes phones.\n\n"
         "Usage:\n"
         "  kestiva-relay [serve] [flags]   run the relay\n"
         "  kestiva-relay hubs [flags]      list the registered hubs\n"
         "  kestiva-relay revoke <id>       remove a hub for good (its certificate no longer reclaims it)\n"
         "  kestiva-relay version           print the version\n"
         "  kestiva-relay help              this text\n\n"
         "Flags (or the environment, for example from a systemd EnvironmentFile):\n"
         "  --host NAME          KRELAY_HOST          public name; hubs are <id>.NAME (required)\n"
         "  --listen ADDR:PORT   KRELAY_LISTEN        default 0.0.0.0:443\n"
         "  --cert FILE          KRELAY_CERT          wildcard certificate for NAME and *.NAME (PEM)\n"
         "  --key FILE           KRELAY_KEY           its key; without both, plain HTTP behind a TLS front\n"
         "  --data-dir DIR       KRELAY_DATA_DIR      where the relay keeps relay.db (required)\n"
         "  --secret-file FILE   KRELAY_SECRET_FILE   the relay's HMAC secret, default DIR/relay-secret\n"
         "  --trusted-front IP   KRELAY_TRUSTED_FRONT the TLS front whose X-Forwarded-For is believed\n"
         "  --rate-limits R,J,P,N  KRELAY_RATE_LIMITS per source: registrations per hour, joins, public\n"
         "                       requests and phone streams per minute (0: off); default 10,20,1200,60\n"
         "  (environment only)   KRELAY_GMAIL_PUSH_TOKEN the secret of the Gmail push endpoint: the\n"
         "                       push subscription posts to https://NAME/gmail/push?token=SECRET and\n"
         "                       each notice goes to the tunnels that report the mailbox; unset: off\n";
}

// Zero and negative timestamps count as "no time recorded" and print "never" instead of a date
// around 1970.
std::string When(int64_t ms) {
  if (ms <= 0) return "never";
  return FormatRFC3339(FromUnixMillis(ms));
}

// The sub-commands only need the data directory.
Result<std::string> DataDir(const std::vector<std::string>& args) {
  std::vector<std::string> flags;
  for (const auto& a : args) flags.push_back(a);
  std::string dir;
  // getenv returns null for an unset variable, and a std::string must not be built from null. The
  // environment is read first so that a flag below can override it.
  if (const char* v = std::getenv("KRELAY_DATA_DIR")) dir = v;
  // The last --data-dir wins, and both "--data-dir X" and "--data-dir=X" are taken; 11 is the
  // length of "--data-dir=". The two-word form needs a word after it, and ++i steps over that word
  // so it isn't read as a flag. Other arguments are passed over without an error. "--data-dir="
  // with nothing after it clears the environment's value and ends in the error below.
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] == "--data-dir" && i + 1 < flags.size()) dir = flags[++i];
    else if (flags[i].starts_with("--data-dir=")) dir = flags[i].substr(11);
  }
  if (dir.empty()) return Fail(Error::New("the data directory is not set (--data-dir or KRELAY_DATA_DIR)"));
  return dir;
}

int Serve(const std::vector<std::string>& args) {
  auto opts = OptionsFrom(args);
  if (!opts) {
    Logf("relay: %s", opts.error().Message().c_str());
    return 1;
  }
  // Each client and hub connection is a descriptor; a few are kept for the
  // relay's own store and log.
  const size_t files = RaiseOpenFileLimit();
  // Above 1024 descriptors a flat 256 are held back; otherwise a quarter is. The two rules meet at
  // the boundary: 1024 gives 768 and 1025 gives 769. The unsigned subtraction would wrap for a
  // limit under 256, which the second branch avoids.
  const size_t room = files > 1024 ? files - 256 : files * 3 / 4;
  // The configured limit is only ever lowered here, never raised to fill the room.
  if (opts->max_connections > room) opts->max_connections = room;
  Logf("relay: connections: at most %zu (%zu per address), open files %zu", opts->max_connections,
       opts->max_connections_per_client, files);
  // The signals are blocked before the relay opens because new threads inherit the mask of the
  // thread that creates them. A thread with SIGINT or SIGTERM unblocked could take the signal, and
  // its default action would end the process without reaching Stop().
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the whole
  // process.
  signal(SIGPIPE, SIG_IGN);
  auto relay = Relay::Open(*opts);
  if (!relay) {
    Logf("%s", relay.error().Message().c_str());
    return 1;
  }
  if (Error e = (*relay)->Listen()) {
    Logf("%s", e.Message().c_str());
    return 1;
  }
  Logf("relay: serving %s on port %u", opts->public_host.c_str(), static_cast<unsigned>((*relay)->port()));
  int sig = 0;
  // The main thread sleeps here while the relay serves. A signal that arrived during start-up is
  // still pending, so this returns at once and the relay stops in order.
  sigwait(&set, &sig);
  Logf("relay: stopping");
  (*relay)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The first word keeps its place in args here because it is itself a flag; after an explicit
  // "serve" only the rest is passed on.
  if (args.empty() || args[0].starts_with("--")) return Serve(args);
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "serve") return Serve(rest);
  if (cmd == "help" || cmd == "-h") {
    std::cout << Usage() << std::flush;
    return 0;
  }
  if (cmd == "version" || cmd == "-v") {
    std::cout << CurrentVersion() << "\n" << std::flush;
    return 0;
  }
  if (cmd == "hubs") {
    auto dir = DataDir(rest);
    // A missing data directory is turned into a failed hub list, so one branch below reports both
    // kinds of failure.
    auto hubs = dir ? ListHubs(*dir) : Result<std::vector<HubRow>>(Fail(dir.error()));
    if (!hubs) {
      Logf("hubs: %s", hubs.error().Message().c_str());
      return 1;
    }
    if (hubs->empty()) std::cout << "No hubs are registered.\n";
    for (const auto& h : *hubs) {
      std::string label = "-";
      // A label that doesn't parse or isn't an object leaves the "-". Absent fields count as
      // empty: with only kind "hub" and platform "linux" the joined text is "hub linux " and the
      // trim drops the last blank.
      if (auto j = ParseJSON(h.label); j && j->is_object()) {
        label = j->value("kind", "") + " " + j->value("platform", "") + " " + j->value("app_version", "");
        label = std::string(TrimSpace(label));
      }
      std::cout << h.id << "  " << label << "  last seen " << When(h.last_seen_ms) << "  " << h.addresses
                << (h.addresses == 1 ? " address\n" : " addresses\n");
    }
    std::cout << std::flush;
    return 0;
  }
  if (cmd == "revoke") {
    // The id must come directly after "revoke", with flags behind it, so a flag in that place is
    // never taken for an id.
    if (rest.empty() || rest[0].starts_with("--")) {
      Logf("revoke: name the hub id (kestiva-relay hubs lists them)");
      return 1;
    }
    auto dir = DataDir(std::vector<std::string>(rest.begin() + 1, rest.end()));
    // RevokeHub runs only when the directory is known; otherwise the directory's error is the one
    // reported.
    Error e = dir ? RevokeHub(*dir, rest[0]) : dir.error();
    if (e) {
      Logf("revoke: %s", e.Message().c_str());
      return 1;
    }
    std::cout << "Revoked hub " << rest[0] << ".\n" << std::flush;
    return 0;
  }
  // The help goes to stderr here, so a script reading stdout gets nothing from a mistyped command.
  std::cerr << "kestiva-relay: unknown command " << Quote(cmd) << "\n\n" << Usage() << std::flush;
  return 2;
}
