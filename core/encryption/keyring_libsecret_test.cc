// The Secret Service back end against a real gnome-keyring-daemon on a
// private session bus, and the key-file path with no session bus at all.
// Each scenario runs in a child process (this binary again), because GLib
// keeps one session-bus connection per process. A child runs only its own
// scenario's tests: a skipped test in its output would make ctest count the
// parent as skipped, whatever its result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>

#include "core/encryption/base64.h"
#include "core/encryption/keyring.h"
#include "core/encryption/keysource_file.h"
#include "core/encryption/keysource_keyring.h"
#include "core/encryption/test_util.h"

extern char** environ;

namespace kestiva::encryption {
namespace {

using ::testing::HasSubstr;

constexpr const char* kChildVar = "KESTIVA_KEYRING_TEST_CHILD";

bool OnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    if (::access((all.substr(start, end - start) + "/" + prog).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::string SelfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Runs argv with the environment changed by `env` (an empty value removes
// the variable) and returns its exit status, -1 when it did not exit.
int RunProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env) {
    if (!v.empty()) envs.push_back(k + "=" + v);
  }
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), ev.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool InChild(const char* scenario) {
  const char* v = std::getenv(kChildVar);
  return v && std::string(v) == scenario;
}

TEST(SecretServiceKeyringTest, LiveDaemon) {
  if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  }
  testutil::TempDir home;
  ::mkdir((home.path + "/run").c_str(), 0700);
  int rc = RunProcess({"dbus-run-session", "--", "sh", "-c",
                "printf %s kestiva-test | gnome-keyring-daemon --unlock --components=secrets "
                ">/dev/null || exit 97; exec \"$0\" \"$1\"",
                SelfExe(),
               "--gtest_filter=SecretServiceKeyringChild.BackendStoresReplacesAndDeletes:"
               "SecretServiceKeyringChild.KeySourceUsesTheLiveKeyring"},
               {{kChildVar, "live"}, {"HOME", home.path}, {"XDG_RUNTIME_DIR", home.path + "/run"},
                {"XDG_DATA_HOME", home.path + "/data"}, {"DISPLAY", ""}});
  EXPECT_EQ(rc, 0);
}

// A keyring that wants a new keyring password from someone at the screen:
// gnome-keyring on a private bus with no keyring made yet, and its prompter
// on a display where nobody answers. The program must not wait for it.
TEST(SecretServiceKeyringTest, LiveDaemonWhosePromptNobodyAnswers) {
  if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon") || !OnPath("xvfb-run") ||
      !OnPath("timeout")) {
    GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon, xvfb-run or timeout not installed";
  }
  testutil::TempDir home;
  ::mkdir((home.path + "/run").c_str(), 0700);
  // The outer timeout only keeps a regression from hanging the suite.
  int rc = RunProcess({"timeout", "120", "xvfb-run", "-a", "dbus-run-session", "--", "sh", "-c",
                       "gnome-keyring-daemon --start --components=secrets >/dev/null || exit 97; "
                       "exec \"$0\" \"$1\"",
                       SelfExe(), "--gtest_filter=SecretServiceKeyringChild.AnUnansweredPromptEndsInTheKeyFile"},
                      {{kChildVar, "prompt"}, {"HOME", home.path}, {"XDG_RUNTIME_DIR", home.path + "/run"},
                       {"XDG_DATA_HOME", home.path + "/data"}});
  EXPECT_EQ(rc, 0);
}

TEST(SecretServiceKeyringTest, NoSessionBus) {
  testutil::TempDir home;
  ::mkdir((home.path + "/run").c_str(), 0700);
  int rc = RunProcess({SelfExe(), "--gtest_filter=SecretServiceKeyringChild.NoBusFallsBackToFileUnlessMarked"},
               {{kChildVar, "nobus"}, {"HOME", home.path}, {"XDG_RUNTIME_DIR", home.path + "/run"},
                {"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}});
  EXPECT_EQ(rc, 0);
}

// Reads the stored item's properties straight from the service.
struct ItemView {
  std::string label, content_type, collection_path;
};
ItemView LookItem(const std::string& service, const std::string& account) {
  ItemView v;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer)service.c_str());
  g_hash_table_insert(attrs, (gpointer) "username", (gpointer)account.c_str());
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GList* items = secret_service_search_sync(
      svc, nullptr, attrs, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      nullptr);
  if (items) {
    auto* item = SECRET_ITEM(items->data);
    gchar* label = secret_item_get_label(item);
    v.label = label;
    g_free(label);
    if (SecretValue* sv = secret_item_get_secret(item)) {
      v.content_type = secret_value_get_content_type(sv);
      secret_value_unref(sv);
    }
    v.collection_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    v.collection_path = v.collection_path.substr(0, v.collection_path.rfind('/'));
    if (g_list_length(items) != 1) v.label += " (duplicate items)";
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  if (svc) g_object_unref(svc);
  return v;
}

TEST(SecretServiceKeyringChild, BackendStoresReplacesAndDeletes) {
  if (!InChild("live")) GTEST_SKIP() << "runs under a private session bus";
  auto kr = NewSecretServiceKeyring();
  auto missing = kr->Get("com.kestiva.test", "acct");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrKeyringNotFound)) << missing.error().Message();

  ASSERT_FALSE(kr->Set("com.kestiva.test", "acct", "first"));
  ASSERT_FALSE(kr->Set("com.kestiva.test", "acct", "second"));
  EXPECT_EQ(kr->Get("com.kestiva.test", "acct").value_or(""), "second");
  EXPECT_FALSE(kr->Get("com.kestiva.test", "other"));

  ItemView v = LookItem("com.kestiva.test", "acct");
  EXPECT_EQ(v.label, "Password for 'acct' on 'com.kestiva.test'");
  // gnome-keyring answers every secret as "text/plain", so the content type
  // we store cannot be read back here.
  EXPECT_THAT(v.content_type, HasSubstr("text/plain"));
  EXPECT_EQ(v.collection_path, "/org/freedesktop/secrets/collection/login");

  EXPECT_FALSE(kr->Delete("com.kestiva.test", "acct"));
  EXPECT_TRUE(Is(kr->Get("com.kestiva.test", "acct").error(), kErrKeyringNotFound));
}

TEST(SecretServiceKeyringChild, KeySourceUsesTheLiveKeyring) {
  if (!InChild("live")) GTEST_SKIP() << "runs under a private session bus";
  testutil::TempDir dir;
  testutil::LogCapture log;

  // First start: the key is made in the keyring and the marker written.
  KeyringKeySource first;
  first.Service = "com.kestiva";
  first.Account = "master-key";
  first.FallbackDir = dir.path + "/keys";
  auto key = first.GetOrCreateKey();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(first.Storage(), "keyring");
  FileKeyStore store(first.FallbackDir);
  EXPECT_TRUE(store.MarkerExists("com.kestiva", "master-key"));
  EXPECT_FALSE(testutil::Exists(store.KeyPath("com.kestiva", "master-key")));

  KeyringKeySource again = {};
  again.Service = "com.kestiva";
  again.Account = "master-key";
  again.FallbackDir = first.FallbackDir;
  EXPECT_EQ(again.GetOrCreateKey().value_or(""), *key);

  // A key file from a start without keyring moves in once one works.
  const std::string file_key(32, 'M');
  FileKeyStore moved_store(dir.path + "/other");
  ASSERT_FALSE(moved_store.WriteKey("com.kestiva", "moved-key", file_key));
  KeyringKeySource mover;
  mover.Service = "com.kestiva";
  mover.Account = "moved-key";
  mover.FallbackDir = dir.path + "/other";
  EXPECT_EQ(mover.GetOrCreateKey().value_or(""), file_key);
  EXPECT_EQ(mover.Storage(), "keyring");
  EXPECT_FALSE(testutil::Exists(moved_store.KeyPath("com.kestiva", "moved-key")));
  EXPECT_TRUE(moved_store.MarkerExists("com.kestiva", "moved-key"));
  EXPECT_EQ(NewSecretServiceKeyring()->Get("com.kestiva", "moved-key").value_or(""),
            Base64Encode(file_key));
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr(Base64Encode(*key))));
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr(Base64Encode(file_key))));
}

