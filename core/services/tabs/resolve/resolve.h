// Choosing a message's tab: one ordered walk over the message, the user's
// sender decisions and the tabs' rules, in which the first rule that
// applies decides. Every path that stores or re-reads a message row loads
// one context per account and batch and asks it for each row. The walk
// reads no database and changes nothing, so one context serves any number
// of walks at once and the same row always gets the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/db/accounts/folders.h"
#include "core/db/accounts/self_identity.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/tabs/resolve/security.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::tabs {

using SenderSet = std::unordered_set<std::string>;
// Sender key (a whole address or "@domain", lower case) -> built-in tab.
using SenderMap = std::unordered_map<std::string, std::string>;

// One rule hit, recorded when the walk is asked for every hit.
struct catHit {
  std::string Tab;
  std::string Rule;  // the step's name; empty for rule-text hits
};

struct ResolveResult {
  std::optional<std::string> tab;   // none leaves the row untabbed
  bool firstContactRescue = false;  // never set by any step
};

// Everything the walk needs for one account, loaded beforehand.
struct catContext {
  std::vector<SplitInbox> inboxes;  // the built-ins with the group's rules
  std::vector<SplitInbox> customs;  // the group's active stored tabs, in order
  SenderSet allowed;                // "allow" or "vip"
  SenderSet vipSenders;             // "vip"
  db::SelfIdentity self;
  firstContactCtx firstContact;

  ResolveResult resolve(const std::vector<std::string>& labels, const db::EmailDB& e,
                        const std::optional<db::Folder>& folder) const;
  // For newly arriving rows: the same tab as resolve.
  ResolveResult resolveArrival(const std::vector<std::string>& labels, const db::EmailDB& e,
                               const std::optional<db::Folder>& folder) const;
};

// Never fails: failed reads give a smaller context.
catContext loadCatContext(db::Database& db, const db::Account& account);

// The folder test, then the walk.
ResolveResult resolveSplitInboxID(const std::vector<std::string>& labels, const std::vector<SplitInbox>& inboxes,
                                  const std::vector<SplitInbox>& customs, const db::EmailDB& e,
                                  const std::optional<db::Folder>& folder, const SenderSet* allowed,
                                  const SenderSet* vip, const db::SelfIdentity* self, const firstContactCtx& fc);
// The walk alone; "" for none. With `hits`, every step that hits is
// recorded and the walk goes on.
std::string categorizeWalkSelf(const std::vector<std::string>& labels, const std::vector<SplitInbox>& inboxes,
                               const std::vector<SplitInbox>& customs, const db::EmailDB& e, const SenderSet* allowed,
                               const SenderSet* vip, const db::SelfIdentity* self, std::vector<catHit>* hits);

// The whole address, then "@domain" and each parent domain.
std::string lookupSenderMap(const SenderMap& map, std::string_view sender);
const SenderMap& knownServiceSenders();
const SenderMap& softSenders();

// For re-sorting passes: only the prompted message ids of those accounts.
firstContactCtx stickyFirstContact(db::Database* db, const std::vector<int64_t>& account_ids);

}  // namespace kestiva::services::tabs
