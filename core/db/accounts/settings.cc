/*
 * Stores settings as key and value rows, sealed by encryption on request, and builds the sync
 * cursors, the auto-extend switch and the device identity on top of them. Read takes the query as
 * a callable, so one code path serves both a plain database and an open transaction. The device
 * values are created on first use: a plain read comes first, and only if it finds nothing does a
 * write transaction read again and store. Preferences live in a table of their own, scoped by an
 * optional group.
 */
#include "core/db/accounts/settings.h"

#include <memory>

#include "core/base/random.h"
#include "core/base/text.h"
#include "core/encryption/aes.h"
#include "core/encryption/base64.h"
#include "core/keys/keys.h"

namespace kestiva::db {
namespace {

// These names are the stored row keys. Under a changed name the old row is no longer found, and
// the device would get a new identity.
constexpr const char* kDeviceID = "device.id";
constexpr const char* kDevicePriv = "device.keypair.priv";
constexpr const char* kDevicePub = "device.keypair.pub";

// The prefix brings its own trailing dot: "gmail.history_id." with 7 gives "gmail.history_id.7".
std::string Key(const char* prefix, int64_t id) { return prefix + std::to_string(id); }

// The stored form of a row opened: sealed and non-empty rows go through
// Decrypt. An empty value is never sealed, so it opens to itself.
Result<AppSettingValue> Open(const std::string& key, std::string value, bool encrypted) {
  if (!encrypted) return AppSettingValue{std::move(value), false};
  if (value.empty()) return AppSettingValue{"", true};
  auto plain = encryption::Decrypt(value);
  if (!plain) return Fail(Wrap("decrypt app setting " + Quote(key), plain.error()));
  return AppSettingValue{std::move(*plain), true};
}

// The counterpart of Open. An empty value stays as it is even when seal is set, while the row is
// still flagged as encrypted, which is why Open tests for empty before it decrypts.
Result<std::string> Seal(const std::string& key, const std::string& value, bool seal) {
  if (!seal || value.empty()) return value;
  auto sealed = encryption::Encrypt(value);
  if (!sealed) return Fail(Wrap("encrypt app setting " + Quote(key), sealed.error()));
  return sealed;
}

// value and encrypted are replaced together, so the flag describes the stored text even when a key
// changes between sealed and plain.
constexpr const char* kUpsertSetting =
    "INSERT INTO app_settings (key, value, encrypted, updated_at) VALUES (?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, encrypted = excluded.encrypted, "
    "updated_at = CURRENT_TIMESTAMP";

template <class Q>
Result<AppSettingValue> Read(Q&& query_row, const std::string& key) {
  Row r = query_row("SELECT value, encrypted FROM app_settings WHERE key = ?", Args{key});
  // A missing row is not an error but an empty value, so callers cannot tell it from a stored
  // empty one. The test must precede the general one, which would report it as a failure.
  if (Is(r.Err(), kErrNoRows)) return AppSettingValue{};
  if (!r.ok()) return Fail(Wrap("get app setting " + Quote(key), r.Err()));
  return Open(key, r.Text(0), r.Int64(1) != 0);
}

Result<AppSettingValue> ReadInTx(Tx& tx, const std::string& key) {
  return Read([&](std::string_view sql, const Args& a) { return tx.QueryRow(sql, a); }, key);
}

// Does the work of SetAppSetting inside the caller's transaction, so that several settings can be
// written as one step.
Error WriteInTx(Tx& tx, const std::string& key, const std::string& value, bool seal) {
  auto stored = Seal(key, value, seal);
  if (!stored) return stored.error();
  auto r = tx.Exec(kUpsertSetting, {key, *stored, seal});
  if (!r) return Wrap("set app setting " + Quote(key), r.error());
  return {};
}

// A fresh X25519 key pair from the system's random source.
Result<DeviceKeypair> GenerateKeypair() {
  auto kp = keys::GenerateKeypair();
  if (!kp) return Fail(kp.error());
  return DeviceKeypair{std::string(kp->priv.begin(), kp->priv.end()), kp->pub};
}

// Expects base64 text and returns raw bytes, the form in which GenerateKeypair also delivers them.
Result<DeviceKeypair> DecodeKeypair(const std::string& priv_b64, const std::string& pub_b64) {
  auto priv = encryption::Base64Decode(priv_b64);
  if (!priv) return Fail(Wrap("decode device private key", priv.error()));
  auto pub = encryption::Base64Decode(pub_b64);
  if (!pub) return Fail(Wrap("decode device public key", pub.error()));
  return DeviceKeypair{std::move(*priv), std::move(*pub)};
}

}  // namespace

// ---------------------------------------------------------------- app settings

Result<AppSettingValue> GetAppSetting(Database& db, const std::string& key) {
  return Read([&](std::string_view sql, const Args& a) { return db.QueryRow(sql, a); }, key);
}

Error SetAppSetting(Database& db, const std::string& key, const std::string& value, bool seal) {
  auto stored = Seal(key, value, seal);
  if (!stored) return stored.error();
  auto r = db.Exec(kUpsertSetting, {key, *stored, seal});
  if (!r) return Wrap("set app setting " + Quote(key), r.error());
  return {};
}

// Deleting a key that has no row succeeds, as the number of affected rows is not looked at.
Error DeleteAppSetting(Database& db, const std::string& key) {
  auto r = db.Exec("DELETE FROM app_settings WHERE key = ?", {key});
  if (!r) return Wrap("delete app setting " + Quote(key), r.error());
  return {};
}

// ---------------------------------------------------------------- preferences

Error SetPreference(Database& db, const std::string& key, std::optional<int64_t> group_id,
                    const std::string& value) {
  // The table's unique key treats NULL groups as distinct, so a plain
  // upsert would add a second global row. Update-then-insert inside one
  // transaction on the single write connection keeps one row per key and
  // group, the global scope included.
  TimePoint now = std::chrono::system_clock::now();
  return db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    // IS matches NULL with NULL, so an absent group_id finds the global row; "=" would not match
    // it, and each call would insert another.
    auto up = tx.Exec("UPDATE preferences SET value = ?, updated_at = ? WHERE key = ? AND group_id IS ?",
                      {value, now, key, group_id});
    if (!up) return up.error();
    if (up->rows_affected > 0) return {};
    auto ins = tx.Exec("INSERT INTO preferences (key, group_id, value, updated_at) VALUES (?, ?, ?, ?)",
                       {key, group_id, value, now});
    return ins ? Error() : ins.error();
  });
}

