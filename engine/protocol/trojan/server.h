#pragma once
// The Trojan server: TLS (or the inner Shadowsocks layer alone) in front of the Trojan request:
// the password key, then CONNECT, UDP ASSOCIATE (one tunnel session per association) or command
// 127, an smux session whose streams carry requests without key. The key and the request are
// read under the header deadline; a wrong key, a short read, an unknown command or a bad address
// closes the connection (or stream) without an answer.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "constant/listener.h"
#include "inbound/addition.h"
#include "protocol/trojan/options.h"
#include "protocol/trojan/trojan.h"

namespace vantorel::trojan::server {

inline constexpr const char* kDefaultInName = "DEFAULT-TROJAN";

// The running server, with what a test or the bench wants to see.
class Server : public constant::MultiAddrListener {
 public:
  // Replies longer than one Trojan frame carries (8192 bytes) are dropped: a client would get them
  // as several datagrams. How many were dropped so far.
  virtual uint64_t DroppedReplies() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;

// The password key that opens a stream (56 bytes, then two bytes not checked).
Task<Result<std::string>> ReadKey(net::Conn& conn);
// One request from the command on: command, destination and, outside a multiplexed stream, two
// bytes not checked. An unknown command or a bad address is an error.
struct Request {
  trojan::Command command;
  socks5::Addr target;
};
Task<Result<Request>> ReadRequest(net::Conn& conn, bool inMux);

// Starts the server (nothing stays open when it fails).
Result<ServerPtr> New(const TrojanServer& cfg, constant::TunnelPtr tunnel, vantorel::inbound::Additions additions);

// The named listener of kind `trojan` (opens nothing until Listen).
Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<TrojanOption> option);

}  // namespace vantorel::trojan::server
