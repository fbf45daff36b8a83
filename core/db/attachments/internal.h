// The attachments area's own declarations: helpers shared by its .cc files
// and its tests, not part of the area's interface. Nothing outside
// core/db/attachments includes this header.
#pragma once

#include <string>
#include <vector>

#include "core/db/attachments/drive_links.h"

namespace kestiva::db {

// SQL: true when the message row aliased `alias` sits in a quarantine
// folder (spam, junk, trash, blocked).
std::string quarantineCondition(const std::string& alias);

// The stored `drive_links` text back into its list (see encodeDriveLinks).
std::vector<DriveLink> decodeDriveLinks(const std::string& text);

}  // namespace kestiva::db
