// Claim tokens and the drainers of this process that hold them. See claims.h.
#include "core/services/operations/claims.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "core/base/text.h"

namespace kestiva::services::operations {
namespace {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis
// (the command itself may hold spaces and parentheses): the state first,
// the start time (in clock ticks since boot) twentieth. Empty when the
// process is not there.
std::vector<std::string> StatFields(const std::string& pid) {
  const std::string stat = ReadFirstLine("/proc/" + pid + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> out;
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

constexpr size_t kStatState = 0;
constexpr size_t kStatStartTime = 19;

std::string BootID() { return std::string(TrimSpace(ReadFirstLine("/proc/sys/kernel/random/boot_id"))); }

std::mutex live_mu;  // guards live
// The drainers of this process that run, by token, with the rows their
// workers run now.
std::map<std::string, std::set<std::string>>& Live() {
  static auto* live = new std::map<std::string, std::set<std::string>>();
  return *live;
}

// A token's process part: everything before its '#'.
std::string TagOf(const std::string& claimant) { return claimant.substr(0, claimant.find('#')); }

}  // namespace

const std::string& ProcessClaimTag() {
  static const std::string tag = [] {
    const std::string pid = std::to_string(::getpid());
    const auto fields = StatFields("self");
    const std::string start = fields.size() > kStatStartTime ? fields[kStatStartTime] : "";
    // Without a boot id or a start time no other process could tell this
    // one from a later holder of its pid: such a tag is never taken as
    // alive (claims.h).
    return BootID() + "/" + pid + "/" + start;
  }();
  return tag;
}

bool ClaimProcessAlive(const std::string& tag) {
  const size_t a = tag.find('/');
  const size_t b = a == std::string::npos ? a : tag.find('/', a + 1);
  if (b == std::string::npos) return false;
  const std::string boot = tag.substr(0, a), pid = tag.substr(a + 1, b - a - 1), start = tag.substr(b + 1);
  if (boot.empty() || start.empty() || pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  if (boot != BootID()) return false;
  const auto fields = StatFields(pid);
  if (fields.size() <= kStatStartTime) return false;
  // A process that has ended but not been reaped runs nothing any more.
  if (fields[kStatState] == "Z" || fields[kStatState] == "X") return false;
  return fields[kStatStartTime] == start;
}

std::string NewClaimToken() {
  static std::atomic<uint64_t> next{0};
  return ProcessClaimTag() + "#" + std::to_string(++next);
}

void RegisterClaimant(const std::string& token) {
  std::lock_guard lk(live_mu);
  Live().try_emplace(token);
}

void UnregisterClaimant(const std::string& token) {
  std::lock_guard lk(live_mu);
  Live().erase(token);
}

void HoldClaim(const std::string& token, const std::string& op_id) {
  std::lock_guard lk(live_mu);
  auto it = Live().find(token);
  if (it != Live().end()) it->second.insert(op_id);
}

void ReleaseClaim(const std::string& token, const std::string& op_id) {
  std::lock_guard lk(live_mu);
  auto it = Live().find(token);
  if (it != Live().end()) it->second.erase(op_id);
}

bool ClaimHeldAtStart(const std::string& claimant) {
  if (claimant.empty()) return false;
  const std::string tag = TagOf(claimant);
  if (tag != ProcessClaimTag()) return ClaimProcessAlive(tag);
  std::lock_guard lk(live_mu);
  return Live().count(claimant) > 0;
}

bool ClaimRunningHere(const std::string& op_id, const std::string& claimant) {
  if (claimant.empty() || TagOf(claimant) != ProcessClaimTag()) return false;
  std::lock_guard lk(live_mu);
  auto it = Live().find(claimant);
  return it != Live().end() && it->second.count(op_id) > 0;
}

}  // namespace kestiva::services::operations
