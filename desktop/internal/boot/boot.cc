#include "desktop/internal/boot/boot.h"

#include "core/base/text.h"

namespace kestiva::boot {

BootHub decideBootHub(const BootInputs& in) {
  if (in.subprocess) return BootHub::kSubprocess;
  if (in.mode == "remote_hub") return BootHub::kRemote;
  if (in.plan == "connect") return BootHub::kRetire;
  if (in.plan != "local") return BootHub::kNone;
  if (!TrimSpace(in.hub_url).empty()) return BootHub::kStart;
  if (in.accounts > 0) return BootHub::kProvision;
  return BootHub::kNone;
}

std::string BootLogLine(BootHub outcome, const BootInputs& in) {
  switch (outcome) {
    case BootHub::kSubprocess:
      return "localsync: KESTIVA_LOCAL_SYNC_SUBPROCESS set — using subprocess path";
    case BootHub::kRemote:
      return "localsync: remote hub mode — thin client, no local server";
    case BootHub::kRetire:
      return "localsync: no local hub — this device connects to a sync server elsewhere; retiring any leftover "
             "local hub";
    case BootHub::kStart:
      return "";
    case BootHub::kProvision:
      return "localsync: " + std::to_string(in.accounts) +
             " account(s) not on a hub yet — provisioning a local hub in the background";
    case BootHub::kNone:
      return "localsync: no local hub — this device has not chosen to host one (plan=" + in.plan +
             "); onboarding asks first";
  }
  return "";
}

bool SubprocessSwitch(const char* raw) {
  if (!raw) return false;
  std::string v = raw;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string HubPlan(const std::string& mode, bool account_set_up, const std::string& hub_choice,
                    const std::string& hub_url) {
  if (mode == "remote_hub") return "remote";
  if (account_set_up) return "local";
  if (hub_choice == "connect") return "connect";
  if (!TrimSpace(hub_url).empty() || hub_choice == "local") return "local";
  return "undecided";
}

}  // namespace kestiva::boot
