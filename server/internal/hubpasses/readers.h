// The engine's small readers for the devices' tag endpoints and the phone's
// reading view: an account's tag feed head and pages, the head of the
// user's mail feed, and a sender's profile table. A user or account that is
// not there answers 0, none or an empty page; only a page read fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/senders/tag_feed.h"
#include "core/db/sqlite/database.h"
#include "server/internal/cloudsync/engine.h"

namespace kestiva::server::hubpasses {

// The running user and its account with exactly that address, or none.
std::optional<std::pair<std::shared_ptr<cloudsync::userSync>, db::Account>> tagAccount(cloudsync::Engine* engine,
                                                                                       const std::string& user_id,
                                                                                       const std::string& address);
int64_t MailTagHead(cloudsync::Engine* engine, const std::string& user_id, const std::string& address);

struct TagPage {
  std::vector<db::TagFeedRecord> records;
  int64_t next = 0;
  bool more = false;
};
// A limit outside 1..1000 is 1000.
Result<TagPage> MailTags(cloudsync::Engine* engine, const std::string& user_id, const std::string& address,
                         int64_t cursor, int limit);
// The head of the user's mail feed (the user is opened when needed).
std::optional<int64_t> MailFeedHead(cloudsync::Engine* engine, const std::string& user_id);

// The phone's profile table of a sender: facts and VIP always, the texts
// when set; none for a sender without enrichment, note, VIP or relationship.
std::optional<nlohmann::json> lumbetSenderProfile(db::Database* db, int64_t group_id, const std::string& address);

}  // namespace kestiva::server::hubpasses
