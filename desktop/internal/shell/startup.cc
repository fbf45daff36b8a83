/*
 * Holds the start-up decisions that need no window: reading the command line, turning settings and
 * environment values into a zoom, a background colour and a relay address, and waiting for the
 * local hub. Apart from the version print, the log line for a bad zoom and that wait, these are
 * plain functions from input to result. Bad or missing settings fall back to a default instead of
 * stopping the start.
 */
#include "desktop/internal/shell/startup.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/version/version.h"

namespace kestiva::shell {

std::string VersionText() {
  std::string v = version::Version();
  if (v.empty()) v = "0.1.0";
  std::string out;
  out += "version: " + v + "\n";
  out += "channel: " + version::Channel() + "\n";
  out += "update-base-url: " + version::BaseURL() + "\n";
  out += "pubkey: " + version::ReleasePublicKey() + "\n";
  out += std::string("updater-configured: ") + (version::Configured() ? "true" : "false") + "\n";
  out += "install-kind: " + version::DetectInstallKind() + "\n";
  out += "g++ " __VERSION__ " " + std::string(version::kOS) + "/" + std::string(version::kArch) + "\n";
  return out;
}

void printVersion(std::FILE* out) {
  std::string text = VersionText();
  // Written by length in one call, then flushed so the text is out before the caller exits.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

bool WantsVersion(int argc, char** argv) {
  // argc is tested first because argv[1] is no argument when only the program name is given. The
  // match is exact, so "--versions" does not count.
  return argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-version") == 0);
}

bool WantsHelp(int argc, char** argv) {
  if (argc < 2) return false;
  std::string_view a = argv[1];
  return a == "--help" || a == "-help" || a == "-h";
}

std::string UsageText() {
  return "Usage: kestiva [--version | --help]\n"
         "\n"
         "Starts the Kestiva mail window. With --version, prints the build's version,\n"
         "channel, update address and install kind; with --help, this text.\n"
         "\n"
         "Environment:\n"
         "  KESTIVA_DATA_DIR         folder for the database, keys and logs\n"
         "                           (default ~/.kestiva)\n"
         "  KESTIVA_ARCHIVE_DIR      folder for archived mail files (default ~/Kestiva)\n"
         "  KESTIVA_ENCRYPTION_KEY   master key to use instead of the keyring or key\n"
         "                           file\n"
         "  KESTIVA_DEBUG            1 for extra detail in the log\n"
         "  KESTIVA_UI_ZOOM          zoom factor of the window, e.g. 1.25\n"
         "  KESTIVA_SPELL_LANGS      spell-checking languages, e.g. en_US,de_DE\n"
         "  KESTIVA_PPROF_ADDR       serve profiles on this loopback address\n"
         "  KESTIVA_EMIT_QUEUE, KESTIVA_EMIT_STALL_MS, KESTIVA_EMIT_HARD_CEILING,\n"
         "  KESTIVA_EMIT_BREAKER_TASKS, KESTIVA_MAIN_THREAD_TIMEOUT_MS\n"
         "                           limits of the event path to the window\n"
         "\n"
         "The log is written to the data folder's logs/ and to standard output.\n";
}

std::optional<double> ParseUIZoom(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  double v = 0;
  // from_chars stops at the first character it cannot use, so the end pointer must reach the end
  // of raw: "1.5x" parses as 1.5 but leaves the "x" and is refused. It skips no leading space and
  // takes no "+", so " 1.25" and "+1.25" are refused too.
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // NaN compares false with everything, so the range test also rejects it.
  if (ec == std::errc() && p == raw.data() + raw.size() && v >= 0.5 && v <= 4) return v;
  Logf("KESTIVA_UI_ZOOM=%s ignored — want a number like 1.25 (range 0.5–4)", Quote(raw).c_str());
  return std::nullopt;
}

std::string readWindowTheme(const UserSettingReader& get_user_setting) {
  // Calling an empty std::function throws, so a missing reader is answered here; WindowBackground
  // then turns the empty text into the light colour.
  if (!get_user_setting) return "";
  auto v = get_user_setting("global", "window_theme");
  return v ? *v : "";
}

RGBA WindowBackground(std::string_view theme) {
  if (theme == "dark") return RGBA{17, 17, 27, 255};
  return RGBA{235, 232, 225, 255};
}

std::string joinRelayURLFor(std::string_view no_relay, std::string_view relay_url, std::string_view default_url) {
  // The switch is matched exactly, without trimming or folding case: "TRUE" leaves the relay on.
  // It is tested first, so it beats an address that is set.
  if (no_relay == "1" || no_relay == "on" || no_relay == "yes" || no_relay == "true") return "";
  // An override of blanks only counts as unset and falls through to the default, which is returned
  // untrimmed.
  if (std::string_view r = TrimSpace(relay_url); !r.empty()) return std::string(r);
  return std::string(default_url);
}

Result<std::pair<std::string, std::string>> waitSupervisorHealthy(
    const Context& ctx, const std::function<SupervisorStatus()>& status, Duration timeout) {
  const TimePoint deadline = ctx.clock().Now() + timeout;
  while (true) {
    SupervisorStatus st = status();
    // "healthy" alone is not enough: while the token or the address is still empty, polling goes
    // on, since the caller needs both.
    if (st.State == "healthy" && !st.Token.empty() && !st.BaseURL.empty()) {
      return std::make_pair(st.BaseURL, st.Token);
    }
    if (st.State == "unavailable") return Fail(Error::New("kestiva-sync binary not available"));
    // Tested after the status, so a hub that is healthy on the last poll still succeeds, and a
    // zero timeout still polls once. With 1 s and 200 ms pauses the polls fall at 0, 200, 400,
    // 600, 800 and 1000 ms, and the sixth one gives up.
    if (ctx.clock().Now() >= deadline) {
      return Fail(Errorf("kestiva-sync did not become healthy within %s (state=%s)",
                         FormatDuration(timeout).c_str(), st.State.c_str()));
    }
    // The sleep is cut short when ctx ends, and the caller then gets the context's own error
    // rather than a timeout.
    if (!SleepFor(ctx, std::chrono::milliseconds(200))) return Fail(ctx.Err());
  }
}

}  // namespace kestiva::shell
