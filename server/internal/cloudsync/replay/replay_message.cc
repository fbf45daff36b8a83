// Per-message records on the hub: a message's note, its set-aside mark
// and its snooze, pushed by a device or replayed from the record store at
// an account's start. The message is named by its account's address and
// its Message-ID; a record whose message is not stored yet waits in the
// pending table and applies when the message arrives.
//
// Notes and set-aside marks keep the clock last applied per key, so a
// replay of the same record writes nothing. Snoozes compare with the
// stored row instead, and a snooze whose wake time is more than a day
// gone (and that never fired) does not create one.
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/db/accounts/accounts.h"
#include "core/db/crossdevice/outbox.h"
#include "core/db/crossdevice/pending.h"
#include "core/db/lumbet/lumbet.h"
#include "core/db/messages/emails.h"
#include "core/db/messages/notes.h"
#include "core/db/messages/resolve.h"
#include "core/db/triage/triage.h"
#include "core/db/views/participants.h"
#include "core/metasync/metasync.h"
#include "core/services/crossdevice/dispatch.h"
#include "core/services/crossdevice/metasync.h"
#include "core/services/operations/synced_changes.h"
#include "server/internal/cloudsync/user_sync.h"

namespace kestiva::server::cloudsync {

namespace {

constexpr auto kSnoozeStale = std::chrono::hours(24);

using MessageRecords = std::vector<metasync::SyncRecord>;

// (account lower-cased and trimmed, Message-ID trimmed), or nullopt when
// the key does not name a message.
std::optional<std::pair<std::string, std::string>> messageKey(const std::string& key) {
  auto [account, mid, found] = splitConfigKey(key);
  if (!found) return std::nullopt;
  std::string m(TrimSpace(mid));
  if (m.empty()) return std::nullopt;
  return std::make_pair(ToLowerASCII(TrimSpace(account)), std::move(m));
}

std::string noteOf(const std::string& plain) {
  auto j = ParseJSON(plain);
  if (!j || !j->is_object()) return "";
  auto it = j->find("note");
  return it != j->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool snoozeRecordStale(TimePoint now, const std::string& snooze_until, const std::string& fired_at) {
  if (!fired_at.empty()) return false;
  auto until = ParseRFC3339(TrimSpace(snooze_until));
  if (!until) return true;
  return *until < now - kSnoozeStale;
}

// ---- Notes and set-aside marks.

bool userReplay::applySetAsideNoteRecord(const std::string& ns, const std::string& key, const std::string& plain,
                                         const std::string& hlc, bool deleted) {
  if (ns != "email_set_aside" && ns != "email_notes") return false;
  auto k = messageKey(key);
  if (!k) return false;
  const auto& [account, mid] = *k;
  const std::string logical = services::crossdevice::LogicalKey(account, mid);
  auto id = db::ResolveEmailIDByMessage(*us_.db, account, mid);
  if (!id) return false;
  if (!*id) {
    if (Error err = db::PutPendingMetadata(*us_.db, account, mid, ns, plain, hlc, deleted,
                                           services::crossdevice::laterClock())) {
      Logf("cloudsync: buffer %s %s: %s", ns.c_str(), key.c_str(), err.Message().c_str());
    }
    return false;
  }
  const std::string& email = **id;
  if (!services::crossdevice::AppliedHLCWins(*us_.db, ns, logical, hlc)) return false;
  bool wrote = false;
  Error err;
  if (ns == "email_notes") {
    const std::string text = deleted ? "" : noteOf(plain);
    auto current = db::GetEmailNote(*us_.db, email);
    const std::string stored = current ? *current : "";
    const bool same = (TrimSpace(text).empty() && TrimSpace(stored).empty()) || text == stored;
    if (!same) {
      err = db::SetEmailNote(*us_.db, email, text);
      wrote = !err;
    }
  } else {
    const std::string at = deleted ? "" : services::operations::setAsideAtFromPayload(plain);
    auto mark = db::GetEmailSetAsideAt(*us_.db, email);
    const bool set = mark && mark->second;
    const bool same = deleted ? !set : (set && !at.empty() && at == mark->first);
    if (!same) {
      err = db::SetEmailSetAsideAt(*us_.db, email, !deleted, at);
      wrote = !err;
    }
  }
  if (err) {
    Logf("cloudsync: apply %s %s: %s", ns.c_str(), key.c_str(), err.Message().c_str());
    return false;
  }
  // Recorded also when nothing changed, so the next replay stops earlier.
  if (!hlc.empty()) Ignore(db::RecordAppliedHLC(*us_.db, ns, logical, hlc));
  return wrote;
}

int userReplay::applySetAsideNoteRecords(const MessageRecords& list) {
  if (list.empty() || !us_.db) return 0;
  int changed = 0;
  us_.withDEK([&](std::string_view key) {
    for (const auto& r : list) {
      std::string plain;
      if (!r.Deleted && !r.Payload.empty()) {
        auto p = metasync::OpenPayload(key, r);
        if (!p) {
          Logf("cloudsync: %s %s: payload will not decrypt, skipped: %s", r.Namespace.c_str(), r.LogicalKey.c_str(),
               p.error().Message().c_str());
          continue;
        }
        plain = std::move(*p);
      }
      if (applySetAsideNoteRecord(r.Namespace, r.LogicalKey, plain, r.HLC, r.Deleted)) ++changed;
    }
  });
  return changed;
}

// ---- Snoozes.

bool userReplay::applyEmailSnoozeRecord(const std::string& key, const std::string& plain, const std::string& hlc,
                                        bool deleted, TimePoint now) {
  auto k = messageKey(key);
  if (!k) return false;
  const auto& [account, mid] = *k;
  auto id = db::ResolveEmailIDByMessage(*us_.db, account, mid);
  if (!id) return false;
  if (!*id) {
    if (!deleted) {
      auto rec = services::operations::ParseSnoozeRecord(plain);
      if (snoozeRecordStale(now, rec.SnoozeUntil, rec.FiredAt)) return false;
    }
    // Buffered under the trimmed Message-ID, as the arriving message's is:
    // an untrimmed one would never match and never drain.
    if (Error err = db::PutPendingMetadata(*us_.db, account, mid, "email_snooze", plain, hlc, deleted,
                                           services::crossdevice::laterClock())) {
      Logf("cloudsync: buffer email_snooze %s: %s", key.c_str(), err.Message().c_str());
    }
    return false;
  }
  const std::string& email = **id;
  auto before = db::GetEmailSnoozeRow(*us_.db, email);
  if (!before) return false;
  if (deleted) {
    if (!before->found) return false;
    if (Error err = db::ClearEmailSnooze(*us_.db, email)) {
      Logf("cloudsync: clear email_snooze %s: %s", key.c_str(), err.Message().c_str());
      return false;
    }
    return true;
  }
  auto rec = services::operations::ParseSnoozeRecord(plain);
  if (TrimSpace(rec.SnoozeUntil).empty()) return false;
  if (!before->found && snoozeRecordStale(now, rec.SnoozeUntil, rec.FiredAt)) return false;
  if (Error err = db::ApplySyncedEmailSnooze(*us_.db, email, rec.SnoozeUntil, rec.Condition, rec.Kind, rec.SnoozedAt,
                                             rec.FiredAt)) {
    Logf("cloudsync: apply email_snooze %s: %s", key.c_str(), err.Message().c_str());
    return false;
  }
  // A snooze that moved extends to the rest of the conversation.
  auto after = db::GetEmailSnoozeRow(*us_.db, email);
  const bool unfiredBefore = before->found && before->row.FiredAt.empty();
  if (after && after->found && after->row.FiredAt.empty() &&
      (!unfiredBefore || before->row.SnoozeUntil != rec.SnoozeUntil) && rec.Kind == "snooze") {
    auto e = db::GetEmail(*us_.db, email);
    if (e && e->ThreadID && !e->ThreadID->empty()) {
      auto a = db::GetAccount(*us_.db, e->AccountID);
      if (a) {
        auto unsnoozed = unsnoozedMembers(*e);
        auto n =
            db::SnoozeThreadAt(*us_.db, *e->ThreadID, a->GroupID, rec.SnoozeUntil, rec.Condition, after->row.CreatedAt);
        if (!n) Logf("cloudsync: email_snooze %s: thread extend: %s", key.c_str(), n.error().Message().c_str());
        if (n && *n > 0) publishSnoozesGiven(unsnoozed, rec.SnoozeUntil);
      }
    }
  }
  return true;
}

std::vector<std::string> userReplay::unsnoozedMembers(const db::EmailDB& e) {
  std::vector<std::string> out;
  auto members = db::GetThreadMessages(*us_.db, e.ThreadID.value_or(""), {e.AccountID});
  if (!members) return out;
  for (const auto& m : *members) {
    if (m.ID == e.ID) continue;
    auto row = db::GetEmailSnoozeRow(*us_.db, m.ID);
    if (row && (!row->found || !row->row.FiredAt.empty())) out.push_back(m.ID);
  }
  return out;
}

void userReplay::publishSnoozesGiven(const std::vector<std::string>& ids, const std::string& until) {
  // The conversation's messages the extension gave a snooze that no device
  // recorded (ones the device did not hold, or that the hub moved with
  // the conversation): a snooze the hub holds is held on every device.
  for (const std::string& id : ids) {
    auto row = db::GetEmailSnoozeRow(*us_.db, id);
    if (!row || !row->found || !row->row.FiredAt.empty() || row->row.SnoozeUntil != until) continue;
    auto e = db::GetEmail(*us_.db, id);
    if (!e) continue;
    services::operations::SnoozeRecord r{row->row.SnoozeUntil, row->row.Condition, row->row.Kind, row->row.CreatedAt,
                                         ""};
    us_.recordOwnSnooze(*e, services::operations::SnoozeRecordPayload(r));
  }
}

int userReplay::applyEmailSnoozeRecords(const MessageRecords& list) {
  if (list.empty() || !us_.db) return 0;
  int changed = 0;
  us_.withDEK([&](std::string_view key) {
    for (const auto& r : list) {
      std::string plain;
      if (!r.Deleted && !r.Payload.empty()) {
        auto p = metasync::OpenPayload(key, r);
        if (!p) {
          Logf("cloudsync: email_snooze %s: payload will not decrypt, skipped: %s", r.LogicalKey.c_str(),
               p.error().Message().c_str());
          continue;
        }
        plain = std::move(*p);
      }
      if (applyEmailSnoozeRecord(r.LogicalKey, plain, r.HLC, r.Deleted, us_.db->clock().Now())) ++changed;
    }
  });
  return changed;
}

// ---- Replay.

namespace {

MessageRecords accountRecords(HubStore* store, const std::string& user_id, const std::string& ns,
                       const std::string& address) {
  MessageRecords out;
  auto got = store->RecordsInNamespace(user_id, ns);
  if (!got) {
    Logf("cloudsync: %s replay for %s: read records: %s", ns.c_str(), address.c_str(), got.error().Message().c_str());
    return out;
  }
  for (auto& r : *got) {
    auto [account, rest, found] = splitConfigKey(r.LogicalKey);
    (void)rest;
    if (found && EqualFoldASCII(account, address)) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

void userReplay::replaySetAsideNoteRecords(const std::string& address) {
  HubStore* store = us_.engine ? us_.engine->store() : nullptr;
  if (!store || !us_.db) return;
  for (const char* ns : {"email_set_aside", "email_notes"}) {
    applySetAsideNoteRecords(accountRecords(store, us_.userID, ns, address));
  }
}

void userReplay::replayEmailSnoozeRecords(const std::string& address) {
  HubStore* store = us_.engine ? us_.engine->store() : nullptr;
  if (!store || !us_.db) return;
  applyEmailSnoozeRecords(accountRecords(store, us_.userID, "email_snooze", address));
}

}  // namespace kestiva::server::cloudsync
