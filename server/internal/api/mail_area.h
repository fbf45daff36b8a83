// State and helpers shared by the files of the mail, calendar and AI routes
// and the push receivers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/json.h"
#include "core/db/messages/feed.h"
#include "server/internal/api/internal.h"
#include "server/internal/api/mail_engine.h"

namespace kestiva::services::content {
class ReaderBodies;
}

namespace kestiva::server::api {

inline constexpr const char kNoMailEngine[] = "cloud sync engine not configured on this server";
inline constexpr int64_t kPageBodyBudget = 2097152;  // 2 MiB of bodies per page beyond its first row
inline constexpr size_t kInlineBodyMax = 65536;
inline constexpr int kInlineSlots = 4;
inline constexpr int kInlineRowsPerPage = 8;
inline constexpr Duration kInlineBudget = std::chrono::seconds(2);
// A phone lays out a part of a body several times slower than a desktop:
// half the desktop's parts keep each within a few frames on a slow one.
inline constexpr size_t kPhonePartBytes = 32 * 1024;

// The push receivers' token bucket: room for 200, refilled at 20 a second,
// full at the first request.
class NotifyLimiter {
 public:
  bool Allow(TimePoint now);

 private:
  std::mutex mu_;  // guards tokens_, last_
  double tokens_ = 0;
  std::optional<TimePoint> last_;
};

// A body the inline step fetched: plain text and HTML.
using InlineBody = std::optional<std::pair<std::string, std::string>>;

struct Server::MailArea {
  // The process-wide inline fetch slots, and the fetch tasks still running
  // (joined at shutdown).
  std::mutex mu;  // guards free_slots, running, stopping
  std::condition_variable cv;
  int free_slots = kInlineSlots;
  int running = 0;
  bool stopping = false;
  // Cancelled at shutdown: fetches still running give up.
  Context ctx;
  CancelFunc cancel;

  NotifyLimiter notify_limit;

  // The phone's bodies too large to show at once, given a part at a time
  // (of kPhonePartBytes): the whole HTML of the last messages opened so,
  // for their later parts.
  std::shared_ptr<services::content::ReaderBodies> reader_bodies;

  // Model-backed agent calls running per user: each may hold a model for
  // up to 55 s after its request went, so a user gets at most 4 at once.
  static constexpr int kAgentCallsPerUser = 4;
  std::mutex agent_mu;  // guards agent_calls
  std::map<std::string, int> agent_calls;
  bool AcquireAgentCall(const std::string& user);
  void ReleaseAgentCall(const std::string& user);

  MailArea();
  // Cancels the fetches still running and waits for them, at most `bound`.
  void Stop(Duration bound);
};

// Writes 501 and returns true when the server has no mail engine.
bool NoMailEngine(const Server& s, net::ResponseWriter& w);

// A list of texts beside GetString, GetBool and GetInt64 (internal.h):
// absent or null leaves `out` as it is; another type fails.
Error GetStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);

// The first value of a query parameter ("" when absent).
std::string QueryValue(const net::ServerRequest& r, std::string_view name);
// A decimal signed integer; `fallback` when absent or unparsable.
int64_t QueryInt(const net::ServerRequest& r, std::string_view name, int64_t fallback);
// A page size: lo..hi used unchanged, anything else (absent, unparsable,
// out of range) gives `fallback`.
int ClampLimit(std::string_view text, int hi, int fallback);

// Empties the bodies of later rows that would raise the page's running
// body total above 2 MiB; the first row always keeps its bodies.
void ApplyPageBodyBudget(std::vector<db::CloudMailRow>& rows);

// A page of feed rows as the wire's array, never null; each row keeps the
// key order of its record.
OrderedJson RowsJSON(const std::vector<db::CloudMailRow>& rows);

// The same array's text, exactly as DumpJSON(RowsJSON(rows)) writes it,
// without passing the bodies through the JSON library: a page carries up to
// 2 MiB of them, and escaping them byte by byte there was most of a feed
// answer's cost.
std::string RowsText(const std::vector<db::CloudMailRow>& rows);

// Success answers: one JSON object with its keys in sorted order.
void WriteSorted(net::ResponseWriter& w, int status, const Json& j);
// The same for an answer whose members keep their own form (feed rows):
// only the top level is sorted, and nothing is copied again.
using SortedAnswer = std::map<std::string, OrderedJson>;
void WriteSorted(net::ResponseWriter& w, int status, SortedAnswer members);
// The same with the feed rows under "emails" written by RowsText.
void WriteSortedWithRows(net::ResponseWriter& w, int status, SortedAnswer members, std::vector<db::CloudMailRow> rows);

// Feed inline step: fills bodies of the newest recent rows of the page,
// at most 8, within one 2 s budget measured on `clock`; returns how many
// rows received a body.
int InlineNewBodies(const std::shared_ptr<Server::MailArea>& area, std::vector<db::CloudMailRow>& rows,
                    std::function<InlineBody(const Context&, const std::string&)> fetcher, Clock& clock);
// The timestamp parses (RFC 3339, whole or fractional seconds) and lies at
// most 48 hours before now; a future one counts as recent.
bool RecentFeedRow(std::string_view timestamp, TimePoint now);

}  // namespace kestiva::server::api
