#pragma once
// The VMess server of a `vmess` listener entry and of the top-level `vmess-config` text: the
// VMess service (users in order, header protection off, the engine clock, the 10 s renewal of the
// alternative-id keys) behind the server frame with every front (TLS with client certificates or
// ECH, REALITY, the WebSocket and gRPC HTTP front). The service reads the request header under the
// frame's header deadline, which is lifted when it hands over the decoded stream; a connection it
// cannot authenticate or decode is closed without a word (nothing logged, no id named).

#include <memory>
#include <string>
#include <string_view>

#include "constant/listener.h"
#include "inbound/addition.h"
#include "listener/listener.h"
#include "protocol/vmess/options.h"

namespace vantorel::vmess::server {

inline constexpr const char* kDefaultInName = "DEFAULT-VMESS";

// The running server; Config is the JSON text of its VmessServer record.
using ServerPtr = constant::MultiAddrListenerPtr;

// Starts the server (nothing stays open when it fails).
Result<ServerPtr> New(const VmessServer& cfg, constant::TunnelPtr tunnel, vantorel::inbound::Additions additions);

// The parts of a `vmess-config` text: host with port, user name and password.
struct VmessURL {
  std::string addr;
  std::string user;
  std::string password;
};
Result<VmessURL> ParseVmessURL(std::string_view text);
// The record of a `vmess-config` text: enabled when the text is not empty, one user (the user
// name, the password as its uuid, alterId 1), nothing else; all empty when the text does not parse.
VmessServer RecordOfURL(std::string_view text);
// The server of a `vmess-config` text, with no additions (in-name "DEFAULT-VMESS"); null when the
// text is empty or does not parse.
Result<ServerPtr> NewFromURL(const std::string& text, constant::TunnelPtr tunnel);

// The general section's `vmess-config` key, and the top-level server its text describes.
inline constexpr const char* kTopLevelKey = "vmess-config";
listener::TopLevelServer TopLevelServer(const std::string& text);

// The named listener of kind `vmess` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<VmessOption> option);

}  // namespace vantorel::vmess::server
