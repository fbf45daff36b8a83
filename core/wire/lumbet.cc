// The Lumbet snapshot's JSON form. See lumbet.h.
#include "core/wire/lumbet.h"

namespace kestiva::wire {

namespace {

// Members left out when empty, zero or false.
void Opt(OrderedJson& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
void Opt(OrderedJson& j, const char* k, int64_t v) {
  if (v != 0) j[k] = v;
}
void Opt(OrderedJson& j, const char* k, bool v) {
  if (v) j[k] = true;
}
template <class T>
void Opt(OrderedJson& j, const char* k, const std::vector<T>& v) {
  if (!v.empty()) j[k] = v;
}
template <class T>
void Opt(OrderedJson& j, const char* k, const std::optional<T>& v) {
  if (v) j[k] = *v;
}
// A list that is always written: [] when empty.
template <class T>
OrderedJson List(const std::vector<T>& v) {
  return v.empty() ? OrderedJson::array() : OrderedJson(v);
}

}  // namespace

int64_t LumbetMillis(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  return t ? UnixMillis(*t) : 0;
}

void to_json(OrderedJson& j, const LumbetSummary& v) {
  j = OrderedJson{{"markdown", v.Markdown}, {"considered", v.Considered}, {"total", v.Total}, {"scope", v.Scope}};
}

void to_json(OrderedJson& j, const LumbetItem& v) {
  j = OrderedJson{{"text", v.Text},
                  {"sender", v.Sender},
                  {"subject", v.Subject},
                  {"reason", v.Reason},
                  {"emailId", v.EmailID}};
  Opt(j, "group", v.Group);
  Opt(j, "threadId", v.ThreadID);
  Opt(j, "ts", v.Ts);
  Opt(j, "unread", v.Unread);
  Opt(j, "snippet", v.Snippet);
}

void to_json(OrderedJson& j, const LumbetCounts& v) {
  j = OrderedJson{{"imbox", v.Imbox}, {"vip", v.VIP}, {"feed", v.Feed}};
}

void to_json(OrderedJson& j, const LumbetAttachment& v) {
  j = OrderedJson{{"filename", v.Filename}, {"mimeType", v.MimeType}, {"part", v.Part}, {"size", v.Size}};
}

void to_json(OrderedJson& j, const LumbetResurfaced& v) {
  j = OrderedJson{{"kind", v.Kind}};
  Opt(j, "condition", v.Condition);
  Opt(j, "snoozedAt", v.SnoozedAt);
  j["firedAt"] = v.FiredAt;
}

void to_json(OrderedJson& j, const LumbetDue& v) {
  j = OrderedJson{{"date", v.Date}, {"label", v.Label}, {"state", v.State}, {"source", v.Source}};
}

void to_json(OrderedJson& j, const LumbetUnreadItem& v) {
  j = OrderedJson{{"id", v.ID}, {"sender", v.Sender}, {"subject", v.Subject}, {"snippet", v.Snippet}, {"ts", v.Ts}};
  Opt(j, "cloud", v.Cloud);
  Opt(j, "account", v.Account);
  Opt(j, "messageId", v.MessageID);
  Opt(j, "attachments", v.Attachments);
  Opt(j, "read", v.Read);
  Opt(j, "senderEmail", v.SenderEmail);
  Opt(j, "to", v.To);
  Opt(j, "cc", v.Cc);
  Opt(j, "threadCount", v.ThreadCount);
  Opt(j, "mine", v.Mine);
  Opt(j, "threadId", v.ThreadID);
  Opt(j, "bundle", v.Bundle);
  Opt(j, "bundleCount", v.BundleCount);
  Opt(j, "bundleThreads", v.BundleThreads);
  Opt(j, "bundleUnread", v.BundleUnread);
  Opt(j, "bundleSender", v.BundleSender);
  Opt(j, "bundleSubject", v.BundleSubject);
  Opt(j, "resurfaced", v.Resurfaced);
  Opt(j, "sendState", v.SendState);
  Opt(j, "sendMessage", v.SendMessage);
  Opt(j, "sendAttempts", v.SendAttempts);
  Opt(j, "sendRetryAt", v.SendRetryAt);
  Opt(j, "junk", v.Junk);
  Opt(j, "hasNote", v.HasNote);
  Opt(j, "due", v.Due);
  Opt(j, "setAside", v.SetAside);
  Opt(j, "setAsideAt", v.SetAsideAt);
}

void to_json(OrderedJson& j, const LumbetUnread& v) {
  j = OrderedJson{{"total", v.Total}, {"windowDays", v.WindowDays}, {"items", List(v.Items)}};
}

void to_json(OrderedJson& j, const LumbetAccount& v) {
  j = OrderedJson{{"id", v.ID}, {"email", v.Email}, {"cloud", v.Cloud}};
  Opt(j, "defaultFrom", v.DefaultFrom);
  Opt(j, "signature", v.Signature);
  Opt(j, "signatureOnNew", v.SignatureOnNew);
  Opt(j, "signatureOnReply", v.SignatureOnReply);
  Opt(j, "syncHealth", v.SyncHealth);
}

void to_json(OrderedJson& j, const LumbetTab& v) {
  j = OrderedJson{{"id", v.ID},
                  {"name", v.Name},
                  {"total", v.Total},
                  {"hasUnread", v.HasUnread},
                  {"unreadThreads", v.UnreadThreads},
                  {"items", List(v.Items)}};
  Opt(j, "unreadFirst", v.UnreadFirst);
}

void to_json(OrderedJson& j, const LumbetCaught& v) {
  j = OrderedJson{{"promptId", v.PromptID}, {"threadKey", v.ThreadKey}, {"emailId", v.EmailID}, {"watch", v.Watch},
                  {"said", v.Said},         {"sender", v.Sender},       {"subject", v.Subject}};
}

void to_json(OrderedJson& j, const LumbetTask& v) {
  j = OrderedJson{{"id", v.ID}, {"text", v.Text}, {"source", v.Source}, {"weekOf", v.WeekOf}, {"state", v.State}};
  Opt(j, "sender", v.Sender);
  Opt(j, "dueAt", v.DueAt);
  Opt(j, "due", v.Due);
  Opt(j, "emailId", v.EmailID);
  Opt(j, "subject", v.Subject);
}

void to_json(OrderedJson& j, const LumbetAttendee& v) {
  j = OrderedJson{{"email", v.Email}};
  Opt(j, "name", v.Name);
  Opt(j, "status", v.Status);
  Opt(j, "organizer", v.Organizer);
  Opt(j, "self", v.Self);
}

void to_json(OrderedJson& j, const LumbetEvent& v) {
  j = OrderedJson{{"title", v.Title}, {"location", v.Location}, {"dayKey", v.DayKey}, {"time", v.Time},
                  {"allDay", v.AllDay}};
  Opt(j, "groupId", v.GroupID);
  j["endTime"] = v.EndTime;
  j["startUtc"] = v.StartUTC;
  j["endUtc"] = v.EndUTC;
  j["color"] = v.Color;
  j["pending"] = v.Pending;
  Opt(j, "videoUrl", v.VideoURL);
  j["busy"] = v.Busy;
  Opt(j, "declined", v.Declined);
  Opt(j, "accountId", v.AccountID);
  Opt(j, "calendarId", v.CalendarID);
  Opt(j, "apiEventId", v.APIEventID);
  Opt(j, "editable", v.Editable);
  Opt(j, "description", v.Description);
  Opt(j, "guests", v.Guests);
  Opt(j, "organizer", v.Organizer);
  Opt(j, "organizerEmail", v.OrganizerEmail);
  Opt(j, "attendees", v.Attendees);
  Opt(j, "attendeesMore", v.AttendeesMore);
  Opt(j, "myStatus", v.MyStatus);
  Opt(j, "tzid", v.TZID);
  Opt(j, "emailId", v.EmailID);
  Opt(j, "recurrence", v.Recurrence);
}

void to_json(OrderedJson& j, const LumbetGroup& v) {
  j = OrderedJson{{"id", v.ID}, {"name", v.Name}, {"aiEnabled", v.AIEnabled}};
  Opt(j, "aiOff", v.AIOff);
  j["summary"] = v.Summary ? OrderedJson(*v.Summary) : OrderedJson(nullptr);
  j["priorities"] = List(v.Priorities);
  j["needsYou"] = List(v.NeedsYou);
  j["counts"] = v.Counts;
  j["unread"] = v.Unread;
  j["accounts"] = List(v.Accounts);
  Opt(j, "tabs", v.Tabs);
  Opt(j, "caught", v.Caught);
  Opt(j, "memoryWaiting", v.MemoryWaiting);
  Opt(j, "tasks", v.Tasks);
  Opt(j, "canScheduleTasks", v.CanScheduleTasks);
  Opt(j, "calendars", v.Calendars);
  Opt(j, "setAsideCount", v.SetAsideCount);
}

void to_json(OrderedJson& j, const LumbetSnapshot& v) {
  j = OrderedJson{{"v", LumbetSnapshot::kVersion}, {"generatedAt", v.GeneratedAt}, {"groups", List(v.Groups)}};
  j["calendar"] = v.Calendar ? List(*v.Calendar) : OrderedJson(nullptr);
  if (!v.DayLabels.empty()) j["dayLabels"] = v.DayLabels;
  Opt(j, "calendarHidden", v.CalendarHidden);
  Opt(j, "caps", v.Caps);
}

}  // namespace kestiva::wire
