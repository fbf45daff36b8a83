// The attachment mirror inside a write transaction the caller already holds
// (the mirror ingest applies a group of rows with one commit); it does what
// MirrorAttachmentMetadata (attachments.h) does, reading through tx.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

Result<int> MirrorAttachmentMetadataTx(Tx& tx, const std::string& email_id, int64_t account_id,
                                       const std::string& metadata_json);

}  // namespace kestiva::db
