#include "testing/sync_hub.h"

#include <unistd.h>

#include <filesystem>

namespace kestiva::testing {

SyncHubProcess::SyncHubProcess(std::string binary, std::string dir) : binary_(std::move(binary)), dir_(std::move(dir)) {}

Error SyncHubProcess::Start() {
  ::setenv("KESTIVA_SYNC_DATA_DIR", dir_.c_str(), 1);
  ::setenv("KESTIVA_SYNC_ADDR", addr_.empty() ? "127.0.0.1:0" : addr_.c_str(), 1);
  ::setenv("KESTIVA_LOCAL_AUTH", "1", 1);
  // Alerts never leave the machine: a closed port stands for Telegram.
  ::setenv("KESTIVA_TELEGRAM_API", "http://127.0.0.1:9", 1);
  std::filesystem::create_directories(dir_);
  const std::string endpoint = dir_ + "/endpoint";
  ::unlink(endpoint.c_str());
  auto p = Process::Start({binary_}, ProcessIO{false, false, Log()});
  if (!p) return p.error();
  proc_ = std::move(*p);
  auto got = WaitForFileText(*proc_, endpoint, Log());
  if (!got) return Wrap("the hub did not start", got.error());
  addr_ = *got;
  return {};
}

void SyncHubProcess::Stop() {
  if (proc_) proc_->Stop(std::chrono::seconds(20));
  proc_.reset();
}

}  // namespace kestiva::testing
