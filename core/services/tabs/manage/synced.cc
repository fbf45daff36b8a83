/*
 * Turns stored tab settings into outbox records and writes records that arrive from other devices
 * to the local database. A sender builds a key, renders the value as JSON and passes both to the
 * outbox; a deletion carries an empty payload. An applier reads the payload through one lenient
 * parser and writes after every known field has passed, so a malformed record changes nothing.
 * Both halves spell the same JSON keys, so a key renamed in one must be renamed in the other. The
 * appliers take no outbox and queue nothing themselves.
 */
#include "core/services/tabs/manage/synced.h"

#include <optional>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/tabs/tabs.h"
#include "core/db/triage/triage.h"
#include "core/services/tabs/resolve/split_inbox.h"

namespace kestiva::services::tabs {

namespace {

bool Blank(const std::string& s) { return TrimUnicodeSpace(s).empty(); }

bool ConfigOn(TabRecordOutbox* out) { return out && out->SyncEnabled(); }

// The group-scoped key, when the group's configuration travels.
std::optional<std::string> GroupKey(TabRecordOutbox* out, int64_t group_id, const std::string& tab_id) {
  // The null test inside ConfigOn makes the calls on out below possible. Identifier "g1" and tab
  // "imbox" give the key "g1|imbox"; a missing or empty identifier gives no key, so two such
  // groups can't share "|imbox".
  if (!ConfigOn(out)) return std::nullopt;
  auto uuid = out->GroupUUID(group_id);
  if (!uuid || uuid->empty()) return std::nullopt;
  if (!out->GroupConfigSyncs(group_id)) return std::nullopt;
  return *uuid + "|" + tab_id;
}

// The tab id travels as the record's key, and IsDefault not at all: the receiver sets it to false.
// An absent text is written as null, which Payload reads the same as a missing key.
std::string DefPayload(const db::SplitInbox& s) {
  OrderedJson j;
  j["name"] = s.Name;
  j["description"] = OrNull(s.Description);
  j["is_active"] = s.IsActive;
  j["query"] = OrNull(s.Query);
  j["icon"] = OrNull(s.Icon);
  j["color"] = OrNull(s.Color);
  j["hide_when_empty"] = s.HideWhenEmpty;
  j["show_in_other"] = s.ShowInOther;
  j["preload"] = s.Preload;
  return DumpJSON(j);
}

std::string ArrangementPayload(const db::AccountGroupSplitInbox& row) {
  OrderedJson j;
  j["is_enabled"] = row.IsEnabled;
  j["custom_name"] = OrNull(row.CustomName);
  j["sort_order"] = row.SortOrder;
  return DumpJSON(j);
}

// A payload object read leniently: unknown keys ignored, missing or null
// keys give the zero value, a key of the wrong type fails the record.
class Payload {
 public:
  static Result<Payload> Parse(const std::string& text) {
    auto j = ParseJSON(text);
    if (!j) return Fail(j.error());
    if (!j->is_object()) return Fail(Errorf("payload is not a JSON object"));
    return Payload(std::move(*j));
  }
  // A missing or null key returns success and leaves out untouched, so whatever the caller put
  // there beforehand is the default. Bool and Int work the same way.
  Error Text(const char* key, std::optional<std::string>& out) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("%s: not a text", key);
    out = it->get<std::string>();
    return {};
  }
  Error Bool(const char* key, bool& out) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return {};
    if (!it->is_boolean()) return Errorf("%s: not a boolean", key);
    out = it->get<bool>();
    return {};
  }
  Error Int(const char* key, int64_t& out) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return Errorf("%s: not an integer", key);
    out = it->get<int64_t>();
    return {};
  }

 private:
  // Private, so a Payload is made through Parse, which turns away anything but an object; the
  // getters' find calls rely on that.
  explicit Payload(Json j) : j_(std::move(j)) {}
  Json j_;
};

Error BadPayload(const char* ns, const std::string& tab_id, const Error& cause) {
  return Wrap(std::string(ns) + " " + tab_id + ": bad payload", cause);
}

}  // namespace

// ---- Sending.

