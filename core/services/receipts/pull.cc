// See pull.h.
#include "core/services/receipts/pull.h"

#include <algorithm>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/db/accounts/settings.h"
#include "core/services/receipts/wire.h"

namespace kestiva::services::receipts {

namespace {

// Copies an account's receipts from the hub into the local database, page by page. The announced
// head, kept in memory under mu_, says how far there is to go; the cursor and feed id, kept as app
// settings, say how far the copy has come. NoteReceiptHead has to run for an account first: until
// then PullReceipts returns at once and Syncing answers false. A pull compares feed ids, resets
// the copy when they differ, then fetches, applies and advances until it is level or a limit stops
// it.
constexpr int kMaxPagesPerPull = 8;

}  // namespace

Result<ReceiptPage> ParseReceiptPage(const std::string& body) {
  auto j = ParseJSON(body);
  if (!j || !j->is_object()) return Fail(Error::New("receipts: the sync server's answer is not a JSON object"));
  ReceiptPage page;
  if (auto it = j->find("receipts"); it != j->end() && it->is_array()) {
    for (const auto& row : *it) {
      // A row that does not parse is left out and the rest of the page is kept.
      if (auto r = ReceiptRowFromJSON(row)) page.Receipts.push_back(std::move(*r));
    }
  }
  // A missing or mistyped field keeps its default. A cursor left at 0 cannot move the pull back,
  // because PullReceipts takes the larger of it and its own.
  if (auto it = j->find("cursor"); it != j->end() && it->is_number_integer()) page.Cursor = it->get<int64_t>();
  if (auto it = j->find("more"); it != j->end() && it->is_boolean()) page.More = it->get<bool>();
  if (auto it = j->find("coverage"); it != j->end()) page.Coverage = ReceiptCoverageFromJSON(*it);
  if (auto it = j->find("feed"); it != j->end() && it->is_string()) page.Feed = it->get<std::string>();
  return page;
}

Result<ReceiptPage> SessionReceiptsFeed::Page(const Context& ctx, const std::string& account, int64_t since,
                                              const std::string& tz) {
  std::string path = "/mail/receipts?since=" + std::to_string(since);
  if (!tz.empty()) path += "&tz=" + hubclient::QueryEscape(tz);
  auto body = r_->Get(ctx, path, account);
  if (!body) return Fail(body.error());
  return ParseReceiptPage(*body);
}

std::string ReceiptsPull::CursorKey(int64_t account_id) { return "cloudpull.receipts." + std::to_string(account_id); }
std::string ReceiptsPull::FeedKey(int64_t account_id) {
  return "cloudpull.receipts.feed." + std::to_string(account_id);
}

void ReceiptsPull::NoteReceiptHead(int64_t account_id, int64_t head, const std::string& feed) {
  std::lock_guard lk(mu_);
  auto it = heads_.find(account_id);
  // Within one feed the head only rises: 40 arriving after 50 is ignored. Another feed id replaces
  // the entry even with a lower head, since its numbering is separate.
  if (it != heads_.end() && it->second.feed == feed && it->second.head > head) return;
  heads_[account_id] = Head{head, feed};
}

void ReceiptsPull::RaiseHead(int64_t account_id, int64_t head) {
  std::lock_guard lk(mu_);
  auto it = heads_.find(account_id);
  if (it != heads_.end() && it->second.head < head) it->second.head = head;
}

std::optional<ReceiptsPull::Head> ReceiptsPull::HeadOf(int64_t account_id) {
  std::lock_guard lk(mu_);
  auto it = heads_.find(account_id);
  if (it == heads_.end()) return std::nullopt;
  return it->second;
}

int64_t ReceiptsPull::StoredCursor(int64_t account_id) {
  auto v = db::GetAppSetting(*DB, CursorKey(account_id));
  if (!v) return 0;
  // Text that is no number, or too large a one, counts as cursor 0, so the next pull starts from
  // the beginning.
  try {
    return std::stoll(v->value);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string ReceiptsPull::StoredFeed(int64_t account_id) {
  auto v = db::GetAppSetting(*DB, FeedKey(account_id));
  return v ? v->value : std::string();
}

bool ReceiptsPull::Syncing(int64_t account_id) {
  if (!DB) return false;
  auto head = HeadOf(account_id);
  if (!head) return false;
  std::string stored = StoredFeed(account_id);
  // Cursors of different feeds cannot be compared: a stored 900 against a new feed's head of 3
  // would look up to date.
  if (!head->feed.empty() && !stored.empty() && head->feed != stored) return true;
  return StoredCursor(account_id) < head->head;
}

void ReceiptsPull::PullReceipts(const Context& ctx, const db::Account& account) {
  if (!DB || !Feed) return;
  auto head = HeadOf(account.ID);
  if (!head) return;
  const char* who = account.Email.c_str();
  int64_t cursor = StoredCursor(account.ID);
  std::string stored = StoredFeed(account.ID);
  if (!head->feed.empty() && !stored.empty() && head->feed != stored) {
    if (Error e = db::ResetRemoteReceipts(ctx, *DB, account.ID, {CursorKey(account.ID), FeedKey(account.ID)})) {
      Logf("cloudpull: account %s: reset receipts: %s", who, e.Message().c_str());
      return;
    }
    cursor = 0;
    stored.clear();
  }
  // Stored before any page is applied, so a pull that breaks off halfway still leaves an id to
  // compare with the next announcement.
  if (stored.empty() && !head->feed.empty()) {
    if (Error e = db::SetReceiptPullSetting(ctx, *DB, FeedKey(account.ID), head->feed)) {
      Logf("cloudpull: account %s: receipts feed id: %s", who, e.Message().c_str());
      return;
    }
  }
  if (cursor >= head->head) return;
  int64_t total = 0;
  for (int page_no = 0; page_no < kMaxPagesPerPull && !ctx.Done(); ++page_no) {
    auto page = Feed->Page(ctx, account.Email, cursor, ZoneName);
    if (!page) {
      Logf("cloudpull: account %s: receipts: %s", who, page.error().Message().c_str());
      return;
    }
    // Checked before applying, so rows of another feed never mix with this copy.
    if (!page->Feed.empty() && !head->feed.empty() && page->Feed != head->feed) {
      Logf("cloudpull: account %s: receipts: the hub's feed changed mid-pull", who);
      return;
    }
    int64_t next = std::max(page->Cursor, cursor);
    auto applied = db::ApplyRemoteReceipts(ctx, *DB, account.ID, page->Receipts, page->Coverage, CursorKey(account.ID),
                                           next);
    if (!applied) {
      Logf("cloudpull: account %s: apply receipts: %s", who, applied.error().Message().c_str());
      return;
    }
    RaiseHead(account.ID, next);
    total += *applied;
    // A page that does not advance the cursor ends the pull even when it claims more; asking again
    // would send the same request.
    if (next <= cursor || !page->More) break;
    cursor = next;
  }
  if (total > 0 && Events) Events->Emit("receipts:changed", Json{{"accountId", account.ID}, {"count", total}});
}

}  // namespace kestiva::services::receipts
