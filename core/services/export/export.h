// Export of a chosen set of messages as Markdown files into a new dated
// folder of the local file store, so they can be read or searched with other
// tools. Bodies not stored yet are fetched first (a bounded number), so the
// files hold the full text where the server still has it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/db/sqlite/database.h"
#include "core/services/content/content_service.h"
#include "core/services/content/filestore.h"
#include "core/wire/wire.h"

namespace kestiva::services::exports {

// What to export: one conversation, the messages carrying one reference
// handle, or the group's messages (optionally of one sender, within days).
struct ExportScope {
  int64_t GroupID = 0;
  std::string ThreadKey{};
  std::string HandleKind{};
  std::string HandleValue{};
  std::string SenderEmail{};
  int SinceDays = 0;
  int Limit = 0;
};

struct ExportResult {
  std::string Dir;
  int Matched = 0;
  int Written = 0;
  int Fetched = 0;
  int Bodyless = 0;
};

class ExportService {
 public:
  std::shared_ptr<db::Database> DB;
  const content::FileStore* FileStore = nullptr;
  // Fetches missing bodies the way a user's open does; may be unset.
  std::function<content::EnsureBodiesResult(const Context&, const std::vector<std::string>&)> EnsureBodies;
  // The clock's UTC date names the folder; tests set it.
  std::function<std::string()> Today;

  // On error the counts reached so far come with it.
  std::pair<ExportResult, Error> Export(const Context& ctx, const ExportScope& scope) const;

  Result<std::vector<std::string>> resolve(const ExportScope& scope) const;
  Result<std::string> dir(const ExportScope& scope) const;
  // (written, body not blank).
  std::pair<bool, bool> writeOne(const content::FileStore& store, const std::string& email_id) const;
};

// Lower-case letters and digits with single dashes between; at most 60
// bytes; "export" when nothing is left.
std::string slugForExport(std::string_view text);

}  // namespace kestiva::services::exports

namespace kestiva::wire {
// The page's forms: the scope with the field names as keys, the result with
// "dir", "matched", "written", "fetched", "bodyless".
void to_json(OrderedJson& j, const services::exports::ExportResult& r);
void from_json(const Json& j, services::exports::ExportScope& s);
}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::services::exports::ExportResult)
KESTIVA_WIRE_FROM_JSON(kestiva::services::exports::ExportScope)
