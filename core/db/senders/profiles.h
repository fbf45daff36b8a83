// The per-group store of the people the user corresponds with: one row per
// account group and lower-case address with a display name, the user's
// curation, enrichment and avatar facts. Groups never share contact data.
//
// Name writers fill a missing name only: a stored proper name (not empty,
// not equal to the address) is never overwritten by them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::db {

struct SenderProfileRow {
  int64_t GroupID = 0;
  std::string Email, Name, Title, Company, Location, Bio, SocialLinks, Phone, SignatureBlockText, RelationshipType,
      AvatarSource, AvatarCachePath;
  std::optional<TimePoint> EnrichedAt;
  std::string UserOverrides, Tags, UserNotes, AIInstruction;
  std::optional<TimePoint> CurationUpdatedAt;
  std::optional<TimePoint> LastUpdated;
  std::string EnrichmentJSON, EnrichmentOrigin;
  int64_t EnrichmentVersion = 0;
  std::optional<TimePoint> AvatarCheckedAt;
};

struct SenderCurationRow {
  std::string Email, UserOverrides, Tags, UserNotes, AIInstruction;
};

struct ContactSuggestion {
  std::string Email, Name;
};

struct Correspondent {
  std::string Name, Email, Title, Company;
};

struct FrequentContact {
  std::string Email, Name;
  int64_t Count = 0;
};

struct ContactMailRow {
  std::string SenderEmail, SenderName, ToAddrs, CcAddrs, Timestamp;
};

Error UpsertSenderProfileName(Database& db, int64_t group_id, const std::string& address, const std::string& name);
// A plain insert of a whole profile, its address stored as passed; fails on
// an existing row. Links, interactions and notices are kept as JSON text.
Error CreateSenderProfile(Database& db, int64_t group_id, const SenderProfile& profile);
// The address is matched exactly as passed; no row is kErrNoRows.
Result<SenderProfile> GetSenderProfile(Database& db, int64_t group_id, const std::string& address);
// Rebuilds the contact index from the group's mail (senders and To
// recipients) in one transaction; returns how many distinct addresses were
// collected.
Result<int64_t> BackfillContactIndex(Database& db, int64_t group_id);
// Address completion: name prefix first, then address prefix, then
// anywhere; "%" and "_" in the text match themselves. limit 1 to 50 (else 10).
Result<std::vector<ContactSuggestion>> SearchSenderProfiles(Database& db, int64_t group_id, const std::string& text,
                                                            int limit);
// Point-read pool; no row gives nullopt and no error.
Result<std::optional<SenderProfileRow>> GetSenderProfileRow(Database& db, int64_t group_id, const std::string& address);
Error UpsertSenderCuration(Database& db, int64_t group_id, const std::string& address,
                           const std::string& overrides_json, const std::string& tags_json, const std::string& notes,
                           const std::string& instruction);
// lower-case address -> the "name" of the user's overrides.
Result<std::map<std::string, std::string>> GetSenderNameOverrides(Database& db, int64_t group_id);
Result<std::vector<SenderCurationRow>> ListCuratedSenderProfiles(Database& db, int64_t group_id);
// The group's own addresses (accounts, aliases, detected send-from
// addresses); point-read pool.
Result<std::vector<std::string>> GroupAccountEmails(Database& db, int64_t group_id);
Result<bool> IsSenderVIPInGroup(Database& db, int64_t group_id, const std::string& address);
Error ClearSenderDecision(Database& db, int64_t account_id, const std::string& address);
Result<std::vector<ContactMailRow>> GroupContactMailRows(Database& db, int64_t group_id);
// People whose address or name contains the text; limit above 0 (else 8).
Result<std::vector<Correspondent>> FindCorrespondents(Database& db, int64_t group_id, const std::string& text,
                                                      int limit);
// The user's most frequent real correspondents over the last `days` days
// (a received message weighs 1, a sent one 3 per recipient). The cut-off
// is computed and compared in UTC.
Result<std::vector<FrequentContact>> TopCorrespondents(Database& db, const std::vector<int64_t>& account_ids, int days,
                                                       int limit);

}  // namespace kestiva::db
