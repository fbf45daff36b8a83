// The raw build settings that version.cc turns into the values of
// version.h. They live in a library of their own (build_values.cc) so that
// a program can be linked against another set of them without compiling
// anything else again: the update program test links copies of the desktop
// program that carry its own release key and versions.
#pragma once

#include <string>
#include <vector>

namespace kestiva::version::settings {

// The update base address as set, untrimmed; empty means the default.
std::string UpdateBaseURL();
// The artifact host list as set; empty means the default host.
std::string ArtifactHosts();
// The folders SystemTool looks in, in order.
std::vector<std::string> SystemToolDirs();

}  // namespace kestiva::version::settings
