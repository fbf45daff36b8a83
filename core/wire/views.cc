// The JSON forms of the list views' records and the page's list request.
// See views.h.
#include "core/wire/views.h"

namespace kestiva::wire {

// Keys are camelCase here and snake_case in the list request below. They are spelled out by hand,
// so renaming a struct field does not rename its key.
void to_json(OrderedJson& j, const db::TabStat& s) {
  j = OrderedJson{{"threads", s.Threads}, {"hasUnread", s.HasUnread}, {"unreadThreads", s.UnreadThreads}};
}

// An unset optional is written as null instead of being left out, so a reader finds the same keys
// in each filter, apart from lazy_bundle_totals.
void to_json(OrderedJson& j, const db::EmailFilter& f) {
  j = OrderedJson::object();
  j["split_inbox_id"] = OrNull(f.SplitInboxID);
  // The struct holds the conditions as JSON text, but they go out as a real list, not as a quoted
  // string. Text that does not parse, or that parses to something other than a list, becomes [].
  auto cond = ParseOrderedJSON(f.Conditions);
  j["conditions"] = cond && cond->is_array() ? *cond : OrderedJson::array();
  j["labels"] = f.Labels;
  j["is_important"] = OrNull(f.IsImportant);
  j["is_read"] = OrNull(f.IsRead);
  j["is_done"] = OrNull(f.IsDone);
  j["needs_sender_decision"] = OrNull(f.NeedsSenderDecision);
  j["from_sender"] = OrNull(f.FromSender);
  j["date_from"] = OrNull(f.DateFrom);
  j["date_to"] = OrNull(f.DateTo);
  j["search_query"] = OrNull(f.SearchQuery);
  j["has_attachment"] = OrNull(f.HasAttachment);
  j["has_note"] = OrNull(f.HasNote);
  j["group_id"] = OrNull(f.GroupID);
  j["account_id"] = OrNull(f.AccountID);
  j["exclude_account_ids"] = f.ExcludeAccountIDs;
  j["folder_type"] = OrNull(f.FolderType);
  j["threaded"] = f.Threaded;
  j["bundle_sender"] = OrNull(f.BundleSender);
  j["bundle_subject_key"] = OrNull(f.BundleSubjectKey);
  j["sort_unread_first"] = OrNull(f.SortUnreadFirst);
  j["limit"] = OrNull(f.Limit);
  j["offset"] = OrNull(f.Offset);
  // Left out when false; ParseEmailFilter then keeps the field's default for the absent key.
  if (f.LazyBundleTotals) j["lazy_bundle_totals"] = true;
}

// A failure part way through drops f, so the caller gets a complete filter or an error, not a
// half-filled one.
Result<db::EmailFilter> ParseEmailFilter(const std::string& text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(Wrap("email filter", parsed.error()));
  const Json& j = *parsed;
  // find on a JSON list yields end(), so without this check [1] would pass as a filter made of
  // defaults.
  if (!j.is_object()) return Fail(Error::New("email filter: not a JSON object"));
  db::EmailFilter f;
  try {
    ReadKey(j, "split_inbox_id", f.SplitInboxID);
    if (auto it = j.find("conditions"); it != j.end() && !it->is_null()) {
      // Just the outer list is checked here; its elements are stored as they came.
      if (!it->is_array()) return Fail(Error::New("email filter: conditions is not a list"));
      f.Conditions = DumpJSON(*it);
    }
    ReadKey(j, "labels", f.Labels);
    ReadKey(j, "is_important", f.IsImportant);
    ReadKey(j, "is_read", f.IsRead);
    ReadKey(j, "is_done", f.IsDone);
    ReadKey(j, "needs_sender_decision", f.NeedsSenderDecision);
    ReadKey(j, "from_sender", f.FromSender);
    ReadKey(j, "date_from", f.DateFrom);
    ReadKey(j, "date_to", f.DateTo);
    ReadKey(j, "search_query", f.SearchQuery);
    ReadKey(j, "has_attachment", f.HasAttachment);
    ReadKey(j, "has_note", f.HasNote);
    ReadKey(j, "group_id", f.GroupID);
    ReadKey(j, "account_id", f.AccountID);
    ReadKey(j, "exclude_account_ids", f.ExcludeAccountIDs);
    ReadKey(j, "folder_type", f.FolderType);
    ReadKey(j, "threaded", f.Threaded);
    ReadKey(j, "bundle_sender", f.BundleSender);
    ReadKey(j, "bundle_subject_key", f.BundleSubjectKey);
    ReadKey(j, "sort_unread_first", f.SortUnreadFirst);
    ReadKey(j, "limit", f.Limit);
    ReadKey(j, "offset", f.Offset);
    ReadKey(j, "lazy_bundle_totals", f.LazyBundleTotals);
  } catch (const Json::exception& e) {
    // One handler serves all the reads above: "limit":"many" throws inside ReadKey and comes back
    // as an "email filter: ..." error.
    return Fail(Errorf("email filter: %s", e.what()));
  }
  return f;
}

void to_json(OrderedJson& j, const db::BundleKey& k) {
  j = OrderedJson{{"sender", k.Sender}, {"subjectKey", k.SubjectKey}};
}

void to_json(OrderedJson& j, const db::BundleTotals& t) {
  j = OrderedJson{{"sender", t.Sender},   {"subjectKey", t.SubjectKey}, {"count", t.Count},
                  {"unread", t.Unread}, {"threads", t.Threads},       {"unreadThreads", t.UnreadThreads}};
}

}  // namespace kestiva::wire
