/*
 * Decides from the start-up inputs what becomes of this computer's hub, and carries out gated
 * starts and retirements. The decision functions have no side effects; the retirer acts through
 * callbacks, and skips a step whose callback is unset. Starts and serialized retirements test
 * their condition after taking the caller's mutex, because the device's choice may change while
 * they wait.
 */
#include "desktop/internal/boot/boot.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/services/crossdevice/service.h"

namespace kestiva::boot {

// The order of the tests is the rule: the switch beats the mode, and the mode beats the plan. With
// plan "local", an address of "  " trims to nothing, so 3 accounts give kProvision and 0 give
// kNone. kAdopt is not produced here.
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
    case BootHub::kAdopt:
      return "upgrade: starting the earlier install's sync server on the bundled binary (data dir kept)";
    case BootHub::kNone:
      return "localsync: no local hub — this device has not chosen to host one (plan=" + in.plan +
             "); onboarding asks first";
  }
  // All enumerators return inside the switch; this covers a value outside the enum.
  return "";
}

// The match is exact, so "TRUE" and " 1" count as off, as does an unset variable passed as null.
bool SubprocessSwitch(const char* raw) {
  if (!raw) return false;
  std::string v = raw;
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

// A finished account outranks the choice "connect", and "connect" outranks a stored address.
std::string HubPlan(const std::string& mode, bool account_set_up, const std::string& hub_choice,
                    const std::string& hub_url) {
  if (mode == "remote_hub") return "remote";
  if (account_set_up) return "local";
  if (hub_choice == "connect") return "connect";
  if (!TrimSpace(hub_url).empty() || hub_choice == "local") return "local";
  return "undecided";
}

const Error errNotHostingHub =
    Error::New("this device does not host its own sync server (it connects to one elsewhere)");

bool shouldRemoveLocalHub(const std::string& mode, const std::string& server_url, bool subprocess) {
  if (subprocess || mode != "remote_hub") return false;
  const std::string url(TrimSpace(server_url));
  // A blank address names no hub elsewhere, so the local one stays.
  return !url.empty() && !services::crossdevice::isLoopbackHost(url);
}

Result<std::pair<std::string, std::string>> gatedTierStart(
    std::mutex& tier, const std::function<bool()>& allowed,
    const std::function<Result<std::pair<std::string, std::string>>()>& start) {
  // Held while `start` runs, so `start` must not lock the same mutex. An empty `allowed` means no
  // gate, but `start` itself must be set.
  std::lock_guard lk(tier);
  if (allowed && !allowed()) return Fail(errNotHostingHub);
  return start();
}

void localHubRetirer::Log(const std::string& line) {
  if (log) {
    log(line);
  } else {
    Logf("%s", line.c_str());
  }
}

Error localHubRetirer::retire(const Context& ctx, const std::string& reason) {
  if (stopDoorbell) stopDoorbell();
  if (stopSubprocess) stopSubprocess();
  // A failed uninstall is kept for the caller but does not stop the withdrawals; failures of those
  // are only logged.
  Error kept;
  if (uninstallService) {
    auto removed = uninstallService(ctx);
    if (!removed) {
      kept = removed.error();
      Log("localsync: " + reason + " — removing the local sync service failed: " + kept.Message());
    } else if (*removed) {
      Log("localsync: " + reason + " — stopped + uninstalled the local sync service (data dir kept)");
    }
  }
  withdrawAll(reason);
  return kept;
}

void localHubRetirer::withdrawAll(const std::string& reason) {
  if (!withdraw) return;
  // Each path stands alone: a failure is logged and the loop goes on to the next.
  for (const auto& path : credsPaths) {
    auto w = withdraw(path);
    if (!w) {
      if (unsupported && Is(w.error(), unsupported)) {
        Log("relay: " + reason + " — the relay cannot withdraw mailbox claims yet (" + path +
            "); they stay until its dead-hub sweep");
      } else {
        Log("relay: " + reason + " — withdrawing the mailbox claims of " + path + " failed: " + w.error().Message());
      }
    } else if (*w) {
      Log("relay: " + reason + " — withdrew the mailbox claims of " + path);
    }
  }
}

Error localHubRetirer::retireSerialized(std::mutex& tier, Duration timeout,
                                        const std::function<bool()>& still_wanted, const std::string& reason) {
  // The wait for the lock is not counted in `timeout`, which starts below, so a queued retirement
  // still gets its full time. Within retire, only the uninstall step receives that context.
  std::lock_guard lk(tier);
  if (still_wanted && !still_wanted()) {
    Log("localsync: " + reason + " — skipped: this device now hosts its own hub");
    return {};
  }
  // Not the caller's context: a retirement started by a frontend call must
  // finish when that call ends.
  auto [limited, cancel] = WithTimeout(Context::Background(), timeout);
  Error err = retire(limited, reason);
  cancel();
  return err;
}

}  // namespace kestiva::boot
