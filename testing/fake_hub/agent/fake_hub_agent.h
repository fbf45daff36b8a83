// The agent routes of the fake hub: POST /agent/edition-ai checks the
// request as the hub does (a JSON body naming an account, at most 64 scope
// accounts) and answers what the test scripted, in order; the last answer
// keeps answering.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

class FakeHubAgent {
 public:
  static std::shared_ptr<FakeHubAgent> Attach(FakeHub& hub);

  struct Answer {
    int status = 200;
    std::string body;
  };
  void Push(Answer a);
  void Reset();

 private:
  FakeHubAgent() = default;
  Answer Next();
  std::mutex mu_;  // guards answers_
  std::deque<Answer> answers_;
};

}  // namespace kestiva::testing
