// The body table: message bodies kept apart from `emails` so that list
// scans stay small. A message *has a body* when its row exists and holds a
// plain part or an HTML part (an empty HTML string counts); its canonical
// body is the derived text when there is one, else the plain part.
//
// Body writes feed the full-text index and the cross-device feed through
// the table's triggers; rewriting identical content, or only the derived
// text, moves no feed sequence.
#pragma once

#include <string>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

Result<bool> EmailHasBody(Database& db, const std::string& email_id);
// Empty when the message has no body row.
Result<std::string> CanonicalBody(Database& db, const std::string& email_id);

}  // namespace kestiva::db
