// Listing message ids and fetching messages in metadata, minimal or full
// form.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/mailprovider/gmailapi/convert.h"
#include "core/mailprovider/gmailapi/ids.h"
#include "core/mailprovider/gmailapi/internal.h"
#include "core/mailprovider/gmailapi/provider.h"
#include "core/mailprovider/gmailapi/retry.h"

namespace kestiva::mailprovider::gmailapi {

namespace {

constexpr int kPageSize = 500;
constexpr const char* kIDFields = "nextPageToken,messages/id";

// Rounds down, so 1.9 s gives "1" and an "after:" bound never falls later than the time asked for.
std::string UnixSeconds(TimePoint t) {
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// An empty label sets no label filter, which lists the whole mailbox. Gmail leaves spam and trash
// out of listings unless told otherwise, so those two labels need the extra switch or their
// folders would look empty.
ListQuery PageQuery(const std::string& label) {
  ListQuery q;
  q.maxResults = kPageSize;
  q.fields = kIDFields;
  if (!label.empty()) q.labelIds = {label};
  q.includeSpamTrash = label == "TRASH" || label == "SPAM";
  return q;
}

// Sixteen digits fill 64 bits exactly, so the shift cannot lose any. *out is written only on
// success; callers set it to 0 beforehand.
bool ParseHex(std::string_view s, uint64_t* out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = HexDigitValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

// Reads page after page until the token runs out or the limit is met; a limit of 0 or less means
// all. Ids keep the order in which Gmail lists them.
Result<std::vector<std::string>> Provider::listMessageIDs(const Context& ctx, const std::string& folder,
                                                          const std::string& query, int limit) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto label = resolveLabelID(ctx, folder);
  if (!label) return Fail(label.error());
  std::vector<std::string> out;
  // No label for the folder is not an error: the list is just empty. This differs from a label
  // that is present but empty, which PageQuery turns into a search without a label filter.
  if (!*label) return out;
  ListQuery q = PageQuery(**label);
  q.q = query;
  q.send_q = true;
  while (true) {
    auto page = DoValue<MessageList>(ctx, cost::kMessagesListPage, [&] { return (*svc)->ListMessages(ctx, q); });
    if (!page) return Fail(Wrap("gmailapi: list messages", page.error()));
    for (const auto& m : page->messages) {
      // An id that cannot be encoded is passed over and does not count towards the limit.
      if (auto enc = encodeMessageID(m.id)) out.push_back(std::move(*enc));
    }
    if (page->nextPageToken.empty() || (limit > 0 && out.size() >= static_cast<size_t>(limit))) break;
    q.pageToken = page->nextPageToken;
  }
  // Pages are taken whole, so the surplus is cut here: a limit of 600 can read two pages of 500
  // and then drop 400 ids.
  if (limit > 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Returns ids from the cursor upwards, oldest first. The message at the cursor itself is included
// if it is still listed, since only smaller numbers are dropped.
Result<std::vector<std::string>> Provider::ListNewMessageIDs(const Context& ctx, const std::string& folder,
                                                             const std::string& cursor, int limit) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  auto label = resolveLabelID(ctx, folder);
  if (!label) return Fail(label.error());
  if (!*label) return std::vector<std::string>{};
  // Stays 0 when the cursor is empty or cannot be decoded, and 0 means no lower bound. A cursor
  // "1:2748" becomes "abc" and then the number 2748.
  uint64_t c = 0;
  if (!cursor.empty()) {
    if (auto hex = decodeMessageID(cursor)) ParseHex(*hex, &c);
  }
  struct idNum {
    std::string enc;
    uint64_t n;
  };
  std::vector<idNum> kept;
  ListQuery q = PageQuery(**label);
  while (true) {
    auto page = DoValue<MessageList>(ctx, cost::kMessagesListPage, [&] { return (*svc)->ListMessages(ctx, q); });
    if (!page) return Fail(Wrap("gmailapi: list new ids", page.error()));
    bool passed = false;
    for (const auto& m : page->messages) {
      uint64_t n = 0;
      if (!ParseHex(m.id, &n)) continue;
      // Numbers are compared because hex text of different length sorts wrongly: "abc" comes
      // before "ff" as text, yet 2748 is above 255. An older id does not end the page at once, so
      // newer ids listed behind it are still kept; it only stops further pages from being read.
      if (c > 0 && n < c) {
        passed = true;
        continue;
      }
      if (auto enc = encodeMessageID(m.id)) kept.push_back({std::move(*enc), n});
    }
    // Without a cursor only the newest page is read: the engine takes the
    // rest through its date-based seeding.
    if (passed || page->nextPageToken.empty() || c == 0) break;
    q.pageToken = page->nextPageToken;
  }
  // Sorting must come before the cut, so that a limit keeps the oldest ids. From 10, 11, 12 and 13
  // a limit of 2 leaves 10 and 11, and a caller that moves its cursor to 11 still finds 12 and 13
  // next time.
  std::sort(kept.begin(), kept.end(), [](const idNum& a, const idNum& b) { return a.n < b.n; });
  if (limit > 0 && kept.size() > static_cast<size_t>(limit)) kept.resize(static_cast<size_t>(limit));
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& k : kept) out.push_back(std::move(k.enc));
  return out;
}

// Common path of the fetches that return whole messages. The result can be shorter than ids, so
// callers must match by MessageID and not by position.
Result<std::vector<ProviderMessage>> Provider::fetchMessages(const Context& ctx, const std::vector<std::string>& ids,
                                                             const std::string& format) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  // One slot per id lets the threads store results without a lock and keeps the order of ids. The
  // vector must not change size while they run.
  std::vector<std::optional<ProviderMessage>> slots(ids.size());
  std::mutex err_mu;  // guards first_err
  Error first_err;
  const std::vector<std::string> no_headers;
  // Only the metadata form names the headers it wants; the other forms send an empty list.
  const std::vector<std::string>& headers = format == "metadata" ? MetadataHeaders() : no_headers;
  internal::ForEachParallel(ids.size(), internal::kParallelRequests, [&](size_t i) {
    auto hex = decodeMessageID(ids[i]);
    if (!hex) return;
    auto m = DoValue<Message>(ctx, cost::kMessagesGet, [&] { return (*svc)->GetMessage(ctx, *hex, format, headers); });
    if (!m) {
      const Error& err = m.error();
      if (Is(mapNotFound(err), ErrNotFoundAtPointer)) return;  // deleted meanwhile
      // One unreadable resource costs that message, not the whole chunk.
      if (Is(err, ErrMalformedResource)) {
        Logf("gmailapi: %s: message %s skipped: %s", email().c_str(), hex->c_str(), err.Message().c_str());
        return;
      }
      std::lock_guard lock(err_mu);
      // Keeps the error that arrives first in time, not the one with the lowest index. The
      // remaining ids are still requested, but the whole call then fails.
      if (!first_err) first_err = err;
      return;
    }
    slots[i] = convertMessage(*m);
  });
  // All threads have ended by now, so first_err and the slots can be read without the lock.
  if (first_err) return Fail(first_err);
  std::vector<ProviderMessage> out;
  out.reserve(ids.size());
  for (auto& s : slots) {
    if (s && !s->MessageID.empty()) out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<ProviderMessage>> Provider::ListRecentMessages(const Context& ctx, const std::string& folder,
                                                                  int limit) {
  auto ids = listMessageIDs(ctx, folder, "", limit);
  if (!ids) return Fail(ids.error());
  return fetchMessages(ctx, *ids, "metadata");
}

Result<std::vector<ProviderMessage>> Provider::ListNewMessages(const Context& ctx, const std::string& folder,
                                                               const std::string& cursor) {
  auto ids = ListNewMessageIDs(ctx, folder, cursor, 0);
  if (!ids) return Fail(ids.error());
  // Nothing new is the common answer to a poll and ends here without starting a fetch.
  if (ids->empty()) return std::vector<ProviderMessage>{};
  return fetchMessages(ctx, *ids, "metadata");
}

Result<std::vector<std::string>> Provider::ListAllMessageIDs(const Context& ctx, const std::string& folder) {
  return listMessageIDs(ctx, folder, "", 0);
}

Result<std::vector<std::string>> Provider::ListMessageIDsSince(const Context& ctx, const std::string& folder,
                                                               TimePoint since) {
  return listMessageIDs(ctx, folder, "after:" + UnixSeconds(since), 0);
}

Result<std::vector<std::string>> Provider::ListMessageIDsSinceLimit(const Context& ctx, const std::string& folder,
                                                                    TimePoint since, int limit) {
  return listMessageIDs(ctx, folder, "after:" + UnixSeconds(since), limit);
}

// Counts by listing every matching id, so the cost grows with the result: 1200 messages take three
// pages, or 15 quota units before retries.
Result<int64_t> Provider::CountMessagesSince(const Context& ctx, const std::string& folder, TimePoint since) {
  auto ids = listMessageIDs(ctx, folder, "after:" + UnixSeconds(since), 0);
  if (!ids) return Fail(ids.error());
  return static_cast<int64_t>(ids->size());
}

// A default TimePoint leaves that end open. Both ends given as 100 s and 200 s make "after:100
// before:200"; with neither, the query is empty and the whole folder is listed.
Result<std::vector<std::string>> Provider::ListMessageIDsRange(const Context& ctx, const std::string& folder,
                                                               TimePoint from, TimePoint to) {
  std::string q;
  if (from != TimePoint{}) q = "after:" + UnixSeconds(from);
  // The std::string around "before:" is needed, as two plain character pointers cannot be added.
  if (to != TimePoint{}) q += (q.empty() ? "" : " ") + std::string("before:") + UnixSeconds(to);
  return listMessageIDs(ctx, folder, q, 0);
}

// The folder is ignored because message ids hold for the whole mailbox. *err is written only on
// failure, so the caller should pass it in empty to tell a failure from an empty result.
std::vector<ProviderMessage> Provider::FetchByMessageIDs(const Context& ctx, const std::string&,
                                                         const std::vector<std::string>& ids, Error* err) {
  auto r = fetchMessages(ctx, ids, "metadata");
  if (!r) {
    if (err) *err = r.error();
    return {};
  }
  return std::move(*r);
}

std::vector<ProviderMessage> Provider::FetchRecipientsByMessageIDs(const Context& ctx, const std::string& folder,
                                                                   const std::vector<std::string>& ids, Error* err) {
  return FetchByMessageIDs(ctx, folder, ids, err);
}

// Ids that cannot be decoded or read are missing from the map while the call still succeeds, so a
// missing entry means unknown, not unread. Keys are the ids exactly as passed in.
Result<std::map<std::string, MessageFlags>> Provider::FetchFlags(const Context& ctx, const std::string&,
                                                                 const std::vector<std::string>& ids) {
  auto svc = connected(ctx);
  if (!svc) return Fail(svc.error());
  std::map<std::string, MessageFlags> out;
  std::mutex out_mu;  // guards out
  internal::ForEachParallel(ids.size(), internal::kParallelRequests, [&](size_t i) {
    auto hex = decodeMessageID(ids[i]);
    if (!hex) return;
    auto m = DoValue<Message>(ctx, cost::kMessagesGet, [&] { return (*svc)->GetMessage(ctx, *hex, "minimal", {}); });
    if (!m) return;
    const auto& labels = m->labelIds;
    MessageFlags f;
    // Gmail marks the unread state with a label, so a message is read when UNREAD is absent.
    f.IsRead = std::find(labels.begin(), labels.end(), "UNREAD") == labels.end();
    f.IsFlagged = std::find(labels.begin(), labels.end(), "STARRED") != labels.end();
    // Unlike the slots in fetchMessages, inserting into a map changes shared structure and needs
    // the lock. It is taken after the request, so threads do not wait for each other's network
    // calls.
    std::lock_guard lock(out_mu);
    out[ids[i]] = f;
  });
  return out;
}

Result<std::vector<std::string>> Provider::AttachmentMessageIDs(const Context& ctx, int limit) {
  return listMessageIDs(ctx, std::string(kAllMailFolder), "has:attachment", limit);
}

Result<std::vector<ProviderMessage>> Provider::FetchWithAttachments(const Context& ctx,
                                                                    const std::vector<std::string>& ids) {
  // The full form carries the message parts, which metadata leaves out and attachments are found
  // in.
  return fetchMessages(ctx, ids, "full");
}

}  // namespace kestiva::mailprovider::gmailapi
