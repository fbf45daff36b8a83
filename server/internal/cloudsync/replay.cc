// The settings the devices push as records, replayed into the user's hub
// mail database so that the hub's own sync files, blocks and mutes as the
// desktops do: a pushed batch at once while the user is loaded, and every
// stored record that concerns an account at that account's start (what
// was pushed while the user was not loaded or the hub was down).
//
// Every applier is the shared core's and compares before it writes, so a
// record met twice, or by both roads, leaves the same state. Each record
// stands alone: one that does not split, names an unknown account or does
// not open is passed over and the walk goes on.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/metasync/metasync.h"
#include "core/services/calendar/settings.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/crossdevice/feature_appliers.h"
#include "core/services/crossdevice/sender_decisions.h"
#include "core/services/mailbox/mailbox.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

constexpr char kDecisionMarkScope[] = "hub.sender_decision_applied";
const char* const kDecisionKinds[] = {"sender_vip", "sender_block", "sender_allow", "sender_feed"};
const char* const kBundleKinds[] = {"bundle_rule_sender", "bundle_rule_sender_subject"};

using Records = std::vector<metasync::SyncRecord>;

bool forAccount(const std::string& key, const std::string& address) {
  auto [left, right, found] = splitConfigKey(key);
  (void)right;
  (void)found;
  return EqualFoldASCII(left, address);
}

int64_t accountID(db::Database& d, const std::string& address) {
  auto id = db::AccountIDByEmail(d, std::string(TrimSpace(address)));
  return id && *id ? **id : 0;
}

// Whether the database still shows what the record says: the decision set
// for a live record, not set for a deletion.
bool decisionShown(db::Database& d, const std::string& key, const std::string& decision, bool deleted) {
  auto [address, sender, found] = splitConfigKey(key);
  if (!found) return false;
  const int64_t id = accountID(d, address);
  if (id == 0) return false;
  auto pref = db::GetSenderPreference(d, id, ToLowerASCII(TrimSpace(sender)));
  if (!pref) return false;
  const bool set = *pref && (*pref)->Decision == decision;
  return deleted ? !set : set;
}

}  // namespace

std::tuple<std::string, std::string, bool> splitConfigKey(const std::string& key) {
  const size_t bar = key.find('|');
  if (bar == std::string::npos) return {key, "", false};
  return {key.substr(0, bar), key.substr(bar + 1), true};
}

std::string replayStats::String() const {
  auto n = [](int64_t v) { return std::to_string(v); };
  return "sender decisions " + n(decisionsApplied) + " applied / " + n(decisionsSkipped) + " skipped (" +
         n(decisionRowsMoved) + " row(s) moved); split-inbox groups " + n(recategorized) + " re-filed / " +
         n(groupsSkipped) + " unchanged (" + n(groupRowsMoved) + " row(s) moved); retag " + n(retagRan) +
         " ran / " + n(retagSkipped) + " skipped";
}

