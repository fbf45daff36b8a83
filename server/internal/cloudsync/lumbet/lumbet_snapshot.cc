// One build of a user's phone glance on the hub: the shared builder over
// the user's mail database with the hub's additions, sealed with the data
// key and stored unless nothing visible changed.
#include <cstring>

#include "core/base/log.h"
#include "core/db/accounts/accounts.h"
#include "core/keys/bytes.h"
#include "core/keys/keys.h"
#include "core/services/actionbox/service.h"
#include "core/wire/wire.h"
#include "server/internal/cloudsync/lumbet/lumbet_schedule.h"

namespace kestiva::server::cloudsync {

// ---- One build

void LumbetSnapshots::claimHubLease(const std::string& user_id) {
  // The last argument takes the lease even when a desktop holds it. A failed claim is only logged
  // and the build goes on, so the snapshot doesn't depend on the lease.
  auto got = lumbet_.store()->ClaimLumbetLease(user_id, kHubLeaseOwner, kHubLeaseMs, true);
  if (!got) lumbet_.snapshotLogf("lumbet: lease claim for %s: %s", user_id.c_str(), got.error().Message().c_str());
}

// Hashes the glance as the phone would see it, together with the key that seals it. The key is
// part of the sum because a new data key must lead to a new store even when the content is the
// same. The leading length byte marks where the key ends and the JSON begins: a 32-byte key gives
// the byte 32. On nullopt the caller stores without comparing.
std::optional<std::array<uint8_t, 32>> LumbetSnapshots::lumbetSnapshotHash(std::string_view key,
                                                                           const wire::LumbetSnapshot& snap) {
  wire::LumbetSnapshot copy = snap;
  // Each build has its own time; left in, it would make every hash differ and nothing would ever
  // count as unchanged.
  copy.GeneratedAt = 0;
  std::string json;
  try {
    json = wire::JSONText(copy);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const char len = static_cast<char>(key.size() % 256);
  const std::string sum = keys::SHA256({std::string_view(&len, 1), key, json});
  if (sum.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), sum.data(), 32);
  return out;
}

// True only when the last store was recent, had the same hash and is still what the store holds.
// An unreadable or absent stored stamp counts as changed, so doubt leads to a store.
bool LumbetSnapshots::lumbetSnapshotUnchanged(const std::string& user_id, const std::array<uint8_t, 32>& hash) {
  int64_t stamp = 0;
  {
    // The lock covers only the copy of the remembered state and is released before the store is
    // asked.
    std::lock_guard lock(lumbetMu);
    auto s = schedLocked(user_id);
    if (s->lastStoreAt == TimePoint{} || s->lastHash != hash ||
        lumbet_.clock().Now() - s->lastStoreAt >= kLumbetUnchangedFor) {
      return false;
    }
    stamp = s->lastStamp;
  }
  // Someone else's upload since our last store: ours goes back in.
  auto stored = lumbet_.store()->GetLumbetSnapshotUpdatedAt(user_id);
  return stored && *stored && **stored == stamp;
}

// Called only after a successful write. Were it called earlier, a failed write would be remembered
// as stored and the next equal build skipped.
void LumbetSnapshots::lumbetSnapshotStored(const std::string& user_id, int64_t stamp,
                                           const std::array<uint8_t, 32>& hash) {
  std::lock_guard lock(lumbetMu);
  auto s = schedLocked(user_id);
  s->lastHash = hash;
  s->lastStamp = stamp;
  s->lastStoreAt = lumbet_.clock().Now();
}

// Returns true only if the key was there, the build reached its end and something set the wanted
// flag handed to the AI hooks. A false result therefore doesn't mean that nothing was stored.
bool LumbetSnapshots::buildLumbetSnapshot(const std::string& user_id, bool force) {
  auto user = lumbet_.users()->User(user_id, false);
  if (!user || !user->DB || !user->Records || !user->WithDEK) return false;
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  bool built = false;
  // The whole build runs inside this callback, because the key is lent to it as a view. Each early
  // return in it leaves built false and the stored snapshot untouched.
  const bool had_key = user->WithDEK([&](std::string_view key) {
    claimHubLease(user_id);
    auto groups = db::ListAccountGroups(*user->DB);
    if (!groups) {
      lumbet_.snapshotLogf("lumbet: list groups for %s: %s", user_id.c_str(), groups.error().Message().c_str());
      return;
    }
    std::vector<int64_t> ids;
    for (const auto& g : *groups) ids.push_back(g.ID);

    services::lumbet::LumbetBuilder b;
    b.DB = user->DB;
    b.ServerSide = true;
    b.clock = &lumbet_.clock();
    auto box = std::make_shared<services::actionbox::ActionBoxService>();
    box->DB = user->DB;
    b.Sources.ActionBox = box;
    b.Sources.DueMarks = services::lumbet::DueMarksFromTags;
    b.Sources.SendStates = services::lumbet::SendStatesFrom(user->Send);
    if (OnTaskReverted) {
      b.Sources.OnTaskReverted = [this, user_id](int64_t group, const db::ChecklistItem& item) {
        OnTaskReverted(user_id, group, item);
      };
    }
    lumbetCachedAIHooks(user_id, b.Sources, wanted);
    auto [ctx, cancel] = WithTimeout(life_, kLumbetBuildDeadline);
    wire::LumbetSnapshot snap = b.BuildLumbetSnapshot(ctx, ids);
    cancel();

    // Caps come from the hub's wiring alone, in the order of LumbetHubCaps; without CapWired the
    // list stays empty.
    snap.Caps.clear();
    if (CapWired) {
      for (const auto& w : LumbetHubCaps()) {
        if (CapWired(w)) snap.Caps.push_back(w);
      }
    }
    if (SyncHealth) {
      auto health = SyncHealth(user_id);
      for (auto& g : snap.Groups) {
        for (auto& a : g.Accounts) {
          if (auto it = health.find(a.ID); it != health.end()) a.SyncHealth = it->second;
        }
      }
    }
    const TimePoint now = lumbet_.clock().Now();
    const LumbetHubAI ai = currentAI();
    for (auto& g : snap.Groups) {
      if (ai.Caught) g.Caught = ai.Caught(user_id, g.ID, now);
      if (ai.MemoryWaiting) g.MemoryWaiting = ai.MemoryWaiting(user_id, g.ID);
    }

    // Taken after caps, sync health and the AI fields are filled in, so that a change in any of
    // them counts as a change of the glance.
    auto hash = lumbetSnapshotHash(key, snap);
    if (force || !hash || !lumbetSnapshotUnchanged(user_id, *hash)) {
      std::string json;
      try {
        json = wire::JSONText(snap);
      } catch (const std::exception& e) {
        lumbet_.snapshotLogf("lumbet: marshal snapshot for %s: %s", user_id.c_str(), e.what());
        return;
      }
      auto sealed = keys::EncryptWithKey(key, json);
      if (!sealed) {
        lumbet_.snapshotLogf("lumbet: encrypt snapshot for %s: %s", user_id.c_str(),
                             sealed.error().Message().c_str());
        return;
      }
      // The same stamp goes to the store and into the remembered state; lumbetSnapshotUnchanged
      // later compares the two for equality.
      const int64_t stamp = lumbet_.nowMillis();
      if (Error e = lumbet_.store()->PutLumbetSnapshot(user_id, *sealed, stamp)) {
        lumbet_.snapshotLogf("lumbet: store snapshot for %s: %s", user_id.c_str(), e.Message().c_str());
        return;
      }
      if (hash) lumbetSnapshotStored(user_id, stamp, *hash);
      lumbet_.users()->OnLumbetSnapshot(user_id);
    }
    // Also reached when the glance was unchanged and nothing was written, but not after a failed
    // seal or store.
    important_.reportGlanceImportant(*user, snap);
    built = true;
  });
  return had_key && built && wanted->load();
}

}  // namespace kestiva::server::cloudsync
