// The desktop's copy of an account's receipts, kept in step with the hub's
// receipts feed (GET /mail/receipts): the hub announces each account's feed
// head and feed id with its mail feed, and a pull applies the pages after
// the stored cursor. A different feed id (a new or rebuilt hub database)
// empties the copy and starts it over from 0.
//
// The cloud-mode client runs the pull as a step of its pull cycle; it is
// the only writer of the copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/receipts/receipts.h"
#include "core/db/sqlite/database.h"
#include "core/events/emitter.h"
#include "core/services/hubclient/requester.h"

namespace kestiva::services::receipts {

// One page of the hub's receipts feed.
struct ReceiptPage {
  std::vector<db::ReceiptRow> Receipts;
  int64_t Cursor = 0;
  bool More = false;
  std::optional<db::ReceiptCoverage> Coverage;
  std::string Feed;
};

class HubReceiptsFeed {
 public:
  virtual ~HubReceiptsFeed() = default;
  // The rows after `since` of the account (its address); `tz` ("" for
  // none) offers the device's zone as the receipts zone.
  virtual Result<ReceiptPage> Page(const Context& ctx, const std::string& account, int64_t since,
                                   const std::string& tz) = 0;
};

// GET /mail/receipts through the hub's request routines.
class SessionReceiptsFeed final : public HubReceiptsFeed {
 public:
  explicit SessionReceiptsFeed(std::shared_ptr<hubclient::HubRequester> r) : r_(std::move(r)) {}
  Result<ReceiptPage> Page(const Context& ctx, const std::string& account, int64_t since,
                           const std::string& tz) override;

 private:
  std::shared_ptr<hubclient::HubRequester> r_;
};

// Reads the JSON answer of GET /mail/receipts.
Result<ReceiptPage> ParseReceiptPage(const std::string& body);

class ReceiptsPull {
 public:
  std::shared_ptr<db::Database> DB;
  std::shared_ptr<HubReceiptsFeed> Feed;
  std::shared_ptr<events::Emitter> Events;  // "receipts:changed"; may be null
  // The device's zone name sent as "tz"; "" sends none.
  std::string ZoneName;

  // What the hub's mail feed reported for an account.
  void NoteReceiptHead(int64_t account_id, int64_t head, const std::string& feed);
  // Pulls the account's pages up to the announced head (at most 8 pages).
  // Failures are logged and end this pull; applied pages stay applied.
  void PullReceipts(const Context& ctx, const db::Account& account);
  // Whether the account's copy is known to be behind the hub.
  bool Syncing(int64_t account_id);

  static std::string CursorKey(int64_t account_id);
  static std::string FeedKey(int64_t account_id);

 private:
  struct Head {
    int64_t head = 0;
    std::string feed;
  };
  std::optional<Head> HeadOf(int64_t account_id);
  void RaiseHead(int64_t account_id, int64_t head);
  int64_t StoredCursor(int64_t account_id);
  std::string StoredFeed(int64_t account_id);

  std::mutex mu_;  // guards heads_
  std::map<int64_t, Head> heads_;
};

}  // namespace kestiva::services::receipts
