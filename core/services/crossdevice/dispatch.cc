// Where a pulled record's namespace selects the code that applies it: the
// settings kinds (set-up, group-scoped and account-keyed) and the
// per-message kinds. A record that names an account or group not here yet
// is held; a kind this build does not know is held for a newer one.
#include <unordered_set>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/assistant/assistant.h"
#include "core/db/crossdevice/groups.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/mcp/mcp_servers.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/message_state.h"
#include "core/db/messages/notes.h"
#include "core/db/senders/sender_rules.h"
#include "core/db/triage/triage.h"
#include "core/events/emitter.h"
#include "core/services/accounts/account_service.h"
#include "core/services/ai/synced.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/crossdevice/publish.h"
#include "core/services/crossdevice/sender_decisions.h"
#include "core/services/crossdevice/service.h"
#include "core/services/checklist/checklist_sync.h"
#include "core/services/learning/learning.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/tabs/manage/synced.h"
#include "core/services/tabs/resolve/settle.h"

namespace kestiva::services::crossdevice {

namespace {

const std::unordered_set<std::string> kEmailRecordNamespaces = {
    "email_read",    "email_flagged",   "email_folder",     "email_notes",
    "email_snooze",  "email_set_aside", "email_marks_done", "email_split_override",
};

struct SplitKey {
  std::string head, rest;
  bool found = false;
};
SplitKey splitLogicalKey(const std::string& key) {
  size_t bar = key.find('|');
  if (bar == std::string::npos) return {key, "", false};
  return {key.substr(0, bar), key.substr(bar + 1), true};
}

Json Decode(const std::string& payload) {
  auto j = ParseJSON(payload);
  return j && j->is_object() ? *j : Json::object();
}
std::string Text(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
bool Bool(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::vector<std::string> Texts(const Json& j, const char* k) {
  std::vector<std::string> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}
bool Blank(const std::string& s) { return TrimSpace(s).empty(); }

}  // namespace

const std::function<bool(std::string_view, std::string_view)>& laterClock() {
  static const std::function<bool(std::string_view, std::string_view)> later =
      [](std::string_view a, std::string_view b) { return ClockLater(a, b); };
  return later;
}

bool isEmailRecordNamespace(const std::string& ns) { return kEmailRecordNamespaces.count(ns) > 0; }

void CrossDeviceSyncService::Emit(const std::string& name, const nlohmann::json& payload) {
  if (Events) Events->Emit(name, payload);
}

bool CrossDeviceSyncService::Hold(const metasync::SyncRecord& r) {
  if (DB && !Blank(r.Namespace) && !Blank(r.LogicalKey)) {
    Ignore(db::PutPendingConfig(*DB, r.Namespace, r.LogicalKey, r.Payload, r.HLC, r.Deleted, laterClock()));
  }
  return false;
}

std::optional<int64_t> CrossDeviceSyncService::resolveSyncedGroup(const std::string& uuid) {
  if (!DB || Blank(uuid)) return std::nullopt;
  auto id = db::GroupIDByUUID(*DB, uuid);
  if (!id || !*id || **id == 0) return std::nullopt;
  if (!groupSyncAppliesHere(*DB, uuid)) return std::nullopt;
  return **id;
}

bool CrossDeviceSyncService::holdUnknownNamespace(const metasync::SyncRecord& r) {
  bool first = false;
  {
    std::lock_guard lk(unknown_mu_);
    first = unknown_namespaces_.insert(r.Namespace).second;
  }
  if (first) {
    Logf("crossdevice: namespace %s is unknown to this build; its records are kept for a newer build",
         Json(r.Namespace).dump().c_str());
  }
  return Hold(r);
}

bool CrossDeviceSyncService::namespaceUnappliedHere(const std::string& ns) {
  std::lock_guard lk(unknown_mu_);
  return unknown_namespaces_.count(ns) > 0;
}

// ---- Set-up and global kinds.

bool CrossDeviceSyncService::applySetup(const metasync::SyncRecord& r, bool* known) {
  *known = true;
  db::Database& db = *DB;
  const std::string& ns = r.Namespace;
  if (ns == "hub_pin") return true;
  if (ns == "sync_manifest") {
    Ignore(db::SetUserSetting(db, "global", "crossdevice.setup_manifest", r.Deleted ? "" : r.Payload));
    return true;
  }
  if (ns == "ai_config") {
    if (Error e = services::ai::ApplySyncedAIConfig(db, r.Payload, r.Deleted)) {
      Logf("crossdevice: %s ai_config: %s", r.Deleted ? "delete" : "apply", e.Message().c_str());
      return false;
    }
    return true;
  }
  if (ns == "remote_images") {
    if (r.LogicalKey != "off") return true;
    const std::string want = r.Deleted ? "1" : "0";
    auto cur = db::GetUserSetting(db, "global", "remote_images_enabled");
    if (cur && cur->value == want) return true;
    if (db::SetUserSetting(db, "global", "remote_images_enabled", want)) return false;
    Emit("image_prefs:changed", {{"global", true}});
    return true;
  }
  if (ns == "cloud_group") {
    const std::string uuid(TrimSpace(r.LogicalKey));
    if (uuid.empty()) return false;
    if (Error e = db::SetUserSetting(db, "cloud_group", uuid, r.Deleted ? "" : "1")) {
      Logf("crossdevice: apply cloud_group for %s: %s", uuid.c_str(), e.Message().c_str());
      return false;
    }
    Emit("setup:changed", {{"reason", "cloud_group"}});
    return true;
  }
  if (ns == "account_group") {
    if (r.Deleted) {
      auto removed = db::DeprovisionAccountGroup(db, r.LogicalKey);
      if (!removed) {
        Logf("crossdevice: deprovision group %s: %s", r.LogicalKey.c_str(), removed.error().Message().c_str());
        return false;
      }
      Ignore(db::SetUserSetting(db, "cloud_group", r.LogicalKey, ""));
      if (*removed) Emit("setup:changed", {{"reason", "account_group_removed"}});
      return true;
    }
    Json p = Decode(r.Payload);
    const std::string name = Text(p, "name");
    if (Blank(name)) return false;
    std::optional<std::string> color, icon;
    if (auto it = p.find("color"); it != p.end() && it->is_string()) color = it->get<std::string>();
    if (auto it = p.find("icon"); it != p.end() && it->is_string()) icon = it->get<std::string>();
    int64_t order = 0;
    if (auto it = p.find("sort_order"); it != p.end()) order = ExactInteger<int64_t>(*it).value_or(0);
    if (!db::UpsertAccountGroupByUUID(db, r.LogicalKey, name, color, icon, order)) return false;
    Emit("setup:changed", {{"reason", "account_group"}});
    return true;
  }
  if (ns == "split_inbox_def") {
    if (r.LogicalKey.empty()) return false;
    Error e = ApplySplitInboxDef ? ApplySplitInboxDef(r.LogicalKey, r.Payload, r.Deleted)
                                 : services::tabs::ApplySyncedSplitInboxDef(DB.get(), r.LogicalKey, r.Payload,
                                                                            r.Deleted);
    if (e) {
      Logf("crossdevice: apply split_inbox_def %s: %s", r.LogicalKey.c_str(), e.Message().c_str());
      return false;
    }
    return true;
  }
  *known = false;
  return false;
}

// ---- Group-scoped kinds: the key starts with the group's UUID.

bool CrossDeviceSyncService::applyGroupScoped(const metasync::SyncRecord& r) {
  const std::string& ns = r.Namespace;
  SplitKey k = splitLogicalKey(r.LogicalKey);
  const bool whole_key = ns == "ai_persona" || ns == "ai_assignment";
  std::string uuid = whole_key ? r.LogicalKey : k.head;
  if (ns == "split_inbox_arrangement" && r.Deleted) return true;  // never sent; nothing to undo
  if (!whole_key && ns != "ai_learning" && !k.found) return false;
  if (ns == "mcp_server" && Blank(k.rest)) return false;
  std::optional<std::pair<std::string, std::string>> task;
  if (ns == "checklist_task") {
    // The publisher's key: "<group uuid>|<uid>", split at the last "|".
    task = services::checklist::SplitChecklistTaskKey(r.LogicalKey);
    if (!task) return true;  // malformed: consumed
    uuid = task->first;
  }
  if (ns == "ai_directives" && (Blank(k.head) || k.rest != "persona")) {
    Logf("crossdevice: %s %s: unknown key shape, skipped", ns.c_str(), r.LogicalKey.c_str());
    return true;
  }
  auto group = resolveSyncedGroup(uuid);
  if (!group) return Hold(r);
  db::Database& db = *DB;
  Error e;
  if (ns == "split_inbox_rule") {
    e = services::tabs::ApplySyncedSplitInboxRule(DB.get(), *group, k.rest, r.Payload, r.Deleted);
  } else if (ns == "split_inbox_arrive_read") {
    e = services::tabs::ApplySyncedSplitInboxArriveRead(DB.get(), *group, k.rest, r.Payload, r.Deleted);
  } else if (ns == "split_inbox_arrangement") {
    e = services::tabs::ApplySyncedSplitInboxArrangement(DB.get(), *group, k.rest, r.Payload, r.Deleted);
  } else if (ns == "ai_persona") {
    e = services::ai::ApplySyncedPersona(db, *group, r.Payload, r.Deleted);
  } else if (ns == "ai_assignment") {
    e = services::ai::ApplySyncedAIAssignment(db, *group, r.Payload, r.Deleted);
  } else if (ns == "ai_directives") {
    e = services::ai::ApplySyncedDirectives(db, *group, r.Payload, r.Deleted);
  } else if (ns == "ai_learning") {
    e = services::learning::ApplySyncedLearning(db, *group, r.Payload, r.Deleted);
  } else if (ns == "checklist_task") {
    auto changed = services::checklist::ApplyChecklistTaskRecord(db, *group, task->second, r.Payload, r.Deleted);
    if (!changed) {
      e = changed.error();
    } else if (*changed) {
      Emit("checklist:changed", {{"groupId", *group}});
    }
  } else if (ns == "mcp_server") {
    const std::string name(TrimSpace(k.rest));
    if (r.Deleted) {
      e = db::DeleteMCPServer(db, *group, name);
    } else {
      Json p = Decode(r.Payload);
      db::MCPServerRow row;
      row.GroupID = *group;
      row.Name = name;
      row.Endpoint = Text(p, "endpoint");
      row.Resource = Text(p, "resource");
      row.TokenEndpoint = Text(p, "token_endpoint");
      row.ClientID = Text(p, "client_id");
      row.AuthType = Text(p, "auth_type");
      row.AllowedTools = Texts(p, "allowed_tools");
      row.Transport = Text(p, "transport");
      row.Command = Text(p, "command");
      row.Args = Texts(p, "args");
      row.Enabled = p.contains("enabled") ? Bool(p, "enabled") : true;
      // A command that another device set up would run here: it stays off
      // until the user switches it on on this device, having seen it. A
      // command already approved here keeps its switch.
      if (!Blank(row.Command) || row.Transport == "stdio") {
        auto local = db::GetMCPServer(db, *group, name);
        bool approved = local && *local && (*local)->Enabled && (*local)->Command == row.Command &&
                        (*local)->Args == row.Args && (*local)->Transport == row.Transport;
        row.Enabled = row.Enabled && approved;
      }
      e = db::UpsertMCPServerConfig(db, row);
    }
  } else {
    return holdUnknownNamespace(r);
  }
  if (e) {
    Logf("crossdevice: apply %s %s: %s", ns.c_str(), r.LogicalKey.c_str(), e.Message().c_str());
    return false;
  }
  return true;
}

// ---- Account-keyed kinds: the key starts with the account's address.

bool CrossDeviceSyncService::applyAccountKeyed(const metasync::SyncRecord& r) {
  const std::string& ns = r.Namespace;
  db::Database& db = *DB;
  if (ns == "account_signature" || ns == "account_default_from") {
    if (Blank(r.LogicalKey) || r.LogicalKey.find('|') != std::string::npos) return true;
    if (!Accounts) return false;
    auto got = ns == "account_signature" ? Accounts->ApplySyncedSignature(r.LogicalKey, r.Payload, r.Deleted)
                                         : Accounts->ApplySyncedDefaultFrom(r.LogicalKey, !r.Deleted);
    if (!got) {
      // A payload that does not decode is consumed; store errors fail.
      if (ns == "account_signature" && !ParseJSON(r.Payload) && !r.Deleted) return true;
      return false;
    }
    if (!got->resolved) return Hold(r);
    return true;  // the account service tells the page
  }
  if (ns == "thread_mute") {
    auto got = services::mailbox::ApplySyncedThreadMute(db, r.LogicalKey, !r.Deleted);
    if (!got) return false;
    if (!got->applied) return Hold(r);
    return true;
  }
  if (ns == "sender_mute" || ns == "sender_images" || ns == "sender_trackers") {
    SplitKey k = splitLogicalKey(r.LogicalKey);
    const std::string pattern = ToLowerASCII(TrimSpace(k.rest));
    if (!k.found || pattern.empty()) return true;  // malformed: consumed
    auto account = db::AccountIDByEmail(db, std::string(TrimSpace(k.head)));
    if (!account) return false;
    if (!*account) return Hold(r);
    const int64_t id = **account;
    Result<bool> changed = ns == "sender_mute"     ? db::SetSenderMuted(db, id, pattern, !r.Deleted)
                           : ns == "sender_images" ? db::SetSenderShowImages(db, id, pattern, !r.Deleted)
                                                   : db::SetSenderAllowTrackers(db, id, pattern, !r.Deleted);
    if (!changed) {
      Logf("crossdevice: apply %s for %s: %s", ns.c_str(), r.LogicalKey.c_str(), changed.error().Message().c_str());
      return false;
    }
    if (*changed) {
      if (ns == "sender_mute") Emit("sender_mutes:changed", {{"accountId", id}});
      if (ns == "sender_images") Emit("image_prefs:changed", {{"accountId", id}});
      if (ns == "sender_trackers") Emit("image_prefs:changed", {{"accountId", id}, {"trackers", true}});
    }
    return true;
  }
  return holdUnknownNamespace(r);
}

bool CrossDeviceSyncService::applyConfig(const metasync::SyncRecord& r) {
  if (!DB) return false;
  bool known = false;
  bool done = applySetup(r, &known);
  if (known) return done;
  if (auto installed = applyInstalled(r)) return *installed;
  static const std::unordered_set<std::string> kGroupScoped = {
      "split_inbox_rule", "split_inbox_arrive_read", "split_inbox_arrangement", "ai_persona", "ai_assignment",
      "ai_directives",    "ai_learning",             "mcp_server",              "checklist_task",
  };
  static const std::unordered_set<std::string> kAccountKeyed = {
      "account_signature", "account_default_from", "thread_mute", "sender_mute", "sender_images", "sender_trackers",
  };
  if (kGroupScoped.count(r.Namespace)) return applyGroupScoped(r);
  if (kAccountKeyed.count(r.Namespace)) return applyAccountKeyed(r);
  if (auto decision = senderDecisionFor(r.Namespace)) return applySenderDecision(r, *decision);
  if (auto feature = applyFeature(r)) return *feature;
  return holdUnknownNamespace(r);
}

// ---- Sender decisions: the key is the account's address and the sender.

bool CrossDeviceSyncService::applySenderDecision(const metasync::SyncRecord& r, const std::string& decision) {
  SplitKey k = splitLogicalKey(r.LogicalKey);
  if (!k.found || Blank(k.rest)) return true;  // malformed: consumed
  auto account = db::AccountIDByEmail(*DB, std::string(TrimSpace(k.head)));
  if (!account) return false;
  if (!*account) return Hold(r);
  auto moved =
      ApplyPulledSenderDecision(*DB, **account, k.rest, r.Namespace, r.LogicalKey, r.HLC, decision, !r.Deleted);
  if (!moved) {
    Logf("crossdevice: apply %s for %s: %s", r.Namespace.c_str(), r.LogicalKey.c_str(),
         moved.error().Message().c_str());
    return false;
  }
  if (*moved && **moved > 0) {
    Emit("emails:new", {{"reason", "sender_decision_sync"}, {"accountId", **account}, {"senderEmail", k.rest}});
  }
  return true;
}

// ---- Per-message kinds.

bool batchesInTransaction(const std::string& ns) { return ns != "email_folder"; }

Error applyPendingEmailRecordTx(db::Tx& tx, db::Database& db, const std::string& email_id, const std::string& ns,
                                const std::string& payload, bool deleted, EmailApplyEffects* fx) {
  Json p = Decode(payload);
  EmailApplyEffects none;
  if (!fx) fx = &none;
  if (ns == "email_read") return db::SetEmailReadStateTx(tx, email_id, Bool(p, "value"));
  if (ns == "email_flagged") {
    Error e = db::MarkEmailImportantTx(tx, email_id, Bool(p, "value"));
    fx->recategorize = !e;
    return e;
  }
  if (ns == "email_notes") return db::SetEmailNoteTx(tx, email_id, deleted ? "" : Text(p, "note"));
  if (ns == "email_snooze") {
    if (deleted) return db::ClearEmailSnoozeTx(tx, email_id);
    return db::ApplySyncedEmailSnoozeTx(tx, db, email_id, Text(p, "snooze_until"), Text(p, "condition"),
                                        Text(p, "kind"), Text(p, "snoozed_at"), Text(p, "fired_at"));
  }
  if (ns == "email_set_aside") return db::SetEmailSetAsideAtTx(tx, db, email_id, !deleted, Text(p, "set_aside_at"));
  if (ns == "email_marks_done") {
    return deleted ? db::MarkEmailUndoneTx(tx, email_id) : db::MarkEmailDoneTx(tx, email_id);
  }
  if (ns == "email_split_override") {
    if (deleted) {
      Error e = db::UpdateEmailManualSplitInboxTx(tx, email_id, std::nullopt);
      fx->recategorize = !e;
      return e;
    }
    const std::string tab = Text(p, "split_inbox_id");
    if (tab.empty()) {
      fx->refused = true;
      return {};
    }
    if (Error e = db::UpdateEmailManualSplitInboxTx(tx, email_id, tab)) return e;
    auto moved =
        tx.Exec("UPDATE emails SET split_inbox_id = ? WHERE id = ? AND split_inbox_id IS NOT ?", {tab, email_id, tab});
    return moved ? Error() : moved.error();
  }
  return {};
}

Error applyPendingEmailRecord(db::Database& db, const std::string& email_id, const std::string& ns,
                              const std::string& payload, bool deleted, EmailApplyEffects* fx) {
  if (batchesInTransaction(ns)) {
    return db.WriteTx(Context::Background(), db::WritePriority::kBulk, [&](db::Tx& tx) -> Error {
      return applyPendingEmailRecordTx(tx, db, email_id, ns, payload, deleted, fx);
    });
  }
  Json p = Decode(payload);
  if (ns == "email_folder") {
    // A pending local move or delete of the message wins: the row stays
    // until its operation settles.
    if (deleted) return db::DeleteEmailsUnlessOpenOp(db, {email_id}).err;
    if (const std::string folder = Text(p, "folder"); !folder.empty()) {
      return db::FileEmailToNamedFolderLocal(db, email_id, folder);
    }
    Error e = db::MoveEmailToFolderTypeLocal(db, email_id, Text(p, "folder_type"));
    if (!e && Bool(p, "mark_done")) e = db::MarkEmailDone(db, email_id);
    return e;
  }
  return {};
}

namespace {

// Whether the message belongs to an account whose mail the hub syncs.
bool cloudModeMessage(db::Database& db, const std::string& email_id) {
  auto e = db::GetEmail(db, email_id);
  if (!e) return false;
  auto a = db::GetAccount(db, e->AccountID);
  return a && a->CloudMode;
}

}  // namespace

// These change the local store only: the device that wrote the record has
// already told the provider.
bool CrossDeviceSyncService::applyToEmail(const std::string& email_id, const metasync::SyncRecord& r) {
  if (!DB) return false;
  EmailApplyEffects fx;
  if (Error e = applyPendingEmailRecord(*DB, email_id, r.Namespace, r.Payload, r.Deleted, &fx)) {
    Logf("crossdevice: apply %s to email %s failed: %s", r.Namespace.c_str(), email_id.c_str(), e.Message().c_str());
    return false;
  }
  if (fx.refused) return false;
  if (fx.recategorize) resortAfterApply(email_id, r.Namespace);
  return true;
}

// The flag or the tab choice changed what the message's tab should be. A
// flag carries no tab, though: the tab of a message the hub syncs is the
// hub's, which comes with its row of the feed, and working it out again
// here would replace (or clear) it with what this device's own rules make
// of the message.
void CrossDeviceSyncService::resortAfterApply(const std::string& email_id, const std::string& ns) {
  if (ns == "email_flagged" && cloudModeMessage(*DB, email_id)) return;
  if (auto got = services::mailbox::recategorizeOneEmailResult(*DB, email_id); !got) {
    Logf("crossdevice: re-sort %s after %s: %s", email_id.c_str(), ns.c_str(), got.error().Message().c_str());
  }
  services::tabs::settleEmailThread(DB.get(), email_id);
}

}  // namespace kestiva::services::crossdevice
