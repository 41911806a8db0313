#include "core/config.h"

#include "common/error.h"
#include "log/log.h"

namespace vantorel::core {

namespace {
const Error& errConfigNotBuilt() {
  static const Error e = Error::New("the configuration model is not built yet");
  return e;
}
}  // namespace

std::string ValidateConfig(std::string_view) { return errConfigNotBuilt().Message(); }

Task<std::string> HandleUpdateConfig(std::string) { co_return errConfigNotBuilt().Message(); }

Task<void> UpdateListeners(bool) {
  log::Errorln("[APP] listeners: %s", errConfigNotBuilt());
  co_return;
}

}  // namespace vantorel::core
