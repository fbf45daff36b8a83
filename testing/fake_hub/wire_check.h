// The real hub's reading of the requests a fake hub took: each goes to the
// hub's own route table, decoders and command readers (testing/hub_wire,
// through its program hub_wire_check, which the fake cannot link: it sits
// below the hub). One checker process serves the whole test program; it
// starts at the first check and answers a line per request.
#pragma once

#include <string>
#include <vector>

#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

struct WireRefusal {
  std::string request;  // method, path and the start of the body
  std::string why;      // the hub's answer
};

// The requests of `taken` the hub refuses; a checker that cannot be run or
// does not answer is one refusal that says so.
std::vector<WireRefusal> HubRefusals(const std::vector<FakeHub::Request>& taken);

}  // namespace kestiva::testing
