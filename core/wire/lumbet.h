// The Lumbet snapshot: the phone companion's glance of the user's
// mailboxes, built on the hub or on the desktop, sealed, and read by the
// phone web app. The hub and the phone read these bytes, so the keys, their
// order and the choice between a missing key, an empty value and null are
// the contract (a reviewed golden file in the test fixes them).
//
// Lists that are always written are plain vectors, written [] when empty;
// a list that may be null is an optional; every other member is left out
// when empty, zero, false or absent. Message times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/wire.h"

namespace kestiva::wire {

struct LumbetSummary {
  std::string Markdown;
  int64_t Considered = 0;
  int64_t Total = 0;
  std::string Scope;
};

struct LumbetItem {
  std::string Text, Sender, Subject, Reason, EmailID;
  std::string Group{};     // action-box items: the kind of ask
  std::string ThreadID{};  // action-box items
  int64_t Ts = 0;
  bool Unread = false;
  std::string Snippet{};  // action-box items: the message's preview
};

struct LumbetCounts {
  int64_t Imbox = 0, VIP = 0, Feed = 0;
};

struct LumbetAttachment {
  std::string Filename, MimeType, Part;
  int64_t Size = 0;
};

struct LumbetResurfaced {
  std::string Kind;       // "reminder" or "snooze"
  std::string Condition;  // "if_no_reply" or empty
  int64_t SnoozedAt = 0;
  int64_t FiredAt = 0;
};

// The due date found for a message.
struct LumbetDue {
  std::string Date, Label, State, Source;
};

// One message or conversation row.
struct LumbetUnreadItem {
  std::string ID, Sender, Subject, Snippet;
  int64_t Ts = 0;
  bool Cloud = false;
  std::string Account, MessageID;
  std::vector<LumbetAttachment> Attachments;
  bool Read = false;
  std::string SenderEmail;
  std::vector<std::string> To, Cc;
  int64_t ThreadCount = 0;
  bool Mine = false;
  std::string ThreadID;
  bool Bundle = false;
  int64_t BundleCount = 0, BundleThreads = 0, BundleUnread = 0;
  std::string BundleSender, BundleSubject;
  std::optional<LumbetResurfaced> Resurfaced;
  std::string SendState, SendMessage;
  int64_t SendAttempts = 0;
  int64_t SendRetryAt = 0;  // ms; 0: no next try set
  bool Junk = false;
  bool HasNote = false;
  std::optional<LumbetDue> Due;
  bool SetAside = false;
  int64_t SetAsideAt = 0;
};

struct LumbetUnread {
  int64_t Total = 0;
  int64_t WindowDays = 30;
  std::vector<LumbetUnreadItem> Items;
};

struct LumbetAccount {
  int64_t ID = 0;
  std::string Email;
  bool Cloud = false;
  bool DefaultFrom = false;
  std::string Signature;
  bool SignatureOnNew = false, SignatureOnReply = false;
  std::optional<OrderedJson> SyncHealth;  // hub builds: the sync health record
};

struct LumbetTab {
  std::string ID, Name;
  int64_t Total = 0;
  bool HasUnread = false;
  int64_t UnreadThreads = 0;
  std::vector<LumbetUnreadItem> Items;
  bool UnreadFirst = false;
};

struct LumbetCaught {
  int64_t PromptID = 0;
  std::string ThreadKey, EmailID, Watch, Said, Sender, Subject;
};

struct LumbetTask {
  int64_t ID = 0;
  std::string Text, Source, WeekOf, State;
  std::string Sender, DueAt, Due, EmailID, Subject;
};

struct LumbetAttendee {
  std::string Email, Name, Status;
  bool Organizer = false, Self = false;
};

struct LumbetEvent {
  std::string Title, Location, DayKey, Time;
  bool AllDay = false;
  int64_t GroupID = 0;
  std::string EndTime, StartUTC, EndUTC, Color;
  bool Pending = false;
  std::string VideoURL;
  bool Busy = false;
  bool Declined = false;
  int64_t AccountID = 0;
  std::string CalendarID, APIEventID;
  bool Editable = false;
  std::string Description;
  std::vector<std::string> Guests;
  std::string Organizer, OrganizerEmail;
  std::vector<LumbetAttendee> Attendees;
  int64_t AttendeesMore = 0;
  std::string MyStatus, TZID, EmailID, Recurrence;
  std::string SortKey;  // not written: the local start as stored
};

struct LumbetGroup {
  int64_t ID = 0;
  std::string Name;
  bool AIEnabled = false;
  // Why no model answers for the group, in the user's words ("" when one
  // does, or when the reason is not known).
  std::string AIOff;
  std::optional<LumbetSummary> Summary;  // written null when absent
  std::vector<LumbetItem> Priorities;
  std::vector<LumbetItem> NeedsYou;
  LumbetCounts Counts;
  LumbetUnread Unread;
  std::vector<LumbetAccount> Accounts;
  std::vector<LumbetTab> Tabs;
  std::vector<LumbetCaught> Caught;
  int64_t MemoryWaiting = 0;
  std::vector<LumbetTask> Tasks;
  bool CanScheduleTasks = false;
  std::vector<OrderedJson> Calendars;  // hub builds: calendar account states
  int64_t SetAsideCount = 0;
};

struct LumbetSnapshot {
  static constexpr int kVersion = 3;
  int64_t GeneratedAt = 0;
  std::vector<LumbetGroup> Groups;
  std::optional<std::vector<LumbetEvent>> Calendar;  // null when no calendar was read
  std::map<std::string, std::string> DayLabels;
  std::vector<LumbetEvent> CalendarHidden;
  std::vector<std::string> Caps;
};

void to_json(OrderedJson& j, const LumbetSummary& v);
void to_json(OrderedJson& j, const LumbetItem& v);
void to_json(OrderedJson& j, const LumbetCounts& v);
void to_json(OrderedJson& j, const LumbetAttachment& v);
void to_json(OrderedJson& j, const LumbetResurfaced& v);
void to_json(OrderedJson& j, const LumbetDue& v);
void to_json(OrderedJson& j, const LumbetUnreadItem& v);
void to_json(OrderedJson& j, const LumbetUnread& v);
void to_json(OrderedJson& j, const LumbetAccount& v);
void to_json(OrderedJson& j, const LumbetTab& v);
void to_json(OrderedJson& j, const LumbetCaught& v);
void to_json(OrderedJson& j, const LumbetTask& v);
void to_json(OrderedJson& j, const LumbetAttendee& v);
void to_json(OrderedJson& j, const LumbetEvent& v);
void to_json(OrderedJson& j, const LumbetGroup& v);
void to_json(OrderedJson& j, const LumbetSnapshot& v);

// A stored time as Unix milliseconds: RFC 3339 text, else 0.
int64_t LumbetMillis(std::string_view rfc3339);

}  // namespace kestiva::wire

KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetSummary)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetItem)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetCounts)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetAttachment)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetResurfaced)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetDue)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetUnreadItem)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetUnread)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetAccount)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetTab)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetCaught)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetTask)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetAttendee)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetEvent)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetGroup)
KESTIVA_WIRE_TO_JSON(kestiva::wire::LumbetSnapshot)
