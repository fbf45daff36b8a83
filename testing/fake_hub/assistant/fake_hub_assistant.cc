// The fake hub's assistant routes; see fake_hub_assistant.h.
#include "testing/fake_hub/assistant/fake_hub_assistant.h"

#include <nlohmann/json.hpp>

namespace kestiva::testing {

namespace {

FakeHub::Response Plain(int status, std::string text) {
  FakeHub::Response r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = "text/plain";
  return r;
}

// Attach registers each of these, and the same strings are the keys of the answer queues. An
// answer pushed under a path not listed here is stored, but no handler takes it.
constexpr const char* kRoutes[] = {"/agent/ask-inbox",       "/agent/ask-thread",      "/agent/command-intent",
                                   "/agent/inbox-highlights", "/agent/signal",          "/agent/summarize-inbox",
                                   "/agent/reply-draft",      "/agent/email-facts",
                                   "/agent/watch-sweep",     "/agent/work-create",     "/agent/work-list",
                                   "/agent/work-get",        "/agent/work-delete"};

}  // namespace

std::shared_ptr<FakeHubAssistant> FakeHubAssistant::Attach(FakeHub& hub) {
  std::shared_ptr<FakeHubAssistant> agent(new FakeHubAssistant());
  std::weak_ptr<FakeHubAssistant> weak = agent;
  for (const char* route : kRoutes) {
    std::string path = route;
    // Each handler keeps its own copy of the path, which picks its queue in Next. The weak pointer
    // lets the agent be destroyed while the hub still holds the handlers; they answer 503 from
    // then on.
    hub.Handle("POST", path, [weak, path](const FakeHub::Request& r) {
      auto a = weak.lock();
      if (!a) return Plain(503, "agent unavailable");
      nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object()) return Plain(400, "bad request body");
      auto account = body.find("account");
      if (account == body.end() || !account->is_string() || account->get<std::string>().empty()) {
        return Plain(400, "account required");
      }
      // Refused requests return above and leave the queue as it was.
      Answer got = a->Next(path);
      if (got.status < 200 || got.status > 299) return Plain(got.status, got.body);
      FakeHub::Response out;
      out.status = got.status;
      // An empty scripted body becomes an empty JSON object, so a client that parses the answer
      // doesn't fail on it.
      out.body = got.body.empty() ? "{}" : got.body;
      return out;
    });
  }
  return agent;
}

void FakeHubAssistant::Push(const std::string& route, Answer a) {
  std::lock_guard lk(mu_);
  answers_[route].push_back(std::move(a));
}

void FakeHubAssistant::Reset() {
  std::lock_guard lk(mu_);
  answers_.clear();
}

FakeHubAssistant::Answer FakeHubAssistant::Next(const std::string& route) {
  std::lock_guard lk(mu_);
  auto& q = answers_[route];
  // Routes are scripted apart from one another: a queue holding one answer repeats it, and an
  // empty one gives 503.
  if (q.empty()) return {503, "agent unavailable"};
  Answer a = q.front();
  if (q.size() > 1) q.pop_front();
  return a;
}

}  // namespace kestiva::testing
