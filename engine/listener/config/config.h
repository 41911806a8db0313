#pragma once
// Settings records the listener manager and the local listeners exchange: a local HTTP, SOCKS or
// mixed listener's settings (AuthServer) and one fixed-target forwarder of the `tunnels`
// section (Tunnel) with its two configuration forms.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "frame/reality_config.h"
#include "listener/auth/auth.h"

namespace vantorel::structure {
class Value;  // common/structure/value.h
}  // namespace vantorel::structure

namespace vantorel::listener {

// Settings of a local HTTP, SOCKS or mixed listener (never written out).
struct AuthServer {
  bool Enable = false;
  std::string Listen;
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  frame::RealityServerConfig RealityConfig;
};

// One fixed-target forwarder.
struct Tunnel {
  std::vector<std::string> Network;  // "tcp", "udp" or both
  std::string Address;               // listen host:port
  std::string Target;                // destination host:port
  std::string Proxy;                 // proxy or group; empty for the rules
  bool operator==(const Tunnel&) const = default;
};

// A `tunnels` entry: the text form "tcp/udp,127.0.0.1:6553,192.0.2.1:53[,proxy]" (parts
// trimmed; networks exactly "tcp" or "udp") or a mapping with the keys network, address, target
// and proxy (taken unchecked).
Result<Tunnel> ParseTunnel(const structure::Value& node);

}  // namespace vantorel::listener
