// The user's own addresses: each account's address, aliases the user
// declared (single addresses and whole domains, a domain alias stored as
// "@domain" meaning the account's local part there) and aliases learned
// from the provider's send-as list or from the account's own sent mail.
//
// Every read goes through one union of the three sources; SelfIdentity is
// an immutable snapshot of it that answers "is this address mine?",
// ignoring a "+tag" on the incoming address.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SelfAddress {
  std::string Address;
  std::string Source;  // "account", "manual", "domain", "gmail", "graph" or "sent"
};

class SelfIdentity {
 public:
  const std::string& Primary() const { return primary; }
  // True for an own address, also when it carries a "+tag" the stored form
  // lacks, and inside a display-name form.
  bool IsSelf(std::string_view address) const;
  std::vector<std::string> Addresses() const { return order; }
  std::map<std::string, bool> Set() const;
  // Keeps the first source of an address; ignores what does not normalise.
  void add(std::string_view address, const std::string& source);

  std::string primary;
  std::unordered_map<std::string, std::string> set;  // address -> source
  std::vector<std::string> order;
};

// ---- Pure normalisers.
// The bare lower-case address (angle brackets unwrapped), or empty when
// it is not a plausible address.
std::string NormalizeAlias(std::string_view s);
// The bare lower-case domain (one leading "@" dropped), or empty.
std::string NormalizeAliasDomain(std::string_view s);
// An address at an alias domain, rewritten to the declaring account's domain.
std::string CanonicalAddress(const std::string& address, const std::unordered_map<std::string, std::string>& domains);

// ---- Declared aliases.
Error AddAccountAlias(Database& db, int64_t account_id, const std::string& text);
Error RemoveAccountAlias(Database& db, int64_t account_id, const std::string& text);
Error AddAccountDomainAlias(Database& db, int64_t account_id, const std::string& text);
Error RemoveAccountDomainAlias(Database& db, int64_t account_id, const std::string& text);
struct AliasEntries {
  std::vector<std::string> Addresses;
  std::vector<std::string> Domains;  // without the "@"
};
Result<AliasEntries> AccountAliasEntries(Database& db, int64_t account_id);

// ---- Reads of the union.
Result<std::vector<std::string>> AccountAliases(Database& db, int64_t account_id);
Result<std::vector<SelfAddress>> AccountSelfAddresses(Database& db, int64_t account_id);
Result<std::vector<std::string>> AllOwnAddresses(Database& db);
// Alias domain -> the declaring account's domain, for one group.
Result<std::unordered_map<std::string, std::string>> DomainAliasMap(Database& db, int64_t group_id);
// Never fail: a failed read gives a smaller identity.
SelfIdentity AccountSelfIdentity(Database& db, int64_t account_id);
SelfIdentity GroupSelfIdentity(Database& db, int64_t group_id);
SelfIdentity AllSelfIdentity(Database& db);

// ---- Learned aliases.
// Replaces the aliases of one source; connected accounts (and their
// plus-variants) are never stored. Returns the stored, sorted list.
Result<std::vector<std::string>> SetDetectedAliases(Database& db, int64_t account_id, const std::string& source,
                                                    const std::vector<std::string>& candidates);
Result<std::vector<SelfAddress>> DetectedAliases(Database& db, int64_t account_id);
// Sender addresses of the account's sent mail since cutoff, without
// automated senders.
Result<std::vector<std::string>> SentFromAddresses(Database& db, int64_t account_id, TimePoint cutoff);
Result<std::vector<std::string>> LearnSentFromAliases(Database& db, int64_t account_id);

}  // namespace kestiva::db
