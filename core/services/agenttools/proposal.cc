/*
 * Converts action proposals to and from JSON, decides whether two of them ask for the same action,
 * and makes their ids. Writing leaves out empty arguments and zero numbers, and reading leaves a
 * field at its default when its key is absent or null, so the two directions fit together. Nested
 * calendar records are held as JSON text in the struct but appear as real JSON in the output. A
 * new argument has to be added to both the writer and the reader; sameAs compares the written
 * form, so an argument the writer omits would not count there.
 */
#include "core/services/agenttools/proposal.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "core/base/random.h"
#include "core/services/agenttools/proposal_json.h"

namespace kestiva::services::agenttools {

namespace {

const OrderedJson* Field(const OrderedJson& obj, std::string_view name) { return MemberFold(obj, name); }

// A missing or null key is no error and leaves out untouched, so the caller's default stands. A
// value of another type gives an error that names the key; an empty Error means success.
Error ReadText(const OrderedJson& j, const char* key, std::string& out) {
  const OrderedJson* v = Field(j, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Error::New(std::string("proposal: ") + key + " is not a text");
  out = v->get<std::string>();
  return {};
}

Error ReadInt(const OrderedJson& j, const char* key, int64_t& out) {
  const OrderedJson* v = Field(j, key);
  if (!v || v->is_null()) return {};
  // No conversion is attempted: 30 passes, while 30.5 and the text "30" are refused.
  if (!v->is_number_integer()) return Error::New(std::string("proposal: ") + key + " is not a whole number");
  out = v->get<int64_t>();
  return {};
}

// A nested calendar record kept as its JSON text.
Error ReadRaw(const OrderedJson& j, const char* key, std::string& out, bool list) {
  const OrderedJson* v = Field(j, key);
  if (!v || v->is_null()) return {};
  // The list flag picks the one container type accepted: an array for slots, an object for event
  // and workingHours.
  if (list ? !v->is_array() : !v->is_object()) {
    return Error::New(std::string("proposal: ") + key + (list ? " is not a list" : " is not an object"));
  }
  out = DumpJSON(*v);
  return {};
}

void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Zero stands for "not given", so a count of 0 is dropped and reads back like an absent one.
void PutInt(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutRaw(OrderedJson& j, const char* key, const std::string& v) {
  if (v.empty()) return;
  auto parsed = ParseOrderedJSON(v);
  // Text that does not parse, or parses to null or an empty container, is left out while the rest
  // of the object is still written. "{}" and an empty string thus give the same output, which also
  // makes them equal in sameAs.
  if (parsed && !parsed->empty()) j[key] = std::move(*parsed);
}

// Builds the number from its last digit by inserting at the front: 71 gives "z" (35), then "1", so
// "1z". The do loop runs at least once, so 0 yields "0" rather than an empty string.
std::string Base36(uint64_t v) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

}  // namespace

// The order of these calls is the key order of the output, since OrderedJson keeps insertion
// order.
OrderedJson ToJSON(const ActionArgs& a) {
  OrderedJson j = OrderedJson::object();
  PutText(j, "title", a.Title);
  PutText(j, "placement", a.Placement);
  PutText(j, "date", a.Date);
  PutText(j, "text", a.Text);
  PutText(j, "weekOf", a.WeekOf);
  PutInt(j, "taskId", a.TaskID);
  PutText(j, "taskUid", a.TaskUID);
  PutText(j, "state", a.State);
  PutText(j, "startUtc", a.StartUTC);
  PutText(j, "endUtc", a.EndUTC);
  PutText(j, "timeZone", a.TimeZone);
  PutText(j, "answer", a.Answer);
  PutText(j, "accountEmail", a.AccountEmail);
  PutText(j, "calendarId", a.CalendarID);
  PutText(j, "eventId", a.EventID);
  PutRaw(j, "event", a.Event);
  PutRaw(j, "workingHours", a.WorkingHours);
  PutInt(j, "count", a.Count);
  PutInt(j, "durationMin", a.DurationMin);
  PutRaw(j, "slots", a.Slots);
  return j;
}

OrderedJson ToJSON(const ActionProposal& p) {
  OrderedJson j;
  // The keys up to groupId are written even when empty, and args is then an empty object; the mail
  // fields below appear only when set.
  j["id"] = p.ID;
  j["tool"] = p.Tool;
  j["args"] = ToJSON(p.Args);
  j["say"] = p.Say;
  j["risk"] = p.Risk;
  j["groupId"] = p.GroupID;
  PutText(j, "emailId", p.EmailID);
  PutText(j, "messageId", p.MessageID);
  PutText(j, "sender", p.Sender);
  return j;
}

// Stops at the first field of the wrong type and returns that error, never a half-filled proposal.
// Absent keys are accepted, so "{}" reads as a proposal with default fields.
Result<ActionProposal> ActionProposalFromJSON(const OrderedJson& j) {
  if (!j.is_object()) return Fail(Error::New("proposal: not a JSON object"));
  ActionProposal p;
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"id", &p.ID}, {"tool", &p.Tool}, {"say", &p.Say}, {"risk", &p.Risk},
           {"emailId", &p.EmailID}, {"messageId", &p.MessageID}, {"sender", &p.Sender}}) {
    if (Error e = ReadText(j, key, *field)) return Fail(e);
  }
  if (Error e = ReadInt(j, "groupId", p.GroupID)) return Fail(e);
  // Absent or null args leave the default arguments in place; any other non-object is an error.
  if (const OrderedJson* a = Field(j, "args"); a && !a->is_null()) {
    if (!a->is_object()) return Fail(Error::New("proposal: args is not an object"));
    ActionArgs& x = p.Args;
    for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
             {"title", &x.Title}, {"placement", &x.Placement}, {"date", &x.Date}, {"text", &x.Text},
             {"weekOf", &x.WeekOf}, {"taskUid", &x.TaskUID}, {"state", &x.State}, {"startUtc", &x.StartUTC},
             {"endUtc", &x.EndUTC}, {"timeZone", &x.TimeZone}, {"answer", &x.Answer},
             {"accountEmail", &x.AccountEmail}, {"calendarId", &x.CalendarID}, {"eventId", &x.EventID}}) {
      if (Error e = ReadText(*a, key, *field)) return Fail(e);
    }
    for (auto [key, field] : std::initializer_list<std::pair<const char*, int64_t*>>{
             {"taskId", &x.TaskID}, {"count", &x.Count}, {"durationMin", &x.DurationMin}}) {
      if (Error e = ReadInt(*a, key, *field)) return Fail(e);
    }
    if (Error e = ReadRaw(*a, "event", x.Event, false)) return Fail(e);
    if (Error e = ReadRaw(*a, "workingHours", x.WorkingHours, false)) return Fail(e);
    if (Error e = ReadRaw(*a, "slots", x.Slots, true)) return Fail(e);
  }
  return p;
}

