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
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/sync.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/user_settings.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/senders/decisions.h"
#include "core/db/senders/sender_rules.h"
#include "core/metasync/metasync.h"
#include "core/services/calendar/answers.h"
#include "core/services/calendar/settings.h"
#include "core/services/calendar/working_hours.h"
#include "core/services/crossdevice/feature_appliers.h"
#include "core/services/crossdevice/sender_decisions.h"
#include "core/services/accounts/account_service.h"
#include "core/services/ai/synced.h"
#include "core/services/checklist/checklist_sync.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/mailbox/mailbox.h"
#include "core/services/watch/watch_service.h"
#include "core/db/senders/profiles.h"
#include "server/internal/cloudsync/replay/replay.h"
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

// The clock of a sender's decision, kept where the triage of the devices'
// moves weighs a block's move against it (under the normalised key).
void noteDecisionClock(db::Database& d, const metasync::SyncRecord& r) {
  auto [address, sender, found] = splitConfigKey(r.LogicalKey);
  if (!found || r.HLC.empty()) return;
  const std::string key = ToLowerASCII(TrimSpace(address)) + "|" + ToLowerASCII(TrimSpace(sender));
  auto held = db::AppliedHLC(d, r.Namespace, key);
  if (held && !held->empty() && !metasync::ClockWins(r.HLC, *held)) return;
  if (Error err = db::RecordAppliedHLC(d, r.Namespace, key, r.HLC)) {
    Logf("cloudsync: record the clock of %s %s: %s", r.Namespace.c_str(), key.c_str(), err.Message().c_str());
  }
}

// The sender's turn in the hub's mail database (none for a key that names
// no sender of a known account). Devices push at once: a block from one and
// a VIP from another are two requests, and a decision weighed while the
// other is half stored, or whose mail moves before the other's, leaves the
// later decision standing with the mail where the earlier one put it.
std::optional<KeyedMutex::Held> senderTurn(db::Database& d, const std::string& key) {
  auto [address, sender, found] = splitConfigKey(key);
  const int64_t id = found ? accountID(d, address) : 0;
  const std::string s = ToLowerASCII(TrimSpace(sender));
  if (id == 0 || s.empty()) return std::nullopt;
  return db::SenderDecisionTurn(d, id, s);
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
         n(decisionRowsMoved) + " row(s) moved); split-inbox groups " + n(groups.recategorized) + " re-filed / " +
         n(groups.skipped) + " unchanged (" + n(groups.moved) + " row(s) moved); retag " + n(groups.retagRan) +
         " ran / " + n(groups.retagSkipped) + " skipped";
}

// ---- Sender decisions.

std::pair<int64_t, bool> userReplay::applySenderDecisionRecord(const std::string& key, const std::string& decision,
                                                               bool deleted) {
  auto turn = senderTurn(*us_.db, key);
  return applySenderDecisionInTurn(key, decision, deleted);
}

std::pair<int64_t, bool> userReplay::applySenderDecisionInTurn(const std::string& key, const std::string& decision,
                                                               bool deleted) {
  auto [address, sender, found] = splitConfigKey(key);
  if (!found || TrimSpace(sender).empty()) return {0, false};
  const int64_t id = accountID(*us_.db, address);
  if (id == 0) return {0, false};
  auto moved = services::crossdevice::ApplySyncedSenderDecision(us_.db.get(), id, sender, decision, !deleted);
  if (!moved) {
    Logf("cloudsync: apply sender decision %s for %s: %s", decision.c_str(), key.c_str(),
         moved.error().Message().c_str());
    return {0, false};
  }
  if (*moved > 0) {
    Logf("cloudsync: %s change for %s moved %lld recent message(s) to their new tab", decision.c_str(), key.c_str(),
         ll(*moved));
  }
  moveSenderMail(id, sender, decision, deleted);
  return {*moved, true};
}

void userReplay::moveSenderMail(int64_t account_id, const std::string& sender, const std::string& decision,
                                bool deleted) {
  if (!us_.mailbox) return;
  auto now = db::GetSenderPreference(*us_.db, account_id, ToLowerASCII(TrimSpace(sender)));
  if (!now) return;
  const bool blocked_now = *now && (*now)->Decision == "block";
  // A block moves the same mail whatever device made it: all of the
  // sender's, as the desktop's own block does. A withdrawn block brings it
  // back unless the sender is blocked still (a newer block stands).
  if (decision == "block") {
    if (!deleted && blocked_now) {
      us_.mailbox->BlockSenderMail(account_id, sender);
    } else if (deleted && !blocked_now) {
      us_.mailbox->UnblockSenderMail(account_id, sender);
    }
    return;
  }
  // Another decision that stands says where the sender's mail is: out of
  // Blocked, whether the block it replaces was replayed here before it or
  // only the block's moves came (a block's record and its moves travel
  // apart).
  if (deleted || blocked_now) return;
  auto blocked = db::HasBlockedEmailFromSender(*us_.db, account_id, sender);
  if (blocked && *blocked) us_.mailbox->UnblockSenderMail(account_id, sender);
}

