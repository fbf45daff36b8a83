/*
 * Carries one answer from the request to the provider's calendar or to the mail queue.
 * SendCalendarRSVP checks the request, loads the invitation and offers the answer to
 * rsvpViaCalendarAPI; a false from there is the signal to build a REPLY mail and queue it. Both
 * routes share one db::SendRSVPRef, which holds the new answer beside the one it replaces, so that
 * revertCalendarRSVP and calendarRSVPApplied can work later without the request. The calendar
 * route records the answer through recordLocalRSVP once the provider has it, the mail route as
 * part of queueing. Listeners in this process hear of a change before the other devices do.
 */
#include "core/services/calendar/rsvp.h"

#include <chrono>

#include "core/base/json.h"
#include "core/base/json_text.h"
#include "core/base/log.h"
#include "core/base/random.h"
#include "core/base/text.h"
#include "core/db/accounts/folders.h"
#include "core/db/calendar/lists.h"
#include "core/db/messages/emails.h"
#include "core/db/operations/operations.h"
#include "core/db/operations/rsvp_replies.h"
#include "core/ical/ical.h"
#include "core/mailprovider/factory/factory.h"
#include "core/services/calendar/context.h"
#include "core/services/calendar/hub_errors.h"
#include "core/services/calendar/invitations.h"
#include "core/services/calendar/notify.h"
#include "core/services/operations/drainer.h"
#include "core/services/operations/service.h"
#include "core/smtp/message_builder.h"

