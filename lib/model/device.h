#pragma once
// The screen family of the build. A desktop build is always macos_pc; builds made with
// -DVANTOREL_DEVICE_OVERRIDE=ON (the test and benchmark builds) read VANTOREL_DEVICE_TYPE
// ("tv", "phone" or "tablet") once, so the other layouts can be run and tested on the desktop.

#include <optional>
#include <string_view>

#include "model/enums.h"

namespace vantorel::app {

struct DesignSize {
  int width = 0;
  int height = 0;
  bool operator==(const DesignSize&) const = default;
};

VantorelDeviceType deviceType();
// The override's text form: the device type it names, or none for anything else (also when empty).
std::optional<VantorelDeviceType> deviceTypeFromOverride(std::string_view text);
// Screen design sizes: phone and tablet 750x1082, PCs 1000x680, TV 1280x720.
DesignSize designSizeFor(VantorelDeviceType type);

inline bool isPcDevice(VantorelDeviceType t) {
  return t == VantorelDeviceType::macos_pc || t == VantorelDeviceType::windows_pc;
}
inline bool isMobileDevice(VantorelDeviceType t) {
  return t == VantorelDeviceType::phone || t == VantorelDeviceType::tablet;
}

}  // namespace vantorel::app
