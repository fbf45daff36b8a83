// A recording stand-in for the hub's mail engine.
#pragma once

#include <mutex>

#include "server/internal/api/engine.h"

namespace kestiva::server::api {

class RecordingEngine : public EngineAPI {
 public:
  void ApplyConfigRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& accepted) override {
    std::lock_guard lock(mu);
    applied.push_back({user_id, accepted});
  }
  std::vector<UserStatus> Status() override {
    std::lock_guard lock(mu);
    return status;
  }
  std::optional<std::string> AccountHealth(const std::string&, const std::string& account) override {
    std::lock_guard lock(mu);
    if (auto it = health.find(account); it != health.end()) return it->second;
    return std::nullopt;
  }
  Error PurgeUser(const std::string& user_id) override {
    std::lock_guard lock(mu);
    purged.push_back(user_id);
    return purge_error;
  }
  void CredentialUpdated(const std::string& user_id, const std::string& account) override {
    std::lock_guard lock(mu);
    updated.push_back(user_id + "|" + account);
  }
  void StopAccount(const std::string& user_id, const std::string& account) override {
    std::lock_guard lock(mu);
    stopped.push_back(user_id + "|" + account);
  }
  Error StartAccount(const Context&, const std::string& user_id, const std::string& account) override {
    std::lock_guard lock(mu);
    started.push_back(user_id + "|" + account);
    if (auto it = start_errors.find(account); it != start_errors.end()) return it->second;
    return {};
  }
  Error PlaceJoinNotice(const std::string&, const std::string&, const std::string&,
                        const std::map<std::string, std::string>&) override {
    return {};
  }
  Error SendJoinCodeMail(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  void KickLumbetExecute(const std::string&) override {}
  Result<std::string> LumbetRPC(const Context&, const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    return Fail(rpc_error ? rpc_error : Error::New("not here"));
  }
  Result<std::string> StageLumbetUpload(const std::string&, const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    return Fail(upload_error ? upload_error : Error::New("not here"));
  }

  std::mutex mu;  // guards everything below
  std::vector<std::pair<std::string, std::vector<metasync::SyncRecord>>> applied;
  std::vector<UserStatus> status;
  std::map<std::string, std::string> health;
  std::vector<std::string> purged;
  std::vector<std::string> updated, stopped, started;
  std::map<std::string, Error> start_errors;
  Error purge_error;
  Error rpc_error, upload_error;
};

}  // namespace kestiva::server::api
