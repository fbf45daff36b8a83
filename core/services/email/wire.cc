/*
 * Turns the mail service's records into JSON for the page and reads the page's clip request back.
 * The writers build OrderedJson, which keeps keys in the order they are added, so the order of the
 * statements is the order of the output. The reader reports bad input as an error in its Result
 * and lets no JSON exception out.
 */
#include "core/services/email/wire.h"

#include <nlohmann/json.hpp>
#include <string>

namespace kestiva::services::email {

OrderedJson AppFolderCountsJSON(const AppFolderCounts& c) {
  return OrderedJson{{"done", c.Done}, {"snoozed", c.Snoozed}, {"blocked", c.Blocked}};
}

OrderedJson SideDrawerCountsJSON(const SideDrawerCounts& c) {
  return OrderedJson{{"drafts", c.Drafts},   {"clips", c.Clips},     {"done", c.Done},
                     {"snoozed", c.Snoozed}, {"blocked", c.Blocked}, {"calendar", c.Calendar}};
}

OrderedJson ContactSuggestionsJSON(const std::vector<db::ContactSuggestion>& list) {
  OrderedJson out = OrderedJson::array();  // never null, also when empty
  for (const db::ContactSuggestion& s : list) out.push_back(OrderedJson{{"email", s.Email}, {"name", s.Name}});
  return out;
}

OrderedJson EmailInvitationJSON(const std::optional<EmailInvitation>& inv) {
  // nullptr converts to a JSON null, not to an empty object.
  if (!inv) return nullptr;
  const EmailInvitation& i = *inv;
  OrderedJson j;
  j["accountId"] = i.AccountID;
  j["icalUid"] = i.ICalUID;
  j["recurrenceId"] = i.RecurrenceID;
  j["summary"] = i.Summary;
  j["location"] = i.Location;
  j["videoUrl"] = i.VideoURL;
  j["startUtc"] = i.StartUTC;
  j["endUtc"] = i.EndUTC;
  j["allDay"] = i.AllDay;
  j["organizerName"] = i.OrganizerName;
  j["organizerEmail"] = i.OrganizerEmail;
  j["scope"] = i.Scope;
  j["recurring"] = i.Recurring;
  j["recurrenceLabel"] = i.RecurrenceLabel;
  j["answer"] = i.Answer;
  j["cancelled"] = i.Cancelled;
  j["past"] = i.Past;
  j["answerable"] = i.Answerable;
  j["unanswerableReason"] = i.UnanswerableReason;
  j["conflictSummary"] = i.ConflictSummary;
  j["conflictStartUtc"] = i.ConflictStartUTC;
  j["conflictEndUtc"] = i.ConflictEndUTC;
  return j;
}

OrderedJson UnreadCountsJSON(const std::map<int64_t, int64_t>& counts) {
  // Starts as an object so that an empty map gives {} and not null.
  OrderedJson out = OrderedJson::object();
  // JSON keys are strings, but the map is walked by number, so account 7 comes before 12.
  for (const auto& [account, n] : counts) out[std::to_string(account)] = n;
  return out;
}

Result<std::optional<CreateClipRequest>> ReadCreateClipRequest(const Json& j) {
  // Has to come before the object check, which would reject a null as an error.
  if (j.is_null()) return std::optional<CreateClipRequest>();
  if (!j.is_object()) return Fail(Error::New("clip: want an object"));
  CreateClipRequest r;
  // Skips an absent key or a null, so the field keeps its default; get_to throws on a wrong type,
  // such as "three" for groupId.
  auto read = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  try {
    read("groupId", r.GroupID);
    read("accountId", r.AccountID);
    read("sourceEmailId", r.SourceEmailID);
    read("sourceSubject", r.SourceSubject);
    read("sourceSender", r.SourceSender);
    read("text", r.Text);
  } catch (const Json::exception& e) {
    return Fail(Errorf("clip: %s", e.what()));
  }
  return std::optional<CreateClipRequest>(std::move(r));
}

}  // namespace kestiva::services::email
