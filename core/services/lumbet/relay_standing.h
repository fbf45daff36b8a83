// Where this computer's own hub stands with the relay, which gives it the
// public address a phone reaches it at: written by the desktop's local-hub
// code, read by Settings › Phone.
#pragma once

#include <string>

namespace kestiva::services::lumbet {

struct RelayStanding {
  bool off = false;       // switched off on this computer (KESTIVA_NO_RELAY)
  std::string relay_url;  // the relay asked
  std::string problem;    // why the last registration failed; empty: none failed
  bool retrying = false;  // the hub tries again by itself
};

}  // namespace kestiva::services::lumbet
