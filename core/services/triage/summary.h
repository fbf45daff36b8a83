// The inbox summary's pieces: today's conversations of the group's inbox
// tabs (VIP and Imbox, and the Feed and Paper trail tabs when those two
// hold fewer than 10), their prompt blocks within the prompt's bounds, and
// the one line about calendar invitations that still need an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/db/calendar/calendar.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"

namespace kestiva::services::triage {

struct summaryCand {
  db::Email row;
  bool vip = false;
  std::string note;
};

struct SummaryCandidates {
  std::vector<summaryCand> cands;
  std::string scope;  // "VIP + Imbox" or "all inboxes"
};
// Messages of today (from `today_start`; a time that does not read counts
// as today), one per conversation, calendar mail left out.
SummaryCandidates collectSummaryCandidates(db::Database& db, int64_t group_id, const std::vector<int64_t>& account_ids,
                                           TimePoint today_start);
// The prompt's email text of the first 25 candidates within 40,000 bytes
// (the first always goes in), and how many went in.
std::pair<std::string, int> summaryBlocks(db::Database& db, const std::vector<summaryCand>& cands);

// "OPEN INVITATIONS: 2 invitations need an answer (1 from a VIP)"; "" when
// none is open. `is_vip` may be empty.
std::string formatInvitationLine(const std::vector<db::CalendarEvent>& events,
                                 const std::function<bool(const std::string&)>& is_vip, TimePoint now);
std::string invitationAttentionLine(db::Database* db, int64_t group_id, const std::vector<int64_t>& account_ids,
                                    TimePoint now);

extern const char* const kSummaryPrompt;
// The summary's own cap on the learnings it offers.
inline constexpr size_t kSummaryLearnings = 15;

}  // namespace kestiva::services::triage
