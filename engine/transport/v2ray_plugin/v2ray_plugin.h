#pragma once
// The Shadowsocks WebSocket plug-in (v2ray-plugin, websocket mode): a WebSocket client stream,
// optionally over TLS and optionally framed as the single sub-connection of a Mux.Cool session.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/ech/ech.h"

namespace vantorel::v2rayplugin {

struct Option {
  std::string Host;  // Host line and, with TLS, the server name
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  ech::ConfigPtr ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // server certificate pin
  std::string Certificate, PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// The plug-in's stream over conn. On failure conn is left to the caller.
Task<Result<net::ConnPtr>> NewV2rayObfs(const Context& ctx, net::ConnPtr conn, const Option& option);

// The one sub-connection's target, sent in the new frame.
struct MuxOption {
  std::array<std::byte, 2> ID{};
  uint16_t Port = 0;
  std::string Host = "127.0.0.1";  // an IPv4 literal
  std::string Type;                // "udp", else TCP
};

// Largest metadata a frame may announce; more ends the stream with "invalid metalen".
inline constexpr size_t kMaxMetaLen = 512;
// Largest data of one frame (a 16-bit length); longer writes become several keep frames.
inline constexpr size_t kMaxFrameData = 65535;

// Mux.Cool framing of one sub-connection over conn: nothing is written until the first Write,
// which carries the new frame in front of its keep frame. Close sends the end frame and closes
// conn, giving up on the end frame after one second; CloseWrite does the same, as the framing
// cannot end one direction alone.
net::ConnPtr NewMux(net::ConnPtr conn, const MuxOption& option);

}  // namespace vantorel::v2rayplugin
