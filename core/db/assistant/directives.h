// The directives a model derives from a group's persona (source "persona")
// beside the ones the user writes ("manual"): keyword matchers that the
// cheap test of new mail applies before any body is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct Directive {
  int64_t ID = 0;
  int64_t GroupID = 0;
  std::string Kind{};     // "watch", "extract", "digest"
  std::string Title{};
  std::string Matcher{};  // comma-separated keywords
  std::string Spec{};     // one sentence
  std::string Source{};   // "persona" or "manual"
  bool IsActive = true;
};

// Every directive of the group, active ones first, then by id.
Result<std::vector<Directive>> ListDirectives(Database& db, int64_t group_id);
// In one transaction: the group's persona directives go, and each given one
// whose kind and title are not blank comes in trimmed, active, as
// "persona". Directives of other sources stay.
Error ReplaceDirectives(Database& db, int64_t group_id, const std::vector<Directive>& list);

}  // namespace kestiva::db
