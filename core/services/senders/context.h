// The block about the senders of some mail that every AI prompt about mail
// carries: who they are, how they relate to the user, and the user's own
// tags, notes and standing instruction for them. Much of it comes from the
// senders' own mail, so the block is framed as data, its markers cannot be
// forged from inside it, values taken from mail that read like
// instructions, phone numbers or prose are dropped (the hub's facts pass
// the instruction filter too), and every piece has a limit in runes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::senders {

struct SenderContext {
  std::string Address;
  std::string Name, Title, Company, Tagline, Phone;
  Social Links;
  std::string Relationship;
  bool VIP = false;
  std::vector<std::string> Tags;
  std::string Note, AIInstruction;
  std::vector<CustomDetail> Custom;
  std::vector<std::string> EditedFields;
  std::vector<SenderFact> Facts;
  std::string StatsJSON;  // the hub record's "stats", "" without one
  std::map<std::string, FieldSource> Sources;
  std::string EnrichmentOrigin, EnrichedAt;
};

Result<SenderContext> SenderContextFor(db::Database* db, int64_t group_id, const std::string& address);
// "" when there is nothing to say about any of them.
std::string SenderContextBlock(db::Database* db, int64_t group_id, const std::vector<std::string>& addresses);
// The distinct senders of the first `limit` messages.
std::vector<std::string> threadSenderEmails(db::Database& db, const std::vector<std::string>& email_ids, size_t limit);
std::set<std::string> groupOwnAddresses(db::Database& db, int64_t group_id);
std::string senderContextLines(const SenderContext& c);
std::string senderRoleTag(const SenderContext& c);
std::string relationshipLabel(const std::string& type);

std::string cleanTrusted(std::string_view text, int limit);
std::string cleanDerived(std::string_view text, int limit);
std::string cleanAddress(std::string_view address);

}  // namespace kestiva::services::senders