std::pair<int64_t, bool> userReplay::applySenderDecisionSynced(const std::string& decision,
                                                               std::map<std::string, std::string>* marks,
                                                               const metasync::SyncRecord& r) {
  // Weighed, stored, marked and its mail moved in one turn.
  auto turn = senderTurn(*us_.db, r.LogicalKey);
  const std::string markKey = r.Namespace + "|" + r.LogicalKey;
  const std::string markValue = r.HLC + (r.Deleted ? "|d" : "");
  if (!r.HLC.empty()) {
    std::string stored;
    if (marks) {
      auto it = marks->find(markKey);
      if (it != marks->end()) stored = it->second;
    } else if (auto s = db::GetUserSetting(*us_.db, kDecisionMarkScope, markKey)) {
      stored = s->value;
    }
    if (stored == markValue && decisionShown(*us_.db, r.LogicalKey, decision, r.Deleted)) return {0, true};
  }
  auto mark = [&](const std::string& key) -> std::string {
    if (marks) {
      auto it = marks->find(key);
      if (it != marks->end()) return it->second;
    }
    auto s = db::GetUserSetting(*us_.db, kDecisionMarkScope, key);
    return s ? s->value : std::string();
  };
  // Two pushes are replayed as they come, not in clock order: a decision
  // older than the one the sender holds here under another kind is spent.
  bool outranked = false;
  if (!r.Deleted && !r.HLC.empty()) {
    auto [address, sender, found] = splitConfigKey(r.LogicalKey);
    const int64_t id = found ? accountID(*us_.db, address) : 0;
    auto held = id ? db::GetSenderPreference(*us_.db, id, ToLowerASCII(TrimSpace(sender)))
                   : Result<std::optional<db::SenderPreference>>(std::nullopt);
    if (held && *held && (*held)->Decision != decision) {
      const std::string other = mark("sender_" + (*held)->Decision + "|" + r.LogicalKey);
      outranked = !other.empty() && !other.ends_with("|d") && !services::crossdevice::ClockLater(r.HLC, other);
    }
  }
  auto [moved, applied] = outranked ? std::pair<int64_t, bool>{0, true}
                                    : applySenderDecisionInTurn(r.LogicalKey, decision, r.Deleted);
  if (applied && !r.HLC.empty()) {
    if (Error err = db::SetUserSetting(*us_.db, kDecisionMarkScope, markKey, markValue)) {
      Logf("cloudsync: user=%s mark %s applied: %s", us_.userID.c_str(), markKey.c_str(), err.Message().c_str());
    }
    if (marks) (*marks)[markKey] = markValue;
    noteDecisionClock(*us_.db, r);
  }
  return {moved, false};
}

// The start's decisions at once: each is stored as its record says, then
// the recent mail of every sender whose decision changed is re-sorted in
// one pass under the final decisions (one read of the tab rules and
// decisions instead of one per sender), then blocked senders' mail moves
// (all of it, as a block made on a desktop moves it). A sender's account with a failed re-sort writes no marks, so its
// decisions apply again at the next start.
void userReplay::applySenderDecisionsAtStart(const std::vector<const metasync::SyncRecord*>& list,
                                             std::map<std::string, std::string>& marks, replayStats& stats) {
  struct stored {
    const metasync::SyncRecord* r;
    std::string decision, sender, markKey, markValue;
    int64_t account;
  };
  std::map<std::string, int64_t> ids;  // the address as written -> account id
  std::vector<stored> done;
  std::map<int64_t, std::vector<std::string>> resort;
  for (const auto* r : list) {
    const std::string decision = *services::crossdevice::senderDecisionFor(r->Namespace);
    const std::string markKey = r->Namespace + "|" + r->LogicalKey;
    const std::string markValue = r->HLC + (r->Deleted ? "|d" : "");
    if (!r->HLC.empty()) {
      auto it = marks.find(markKey);
      if (it != marks.end() && it->second == markValue && decisionShown(*us_.db, r->LogicalKey, decision, r->Deleted)) {
        ++stats.decisionsSkipped;
        continue;
      }
    }
    ++stats.decisionsApplied;
    auto [address, sender, found] = splitConfigKey(r->LogicalKey);
    if (!found || TrimSpace(sender).empty()) continue;
    auto known = ids.find(address);
    if (known == ids.end()) known = ids.emplace(address, accountID(*us_.db, address)).first;
    const int64_t id = known->second;
    if (id == 0) continue;
    auto changed = services::crossdevice::StoreSyncedSenderDecision(us_.db.get(), id, sender, decision, !r->Deleted);
    if (!changed) {
      Logf("cloudsync: apply sender decision %s for %s: %s", decision.c_str(), r->LogicalKey.c_str(),
           changed.error().Message().c_str());
      continue;
    }
    if (*changed) resort[id].push_back(ToLowerASCII(TrimSpace(sender)));
    done.push_back({r, decision, sender, markKey, markValue, id});
  }
  std::set<int64_t> failed;
  for (const auto& [id, senders] : resort) {
    auto moved = services::crossdevice::recategorizeRecentSendersEmails(*us_.db, id, senders);
    if (!moved) {
      Logf("cloudsync: user=%s sender decisions: re-sort recent mail of %zu sender(s): %s", us_.userID.c_str(),
           senders.size(), moved.error().Message().c_str());
      failed.insert(id);
      continue;
    }
    stats.decisionRowsMoved += *moved;
    if (*moved > 0) {
      Logf("cloudsync: user=%s sender decisions of %zu sender(s) moved %lld recent message(s) to their new tab",
           us_.userID.c_str(), senders.size(), ll(*moved));
    }
  }
  for (const auto& d : done) {
    if (failed.count(d.account)) continue;
    {
      // A device's push met at the start may have changed the decision
      // since it was stored above: the mail follows the one that stands.
      auto turn = db::SenderDecisionTurn(*us_.db, d.account, ToLowerASCII(TrimSpace(d.sender)));
      moveSenderMail(d.account, d.sender, d.decision, d.r->Deleted);
    }
    if (d.r->HLC.empty()) continue;
    if (Error err = db::SetUserSetting(*us_.db, kDecisionMarkScope, d.markKey, d.markValue)) {
      Logf("cloudsync: user=%s mark %s applied: %s", us_.userID.c_str(), d.markKey.c_str(), err.Message().c_str());
    }
    marks[d.markKey] = d.markValue;
    noteDecisionClock(*us_.db, *d.r);
  }
}

