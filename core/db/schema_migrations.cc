// The ordered migration list. Statements are only ever appended: the index
// of each is logged and part of the file's history.
#include "core/db/schema.h"

namespace kestiva::db {

const std::vector<std::string>& Migrations() {
  static const std::vector<std::string> kList = {
      "SELECT 1 WHERE 0",
  };
  return kList;
}

}  // namespace kestiva::db
