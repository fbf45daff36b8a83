// The values derived from a message body when it is stored: its canonical
// text (what search and the assistant read), its image-privacy analysis and
// its drive links. The store's body write calls DeriveBody through the hook
// that InstallStoreHooks sets, so the store itself knows no text rule.
#pragma once

#include <functional>
#include <string>

#include "core/db/messages/bodies.h"

namespace kestiva::services::ingest {

db::BodyDerivations DeriveBody(const std::string& plain, const std::string& html,
                               const std::function<std::string()>& subject);

// Installs the store hooks that belong to ingest. Every program that writes
// mail calls it once, before the first write.
void InstallStoreHooks();

}  // namespace kestiva::services::ingest