namespace kestiva::services::calendar {

const Error kErrNotOnProviderCalendar = Error::New("rsvp: this invitation is not on a synced provider calendar");

namespace {

// One limit for the whole provider attempt, whichever way it goes. SendCalendarRSVP waits for it,
// so a reply mail may be queued only after this long.
constexpr Duration kProviderAnswer = std::chrono::seconds(55);

void logRSVPFallback(const std::string& uid, const Error& err) {
  if (Is(err, kErrNotOnProviderCalendar)) return;
  Logf("rsvp: calendar API answer for %s failed, mailing the reply instead: %s", uid.c_str(), err.Message().c_str());
}

// The first folder typed "sent", in any letter case. A failed listing and an account without such
// a folder both give "", and the reply is queued all the same.
std::string findSentFolder(db::Database& db, int64_t account_id) {
  auto folders = db::ListFoldersByAccount(db, account_id);
  if (!folders) return "";
  for (const auto& f : *folders) {
    if (f.FolderType && EqualFoldASCII(*f.FolderType, "sent")) return f.RemoteName;
  }
  return "";
}

}  // namespace

TimePoint RSVPService::now() const { return (clock ? *clock : RealClock()).Now(); }

// Stands in for a series that has no row of its own under the empty recurrence id: takes one
// provider row of the UID and presents it as the whole series. The first listed row that starts
// now or later wins, else the first row. With rows of 3, 10 and 17 March, the 5th picks the 10th
// and the 20th picks the 3rd. A start that is absent or does not parse is passed over.
std::optional<db::CalendarEvent> RSVPService::apiSeriesInvitation(int64_t account_id, const std::string& uid) {
  auto rows = db::ListAPICalendarRowsByUID(*DB, account_id, uid);
  if (!rows || rows->empty()) return std::nullopt;
  const TimePoint t = now();
  const db::APICalendarRow* pick = &rows->front();
  for (const auto& r : *rows) {
    auto start = r.Event.StartUTC ? email::parseActionTime(*r.Event.StartUTC) : std::nullopt;
    if (start && *start >= t) {
      pick = &r;
      break;
    }
  }
  db::CalendarEvent e = pick->Event;
  e.AccountID = account_id;
  // From here on the row means the series: the reference, the provider call and the reply all take
  // their recurrence id from it, and keeping the picked one would answer a single occurrence.
  e.RecurrenceID.clear();
  e.API.Source = pick->APISource;
  e.API.CalendarID = pick->APICalendarID;
  e.API.EventID = pick->APIEventID;
  e.API.Attendees = pick->Attendees;
  e.API.Description = pick->Description;
  e.API.VideoURL = pick->VideoURL;
  e.API.Transparent = pick->Transparent;
  e.API.OrganizerSelf = pick->OrganizerSelf;
  e.API.Series = rows->size() > 1;
  return e;
}

// The address the reply speaks for, which should be the one that was invited, perhaps an alias.
// Looks in the provider's attendee list, then in To and Cc of the mail that brought the
// invitation, and falls back to the account's address. Matches come back trimmed and in lower
// case.
std::string RSVPService::rsvpAttendeeAddress(const db::Account& account, const db::CalendarEvent& row) {
  const std::string primary = LowerTrim(account.Email);
  const std::set<std::string> own = calendarOwnAddresses(*DB, account);
  auto pick = [&](const std::vector<std::string>& list) -> std::string {
    std::vector<std::string> kept;
    for (const auto& a : list) {
      std::string addr = LowerTrim(ical::Address(a));
      if (!addr.empty() && own.count(addr)) kept.push_back(addr);
    }
    // The account's main address beats an alias wherever it stands: of own addresses listed as
    // sales@, me@ with me@ the main one, me@ is taken; with sales@ alone, sales@ is.
    for (const auto& k : kept) {
      if (k == primary) return k;
    }
    return kept.empty() ? "" : kept.front();
  };
  std::vector<std::string> attendees;
  for (const auto& a : row.API.Attendees) attendees.push_back(a.Email);
  if (std::string got = pick(attendees); !got.empty()) return got;
  if (row.SourceEmailID && !row.SourceEmailID->empty()) {
    if (auto msg = db::GetEmail(*DB, *row.SourceEmailID)) {
      std::vector<std::string> list;
      for (const auto* field : {&msg->ToAddrs, &msg->CcAddrs}) {
        if (!*field) continue;
        if (auto texts = ParseJSONTexts(**field)) list.insert(list.end(), texts->begin(), texts->end());
      }
      if (std::string got = pick(list); !got.empty()) return got;
    }
  }
  return account.Email;
}

// True means that the provider has the answer and no mail may follow; each false sends the caller
// on to the mail route. With no provider row stored for the UID it returns before any call goes
// out.
bool RSVPService::rsvpViaCalendarAPI(const db::Account& account, const db::CalendarEvent& row,
                                     const std::string& answer) {
  auto live = db::ListAPICalendarRowsByUID(*DB, account.ID, row.ICalUID);
  if (!live || live->empty()) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kProviderAnswer);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  // When the engine is set, its word is final: a failure goes to mail and does not try the hub
  // below.
  if (CalendarRSVP) {
    auto touched = CalendarRSVP(ctx, account.Email, row.ICalUID, row.RecurrenceID, answer);
    if (touched) return true;
    logRSVPFallback(row.ICalUID, touched.error());
    return false;
  }
  if (ServerPrimary || !Hub || Hub->session().BaseURL().empty()) return false;
  // Stops only on a known provider without write permission. A failed lookup, or an account
  // without calendar list state, still lets the hub try.
  if (auto state = db::GetCalendarListAccount(*DB, account.ID);
      state && state->found && !state->account.Provider.empty() && !state->account.WriteGranted) {
    return false;
  }
  hubclient::CalendarEventWire wire;
  wire.Op = "rsvp";
  wire.ICalUID = row.ICalUID;
  wire.RecurrenceID = row.RecurrenceID;
  wire.Answer = answer;
  auto result = Hub->PostEvent(ctx, account.Email, wire);
  if (!result) {
    logRSVPFallback(row.ICalUID, calendarHubError(result.error()));
    return false;
  }
  if (!result->Events.empty()) {
    // The rows take this database's account id and drop their link to a source mail before they
    // are stored here.
    for (auto& r : result->Events) {
      r.Event.AccountID = account.ID;
      r.Event.SourceEmailID.reset();
    }
    // A failure to store the rows is only logged. The provider already has the answer, and
    // returning false would mail the organiser a second one.
    if (auto n = db::UpsertAPICalendarRows(*DB, result->Events); !n) {
      Logf("rsvp: mirror hub rows %s: %s", row.ICalUID.c_str(), n.error().Message().c_str());
    } else if (*n > 0) {
      NotifyCalendarDataChanged();
    }
  }
  return true;
}

