// Invitations, updates, cancellations and answers read out of mail into the
// calendar store. A background pass walks the recent messages that may carry
// a calendar object and have not been read yet; a message view reads one on
// demand. Every read leaves a parse record: "parsed" and "unparseable" take
// the message out of the pass for good, "error" keeps it in until its third
// attempt. Only a failure the server answered (the part gone, refused) or a
// fault of this program spends an attempt: a mail server or hub that is
// away, or asks to be tried later, leaves the message to be read again once
// it is back. A pass reads each message at most once.
//
// Trust: a message may create an event, but only the event's stored
// organiser may update or cancel it, and an answer counts only for the
// attendee who sent it; one message writes at most 100 events.
//
// Submissions: one pass runs at a time. Accounts named while a pass is
// queued or running join a pending set that the running pass takes before
// it ends, so no submission is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/sync_events.h"
#include "core/events/emitter.h"
#include "core/db/calendar/calendar.h"
#include "core/db/calendar/parts.h"
#include "core/db/records/records.h"
#include "core/db/sqlite/database.h"
#include "core/services/calendar/parts.h"
#include "core/services/hubclient/calendar.h"
#include "core/tz/tz.h"

namespace kestiva::services::calendar {

inline constexpr int kIngestMessagesPerPass = 200;
inline constexpr int kIngestPageSize = 25;
inline constexpr int kMaxEventsPerMessage = 100;

struct IngestProgress {
  std::function<void(const std::string&)> Note;
  std::function<void(double)> Set;
};

// One piece of background work for the task runner.
struct IngestTask {
  std::string Kind = "calendar-ingest";
  std::string Title = "Reading invitations";
  bool Silent = true;
  std::function<Error(const Context& ctx, const IngestProgress& progress)> Run;
};
using IngestSubmitter = std::function<void(IngestTask)>;

struct ReadResult {
  int64_t rows = 0;
  std::string state;
  std::string error;
  // An "error" counts toward the message's three attempts: false when the
  // read never got an answer about the part (its server was away or asked
  // to be tried later), which says nothing of the message.
  bool attempt_spent = true;
};

class CalendarIngest : public std::enable_shared_from_this<CalendarIngest> {
 public:
  std::shared_ptr<db::Database> DB;
  // The hub: its mail service owns the providers and reads raw messages.
  bool ServerPrimary = false;
  // The mail server's connections: the hub reads every message's raw
  // source through them; a desktop asks the server what a message holds
  // when its stored list names no calendar part. Unset (no pool): such a
  // message has none.
  SourceFetch Source;
  // A desktop's way to the hub (cloud-mode accounts); absent: none.
  std::shared_ptr<hubclient::HubCalendarClient> Hub;
  // The local file of one attachment part: cached, or fetched from the
  // provider (and, with `on_demand`, from the hub for a cloud-mode account).
  std::function<Result<std::string>(const std::string& email_id, const std::string& part_num, bool on_demand)>
      FetchAttachment;
  // One sync_events row per account and pass; absent: nothing recorded.
  std::function<void(db::SyncEvent)> RecordSyncEvent;
  // Where a pass that stored invitations says so, so that a calendar the
  // user has open shows them; absent: nothing is said.
  std::shared_ptr<events::Emitter> Events;
  // The zone floating times are read in; unset: this machine's zone.
  std::function<std::optional<tz::Zone>()> FloatingZone;
  Clock* clock = nullptr;
  Duration PagePause = std::chrono::milliseconds(100);

  // Adds the accounts to the pending set and, unless a pass is queued or
  // running, hands one to `runner`. An empty list or runner does nothing.
  void submitCalendarIngest(const IngestSubmitter& runner, const std::vector<int64_t>& account_ids);
  // One pass over the accounts (at most 200 messages).
  Error runCalendarIngestPass(const Context& ctx, const IngestProgress& progress,
                              const std::vector<int64_t>& account_ids);
  // Reads one message now and records the outcome. "unparseable" is no
  // failure; "error" fails with "read calendar part: <detail>".
  Result<int64_t> ensureCalendarForEmail(const std::string& email_id);

  // Steps, public for the tests.
  std::pair<int64_t, bool> ingestCalendarCandidate(bool on_demand, const db::CalendarCandidate& c);
  ReadResult readCalendarParts(bool on_demand, const db::EmailDB& msg);
  ReadResult storeCalendarObjects(const std::set<std::string>& own, const std::vector<std::string>& contents,
                                  std::string error, bool fetch_failed, const db::EmailDB& msg);
  // The part's bytes, refused above `cap` bytes.
  Result<std::string> fetchCalendarPart(const std::string& email_id, const std::string& part_num, bool on_demand,
                                        size_t cap = kMaxCalendarPart);

 private:
  TimePoint now() const;
  std::optional<tz::Zone> floating() const;
  ReadResult readCloudCalendarParts(const db::Account& account, const db::EmailDB& msg);
  // The part list the server gave, stored over the message's own.
  Error storeLearntParts(const db::EmailDB& msg, std::vector<mailheader::AttachmentInfo> fresh);

  std::mutex mu_;  // guards pending_, scheduled_
  std::set<int64_t> pending_;
  bool scheduled_ = false;
};

struct ParsedObject {
  std::vector<db::CalendarEvent> events;
  std::vector<db::CalendarReply> replies;
};
// One iCalendar object as rows of the message's account; `floating` is the
// zone of floating times.
Result<ParsedObject> parseCalendarObject(std::string_view bytes, const std::set<std::string>& own,
                                         const db::EmailDB& msg, const std::optional<tz::Zone>& floating,
                                         TimePoint now);

// The calendar entries of a message's attachment list: a type containing
// "text/calendar", an application/ics or text/x-vcalendar type, or a name
// ending in ".ics"; an invitation's inline alternative among them.
struct CalendarAttachment {
  std::string filename;
  std::string mime_type;
  int64_t size = 0;
  std::string part_num;
};
std::vector<CalendarAttachment> calendarParts(const db::EmailDB& msg);
std::vector<CalendarAttachment> calendarParts(const std::vector<mailheader::AttachmentInfo>& list);
// The attached messages (message/rfc822) of the list, in which an
// invitation forwarded as an attachment travels.
std::vector<CalendarAttachment> attachedMessages(const db::EmailDB& msg);
std::vector<CalendarAttachment> attachedMessages(const std::vector<mailheader::AttachmentInfo>& list);
// The message may carry an invitation: calendar attachments, an attached
// message, or the calendar tab.
bool isCalendarMail(const db::EmailDB& msg);
// A read of the message's calendar parts is due when one is asked for: it
// looks like calendar mail and was never read, or its last read failed. A
// failed read is no verdict (its server was away, its part out of reach),
// so a card asks again; only "parsed" and "unparseable" stand.
bool calendarReadDue(db::Database& db, const db::EmailDB& msg);

}  // namespace kestiva::services::calendar