namespace {

// One sender of one account holds one decision, and the four kinds are
// separate records: a change from "vip" to "block" is a "vip" deletion and
// a "block" record. Applied in the store's order, two live records of one
// sender would end differently at each start; only the latest clock
// across the four kinds speaks for the sender. The rest are passed over.
// (record, superseded) in the input's order.
std::vector<std::pair<const metasync::SyncRecord*, bool>> latestPerSender(const Records& list) {
  std::map<std::string, size_t> latest;
  auto senderKey = [](const std::string& key) -> std::optional<std::string> {
    auto [address, sender, found] = splitConfigKey(key);
    if (!found) return std::nullopt;
    return ToLowerASCII(TrimSpace(address)) + "|" + ToLowerASCII(TrimSpace(sender));
  };
  for (size_t i = 0; i < list.size(); ++i) {
    auto k = senderKey(list[i].LogicalKey);
    if (!k) continue;
    auto it = latest.find(*k);
    if (it == latest.end() || services::crossdevice::ClockLater(list[i].HLC, list[it->second].HLC)) latest[*k] = i;
  }
  std::vector<std::pair<const metasync::SyncRecord*, bool>> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto k = senderKey(list[i].LogicalKey);
    out.emplace_back(&list[i], k && latest[*k] != i);
  }
  return out;
}

}  // namespace

// ---- Inline kinds: no payload is read.

