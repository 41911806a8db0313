#pragma once
// The app's configuration update: the profile named by the request is read from the home
// directory, the app's settings are laid over it, and the result is parsed and applied; plus the
// bridge's listener refresh and the check of a YAML document.

#include <string>
#include <string_view>

#include "common/asio.h"

namespace vantorel::core {

// The empty text when the YAML document decodes onto the default raw configuration, else the
// decoder's error text.
std::string ValidateConfig(std::string_view yaml);

// updateConfig: the empty text or an error text.
Task<std::string> HandleUpdateConfig(std::string data);

// Re-creates the listeners of the current configuration while the running flag is set: those
// whose settings did not change and that still run stay open. The caller holds the bridge lock.
Task<void> UpdateListeners();

}  // namespace vantorel::core
