// The sealed channel's keys of hub processes that serve one address from
// a shared store: the identity and the epoch ring are rows of the store,
// sealed by the vault. Whichever process finds an epoch key due makes it
// under the store's lock, and every other process reloads the ring when
// the store tells it of the change.
#include "core/base/log.h"
#include "core/e2e/shared_identity.h"
#include "server/internal/api/internal.h"

namespace kestiva::server::api {

namespace {

constexpr const char* kEpochKind = "epoch";
constexpr const char* kIdentityKind = "identity";

using StoreRow = store::SharedState::KeyRow;

std::vector<e2e::KeyTable::Row> FromStore(const std::vector<StoreRow>& rows) {
  std::vector<e2e::KeyTable::Row> out;
  for (const StoreRow& r : rows) out.push_back(e2e::KeyTable::Row{r.kid, r.sealed, r.created});
  return out;
}

class SharedKeyTable final : public e2e::KeyTable {
 public:
  SharedKeyTable(store::SharedState& sh, std::string kind) : sh_(sh), kind_(std::move(kind)) {}
  ~SharedKeyTable() override {
    if (following_) sh_.OnKeysChanged(nullptr);
  }

  Result<std::vector<Row>> Rows() override {
    auto rows = sh_.Keys(kind_);
    if (!rows) return Fail(rows.error());
    return FromStore(*rows);
  }

  Error Update(const Edit& edit) override {
    return sh_.UpdateKeys(kind_, [&](const std::vector<StoreRow>& held) -> Result<store::SharedState::KeyChange> {
      auto change = edit(FromStore(held));
      if (!change) return Fail(change.error());
      store::SharedState::KeyChange out;
      for (Row& r : change->put) out.put.push_back(StoreRow{r.kid, std::move(r.key), r.created});
      out.erase = std::move(change->erase);
      return out;
    });
  }

  // Reloads `ring` whenever a process changed the keys.
  void Follow(e2e::Ring* ring) {
    following_ = true;
    sh_.OnKeysChanged([ring, mine = kind_](const std::string& kind) {
      if (!kind.empty() && kind != mine) return;
      if (Error e = ring->Reload()) Logf("e2e: epoch key reload: %s", e.Message().c_str());
    });
  }

 private:
  store::SharedState& sh_;
  const std::string kind_;
  bool following_ = false;
};

}  // namespace

E2E::~E2E() {
  // The reload hook goes before the ring it reloads.
  Table.reset();
}

Result<std::pair<std::unique_ptr<e2e::KeyTable>, std::unique_ptr<e2e::Ring>>> OpenSharedRing(
    store::SharedState& shared, const std::string& files_dir, e2e::Sealer* sealer, Clock* clock) {
  auto table = std::make_unique<SharedKeyTable>(shared, kEpochKind);
  auto ring = e2e::Ring::OpenShared(table.get(), files_dir, sealer, clock);
  if (!ring) return Fail(ring.error());
  table->Follow(ring->get());
  return std::make_pair(std::unique_ptr<e2e::KeyTable>(std::move(table)), std::move(*ring));
}

Result<std::pair<e2e::Identity, std::optional<e2e::Rotation>>> LoadSharedIdentity(store::SharedState& shared,
                                                                                  const std::string& dir,
                                                                                  e2e::Sealer* sealer, TimePoint now) {
  SharedKeyTable table(shared, kIdentityKind);
  auto loaded = e2e::LoadOrCreateSharedIdentity(table, dir, sealer, now);
  if (!loaded) return Fail(loaded.error());
  return std::make_pair(std::move(loaded->identity), std::move(loaded->rotation));
}

Result<e2e::Identity> RotateSharedIdentity(store::SharedState& shared, const std::string& data_dir,
                                           e2e::Sealer* sealer, TimePoint now) {
  SharedKeyTable table(shared, kIdentityKind);
  return e2e::RotateSharedIdentity(table, data_dir + "/e2e", sealer, now);
}

}  // namespace kestiva::server::api