bool userReplay::applyInlineRecord(const metasync::SyncRecord& r, bool pushed) {
  const std::string& ns = r.Namespace;
  const std::string& key = r.LogicalKey;
  const bool live = !r.Deleted;
  if (auto mode = services::crossdevice::bundleModeFor(ns)) {
    auto got = services::crossdevice::ApplySyncedBundleRule(us_.db.get(), key, *mode, live);
    if (!got) {
      Logf("cloudsync: apply bundle rule %s %s: %s", mode->c_str(), key.c_str(), got.error().Message().c_str());
      return false;
    }
    return got->changed;
  }
  if (ns == "thread_mute") {
    auto got = services::mailbox::ApplySyncedThreadMute(*us_.db, key, live);
    if (!got) {
      Logf("cloudsync: apply thread mute %s: %s", key.c_str(), got.error().Message().c_str());
      return false;
    }
    if (live && got->applied && us_.mailbox) {
      // Marking the conversation read and archiving it is queued work that
      // the caller (a push answer, an account start) does not wait for.
      auto mb = us_.mailbox;
      const int64_t account = got->account_id;
      const std::string thread = got->thread_id;
      us_.spawn([mb, account, thread] { mb->EnforceMutedThreadNow(account, thread); });
    }
    return false;
  }
  if (ns == "sender_mute" || ns == "sender_images" || ns == "sender_trackers") {
    auto [address, pattern_in, found] = splitConfigKey(key);
    const std::string pattern = ToLowerASCII(TrimSpace(pattern_in));
    if (!found || pattern.empty()) return false;
    const int64_t id = accountID(*us_.db, address);
    if (id == 0) return false;
    Result<bool> changed = ns == "sender_mute"     ? db::SetSenderMuted(*us_.db, id, pattern, live)
                           : ns == "sender_images" ? db::SetSenderShowImages(*us_.db, id, pattern, live)
                                                   : db::SetSenderAllowTrackers(*us_.db, id, pattern, live);
    if (!changed) {
      const char* what = ns == "sender_mute" ? "sender mute" : ns == "sender_images" ? "sender images" : "sender trackers";
      Logf("cloudsync: apply %s %s: %s", what, key.c_str(), changed.error().Message().c_str());
    }
    return false;
  }
  if (ns == "remote_images") {
    // Only the switch's own key counts.
    if (key != "off") return false;
    if (Error err = db::SetUserSetting(*us_.db, "global", "remote_images_enabled", live ? "0" : "1")) {
      Logf("cloudsync: apply remote images %s: %s", key.c_str(), err.Message().c_str());
    }
    return false;
  }
  if (ns == "calendar_visibility") {
    auto got = services::calendar::ApplySyncedCalendarVisibility(us_.db.get(), key, live);
    if (!got) {
      Logf("cloudsync: apply calendar visibility %s: %s", key.c_str(), got.error().Message().c_str());
      return false;
    }
    const bool changed = got->changed && got->account_id != 0;
    if (changed && pushed && us_.engine && us_.engine->KickCalendarSync) {
      us_.engine->KickCalendarSync(us_.userID, got->account_id);
    }
    return changed;
  }
  if (ns == "account_alias") {
    auto got = services::crossdevice::ApplySyncedAccountAlias(us_.db.get(), key, live);
    if (!got) Logf("cloudsync: apply account alias %s: %s", key.c_str(), got.error().Message().c_str());
    return false;
  }
  if (ns == "account_default_from") return applyDefaultFromRecord(key, r.Deleted);
  return false;
}

bool userReplay::applyDefaultFromRecord(const std::string& key, bool deleted) {
  services::accounts::AccountService accounts;
  accounts.DB = us_.db;
  auto got = accounts.ApplySyncedDefaultFrom(key, !deleted);
  if (!got) {
    Logf("cloudsync: apply default sender %s: %s", key.c_str(), got.error().Message().c_str());
    return false;
  }
  return got->changed;
}

// ---- Grouped kinds with sealed payloads.

namespace {

// Opens a record's payload; empty for a deletion or an empty payload.
// nullopt (logged) when it does not open.
std::optional<std::string> openRecord(std::string_view key, const metasync::SyncRecord& r) {
  if (r.Deleted || r.Payload.empty()) return std::string();
  auto p = metasync::OpenPayload(key, r);
  if (!p) {
    Logf("cloudsync: %s %s: payload will not decrypt, skipped: %s", r.Namespace.c_str(), r.LogicalKey.c_str(),
         p.error().Message().c_str());
    return std::nullopt;
  }
  return std::move(*p);
}

}  // namespace

