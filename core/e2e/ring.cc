#include "core/e2e/ring.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/log.h"
#include "core/base/random.h"
#include "core/e2e/internal.h"
#include "core/keys/curve.h"

namespace kestiva::e2e {
namespace {

constexpr auto kNewKeyAge = std::chrono::hours(24);
constexpr auto kAdvertised = std::chrono::hours(48);
constexpr auto kEraseAge = std::chrono::hours(48) + std::chrono::minutes(15);

// The key files' names in `dir`, sorted.
Result<std::vector<std::string>> KeyFileNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Errorf("open %s: %s", dir.c_str(), std::strerror(errno)));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".key") == 0) names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string Ring::PathOf(uint32_t kid) const { return dir_ + "/" + std::to_string(kid) + ".key"; }

Result<std::vector<Ring::EpochKey>> Ring::LoadKeys(bool erase_bad) const {
  auto names = KeyFileNames(dir_);
  if (!names) return Fail(names.error());
  std::vector<EpochKey> keys;
  for (const std::string& name : *names) {
    const std::string path = dir_ + "/" + name;
    auto kf = ReadKeyFile(path, sealer_);
    if (!kf) {
      if (erase_bad) {
        Logf("e2e: dropping unreadable epoch key %s: %s", name.c_str(), kf.error().Message().c_str());
        EraseFile(path);
      }
      continue;
    }
    auto pub = keys::X25519Public(kf->key);
    if (!pub) {
      if (erase_bad) {
        Logf("e2e: dropping bad epoch key %s: %s", name.c_str(), pub.error().Message().c_str());
        EraseFile(path);
      }
      continue;
    }
    keys.push_back(EpochKey{kf->kid, std::move(kf->key), std::move(*pub), TimePoint(std::chrono::seconds(kf->created))});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const EpochKey& a, const EpochKey& b) { return a.created > b.created; });
  return keys;
}

std::vector<Ring::EpochKey> Ring::FromRows(const std::vector<KeyTable::Row>& rows, std::vector<uint32_t>* bad) const {
  std::vector<EpochKey> keys;
  for (const KeyTable::Row& row : rows) {
    auto key = sealer_->Open(row.key);
    if (!key) {
      if (bad) {
        Logf("e2e: dropping unreadable epoch key %u: %s", row.kid, key.error().Message().c_str());
        bad->push_back(row.kid);
      }
      continue;
    }
    auto pub = keys::X25519Public(*key);
    if (!pub) {
      if (bad) {
        Logf("e2e: dropping bad epoch key %u: %s", row.kid, pub.error().Message().c_str());
        bad->push_back(row.kid);
      }
      continue;
    }
    keys.push_back(EpochKey{row.kid, std::move(*key), std::move(*pub), TimePoint(std::chrono::seconds(row.created))});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const EpochKey& a, const EpochKey& b) { return a.created > b.created; });
  return keys;
}

Result<std::unique_ptr<Ring>> Ring::OpenShared(KeyTable* table, const std::string& files_dir, Sealer* sealer,
                                               Clock* clock) {
  // The table is read by every process of the address: no private key
  // goes into it in the clear.
  if (sealer == nullptr) return Fail(Error::New("e2e: a shared key ring needs a sealer"));
  std::unique_ptr<Ring> ring(new Ring(files_dir, sealer, clock != nullptr ? clock : &RealClock(), table));
  if (Error err = ring->MaintainShared(true)) return Fail(err);
  return ring;
}

Result<std::unique_ptr<Ring>> Ring::Open(const std::string& dir, Sealer* sealer, Clock* clock) {
  std::unique_ptr<Ring> ring(new Ring(dir, sealer, clock != nullptr ? clock : &RealClock()));
  if (!dir.empty()) {
    if (Error err = MakePrivateDir(dir)) return Fail(err);
    auto keys = ring->LoadKeys(true);
    if (!keys) return Fail(keys.error());
    ring->keys_ = std::move(*keys);
  }
  if (Error err = ring->Maintain()) return Fail(err);
  return ring;
}

Error Ring::Reload() {
  std::unique_lock order(shared_mu_, std::defer_lock);
  Result<std::vector<EpochKey>> keys = std::vector<EpochKey>();
  if (table_ != nullptr) {
    order.lock();
    auto rows = table_->Rows();
    if (!rows) return rows.error();
    keys = FromRows(*rows, nullptr);
  } else {
    if (dir_.empty()) return {};
    keys = LoadKeys(false);
    if (!keys) return keys.error();
  }
  // The maintainer erases on its own schedule; an old key must not be
  // advertised here meanwhile.
  const TimePoint now = clock_->Now();
  std::erase_if(*keys, [&](const EpochKey& k) { return now - k.created >= kEraseAge; });
  std::unique_lock lock(mu_);
  keys_ = std::move(*keys);
  return {};
}

void Ring::EraseLocked(const EpochKey& k) {
  if (!dir_.empty()) EraseFile(PathOf(k.kid));
}

