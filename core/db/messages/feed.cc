#include "core/db/messages/feed.h"

namespace kestiva::db {

std::string JoinNoticeInSentSQL(std::string_view e, std::string_view a, std::string_view f) {
  const std::string mid = "ltrim(lower(" + std::string(e) + ".message_id), '<')";
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "[0-9a-f]";
  const std::string type = "COALESCE(" + std::string(f) + ".folder_type, '')";
  return "(" + mid + " GLOB 'ksj." + hex + "@?*' AND rtrim(substr(" + mid + ", 38), '>') = lower(trim(substr(" +
         std::string(a) + ".email, instr(" + std::string(a) + ".email, '@') + 1))) AND (" + type +
         " = 'sent' OR (" + type + " = '' AND instr(lower(COALESCE(" + std::string(f) +
         ".remote_name, '')), 'sent') > 0)))";
}

}  // namespace kestiva::db
