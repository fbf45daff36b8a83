// The pieces of record application that run without the service: the
// per-message kinds as store changes, and the drain of per-message records
// that waited for their message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"

namespace kestiva::db {
class Database;
class Tx;
}

namespace kestiva::services::crossdevice {

// The engine's clock order, as the waiting tables take it.
const std::function<bool(std::string_view, std::string_view)>& laterClock();

// The eight per-message namespaces.
bool isEmailRecordNamespace(const std::string& ns);

struct EmailApplyEffects {
  bool recategorize = false;  // the message's tab is to be worked out again
  bool refused = false;       // a live tab choice without a tab: not applied
};
// One per-message record as a change of the local message. Any other
// namespace changes nothing.
Error applyPendingEmailRecord(db::Database& db, const std::string& email_id, const std::string& ns,
                              const std::string& payload, bool deleted, EmailApplyEffects* fx = nullptr);
// Whether a kind's change is plain writes that can share the caller's
// transaction ("email_folder" moves and deletes through the message
// store's own transactions).
bool batchesInTransaction(const std::string& ns);
// A kind of batchesInTransaction inside the caller's transaction; `db`
// gives the time.
Error applyPendingEmailRecordTx(db::Tx& tx, db::Database& db, const std::string& email_id, const std::string& ns,
                                const std::string& payload, bool deleted, EmailApplyEffects* fx = nullptr);

// Applies the buffered per-message records whose message is stored now.
// Concurrent askers fold into one drainer (the others answer at once); a
// pass is skipped while nothing that could make a record applicable has
// changed, for up to 5 minutes. The number applied.
Result<int64_t> DrainReadyPendingMetadataCtx(const Context& ctx, db::Database& db);
// Installs the drain after every stored batch of mail.
void InstallPendingDrain();

}  // namespace kestiva::services::crossdevice
