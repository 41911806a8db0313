#pragma once
// The body of PATCH /configs: every key read and checked before anything is applied, so a bad
// value changes nothing; then applied step by step through the listener manager.

#include <optional>
#include <string>

#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>

#include "common/error.h"
#include "common/log/log.h"
#include "common/structure/value.h"
#include "inbound/access.h"
#include "tunnel/mode.h"

namespace vantorel::listener {
class Manager;  // listener/listener.h
}  // namespace vantorel::listener

namespace vantorel::route {

struct ConfigPatch {
  std::optional<int> ports[5];  // port, socks-port, redir-port, tproxy-port, mixed-port
  std::optional<bool> allowLan, sniffing, tcpConcurrent, ipv6;
  std::optional<inbound::PrefixList> skipAuthPrefixes, lanAllowedIPs, lanDisAllowedIPs;
  std::optional<std::string> bindAddress, iface, ssConfig, vmessConfig;
  std::optional<structure::ValueMap> tun;   // laid over the last TUN settings when applied
  std::optional<structure::ValueMap> tuic;  // laid over the last TUIC server settings when applied
  std::optional<tunnel::TunnelMode> mode;
  std::optional<log::LogLevel> level;
  std::optional<tunnel::FindProcessMode> fpm;
};

// An error, with the status to answer in `status`, when the body must be refused.
Result<ConfigPatch> DecodeConfigPatch(const listener::Manager& listeners, const boost::json::object& body,
                                      boost::beast::http::status& status);
// Failures inside a re-creation are logged by the listener manager and leave that listener off.
void ApplyConfigPatch(listener::Manager& listeners, const ConfigPatch& patch);

}  // namespace vantorel::route
