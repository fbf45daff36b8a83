/*
 * Runs KeyringKeySource against an in-memory keyring and a real key-file directory, and checks
 * KeyringUnavailable separately. World wires both stores to one source under the same service and
 * account, so a test seeds a state, calls GetOrCreateKey and then inspects the keyring, the file
 * and the marker. In the state table the fake keyring's failure switches are set after seeding,
 * and a new World per row keeps state from leaking between rows.
 */
#include "core/encryption/keysource_keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "core/encryption/base64.h"
#include "core/encryption/keysource_file.h"
#include "core/encryption/test_util.h"

namespace kestiva::encryption {
namespace {

using ::testing::HasSubstr;
using testutil::Exists;

Error DBusError(const std::string& name) {
  return Error::WithPayload(name + ": failed", KeyringFault{name, 0, false});
}

// An in-memory keyring whose operations can be made to fail. It stands in
// for states a live Secret Service cannot be driven into from a test
// (locked with the prompt dismissed, a service that answers oddly); the
// real service is exercised in keyring_libsecret_test.cc.
struct FakeKeyring : KeyringBackend {
  std::map<std::pair<std::string, std::string>, std::string> items;
  // A default Error means the operation works; setting one makes each call of that kind fail
  // before it touches items.
  Error get_err, set_err;
  // Takes effect only after a Set, so the first Get can still report a missing entry and the move
  // gets as far as its read-back.
  bool readback_lies = false;
  int sets = 0;

