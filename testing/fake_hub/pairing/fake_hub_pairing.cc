#include "testing/fake_hub/pairing/fake_hub_pairing.h"

#include <nlohmann/json.hpp>

namespace kestiva::testing {

namespace {

FakeHub::Response JSON(int status, const nlohmann::json& body) {
  FakeHub::Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

nlohmann::json Body(const FakeHub::Request& req) {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::string Text(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::shared_ptr<FakeHubPairing> FakeHubPairing::Attach(FakeHub& hub) {
  std::shared_ptr<FakeHubPairing> p(new FakeHubPairing());
  p->hub_ = &hub;
  p->Routes(hub);
  return p;
}

std::vector<FakeHubPairing::Device> FakeHubPairing::Devices() {
  std::lock_guard lk(mu_);
  return devices_;
}

std::string FakeHubPairing::Escrowed() {
  std::lock_guard lk(mu_);
  return escrow_;
}

void FakeHubPairing::ServeEscrow(bool on) {
  std::lock_guard lk(mu_);
  serve_escrow_ = on;
}

void FakeHubPairing::SetJoinBind(const std::string& bind) {
  std::lock_guard lk(mu_);
  join_bind_ = bind;
}

void FakeHubPairing::DropEscrow() {
  std::lock_guard lk(mu_);
  escrow_.clear();
}

bool FakeHubPairing::Erased() {
  std::lock_guard lk(mu_);
  return erased_;
}

void FakeHubPairing::HoldEraseFinish(int n) {
  std::lock_guard lk(mu_);
  erase_unfinished_ = n;
}

int FakeHubPairing::EraseAnswers() {
  std::lock_guard lk(mu_);
  return erase_answers_;
}

void FakeHubPairing::RemoveDevice(const std::string& id) {
  std::lock_guard lk(mu_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->id != id) continue;
    hub_->RevokeToken(it->access);
    devices_.erase(it);
    return;
  }
}

std::string FakeHubPairing::LastCode() {
  std::lock_guard lk(mu_);
  return last_code_;
}

bool FakeHubPairing::LastCodeForCompanion() {
  std::lock_guard lk(mu_);
  return last_companion_;
}

// Under mu_.
FakeHub::Response FakeHubPairing::Issue(const std::string& device_id, const std::string& pub,
                                        const std::string& name, bool with_code) {
  ++serial_;
  Device d;
  d.id = device_id;
  d.public_key = pub;
  d.name = name;
  d.access = "device-access-" + std::to_string(serial_);
  d.refresh = "device-refresh-" + std::to_string(serial_);
  hub_->AcceptToken(d.access);
  devices_.push_back(d);
  nlohmann::json out{{"accessToken", d.access}, {"refreshToken", d.refresh}};
  if (with_code) {
    last_code_ = "code-" + std::to_string(serial_);
    last_companion_ = false;
    codes_[last_code_] = false;
    out["code"] = last_code_;
  }
  return JSON(200, out);
}

// Under mu_.
FakeHubPairing::Device* FakeHubPairing::ByToken(const FakeHub::Request& req) {
  const std::string auth = req.Header("Authorization");
  for (auto& d : devices_) {
    if (auth == "Bearer " + d.access) return &d;
  }
  return nullptr;
}

void FakeHubPairing::Routes(FakeHub& hub) {
  FakeHubPairing* self = this;

  hub.HandlePublic("POST", "/pair/new", [self](const FakeHub::Request& req) {
    // A new sync user is made only from the hub's own computer.
    if (req.sealed) return JSON(403, {{"error", "loopback_only"}});
    auto b = Body(req);
    std::lock_guard lk(self->mu_);
    const std::string id = Text(b, "deviceId");
    if (id.empty()) return JSON(400, {{"error", "invalid_device_id"}});
    for (const auto& d : self->devices_) {
      if (d.id == id) return JSON(409, {{"error", "device_id_in_use"}});
    }
    self->erased_ = false;
    return self->Issue(id, Text(b, "publicKey"), Text(b, "deviceName"), true);
  });

  hub.Handle("POST", "/pair/code", [self](const FakeHub::Request& req) {
    auto b = Body(req);
    std::lock_guard lk(self->mu_);
    ++self->serial_;
    self->last_code_ = "code-" + std::to_string(self->serial_);
    self->last_companion_ = b.value("lumbet", false);
    self->codes_[self->last_code_] = self->last_companion_;
    return JSON(200, {{"code", self->last_code_}});
  });

  hub.HandlePublic("POST", "/pair/claim", [self](const FakeHub::Request& req) {
    auto b = Body(req);
    std::lock_guard lk(self->mu_);
    const std::string code = Text(b, "code");
    auto it = self->codes_.find(code);
    if (it == self->codes_.end()) return JSON(401, {{"error", "invalid or expired code"}});
    const std::string bind = Text(b, "joinBind");
    if (!self->join_bind_.empty() && !bind.empty() && bind != self->join_bind_) {
      return JSON(410, {{"error", "superseded"}});
    }
    const std::string id = Text(b, "deviceId");
    if (id.empty()) return JSON(400, {{"error", "invalid_device_id"}});
    for (const auto& d : self->devices_) {
      if (d.id == id) return JSON(409, {{"error", "device_id_in_use"}});
    }
    self->codes_.erase(it);
    FakeHub::Response r = self->Issue(id, Text(b, "publicKey"), Text(b, "deviceName"), false);
    if (self->serve_escrow_ && !self->escrow_.empty()) {
      auto out = nlohmann::json::parse(r.body);
      out["dek"] = self->escrow_;
      r.body = out.dump();
    }
    return r;
  });

  hub.HandlePublic("POST", "/session/refresh", [self](const FakeHub::Request& req) {
    auto b = Body(req);
    std::lock_guard lk(self->mu_);
    const std::string presented = Text(b, "refreshToken");
    for (auto& d : self->devices_) {
      if (presented.empty() || d.refresh != presented) continue;
      ++self->serial_;
      self->hub_->RevokeToken(d.access);
      d.access = "device-access-" + std::to_string(self->serial_);
      d.refresh = "device-refresh-" + std::to_string(self->serial_);
      self->hub_->AcceptToken(d.access);
      return JSON(200, {{"accessToken", d.access}, {"refreshToken", d.refresh}});
    }
    return JSON(401, {{"error", "unauthorized"}, {"message", "refresh token rejected"}});
  });

  hub.Handle("POST", "/keys/escrow", [self](const FakeHub::Request& req) {
    auto b = Body(req);
    std::lock_guard lk(self->mu_);
    const std::string dek = Text(b, "dek");
    if (dek.empty()) return JSON(400, {{"error", "missing dek"}});
    self->escrow_ = dek;
    return JSON(200, {{"ok", true}});
  });

  hub.Handle("GET", "/keys/escrow", [self](const FakeHub::Request&) {
    std::lock_guard lk(self->mu_);
    if (self->escrow_.empty()) return JSON(404, {{"error", "no escrowed key"}});
    return JSON(200, {{"escrowed", true}});
  });

  hub.Handle("GET", "/keys/pending", [self](const FakeHub::Request&) {
    std::lock_guard lk(self->mu_);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : self->devices_) {
      if (d.wrapped_dek.empty() && !d.public_key.empty()) {
        list.push_back({{"deviceId", d.id}, {"publicKey", d.public_key}});
      }
    }
    return JSON(200, {{"devices", list}});
  });

  hub.Handle("POST", "/keys/grant", [self](const FakeHub::Request& req) {
    auto b = Body(req);
    std::lock_guard lk(self->mu_);
    for (auto& d : self->devices_) {
      if (d.id != Text(b, "deviceId")) continue;
      d.wrapped_dek = Text(b, "wrappedDek");
      return JSON(200, {{"ok", true}});
    }
    return JSON(404, {{"error", "unknown device"}});
  });

  hub.Handle("GET", "/keys/for", [self](const FakeHub::Request& req) {
    auto q = req.query.find("deviceId");
    const std::string id = q == req.query.end() ? "" : q->second;
    std::lock_guard lk(self->mu_);
    for (const auto& d : self->devices_) {
      if (d.id == id && !d.wrapped_dek.empty()) return JSON(200, {{"wrappedDek", d.wrapped_dek}});
    }
    if (self->serve_escrow_ && !self->escrow_.empty()) return JSON(200, {{"dek", self->escrow_}});
    return JSON(404, {{"error", "no key for this device"}});
  });

  hub.Handle("GET", "/devices/count", [self](const FakeHub::Request& req) {
    std::lock_guard lk(self->mu_);
    return JSON(200, {{"count", self->devices_.size()}, {"thisDevice", self->ByToken(req) != nullptr}});
  });

  hub.Handle("POST", "/presence", [self](const FakeHub::Request& req) {
    std::lock_guard lk(self->mu_);
    if (Device* d = self->ByToken(req)) ++d->presence;
    return JSON(200, {{"ok", true}});
  });

  hub.Handle("POST", "/cache/body", [self](const FakeHub::Request& req) {
    auto b = Body(req);
    std::string account = Text(b, "accountEmail");
    for (auto& c : account) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard lk(self->mu_);
    self->bodies_[account + "|" + Text(b, "messageId")] =
        nlohmann::json{{"bodyPlain", Text(b, "bodyPlain")}, {"bodyHtml", Text(b, "bodyHtml")}};
    return JSON(200, {{"ok", true}});
  });

  hub.Handle("GET", "/cache/body", [self](const FakeHub::Request& req) {
    std::string account = req.account;
    for (auto& c : account) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto q = req.query.find("messageId");
    std::lock_guard lk(self->mu_);
    auto it = self->bodies_.find(account + "|" + (q == req.query.end() ? "" : q->second));
    if (it == self->bodies_.end()) return JSON(404, {{"error", "not cached"}});
    return JSON(200, it->second);
  });

  // Open, as the real hub's answer to an erased session is: the route
  // checks the session itself.
  hub.HandlePublic("DELETE", "/account", [self](const FakeHub::Request& req) {
    std::lock_guard lk(self->mu_);
    // As the real hub: the erased user's answer, with whether its stored
    // data is all deleted yet; an ended session that erased asks again.
    auto erased = [&] {
      ++self->erase_answers_;
      const bool finished = self->erase_unfinished_ <= 0;
      if (!finished) --self->erase_unfinished_;
      return JSON(200, {{"deleted", "fake-user"}, {"accounts", 0}, {"finished", finished}});
    };
    const std::string auth = req.Header("Authorization");
    if (self->erased_tokens_.contains(auth)) return erased();
    Device* me = self->ByToken(req);
    if (me == nullptr) return JSON(401, {{"error", "unauthorized"}});
    const int64_t others = static_cast<int64_t>(self->devices_.size()) - 1;
    if (others > 0) {
      return JSON(409, {{"error", "other devices are still linked \xE2\x80\x94 unlink them first"}, {"devices", others}});
    }
    for (const auto& d : self->devices_) self->hub_->RevokeToken(d.access);
    self->erased_tokens_.insert(auth);
    self->devices_.clear();
    self->escrow_.clear();
    self->erased_ = true;
    return erased();
  });
}

}  // namespace kestiva::testing