void enqueueDefSync(db::Database& db, TabRecordOutbox* out, const std::string& tab_id, bool deleted) {
  if (!out || IsBuiltinID(tab_id) || !ConfigOn(out)) return;
  // A deletion needs just the id, so it comes before the read below and works when the row is
  // already gone.
  if (deleted) {
    out->EnqueueChange(kDefRecord, tab_id, "", true);
    return;
  }
  auto def = db::GetSplitInbox(db, tab_id);
  if (!def || !*def) return;
  out->EnqueueChange(kDefRecord, tab_id, DefPayload(**def), false);
}

void enqueueRuleSync(TabRecordOutbox* out, int64_t group_id, const std::string& tab_id, const std::string& query) {
  auto key = GroupKey(out, group_id, tab_id);
  if (!key) return;
  // A query of two spaces goes out as a deletion; a non-blank one is sent as given, untrimmed.
  if (Blank(query)) {
    out->EnqueueChange(kRuleRecord, *key, "", true);
    return;
  }
  OrderedJson j;
  j["query"] = query;
  out->EnqueueChange(kRuleRecord, *key, DumpJSON(j), false);
}

void enqueueArriveAsReadSync(TabRecordOutbox* out, int64_t group_id, const std::string& tab_id, bool on) {
  auto key = GroupKey(out, group_id, tab_id);
  if (!key) return;
  if (!on) {
    out->EnqueueChange(kArriveReadRecord, *key, "", true);
    return;
  }
  OrderedJson j;
  j["arrive_as_read"] = true;
  out->EnqueueChange(kArriveReadRecord, *key, DumpJSON(j), false);
}

// Sends the row as it is stored now, so call it after the change is written. A row that isn't
// there sends nothing, not a deletion.
void enqueueArrangementSync(db::Database& db, TabRecordOutbox* out, int64_t group_id, const std::string& tab_id) {
  auto key = GroupKey(out, group_id, tab_id);
  if (!key) return;
  auto row = db::GetAccountGroupSplitInbox(db, group_id, tab_id);
  if (!row || !*row) return;
  out->EnqueueChange(kArrangementRecord, *key, ArrangementPayload(**row), false);
}

Error backfillSync(db::Database& db, TabRecordOutbox* out) {
  if (!ConfigOn(out)) return {};
  auto defs = db::ListSplitInboxes(db);
  if (!defs) return defs.error();
  for (const db::SplitInbox& d : *defs) {
    if (d.IsDefault || IsBuiltinID(d.ID)) continue;
    // Definitions go ahead of the group rows: the store refuses a group row whose definition is
    // missing.
    out->EnqueueChange(kDefRecord, d.ID, DefPayload(d), false);
  }
  auto groups = db.Query("SELECT id FROM account_groups ORDER BY id");
  if (!groups) return groups.error();
  std::vector<int64_t> ids;
  while (groups->Next()) ids.push_back(groups->Int64(0));
  // Checked before the ids are used, so a read that broke off can't pass a partial list for all
  // groups.
  if (Error err = groups->Err()) return err;
  for (int64_t g : ids) {
    // The empty tab id makes a throwaway key. Its presence alone matters: it tells whether this
    // group's configuration travels before three lists are read for it.
    if (!GroupKey(out, g, "")) continue;
    auto rules = db::ListSplitInboxRules(db, g);
    if (!rules) return rules.error();
    for (const auto& [tab, query] : *rules) enqueueRuleSync(out, g, tab, query);
    auto rows = db::ListAccountGroupSplitInboxes(db, g);
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      if (auto key = GroupKey(out, g, row.SplitInboxID)) {
        out->EnqueueChange(kArrangementRecord, *key, ArrangementPayload(row), false);
      }
    }
    auto arrive = db::ListSplitInboxArriveRead(db, g);
    if (!arrive) return arrive.error();
    for (const std::string& tab : *arrive) enqueueArriveAsReadSync(out, g, tab, true);
  }
  return {};
}

// ---- Receiving.

