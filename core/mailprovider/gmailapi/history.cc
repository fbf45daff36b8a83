// The mailbox-wide change feed over Gmail's history, and the push watch of
// the Inbox.
#include <set>

#include "core/base/text.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/provider.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

constexpr int kHistoryPageSize = 500;
constexpr const char* kHistoryFields =
    "historyId,nextPageToken,history/id,history/messagesAdded/message/id,history/messagesDeleted/message/id,"
    "history/labelsAdded/message/id,history/labelsRemoved/message/id";

// Takes digits only, with no sign or space, and leaves *out alone on failure. The limit of 20
// characters is the length of the largest 64-bit number, so the division below has to catch only
// 20-digit overflow: for "18446744073709551616" the last step wraps next to 0, and 0 / 10 no
// longer equals v.
bool ParseDecimal(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  *out = v;
  return true;
}

}  // namespace

Result<MailboxDelta> Provider::MailboxChangesSince(const Context& ctx, const std::string& cursor) {
  return MailboxChangesSinceBounded(ctx, cursor, 0);
}

Result<MailboxDelta> Provider::MailboxChangesSinceBounded(const Context& ctx, const std::string& cursor,
                                                          int most_changes) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  uint64_t start = 0;
  // Text that is not a decimal number, or is zero, ends here before any history request is spent.
  if (!ParseDecimal(cursor, &start) || start == 0) return Fail(ErrNotSupported);

  // One message can turn up in several records and lists. The sets keep each id once and also fix
  // the order of the result.
  std::set<std::string> changed, deleted;
  size_t records = 0;
  uint64_t high = start;
  MailboxDelta delta;
  bool stopped = false;
  // The start id stays the same for every page of one call; only this token moves on.
  std::string token;
  const size_t bound = most_changes > 0 ? static_cast<size_t>(most_changes) : 0;
  while (!stopped) {
    auto page = DoValue<HistoryPage>(ctx, cost::kHistoryList, [&] {
      return (*svc)->ListHistory(ctx, start, kHistoryPageSize, kHistoryFields, token);
    });
    if (!page) {
      // Gmail answers 404 for a start id older than the history it keeps.
      const ApiError* api = FindApiError(page.error());
      if (api && api->status == 404) return Fail(ErrCursorExpired);
      return Fail(Wrap("gmailapi: history.list", page.error()));
    }
    for (const auto& rec : page->history) {
      for (const auto* list : {&rec.messagesAdded, &rec.labelsAdded, &rec.labelsRemoved}) {
        for (const auto& id : *list) changed.insert(id);
      }
      for (const auto& id : rec.messagesDeleted) deleted.insert(id);
      ++records;
      // Tested after a whole record has been taken in, so NextCursor never splits a record and the
      // result may exceed the bound: with most_changes 2, a first record naming three messages
      // returns all three. Records count too, so a run of changes to one message also stops. The
      // last condition makes sure that a partial result moves the cursor past start.
      if (bound > 0 && (changed.size() + deleted.size() >= bound || records >= bound) && rec.id > start) {
        delta.NextCursor = std::to_string(rec.id);
        delta.Partial = true;
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    // Begins at start, so the new cursor never lies behind the one passed in.
    high = std::max(high, page->historyId);
    if (page->nextPageToken.empty()) {
      delta.NextCursor = std::to_string(high);
      break;
    }
    token = page->nextPageToken;
  }
  // Deletion wins: an id in both sets is reported in Deleted alone, which is why this loop runs
  // before the one over changed. Ids that encodeMessageID refuses are left out.
  for (const auto& id : deleted) {
    changed.erase(id);
    if (auto enc = encodeMessageID(id)) delta.Deleted.push_back(std::move(*enc));
  }
  for (const auto& id : changed) {
    if (auto enc = encodeMessageID(id)) delta.Changed.push_back(std::move(*enc));
  }
  return delta;
}

Result<std::string> Provider::MailboxCursor(const Context& ctx) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto h = mailboxHistoryIDErr(ctx);
  if (!h) return Fail(Wrap("gmailapi: MailboxCursor for " + email(), h.error()));
  // A cursor of "0" would be turned down by MailboxChangesSinceBounded, so it is reported as an
  // error here instead of being handed out.
  if (h->empty() || *h == "0") return Fail(Errorf("gmailapi: MailboxCursor: empty historyId for %s", email().c_str()));
  return *h;
}

Result<WatchState> Provider::StartWatch(const Context& ctx, const std::string& topic) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto resp =
      DoValue<WatchResponse>(ctx, cost::kWatch, [&] { return (*svc)->Watch(ctx, topic, {"INBOX"}, "include"); });
  if (!resp) return Fail(Wrap("gmailapi: users.watch (" + email() + ")", resp.error()));
  return WatchState{resp->historyId, FromUnixMillis(resp->expiration)};
}

Error Provider::StopWatch(const Context& ctx) {
  auto svc = connected(ctx);
  if (!svc) return svc.error();
  Error err = Do(
      ctx, [&] { return (*svc)->Stop(ctx); }, cost::kStop);
  if (err) return Wrap("gmailapi: users.stop (" + email() + ")", err);
  return {};
}

}  // namespace kestiva::mailprovider::gmailapi
