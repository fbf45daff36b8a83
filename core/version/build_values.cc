// The values fixed when the program is built, from build_values.h, which
// CMake generates from the build's cache settings (core/version/CMakeLists.txt).
//
// Compiled once more with KESTIVA_UPDATE_TEST_BUILD for the copies of the
// program that the update program test installs: those take what only
// exists while the test runs (its release key, its update server's port and
// CA, its private package root and stand-in tools) from their environment.
// No other build reads any of them from outside.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/text.h"
#include "core/version/build_values.h"
#include "core/version/settings.h"
#include "core/version/version.h"

namespace kestiva::version {
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

#ifdef KESTIVA_UPDATE_TEST_BUILD
// The test's value when it set one, else the build's.
std::string TestOr(const char* name, const char* built) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(built);
}
#else
std::string TestOr(const char*, const char* built) { return built; }
#endif

}  // namespace

std::string Version() { return Trimmed(KESTIVA_BUILD_VERSION); }
std::string Channel() { return Trimmed(KESTIVA_BUILD_CHANNEL); }
std::string ReleasePublicKey() { return Trimmed(TestOr("KESTIVA_TEST_RELEASE_PUBKEY", KESTIVA_BUILD_UPDATE_PUBKEY)); }
std::string BetaChannelToken() { return Trimmed(KESTIVA_BUILD_BETA_TOKEN); }
std::string UpdateCAFile() { return Trimmed(TestOr("KESTIVA_TEST_UPDATE_CA_FILE", KESTIVA_BUILD_UPDATE_CA_FILE)); }
std::string PackageDatabaseRoot() { return Trimmed(TestOr("KESTIVA_TEST_PACKAGE_ROOT", "")); }

namespace settings {

std::string UpdateBaseURL() { return TestOr("KESTIVA_TEST_UPDATE_BASE_URL", KESTIVA_BUILD_UPDATE_BASE_URL); }
std::string ArtifactHosts() { return KESTIVA_BUILD_ARTIFACT_HOSTS; }

std::vector<std::string> SystemToolDirs() {
  if (std::string dir = TestOr("KESTIVA_TEST_SYSTEM_TOOLS", ""); !dir.empty()) return {dir};
  return {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
}

}  // namespace settings
}  // namespace kestiva::version
