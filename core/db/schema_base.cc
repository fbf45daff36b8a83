// The base schema: every table in its newest layout.
#include "core/db/schema.h"

namespace kestiva::db {

const std::string& BaseSchema() {
  static const std::string kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS emails (id TEXT PRIMARY KEY);
)SQL";
  return kSchema;
}

}  // namespace kestiva::db
