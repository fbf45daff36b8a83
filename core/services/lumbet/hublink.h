// What the phone companion needs of the desktop's session with its hub:
// the address, JSON requests with the session (one refresh on 401), the
// user's data key, this device's identity, pairing codes, the hub's pinned
// key, the live change signal and the device list. The cross-device sync
// engine provides it (crossdevice_link.h); tests hand in their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/services/lumbet/address.h"

namespace kestiva::services::lumbet {

struct HubDevice {
  std::string ID, Name;
  int64_t EnrolledAt = 0, LastSeen = 0;
  bool Current = false;
  std::optional<bool> Lumbet;  // absent from hubs before the flag
};
// Devices that are not this one and are phone companions (the flag, else
// a name starting "Kestiva Lumbet").
int64_t lumbetPhoneCount(const std::vector<HubDevice>& devices);

class LumbetHubLink {
 public:
  virtual ~LumbetHubLink() = default;
  // "crossdevice.server_url", trimmed; "" while none is set.
  virtual std::string ServerURL() = 0;
  // A session is stored ("crossdevice.access_token" is not empty).
  virtual bool HasSession() = 0;
  // The 2xx body, or the request's error (a status error keeps the status).
  virtual Result<std::string> GetJSON(const Context& ctx, const std::string& path) = 0;
  virtual Result<std::string> PostJSON(const Context& ctx, const std::string& path, const std::string& body) = 0;
  // The 32-byte data key; nullopt when absent or undecodable.
  virtual std::optional<std::string> DataKey() = 0;
  virtual Result<std::string> DeviceID() = 0;
  // This computer's name from its host name.
  virtual std::string DefaultDeviceName() = 0;
  // A computer without a session is paired with the hub first; a phone code
  // comes from "/pair/code" with {"lumbet": true}.
  virtual Result<std::string> MintPairingCode(const Context& ctx, bool phone) = 0;
  // The pinned identity key of the hub at the server address, as pinned;
  // "" when none.
  virtual std::string OwnHubPin() = 0;
  // Runs on the live stream's task for every change signal.
  virtual void AddNotifyHook(std::function<void()> fn) = 0;
  virtual Result<std::vector<HubDevice>> ListDevices(const Context& ctx) = 0;
  virtual SyncMode DeviceSyncMode() = 0;
  // The relay's base address (for the phone web app's address).
  virtual std::string RelayURL() = 0;
};

}  // namespace kestiva::services::lumbet
