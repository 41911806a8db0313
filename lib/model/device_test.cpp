#include "model/device.h"

#include <gtest/gtest.h>

namespace vantorel::app {
namespace {

TEST(DeviceType, OverrideTextsAndDesignSizes) {
  using T = VantorelDeviceType;
  EXPECT_EQ(deviceTypeFromOverride("tv"), T::tv);
  EXPECT_EQ(deviceTypeFromOverride("phone"), T::phone);
  EXPECT_EQ(deviceTypeFromOverride("tablet"), T::tablet);
  // Only the three layouts the desktop does not show by itself are named; case matters.
  for (const char* text : {"", "TV", "macos_pc", "windows_pc", "pc", "tv "})
    EXPECT_EQ(deviceTypeFromOverride(text), std::nullopt) << text;

  const std::pair<T, DesignSize> sizes[] = {{T::phone, {750, 1082}},
                                            {T::tablet, {750, 1082}},
                                            {T::macos_pc, {1000, 680}},
                                            {T::windows_pc, {1000, 680}},
                                            {T::tv, {1280, 720}}};
  for (const auto& [type, size] : sizes) EXPECT_EQ(designSizeFor(type), size) << textOf(type);
}

}  // namespace
}  // namespace vantorel::app