void userSync::withDEK(const std::function<void(std::string_view key)>& fn) {
  std::vector<uint8_t> key = dek();
  struct Wipe {
    std::vector<uint8_t>& k;
    ~Wipe() { std::fill(k.begin(), k.end(), uint8_t{0}); }
  } wipe{key};
  if (key.size() != 32) return;
  fn(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

// ---- Sender decisions.

std::pair<int64_t, bool> userSync::applySenderDecisionRecord(const std::string& key, const std::string& decision,
                                                             bool deleted) {
  auto [address, sender, found] = splitConfigKey(key);
  if (!found || TrimSpace(sender).empty()) return {0, false};
  const int64_t id = accountID(*db, address);
  if (id == 0) return {0, false};
  auto moved = services::crossdevice::ApplySyncedSenderDecision(db.get(), id, sender, decision, !deleted);
  if (!moved) {
    Logf("cloudsync: apply sender decision %s for %s: %s", decision.c_str(), key.c_str(),
         moved.error().Message().c_str());
    return {0, false};
  }
  if (*moved > 0) {
    Logf("cloudsync: %s change for %s moved %lld recent message(s) to their new tab", decision.c_str(), key.c_str(),
         ll(*moved));
  }
  return {*moved, true};
}

std::pair<int64_t, bool> userSync::applySenderDecisionSynced(const std::string& decision,
                                                             std::map<std::string, std::string>* marks,
                                                             const metasync::SyncRecord& r) {
  const std::string markKey = r.Namespace + "|" + r.LogicalKey;
  const std::string markValue = r.HLC + (r.Deleted ? "|d" : "");
  if (!r.HLC.empty()) {
    std::string stored;
    if (marks) {
      auto it = marks->find(markKey);
      if (it != marks->end()) stored = it->second;
    } else if (auto s = db::GetUserSetting(*db, kDecisionMarkScope, markKey)) {
      stored = s->value;
    }
    if (stored == markValue && decisionShown(*db, r.LogicalKey, decision, r.Deleted)) return {0, true};
  }
  auto [moved, applied] = applySenderDecisionRecord(r.LogicalKey, decision, r.Deleted);
  if (applied && !r.HLC.empty()) {
    if (Error err = db::SetUserSetting(*db, kDecisionMarkScope, markKey, markValue)) {
      Logf("cloudsync: user=%s mark %s applied: %s", userID.c_str(), markKey.c_str(), err.Message().c_str());
    }
    if (marks) (*marks)[markKey] = markValue;
  }
  return {moved, false};
}

// ---- Inline kinds: no payload is read.

bool userSync::applyInlineRecord(const metasync::SyncRecord& r, bool pushed) {
  const std::string& ns = r.Namespace;
  const std::string& key = r.LogicalKey;
  const bool live = !r.Deleted;
  if (auto mode = services::crossdevice::bundleModeFor(ns)) {
    auto got = services::crossdevice::ApplySyncedBundleRule(db.get(), key, *mode, live);
    if (!got) {
      Logf("cloudsync: apply bundle rule %s %s: %s", mode->c_str(), key.c_str(), got.error().Message().c_str());
      return false;
    }
    return got->changed;
  }
  if (ns == "thread_mute") {
    auto got = services::mailbox::ApplySyncedThreadMute(*db, key, live);
    if (!got) Logf("cloudsync: apply thread mute %s: %s", key.c_str(), got.error().Message().c_str());
    return false;
  }
  if (ns == "sender_mute" || ns == "sender_images" || ns == "sender_trackers") {
    auto [address, pattern_in, found] = splitConfigKey(key);
    const std::string pattern = ToLowerASCII(TrimSpace(pattern_in));
    if (!found || pattern.empty()) return false;
    const int64_t id = accountID(*db, address);
    if (id == 0) return false;
    Result<bool> changed = ns == "sender_mute"     ? db::SetSenderMuted(*db, id, pattern, live)
                           : ns == "sender_images" ? db::SetSenderShowImages(*db, id, pattern, live)
                                                   : db::SetSenderAllowTrackers(*db, id, pattern, live);
    if (!changed) {
      const char* what = ns == "sender_mute" ? "sender mute" : ns == "sender_images" ? "sender images" : "sender trackers";
      Logf("cloudsync: apply %s %s: %s", what, key.c_str(), changed.error().Message().c_str());
    }
    return false;
  }
  if (ns == "remote_images") {
    // Only the switch's own key counts.
    if (key != "off") return false;
    if (Error err = db::SetUserSetting(*db, "global", "remote_images_enabled", live ? "0" : "1")) {
      Logf("cloudsync: apply remote images %s: %s", key.c_str(), err.Message().c_str());
    }
    return false;
  }
  if (ns == "calendar_visibility") {
    auto got = services::calendar::ApplySyncedCalendarVisibility(db.get(), key, live);
    if (!got) {
      Logf("cloudsync: apply calendar visibility %s: %s", key.c_str(), got.error().Message().c_str());
      return false;
    }
    const bool changed = got->changed && got->account_id != 0;
    if (changed && pushed && engine && engine->KickCalendarSync) engine->KickCalendarSync(userID, got->account_id);
    return changed;
  }
  if (ns == "account_alias") {
    auto got = services::crossdevice::ApplySyncedAccountAlias(db.get(), key, live);
    if (!got) Logf("cloudsync: apply account alias %s: %s", key.c_str(), got.error().Message().c_str());
    return false;
  }
  return false;
}

// ---- Grouped kinds with sealed payloads.

int userSync::applyPayloadRecords(const Records& list) {
  int changed = 0;
  if (list.empty()) return 0;
  const std::string& ns = list.front().Namespace;
  if (ns == "highlight_state") {
    // A payload that does not open still applies: its decision time is then
    // the moment of application.
    std::vector<std::string> plain(list.size());
    withDEK([&](std::string_view key) {
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].Deleted || list[i].Payload.empty()) continue;
        if (auto p = metasync::OpenPayload(key, list[i])) plain[i] = std::move(*p);
      }
    });
    for (size_t i = 0; i < list.size(); ++i) {
      auto got = services::crossdevice::ApplySyncedHighlightStateRecord(db.get(), list[i].LogicalKey, plain[i],
                                                                         list[i].Deleted);
      if (!got) {
        Logf("cloudsync: apply %s %s: %s", ns.c_str(), list[i].LogicalKey.c_str(), got.error().Message().c_str());
      } else if (got->changed) {
        ++changed;
      }
    }
    return changed;
  }
  withDEK([&](std::string_view key) {
    for (const auto& r : list) {
      std::string plain;
      if (!r.Deleted && !r.Payload.empty()) {
        auto p = metasync::OpenPayload(key, r);
        if (!p) {
          Logf("cloudsync: %s %s: payload will not decrypt, skipped: %s", ns.c_str(), r.LogicalKey.c_str(),
               p.error().Message().c_str());
          continue;
        }
        plain = std::move(*p);
      }
      Result<bool> got = false;
      if (ns == "calendar_day_label") {
        got = services::calendar::ApplySyncedDayLabel(db.get(), r.LogicalKey, plain, r.Deleted);
      } else if (ns == "calendar_working_hours") {
        got = services::calendar::ApplySyncedWorkingHours(db.get(), r.LogicalKey, plain, r.Deleted);
      } else if (ns == "thread_ask_state") {
        got = applySyncedAskStateRecord(*db, r.LogicalKey, plain, r.Deleted);
      }
      if (!got) {
        Logf("cloudsync: apply %s %s: %s", ns.c_str(), r.LogicalKey.c_str(), got.error().Message().c_str());
      } else if (*got) {
        ++changed;
      }
    }
  });
  return changed;
}

