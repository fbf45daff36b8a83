/*
 * Converts the tab service's structs to the JSON the page gets, and the page's JSON to request
 * structs. Going out, a list is built tab by tab, each with its conditions nested inside. Coming
 * in, ReadRequest checks the shape, and the Read overload for the request type fills a
 * default-built struct through Get. The two directions spell keys differently: hide_when_empty
 * going out, hideWhenEmpty coming in.
 */
#include "core/services/tabs/manage/wire.h"

namespace kestiva::services::tabs {

namespace {

OrderedJson ConditionJSON(const FilterCondition& c) {
  OrderedJson j;
  j["id"] = c.ID;
  j["split_inbox_id"] = c.SplitInboxID;
  j["field"] = c.Field;
  j["operator"] = c.Operator;
  j["value"] = c.Value;
  j["case_sensitive"] = c.CaseSensitive;
  j["sort_order"] = c.SortOrder;
  return j;
}

// A missing or null key leaves out alone, so the struct's own default stays. Nothing is returned,
// so a wrong type can be signalled only by an exception from CheckedGet.
template <class T>
void Get(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = CheckedGet<T>(*it);
}
// Chosen for optional fields as the more specialised template, so CheckedGet is asked for the
// inner type. Null and missing both leave the field empty, so an update can't tell them apart.
template <class T>
void Get(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = CheckedGet<T>(*it);
}

void Read(const Json& j, CreateSplitInboxRequest& r) {
  Get(j, "groupId", r.GroupID);
  Get(j, "name", r.Name);
  Get(j, "description", r.Description);
  Get(j, "query", r.Query);
  Get(j, "icon", r.Icon);
  Get(j, "color", r.Color);
  Get(j, "hideWhenEmpty", r.HideWhenEmpty);
  Get(j, "showInOther", r.ShowInOther);
}
void Read(const Json& j, UpdateSplitInboxRequest& r) {
  Get(j, "groupId", r.GroupID);
  Get(j, "id", r.ID);
  Get(j, "name", r.Name);
  Get(j, "description", r.Description);
  Get(j, "query", r.Query);
  Get(j, "icon", r.Icon);
  Get(j, "color", r.Color);
  Get(j, "hideWhenEmpty", r.HideWhenEmpty);
  Get(j, "showInOther", r.ShowInOther);
}
void Read(const Json& j, DeleteSplitInboxRequest& r) {
  Get(j, "groupId", r.GroupID);
  Get(j, "id", r.ID);
}
void Read(const Json& j, ActivateRequest& r) {
  Get(j, "groupId", r.GroupID);
  Get(j, "splitInboxId", r.SplitInboxID);
}
void Read(const Json& j, DeactivateRequest& r) {
  Get(j, "groupId", r.GroupID);
  Get(j, "splitInboxId", r.SplitInboxID);
}
void Read(const Json& j, ReorderRequest& r) {
  Get(j, "groupId", r.GroupID);
  Get(j, "ids", r.IDs);
}
void Read(const Json& j, RenameRequest& r) {
  Get(j, "groupId", r.GroupID);
  Get(j, "splitInboxId", r.SplitInboxID);
  Get(j, "customName", r.CustomName);
}

}  // namespace

OrderedJson SplitInboxJSON(const SplitInboxWithConditions& t) {
  OrderedJson j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["description"] = OrNull(t.Description);
  // Starts as an array so that a tab without conditions gives [] and not null.
  OrderedJson conds = OrderedJson::array();
  for (const auto& c : t.Conditions) conds.push_back(ConditionJSON(c));
  j["conditions"] = conds;
  j["query"] = OrNull(t.Query);
  j["icon"] = OrNull(t.Icon);
  j["color"] = OrNull(t.Color);
  j["hide_when_empty"] = t.HideWhenEmpty;
  j["show_in_other"] = t.ShowInOther;
  j["preload"] = t.Preload;
  j["notify_on_new"] = t.NotifyOnNew;
  j["arrive_as_read"] = t.ArriveAsRead;
  j["created_at"] = t.CreatedAt;
  j["updated_at"] = t.UpdatedAt;
  j["is_active"] = t.IsActive;
  j["is_default"] = t.IsDefault;
  return j;
}

OrderedJson SplitInboxListJSON(const std::vector<SplitInboxWithConditions>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& t : list) j.push_back(SplitInboxJSON(t));
  return j;
}

template <class T>
Result<std::optional<T>> ReadRequest(const Json& j) {
  if (j.is_null()) return std::optional<T>{};
  if (!j.is_object()) return Fail(Errorf("want an object"));
  T out;
  // The struct is local, so fields filled before a throw are dropped with it and no half-read
  // request gets out.
  try {
    Read(j, out);
  } catch (const std::exception&) {
    return Fail(Errorf("want an object whose fields have the right types"));
  }
  return std::optional<T>{std::move(out)};
}

// The template's body is in this file, so other files can link only to the types listed here. A
// new request type needs a Read overload above and a line here.
template Result<std::optional<CreateSplitInboxRequest>> ReadRequest(const Json&);
template Result<std::optional<UpdateSplitInboxRequest>> ReadRequest(const Json&);
template Result<std::optional<DeleteSplitInboxRequest>> ReadRequest(const Json&);
template Result<std::optional<ActivateRequest>> ReadRequest(const Json&);
template Result<std::optional<DeactivateRequest>> ReadRequest(const Json&);
template Result<std::optional<ReorderRequest>> ReadRequest(const Json&);
template Result<std::optional<RenameRequest>> ReadRequest(const Json&);

}  // namespace kestiva::services::tabs