// Checks everything before the first write, then saves the raw message ahead of the operation that
// names it, so that a worker cannot pick up an operation whose file is not there yet.
Error RSVPService::enqueueRSVPSend(int64_t account_id, const std::string& organiser, const std::string& raw,
                                   const std::string& message_id, const std::string& sent_folder,
                                   const db::SendRSVPRef& ref) {
  if (TrimSpace(organiser).empty()) return Error::New("no organiser to answer");
  if (TrimSpace(message_id).empty()) return Error::New("empty message id");
  if (raw.empty()) return Error::New("empty message");
  if (!Ops) return Error::New("no operations queue");
  const std::string ref_name = NewUUID();
  if (Error err = Ops->Files().saveOutboxRaw(ref_name, raw)) return Wrap("persist outgoing message", err);
  db::Operation op;
  op.EmailID = message_id;
  op.RFCMessageID = message_id;
  op.AccountID = account_id;
  op.Kind = db::kOpSend;
  // The mail and the answer it carries are stored together, so that the
  // queue never holds a reply whose answer the invitation does not show.
  // One reply per invitation waits: the new one replaces those not yet
  // handed to a worker.
  auto queued = db::QueueRSVPReply(*DB, std::move(op), ref_name, {organiser}, sent_folder, ref);
  if (!queued) {
    Logf("enqueueOp FAILED kind=send email=%s: %s \xE2\x80\x94 change will not propagate", message_id.c_str(),
         queued.error().Message().c_str());
    // No operation refers to the file now, so it would stay behind in the outbox.
    Ops->Files().deleteOutboxRaw(ref_name);
    return queued.error();
  }
  // The files of replaced replies go only after queueing succeeded; until then those replies may
  // still have to be sent.
  for (const auto& gone : queued->ReplacedRawRefs) Ops->Files().deleteOutboxRaw(gone);
  if (auto drainer = Ops->Drainer()) drainer->Wake();
  return {};
}

// Writes the reply record and the invitation's own status one after the other. A failure of either
// is logged and does not stop the other or the notification, since the provider has accepted the
// answer by then.
void RSVPService::recordLocalRSVP(const db::SendRSVPRef& ref, int64_t sequence, TimePoint at) {
  db::CalendarReply r;
  r.AccountID = ref.AccountID;
  r.ICalUID = ref.ICalUID;
  r.RecurrenceID = ref.RecurrenceID;
  r.AttendeeEmail = ref.AttendeeEmail;
  r.PartStat = ref.Partstat;
  r.Sequence = sequence;
  r.DTStamp = db::FormatCalendarTime(at);
  r.UpdatedAt = r.DTStamp;
  r.IsSelf = true;
  if (auto n = db::UpsertCalendarReplies(*DB, {r}); !n) {
    Logf("rsvp: record local reply %s: %s", ref.ICalUID.c_str(), n.error().Message().c_str());
  }
  if (auto ok = db::SetCalendarMyPartStat(*DB, ref.AccountID, ref.ICalUID, ref.RecurrenceID, ref.Partstat); !ok) {
    Logf("rsvp: set local partstat %s: %s", ref.ICalUID.c_str(), ok.error().Message().c_str());
  }
  NotifyCalendarDataChanged();
}

