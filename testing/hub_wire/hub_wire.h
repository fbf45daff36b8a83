// The hub's own reading of a request that a device sent to a stand-in of
// the hub: the real route table, authentication, sealed channel, body
// limits, decoders and checks of the hub, in process on a loopback
// listener over a throwaway store. Only what stands behind the decoders
// is replaced: the mail engine and the phone's executor take every
// request they are handed, so a refusal can only come from how the
// request reads. The phone's commands are opened with the data key and
// read by the hub's own command readers, as its executor offers them.
//
// Tests of the phone app and of the desktop's hub clients pass every
// request their stand-in accepted through here: a request the hub would
// refuse fails the test that made it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace kestiva::testing {

struct WireRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A phone's session, which may call the phone's routes only; else a
  // desktop's.
  bool phone = false;
  // Came inside the sealed channel; else from a program on the hub's
  // machine.
  bool sealed = false;
  // The data key the phone seals its commands with (32 bytes), to open
  // "/lumbet/rpc" and "/lumbet/command" bodies.
  std::string data_key;
};

struct WireVerdict {
  bool refused = false;
  int status = 0;
  // Why the hub refused it: its answer, or its command reader's words.
  std::string why;
};

class HubWire {
 public:
  static Result<std::unique_ptr<HubWire>> Start();
  ~HubWire();
  HubWire(const HubWire&) = delete;
  HubWire& operator=(const HubWire&) = delete;

  // One request at a time.
  WireVerdict Check(const WireRequest& r);

  struct State;

 private:
  HubWire() = default;
  std::unique_ptr<State> s_;
};

}  // namespace kestiva::testing
