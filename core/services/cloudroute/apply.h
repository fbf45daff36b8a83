// The hub's half of a device's triage change: run in the user's own mail
// service on the hub (its database is the user's hub mail database, its
// drainer holds the provider sessions). The provider operation is queued
// first, then the hub's copy changes at once; the drainer carries the
// change to the provider later. The hub's store leaves the feed's
// tombstone for every copy that leaves a folder, moved or deleted, so every
// device that mirrors the account drops its copy there.
//
// Devices change one message at the same moment: a change that carries the
// clock of its device's cross-device record is weighed, per message and
// field (read, flagged, folder), against the last one the hub applied, and
// one made earlier is acknowledged and changes nothing. The records feed
// keeps the later record by the same clock, so the hub, the provider and
// every device end with the same change. A change without a clock (from an
// older device) is applied as it comes.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/send/send.h"
#include "core/wire/cloudmail.h"

namespace kestiva::services::cloudroute {

// No error: the hub's copy changed and the provider change is queued (or
// nothing was left to do). operations::errCloudTriageNotYet when the hub
// has no copy of the message yet; operations::errCloudTriageRejected,
// wrapped, when the change cannot be carried out as asked.
//
// `own_record` publishes a change of the hub's own (the user's mail
// service's hook): a move the hub refuses after the device made it, and
// sent it to the other devices as a record, is answered with the place the
// hub keeps, later than that move.
Error ApplyCloudTriage(send::SendService& send, db::Database& db, int64_t account_id,
                       const wire::CloudTriageRequest& req, const mailbox::SyncedChangeHook& own_record);

// What ApplyCloudTriage refuses in a request before it reads anything: no
// Message-ID ("cloud triage: missing rfc message-id") or a kind it does
// not know ("cloud triage: unknown kind ...").
Error CheckCloudTriageRequest(const wire::CloudTriageRequest& req);

}  // namespace kestiva::services::cloudroute
