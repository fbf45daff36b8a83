// What a test may set that the shipped program never reads. The program is
// linked with test_settings.cc compiled plainly, which answers "nothing
// set"; the tests' copy of it (kestiva-sync-testbuild, never packaged) is
// linked with the same file compiled with KESTIVA_SYNC_TEST_BUILD, which
// takes these settings from the test's environment.
#pragma once

#include <chrono>
#include <optional>

namespace kestiva::server::cli {

// The lease of a process's hold on its users on the shared store, when the
// test set one: KESTIVA_SYNC_TEST_OWNER_LEASE, a duration from 1 s to
// `longest`, so that a program test sees a process cut from its database
// lose its users in seconds. Logs a warning when set (and when refused).
std::optional<std::chrono::milliseconds> TestOwnerLease(std::chrono::milliseconds longest);

}  // namespace kestiva::server::cli
