// The known-tracker rules: hosts run by tracking services, each with an
// optional path condition, and path-only signatures that give a service away
// on any host (a sender's own tracking domain pointed at the service).
#pragma once

#include <span>

namespace kestiva::imageprivacy {

struct HostRule {
  const char* Service;
  const char* Host;     // matches the host itself and every sub-domain
  const char* Pattern;  // searched in path-and-query; nullptr: any path
};

struct PathSignature {
  const char* Service;
  const char* Pattern;
};

std::span<const HostRule> HostRules();
std::span<const PathSignature> PathSignatures();

}  // namespace kestiva::imageprivacy