// Unlike GetAppSetting, a missing row is returned as an error. Should several rows exist for one
// scope, the highest rowid wins. GroupID stays unset for a global preference.
Result<Preference> GetPreference(Database& db, const std::string& key, std::optional<int64_t> group_id) {
  Row r = db.QueryRow(
      "SELECT key, group_id, value, updated_at FROM preferences WHERE key = ? AND group_id IS ? "
      "ORDER BY rowid DESC LIMIT 1",
      {key, group_id});
  if (!r.ok()) return Fail(r.Err());
  Preference p;
  p.Key = r.Text(0);
  if (!r.IsNull(1)) p.GroupID = r.Int64(1);
  p.Value = r.Text(2);
  p.UpdatedAt = r.IsNull(3) ? std::nullopt : r.Time(3);
  return p;
}

// ---------------------------------------------------------------- cursors

Result<std::string> GetGmailHistoryCursor(Database& db, int64_t account_id) {
  auto v = GetAppSetting(db, Key("gmail.history_id.", account_id));
  if (!v) return Fail(v.error());
  return v->value;
}

Error SetGmailHistoryCursor(Database& db, int64_t account_id, const std::string& cursor) {
  return SetAppSetting(db, Key("gmail.history_id.", account_id), cursor, false);
}

Error ClearGmailHistoryCursor(Database& db, int64_t account_id) {
  return DeleteAppSetting(db, Key("gmail.history_id.", account_id));
}