Result<bool> applySyncedAskStateRecord(db::Database& d, const std::string& key, const std::string& plain,
                                       bool deleted) {
  auto k = services::crossdevice::splitAskStateKey(key);
  if (!k) return false;
  auto id = db::AccountIDByEmail(d, std::string(TrimSpace(k->account)));
  if (!id) return Fail(id.error());
  if (!*id) return false;
  const std::string decided =
      services::crossdevice::askStateDecidedAt(plain, FormatRFC3339(std::chrono::floor<std::chrono::seconds>(d.clock().Now())));
  return services::crossdevice::ApplySyncedAskState(&d, **id, k->thread_key, k->state, decided, !deleted);
}

// ---- The two entries.

namespace {

// The grouped kinds, in the order a batch applies them.
const char* const kPayloadKinds[] = {"calendar_day_label", "calendar_working_hours", "thread_ask_state",
                                     "highlight_state"};

bool isInline(const std::string& ns) {
  return services::crossdevice::bundleModeFor(ns) || ns == "thread_mute" || ns == "sender_mute" ||
         ns == "sender_images" || ns == "sender_trackers" || ns == "remote_images" || ns == "calendar_visibility" ||
         ns == "account_alias";
}

}  // namespace

void userSync::applyConfigBatch(const Records& batch) {
  bool snapshot = false;
  std::map<std::string, Records> grouped;
  for (const auto& r : batch) {
    if (auto decision = services::crossdevice::senderDecisionFor(r.Namespace)) {
      applySenderDecisionSynced(*decision, nullptr, r);
      continue;
    }
    if (isInline(r.Namespace)) {
      if (applyInlineRecord(r, true) &&
          (services::crossdevice::bundleModeFor(r.Namespace) || r.Namespace == "calendar_visibility")) {
        snapshot = true;
      }
      continue;
    }
    for (const char* kind : kPayloadKinds) {
      if (r.Namespace == kind) grouped[kind].push_back(r);
    }
  }
  for (const char* kind : kPayloadKinds) {
    auto it = grouped.find(kind);
    if (it == grouped.end()) continue;
    const int n = applyPayloadRecords(it->second);
    // Working hours are not on the phone.
    if (n > 0 && std::string(kind) != "calendar_working_hours") snapshot = true;
  }
  if (snapshot && engine && engine->OnLumbetSnapshot) engine->OnLumbetSnapshot(userID);
}

