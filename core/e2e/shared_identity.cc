#include "core/e2e/shared_identity.h"

#include "core/e2e/internal.h"

namespace kestiva::e2e {

namespace {

constexpr uint32_t kSeedRow = 0;
constexpr uint32_t kRotationRow = 1;

const KeyTable::Row* RowOf(const std::vector<KeyTable::Row>& rows, uint32_t kid) {
  for (const KeyTable::Row& r : rows) {
    if (r.kid == kid) return &r;
  }
  return nullptr;
}

// The identity of a seed row; the sealer must open it.
Result<Identity> OpenSeed(const KeyTable::Row& row, Sealer& sealer) {
  auto seed = sealer.Open(row.key);
  if (!seed) return Fail(Wrap("e2e: open the stored identity", seed.error()));
  return Identity::FromSeed(*seed);
}

Error SealInto(KeyTable::Change& change, uint32_t kid, std::string_view plain, Sealer& sealer, TimePoint now) {
  auto sealed = sealer.Seal(plain);
  if (!sealed) return Wrap("e2e: seal the identity", sealed.error());
  change.put.push_back(KeyTable::Row{kid, std::move(*sealed), UnixSeconds(now)});
  return {};
}

}  // namespace

Result<SharedIdentity> LoadOrCreateSharedIdentity(KeyTable& table, const std::string& dir, Sealer* sealer,
                                                  TimePoint now) {
  // The table is read by every process of the address.
  if (sealer == nullptr) return Fail(Error::New("e2e: a shared identity needs a sealer"));
  std::optional<Identity> id;
  std::string rotation;
  Error edit_err;
  Error err = table.Update([&](const std::vector<KeyTable::Row>& rows) -> Result<KeyTable::Change> {
    KeyTable::Change change;
    id.reset();
    rotation.clear();
    if (const KeyTable::Row* seed = RowOf(rows, kSeedRow)) {
      auto stored = OpenSeed(*seed, *sealer);
      if (!stored) return Fail(edit_err = stored.error());
      id = std::move(*stored);
      if (const KeyTable::Row* rot = RowOf(rows, kRotationRow)) {
        if (auto text = sealer->Open(rot->key)) rotation.assign(text->begin(), text->end());
      }
      return change;
    }
    auto kf = ReadKeyFile(dir + "/identity.key", sealer);
    if (kf) {
      auto filed = Identity::FromSeed(kf->key);
      if (!filed) return Fail(edit_err = filed.error());
      id = std::move(*filed);
      if (auto text = ReadKeyFile(dir + "/identity.rot.json")) rotation = *text;
    } else if (!IsNotExist(kf.error())) {
      return Fail(edit_err = kf.error());
    } else {
      auto fresh = Identity::New();
      if (!fresh) return Fail(edit_err = fresh.error());
      id = std::move(*fresh);
    }
    if (Error e = SealInto(change, kSeedRow, id->Seed(), *sealer, now)) return Fail(edit_err = e);
    if (!rotation.empty()) {
      if (Error e = SealInto(change, kRotationRow, rotation, *sealer, now)) return Fail(edit_err = e);
    }
    return change;
  });
  if (err) return Fail(edit_err ? edit_err : Wrap("e2e: store the identity", err));
  if (Error e = WriteIdentityPub(dir, id->Public())) return Fail(e);
  std::optional<Rotation> rot = ParseRotation(rotation, id->Public(), now);
  return SharedIdentity{std::move(*id), std::move(rot)};
}

Result<Identity> RotateSharedIdentity(KeyTable& table, const std::string& dir, Sealer* sealer, TimePoint now) {
  // A hub whose identity is still in its files moves it first: the new
  // key must be vouched for by the one devices pinned.
  auto current = LoadOrCreateSharedIdentity(table, dir, sealer, now);
  if (!current) return Fail(current.error());
  std::optional<Identity> next;
  Error edit_err;
  Error err = table.Update([&](const std::vector<KeyTable::Row>& rows) -> Result<KeyTable::Change> {
    KeyTable::Change change;
    const KeyTable::Row* seed = RowOf(rows, kSeedRow);
    if (seed == nullptr) return Fail(edit_err = Error::New("e2e: the stored identity is gone"));
    auto old = OpenSeed(*seed, *sealer);
    if (!old) return Fail(edit_err = old.error());
    auto fresh = Identity::New();
    if (!fresh) return Fail(edit_err = fresh.error());
    Rotation rot = NewRotation(*old, fresh->Public(), UnixSeconds(now) + kRotationLifetimeSeconds);
    if (Error e = SealInto(change, kSeedRow, fresh->Seed(), *sealer, now)) return Fail(edit_err = e);
    if (Error e = SealInto(change, kRotationRow, RotationText(rot), *sealer, now)) return Fail(edit_err = e);
    next = std::move(*fresh);
    return change;
  });
  if (err) return Fail(edit_err ? edit_err : Wrap("e2e: store the identity", err));
  if (Error e = WriteIdentityPub(dir, next->Public())) return Fail(e);
  return std::move(*next);
}

}  // namespace kestiva::e2e
