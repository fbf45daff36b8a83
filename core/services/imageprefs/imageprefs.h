// The user's remote-image preferences: the global switch, and per account
// the senders whose images always show ("images" rule) and whose trackers
// the hub may fire ("trackers" rule). Each change travels to the user's
// other devices and the hub as a synced record ("remote_images" with key
// "off", "sender_images" and "sender_trackers" keyed by account address,
// "|" and the sender); the cross-device dispatcher and the hub's replay
// apply them.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"

namespace kestiva::db {
class Database;
}
namespace kestiva::services::outbox {
class RecordOutbox;
}

namespace kestiva::services::imageprefs {

// True without a database; false exactly when the global setting is "0".
bool RemoteImagesEnabled(db::Database* db);
// The one rule by which the desktop and the hub show a sender's images:
// the global switch, else the sender's "images" rule in the account.
bool ShouldShowRemoteImages(db::Database* db, int64_t account_id, const std::string& sender);

// Each writes locally, then records the change when sync is on (the
// sender rules only for an account that takes part). out may be null.
Error SetRemoteImagesEnabled(db::Database* db, outbox::RecordOutbox* out, bool enabled);
Error SetSenderShowImages(db::Database* db, outbox::RecordOutbox* out, int64_t account_id, const std::string& sender,
                          bool show);
Error SetSenderAllowTrackers(db::Database* db, outbox::RecordOutbox* out, int64_t account_id,
                             const std::string& sender, bool allow);

}  // namespace kestiva::services::imageprefs