int userReplay::applyPayloadRecords(const Records& all) {
  int changed = 0;
  if (all.empty()) return 0;
  const std::string& ns = all.front().Namespace;
  // Two pushes of one setting are replayed as their requests run, not in
  // the order of their clocks: each record is weighed against the last one
  // replayed for its key, one replay of the kind at a time, so that the
  // hub ends with the setting that every device ends with.
  static KeyedMutex kinds;
  auto turn = kinds.Lock(us_.userID + "\x1f" + ns);
  const std::string clocks = replayClocks(ns);
  std::map<std::string, size_t> latest;
  for (size_t i = 0; i < all.size(); ++i) {
    auto it = latest.find(all[i].LogicalKey);
    if (it == latest.end() || metasync::ClockWins(all[i].HLC, all[it->second].HLC)) latest[all[i].LogicalKey] = i;
  }
  Records list;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& r = all[i];
    if (latest[r.LogicalKey] != i) continue;
    if (!r.HLC.empty()) {
      auto held = db::AppliedHLC(*us_.db, clocks, r.LogicalKey);
      if (held && !held->empty() && !metasync::ClockWins(r.HLC, *held)) continue;
    }
    list.push_back(r);
  }
  // A record that failed stays unweighed, so that an account's start
  // replays it again.
  std::set<const metasync::SyncRecord*> failed;
  auto note = [&] {
    for (const auto& r : list) {
      if (r.HLC.empty() || failed.count(&r)) continue;
      if (Error err = db::RecordAppliedHLC(*us_.db, clocks, r.LogicalKey, r.HLC)) {
        Logf("cloudsync: record the clock of %s %s: %s", r.Namespace.c_str(), r.LogicalKey.c_str(),
             err.Message().c_str());
      }
    }
  };
  if (list.empty()) return 0;
  if (ns == "highlight_state") {
    // A payload that does not open still applies: its decision time is then
    // the moment of application.
    std::vector<std::string> plain(list.size());
    us_.withDEK([&](std::string_view key) {
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].Deleted || list[i].Payload.empty()) continue;
        if (auto p = metasync::OpenPayload(key, list[i])) plain[i] = std::move(*p);
      }
    });
    for (size_t i = 0; i < list.size(); ++i) {
      auto got = services::crossdevice::ApplySyncedHighlightStateRecord(us_.db.get(), list[i].LogicalKey, plain[i],
                                                                        list[i].Deleted);
      if (!got) {
        Logf("cloudsync: apply %s %s: %s", ns.c_str(), list[i].LogicalKey.c_str(), got.error().Message().c_str());
        failed.insert(&list[i]);
      } else if (got->changed) {
        ++changed;
      }
    }
    note();
    return changed;
  }
  services::accounts::AccountService accounts;
  accounts.DB = us_.db;
  bool opened = false;
  us_.withDEK([&](std::string_view key) {
    opened = true;
    for (const auto& r : list) {
      auto plain = openRecord(key, r);
      if (!plain) {
        failed.insert(&r);
        continue;
      }
      Result<bool> got = false;
      if (ns == "calendar_day_label") {
        got = services::calendar::ApplySyncedDayLabel(us_.db.get(), r.LogicalKey, *plain, r.Deleted);
      } else if (ns == "calendar_working_hours") {
        got = services::calendar::ApplySyncedWorkingHours(us_.db.get(), r.LogicalKey, *plain, r.Deleted);
      } else if (ns == "thread_ask_state") {
        got = applySyncedAskStateRecord(*us_.db, r.LogicalKey, *plain, r.Deleted);
      } else if (ns == "account_signature") {
        auto a = accounts.ApplySyncedSignature(r.LogicalKey, *plain, r.Deleted);
        got = a ? Result<bool>(a->changed) : Result<bool>(Fail(a.error()));
      } else if (ns == services::calendar::kAnswerKind) {
        auto a = services::calendar::ApplySyncedAnswer(us_.db.get(), r.LogicalKey, *plain, r.Deleted);
        if (!a) {
          got = Fail(a.error());
        } else if (!a->handled) {
          // An account the hub does not hold yet: its start replays it.
          failed.insert(&r);
          continue;
        } else {
          got = a->changed;
        }
      }
      if (!got) {
        Logf("cloudsync: apply %s %s: %s", ns.c_str(), r.LogicalKey.c_str(), got.error().Message().c_str());
        failed.insert(&r);
      } else if (*got) {
        ++changed;
      }
    }
  });
  if (opened) note();
  return changed;
}

int userReplay::applySignatureRecords(const Records& list) { return applyPayloadRecords(list); }

// ---- Group identities.