Error ApplySyncedSplitInboxDef(db::Database* db, const std::string& tab_id, const std::string& payload, bool deleted,
                               std::vector<int64_t>* groups) {
  if (!db || tab_id.empty()) return {};
  // Tested ahead of the deleted branch, so a record can neither redefine nor remove a built-in
  // tab.
  if (IsBuiltinID(tab_id)) {
    return Errorf("split_inbox_def %s: refusing a record that names a built-in tab", tab_id.c_str());
  }
  if (deleted) {
    // Which groups used the tab must be read before the rows naming it go.
    if (groups) {
      auto used = db::GroupsUsingSplitInbox(*db, tab_id);
      if (used) *groups = *used;
    }
    if (Error err = db::DeleteSplitInbox(*db, tab_id)) return err;
    auto cleared = db::ClearEmailSplitInboxByID(*db, tab_id);
    if (!cleared) return cleared.error();
    auto dropped = db::DeleteManualSplitInboxChoices(*db, tab_id);
    if (!dropped) return dropped.error();
    Logf("split_inbox: synced deletion of %s — cleared split_inbox_id on %lld email(s), dropped %lld manual choice(s)",
         tab_id.c_str(), static_cast<long long>(*cleared), static_cast<long long>(*dropped));
    return {};
  }
  auto p = Payload::Parse(payload);
  if (!p) return BadPayload(kDefRecord, tab_id, p.error());
  db::SplitInbox s;
  s.ID = tab_id;
  std::optional<std::string> name;
  // Set outright, so a payload without is_active stores the tab inactive whatever value the struct
  // starts with.
  s.IsActive = false;
  // The braces run all nine reads, left to right, before the loop looks at a result. With several
  // bad fields the first in this order is reported.
  for (Error err : {p->Text("name", name), p->Text("description", s.Description), p->Bool("is_active", s.IsActive),
                    p->Text("query", s.Query), p->Text("icon", s.Icon), p->Text("color", s.Color),
                    p->Bool("hide_when_empty", s.HideWhenEmpty), p->Bool("show_in_other", s.ShowInOther),
                    p->Bool("preload", s.Preload)}) {
    if (err) return BadPayload(kDefRecord, tab_id, err);
  }
  if (!name || name->empty()) return Errorf("split_inbox_def %s: payload has no name", tab_id.c_str());
  s.Name = *name;
  s.IsDefault = false;
  return db::UpsertSplitInbox(*db, s);
}

// Built-in tab ids are accepted here. A deletion, a missing query and a null query all leave the
// optional empty and store "", which clears the rule.
Error ApplySyncedSplitInboxRule(db::Database* db, int64_t group_id, const std::string& tab_id,
                                const std::string& payload, bool deleted) {
  if (!db || group_id == 0 || tab_id.empty()) return {};
  std::optional<std::string> query;
  if (!deleted) {
    auto p = Payload::Parse(payload);
    if (!p) return BadPayload(kRuleRecord, tab_id, p.error());
    if (Error err = p->Text("query", query)) return BadPayload(kRuleRecord, tab_id, err);
  }
  return db::UpsertSplitInboxRule(*db, group_id, tab_id, query.value_or(""));
}

// Replaces the whole row instead of merging: with true, "Mine" and 3 stored, a payload holding
// just sort_order 4 leaves false, no custom name and 4.
Error ApplySyncedSplitInboxArrangement(db::Database* db, int64_t group_id, const std::string& tab_id,
                                       const std::string& payload, bool deleted) {
  if (!db || group_id == 0 || tab_id.empty() || deleted) return {};
  auto p = Payload::Parse(payload);
  if (!p) return BadPayload(kArrangementRecord, tab_id, p.error());
  bool enabled = false;
  std::optional<std::string> custom_name;
  int64_t sort_order = 0;
  for (Error err :
       {p->Bool("is_enabled", enabled), p->Text("custom_name", custom_name), p->Int("sort_order", sort_order)}) {
    if (err) return BadPayload(kArrangementRecord, tab_id, err);
  }
  return db::UpsertAccountGroupSplitInbox(*db, group_id, tab_id, enabled, custom_name, sort_order);
}

Error ApplySyncedSplitInboxArriveRead(db::Database* db, int64_t group_id, const std::string& tab_id,
                                      const std::string& payload, bool deleted) {
  if (!db || group_id == 0 || tab_id.empty()) return {};
  bool on = false;
  // A deletion record has an empty payload, which would not parse as an object, so parsing is
  // skipped and on stays false.
  if (!deleted) {
    auto p = Payload::Parse(payload);
    if (!p) return BadPayload(kArriveReadRecord, tab_id, p.error());
    if (Error err = p->Bool("arrive_as_read", on)) return BadPayload(kArriveReadRecord, tab_id, err);
  }
  return db::UpsertSplitInboxArriveRead(*db, group_id, tab_id, on);
}

}  // namespace kestiva::services::tabs
