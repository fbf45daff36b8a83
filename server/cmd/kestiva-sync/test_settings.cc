// Compiled twice (server/CMakeLists.txt): plainly for the shipped program,
// where nothing here reads the environment and the names below are not in
// the binary, and with KESTIVA_SYNC_TEST_BUILD for the tests' copy.
#include "server/cmd/kestiva-sync/test_settings.h"

#ifdef KESTIVA_SYNC_TEST_BUILD
#include <cstdlib>
#include <string>

#include "core/base/log.h"
#include "core/base/text.h"
#endif

namespace kestiva::server::cli {

#ifdef KESTIVA_SYNC_TEST_BUILD

std::optional<std::chrono::milliseconds> TestOwnerLease(std::chrono::milliseconds longest) {
  constexpr const char* kName = "KESTIVA_SYNC_TEST_OWNER_LEASE";
  const char* raw = std::getenv(kName);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  const std::string lease = raw;
  auto d = ParseDuration(lease);
  if (!d || *d < std::chrono::seconds(1) || *d > longest) {
    Logf("WARNING: %s ignored: %s is no duration from 1s to %s", kName, Quote(lease).c_str(),
         FormatDuration(longest).c_str());
    return std::nullopt;
  }
  Logf("WARNING: %s=%s: a process's hold on its users lapses %s after its last renewal for this run (tests only)",
       kName, lease.c_str(), FormatDuration(*d).c_str());
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

std::string TestGmailAPI() {
  const char* v = std::getenv("KESTIVA_SYNC_TEST_GMAIL_API");
  return v ? v : "";
}

std::string TestGoogleTokenURL() {
  const char* v = std::getenv("KESTIVA_SYNC_TEST_GOOGLE_TOKEN_URL");
  return v ? v : "";
}

#else

std::optional<std::chrono::milliseconds> TestOwnerLease(std::chrono::milliseconds) { return std::nullopt; }
std::string TestGmailAPI() { return ""; }
std::string TestGoogleTokenURL() { return ""; }

#endif

}  // namespace kestiva::server::cli
