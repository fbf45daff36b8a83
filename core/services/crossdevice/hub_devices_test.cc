// The device names the desktop sends and the phone test, without a hub.
#include <gtest/gtest.h>

#include "core/services/crossdevice/service.h"

namespace kestiva::services::crossdevice {
namespace {

using Device = CrossDeviceSyncService::SyncDevice;

TEST(DeviceNameTest, BlanksFoldAndLongNamesAreCutOnACharacterBoundary) {
  // 70 characters, every fifth one two bytes long.
  std::string long_name;
  for (int i = 0; i < 70; ++i) long_name += i % 5 == 0 ? "\xC3\xA9" : "a";
  std::string first64;
  for (int i = 0; i < 64; ++i) first64 += i % 5 == 0 ? "\xC3\xA9" : "a";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"   ", ""},
      {"\t Work \t  laptop \n", "Work laptop"},
      {long_name, first64},
      // The cut never leaves a trailing space of a fold.
      {std::string(63, 'x') + "   y", std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeDeviceName(c.in), c.out) << c.in;
}

TEST(DeviceNameTest, PhonesAreWhatTheHubSaysElseTheCompanionsNameAndNeverThisDesktop) {
  auto dev = [](std::string name, std::optional<bool> lumbet, bool current = false) {
    Device d;
    d.Name = std::move(name);
    d.Lumbet = lumbet;
    d.Current = current;
    return d;
  };
  struct Case {
    Device d;
    bool phone;
  } cases[] = {
      {dev("  Kestiva Lumbet on Pixel", std::nullopt), true},
      {dev("Kestiva Lumbet on Pixel", false), false},
      {dev("Work laptop", true), true},
      {dev("My Kestiva Lumbet", std::nullopt), false},
  };
  std::vector<Device> all;
  for (const auto& c : cases) {
    EXPECT_EQ(isLumbetDevice(c.d), c.phone) << c.d.Name;
    all.push_back(c.d);
  }
  all.push_back(dev("Kestiva Lumbet", true, /*current=*/true));
  EXPECT_EQ(lumbetPhoneCount(all), 2);
}

}  // namespace
}  // namespace kestiva::services::crossdevice
