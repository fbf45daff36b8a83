// The phone companion's hub link on the desktop: the cross-device sync
// engine's session, key, identity, pins and live signal.
#pragma once

#include <memory>

#include "core/services/lumbet/hublink.h"

namespace kestiva::services::crossdevice {
class CrossDeviceSyncService;
}

namespace kestiva::services::lumbet {

std::shared_ptr<LumbetHubLink> CrossDeviceHubLink(std::shared_ptr<crossdevice::CrossDeviceSyncService> cd);

// The devices of a "/devices" answer; entries without an id are skipped.
Result<std::vector<HubDevice>> ParseDeviceList(std::string_view body);

}  // namespace kestiva::services::lumbet