std::string ActionArgsJSON(const ActionArgs& a) { return DumpJSON(ToJSON(a)); }
std::string ActionProposalJSON(const ActionProposal& p) { return DumpJSON(ToJSON(p)); }

Result<ActionProposal> ParseActionProposal(std::string_view text) {
  auto j = ParseOrderedJSON(text);
  if (!j) return Fail(j.error());
  return ActionProposalFromJSON(*j);
}

std::string ActionProposalsJSON(const std::vector<ActionProposal>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& p : list) j.push_back(ToJSON(p));
  return DumpJSON(j);
}

// All or nothing: one item that cannot be read discards the whole list. An empty result may
// therefore mean unreadable text, a value that is not an array, or a list with no items.
std::vector<ActionProposal> ParseActionProposals(std::string_view text) {
  auto j = ParseOrderedJSON(text);
  if (!j || !j->is_array()) return {};
  std::vector<ActionProposal> out;
  for (const auto& item : *j) {
    auto p = ActionProposalFromJSON(item);
    if (!p) return {};
    out.push_back(std::move(*p));
  }
  return out;
}

namespace {

// The arguments as compared: keys in sorted order at every level, and an
// event's guests in the order of their addresses, so that the same event
// with its guests named in another order is the same action.
std::string ComparableArgs(const ActionArgs& a) {
  auto j = ParseJSON(ActionArgsJSON(a));
  // Falls back to the text in written key order, which still lets identical arguments compare
  // equal.
  if (!j) return ActionArgsJSON(a);
  if (j->contains("event") && (*j)["event"].is_object()) {
    Json& event = (*j)["event"];
    if (event.contains("attendees") && event["attendees"].is_array()) {
      auto key = [](const Json& g) {
        // A guest without a text email gets an empty key and sorts first. Lower-casing affects the
        // order only; the guest records keep their own spelling in the compared text. The cast to
        // unsigned char is needed because std::tolower is undefined for negative char values.
        std::string e = g.is_object() && g.contains("email") && g["email"].is_string() ? g["email"].get<std::string>() : "";
        for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return e;
      };
      // Guests with equal keys keep their given order, so the result depends only on the input.
      std::stable_sort(event["attendees"].begin(), event["attendees"].end(),
                       [&](const Json& x, const Json& y) { return key(x) < key(y); });
    }
  }
  return DumpJSON(*j);
}

}  // namespace

// Wording, risk, group, message, sender and the id itself do not count: two proposals that differ
// only in Say are the same action. The arguments come last because comparing them means
// serializing and parsing both sides.
bool ActionProposal::sameAs(const ActionProposal& other) const {
  return Tool == other.Tool && EmailID == other.EmailID && ComparableArgs(Args) == ComparableArgs(other.Args);
}

// Prefers random hex. If that cannot be had, the nanosecond clock in base 36 serves instead, so
// the caller gets a non-empty id either way and has no error to handle.
std::string newActionID() {
  if (auto hex = TryRandomHex(8)) return *hex;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Base36(static_cast<uint64_t>(ns));
}

}  // namespace kestiva::services::agenttools
