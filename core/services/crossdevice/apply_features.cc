// The dispatcher's entries for the feature kinds (ask states and verdicts,
// tidy-up answers, highlight decisions, bundle rules, account aliases,
// clips, sender curation and enrichment, cloud-mode accounts) and the
// appliers other areas install for their own kinds.
#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/messages/notes.h"
#include "core/db/senders/profiles.h"
#include "core/services/crossdevice/feature_appliers.h"
#include "core/services/crossdevice/service.h"
#include "core/services/senders/profile.h"

namespace kestiva::services::crossdevice {

// Named, not anonymous: the package builds in batches of files.
namespace featurefields {

// A parse failure, an array or a bare string all come back as an empty object with ok set to
// false, so field reads on the result find nothing. A caller that passes no ok cannot tell such a
// payload from one that has no fields.
Json Decode(const std::string& payload, bool* ok = nullptr) {
  auto j = ParseJSON(payload);
  const bool good = j && j->is_object();
  if (ok) *ok = good;
  return good ? *j : Json::object();
}
// A missing key and a value of another type both read as an empty string, so callers test for
// blank instead of catching a type error.
std::string Text(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
// A JSON value carried as its text, or as the value itself.
std::string JSONText(const Json& j, const char* k, const char* empty) {
  // With the key "tags" and "[]" as the fallback, an array holding "a" is dumped to its text, a
  // string is returned untrimmed as it came, and a missing, null or whitespace-only value gives
  // "[]".
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return empty;
  if (it->is_string()) return TrimSpace(it->get<std::string>()).empty() ? empty : it->get<std::string>();
  return it->dump();
}
// Zero stands both for a missing key and for a value that ExactInteger refuses.
int64_t Int(const Json& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() ? 0 : ExactInteger<int64_t>(*it).value_or(0);
}
bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

// The group UUID and the rest of a group-scoped key, cut at the first bar.
std::optional<std::pair<std::string, std::string>> GroupKey(const std::string& key) {
  // "g1|a|b" gives "g1" and "a|b", since later bars belong to the rest; "g1" and "g1|  " give
  // nothing. Only the rest is trimmed, and an empty group part passes here and is left to the
  // group lookup.
  const size_t bar = key.find('|');
  if (bar == std::string::npos || Blank(key.substr(bar + 1))) return std::nullopt;
  return std::make_pair(key.substr(0, bar), std::string(TrimSpace(key.substr(bar + 1))));
}

// Reads the database's clock, not the system's, and cuts the time to whole seconds.
std::string NowSeconds(db::Database& db) {
  return FormatLocalRFC3339(std::chrono::floor<std::chrono::seconds>(db.clock().Now()));
}

}  // namespace featurefields

// Holds one applier per namespace: installing again replaces the earlier one, and an empty
// function removes it.
void CrossDeviceSyncService::InstallApplier(const std::string& ns, RecordApplier fn) {
  std::lock_guard lk(appliers_mu_);
  if (fn) {
    appliers_[ns] = std::move(fn);
  } else {
    appliers_.erase(ns);
  }
}

// No value means that no applier is installed for the namespace, which the caller must keep apart
// from false, a record that failed to apply.
std::optional<bool> CrossDeviceSyncService::applyInstalled(const metasync::SyncRecord& r) {
  RecordApplier fn;
  {
    // The function is copied under the lock and called after it is released, so an applier may
    // call InstallApplier itself, and a slow one does not block the table. A copy already taken
    // can therefore still run after its entry is erased.
    std::lock_guard lk(appliers_mu_);
    auto it = appliers_.find(r.Namespace);
    if (it == appliers_.end()) return std::nullopt;
    fn = it->second;
  }
  switch (fn(r)) {
    case ApplyOutcome::kApplied:
      return true;
    case ApplyOutcome::kHeld:
      return Hold(r);
    case ApplyOutcome::kFailed:
      return false;
  }
  // An outcome outside the cases above counts as a failure.
  return false;
}

// The account-keyed ones whose key starts "account|": the local account,
// or nullopt (held) when it is not here; a lookup error fails.
std::optional<bool> CrossDeviceSyncService::applyFeature(const metasync::SyncRecord& r) {
  // True means the record is consumed, false that it failed, and no value, reached only at the
  // end, that no branch here knows the namespace. Hold(r) supplies the result when the account or
  // group is not here yet.
  db::Database& db = *DB;
  const std::string& ns = r.Namespace;
  const bool present = !r.Deleted;
  // 0: not here (held); -1: the lookup failed.
  auto account = [&](const std::string& address) -> int64_t {
    // The outer test is for a lookup error, the inner one for an address without an account.
    auto id = db::AccountIDByEmail(db, address);
    if (!id) return -1;
    return *id ? **id : 0;
  };
  auto failed = [&](const Error& e) {
    Logf("crossdevice: apply %s %s: %s", ns.c_str(), r.LogicalKey.c_str(), e.Message().c_str());
    return false;
  };

  if (ns == "thread_ask_state") {
    auto k = splitAskStateKey(r.LogicalKey);
    if (!k) return true;  // malformed: consumed
    const int64_t id = account(k->account);
    if (id < 0) return false;
    if (id == 0) return Hold(r);
    // A deletion takes the same call with present set to false, and its payload is still read for
    // the decision time.
    auto changed = ApplySyncedAskState(DB.get(), id, k->thread_key, k->state,
                                       askStateDecidedAt(r.Payload, featurefields::NowSeconds(db)), present);
    if (!changed) return failed(changed.error());
    // The event goes out only on a real change, so applying the same state twice does not announce
    // it twice.
    if (*changed) Emit("action:done", {{"reason", "ask_state_sync"}, {"accountId", id}});
    return true;
  }
  if (ns == "ask_feedback") {
    auto k = splitAskFeedbackKey(r.LogicalKey);
    if (!k) return true;
    const int64_t id = account(k->account);
    if (id < 0) return false;
    if (id == 0) return Hold(r);
    auto p = askFeedbackFromPayload(r.Payload, featurefields::NowSeconds(db));
    auto changed = ApplySyncedAskFeedback(DB.get(), id, k->thread_key, k->ask_group, k->rule_version, p.verdict,
                                          p.created_at, present);
    // Only the error matters here: unlike an ask state, a changed verdict sends no event.
    if (!changed) return failed(changed.error());
    return true;
  }
  if (ns == "sender_suggestion") {
    auto k = splitSenderSuggestionKey(r.LogicalKey);
    if (!k) return true;
    const int64_t id = account(k->account);
    if (id < 0) return false;
    if (id == 0) return Hold(r);
    auto p = senderSuggestionFromPayload(r.Payload, featurefields::NowSeconds(db));
    auto changed = ApplySyncedSenderSuggestion(DB.get(), id, k->target, k->kind, p.state, present, p.decided_at);
    if (!changed) return failed(changed.error());
    return true;
  }
  if (ns == "highlight_state") {
    auto got = ApplySyncedHighlightStateRecord(DB.get(), r.LogicalKey, r.Payload, r.Deleted);
    if (!got) return failed(got.error());
    if (!got->handled) {
      // A well-formed key names an account that is not here yet.
      auto k = splitHighlightStateKey(r.LogicalKey);
      // Any other unhandled key is a failure, whereas the ask and suggestion kinds above consume a
      // key that does not split.
      return k && !featurefields::Blank(k->account) ? Hold(r) : false;
    }
    if (got->changed) Emit("highlights:changed", {{"reason", "highlight_state_sync"}, {"groupId", got->group_id}});
    return true;
  }
  // The mode comes from the namespace and the rest from the key, so the payload is not read for
  // these kinds.
  if (auto mode = bundleModeFor(ns)) {
    auto got = ApplySyncedBundleRule(DB.get(), r.LogicalKey, *mode, present);
    if (!got) return failed(got.error());
    if (!got->handled) return Hold(r);
    if (got->changed) {
      // "me@x|news@y" gives "news@y". Without a bar, find returns npos, adding one wraps to 0, and
      // the whole key is taken.
      const std::string sender = r.LogicalKey.substr(r.LogicalKey.find('|') + 1);
      Emit("emails:new", {{"reason", "bundle_sync"}, {"accountId", got->account_id}, {"senderEmail", sender}});
      Emit("bundles:changed", {{"accountId", got->account_id}, {"senderEmail", sender}});
    }
    return true;
  }
  if (ns == "account_alias") {
    auto got = ApplySyncedAccountAlias(DB.get(), r.LogicalKey, present);
    if (!got) return false;
    // False from the applier is not an error but a record to hold; a real error has already
    // returned above.
    return *got ? true : Hold(r);
  }
  if (ns == "clip" || ns == "sender_curation" || ns == "sender_enrichment") {
    auto k = featurefields::GroupKey(r.LogicalKey);
    if (!k) return true;
    auto group = resolveSyncedGroup(k->first);
    // This stands before the deletion test below, so a deleted record of an unknown group is held
    // too.
    if (!group) return Hold(r);
    if (ns == "clip") {
      if (r.Deleted) {
        if (Error e = db::DeleteClip(db, k->second)) {
          Logf("crossdevice: delete clip %s: %s", k->second.c_str(), e.Message().c_str());
          return false;
        }
        return true;
      }
      bool ok = false;
      Json p = featurefields::Decode(r.Payload, &ok);
      if (!ok) return false;
      db::Clip c;
      c.ID = k->second;
      // The group is the one resolved from the key; the payload is not asked for it.
      c.GroupID = *group;
      c.AccountID = featurefields::Int(p, "account_id");
      c.SourceEmailID = featurefields::Text(p, "source_email_id");
      c.SourceSubject = featurefields::Text(p, "source_subject");
      c.SourceSender = featurefields::Text(p, "source_sender");
      c.Text = featurefields::Text(p, "text");
      c.CreatedAt = featurefields::Text(p, "created_at");
      // A clip without visible text is refused before anything is written.
      if (featurefields::Blank(c.Text)) return false;
      if (Error e = db::UpsertClip(db, c)) {
        Logf("crossdevice: apply clip %s: %s", k->second.c_str(), e.Message().c_str());
        return false;
      }
      return true;
    }
    // Lowercased so that "News@X" and "news@x" reach the same sender. Clip ids, handled above,
    // keep their case.
    const std::string sender = ToLowerASCII(k->second);
    if (ns == "sender_curation") {
      Json p = featurefields::Decode(r.Payload);
      // A deletion does not remove the row: it writes the empty values over it, an empty object,
      // an empty list and two empty strings.
      Error e = r.Deleted ? db::UpsertSenderCuration(db, *group, sender, "{}", "[]", "", "")
                          : db::UpsertSenderCuration(
                                db, *group, sender, featurefields::JSONText(p, "user_overrides", "{}"),
                                featurefields::JSONText(p, "tags", "[]"), featurefields::Text(p, "user_notes"),
                                featurefields::Text(p, "ai_instruction"));
      if (e) {
        Logf("crossdevice: %s sender_curation %s: %s", r.Deleted ? "clear" : "apply", r.LogicalKey.c_str(),
             e.Message().c_str());
        return false;
      }
      return true;
    }
    if (Error e = senders::ApplySyncedSenderEnrichment(db, *group, sender, r.Payload, r.Deleted)) {
      Logf("crossdevice: apply sender_enrichment %s: %s", r.LogicalKey.c_str(), e.Message().c_str());
      return false;
    }
    return true;
  }
  if (ns == "cloud_account") return applyCloudAccount(r);
  return std::nullopt;
}

// A removal goes by the address in the key alone, while a live record takes its address from the
// payload.
bool CrossDeviceSyncService::applyCloudAccount(const metasync::SyncRecord& r) {
  db::Database& db = *DB;
  const std::string address(TrimSpace(r.LogicalKey));
  if (address.empty()) return false;
  if (r.Deleted) {
    auto gone = db::DeprovisionCloudAccount(db, address);
    if (!gone) return false;
    // A zero ID names no account, so the callback is skipped, but the event is still sent and the
    // record consumed.
    if (gone->ID != 0 && OnAccountModeChanged) OnAccountModeChanged(gone->ID);
    Emit("setup:changed", {{"reason", "cloud_account_removed"}});
    return true;
  }
  bool ok = false;
  Json p = featurefields::Decode(r.Payload, &ok);
  const std::string email = featurefields::Text(p, "email");
  if (!ok || featurefields::Blank(email)) return false;
  const std::string uuid = featurefields::Text(p, "group_uuid");
  auto found = db::GroupIDByUUID(db, uuid);
  int64_t group = 0;
  // A group already here is used as it stands, and the payload's name, color and icon are not
  // applied to it. An unknown one is created only when the payload carries both a UUID and a name;
  // a failed lookup or a missing part holds the record.
  if (found && *found) {
    group = **found;
  } else if (found && !featurefields::Blank(uuid) && !featurefields::Blank(featurefields::Text(p, "group_name"))) {
    // An absent color or icon stays without a value, which differs from one sent as an empty
    // string.
    std::optional<std::string> color, icon;
    if (auto it = p.find("group_color"); it != p.end() && it->is_string()) color = it->get<std::string>();
    if (auto it = p.find("group_icon"); it != p.end() && it->is_string()) icon = it->get<std::string>();
    auto made = db::UpsertAccountGroupByUUID(db, uuid, featurefields::Text(p, "group_name"), color, icon,
                                             featurefields::Int(p, "group_sort_order"));
    // Failing to create the group holds the record, while failing to store the account below fails
    // it.
    if (!made || *made == 0) return Hold(r);
    group = *made;
  } else {
    return Hold(r);
  }
  auto id = db::UpsertCloudAccountAuth(db, email, featurefields::Text(p, "provider"), group,
                                       featurefields::Text(p, "imap_host"), featurefields::Int(p, "imap_port"),
                                       featurefields::Text(p, "auth_type"), featurefields::Text(p, "sync_transport"));
  if (!id || *id == 0) return false;
  // The callbacks need the id of the stored row, so they come after the write; both are optional.
  // Removal calls only the first.
  if (OnAccountModeChanged) OnAccountModeChanged(*id);
  if (OnAccountServedAgain) OnAccountServedAgain(*id);
  Emit("setup:changed", {{"reason", "cloud_account"}});
  nudge();
  return true;
}

}  // namespace kestiva::services::crossdevice
