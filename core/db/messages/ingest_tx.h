// Forms of the mirror ingest's store calls that run inside a write
// transaction the caller already holds, so that a group of rows is applied
// with one commit. Each reads through that transaction, so a row sees what
// the rows before it in the same group wrote; each does what its handle
// form of the same name does (emails.h, bodies.h, message_state.h,
// sent_placeholders.h), with the differences noted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/sent_placeholders.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/imageprivacy/imageprivacy.h"

namespace kestiva::db {

Result<SlotOccupant> EmailSlotOccupantTx(Tx& tx, int64_t account_id, int64_t folder_id, int64_t uid);
Result<EmailDB> GetEmailTx(Tx& tx, const std::string& id);
// Does not recognise join notices (their test reads the folder through the
// handle): the caller sends a row with a notice's Message-ID
// (IsJoinNoticeMessageID) through UpsertEmail instead.
Error UpsertEmailTx(Tx& tx, const EmailDB& e);
// As UpsertEmailIfPlaced (emails.h), inside the caller's transaction.
Result<bool> UpsertEmailIfPlacedTx(Tx& tx, const EmailDB& e);

Result<std::optional<SentPlaceholderRow>> SentPlaceholderForMessageIDTx(Tx& tx, int64_t account_id,
                                                                        const std::string& message_id);
Result<std::string> LiveServerRowIDForMessageIDTx(Tx& tx, int64_t account_id, const std::string& message_id);
Result<std::string> LiveServerRowIDInFolderTx(Tx& tx, int64_t account_id, int64_t folder_id,
                                              const std::string& message_id);

bool EmailBodyEqualsTx(Tx& tx, const std::string& email_id, const std::string& plain, const std::string& html);
// The deriver gets `subject` as the message's subject. The body-written hook
// does not run here: once the transaction has committed, the caller passes
// the returned analysis to FireBodyWritten.
Result<imageprivacy::Analysis> UpdateEmailBodyTx(Tx& tx, const std::string& email_id, const std::string& subject,
                                                 const std::string& plain, const std::string& html);
void FireBodyWritten(Database& db, const std::string& email_id, const imageprivacy::Analysis& analysis);
Error PutEmailPrivacyTx(Tx& tx, const std::string& email_id, int64_t trackers, const std::vector<std::string>& services,
                        int64_t images, int64_t version, const std::string& source);

}  // namespace kestiva::db