// A missing, empty or unparsable value reads as no earlier pass; only a failed read is an error.
Result<std::optional<TimePoint>> GetHistoryLastPassAt(Database& db, int64_t account_id) {
  auto v = GetAppSetting(db, Key("history.last_pass.", account_id));
  if (!v) return Fail(v.error());
  if (v->value.empty()) return std::optional<TimePoint>();
  auto t = ParseRFC3339(v->value);
  if (!t) return std::optional<TimePoint>();
  return std::optional<TimePoint>(*t);
}

Error SetHistoryLastPassAt(Database& db, int64_t account_id, TimePoint t) {
  // Rounds down to whole seconds, so the stored time is not later than the given one: 12:00:05.9
  // becomes 12:00:05.
  return SetAppSetting(db, Key("history.last_pass.", account_id),
                       FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t)), false);
}

// On unless switched off: a missing row gives true, and only "0" or "false", after trimming, gives
// false. The comparison is case-sensitive, so "False" still counts as on. A failed read gives true
// along with the error, so the caller must look at both.
std::pair<bool, Error> GetAutoExtendEnabled(Database& db, int64_t group_id) {
  auto v = GetAppSetting(db, Key("auto_extend.enabled.", group_id));
  if (!v) return {true, v.error()};
  std::string_view s = TrimSpace(v->value);
  return {!(s == "0" || s == "false"), Error()};
}

Error SetAutoExtendEnabled(Database& db, int64_t group_id, bool enabled) {
  return SetAppSetting(db, Key("auto_extend.enabled.", group_id), enabled ? "1" : "0", false);
}

// ---------------------------------------------------------------- device identity

Result<std::string> GetOrCreateDeviceID(Database& db) {
  // The common case, an id that already exists, ends here without taking a write transaction.
  auto cur = GetAppSetting(db, kDeviceID);
  if (!cur) return Fail(cur.error());
  if (!cur->value.empty()) return cur->value;
  // Decide inside one write transaction, so that two first callers end
  // with the one id that is stored.
  std::string id;
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    auto again = ReadInTx(tx, kDeviceID);
    if (!again) return again.error();
    if (!again->value.empty()) {
      id = again->value;
      return {};
    }
    id = NewUUID();
    return WriteInTx(tx, kDeviceID, id, false);
  });
  if (err) return Fail(err);
  return id;
}

Result<DeviceKeypair> GetOrCreateDeviceKeypair(Database& db) {
  auto priv = GetAppSetting(db, kDevicePriv);
  if (!priv) return Fail(priv.error());
  auto pub = GetAppSetting(db, kDevicePub);
  if (!pub) return Fail(pub.error());
  // Both halves are needed. Text that does not decode is returned as an error and is not replaced
  // by a new pair.
  if (!priv->value.empty() && !pub->value.empty()) return DecodeKeypair(priv->value, pub->value);

  DeviceKeypair out;
  Error err = db.WriteTx(Context::Background(), WritePriority::kForeground, [&](Tx& tx) -> Error {
    auto p = ReadInTx(tx, kDevicePriv);
    if (!p) return p.error();
    // Read again inside the transaction, because another caller may have stored a pair since the
    // reads above; that pair is then adopted.
    auto q = ReadInTx(tx, kDevicePub);
    if (!q) return q.error();
    if (!p->value.empty() && !q->value.empty()) {
      auto kp = DecodeKeypair(p->value, q->value);
      if (!kp) return kp.error();
      out = std::move(*kp);
      return {};
    }
    // A lone surviving half is useless without its partner: replace both.
    auto kp = GenerateKeypair();
    if (!kp) return kp.error();
    // The private half is sealed and the public half stored plain. Both writes belong to the same
    // transaction, so that halves of different pairs do not end up side by side.
    if (Error e = WriteInTx(tx, kDevicePriv, encryption::Base64Encode(kp->priv), true)) return e;
    if (Error e = WriteInTx(tx, kDevicePub, encryption::Base64Encode(kp->pub), false)) return e;
    out = std::move(*kp);
    return {};
  });
  // The generated pair is handed out only after the transaction has succeeded, so a caller does
  // not get keys that were not stored.
  if (err) return Fail(err);
  return out;
}

}  // namespace kestiva::db
