#include "testing/fake_hub/records/fake_hub_records.h"

#include <algorithm>
#include <string>

namespace kestiva::testing {

namespace {

FakeHub::Response JSON(int status, const nlohmann::json& body) {
  FakeHub::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

int64_t ParseCount(const std::string& text, int64_t fallback) {
  if (text.empty()) return fallback;
  try {
    size_t used = 0;
    long long v = std::stoll(text, &used);
    return used == text.size() && v >= 0 ? v : -1;
  } catch (...) {
    return -1;
  }
}

}  // namespace

std::shared_ptr<FakeHubRecords> FakeHubRecords::Attach(FakeHub& hub, std::string refresh_token) {
  std::shared_ptr<FakeHubRecords> r(new FakeHubRecords());
  r->hub_ = &hub;
  r->refresh_ = std::move(refresh_token);
  r->Routes(hub);
  return r;
}

std::string FakeHubRecords::refresh_token() {
  std::lock_guard lk(mu_);
  return refresh_;
}

void FakeHubRecords::SetDevices(int64_t count, bool this_device) {
  std::lock_guard lk(mu_);
  devices_ = count;
  this_device_ = this_device;
}

void FakeHubRecords::SetOnPush(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_push_ = std::move(fn);
}

std::vector<nlohmann::json> FakeHubRecords::Records() {
  std::lock_guard lk(mu_);
  return records_;
}

void FakeHubRecords::Routes(FakeHub& hub) {
  // The routes live as long as the hub; a test holds this object for as
  // long as its hub.
  FakeHubRecords* self = this;

  hub.HandlePublic("POST", "/session/refresh", [self](const FakeHub::Request& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string presented = body.is_object() ? body.value("refreshToken", "") : "";
    std::lock_guard lk(self->mu_);
    if (presented.empty() || presented != self->refresh_) {
      return JSON(401, {{"error", "unauthorized"}, {"message", "refresh token rejected"}});
    }
    ++self->rotation_;
    std::string access = "hub-session-token-" + std::to_string(self->rotation_);
    self->refresh_ = "hub-refresh-token-" + std::to_string(self->rotation_);
    self->hub_->SetToken(access);
    return JSON(200, {{"accessToken", access}, {"refreshToken", self->refresh_}});
  });

  hub.HandlePublic("GET", "/healthz", [](const FakeHub::Request&) { return JSON(200, {{"ok", true}}); });

  hub.Handle("GET", "/devices/count", [self](const FakeHub::Request&) {
    std::lock_guard lk(self->mu_);
    return JSON(200, {{"count", self->devices_}, {"thisDevice", self->this_device_}});
  });

  hub.Handle("POST", "/sync/changes", [self](const FakeHub::Request& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("records") || !body["records"].is_array()) {
      return JSON(400, {{"error", "bad request"}});
    }
    std::function<void()> after;
    FakeHub::Response answer;
    {
      std::lock_guard lk(self->mu_);
      for (const auto& r : body["records"]) {
        if (!r.is_object()) return JSON(400, {{"error", "bad record"}});
      }
      for (const auto& r : body["records"]) self->records_.push_back(r);
      answer = JSON(200, {{"cursor", std::to_string(self->records_.size())}});
      after = self->on_push_;
    }
    if (after) after();
    return answer;
  });

  hub.Handle("GET", "/sync/changes", [self](const FakeHub::Request& req) {
    auto q = [&](const char* k) {
      auto it = req.query.find(k);
      return it == req.query.end() ? std::string() : it->second;
    };
    int64_t since = ParseCount(q("since"), 0);
    int64_t limit = ParseCount(q("limit"), kDefaultLimit);
    if (since < 0 || limit < 0) return JSON(400, {{"error", "bad cursor"}});
    if (limit == 0) limit = kDefaultLimit;
    std::lock_guard lk(self->mu_);
    nlohmann::json page = nlohmann::json::array();
    int64_t at = std::min<int64_t>(since, static_cast<int64_t>(self->records_.size()));
    while (at < static_cast<int64_t>(self->records_.size()) && static_cast<int64_t>(page.size()) < limit) {
      page.push_back(self->records_[static_cast<size_t>(at)]);
      ++at;
    }
    bool more = at < static_cast<int64_t>(self->records_.size());
    return JSON(200, {{"records", page}, {"cursor", std::to_string(at)}, {"more", more}});
  });
}

}  // namespace kestiva::testing
