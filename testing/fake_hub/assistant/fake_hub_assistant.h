// The assistant's agent routes of the fake hub: POST /agent/ask-inbox,
// /agent/ask-thread, /agent/command-intent, /agent/inbox-highlights,
// /agent/signal, /agent/summarize-inbox, /agent/reply-draft and
// /agent/email-facts, and the watches' and work items' /agent/watch-sweep,
// /agent/work-create, /agent/work-list, /agent/work-get and
// /agent/work-delete. Each checks the request as the hub does (a JSON
// object naming an account) and answers what the test scripted for that
// route, in order; the last answer keeps answering, and a route with
// nothing scripted answers 503.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/fake_hub/fake_hub.h"

namespace kestiva::testing {

class FakeHubAssistant {
 public:
  static std::shared_ptr<FakeHubAssistant> Attach(FakeHub& hub);

  struct Answer {
    int status = 200;
    std::string body;
  };
  // `route` is the path, "/agent/ask-inbox".
  void Push(const std::string& route, Answer a);
  void Reset();

 private:
  FakeHubAssistant() = default;
  Answer Next(const std::string& route);
  std::mutex mu_;  // guards answers_
  std::map<std::string, std::deque<Answer>> answers_;
};

}  // namespace kestiva::testing
