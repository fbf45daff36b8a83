/*
 * Runs the settings, local push, task and Google client code against a store fixture's database,
 * with lambdas in place of the key storage and doorbell hooks. What one service or a direct store
 * call writes, another call reads back, so the checks also cover agreement on scopes and key
 * names.
 */
#include "desktop/internal/appservices/appservices.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/accounts/accounts.h"
#include "core/db/accounts/settings.h"
#include "core/db/testing/store_fixture_test.h"

namespace kestiva::appservices {
namespace {

class AppServicesTest : public db::StoreTest {
 protected:
  // The fixture keeps ownership: the empty deleter lets services drop their pointers without
  // destroying the database. A service must therefore not outlive the test body.
  std::shared_ptr<db::Database> Shared() {
    return std::shared_ptr<db::Database>(&db(), [](db::Database*) {});
  }
};

TEST_F(AppServicesTest, SystemScopeIsComputedAndReadOnly) {
  SettingsService s;
  s.DB = Shared();
  auto all = s.AllSettings("system");
  ASSERT_OK(all);
  // Without a KeyStorage hook the key is still listed, with an empty value.
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"encryption_key_storage", ""}}));
  EXPECT_EQ(s.SetSetting("system", "encryption_key_storage", "file").Message(),
            "settings: scope \"system\" is read-only");
  s.KeyStorage = [] { return std::string("keyring"); };
  auto v = s.GetSetting("system", "encryption_key_storage");
  ASSERT_OK(v);
  EXPECT_EQ(*v, "keyring");

  // An unset key is a success with an empty string, not an error.
  auto absent = s.GetSetting("device", "nothing");
  ASSERT_OK(absent);
  EXPECT_EQ(*absent, "");
  // An empty scope on write lands where a read of "global" finds it.
  ASSERT_OK(s.SetSetting("", "window_theme", "dark"));
  auto theme = s.GetSetting("global", "window_theme");
  ASSERT_OK(theme);
  EXPECT_EQ(*theme, "dark");
}

TEST_F(AppServicesTest, LocalPushPreferenceAccountsAndHookFailures) {
  auto group = db::CreateAccountGroup(db(), {"Personal"});
  ASSERT_OK(group);
  struct A {
    const char* email;
    const char* provider;
    bool active;
    bool cloud;
  };
  // Each later row differs from the first in one deciding respect: inactive, cloud mode, or
  // another provider. The expected count of 1 thus also needs the padded, mixed-case " Gmail " to
  // match.
  const A accounts[] = {{"a@gmail.com", " Gmail ", true, false},
                        {"b@gmail.com", "gmail", false, false},
                        {"c@gmail.com", "gmail", true, true},
                        {"d@example.com", "imap", true, false}};
  for (const auto& a : accounts) {
    auto got = db::CreateAccount(db(), {group->ID, a.email, a.provider, "imap.example.com", 993});
    ASSERT_OK(got);
    ASSERT_OK(db::SetAccountActive(db(), got->ID, a.active));
    if (a.cloud) { ASSERT_OK(db().Exec("UPDATE accounts SET cloud_mode = 1 WHERE id = ?", {got->ID})); }
  }

  SettingsService settings;
  settings.DB = Shared();
  LocalPushService lp;
  lp.DB = Shared();
  lp.Settings = &settings;
  bool running = false;
  lp.Active = [&] { return running; };
  lp.Start = [&]() -> Error {
    running = true;
    return {};
  };
  // This hook fails without clearing `running`, which is why the last status below still reports
  // active.
  lp.Stop = [&]() -> Error { return Error::New("doorbell: stop failed"); };

  EXPECT_EQ(lp.GetLocalPushStatus().AccountCount, 1);
  // Case and surrounding spaces don't matter for the "off" words; an unknown or empty value leaves
  // push enabled.
  const std::pair<const char*, bool> prefs[] = {{"NO", false}, {" off ", false}, {"maybe", true}, {"", true}};
  for (const auto& [value, want] : prefs) {
    ASSERT_OK(settings.SetSetting("device", "local_push.enabled", value));
    EXPECT_EQ(lp.GetLocalPushStatus().Enabled, want) << value;
  }

  auto [on, on_err] = lp.SetLocalPushEnabled(true);
  EXPECT_TRUE(on_err.ok());
  EXPECT_TRUE(on.Enabled && on.Active);
  auto [off, off_err] = lp.SetLocalPushEnabled(false);
  EXPECT_EQ(off_err.Message(), "doorbell: stop failed");
  EXPECT_FALSE(off.Enabled) << "the setting stays stored when the doorbell fails";
  // The comparison is on text, so the order of the JSON keys counts too.
  EXPECT_EQ(ToJSON(off).dump(), R"({"enabled":false,"active":true,"accountCount":1})");
}

// A service with no runner set gives empty answers instead of failing.
TEST(TasksService, WithoutARunner) {
  TasksService t;
  EXPECT_TRUE(t.ListTasks().empty());
  EXPECT_FALSE(t.CancelTask("x"));
  EXPECT_EQ(t.ActiveTaskCount(), 0);
}

TEST_F(AppServicesTest, GoogleClientComesFromSettingsOnlyAsAWholePair) {
  using Pair = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(GoogleClientFromSettings(db()), Pair());
  ASSERT_OK(db::SetAppSetting(db(), "oauth.google.client_id", "id-1", false));
  EXPECT_EQ(GoogleClientFromSettings(db()), Pair()) << "an id without its secret is ignored";
  ASSERT_OK(db::SetAppSetting(db(), "oauth.google.client_secret", "s3cret", true));
  EXPECT_EQ(GoogleClientFromSettings(db()), Pair(std::make_pair("id-1", "s3cret")));
  // A sealed secret that no longer opens reads as an error: no pair.
  ASSERT_OK(db().Exec("UPDATE app_settings SET value = 'not-sealed-text' WHERE key = 'oauth.google.client_secret'"));
  // The id row is still intact here, so one unreadable half is enough to lose the pair.
  EXPECT_EQ(GoogleClientFromSettings(db()), Pair());
}

}  // namespace
}  // namespace kestiva::appservices
