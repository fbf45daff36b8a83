// Where the phone finds this hub: the phone web app's address computed
// from the hub's address and the relay, and the names the settings screen
// shows for the computer that answers the phone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestiva::services::lumbet {

// The build's defaults: the phone web app's public host and the relay
// service's host.
inline constexpr char kPublicHost[] = "lumbet.kestiva.app";
inline constexpr char kDefaultRelayHost[] = "relay.kestiva.app";

// What the address depends on besides the hub: KESTIVA_LUMBET_URL and
// KESTIVA_LUMBET_HOST (absent when unset) and the defaults.
struct AddressEnv {
  std::optional<std::string> lumbet_url, lumbet_host;
  std::string public_host = kPublicHost;
  std::string default_relay_host = kDefaultRelayHost;
  std::string PublicURL() const { return "https://" + public_host + "/"; }
};
AddressEnv ProcessAddressEnv();

// How this computer reaches its hub: "local_server" (with the local hub's
// relay id) or "remote_hub" (with the hub's address).
struct SyncMode {
  std::string mode, server, relay_id;
};

// The host (with its port) of a relay or hub address.
std::string relayHost(std::string_view address);
// The hub id of a hub address on a relay sub-domain ("<id>.<relay host>",
// one label), else "".
std::string hubIDFromURL(std::string_view address, std::string_view relay_url, const AddressEnv& env);
// KESTIVA_LUMBET_HOST trimmed; "" when set but blank; else the public host.
std::string resolveLumbetHost(const AddressEnv& env);
// The phone web app's address for this hub; `mode` absent without a
// cross-device client.
std::string lumbetURL(const std::optional<SyncMode>& mode, std::string_view relay_url, const AddressEnv& env);
// The "id" of the local hub's relay identity file, trimmed; "" on any
// failure.
std::string readRelayHubID(const std::string& path);

struct LumbetDevice {
  std::string ID, Name;
};
// "computer " + the first 8 bytes of the id, or "another computer".
std::string shortDeviceID(std::string_view id);
// This computer's name among the devices, else `fallback_name`.
std::string thisDeviceNameFrom(const std::vector<LumbetDevice>& devices, std::string_view this_id,
                               const std::string& fallback_name);
// The name of the lease holder among the devices, else its short id.
std::string responderNameFrom(const std::vector<LumbetDevice>& devices, std::string_view owner_id);

}  // namespace kestiva::services::lumbet
