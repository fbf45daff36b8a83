// The mail service's edition operations as the page calls them:
// GetFeedEdition, MarkFeedEditionRead and GetEditionLeadBody (bound under
// "EmailService").
#pragma once

#include <functional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/db/records/records.h"
#include "core/services/edition/edition.h"
#include "core/services/edition/ai_exchange.h"
#include "core/services/edition/lead.h"

namespace kestiva::services::email {
class EmailService;
}

namespace kestiva::services::edition {

// The lead of a stored message from the cache, else built and cached; the
// flag says whether the message has a body.
std::pair<EditionLeadBody, bool> editionLeadForRow(db::Database& db, const db::EmailDB& m, int chars);

class EditionService {
 public:
  std::shared_ptr<db::Database> DB;
  // The mail service whose flag queue, notification withdrawal and view
  // marks a read-marking goes through; may be null (local marks only).
  email::EmailService* Mail = nullptr;
  // Run on every edition built here: attaches the edition AI's cached
  // summaries and topics. Absent: no edition AI.
  std::function<void(const Context& ctx, FeedEdition& e)> EditionAI;
  // Whether the AI is available for a group.
  std::function<bool(int64_t group_id)> EditionAIEnabled;
  // The hub's agent routes; absent without a hub.
  std::shared_ptr<HubAgent> Hub;
  // The assistant's feedback record: (group, sender, message id, action,
  // detail JSON). Absent: opens are not recorded.
  std::function<void(int64_t group_id, const std::string& sender, const std::string& email_id,
                     const std::string& action, const std::string& detail)>
      RecordFeedback;
  // Fetches and stores one message's body (the content service's warm-up,
  // from the server or the hub); absent: a message without a stored body
  // has no lead.
  std::function<void(const Context& ctx, const std::string& email_id)> WarmBody;
  // How long an open waits for a body that is being fetched.
  LeadWarmLimits LeadWait;
  Clock* clock = nullptr;  // null: the real clock

  // account_id 0: the whole group; `excluded` the accounts the user hid;
  // day "" for today; zone the page's zone name.
  Result<FeedEdition> GetFeedEdition(const Context& ctx, int64_t group_id, int64_t account_id,
                                     const std::vector<int64_t>& excluded, const std::string& day,
                                     const std::string& zone);
  // Marks the day's unread mail read (not the earlier days') and queues the
  // server's "seen" flags; the ids marked.
  Result<std::vector<std::string>> MarkFeedEditionRead(const Context& ctx, int64_t group_id, int64_t account_id,
                                                       const std::vector<int64_t>& excluded, const std::string& day,
                                                       const std::string& zone);

  // Asks the hub for the day's edition AI and stores what is new; the page
  // asks again while the status is "pending" and rebuilds on `fresh`.
  Result<FeedEditionAIRefresh> RefreshFeedEditionAI(const Context& ctx, int64_t group_id, int64_t account_id,
                                                    const std::vector<int64_t>& excluded, const std::string& day,
                                                    const std::string& zone);

  // The user opened an issue shown in topics or with an AI summary; never
  // fails.
  void RecordEditionOpen(int64_t group_id, const std::string& email_id, const std::string& sender,
                         const std::string& kind, const std::string& topic, const std::string& day);

  // A lead story's readable body within `chars` characters (clamped);
  // status "nobody" when the message has none (or it is not here in time).
  Result<EditionLeadBody> GetEditionLeadBody(const Context& ctx, const std::string& email_id, int chars);

 private:
  TimePoint Now() const;
};

}  // namespace kestiva::services::edition
