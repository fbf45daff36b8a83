#include "testing/fake_hub/lumbet/fake_hub_lumbet.h"

#include <chrono>

#include "core/encryption/base64.h"

namespace kestiva::testing {

namespace {

FakeHub::Response JSON(int status, const nlohmann::json& body) {
  FakeHub::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

FakeHub::Response Plain(int status, const std::string& text) {
  FakeHub::Response r;
  r.status = status;
  r.body = text;
  r.content_type = "text/plain";
  return r;
}

}  // namespace

std::shared_ptr<FakeHubLumbet> FakeHubLumbet::Attach(FakeHub& hub) {
  std::shared_ptr<FakeHubLumbet> l(new FakeHubLumbet());
  l->Routes(hub);
  return l;
}

void FakeHubLumbet::SetNow(std::function<int64_t()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

int64_t FakeHubLumbet::Now() {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void FakeHubLumbet::SetHolder(const std::string& device, int64_t expires_at) {
  std::lock_guard lk(mu_);
  holder_ = device;
  holder_until_ = expires_at;
}

std::string FakeHubLumbet::Holder() {
  std::lock_guard lk(mu_);
  return holder_;
}

int64_t FakeHubLumbet::HolderUntil() {
  std::lock_guard lk(mu_);
  return holder_until_;
}

std::vector<FakeHubLumbet::Upload> FakeHubLumbet::Uploads() {
  std::lock_guard lk(mu_);
  return uploads_;
}

void FakeHubLumbet::StoreSnapshot(const std::string& blob) {
  std::lock_guard lk(mu_);
  stored_ = blob;
  stored_at_ = Now();
}

void FakeHubLumbet::OnUpload(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  on_upload_ = std::move(fn);
}

int64_t FakeHubLumbet::QueueCommand(const std::string& blob) {
  std::lock_guard lk(mu_);
  queue_.push_back({next_id_, blob});
  return next_id_++;
}

std::map<int64_t, std::string> FakeHubLumbet::Results() {
  std::lock_guard lk(mu_);
  return results_;
}

void FakeHubLumbet::SetHubExecution(bool on) {
  std::lock_guard lk(mu_);
  hub_execution_ = on;
}

void FakeHubLumbet::SetDevices(nlohmann::json devices) {
  std::lock_guard lk(mu_);
  devices_ = std::move(devices);
}

void FakeHubLumbet::Routes(FakeHub& hub) {
  hub.Handle("POST", "/lumbet/lease", [this](const FakeHub::Request& req) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.value("deviceId", nlohmann::json()).is_string()) return Plain(400, "bad request");
    const std::string device = j["deviceId"].get<std::string>();
    const int64_t ttl = j.value("ttlMs", int64_t{0});
    const bool force = j.value("force", false);
    std::lock_guard lk(mu_);
    const int64_t now = Now();
    const bool granted = force || holder_.empty() || holder_until_ <= now || holder_ == device;
    if (granted) {
      holder_ = device;
      holder_until_ = now + ttl;
    }
    return JSON(200, {{"granted", granted}, {"ownerDeviceId", holder_}, {"expiresAt", holder_until_}});
  });
  hub.Handle("POST", "/lumbet/snapshot", [this](const FakeHub::Request& req) {
    std::function<void()> hold;
    {
      std::lock_guard lk(mu_);
      hold = on_upload_;
    }
    if (hold) hold();
    if (req.body.size() > kBodyLimit) return Plain(413, "request body too large");
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.value("blob", nlohmann::json()).is_string()) return Plain(400, "bad request");
    auto blob = encryption::Base64Decode(j["blob"].get<std::string>());
    if (!blob) return Plain(400, "blob must be base64");
    std::lock_guard lk(mu_);
    uploads_.push_back({*blob, j.value("updatedAt", int64_t{0})});
    stored_ = *blob;
    stored_at_ = j.value("updatedAt", int64_t{0});
    return JSON(200, {{"ok", true}});
  });
  hub.Handle("GET", "/lumbet/snapshot", [this](const FakeHub::Request&) {
    std::lock_guard lk(mu_);
    if (stored_.empty()) {
      FakeHub::Response r;
      r.status = 204;
      r.body = "";
      return r;
    }
    return JSON(200, {{"blob", encryption::Base64Encode(stored_)}, {"updatedAt", stored_at_}});
  });
  hub.Handle("GET", "/lumbet/commands", [this](const FakeHub::Request&) {
    std::lock_guard lk(mu_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, blob] : queue_) list.push_back({{"id", id}, {"blob", encryption::Base64Encode(blob)}});
    queue_.clear();
    return JSON(200, {{"commands", list}});
  });
  hub.Handle("POST", "/lumbet/result", [this](const FakeHub::Request& req) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (!j.is_object() || !j.value("id", nlohmann::json()).is_number_integer()) return Plain(400, "bad request");
    auto blob = encryption::Base64Decode(j.value("blob", std::string()));
    if (!blob) return Plain(400, "blob must be base64");
    std::lock_guard lk(mu_);
    results_[j["id"].get<int64_t>()] = *blob;
    return JSON(200, {{"ok", true}});
  });
  hub.Handle("POST", "/lumbet/rpc", [this](const FakeHub::Request&) {
    std::lock_guard lk(mu_);
    if (!hub_execution_) return Plain(404, "not available");
    return Plain(400, "blob required");
  });
  hub.Handle("GET", "/devices", [this](const FakeHub::Request&) {
    std::lock_guard lk(mu_);
    return JSON(200, {{"devices", devices_}});
  });
}

}  // namespace kestiva::testing