Result<Ring::EpochKey> Ring::NewKey(uint32_t after, bool first, TimePoint now) const {
  uint32_t kid;
  if (!first) {
    kid = after + 1;  // wraps modulo 2^32
  } else {
    auto r = TryRandomBytes(4);
    if (!r) return Fail(r.error());
    kid = GetU32(*r, 0) >> 1;
  }
  auto kp = keys::NewX25519();
  if (!kp) return Fail(kp.error());
  if (kid == 0) kid = 1;
  return EpochKey{kid, std::move(kp->priv), std::move(kp->pub), now};
}

Error Ring::MakeKeyLocked(TimePoint now) {
  auto made = NewKey(keys_.empty() ? 0 : keys_.front().kid, keys_.empty(), now);
  if (!made) return made.error();
  EpochKey k = std::move(*made);
  if (!dir_.empty()) {
    if (Error err = WriteKeyFile(PathOf(k.kid), k.priv, UnixSeconds(now), k.kid, sealer_)) {
      return Wrap("e2e: persist epoch key", err);
    }
  }
  keys_.insert(keys_.begin(), std::move(k));
  return {};
}

Error Ring::MaintainShared(bool take_files) {
  std::lock_guard order(shared_mu_);
  std::vector<EpochKey> kept;
  Error edit_err;
  Error err = table_->Update([&](const std::vector<KeyTable::Row>& rows) -> Result<KeyTable::Change> {
    KeyTable::Change change;
    const TimePoint now = clock_->Now();
    std::vector<EpochKey> keys = FromRows(rows, &change.erase);
    kept.clear();
    if (rows.empty() && take_files && !dir_.empty()) {
      // The keys of a hub that kept its ring in files: devices may still
      // seal to them.
      if (auto files = LoadKeys(false)) {
        for (EpochKey& k : *files) {
          if (now - k.created >= kEraseAge) continue;
          auto sealed = sealer_->Seal(k.priv);
          if (!sealed) return Fail(edit_err = Wrap("e2e: persist epoch key", sealed.error()));
          change.put.push_back(KeyTable::Row{k.kid, std::move(*sealed), UnixSeconds(k.created)});
          keys.push_back(std::move(k));
        }
        std::stable_sort(keys.begin(), keys.end(),
                         [](const EpochKey& a, const EpochKey& b) { return a.created > b.created; });
      }
    }
    for (EpochKey& k : keys) {
      if (now - k.created >= kEraseAge) {
        change.erase.push_back(k.kid);
      } else {
        kept.push_back(std::move(k));
      }
    }
    if (kept.empty() || now - kept.front().created >= kNewKeyAge) {
      auto made = NewKey(kept.empty() ? 0 : kept.front().kid, kept.empty(), now);
      if (!made) return Fail(edit_err = made.error());
      auto sealed = sealer_->Seal(made->priv);
      if (!sealed) return Fail(edit_err = Wrap("e2e: persist epoch key", sealed.error()));
      change.put.push_back(KeyTable::Row{made->kid, std::move(*sealed), UnixSeconds(now)});
      kept.insert(kept.begin(), std::move(*made));
    }
    return change;
  });
  if (err) return edit_err ? edit_err : Wrap("e2e: persist epoch key", err);
  {
    std::unique_lock lock(mu_);
    keys_ = std::move(kept);
  }
  if (take_files && !dir_.empty()) {
    // The table holds the ring now; a key file left behind would outlive
    // its key.
    if (auto names = KeyFileNames(dir_)) {
      for (const std::string& name : *names) EraseFile(dir_ + "/" + name);
    }
  }
  return {};
}

Error Ring::Maintain() {
  if (table_ != nullptr) return MaintainShared(false);
  std::unique_lock lock(mu_);
  const TimePoint now = clock_->Now();
  std::vector<EpochKey> kept;
  for (EpochKey& k : keys_) {
    if (now - k.created >= kEraseAge) {
      EraseLocked(k);  // the Secret wipes the private key as it goes
    } else {
      kept.push_back(std::move(k));
    }
  }
  keys_ = std::move(kept);
  if (keys_.empty() || now - keys_.front().created >= kNewKeyAge) return MakeKeyLocked(now);
  return {};
}

void Ring::Run(const Context& ctx, Duration interval) {
  while (SleepFor(ctx, interval)) {
    if (Error err = Maintain()) Logf("e2e: epoch key maintenance: %s", err.Message().c_str());
  }
}

std::vector<Key> Ring::Public() const {
  std::shared_lock lock(mu_);
  std::vector<Key> out;
  for (const EpochKey& k : keys_) out.push_back(Key{k.kid, k.pub, UnixSeconds(k.created + kAdvertised)});
  return out;
}

std::optional<Secret> Ring::Lookup(uint32_t kid) const {
  std::shared_lock lock(mu_);
  for (const EpochKey& k : keys_) {
    if (k.kid == kid) return k.priv;
  }
  return std::nullopt;
}

}  // namespace kestiva::e2e
