// What a test may set that the shipped program never reads. The program is
// linked with test_settings.cc compiled plainly, which answers "nothing
// set"; the tests' copy of it (kestiva-sync-testbuild, never packaged) is
// linked with the same file compiled with KESTIVA_SYNC_TEST_BUILD, which
// takes these settings from the test's environment.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kestiva::server::cli {

// The lease of a process's hold on its users on the shared store, when the
// test set one: KESTIVA_SYNC_TEST_OWNER_LEASE, a duration from 1 s to
// `longest`, so that a program test sees a process cut from its database
// lose its users in seconds. Logs a warning when set (and when refused).
std::optional<std::chrono::milliseconds> TestOwnerLease(std::chrono::milliseconds longest);

// Stand-ins for Google's servers, when the test set them: the root Gmail
// accounts sync from (KESTIVA_SYNC_TEST_GMAIL_API) and the endpoint their
// tokens are refreshed at (KESTIVA_SYNC_TEST_GOOGLE_TOKEN_URL); empty
// otherwise. The engine takes them only on a stand-in address.
std::string TestGmailAPI();
std::string TestGoogleTokenURL();

}  // namespace kestiva::server::cli
