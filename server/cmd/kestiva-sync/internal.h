// Helpers shared by the files of kestiva-sync.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"

namespace kestiva::server::store {
class Store;
}

namespace kestiva::server::cli {

inline constexpr const char* kUnitName = "kestiva-sync.service";

// The variable's value, or the fallback when it is unset or empty.
std::string EnvOr(const char* name, const std::string& fallback = "");
// $HOME, else the password database's entry; "" when unknown.
std::string HomeDir();
// Lenient readers of peer JSON: a missing or mistyped member reads as
// empty, zero or false.
std::string JsonString(const Json& j, const char* key);
int64_t JsonInt(const Json& j, const char* key);
bool JsonBool(const Json& j, const char* key);

// The store the settings name (backend.cc): the data directory's SQLite
// files, or the PostgreSQL database of KESTIVA_SYNC_BACKEND=postgres. With
// `wait_for_database`, a database that cannot be reached yet is waited for,
// pausing through it between attempts (it returns false to end the wait).
using DatabasePause = std::function<bool(std::chrono::steady_clock::duration)>;
Result<std::unique_ptr<store::Store>> OpenStoreFromEnv(const std::string& dir,
                                                       const DatabasePause& wait_for_database = {});
// A 32-byte key derived from the vault key for `purpose`: the same in
// every process that holds the vault key.
Result<std::string> DeriveFromVaultKey(std::string_view purpose);
// What the store keeps to recognise the vault key: a value derived from
// it, which tells nothing of the key.
Result<std::string> VaultKeyFingerprint();

}  // namespace kestiva::server::cli
