#pragma once
// The UAPI "set" configuration text, read into a record before anything is applied, so a text
// with a bad line changes nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "protocol/wireguard/device/amnezia.h"
#include "protocol/wireguard/device/noise.h"

namespace vantorel::wireguard {

// An allowed-IP range, its host bits cleared.
struct AllowedPrefix {
  IPAddr addr;
  int bits = 0;
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
  bool operator==(const AllowedPrefix&) const = default;
  static std::optional<AllowedPrefix> Parse(std::string_view text);
};

struct UapiPeer {
  Key publicKey;
  bool updateOnly = false;
  bool remove = false;
  std::optional<Key> presharedKey;
  std::optional<AddrPort> endpoint;
  std::optional<uint16_t> keepalive;
  bool replaceAllowedIPs = false;
  std::vector<AllowedPrefix> allowedIPs;
};

struct UapiConfig {
  std::optional<Key> privateKey;
  std::optional<uint16_t> listenPort;
  bool replacePeers = false;
  // The AmneziaWG values after this text: `base` with the text's keys applied; none when the
  // text holds none of them.
  std::optional<AmneziaParams> amnezia;
  std::vector<UapiPeer> peers;
};

// `amneziaBase` is the device's current AmneziaWG values, or null for a WireGuard device (which
// refuses those keys). `log` gets each line with key values shown as "(hidden)".
Result<UapiConfig> ParseUapi(std::string_view text, const AmneziaParams* amneziaBase,
                             const std::function<void(std::string)>& log);

}  // namespace vantorel::wireguard