void userSync::replayConfigRecords(const std::string& address) {
  HubStore* store = engine ? engine->store() : nullptr;
  if (!store) return;
  replayStats stats;
  std::map<std::string, std::string> marks;
  if (auto m = db::ListUserSettings(*db, kDecisionMarkScope)) marks = std::move(*m);

  auto read = [&](const std::string& ns, bool logged) -> std::optional<Records> {
    auto got = store->RecordsInNamespace(userID, ns);
    if (!got) {
      if (logged) {
        Logf("cloudsync: %s replay for %s: read records: %s", ns.c_str(), address.c_str(),
             got.error().Message().c_str());
      }
      return std::nullopt;
    }
    return std::move(*got);
  };

  for (const char* kind : kDecisionKinds) {
    auto records = read(kind, true);
    if (!records) continue;
    const std::string decision = *services::crossdevice::senderDecisionFor(kind);
    for (const auto& r : *records) {
      if (!forAccount(r.LogicalKey, address)) continue;
      auto [moved, skipped] = applySenderDecisionSynced(decision, &marks, r);
      if (skipped) {
        ++stats.decisionsSkipped;
      } else {
        ++stats.decisionsApplied;
        stats.decisionRowsMoved += moved;
      }
    }
  }
  for (const char* kind :
       {"thread_mute", "sender_mute", "calendar_visibility", "sender_images", "sender_trackers", "account_alias"}) {
    auto records = read(kind, false);
    if (!records) continue;
    for (const auto& r : *records) {
      if (forAccount(r.LogicalKey, address)) applyInlineRecord(r, false);
    }
  }
  if (auto records = read("remote_images", false)) {
    for (const auto& r : *records) applyInlineRecord(r, false);
  }
  for (const char* kind : kBundleKinds) {
    auto records = read(kind, true);
    if (!records) continue;
    for (const auto& r : *records) {
      if (forAccount(r.LogicalKey, address)) applyInlineRecord(r, false);
    }
  }
  // Day labels and working hours belong to the whole user.
  for (const char* kind : {"calendar_day_label", "calendar_working_hours"}) {
    if (auto records = read(kind, false); records && !records->empty()) applyPayloadRecords(*records);
  }
  for (const char* kind : {"thread_ask_state", "highlight_state"}) {
    auto records = read(kind, true);
    if (!records) continue;
    Records mine;
    for (const auto& r : *records) {
      auto k = std::string(kind) == "thread_ask_state" ? services::crossdevice::splitAskStateKey(r.LogicalKey)
                                                       : services::crossdevice::splitHighlightStateKey(r.LogicalKey);
      if (k && EqualFoldASCII(TrimSpace(k->account), address)) mine.push_back(r);
    }
    applyPayloadRecords(mine);
  }
  Logf("cloudsync: user=%s replay %s: %s", userID.c_str(), address.c_str(), stats.String().c_str());
}

void Engine::ApplyConfigRecords(const std::string& user_id, const std::vector<metasync::SyncRecord>& accepted) {
  if (user_id.empty() || accepted.empty()) return;
  // Never loads the user: what it was sent is stored, and the next account
  // start replays it.
  auto us = loadedUser(user_id);
  if (!us) return;
  us->applyConfigBatch(accepted);
}

}  // namespace kestiva::server::cloudsync
