// Which store the hub runs on: the embedded SQLite files in the data
// directory ("local", the default) or a PostgreSQL database that several
// hub processes share ("postgres").
//
//   KESTIVA_SYNC_BACKEND          "local" or "postgres"
//   KESTIVA_SYNC_DATABASE         a libpq connection string or URI, without
//                                 a password
//   KESTIVA_SYNC_DATABASE_PASSWORD_FILE
//                                 a file holding the password (default: the
//                                 credential "kestiva-db-password" in
//                                 $CREDENTIALS_DIRECTORY, when present)
//   KESTIVA_SYNC_DATABASE_POOL    connections per process (default 8)
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/text.h"
#include "core/keys/bytes.h"
#include "server/cmd/kestiva-sync/internal.h"
#include "server/cmd/kestiva-sync/test_settings.h"
#include "server/internal/store/pg/pg_store.h"
#include "server/internal/vault/vault.h"

namespace kestiva::server::cli {

namespace {

Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read %s: cannot open", path.c_str()));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Result<std::unique_ptr<store::Store>> OpenStoreFromEnv(const std::string& dir, const DatabasePause& wait_for_database) {
  const std::string backend = EnvOr("KESTIVA_SYNC_BACKEND", "local");
  if (backend == "local") return store::Store::Open(dir);
  if (backend != "postgres") {
    return Fail(Error::New("KESTIVA_SYNC_BACKEND=" + Quote(backend) + " not supported (\"local\" or \"postgres\")"));
  }
  std::string conninfo = EnvOr("KESTIVA_SYNC_DATABASE");
  if (conninfo.empty()) return Fail(Error::New("KESTIVA_SYNC_BACKEND=postgres needs KESTIVA_SYNC_DATABASE"));
  auto has = db::pg::HasPassword(conninfo);
  if (!has) return Fail(Wrap("KESTIVA_SYNC_DATABASE", has.error()));
  // A password on a unit's command or environment line is readable by
  // anyone who can list the unit; it comes from a file.
  if (*has) {
    return Fail(Error::New("KESTIVA_SYNC_DATABASE holds a password: put it in KESTIVA_SYNC_DATABASE_PASSWORD_FILE"));
  }
  std::string pw_file = EnvOr("KESTIVA_SYNC_DATABASE_PASSWORD_FILE");
  if (pw_file.empty() && !EnvOr("CREDENTIALS_DIRECTORY").empty()) {
    const std::string cred = EnvOr("CREDENTIALS_DIRECTORY") + "/kestiva-db-password";
    if (::access(cred.c_str(), R_OK) == 0) pw_file = cred;
  }
  if (!pw_file.empty()) {
    auto pw = ReadSecretFile(pw_file);
    if (!pw) return Fail(pw.error());
    auto with = db::pg::WithPassword(conninfo, *pw);
    if (!with) return Fail(with.error());
    conninfo = std::move(*with);
  }
  store::PgOptions opts;
  opts.conninfo = std::move(conninfo);
  if (const std::string n = EnvOr("KESTIVA_SYNC_DATABASE_POOL"); !n.empty()) {
    opts.pool_size = static_cast<size_t>(std::max(1L, std::min(256L, std::strtol(n.c_str(), nullptr, 10))));
  }
  opts.wait_for_server = wait_for_database;
  // The service's lease, but in the tests' copy of the program, which may
  // take a shorter one from its test (test_settings.h).
  if (auto lease = TestOwnerLease(store::PgShared::kOwnerLease)) opts.owner_lease = *lease;
  auto s = store::PgStore::Open(opts);
  if (!s && Is(s.error(), db::pg::kErrRefused)) {
    return Fail(Error::WithCause("KESTIVA_SYNC_DATABASE: " + s.error().Message() +
                                     ": check the server, role and database it names and the password the hub is given",
                                 s.error()));
  }
  if (!s) return Fail(s.error());
  return std::unique_ptr<store::Store>(std::move(*s));
}

Result<std::string> DeriveFromVaultKey(std::string_view purpose) {
  auto key = vault::LoadLocalKey(vault::Options{.create_key_file = false});
  if (!key) return Fail(key.error());
  auto out = keys::HKDF(std::string_view(*key), "kestiva-sync derived keys", purpose, 32);
  return std::string(std::string_view(out));
}

Result<std::string> VaultKeyFingerprint() {
  auto derived = DeriveFromVaultKey("vault key fingerprint");
  if (!derived) return Fail(derived.error());
  return keys::Hex(std::string_view(*derived).substr(0, 8));
}

}  // namespace kestiva::server::cli