// Group UUID -> the local groups of the accounts placed in it, in the
// order first seen.
userReplay::groupMap userReplay::cloudGroupMap(std::string_view key) {
  groupMap out;
  HubStore* store = us_.engine ? us_.engine->store() : nullptr;
  if (!store) return out;
  auto records = store->RecordsInNamespace(us_.userID, "cloud_account");
  if (!records) {
    Logf("cloudsync: read cloud_account records for %s: %s", us_.userID.c_str(), records.error().Message().c_str());
    return out;
  }
  for (const auto& r : *records) {
    if (r.Deleted || r.Payload.empty()) continue;
    auto plain = metasync::OpenPayload(key, r);
    if (!plain) continue;
    auto j = ParseJSON(*plain);
    if (!j || !j->is_object()) continue;
    auto text = [&](const char* k) {
      auto it = j->find(k);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string uuid = text("group_uuid");
    if (uuid.empty()) continue;
    std::string address = text("email");
    if (address.empty()) address = r.LogicalKey;
    auto account = db::GetAccountByEmail(*us_.db, std::string(TrimSpace(address)));
    if (!account || account->GroupID == 0) continue;
    auto& groups = out[uuid];
    if (std::find(groups.begin(), groups.end(), account->GroupID) == groups.end()) groups.push_back(account->GroupID);
  }
  return out;
}

std::vector<int64_t> userReplay::localGroupIDsForUUID(std::string_view key, const std::string& uuid_in) {
  const std::string uuid(TrimSpace(uuid_in));
  if (uuid.empty()) return {};
  auto groups = cloudGroupMap(key);
  auto it = groups.find(uuid);
  return it == groups.end() ? std::vector<int64_t>{} : it->second;
}

int64_t userReplay::accountGroupID(const std::string& address) {
  if (TrimSpace(address).empty()) return 0;
  auto a = db::GetAccountByEmail(*us_.db, std::string(TrimSpace(address)));
  return a ? a->GroupID : 0;
}

// ---- Group-scoped kinds.

int userReplay::applyGroupRecords(const Records& list) {
  if (list.empty()) return 0;
  const std::string& ns = list.front().Namespace;
  int changed = 0;
  us_.withDEK([&](std::string_view key) {
    // One read of the group mapping for the whole list.
    std::optional<std::map<std::string, std::vector<int64_t>>> groups;
    auto localGroups = [&](const std::string& uuid_in) -> const std::vector<int64_t>& {
      static const std::vector<int64_t> none;
      if (!groups) groups = cloudGroupMap(key);
      auto it = groups->find(std::string(TrimSpace(uuid_in)));
      return it == groups->end() ? none : it->second;
    };
    auto failed = [&](const metasync::SyncRecord& r, const Error& e) {
      Logf("cloudsync: apply %s %s: %s", ns.c_str(), r.LogicalKey.c_str(), e.Message().c_str());
    };
    for (const auto& r : list) {
      if (ns == "checklist_task") {
        auto k = services::checklist::SplitChecklistTaskKey(r.LogicalKey);
        if (!k) continue;
        auto plain = openRecord(key, r);
        if (!plain) continue;
        for (int64_t g : localGroups(k->first)) {
          auto got = services::checklist::ApplyChecklistTaskRecord(*us_.db, g, k->second, *plain, r.Deleted);
          if (!got) {
            failed(r, got.error());
          } else if (*got) {
            ++changed;
          }
        }
      } else if (ns == "watch_prompt") {
        // A watch is matched by its content: a deletion needs it too.
        auto [uuid, rest, found] = splitConfigKey(r.LogicalKey);
        (void)rest;
        (void)found;
        if (TrimSpace(uuid).empty() || r.Payload.empty()) continue;
        auto plain = metasync::OpenPayload(key, r);
        if (!plain) {
          Logf("cloudsync: %s %s: payload will not decrypt, skipped: %s", ns.c_str(), r.LogicalKey.c_str(),
               plain.error().Message().c_str());
          continue;
        }
        for (int64_t g : localGroups(uuid)) {
          if (Error e = services::watch::ApplySyncedWatchPrompt(us_.db.get(), g, *plain, r.Deleted)) failed(r, e);
        }
      } else if (ns == "sender_curation") {
        auto [uuid, sender, found] = splitConfigKey(r.LogicalKey);
        if (!found || TrimSpace(uuid).empty() || TrimSpace(sender).empty()) continue;
        std::string overrides = "{}", tags = "[]", notes, instruction;
        if (!r.Deleted) {
          if (r.Payload.empty()) continue;
          auto plain = openRecord(key, r);
          if (!plain) continue;
          auto j = ParseJSON(*plain);
          if (!j || !j->is_object()) continue;
          auto text = [&](const char* k, const char* empty) {
            auto it = j->find(k);
            if (it == j->end() || it->is_null()) return std::string(empty);
            if (it->is_string()) return it->get<std::string>();
            return it->dump();
          };
          overrides = text("user_overrides", "{}");
          tags = text("tags", "[]");
          notes = text("user_notes", "");
          instruction = text("ai_instruction", "");
        }
        for (int64_t g : localGroups(uuid)) {
          if (Error e = db::UpsertSenderCuration(*us_.db, g, ToLowerASCII(TrimSpace(sender)), overrides, tags, notes,
                                                 instruction)) {
            failed(r, e);
          }
        }
      } else if (ns == "ai_directives") {
        auto [uuid, what, found] = splitConfigKey(r.LogicalKey);
        if (!found || TrimSpace(uuid).empty() || what != "persona") continue;
        if (!r.Deleted && r.Payload.empty()) continue;
        auto plain = openRecord(key, r);
        if (!plain) continue;
        for (int64_t g : localGroups(uuid)) {
          if (Error e = services::ai::ApplySyncedDirectives(*us_.db, g, *plain, r.Deleted)) failed(r, e);
        }
      }
    }
  });
  return changed;
}

void userReplay::applySenderSuggestionRecords(const Records& list) {
  if (list.empty()) return;
  us_.withDEK([&](std::string_view key) {
    for (const auto& r : list) {
      auto k = services::crossdevice::splitSenderSuggestionKey(r.LogicalKey);
      if (!k) continue;
      const int64_t id = accountID(*us_.db, k->account);
      if (id == 0) continue;
      auto plain = openRecord(key, r);
      if (!plain) continue;
      const std::string now = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(us_.db->clock().Now()));
      auto p = services::crossdevice::senderSuggestionFromPayload(*plain, now);
      auto got = services::crossdevice::ApplySyncedSenderSuggestion(us_.db.get(), id, k->target, k->kind, p.state,
                                                                    !r.Deleted, p.decided_at);
      if (!got) {
        Logf("cloudsync: apply %s %s: %s", r.Namespace.c_str(), r.LogicalKey.c_str(), got.error().Message().c_str());
      }
    }
  });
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

const char* const kTabKinds[] = {"split_inbox_def", "split_inbox_rule", "split_inbox_arrangement",
                                 "split_inbox_arrive_read"};

bool isInline(const std::string& ns) {
  return services::crossdevice::bundleModeFor(ns) || ns == "thread_mute" || ns == "sender_mute" ||
         ns == "sender_images" || ns == "sender_trackers" || ns == "remote_images" || ns == "calendar_visibility" ||
         ns == "account_alias" || ns == "account_default_from";
}

bool isTabKind(const std::string& ns) {
  for (const char* k : kTabKinds) {
    if (ns == k) return true;
  }
  return false;
}

}  // namespace

