// The JSON forms of accounts, their groups, credentials, folders, own
// addresses, preferences, signatures and sync events (core/db/accounts),
// and the records the frontend sends to create a group or an account.
#pragma once

#include "core/db/accounts/accounts.h"
#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/signatures.h"
#include "core/db/accounts/sync_events.h"
#include "core/wire/wire.h"

namespace kestiva::wire {

void to_json(OrderedJson& j, const db::AccountGroup& g);
void to_json(OrderedJson& j, const db::Account& a);
void to_json(OrderedJson& j, const db::AccountCredential& c);
void to_json(OrderedJson& j, const db::Folder& f);
void to_json(OrderedJson& j, const db::SelfAddress& a);
void to_json(OrderedJson& j, const db::Preference& p);
void to_json(OrderedJson& j, const db::AccountSignature& s);
void to_json(OrderedJson& j, const db::SyncEvent& ev);
void to_json(OrderedJson& j, const db::AccountSyncSummary& s);

// The records a caller sends to create a group or an account, with the
// keys of AccountGroup and Account; missing keys and nulls keep the
// defaults, a wrongly typed value throws nlohmann::json's type_error.
void from_json(const Json& j, db::NewAccountGroup& g);
void from_json(const Json& j, db::NewAccount& a);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::db::AccountGroup)
KESTIVA_WIRE_TO_JSON(kestiva::db::Account)
KESTIVA_WIRE_TO_JSON(kestiva::db::AccountCredential)
KESTIVA_WIRE_TO_JSON(kestiva::db::Folder)
KESTIVA_WIRE_TO_JSON(kestiva::db::SelfAddress)
KESTIVA_WIRE_TO_JSON(kestiva::db::Preference)
KESTIVA_WIRE_TO_JSON(kestiva::db::AccountSignature)
KESTIVA_WIRE_TO_JSON(kestiva::db::SyncEvent)
KESTIVA_WIRE_TO_JSON(kestiva::db::AccountSyncSummary)
KESTIVA_WIRE_FROM_JSON(kestiva::db::NewAccountGroup)
KESTIVA_WIRE_FROM_JSON(kestiva::db::NewAccount)
