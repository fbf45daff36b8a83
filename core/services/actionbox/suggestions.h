// Inbox suggestions: short proposals computed on demand from the mail
// store by fixed thresholds (follow up on an unanswered question, take a
// sender off the VIP list, mute a noisy conversation, give a mailing list
// its own tab, let a tab's mail arrive read), for a group or for the one
// message being read, where the sender's own tidy-up offer competes too.
// Nothing is stored but the user's answer, which silences exactly its
// account, target and kind.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/db/senders/inbox_suggestions.h"
#include "core/db/sqlite/database.h"
#include "core/services/senders/suggest.h"

namespace kestiva::services::senders {
class SenderProfileService;
class SenderFeatureService;
}  // namespace kestiva::services::senders

namespace kestiva::services::actionbox {

using senders::InboxSuggestionDTO;

// What one message lets through: its thread, sender, tab and recipients.
struct emailScope {
  std::string thread, from, tab;
  std::set<std::string> recipients;

  static bool threadOK(const emailScope* s, const std::string& id) { return !s || (!id.empty() && id == s->thread); }
  static bool fromOK(const emailScope* s, const std::string& a);
  static bool addrOK(const emailScope* s, const std::string& a) { return !s || s->recipients.count(a) > 0; }
  static bool tabOK(const emailScope* s, const std::string& id) { return !s || id == s->tab; }
};

class InboxSuggestions {
 public:
  std::shared_ptr<db::Database> DB;
  // The sender's tidy-up offer and the model's tab names; none: neither.
  senders::SenderProfileService* Profiles = nullptr;
  // Refreshes the VIPs' features before they are judged; none: as stored.
  std::shared_ptr<senders::SenderFeatureService> Features;
  Clock* clock = nullptr;  // null: the real clock
  // The sender's own tidy-up offer; unset: the sender profiles' one.
  std::function<Result<std::optional<senders::SenderSuggestionDTO>>(int64_t group, int64_t account,
                                                                   const std::string& sender)>
      SenderSuggestion;

  Result<std::vector<InboxSuggestionDTO>> GetInboxSuggestions(int64_t group_id);
  Result<std::optional<InboxSuggestionDTO>> GetEmailSuggestion(int64_t group_id, const std::string& email_id);

  // ---- Producers, reachable for tests.
  bool answered(int64_t account_id, const std::string& target, const std::string& kind);
  std::vector<InboxSuggestionDTO> followUps(int64_t group, const std::set<std::string>& own, const emailScope* scope,
                                            size_t max);
  std::vector<InboxSuggestionDTO> removeVIPs(int64_t group, const emailScope* scope);
  std::vector<InboxSuggestionDTO> muteThreads(int64_t group, const emailScope* scope);
  std::vector<InboxSuggestionDTO> listTabs(int64_t group, const std::set<std::string>& own, const emailScope* scope);
  std::vector<InboxSuggestionDTO> arriveAsRead(int64_t group, const emailScope* scope);
  // Whether a tab rule or tab definition names the address as a whole term.
  bool queryAlreadySplit(int64_t group, const std::string& address);

 private:
  TimePoint now() const;
  std::set<std::string> ownAddresses(int64_t group);
  Result<std::vector<db::ListAddress>> listCandidates(int64_t group);

  // The group's list-address candidates, kept for a minute: they come from
  // a scan of two months of the group's mail that does not depend on the
  // message being read, and every opened conversation asks for them.
  // Answers and tab rules are applied to them on each call, so a minute's
  // delay reaches only lists that just crossed the thresholds.
  struct listMemo {
    std::mutex mu;
    // By the store's file and the group: the service may be pointed at
    // another store.
    std::map<std::pair<std::string, int64_t>, std::pair<TimePoint, std::vector<db::ListAddress>>> by_group;
  };
  std::shared_ptr<listMemo> list_memo_ = std::make_shared<listMemo>();
};

bool followUpSubjectAsks(std::string_view subject);
// The To then Cc addresses that are not the user's (repeats kept).
std::vector<std::string> followUpPeers(const std::set<std::string>& own, const db::UnansweredSent& m);

}  // namespace kestiva::services::actionbox
