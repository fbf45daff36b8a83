// The hub's identity when the processes of one address share it through a
// KeyTable: row 0 holds the identity seed and row 1 the rotation statement
// that vouches for it, both sealed by the vault. The identity directory
// still gets identity.pub, for the hub's own commands (connect-link,
// e2e fingerprint).
#pragma once

#include <optional>
#include <string>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/e2e/config.h"
#include "core/e2e/ring.h"

namespace kestiva::e2e {

struct SharedIdentity {
  Identity identity;
  std::optional<Rotation> rotation;  // while it holds and vouches for `identity`
};

// The table's identity. A table without one takes in the identity files of
// `dir` (identity.key and identity.rot.json), so paired devices keep their
// pin; without files a new identity is made. The files are left as they
// were (the table is what counts from then on), so the embedded store can
// still be run on the directory. A stored identity that does not open
// fails: a new one would cut every paired device off.
Result<SharedIdentity> LoadOrCreateSharedIdentity(KeyTable& table, const std::string& dir, Sealer* sealer,
                                                  TimePoint now);
// Replaces the table's identity with a new one and a statement of the old
// one that vouches for it for 30 days.
Result<Identity> RotateSharedIdentity(KeyTable& table, const std::string& dir, Sealer* sealer, TimePoint now);

}  // namespace kestiva::e2e
