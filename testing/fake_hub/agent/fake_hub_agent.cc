// The fake hub's agent routes; see fake_hub_agent.h.
#include "testing/fake_hub/agent/fake_hub_agent.h"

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

}  // namespace

std::shared_ptr<FakeHubAgent> FakeHubAgent::Attach(FakeHub& hub) {
  std::shared_ptr<FakeHubAgent> agent(new FakeHubAgent());
  std::weak_ptr<FakeHubAgent> weak = agent;
  // The handler holds the agent weakly, so the route answers 503 once the test has dropped it.
  hub.Handle("POST", "/agent/edition-ai", [weak](const FakeHub::Request& r) {
    auto a = weak.lock();
    if (!a) return Plain(503, "agent unavailable");
    nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Plain(400, "bad request body");
    auto account = body.find("account");
    if (account == body.end() || !account->is_string() || account->get<std::string>().empty()) {
      return Plain(400, "account required");
    }
    auto scope = body.find("scopeAccounts");
    // 64 accounts pass and 65 get 400; a scopeAccounts that is missing or no array is accepted.
    if (scope != body.end() && scope->is_array() && scope->size() > 64) return Plain(400, "too many scope accounts");
    // Taken after the checks, so a refused request doesn't use up a scripted answer.
    Answer got = a->Next();
    // Answers outside 200 to 299 go out as plain text, as the errors above do.
    if (got.status < 200 || got.status > 299) return Plain(got.status, got.body);
    FakeHub::Response out;
    out.status = got.status;
    out.body = got.body;
    return out;
  });
  return agent;
}

void FakeHubAgent::Push(Answer a) {
  std::lock_guard lk(mu_);
  answers_.push_back(std::move(a));
}

void FakeHubAgent::Reset() {
  std::lock_guard lk(mu_);
  answers_.clear();
}

FakeHubAgent::Answer FakeHubAgent::Next() {
  std::lock_guard lk(mu_);
  // An empty queue, at the start or after Reset, gives 503. Otherwise the last answer stays
  // queued: after pushing A and B, calls get A, B, B.
  if (answers_.empty()) return {503, "agent unavailable"};
  Answer a = answers_.front();
  if (answers_.size() > 1) answers_.pop_front();
  return a;
}

}  // namespace kestiva::testing
