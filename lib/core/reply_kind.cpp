#include "core/reply_kind.h"

#include <array>
#include <utility>

namespace vantorel::app::core {

std::optional<ReplyKind> replyKindOf(std::string_view method) {
  using enum ReplyKind;
  static constexpr std::array<std::pair<std::string_view, ReplyKind>, 36> kinds{{
      {"message", Message},
      {"initZelvo", Truth},
      {"getIsInit", Truth},
      {"forceGc", PassThrough},
      {"shutdown", Truth},
      {"validateConfig", Text},
      {"updateConfig", Text},
      {"getProxies", Text},
      {"changeProxy", Text},
      {"getTraffic", Text},
      {"getTotalTraffic", Text},
      {"resetTraffic", Truth},
      {"asyncTestDelay", Text},
      {"getConnections", Text},
      {"closeConnections", Truth},
      {"closeConnection", Truth},
      {"getExternalProviders", Text},
      {"getExternalProvider", Text},
      {"updateGeoData", Text},
      {"updateExternalProvider", Text},
      {"sideLoadExternalProvider", Text},
      {"startLog", PassThrough},
      {"stopLog", PassThrough},
      {"startListener", Truth},
      {"stopListener", Truth},
      {"getCountryCode", Text},
      {"getMemory", Text},
      {"setFdMap", PassThrough},
      {"setProcessMap", PassThrough},
      {"setState", PassThrough},
      {"startTun", PassThrough},
      {"stopTun", PassThrough},
      {"getRunTime", PassThrough},
      {"updateDns", PassThrough},
      {"getAndroidVpnOptions", PassThrough},
      {"getCurrentProfileName", PassThrough},
  }};
  for (const auto& [name, kind] : kinds)
    if (name == method) return kind;
  return std::nullopt;
}

}  // namespace vantorel::app::core
