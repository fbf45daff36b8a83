// The checklist_task record; see checklist_sync.h.
#include "core/services/checklist/checklist_sync.h"

#include <cctype>
#include <exception>

#include "core/base/json.h"
#include "core/base/text.h"

namespace kestiva::services::checklist {

namespace {

// A valid date written YYYY-MM-DD.
bool IsDayKey(std::string_view s) {
  // With the length and both dashes settled first, the fixed positions below are always in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    // isdigit is undefined for a negative value, which a plain char above 0x7F may be; hence the
    // cast.
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  // Only digits are left by now, at most four at a time, so stoi can neither throw nor overflow.
  int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
      d = std::stoi(std::string(s.substr(8, 2)));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it is used as an index into kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // For 2024-02-30 the limit is 28 + 1 = 29, so the day is refused; 2024-02-29 passes.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// White space is only remembered, and written as one space before the next visible character.
// Leading and trailing space therefore vanish: "  Pay \n  rent " becomes "Pay rent".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    if (IsUnicodeSpace(r)) {
      space = true;
    } else {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// One state more than setChecklistStateAndPublish takes: "scheduled" can't be asked for there, but
// it does arrive in records.
bool KnownState(const std::string& s) {
  return s == db::kChecklistOpen || s == db::kChecklistDone || s == db::kChecklistDismissed ||
         s == db::kChecklistScheduled;
}

}  // namespace

std::string ChecklistTaskPayload(const db::ChecklistItem& it) {
  // The ordered object keeps the keys in the order they are added, so equal items give the same
  // text.
  OrderedJson j;
  j["text"] = it.Text;
  j["source"] = it.Source;
  j["weekOf"] = it.WeekOf;
  j["state"] = it.State;
  const std::pair<const char*, const std::string*> optional[] = {
      {"sender", &it.Sender},
      {"subject", &it.Subject},
      {"messageId", &it.MessageID},
      {"due", &it.Due},
      {"dueAt", &it.DueAt},
      {"amount", &it.Amount},
      {"schedAccount", &it.SchedAccount},
      {"schedCalendar", &it.SchedCalendar},
      {"schedEvent", &it.SchedEvent},
      {"schedSource", &it.SchedSource},
      {"schedStart", &it.SchedStart},
  };
  for (const auto& [key, value] : optional) {
    if (!value->empty()) j[key] = *value;
  }
  return DumpJSON(j);
}

Result<db::ChecklistItem> ParseChecklistTaskPayload(std::string_view payload) {
  auto j = ParseJSON(payload);
  if (!j) return Fail(Wrap("checklist_task payload", j.error()));
  if (!j->is_object()) return Fail(Error::New("checklist_task payload: not an object"));
  db::ChecklistItem it;
  const std::pair<const char*, std::string*> fields[] = {
      {"text", &it.Text},           {"source", &it.Source},           {"weekOf", &it.WeekOf},
      {"state", &it.State},         {"sender", &it.Sender},           {"subject", &it.Subject},
      {"messageId", &it.MessageID}, {"due", &it.Due},                 {"dueAt", &it.DueAt},
      {"amount", &it.Amount},       {"schedAccount", &it.SchedAccount}, {"schedCalendar", &it.SchedCalendar},
      {"schedEvent", &it.SchedEvent}, {"schedSource", &it.SchedSource}, {"schedStart", &it.SchedStart},
  };
  for (const auto& [key, out] : fields) {
    auto f = j->find(key);
    // A missing or null field leaves the item's field empty, which matches a sender that omits
    // empty fields. Keys not in the table are ignored.
    if (f == j->end() || f->is_null()) continue;
    if (!f->is_string()) return Fail(Errorf("checklist_task payload: %s is not a text", key));
    *out = f->get<std::string>();
  }
  return it;
}

std::optional<std::pair<std::string, std::string>> SplitChecklistTaskKey(std::string_view key) {
  size_t bar = key.rfind('|');
  // Both halves must hold something: "|u" and "g|" are refused like a key without a bar.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 >= key.size()) return std::nullopt;
  return std::make_pair(std::string(key.substr(0, bar)), std::string(key.substr(bar + 1)));
}

void RecordChecklistTask(outbox::RecordOutbox* out, int64_t group_id, const db::ChecklistItem& item, bool deleted) {
  if (!out || !out->SyncEnabled()) return;
  // The key is built from the trimmed uid, and a uid of white space alone counts as none.
  std::string uid(TrimUnicodeSpace(item.UID));
  if (uid.empty()) return;
  auto group = out->GroupUUID(group_id);
  if (!group || group->empty()) return;
  // A deletion carries no payload; the key alone names the item.
  out->EnqueueChange(kChecklistTaskKind, *group + "|" + uid, deleted ? "" : ChecklistTaskPayload(item), deleted);
}

Result<bool> ApplyChecklistTaskRecord(db::Database& db, int64_t group_id, const std::string& uid,
                                      std::string_view payload, bool deleted) {
  if (deleted) {
    auto held = db::GetChecklistItemByUID(db, group_id, uid);
    if (!held) return Fail(held.error());
    // The row is kept and only dismissed. An unknown uid or an item already dismissed reports no
    // change, so the same deletion may arrive twice.
    if (!*held || (*held)->State == db::kChecklistDismissed) return false;
    if (Error e = db::SetChecklistItemState(db, group_id, (*held)->ID, db::kChecklistDismissed)) return Fail(e);
    return true;
  }
  auto item = ParseChecklistTaskPayload(payload);
  if (!item) return Fail(item.error());
  // Collapsed before the test for empty text, so a text of blanks alone is dropped too.
  item->Text = CollapseSpace(item->Text);
  if (item->Text.empty() || !KnownState(item->State)) return false;
  // An empty weekOf is allowed. A malformed one drops the whole record, while a malformed dueAt
  // below costs only that field.
  if (!item->WeekOf.empty() && !IsDayKey(item->WeekOf)) return false;
  if (!item->DueAt.empty() && !IsDayKey(item->DueAt)) item->DueAt.clear();
  // The payload has no uid, so it is taken from the record's key.
  item->UID = uid;
  return db::ApplyChecklistItem(db, group_id, *item);
}

}  // namespace kestiva::services::checklist