TEST(SecretServiceKeyringChild, AnUnansweredPromptEndsInTheKeyFile) {
  if (!InChild("prompt")) GTEST_SKIP() << "runs under a private session bus with a display";
  auto kr = NewSecretServiceKeyring(std::chrono::seconds(2));
  Error err = kr->Set("com.kestiva.test", "acct", "secret");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("the keyring gave no answer within 2s"));
  EXPECT_TRUE(KeyringUnavailable(err));

  testutil::TempDir dir;
  testutil::LogCapture log;
  KeyringKeySource src;
  src.Service = "com.kestiva";
  src.Account = "master-key";
  src.FallbackDir = dir.path + "/keys";
  src.kr = kr;
  auto key = src.GetOrCreateKey();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(src.Storage(), "file");
  EXPECT_EQ(FileKeyStore(src.FallbackDir).ReadKey("com.kestiva", "master-key").value_or(""), *key);
  EXPECT_THAT(log.All(), HasSubstr("WARN: encryption: no usable system keyring"));
  EXPECT_THAT(log.All(), HasSubstr("no answer within 2s"));
}

TEST(SecretServiceKeyringChild, NoBusFallsBackToFileUnlessMarked) {
  if (!InChild("nobus")) GTEST_SKIP() << "runs without a session bus";
  testutil::TempDir dir;
  testutil::LogCapture log;
  KeyringKeySource src;
  src.Service = "com.kestiva";
  src.Account = "master-key";
  src.FallbackDir = dir.path + "/keys";
  auto key = src.GetOrCreateKey();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(src.Storage(), "file");
  FileKeyStore store(src.FallbackDir);
  EXPECT_EQ(testutil::Mode(store.KeyPath("com.kestiva", "master-key")), 0600u);
  EXPECT_EQ(testutil::Mode(src.FallbackDir), 0700u);
  EXPECT_EQ(store.ReadKey("com.kestiva", "master-key").value_or(""), *key);
  EXPECT_THAT(log.All(), HasSubstr("WARN: encryption: no usable system keyring"));
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr(Base64Encode(*key))));

  // An installation that once used the keyring refuses to make a file key.
  KeyringKeySource marked;
  marked.Service = "com.kestiva";
  marked.Account = "marked-key";
  marked.FallbackDir = src.FallbackDir;
  ASSERT_FALSE(store.WriteMarker("com.kestiva", "marked-key"));
  auto refused = marked.GetOrCreateKey();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("this install keeps its key in the system keyring"));
  EXPECT_FALSE(testutil::Exists(store.KeyPath("com.kestiva", "marked-key")));
}

}  // namespace
}  // namespace kestiva::encryption
