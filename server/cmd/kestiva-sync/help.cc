// The version line and the help text.
#include <string>

#include "core/base/text.h"
#include "core/version/version.h"
#include "server/cmd/kestiva-sync/cli.h"

namespace kestiva::server::cli {

// Builds the program's version string and its help page as plain strings; nothing is printed here.
// UsageText appends the page from top to bottom to one string, headed by what CurrentVersion
// returns, and hands each row of the command table to Command, which does the column layout. The
// other sections carry their indentation in their own literals. No state is kept between calls.
std::string CurrentVersion() {
  std::string v(TrimSpace(version::Version()));
  // A version that is empty or only whitespace is shown as "dev", so the headline in UsageText has
  // no gap.
  return v.empty() ? "dev" : v;
}

namespace {

// Two blanks, the command, blanks up to column 32; a command too long to
// leave two blanks before that stands alone and its description starts on
// the next line (help2man reads the pages from this text, and a single
// blank joins a command to its description).
void Command(std::string& out, const std::string& cmd, std::initializer_list<const char*> lines) {
  // Widths are counted in bytes, so a command with non-ASCII characters would shift its
  // description.
  std::string head = "  " + cmd;
  bool first = true;
  // 29 bytes still leave two blanks before the description; 30 would leave one. The test also
  // keeps 31 - head.size() below from wrapping around, as it is unsigned.
  if (head.size() >= 30) {
    out += head + "\n";
    // Sends the first description line to the indented branch too.
    first = false;
  }
  // The loop writes a short command together with its first line, so a short command with an empty
  // list would not appear at all.
  for (const char* line : lines) {
    if (first) {
      out += head + std::string(31 - head.size(), ' ') + line + "\n";
      first = false;
    } else {
      out += std::string(31, ' ') + line + "\n";
    }
  }
}

}  // namespace

std::string UsageText() {
  std::string base = version::BaseURL();
  std::string o;
  o += "kestiva-sync " + CurrentVersion() + " — the Kestiva headless sync hub.\n\n";
  o += "It runs your OWN cross-device hub: it does the IMAP sync and serves your devices\n";
  o += "(the desktop app + Kestiva Lumbet) through the relay. The installer normally runs it\n";
  o += "as a background systemd service, so you rarely invoke it by hand.\n\n";
  o += "USAGE\n";
  Command(o, "kestiva-sync", {"run the hub in the foreground (the service does this)"});
  // 27 bytes with the indent, so four blanks follow and the description shares the line.
  Command(o, "kestiva-sync connect-link", {"print a one-time link to pair a device with this hub"});
  // Exactly 30 bytes with the indent: the shortest length that stands alone, with both description
  // lines below it.
  Command(o, "kestiva-sync e2e fingerprint",
          {"show this hub's end-to-end key fingerprint (compare it",
           "with the one a device shows under Settings -> Cross Device Sync)"});
  Command(o, "kestiva-sync e2e rotate-identity",
          {"replace the hub's identity key (paired devices follow", "for 30 days); restart the service afterwards"});
  Command(o, "kestiva-sync status", {"show the service status"});
  Command(o, "kestiva-sync stats",
          {"show groups, accounts, mail counts, last fetch, devices", "(add --json for machine-readable output)"});
  Command(o, "kestiva-sync devices", {"list linked devices; \"devices remove <id>\" unlinks one"});
  Command(o, "kestiva-sync users add [--url URL]",
          {"a hub for many users (PostgreSQL): make a user and print", "the link that pairs its first device"});
  Command(o, "kestiva-sync store copy",
          {"copy a stopped hub's data into the PostgreSQL database of", "KESTIVA_SYNC_BACKEND=postgres / KESTIVA_SYNC_DATABASE"});
  Command(o, "kestiva-sync restart", {"restart the service"});
  Command(o, "kestiva-sync stop", {"stop the service"});
  Command(o, "kestiva-sync update", {"update to the latest build + restart the service"});
  Command(o, "kestiva-sync remove",
          {"uninstall the hub (stop + delete service + binary,", "drop its relay directory claims)"});
  Command(o, "kestiva-sync version", {"print the version"});
  Command(o, "kestiva-sync help", {"show this help"});
  o += "\n";
  o += "PAIR A DEVICE\n";
  o += "  Run 'kestiva-sync connect-link' and paste the printed link into the Kestiva app\n";
  o += "  (on first start: \"Connect to my server\"; later: Settings -> \"Cross Device Sync\"\n";
  o += "  -> \"Connect\"). Each link works once and expires soon.\n\n";
  o += "UPDATE\n";
  o += "  'kestiva-sync update' downloads the latest build for this OS/arch, verifies its\n";
  o += "  ed25519 release signature + checksum (refusing anything unsigned or older), swaps\n";
  o += "  this binary in place and restarts the service — no re-install.\n\n";
  o += "UNINSTALL\n";
  o += "  Remove the hub — stop + delete the service and the binary, KEEPING your data:\n";
  o += "    kestiva-sync remove\n";
  o += "  Also delete ALL hub data (DBs, credentials, keys — irreversible):\n";
  o += "    kestiva-sync remove --purge\n";
  o += "  (Add --yes to skip the confirmation. The installer's one-liner still works too:\n";
  // The base is joined straight to "/sync.sh", so it has to come without a trailing slash.
  o += "   curl --proto '=https' --tlsv1.2 -sSf " + base + "/sync.sh | KESTIVA_UNINSTALL=1 sh)\n\n";
  o += "PATHS & ENV\n";
  // Asked for when the text is built, so the page shows the folder this run resolves.
  o += "  Data dir   " + OneShotDataDir() + "\n";
  o += "             (override: KESTIVA_DATA_DIR / KESTIVA_SYNC_DATA_DIR)\n";
  // The default address is literal text here; a change of the real default has to be repeated in
  // this line.
  o += "  Listen     KESTIVA_SYNC_ADDR (default 127.0.0.1:8080 — loopback; the relay tunnel is outbound)\n";
  o += "  Service    systemctl --user status kestiva-sync   (a root install drops --user)\n\n";
  o += "More: see the README\n";
  return o;
}

}  // namespace kestiva::server::cli
