// Where tab and bundle changes go for the user's other devices: the shared
// record outbox of the services (core/services/outbox), under the names
// the tab services have always used.
#pragma once

#include "core/services/outbox/record_outbox.h"

namespace kestiva::services::tabs {

using TabRecordOutbox = outbox::RecordOutbox;
using RecordingOutbox = outbox::RecordingOutbox;
using OutboxRecord = outbox::OutboxRecord;

}  // namespace kestiva::services::tabs
