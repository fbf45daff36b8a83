// The iCalendar parts of a message from the two sources the stored
// attachment list cannot serve: the raw message at the provider (the hub,
// whose mail service owns the providers) and the hub itself (a desktop's
// cloud-mode accounts, whose mail only the hub syncs). Both give the
// decoded part contents in document order; parsing them is ingest's.
//
// The raw-message walk keeps to fixed bounds for hostile mail: 8 levels of
// multiparts and attached messages below the message, 8 parts, 524,288
// bytes per part. An invitation forwarded as an attached message
// (message/rfc822) is read inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/sqlite/database.h"
#include "core/mailheader/records.h"
#include "core/services/hubclient/calendar.h"
#include "core/services/sync/conn/pool.h"

namespace kestiva::services::calendar {

inline constexpr size_t kMaxCalendarPart = 524288;
inline constexpr int kMaxCalendarParts = 8;
inline constexpr int kMaxPartDepth = 8;
// An attached message is fetched whole to look inside it, up to this size.
inline constexpr size_t kMaxAttachedMessage = 4 * kMaxCalendarPart;

// "no IMAP connection slot free for this account".
extern const Error kErrNoConnectionSlot;

// The calendar entities of a raw RFC 5322 message: text/calendar,
// application/ics, text/x-vcalendar, or a file name ending in ".ics", in its
// parts and in the messages attached to it; decoded by their transfer
// encoding. A message that does not read gives none.
std::vector<std::string> extractCalendarParts(std::string_view raw);
bool isCalendarMIMEPart(std::string_view media_type, std::string_view filename);

struct SourceFetch {
  std::shared_ptr<db::Database> DB;
  // A connected provider of the account under a foreground lease.
  std::function<Result<sync::LeasePtr>(const Context&, int64_t account_id)> Lease;
  Duration LeaseWait{0};  // zero: 60 s
};
struct SourceParts {
  std::vector<std::string> parts;
  bool looked_up = false;  // the message could be looked for at the provider
};
// The hub's path: the raw message fetched at the provider (90 s) and
// walked. A message that is missing, a local placeholder or without a
// provider id gives no parts and no failure.
Result<SourceParts> FetchCalendarPartsFromSource(const Context& ctx, const SourceFetch& src,
                                                 const std::string& email_id);

// What the mail server says a message carries, for a message whose stored
// part list names no calendar part: the list may be older than the
// message's structure (stored before its parts were known, or by a lister
// that did not name an invitation's alternative), so only the server
// tells. A provider that lists every part (IMAP's body structure) gives its
// fresh list, whose calendar parts are then fetched alone; any other gives
// the calendar parts of the raw message. The same lookups, lease and 90 s
// bound as the hub's path.
struct LearntParts {
  bool looked_up = false;  // the message could be looked for at the provider
  std::optional<std::vector<mailheader::AttachmentInfo>> listed;
  std::vector<std::string> parts;  // without `listed`: from the raw message
};
Result<LearntParts> LearnCalendarParts(const Context& ctx, const SourceFetch& src, const std::string& email_id);

// A desktop's cloud-mode account: the parts the hub holds for the
// Message-ID. The hub must be usable (session token, cross-device sync on,
// an address), else the unreachable error.
Result<std::vector<std::string>> fetchCloudCalendarParts(const Context& ctx, const hubclient::HubCalendarClient& hub,
                                                         const std::string& account, const std::string& message_id);

}  // namespace kestiva::services::calendar