Result<SendCalendarRSVPResult> RSVPService::SendCalendarRSVP(const SendCalendarRSVPRequest* req) {
  if (!req) return Fail(Error::New("rsvp: nil request"));
  auto [answer, ok] = ical::NormalisePartStat(req->Answer);
  if (!ok) return Fail(Errorf("rsvp: unsupported answer %s", Quote(req->Answer).c_str()));
  const std::string uid(TrimSpace(req->ICalUID));
  if (uid.empty() || req->AccountID == 0) return Fail(Error::New("rsvp: missing invitation identity"));
  if (!DB) return Fail(Error::New("rsvp: calendar service not ready"));
  auto stored = db::GetCalendarEvent(*DB, req->AccountID, uid, req->RecurrenceID);
  if (!stored) return Fail(Wrap("rsvp: load invitation", stored.error()));
  std::optional<db::CalendarEvent> row = std::move(*stored);
  // Only a request for the whole series may fall back on a provider row; a missing single
  // occurrence ends in the error below.
  if (!row && TrimSpace(req->RecurrenceID).empty()) row = apiSeriesInvitation(req->AccountID, uid);
  if (!row) return Fail(Error::New("rsvp: that invitation is no longer stored"));
  if (row->Cancelled) return Fail(Error::New("rsvp: that meeting was cancelled"));
  auto account = db::GetAccount(*DB, req->AccountID);
  if (!account) {
    if (Is(account.error(), db::kErrNoRows)) return Fail(Error::New("rsvp: this account has no address to answer from"));
    return Fail(Wrap("rsvp: load account", account.error()));
  }
  const std::string own = LowerTrim(account->Email);
  if (own.empty()) return Fail(Error::New("rsvp: this account has no address to answer from"));
  // Keeps the status from before this answer, which an undo reports back. The address here is the
  // account's main one, even where the mail names an invited alias as attendee. The time stamp
  // stays empty until the mail route fills it in.
  db::SendRSVPRef ref{req->AccountID, row->ICalUID, row->RecurrenceID, own, answer, row->MyPartStat,
                      row->Sequence, "", cleanInviteText(row->Summary)};
  const std::string organiser = ical::Address(row->OrganizerEmail);

  if (rsvpViaCalendarAPI(*account, *row, answer)) {
    const TimePoint at = std::chrono::floor<std::chrono::seconds>(now());
    recordLocalRSVP(ref, row->Sequence, at);
    tellDevices(ref, true, row->Sequence, db::FormatCalendarTime(at));
    return SendCalendarRSVPResult{"", answer, invitationScope(*row), organiser, "calendar"};
  }

  auto rref = rsvpRecurrenceRef(*DB, *row);
  if (!rref) return Fail(Wrap("rsvp", rref.error()));
  // iCalendar times have whole seconds. Cutting 14:00:07.9 to 14:00:07 here keeps the stamp in the
  // mail equal to the one stored and told to other devices.
  const TimePoint at = std::chrono::floor<std::chrono::seconds>(now());
  ical::ReplyInput in;
  in.UID = row->ICalUID;
  in.Recurrence = *rref;
  in.Sequence = row->Sequence;
  in.DTStamp = at;
  in.OrganizerEmail = row->OrganizerEmail;
  in.OrganizerName = cleanInviteText(row->OrganizerName);
  in.AttendeeEmail = rsvpAttendeeAddress(*account, *row);
  in.AttendeeName = accountDisplayName(*account);
  in.PartStat = answer;
  in.Summary = cleanInviteText(row->Summary);
  rsvpReplyTimes(in, *row);
  auto ics = ical::BuildReply(in);
  if (!ics) return Fail(Wrap("rsvp", ics.error()));
  auto [plain, html] = rsvpBody(answer, rsvpWho(*account), *row, *rref);
  smtp::Envelope env;
  env.FromName = accountDisplayName(*account);
  env.From = account->Email;
  env.To = {organiser};
  env.Subject = rsvpSubject(answer, *row, organiser);
  env.TextBody = plain;
  env.HTMLBody = html;
  env.Calendar = smtp::CalendarPart{"REPLY", *ics};
  env.Attachments = {smtp::Attachment{"invite.ics", "application/ics", *ics, "", false}};
  auto built = smtp::BuildMessage(env);
  if (!built) return Fail(Wrap("rsvp: build message", built.error()));
  // Where the provider files sent mail by itself, no folder is named for a copy.
  const bool auto_sent =
      SMTPAutoSent ? SMTPAutoSent(*account) : mailprovider::factory::CapabilitiesFor(&*account).SMTPAutoSent;
  const std::string sent_folder = auto_sent ? "" : findSentFolder(*DB, account->ID);
  // Must be set before queueing: the reference is stored with the operation, and
  // calendarRSVPApplied later passes on this same stamp.
  ref.DTStamp = db::FormatCalendarTime(at);
  if (Error err = enqueueRSVPSend(req->AccountID, organiser, built->Bytes, built->MessageID, sent_folder, ref)) {
    return Fail(Wrap("rsvp: enqueue", err));
  }
  NotifyCalendarDataChanged();
  tellDevices(ref, true, row->Sequence, ref.DTStamp);
  return SendCalendarRSVPResult{built->MessageID, answer, invitationScope(*row), organiser, "email"};
}

