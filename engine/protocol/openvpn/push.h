#pragma once
// The push request and the server's push reply: what the user-space tunnel needs of it (tunnel
// addresses, DNS servers, the peer id, redirect-gateway, block-ipv6, ping-restart).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/netip.h"

namespace vantorel::openvpn {

struct PushPrefix {
  IPAddr Addr;
  int Bits = 0;
  std::string String() const { return Addr.String() + "/" + std::to_string(Bits); }
};

struct PushReply {
  std::string Raw;
  std::vector<PushPrefix> Prefixes;
  std::vector<IPAddr> DNS;
  uint32_t PeerID = 0xFFFFFF;
  bool Redirect = false;
  bool BlockIPv6 = false;
  // Seconds without a packet from the server after which the session ends; 0: not pushed.
  int PingRestart = 0;
  // Seconds of silence after which the client sends a ping; 0: not pushed.
  int Ping = 0;
};

inline constexpr std::string_view kPushRequest{"PUSH_REQUEST\0", 13};

// "unexpected openvpn push message %q", "parse pushed peer-id %q: %w", "parse pushed ipv6
// address %q: %w", "openvpn push reply missing ifconfig address", and those of parseIPv4Ifconfig.
Result<PushReply> ParsePushReply(std::string_view text);
std::vector<std::string> splitPushOptions(std::string_view text);
Result<PushPrefix> parseIPv4Ifconfig(std::string_view addr, std::string_view mask);
// Leading one bits, and whether the value is a contiguous network mask.
std::pair<int, bool> ipv4MaskSize(const IPAddr& mask);

}  // namespace vantorel::openvpn
