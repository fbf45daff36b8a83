// The body table's reads. See bodies_table.h.
#include "core/db/messages/bodies_table.h"

#include "core/db/messages/internal.h"

namespace kestiva::db {

// EXISTS yields one row even for an unknown id, so a missing body reads as false and an error
// means the query itself failed.
Result<bool> EmailHasBody(Database& db, const std::string& email_id) {
  Row r = db.QueryRow(std::string("SELECT EXISTS (SELECT 1 FROM email_bodies b WHERE b.email_id = ? AND ") +
                          kHasBodyCondition + ")",
                      {email_id});
  if (!r.ok()) return Fail(r.Err());
  return r.Bool(0);
}

Result<std::string> CanonicalBody(Database& db, const std::string& email_id) {
  Row r = db.QueryRow(std::string("SELECT ") + kCanonicalBodyExpr + " FROM email_bodies b WHERE b.email_id = ?",
                      {email_id});
  // Tested before the general failure check, which would otherwise turn a missing row into an
  // error.
  if (Is(r.Err(), kErrNoRows)) return std::string();
  if (!r.ok()) return Fail(r.Err());
  return r.Text(0);
}

}  // namespace kestiva::db