void userReplay::applyConfigBatch(const Records& batch) {
  bool snapshot = false;
  bool tabs = false;
  std::map<std::string, Records> grouped;
  Records decisions;
  for (const auto& r : batch) {
    if (services::crossdevice::senderDecisionFor(r.Namespace)) {
      decisions.push_back(r);
      continue;
    }
    if (isInline(r.Namespace)) {
      if (applyInlineRecord(r, true) &&
          (services::crossdevice::bundleModeFor(r.Namespace) || r.Namespace == "calendar_visibility" ||
           r.Namespace == "account_default_from")) {
        snapshot = true;
      }
      continue;
    }
    if (isTabKind(r.Namespace)) {
      tabs = true;
      continue;
    }
    grouped[r.Namespace].push_back(r);
  }
  std::vector<const metasync::SyncRecord*> unblocks;
  for (const auto& [r, superseded] : latestPerSender(decisions)) {
    if (!superseded) {
      applySenderDecisionSynced(*services::crossdevice::senderDecisionFor(r->Namespace), nullptr, *r);
    } else if (r->Deleted && r->Namespace == "sender_block") {
      unblocks.push_back(r);
    }
  }
  // A block withdrawn beside a newer decision of another kind (the device's
  // own change, or the feed's withdrawal of the older of two decisions) is
  // passed over, but the block ends all the same: its mail leaves Blocked
  // unless the sender is blocked still.
  for (const auto* r : unblocks) {
    auto [address, sender, found] = splitConfigKey(r->LogicalKey);
    const int64_t id = found ? accountID(*us_.db, address) : 0;
    if (id == 0) continue;
    auto turn = senderTurn(*us_.db, r->LogicalKey);
    moveSenderMail(id, sender, "block", true);
  }
  auto list = [&](const char* ns) -> const Records& {
    static const Records none;
    auto it = grouped.find(ns);
    return it == grouped.end() ? none : it->second;
  };
  if (applyPayloadRecords(list("account_signature")) > 0) snapshot = true;
  if (applyEmailSnoozeRecords(list("email_snooze")) > 0) snapshot = true;
  {
    // Set-aside marks and notes travel as one list, in batch order.
    Records marks;
    for (const auto& r : batch) {
      if (r.Namespace == "email_set_aside" || r.Namespace == "email_notes") marks.push_back(r);
    }
    if (applySetAsideNoteRecords(marks) > 0) snapshot = true;
  }
  if (applyPayloadRecords(list("calendar_day_label")) > 0) snapshot = true;
  if (applyPayloadRecords(list(services::calendar::kAnswerKind)) > 0) snapshot = true;
  if (applyGroupRecords(list("checklist_task")) > 0) snapshot = true;
  applyPayloadRecords(list("calendar_working_hours"));  // not on the phone
  const int asks = applyPayloadRecords(list("thread_ask_state"));
  const int highlights = applyPayloadRecords(list("highlight_state"));
  if (asks + highlights > 0) snapshot = true;
  if (snapshot && us_.engine && us_.engine->OnLumbetSnapshot) us_.engine->OnLumbetSnapshot(us_.userID);
  if (snapshot && us_.engine) us_.engine->kickLumbetSnapshotSoon(us_.userID);

  applyGroupRecords(list("watch_prompt"));
  applyGroupRecords(list("sender_curation"));
  applyGroupRecords(list("ai_directives"));
  applySenderSuggestionRecords(list("sender_suggestion"));
  if (tabs) {
    // Definitions land before the rules that name them.
    std::set<int64_t> touched;
    us_.withDEK([&](std::string_view key) {
      groupMap groups;
      bool read = false;
      for (const char* kind : kTabKinds) {
        for (const auto& r : batch) {
          if (r.Namespace != kind) continue;
          if (!read && r.Namespace != kTabKinds[0]) {
            groups = cloudGroupMap(key);
            read = true;
          }
          applySplitInboxRecord(key, touched, r, read ? &groups : nullptr);
        }
      }
    });
    recategorizeTouchedGroups(touched);
  }
}

