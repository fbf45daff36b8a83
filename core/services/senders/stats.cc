// Sender statistics for the panel and the relationship guess (brand,
// colleague, recruiter, personal contact or vendor) from the address, the
// user's own domains, the user's answers and the sender's recent subjects;
// a guess of the hub's, computed over all of the user's mail, wins.
#include "core/base/text.h"
#include "core/db/senders/features.h"
#include "core/db/senders/profiles.h"
#include "core/db/senders/sender_stats.h"
#include "core/services/senders/addresses.h"
#include "core/services/senders/profile.h"
#include "core/services/senders/tables.h"

namespace kestiva::services::senders {

// Dots, hyphens and underscores are removed first, so "no-reply", "no_reply" and "no.reply" all
// reach the marker check as "noreply".
bool looksNoReply(const std::string& address) {
  std::string local = localPart(ToLowerASCII(address));
  std::string cleaned;
  for (char c : local) {
    if (c != '.' && c != '-' && c != '_') cleaned += c;
  }
  return hasNoReplyMarker(cleaned);
}

// True when at least a third of the subjects match: 4 of 12 are enough, 3 are not. An empty list
// gives false, because one hit is required.
bool recruiterSubjectShare(const std::vector<std::string>& subjects) {
  size_t hits = 0;
  for (const auto& s : subjects) hits += hasRecruitingPhrase(s);
  return hits > 0 && 3 * hits >= subjects.size();
}

// The order decides: automated senders come first, whatever their domain. A shared personal mail
// domain does not make two people colleagues, hence the second test there.
std::string classifyRelationship(const RelationshipInput& in) {
  std::string domain = addressDomain(in.Address);
  if (domain.empty()) return "";
  if (in.NoReply || looksNoReply(in.Address)) return "brand";
  if (in.OwnDomains.count(domain) && !isPersonalMailDomain(domain)) return "colleague";
  // ".linkedin.com" has 13 characters, so a subdomain match needs something in front of the dot.
  if (domain == "linkedin.com" || (domain.size() > 13 && domain.ends_with(".linkedin.com"))) return "recruiter";
  if (recruiterSubjectShare(in.Subjects)) return "recruiter";
  if (isPersonalMailDomain(domain)) return "personal";
  return in.Replied > 0 ? "vendor" : "";
}

Result<SenderStatsDTO> SenderProfileService::GetSenderStats(int64_t group_id, const std::string& address) {
  return getSenderStatsCtx(Context::Background(), group_id, address);
}

Result<SenderStatsDTO> SenderProfileService::getSenderStatsCtx(const Context& ctx, int64_t group_id,
                                                               const std::string& raw) {
  SenderStatsDTO out;
  // Without a database the result is empty but still a success.
  if (!DB) return out;
  db::Database& db = *DB;
  const std::string address = lowerTrim(raw);
  auto stats = db::GetSenderStatsCtx(ctx, db, group_id, address);
  if (!stats) return Fail(stats.error());
  out.Stats = *stats;
  // Taken from the sender's stats alone; the latency from the features below does not change it.
  const bool replied = stats->HasReplyLatency;
  // From here on a failed lookup is passed over and leaves its default. Only the stats query above
  // fails the call.
  if (auto f = db::SenderFeaturesFor(db, group_id, {address})) {
    auto it = f->find(address);
    // The measured latency replaces the one from the stats once it rests on five samples.
    if (it != f->end() && it->second.UserReplyLatencySamples >= 5 && it->second.UserReplyLatencyMinutes > 0) {
      out.Stats.ReplyLatencyMinutes = it->second.UserReplyLatencyMinutes;
      out.Stats.HasReplyLatency = true;
    }
  }
  if (auto vip = db::IsSenderVIPInGroup(db, group_id, address)) out.IsVIP = *vip;
  RelationshipInput in;
  in.Address = address;
  if (auto own = db::GroupAccountEmails(db, group_id)) {
    for (const auto& a : *own) {
      if (std::string d = addressDomain(a); !d.empty()) in.OwnDomains.insert(d);
    }
  }
  if (auto subjects = db::RecentSubjectsFromSender(db, group_id, address, 12)) in.Subjects = *subjects;
  in.Replied = replied ? 1 : 0;
  in.NoReply = looksNoReply(address);
  out.RelationshipType = classifyRelationship(in);
  out.RelationshipSource = "device";
  // Runs last so that a non-empty answer from the hub replaces the local guess together with its
  // source.
  if (auto row = db::GetSenderProfileRow(db, group_id, address);
      row && *row && (*row)->EnrichmentOrigin == "hub" && !(*row)->RelationshipType.empty()) {
    out.RelationshipType = (*row)->RelationshipType;
    out.RelationshipSource = "hub";
  }
  return out;
}

}  // namespace kestiva::services::senders
