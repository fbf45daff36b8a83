// Per-account signatures and each group's default sending account. The
// upserts report whether anything changed, so that callers can skip
// publishing an unchanged value to other devices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct AccountSignature {
  int64_t AccountID = 0;
  std::string Text;
  std::string HTML;
  bool OnNew = true;
  bool OnReply = true;
  std::string UpdatedAt;  // RFC 3339 UTC; empty when never stored
};

// The stored signature, or the default (empty, both flags on) with
// found = false.
struct SignatureLookup {
  AccountSignature signature;
  bool found = false;
};
Result<SignatureLookup> GetAccountSignature(Database& db, int64_t account_id);
// Writes only when text, HTML or a flag differs from what is stored (the
// argument's UpdatedAt is ignored); true when it wrote.
Result<bool> UpsertAccountSignature(Database& db, const AccountSignature& sig);
Result<bool> DeleteAccountSignature(Database& db, int64_t account_id);
Result<std::vector<AccountSignature>> ListAccountSignatures(Database& db);

// 0 when the group has no default.
Result<int64_t> GroupDefaultFrom(Database& db, int64_t group_id);
// Account 0 removes the group's default; true when it wrote.
Result<bool> SetGroupDefaultFrom(Database& db, int64_t group_id, int64_t account_id);
Result<std::map<int64_t, int64_t>> ListGroupDefaultFrom(Database& db);
// The stored default when it is still an active account of the group,
// else the group's lowest active account id, else 0.
Result<int64_t> ResolveDefaultFrom(Database& db, int64_t group_id);

}  // namespace kestiva::db