// False is kept for the one case where a later answer stands. A payload without an answer, a
// missing database and a failed undo all give true, and in none of them are listeners or devices
// told.
bool RSVPService::revertCalendarRSVP(const db::SendPayload& payload) {
  if (!payload.RSVP || !DB) return true;
  const db::SendRSVPRef& ref = *payload.RSVP;
  // Only the answer this mail carried is undone: a later answer (stored
  // under the same key, or on its way in a later reply) stands.
  auto undo = db::UndoRSVPReply(*DB, payload);
  if (!undo) {
    Logf("rsvp: revert reply %s: %s", ref.ICalUID.c_str(), undo.error().Message().c_str());
    return true;
  }
  if (*undo == db::RSVPUndo::kSuperseded) {
    Logf("rsvp: send failed terminally \xE2\x80\x94 %s keeps the later answer (the failed one was %s)",
         ref.ICalUID.c_str(), ref.Partstat.c_str());
    return false;
  }
  Logf("rsvp: send failed terminally \xE2\x80\x94 %s is unanswered again (was %s, now %s)", ref.ICalUID.c_str(),
       ref.Partstat.c_str(), ref.PrevPartstat.c_str());
  answerChanged(ref.AccountID);
  tellDevices(ref, false, ref.Sequence.value_or(0), "");
  return true;
}

void RSVPService::calendarRSVPApplied(const db::SendRSVPRef& ref) {
  Logf("rsvp: %s is answered %s again as its reply is mailed", ref.ICalUID.c_str(), ref.Partstat.c_str());
  answerChanged(ref.AccountID);
  tellDevices(ref, true, ref.Sequence.value_or(0), ref.DTStamp);
}

// An undone answer travels as an empty Answer and stamp, with Status going back to the earlier
// value. If ACCEPTED replaced TENTATIVE, giving it sends ACCEPTED in both fields; undoing it sends
// "" and TENTATIVE. A given answer without a stamp gets the current second.
void RSVPService::tellDevices(const db::SendRSVPRef& ref, bool given, int64_t sequence, const std::string& dtstamp) {
  if (!TellDevices) return;
  AnswerChange c;
  c.AccountID = ref.AccountID;
  c.ICalUID = ref.ICalUID;
  c.RecurrenceID = ref.RecurrenceID;
  c.Answer = given ? ref.Partstat : "";
  c.Status = given ? ref.Partstat : ref.PrevPartstat;
  c.Sequence = sequence;
  c.DTStamp = given ? (dtstamp.empty() ? db::FormatCalendarTime(std::chrono::floor<std::chrono::seconds>(now()))
                                       : dtstamp)
                    : "";
  TellDevices(c);
}

// Reaches two audiences: code that follows calendar data, such as the reminder loop, which plans
// again, and the calendar screen, which learns the account and the reason.
void RSVPService::answerChanged(int64_t account_id) {
  NotifyCalendarDataChanged();
  if (Events) Events->Emit("calendar:events-changed", Json{{"accountId", account_id}, {"reason", "rsvp"}});
}

}  // namespace kestiva::services::calendar