replayStats userReplay::replayConfigRecords(const std::string& address) {
  HubStore* store = us_.engine ? us_.engine->store() : nullptr;
  if (!store || !us_.db) return {};
  replayStats stats;
  std::map<std::string, std::string> marks;
  if (auto m = db::ListUserSettings(*us_.db, kDecisionMarkScope)) marks = std::move(*m);

  auto read = [&](const std::string& ns, bool logged) -> std::optional<Records> {
    auto got = store->RecordsInNamespace(us_.userID, ns);
    if (!got) {
      if (logged) {
        Logf("cloudsync: %s replay for %s: read records: %s", ns.c_str(), address.c_str(),
             got.error().Message().c_str());
      }
      return std::nullopt;
    }
    return std::move(*got);
  };
  auto mine = [&](const char* kind, bool logged) {
    Records out;
    if (auto records = read(kind, logged)) {
      for (auto& r : *records) {
        if (forAccount(r.LogicalKey, address)) out.push_back(std::move(r));
      }
    }
    return out;
  };

  // 1. Sender decisions, the latest clock of each sender only.
  Records decisions;
  for (const char* kind : kDecisionKinds) {
    Records got = mine(kind, true);
    std::move(got.begin(), got.end(), std::back_inserter(decisions));
  }
  std::vector<const metasync::SyncRecord*> latest;
  for (const auto& [r, superseded] : latestPerSender(decisions)) {
    if (superseded) {
      ++stats.decisionsSkipped;
    } else {
      latest.push_back(r);
    }
  }
  applySenderDecisionsAtStart(latest, marks, stats);
  // 2. Inline kinds of the account.
  for (const char* kind : {"thread_mute", "sender_mute", "calendar_visibility", "sender_images", "sender_trackers"}) {
    for (const auto& r : mine(kind, false)) applyInlineRecord(r, false);
  }
  if (auto records = read("remote_images", false)) {
    for (const auto& r : *records) applyInlineRecord(r, false);
  }
  for (const auto& r : mine("account_alias", false)) applyInlineRecord(r, false);
  for (const char* kind : kBundleKinds) {
    for (const auto& r : mine(kind, true)) applyInlineRecord(r, false);
  }
  // 3. Compose settings: keyed by the address alone.
  for (const char* kind : {"account_signature", "account_default_from"}) {
    auto records = read(kind, false);
    if (!records) continue;
    Records own;
    for (const auto& r : *records) {
      if (EqualFoldASCII(TrimSpace(r.LogicalKey), address)) own.push_back(r);
    }
    if (std::string(kind) == "account_signature") {
      applySignatureRecords(own);
    } else {
      for (const auto& r : own) applyDefaultFromRecord(r.LogicalKey, r.Deleted);
    }
  }
  // 4. The whole user's calendar labels, working hours and to-dos.
  for (const char* kind : {"calendar_day_label", "calendar_working_hours"}) {
    if (auto records = read(kind, false); records && !records->empty()) applyPayloadRecords(*records);
  }
  if (auto records = read("checklist_task", false); records && !records->empty()) applyGroupRecords(*records);
  // 5. Per-message records of the account, and its invitations' answers.
  replayEmailSnoozeRecords(address);
  replaySetAsideNoteRecords(address);
  applyPayloadRecords(mine(services::calendar::kAnswerKind, true));
  // 6. Tabs: every group's records, then the account's own group.
  stats.groups = replaySplitInboxRecords(address);
  // 7. Watches and curation, directives.
  if (auto records = read("watch_prompt", true)) {
    applyGroupRecords(*records);
    if (auto curation = read("sender_curation", false)) applyGroupRecords(*curation);
  }
  if (auto records = read("ai_directives", true)) applyGroupRecords(*records);
  // 8. Ask and highlight states of the account.
  for (const char* kind : {"thread_ask_state", "highlight_state"}) {
    auto records = read(kind, true);
    if (!records) continue;
    Records own;
    for (const auto& r : *records) {
      auto k = std::string(kind) == "thread_ask_state" ? services::crossdevice::splitAskStateKey(r.LogicalKey)
                                                       : services::crossdevice::splitHighlightStateKey(r.LogicalKey);
      if (k && EqualFoldASCII(TrimSpace(k->account), address)) own.push_back(r);
    }
    applyPayloadRecords(own);
  }
  // 9. Sender suggestions.
  if (auto records = read("sender_suggestion", false)) applySenderSuggestionRecords(*records);
  Logf("cloudsync: user=%s replay %s: %s", us_.userID.c_str(), address.c_str(), stats.String().c_str());
  return stats;
}

namespace {

// The replay as the engine holds it.
class engineReplay final : public RecordReplay {
 public:
  void ApplyPushed(userSync& us, const Records& batch) override { userReplay(us).applyConfigBatch(batch); }
  void ReplayAtStart(userSync& us, const std::string& address) override { userReplay(us).replayConfigRecords(address); }
};

}  // namespace

void AttachReplay(Engine& engine) { engine.setReplay(std::make_unique<engineReplay>()); }

}  // namespace kestiva::server::cloudsync
