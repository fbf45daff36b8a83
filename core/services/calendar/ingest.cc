#include "core/services/calendar/ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/attachments/attachments.h"
#include "core/db/calendar/from_ical.h"
#include "core/db/messages/emails.h"
#include "core/ical/ical.h"
#include "core/mailheader/params.h"
#include "core/mailprovider/mailprovider.h"
#include "core/net/transient.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/notify.h"

namespace kestiva::services::calendar {

namespace {

using namespace std::chrono;

constexpr Duration kWindow = hours(24 * 45);
constexpr Duration kHubLimit = seconds(45);

bool Contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Whether a failed read of a part counts toward the message's attempts. A
// server that did not answer, or answered "not now", said nothing of the
// part; nor did a read this program stopped. What the server refused, and
// faults of this program's own that waiting does not mend, count, so that
// they are not read again by every pass.
bool SpendsAttempt(const Error& err) {
  // Every connection of the account was busy: the server was not asked.
  if (Is(err, kErrNoConnectionSlot)) return false;
  const net::AttemptEnd end = net::attemptEndOf(err);
  if (end == net::AttemptEnd::kAway || end == net::AttemptEnd::kLater) return false;
  return !Is(err, kErrCanceled);
}

ReadResult Failed(const Error& err) { return {0, "error", err.Message(), SpendsAttempt(err)}; }

// A message whose server copy cannot be looked at yet (a copy this program
// put there itself, not yet matched with the server's): its parts are not
// known, so it is read again later rather than judged now.
ReadResult NotOnServerYet() { return {0, "error", "the message is not on its mail server yet", false}; }

bool NameEndsICS(std::string_view filename) {
  const std::string name = ToLowerASCII(TrimSpace(filename));
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".ics") == 0;
}

bool IsCalendarEntry(const CalendarAttachment& a) {
  const std::string type = ToLowerASCII(a.mime_type);
  return Contains(type, "text/calendar") || mailheader::IsCalendarMediaType(type) || NameEndsICS(a.filename);
}

bool IsAttachedMessage(const CalendarAttachment& a) {
  return EqualFoldASCII(TrimSpace(a.mime_type), "message/rfc822");
}

// The entries of the stored attachment list that `keep` takes.
std::vector<CalendarAttachment> Listed(const db::EmailDB& msg, bool (*keep)(const CalendarAttachment&)) {
  std::vector<CalendarAttachment> out;
  if (!msg.AttachmentMetadata) return out;
  std::string_view text = TrimSpace(*msg.AttachmentMetadata);
  if (text.empty() || text == "null") return out;
  auto j = ParseJSON(text);
  if (!j || !j->is_array()) return out;
  for (const Json& e : *j) {
    if (!e.is_object()) continue;
    CalendarAttachment a;
    if (auto it = e.find("filename"); it != e.end() && it->is_string()) a.filename = it->get<std::string>();
    if (auto it = e.find("mime_type"); it != e.end() && it->is_string()) a.mime_type = it->get<std::string>();
    if (auto it = e.find("size"); it != e.end() && it->is_number_integer()) a.size = it->get<int64_t>();
    if (auto it = e.find("part_num"); it != e.end() && it->is_string()) a.part_num = it->get<std::string>();
    if (keep(a)) out.push_back(std::move(a));
  }
  return out;
}

std::vector<CalendarAttachment> Listed(const std::vector<mailheader::AttachmentInfo>& list,
                                       bool (*keep)(const CalendarAttachment&)) {
  std::vector<CalendarAttachment> out;
  for (const auto& e : list) {
    CalendarAttachment a{e.Filename, e.MimeType, e.Size, e.PartNum};
    if (keep(a)) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::vector<CalendarAttachment> calendarParts(const db::EmailDB& msg) { return Listed(msg, IsCalendarEntry); }

std::vector<CalendarAttachment> calendarParts(const std::vector<mailheader::AttachmentInfo>& list) {
  return Listed(list, IsCalendarEntry);
}

std::vector<CalendarAttachment> attachedMessages(const db::EmailDB& msg) { return Listed(msg, IsAttachedMessage); }

std::vector<CalendarAttachment> attachedMessages(const std::vector<mailheader::AttachmentInfo>& list) {
  return Listed(list, IsAttachedMessage);
}

bool isCalendarMail(const db::EmailDB& msg) {
  return !calendarParts(msg).empty() || !attachedMessages(msg).empty() ||
         (msg.SplitInboxID && *msg.SplitInboxID == "calendar");
}

bool calendarReadDue(db::Database& db, const db::EmailDB& msg) {
  if (!isCalendarMail(msg)) return false;
  auto part = db::CalendarPartState(db, msg.ID);
  return !part || !part->found || part->state == "error";
}

Result<ParsedObject> parseCalendarObject(std::string_view bytes, const std::set<std::string>& own,
                                         const db::EmailDB& msg, const std::optional<tz::Zone>& floating,
                                         TimePoint now) {
  ParsedObject out;
  ical::ParseResult parsed = ical::Parse(bytes, floating);
  if (parsed.err) {
    if (Is(parsed.err, ical::kErrNoVEvent) && parsed.calendar) return out;
    return Fail(parsed.err);
  }
  if (!parsed.calendar) return out;
  const std::string stamp = db::FormatCalendarTime(now);
  const std::string sender = ical::Address(msg.SenderEmail);
  for (const ical::Event& ev : parsed.calendar->Events) {
    const std::string& method = ev.Method;
    if (method == "ADD" || method == "REFRESH") continue;
    const std::string dtstamp = ev.DTStamp.HasUTC ? db::FormatCalendarTime(ev.DTStamp.UTC) : "";
    if (method == "REPLY" || method == "COUNTER" || method == "DECLINECOUNTER") {
      for (const ical::Attendee& a : ev.Attendees) {
        const std::string addr = ToLowerASCII(a.Email);
        // An answer counts for the attendee who sent it, never for others
        // that the object names.
        if (sender.empty() || addr != sender) continue;
        db::CalendarReply r;
        r.AccountID = msg.AccountID;
        r.ICalUID = ev.UID;
        r.RecurrenceID = ev.RecurrenceID;
        r.AttendeeEmail = a.Email;
        r.AttendeeName = a.Name;
        r.PartStat = method == "REPLY" ? a.PartStat : method;
        r.Sequence = ev.Sequence;
        r.DTStamp = dtstamp;
        r.IsSelf = own.count(addr) > 0;
        r.SourceEmailID = msg.ID;
        r.UpdatedAt = stamp;
        out.replies.push_back(std::move(r));
      }
      continue;
    }
    std::string mine;
    if (auto self = ev.SelfAttendee(own)) mine = self->PartStat;
    db::CalendarEvent row = db::CalendarEventFromICal(ev, msg.AccountID, mine, msg.ID);
    row.Cancelled = method == "CANCEL" || ev.Status == "CANCELLED";
    row.UpdatedAt = stamp;
    out.events.push_back(std::move(row));
  }
  return out;
}

TimePoint CalendarIngest::now() const { return (clock ? *clock : RealClock()).Now(); }

std::optional<tz::Zone> CalendarIngest::floating() const {
  if (FloatingZone) return FloatingZone();
  return tz::Local();
}

void CalendarIngest::submitCalendarIngest(const IngestSubmitter& runner, const std::vector<int64_t>& account_ids) {
  if (!runner || account_ids.empty()) return;
  {
    std::lock_guard lk(mu_);
    pending_.insert(account_ids.begin(), account_ids.end());
    if (scheduled_) return;
    scheduled_ = true;
  }
  IngestTask task;
  std::weak_ptr<CalendarIngest> weak = weak_from_this();
  task.Run = [weak](const Context& ctx, const IngestProgress& progress) -> Error {
    auto self = weak.lock();
    if (!self) return {};
    Error last;
    for (;;) {
      std::vector<int64_t> ids;
      {
        std::lock_guard lk(self->mu_);
        if (self->pending_.empty() || ctx.Done()) {
          self->scheduled_ = false;
          return ctx.Done() ? ctx.Err() : last;
        }
        ids.assign(self->pending_.begin(), self->pending_.end());
        self->pending_.clear();
      }
      last = self->runCalendarIngestPass(ctx, progress, ids);
    }
  };
  runner(std::move(task));
}

Error CalendarIngest::runCalendarIngestPass(const Context& ctx, const IngestProgress& progress,
                                            const std::vector<int64_t>& account_ids) {
  if (!DB) return {};
  const TimePoint started = now();
  const std::string since = db::FormatCalendarTime(started - kWindow);
  std::map<int64_t, std::pair<int64_t, int64_t>> counts;  // account -> (messages done, rows written)
  Error list_err;
  auto note = [&](const std::string& s) {
    if (progress.Note) progress.Note(s);
  };
  auto finish = [&](Error err) -> Error {
    if (RecordSyncEvent) {
      const TimePoint end = now();
      for (const auto& [account, c] : counts) {
        if (c.first <= 0) continue;
        db::SyncEvent ev;
        ev.AccountID = account;
        ev.OpType = "calendar_ingest";
        ev.StartedAt = db::FormatCalendarTime(started);
        ev.DurationMs = duration_cast<milliseconds>(end - started).count();
        ev.CountAdded = c.first;
        ev.CountRecovered = c.second;
        ev.Attempts = 1;
        ev.Status = list_err ? "failed" : "success";
        if (list_err) ev.ErrorMessage = list_err.Message();
        RecordSyncEvent(std::move(ev));
      }
    }
    if (Events) {
      for (const auto& [account, c] : counts) {
        if (c.second > 0) Events->Emit("calendar:events-changed", Json{{"accountId", account}, {"reason", "ingest"}});
      }
    }
    return err;
  };
  note("looking for invitations");
  int handled = 0;
  // A message that stays a candidate (its server away) is not read twice
  // in one pass, so the pass moves on to the next ones.
  std::vector<std::string> read;
  while (handled < kIngestMessagesPerPass) {
    if (ctx.Done()) return finish(ctx.Err());
    const int limit = std::min(kIngestPageSize, kIngestMessagesPerPass - handled);
    auto page = db::ListCalendarCandidates(*DB, db::AccountScope::Only(account_ids), since, limit, read);
    if (!page) {
      list_err = Wrap("list calendar candidates", page.error());
      return finish(list_err);
    }
    if (page->empty()) break;
    note("reading " + std::to_string(page->size()) + " invitations");
    int done = 0;
    for (size_t i = 0; i < page->size(); ++i) {
      if (ctx.Done()) return finish(ctx.Err());
      const db::CalendarCandidate& c = (*page)[i];
      read.push_back(c.EmailID);
      auto [rows, ok] = ingestCalendarCandidate(false, c);
      if (ok) {
        ++done;
        counts[c.AccountID].first += 1;
        counts[c.AccountID].second += rows;
      }
      if (progress.Set) progress.Set(static_cast<double>(i + 1) / static_cast<double>(page->size()));
    }
    handled += static_cast<int>(page->size());
    if (done == 0) {
      Logf("calendar ingest: page of %zu made no progress \xE2\x80\x94 stopping to avoid a re-fetch loop", page->size());
      break;
    }
    if (static_cast<int>(page->size()) < limit) break;
    if (PagePause.count() > 0 && !SleepFor(ctx, PagePause)) return finish(ctx.Err());
  }
  return finish({});
}

std::pair<int64_t, bool> CalendarIngest::ingestCalendarCandidate(bool on_demand, const db::CalendarCandidate& c) {
  auto msg = db::GetEmail(*DB, c.EmailID);
  if (!msg) return {0, false};
  ReadResult r = readCalendarParts(on_demand, *msg);
  if (Error err = db::MarkCalendarPart(*DB, c.EmailID, msg->AccountID, r.state, r.rows, r.error, r.attempt_spent)) {
    Logf("calendar ingest: mark %s: %s", c.EmailID.c_str(), err.Message().c_str());
    return {0, false};
  }
  return {r.rows, true};
}

ReadResult CalendarIngest::readCalendarParts(bool on_demand, const db::EmailDB& msg) {
  auto account = db::GetAccount(*DB, msg.AccountID);
  if (!account) return {0, "error", "get account: " + account.error().Message()};
  if (account->CloudMode && !ServerPrimary && Hub) return readCloudCalendarParts(*account, msg);
  if (ServerPrimary) {
    auto got = FetchCalendarPartsFromSource(Context::Background(), Source, msg.ID);
    if (!got) return Failed(got.error());
    if (!got->looked_up) return NotOnServerYet();
    if (got->parts.empty()) return {0, "unparseable", "no calendar part"};
    return storeCalendarObjects(calendarOwnAddresses(*DB, *account), got->parts, "", false, msg);
  }
  auto listed = calendarParts(msg);
  auto attached = attachedMessages(msg);
  // "No calendar part" is a verdict only on what the server says the
  // message holds: the stored list may predate the message's structure.
  if (listed.empty() && attached.empty()) {
    if (!Source.DB || !Source.Lease) return {0, "unparseable", "no calendar part"};
    auto learnt = LearnCalendarParts(Context::Background(), Source, msg.ID);
    // A provider that gives neither its part list nor the raw message has
    // nothing more to tell, now or later.
    if (!learnt && Is(learnt.error(), mailprovider::ErrNotSupported)) return {0, "unparseable", "no calendar part"};
    if (!learnt) return Failed(learnt.error());
    if (!learnt->looked_up) return NotOnServerYet();
    if (!learnt->listed) {
      if (learnt->parts.empty()) return {0, "unparseable", "no calendar part"};
      return storeCalendarObjects(calendarOwnAddresses(*DB, *account), learnt->parts, "", false, msg);
    }
    listed = calendarParts(*learnt->listed);
    attached = attachedMessages(*learnt->listed);
    // The parts are fetched through the stored list, which names them now.
    if (!learnt->listed->empty()) {
      if (Error err = storeLearntParts(msg, std::move(*learnt->listed))) return Failed(err);
    }
    if (listed.empty() && attached.empty()) return {0, "unparseable", "no calendar part"};
  }
  const auto own = calendarOwnAddresses(*DB, *account);
  std::vector<std::string> contents;
  std::string error;
  bool fetch_failed = false;
  // A part that could not be fetched for want of its server may well be
  // read next time, whatever the other parts answered.
  bool server_away = false;
  for (const auto& p : listed) {
    if (p.size > static_cast<int64_t>(kMaxCalendarPart)) {
      error = "part " + p.part_num + " is " + std::to_string(p.size) + " bytes (cap " +
              std::to_string(kMaxCalendarPart) + ")";
      continue;
    }
    auto bytes = fetchCalendarPart(msg.ID, p.part_num, on_demand);
    if (!bytes) {
      error = bytes.error().Message();
      fetch_failed = true;
      if (!SpendsAttempt(bytes.error())) server_away = true;
      continue;
    }
    contents.push_back(std::move(*bytes));
  }
  // An invitation forwarded as an attachment is read inside the message
  // attached, fetched whole within its own bound.
  if (attached.size() > static_cast<size_t>(kMaxCalendarParts)) attached.resize(kMaxCalendarParts);
  for (const auto& m : attached) {
    if (m.size > static_cast<int64_t>(kMaxAttachedMessage)) {
      error = "attached message " + m.part_num + " is " + std::to_string(m.size) + " bytes (cap " +
              std::to_string(kMaxAttachedMessage) + ")";
      continue;
    }
    auto bytes = fetchCalendarPart(msg.ID, m.part_num, on_demand, kMaxAttachedMessage);
    if (!bytes) {
      error = bytes.error().Message();
      fetch_failed = true;
      if (!SpendsAttempt(bytes.error())) server_away = true;
      continue;
    }
    auto inner = extractCalendarParts(*bytes);
    if (inner.empty() && error.empty()) error = "no calendar part";
    for (auto& c : inner) contents.push_back(std::move(c));
  }
  ReadResult r = storeCalendarObjects(own, contents, error, fetch_failed, msg);
  if (r.state == "error" && contents.empty()) r.attempt_spent = !server_away;
  return r;
}

Error CalendarIngest::storeLearntParts(const db::EmailDB& msg, std::vector<mailheader::AttachmentInfo> fresh) {
  // A part cached before keeps its file; the list's files get their rows
  // and flag, as a list read with the message would have.
  const auto before = db::DecodeAttachmentMetadata(msg.AttachmentMetadata.value_or(""));
  for (auto& a : fresh) {
    a.LocalPath.clear();
    for (const auto& b : before) {
      if (b.PartNum == a.PartNum && !b.LocalPath.empty() && !b.Encoding.empty()) a.LocalPath = b.LocalPath;
    }
  }
  const std::string json = db::EncodeAttachmentMetadata(fresh);
  const auto files = std::count_if(fresh.begin(), fresh.end(), mailheader::IsFileAttachment);
  if (Error err = db::SetEmailAttachmentIndex(*DB, msg.ID, json, static_cast<int>(files))) {
    return Wrap("store part list", err);
  }
  if (auto mirrored = db::MirrorAttachmentMetadata(*DB, msg.ID, msg.AccountID, json); !mirrored) {
    Logf("calendar ingest: %s: mirror part list: %s", msg.ID.c_str(), mirrored.error().Message().c_str());
  }
  return {};
}

ReadResult CalendarIngest::readCloudCalendarParts(const db::Account& account, const db::EmailDB& msg) {
  if (!msg.MessageID || TrimSpace(*msg.MessageID).empty()) return {0, "unparseable", "no message id"};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kHubLimit);
  auto parts = fetchCloudCalendarParts(ctx, *Hub, account.Email, std::string(TrimSpace(*msg.MessageID)));
  cancel();
  if (!parts) return Failed(parts.error());
  if (parts->empty()) return {0, "unparseable", "no calendar part"};
  return storeCalendarObjects(calendarOwnAddresses(*DB, account), *parts, "", false, msg);
}

Result<std::string> CalendarIngest::fetchCalendarPart(const std::string& email_id, const std::string& part_num,
                                                      bool on_demand, size_t cap) {
  if (!FetchAttachment) return Fail(Error::New("resolve attachment: no attachment reader"));
  auto path = FetchAttachment(email_id, part_num, on_demand);
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Fail(Errorf("stat calendar part: %s", std::strerror(errno)));
  if (st.st_size > static_cast<off_t>(cap)) {
    return Fail(Errorf("calendar part is %lld bytes (cap %zu)", static_cast<long long>(st.st_size), cap));
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Fail(Errorf("read calendar part: cannot open %s", path->c_str()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Error::New("read calendar part: read failed"));
  return ss.str();
}

ReadResult CalendarIngest::storeCalendarObjects(const std::set<std::string>& own,
                                                const std::vector<std::string>& contents, std::string error,
                                                bool fetch_failed, const db::EmailDB& msg) {
  ParsedObject all;
  const TimePoint t = now();
  const auto zone = floating();
  for (const auto& c : contents) {
    auto got = parseCalendarObject(c, own, msg, zone, t);
    if (!got) {
      error = got.error().Message();
      continue;
    }
    for (auto& e : got->events) all.events.push_back(std::move(e));
    for (auto& r : got->replies) all.replies.push_back(std::move(r));
  }
  if (static_cast<int>(all.events.size()) > kMaxEventsPerMessage) all.events.resize(kMaxEventsPerMessage);
  // Only the stored organiser changes an event once it exists.
  const std::string sender = ical::Address(msg.SenderEmail);
  std::vector<db::CalendarEvent> events;
  size_t refused = 0;
  for (auto& e : all.events) {
    auto existing = db::GetCalendarEvent(*DB, e.AccountID, e.ICalUID, e.RecurrenceID);
    if (existing && !*existing && !e.RecurrenceID.empty()) {
      existing = db::GetCalendarEvent(*DB, e.AccountID, e.ICalUID, "");
    }
    if (existing && *existing) {
      const std::string organiser = ical::Address((*existing)->OrganizerEmail);
      if (!organiser.empty() && organiser != sender) {
        ++refused;
        continue;
      }
    }
    events.push_back(std::move(e));
  }
  if (refused > 0) {
    Logf("calendar ingest: %s: %zu change(s) not from the event's organiser ignored", msg.ID.c_str(), refused);
  }
  if (events.empty() && all.replies.empty()) {
    if (refused > 0) return {0, "unparseable", "changes not from the event's organiser"};
    if (!fetch_failed || !contents.empty()) return {0, "unparseable", error.empty() ? "no usable VEVENT" : error};
    return {0, "error", error};
  }
  int64_t written = 0;
  if (!events.empty()) {
    auto n = db::UpsertCalendarEvents(*DB, events);
    if (!n) return {0, "error", "upsert events: " + n.error().Message()};
    written = *n;
  }
  if (!all.replies.empty()) {
    auto n = db::UpsertCalendarReplies(*DB, all.replies);
    if (!n) Logf("calendar ingest: upsert replies for %s: %s", msg.ID.c_str(), n.error().Message().c_str());
  }
  if (written > 0 || !all.replies.empty()) NotifyCalendarDataChanged();
  return {written, "parsed", error};
}

Result<int64_t> CalendarIngest::ensureCalendarForEmail(const std::string& email_id) {
  if (TrimSpace(email_id).empty()) return Fail(Error::New("ensure calendar: emailID required"));
  auto msg = db::GetEmail(*DB, email_id);
  if (!msg) {
    if (Is(msg.error(), db::kErrNoRows)) return Fail(Errorf("ensure calendar: email %s not found", email_id.c_str()));
    return Fail(Wrap("get email", msg.error()));
  }
  ReadResult r = readCalendarParts(true, *msg);
  if (Error err = db::MarkCalendarPart(*DB, email_id, msg->AccountID, r.state, r.rows, r.error, r.attempt_spent)) {
    Logf("calendar ingest: mark %s: %s", email_id.c_str(), err.Message().c_str());
  }
  if (r.state == "error") return Fail(Error::New("read calendar part: " + r.error));
  return r.rows;
}

}  // namespace kestiva::services::calendar