  Result<SecretString> Get(std::string_view s, std::string_view a) override {
    if (get_err) return Fail(get_err);
    auto it = items.find({std::string(s), std::string(a)});
    if (it == items.end()) return Fail(kErrKeyringNotFound);
    // Decodes to a well-formed 32-byte key, so decoding succeeds and it is the comparison with the
    // file key that fails.
    if (readback_lies && sets > 0) return Base64EncodeSecret(std::string(32, '?'));
    return SecretString(it->second);
  }
  Error Set(std::string_view s, std::string_view a, std::string_view v) override {
    if (set_err) return set_err;
    ++sets;
    items[{std::string(s), std::string(a)}] = std::string(v);
    return {};
  }
  Error Delete(std::string_view s, std::string_view a) override {
    items.erase({std::string(s), std::string(a)});
    return {};
  }
};

const std::string kFileKey(32, 'F');
const std::string kOtherKey(32, 'O');

// Members are built in order: tmp must exist before store takes its path, and the directory is
// removed last, after everything that uses it.
struct World {
  testutil::TempDir tmp;
  std::shared_ptr<FakeKeyring> kr = std::make_shared<FakeKeyring>();
  KeyringKeySource src;
  FileKeyStore store{tmp.path + "/keys"};
  World() {
    src.Service = "com.kestiva";
    src.Account = "master-key";
    src.FallbackDir = tmp.path + "/keys";
    src.kr = kr;
  }
  // Gives the decoded key, an empty string when there is no entry, or "?" when the entry does not
  // decode.
  std::string InKeyring() {
    auto it = kr->items.find({"com.kestiva", "master-key"});
    return it == kr->items.end() ? "" : Base64Decode(it->second).value_or("?");
  }
  bool HasFile() { return Exists(store.KeyPath("com.kestiva", "master-key")); }
  bool HasMarker() { return store.MarkerExists("com.kestiva", "master-key"); }
};

// Each row: the state at start, what GetOrCreateKey gives, and where the
// key ends up.
TEST(KeyringKeySourceTest, KeySourceStates) {
  // kNew appears only as an expected result, while the keyring starts as kNone or kOther; kFile is
  // never seeded into the keyring by this table.
  enum Key { kNone, kFile, kOther, kNew };
  struct Case {
    const char* name;
    bool file, marker;
    Key keyring;          // key held by the keyring at start
    Error get_err;        // keyring read failure
    Error set_err;        // keyring write failure
    bool readback_lies;
    // Expectations.
    Key want_key;         // kNew: a fresh key
    const char* want_err; // substring; null = success
    const char* storage;
    bool want_file, want_marker;
    const char* want_log;
  } cases[] = {
      {"first start, working keyring", false, false, kNone, {}, {}, false,
       kNew, nullptr, "keyring", false, true, nullptr},
      {"keyring already holds the key", false, true, kOther, {}, {}, false,
       kOther, nullptr, "keyring", false, true, nullptr},
      {"first start, no secret service", false, false, kNone,
       DBusError("org.freedesktop.DBus.Error.ServiceUnknown"), {}, false,
       kNew, nullptr, "file", true, false, "no usable system keyring"},
      {"first start, no session bus", false, false, kNone,
       Error::New("couldn't determine address of session bus: no address"), {}, false,
       kNew, nullptr, "file", true, false, "less secure"},
      {"file key moves into a working keyring", true, false, kNone, {}, {}, false,
       kFile, nullptr, "keyring", false, true, "moved the master key from the file fallback"},
      {"file key stays when the keyring holds another", true, false, kOther, {}, {}, false,
       kFile, nullptr, "file", true, false, "holds a different key than the file fallback"},
      {"file key stays while no keyring", true, false, kNone,
       DBusError("org.freedesktop.DBus.Error.ServiceUnknown"), {}, false,
       kFile, nullptr, "file", true, false, nullptr},
      {"file key stays when the keyring write fails", true, false, kNone, {},
       Error::New("write refused"), false, kFile, nullptr, "file", true, false, nullptr},
      {"file key stays when read-back differs", true, false, kNone, {}, {}, true,
       kFile, nullptr, "file", true, false, "read-back from the system keyring failed"},
      {"marker and a locked keyring", false, true, kNone,
       DBusError("org.freedesktop.Secret.Error.IsLocked"), {}, false,
       kNone, "this install keeps its key in the system keyring", "", false, true, nullptr},
      {"marker and a dismissed unlock prompt", false, true, kNone,
       Error::New("failed to unlock correct collection '/org/freedesktop/secrets/collection/login'"),
       {}, false, kNone, "will not create a new key in a file", "", false, true, nullptr},
      {"a real keyring error is returned", false, false, kNone,
       DBusError("org.freedesktop.DBus.Error.AccessDenied"), {}, false,
       kNone, "keyring: read \"com.kestiva\": org.freedesktop.DBus.Error.AccessDenied", "", false,
       false, nullptr},
      {"keyring write failure", false, false, kNone, {}, Error::New("disk full"), false,
       kNone, "keyring: write \"com.kestiva\": disk full", "", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    testutil::LogCapture log;
    if (c.file) {
      // WriteKey and WriteMarker return an Error, so false means the seeding worked.
      ASSERT_FALSE(w.store.WriteKey("com.kestiva", "master-key", kFileKey));
    }
    if (c.marker) {
      ASSERT_FALSE(w.store.WriteMarker("com.kestiva", "master-key"));
    }
    if (c.keyring == kOther) w.kr->items[{"com.kestiva", "master-key"}] = Base64Encode(kOtherKey);
    w.kr->get_err = c.get_err;
    w.kr->set_err = c.set_err;
    w.kr->readback_lies = c.readback_lies;

    auto key = w.src.GetOrCreateKey();
    if (c.want_err) {
      ASSERT_FALSE(key);
      EXPECT_THAT(key.error().Message(), HasSubstr(c.want_err));
    } else {
      ASSERT_TRUE(key) << key.error().Message();
      ASSERT_EQ(key->size(), 32u);
      // An empty want stands for kNew: a random key has no value to compare with, so the check is
      // only that it is not the file key.
      std::string want = c.want_key == kFile ? kFileKey : c.want_key == kOther ? kOtherKey : "";
      if (!want.empty()) {
        EXPECT_EQ(*key, want);
      } else {
        EXPECT_NE(*key, kFileKey);
      }
      if (std::string(c.storage) == "keyring") {
        EXPECT_EQ(w.InKeyring(), *key);
      }
      if (c.want_file) {
        EXPECT_EQ(w.store.ReadKey("com.kestiva", "master-key").value_or(""), *key);
      }
      // Base64 is the form kept in the keyring, so that is the form searched for; the key must not
      // reach the log on the warning paths either.
      EXPECT_THAT(log.All(), ::testing::Not(HasSubstr(Base64Encode(*key))));
    }
    // Error rows expect an empty string, because the source records a storage only on success.
    EXPECT_EQ(w.src.Storage(), c.storage);
    EXPECT_EQ(w.HasFile(), c.want_file);
    EXPECT_EQ(w.HasMarker(), c.want_marker);
    if (c.want_log) {
      EXPECT_THAT(log.All(), HasSubstr(c.want_log));
    }
  }
}

// A key file of 31 bytes is present but invalid. ReadKey's error is then not kErrNoKeyFile, so
// GetOrCreateKey returns it before trying the keyring.
TEST(KeyringKeySourceTest, RefusedKeyFileIsNeverReplaced) {
  World w;
  std::string path = w.store.KeyPath("com.kestiva", "master-key");
  ASSERT_EQ(::mkdir(w.src.FallbackDir.c_str(), 0700), 0);
  std::ofstream(path) << Base64Encode(std::string(31, 'x'));
  ::chmod(path.c_str(), 0600);

  auto key = w.src.GetOrCreateKey();
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().Message(), HasSubstr("is 31 bytes, want 32"));
  EXPECT_TRUE(w.kr->items.empty());  // the keyring was not even asked to create one
  // The second read gives the same message, which shows both that the error is passed on unchanged
  // and that the bad file is still there.
  EXPECT_EQ(w.store.ReadKey("com.kestiva", "master-key").error().Message(),
            key.error().Message());
}

TEST(KeyringKeySourceTest, WithoutFileStoreAnUnusableKeyringIsAnError) {
  // The two ways to switch off the file store: no directory, or fallbackSupported set to false.
  // Either one must turn an unavailable keyring into an error rather than a key file.
  for (bool no_dir : {true, false}) {
    World w;
    if (no_dir) {
      w.src.FallbackDir.clear();
    } else {
      w.src.fallbackSupported = false;
    }
    w.kr->get_err = DBusError("org.freedesktop.DBus.Error.ServiceUnknown");
    auto key = w.src.GetOrCreateKey();
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().Message(), HasSubstr("keyring: read \"com.kestiva\""));
    EXPECT_FALSE(w.HasFile());
  }
}

// A valid legacy key is adopted under the new service name with the old entry kept; a broken one
// must not block start-up, so a fresh key is stored instead.
TEST(KeyringKeySourceTest, LegacyServiceKeyIsCopiedAndKept) {
  World w;
  w.src.LegacyService = "org.earlier";
  w.kr->items[{"org.earlier", "master-key"}] = Base64Encode(kOtherKey);
  EXPECT_EQ(w.src.GetOrCreateKey().value(), kOtherKey);
  EXPECT_EQ(w.InKeyring(), kOtherKey);
  EXPECT_EQ(w.kr->items.count({"org.earlier", "master-key"}), 1u);

  World bad;
  bad.src.LegacyService = "org.earlier";
  bad.kr->items[{"org.earlier", "master-key"}] = "not-a-key";
  auto key = bad.src.GetOrCreateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(bad.InKeyring(), *key);  // a fresh key, not the broken legacy one
}

// A damaged entry must surface as an error even though a fallback directory is set; replacing it
// with a new key would lose the stored one. The first value decodes to 16 bytes and fails on
// length, the second fails in base64 decoding.
TEST(KeyringKeySourceTest, InvalidKeyInKeyringIsAnError) {
  World w;
  w.kr->items[{"com.kestiva", "master-key"}] = Base64Encode(std::string(16, 'x'));
  EXPECT_EQ(w.src.GetOrCreateKey().error().Message(),
            "keyring: stored key for \"com.kestiva\" is 16 bytes, want 32");
  w.kr->items[{"com.kestiva", "master-key"}] = "%%%";
  EXPECT_THAT(w.src.GetOrCreateKey().error().Message(),
              HasSubstr("keyring: stored key for \"com.kestiva\" is not valid base64"));
}

// The classification must see through Wrap and must tell the two Spawn rows apart:
// Spawn.ExecFailed counts as unusable, bare Spawn does not. In the rows without a D-Bus name the
// errno decides, so ENOENT and ECONNREFUSED mean no usable keyring while EACCES is a real error.
// Errors without a payload are told apart by their message, and an empty Error does not count as
// unavailable.
TEST(KeyringUnavailableTest, TellsUnusableFromRealErrors) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {DBusError("org.freedesktop.DBus.Error.ServiceUnknown"), true},
      {DBusError("org.freedesktop.DBus.Error.NameHasNoOwner"), true},
      {DBusError("org.freedesktop.DBus.Error.UnknownMethod"), true},
      {DBusError("org.freedesktop.Secret.Error.IsLocked"), true},
      {DBusError("org.freedesktop.Secret.Error.NoSuchObject"), true},
      {DBusError("org.freedesktop.DBus.Error.Spawn.ExecFailed"), true},
      {Wrap("keyring: read", DBusError("org.freedesktop.DBus.Error.NotSupported")), true},
      {DBusError("org.freedesktop.DBus.Error.AccessDenied"), false},
      {DBusError("org.freedesktop.DBus.Error.Spawn"), false},
      {Error::WithPayload("dial", KeyringFault{"", ENOENT, false}), true},
      {Wrap("dial", Error::WithPayload("connect", KeyringFault{"", ECONNREFUSED, false})), true},
      {Error::WithPayload("connect", KeyringFault{"", EACCES, false}), false},
      {Error::WithPayload("exec", KeyringFault{"", 0, true}), true},
      {Error::New("couldn't determine address of session bus: x"), true},
      {Error::New("exec: \"dbus-launch\": not found"), true},
      {Error::New("failed to unlock correct collection '/x'"), true},
      {Error::New("timeout"), false},
      {Error(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyringUnavailable(c.err), c.want) << c.err.Message();
  }
}

}  // namespace
}  // namespace kestiva::encryption
