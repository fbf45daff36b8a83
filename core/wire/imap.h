// The JSON forms of the IMAP client's results (core/imap) that the frontend
// reads: connection tests with their folders' SELECT data, fetched
// messages and the range a fetch covered.
#pragma once

#include "core/imap/client.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const imap::FolderStatus& s);
void to_json(OrderedJson& j, const imap::ConnectionResult& r);
void to_json(OrderedJson& j, const imap::FetchedMessage& m);
void to_json(OrderedJson& j, const imap::SyncRange& r);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::imap::FolderStatus)
KESTIVA_WIRE_TO_JSON(kestiva::imap::ConnectionResult)
KESTIVA_WIRE_TO_JSON(kestiva::imap::FetchedMessage)
KESTIVA_WIRE_TO_JSON(kestiva::imap::SyncRange)
