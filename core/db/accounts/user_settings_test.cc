/*
 * Runs the settings functions against a real store and checks how scope, key and value relate. One
 * test writes the same key under several scopes, then reads single values and a whole scope back,
 * so later expectations depend on the order of the earlier writes.
 */
#include "core/db/accounts/user_settings.h"

#include <gtest/gtest.h>

#include "core/base/assert_ok.h"
#include "core/db/testing/store_fixture_test.h"

namespace kestiva::db {
namespace {

class UserSettingsTest : public StoreTest {};

TEST_F(UserSettingsTest, ScopesKeepTheirOwnValuesAndEmptyMeansGlobal) {
  auto absent = GetUserSetting(db(), "device", "local_push.enabled");
  ASSERT_OK(absent);
  // Absence shows only in found, since value is "" both here and for the empty value stored
  // further down.
  EXPECT_FALSE(absent->found);
  EXPECT_EQ(absent->value, "");

  ASSERT_OK(SetUserSetting(db(), "", "window_theme", "dark"));
  ASSERT_OK(SetUserSetting(db(), "device", "window_theme", "light"));
  ASSERT_OK(SetUserSetting(db(), "global", "window_theme", "dark2"));  // replaces the empty scope's row
  ASSERT_OK(SetUserSetting(db(), "device", "local_push.enabled", ""));

  auto global = GetUserSetting(db(), "", "window_theme");
  ASSERT_OK(global);
  EXPECT_TRUE(global->found);
  EXPECT_EQ(global->value, "dark2");
  auto empty = GetUserSetting(db(), "device", "local_push.enabled");
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->found) << "a stored empty value is still a row";

  auto device = ListUserSettings(db(), "device");
  ASSERT_OK(device);
  EXPECT_EQ(*device, (std::map<std::string, std::string>{{"local_push.enabled", ""}, {"window_theme", "light"}}));
  // An unknown scope lists as an empty map, not as an error.
  auto none = ListUserSettings(db(), "nobody");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kestiva::db
