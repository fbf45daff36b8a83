// A name service of the test's own, which answers that no name exists: a
// DNS server on 127.0.0.1:53 that answers every question NXDOMAIN, made the
// resolver of the test's process and of every program it starts (a
// resolv.conf of its own bound over /etc/resolv.conf), as the system's
// resolver meets a name that is nowhere. What a test needs of "the name does
// not exist" then holds on any machine, whatever its own name service says
// of a name under ".invalid" (some answer that they cannot tell, others do
// not answer at all).
//
// It needs a network and a mount namespace of the test's own, which a test
// binary gets from kestiva_own_network (cmake/KestivaPackage.cmake): made in
// the machine's, the resolver of every other program would change with it.
// Where the test runs without them, or the kernel refuses the mount or the
// port, Start fails with an error that carries NetworkRefused
// (testing/netns.h), and the test fails its set-up with NetworkSetUpFailure's
// words.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/base/error.h"
#include "testing/tempdir.h"

namespace kestiva::testing {

class NameServer {
 public:
  static Result<std::unique_ptr<NameServer>> Start();
  // Gives the namespace its own resolv.conf back and stops answering.
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // The questions answered so far.
  int64_t Questions() const { return questions_.load(); }

 private:
  NameServer() = default;
  void Serve();

  TempDir dir_{"kestiva-names"};
  int fd_ = -1;
  int stop_[2] = {-1, -1};  // a pipe whose write end wakes the server to stop
  bool mounted_ = false;
  std::atomic<int64_t> questions_{0};
  std::thread thread_;
};

}  // namespace kestiva::testing
