#include "model/device.h"

#include <cstdlib>
#include <optional>

namespace vantorel::app {

std::optional<VantorelDeviceType> deviceTypeFromOverride(std::string_view text) {
  if (text == "tv") return VantorelDeviceType::tv;
  if (text == "phone") return VantorelDeviceType::phone;
  if (text == "tablet") return VantorelDeviceType::tablet;
  return std::nullopt;
}

VantorelDeviceType deviceType() {
#ifdef VANTOREL_DEVICE_OVERRIDE
  // The static runs the lookup once, at the first call, so changing the variable later has no
  // effect. Unset or unknown text gives macos_pc.
  static const VantorelDeviceType type = [] {
    const char* env = std::getenv("VANTOREL_DEVICE_TYPE");
    return deviceTypeFromOverride(env ? env : "").value_or(VantorelDeviceType::macos_pc);
  }();
  return type;
#else
  return VantorelDeviceType::macos_pc;
#endif
}

DesignSize designSizeFor(VantorelDeviceType type) {
  switch (type) {
    case VantorelDeviceType::phone:
    case VantorelDeviceType::tablet: return {750, 1082};
    case VantorelDeviceType::macos_pc:
    case VantorelDeviceType::windows_pc: return {1000, 680};
    case VantorelDeviceType::tv: return {1280, 720};
  }
  return {};
}

}  // namespace vantorel::app
